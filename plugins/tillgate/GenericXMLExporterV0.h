// TGenericXMLExporterV0: writes a TOrder as the system's own generic order document
// ("Order" > "Header" + "Items" > line elements), through the rows of GenericXMLMap().
//
// Lines are written "Item" (item, menu), "Modifier" (grill, modifier) or "NotSet"; a
// line whose first sub-line is an item holds its sub-lines in one "Items" element,
// otherwise they sit directly inside it. A value that cannot be read or converted costs
// only its attribute (GetLastError names the last one); a failure of the document as a
// whole gives an empty text. The order stays the caller's. One thread at a time.
#pragma once

#include <string>

#include <pugixml.hpp>

#include "common/interfaces/IImporter.h"

namespace korva {

class TOrderLine;

class TGenericXMLExporterV0 final : public TInterfacedObject<Answers<IExporter>, IExporter> {
 public:
  TOrder* GetOrder() override { return FOrder; }
  void SetOrder(TOrder* aOrder) override { FOrder = aOrder; }
  // Writes the document formatted (indented, UTF-8) to aFile; nothing is written when the
  // text is empty or does not parse, and nothing is reported.
  void ExportOrderToFile(const std::string& aFile) override;
  // The document element's XML text without declaration; empty on failure.
  std::string OrderAsString() override;
  std::string GetLastError() override { return FError; }
  void setDecimalSeparator(char) override {}
  void setThousandSeparator(char) override {}

 private:
  void AddItemNode(const TOrderLine& aItem, pugi::xml_node aParent);

  TOrder* FOrder = nullptr;  // not owned
  std::string FError;
};

}  // namespace korva
