// TNewpos6Exporter: writes a TOrder as the NP6 order document ("eCOCsaleInfo" with
// "Sensor", "Header", "Order" and "ExtraInfo"), through the rows of NewPos6Map(), so that
// an order built from REST events reaches the NP6 controller like one from a TCP POS.
//
// Lines are written "Item", "Grill", "Modifier" or "Menu" by their type; a line of any
// other type is left out with its sub-lines. The extra information JSON goes, compact and
// ASCII-escaped, into the "value" of both "ExtraInfo" elements. Failures of a value read
// or a converter propagate from OrderAsString. The order stays the caller's; one thread
// at a time. The separator setters change the NP6 map's separators for the whole module.
#pragma once

#include <string>

#include <pugixml.hpp>

#include "common/interfaces/IImporter.h"

namespace korva {

class TOrderLine;

class TNewpos6Exporter final : public TInterfacedObject<Answers<IExporter>, IExporter> {
 public:
  TOrder* GetOrder() override { return FOrder; }
  void SetOrder(TOrder* aOrder) override { FOrder = aOrder; }
  void ExportOrderToFile(const std::string& aFile) override;
  // The document element's XML text without declaration. Throws on failure.
  std::string OrderAsString() override;
  std::string GetLastError() override { return FError; }
  void setDecimalSeparator(char Value) override;
  void setThousandSeparator(char Value) override;

 private:
  static void AddLine(const TOrderLine& Line, pugi::xml_node Parent);

  TOrder* FOrder = nullptr;  // not owned
  std::string FError;        // never set: failures propagate
};

}  // namespace korva
