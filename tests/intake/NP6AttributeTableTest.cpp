// docs/formats.md lists every attribute an NP6 or NP6 extended POS may send, with the
// property it fills and how its value is read: its tables are checked against the
// importers' attribute maps here, row by row, and a failure prints the table the maps
// make, ready to paste.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "intake/NewPos6ExtendedMap.h"
#include "intake/NewPos6Map.h"
#include "intake/Order.h"
#include "support/TempFolder.h"

namespace korva {
namespace {

// How a converter reads an attribute's text, as the document says it.
std::string ValueOf(TInValueConvert Convert) {
  const std::pair<TInValueConvert, const char*> kinds[] = {
      {&ReadText, "text"},
      {&ReadInteger, "integer"},
      {&ReadBoolean, "Boolean: a number not 0, or True/False"},
      {&ReadNP6Date, "date `YYYYMMDD`"},
      {&ReadNP6Time, "time `HHmmss`"},
      {&ReadNP6Number, "amount, NP6 decimal separator"},
      {&ReadExtendedNumber, "amount, extended decimal separator"},
      {&ReadDayFraction, "thousandths of a day (last three digits)"},
      {&ReadStatusFlag, "status flag (see below)"},
  };
  for (const auto& [convert, text] : kinds)
    if (convert == Convert) return text;
  return "unknown converter";
}

struct TMapOfElement {
  std::string Element;  // the element cell of the document's table
  const TAttributeMap& Map;
  const TPropertyTable& Properties;
};

// The table rows the maps make, in map order.
std::string TableOf(const std::vector<TMapOfElement>& Maps) {
  std::string table = "| Element | Attribute | Property | Value |\n|---|---|---|---|\n";
  for (const TMapOfElement& element : Maps)
    for (const TMapAttribute& row : element.Map) {
      const TPropertyInfo* property = element.Properties.Find(row.InternalName);
      table += "| " + element.Element + " | `" + row.ExternalName + "` | " +
               (property ? "`" + std::string(property->Name) + "`" : "none: ignored") + " | " +
               ValueOf(row.ToInternalValue) + " |\n";
    }
  return table;
}

// The part of the document from the line Heading to the next heading of its level.
std::string Section(const std::string& Document, const std::string& Heading) {
  const size_t start = Document.find("\n" + Heading + "\n");
  if (start == std::string::npos) return "";
  const size_t end = Document.find("\n## ", start + Heading.size() + 2);
  return Document.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST(NP6AttributeTableTest, TheFormatsDocumentListsEveryAttributeOfTheNP6Maps) {
  const TNewPos6Map& np6 = NewPos6Map();
  const TNewPos6ExtendedMap& extended = NewPos6ExtendedMap();
  const struct {
    std::string Heading;
    std::vector<TMapOfElement> Maps;
  } documents[] = {
      {"## NP6 order document",
       {{"`Header`", np6.HeaderMap, TOrder::Properties()},
        {"`Order`", np6.OrderMap, TOrder::Properties()},
        {"any line (`Item`, `Grill`)", np6.ItemMap, TOrderLine::Properties()},
        {"`Tender`", np6.TenderMap, TTenderLine::Properties()}}},
      {"## NP6 extended order document",
       {{"the first `Screen`", extended.ScreenMap, TOrder::Properties()},
        {"`Header`", extended.HeaderMap, TOrder::Properties()},
        {"`Order`", extended.OrderMap, TOrder::Properties()},
        {"`Item`", extended.ItemMap, TOrderLine::Properties()},
        {"`Product`", extended.ProductMap, TOrderLine::Properties()},
        {"`Grill`", extended.GrillMap, TOrderLine::Properties()}}},
  };
  const std::string document = test::ReadFile(KORVA_FORMATS_DOC);
  for (const auto& [heading, maps] : documents) {
    SCOPED_TRACE(heading);
    const std::string section = Section(document, heading);
    ASSERT_FALSE(section.empty()) << "no section " << heading << " in docs/formats.md";
    const std::string table = TableOf(maps);
    std::istringstream rows(table);
    std::string missing;
    for (std::string row; std::getline(rows, row);)
      if (section.find("\n" + row + "\n") == std::string::npos) missing += row + "\n";
    EXPECT_EQ(missing, "") << "docs/formats.md lacks these rows. The maps make this table:\n" << table;
  }
}

}  // namespace
}  // namespace korva
