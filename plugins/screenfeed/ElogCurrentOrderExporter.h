// TElogCurrentOrderExporter: renders one order as an ELOG document: "Transaction" with the
// fixed header elements of TElogCurrentOrderMap and an "Order" element holding one
// "DOTElement" per line whose net quantity (Quantity less VoidedQuantity) is above 0 or
// whose ModifiedQuantity is not 0, with its sub-lines as "MenuElement" or "Feature"
// children.
//
// Made per rendering and used by one thread; the order stays the caller's and is only read
// (the caller holds whatever lock guards it). Failures of a property read pass as
// exceptions; GetLastError is always empty and the separators are ignored.
#pragma once

#include <string>

#include <pugixml.hpp>

#include "common/interfaces/IImporter.h"

namespace korva {

class TOrderLine;

class TElogCurrentOrderExporter final : public TInterfacedObject<Answers<IExporter>, IExporter> {
 public:
  // Sub-lines nested deeper than this below a top-level line are not written.
  static constexpr int kMaxLineDepth = 64;

  TOrder* GetOrder() override { return FOrder; }
  void SetOrder(TOrder* aOrder) override { FOrder = aOrder; }
  // The document pretty-printed into aFile (UTF-8, retried for up to 1000 ms); a failure is
  // written to the debug log only.
  void ExportOrderToFile(const std::string& aFile) override;
  // The document element's text: no declaration, no indentation, empty elements short.
  // Throws korva::Exception without an order.
  std::string OrderAsString() override;
  std::string GetLastError() override { return FError; }
  void setDecimalSeparator(char) override {}
  void setThousandSeparator(char) override {}

 private:
  void AddItemNode(const TOrderLine& Line, pugi::xml_node OrderNode) const;
  pugi::xml_node AddItemChild(const TOrderLine& Line, pugi::xml_node Parent, int Depth) const;

  TOrder* FOrder = nullptr;
  std::string FError;
};

}  // namespace korva
