/*
 * Applies one Simphony POS event document to the TOrder in FOrder. ImportXMLOrder reads the event
 * name from the header and moves the order's state through ApplyEvent first. It then reads the
 * check header, the totals and the employee from the body, and for menu-item events hands the item
 * to ReadMenuItem. ReadMenuItem flattens the nested lines, adds, replaces or drops the line of the
 * item's detail link, and has ReArrangeOrder sort and re-nest the lines. All values come through
 * the local text readers, so a missing element reads as empty text or as nothing.
 */
#include "intake/SimphonyImporter.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/DateTime.h"
#include "common/ParseExact.h"
#include "common/TextUtils.h"
#include "intake/NumberText.h"
#include "intake/Order.h"

namespace korva {

namespace {

// What a missing or unreadable link reads as.
constexpr int kMissingInteger = 2147483647;
// The quantity of a new line whose count is missing or unreadable: one main item, not a
// grill line and not the missing-integer value, which a display would show.
constexpr int kNewLineQuantity = 1;

// Kept in the order of TSimphonyEvents: the index of a matching name is cast straight to the enum,
// so inserting a name here without inserting the enumerator at the same place shifts every later
// event.
constexpr std::array<std::string_view, 14> kEventNames = {
    "UNK",         "BeginCheck", "NewTransaction", "Mi",  "MiVoid",      "SvcTotal",   "Tmed",
    "TaxDue",      "TotalDue",   "FinalTender",    "CloseCheck", "Svc", "SubTtlTrans", "PickUpCheck",
};

// The first element at a relative path of element names ("price/itemPrice") below Node.
pugi::xml_node NodeAt(const pugi::xml_node& Node, std::string_view Path) {
  // The search is depth first over every child with the first name: when the first <price> has no
  // <itemPrice>, the next <price> sibling is tried, and the first hit in document order wins.
  const size_t slash = Path.find('/');
  const std::string first(Path.substr(0, slash));
  for (const pugi::xml_node& child : Node.children(first.c_str())) {
    if (slash == std::string_view::npos) return child;
    if (pugi::xml_node found = NodeAt(child, Path.substr(slash + 1))) return found;
  }
  return {};
}

std::string GetNodeText(const pugi::xml_node& Node, std::string_view Path) {
  const pugi::xml_node found = NodeAt(Node, Path);
  return found ? NodeText(found) : std::string();
}

std::optional<int> GetNodeInteger(const pugi::xml_node& Node, std::string_view Path) {
  int value = 0;
  if (!TryStrToInt(GetNodeText(Node, Path), value)) return std::nullopt;
  return value;
}

// Empty text gives the date 0; any other text must match kSimphonyDatePattern with the en-US day
// and month names.
TDateTime GetNodeDate(const pugi::xml_node& Node, std::string_view Path) {
  const std::string text = GetNodeText(Node, Path);
  if (text.empty()) return 0;
  return ParseExact(text, kSimphonyDatePattern, EnUsDateNames());
}

}  // namespace

// A linear, case-insensitive scan; the name "UNK" and every unknown name both give UNK.
TSimphonyEvents SimphonyEventOf(std::string_view Name) {
  for (size_t i = 0; i < kEventNames.size(); ++i)
    if (SameText(kEventNames[i], Name)) return static_cast<TSimphonyEvents>(i);
  return TSimphonyEvents::UNK;
}

// Pairs are split on single blanks, so "Size=L Count=2" gives 2, and empty pieces from double
// blanks are skipped. The first "Count" pair decides even when its value is bad: "Count=x Count=3"
// gives Default.
int GetCountFromDescription(std::string_view Text, int Default) {
  size_t start = 0;
  while (start <= Text.size()) {
    size_t end = Text.find(' ', start);
    if (end == std::string_view::npos) end = Text.size();
    const std::string_view pair = Text.substr(start, end - start);
    const size_t equals = pair.find('=');
    if (equals != std::string_view::npos && SameText(pair.substr(0, equals), "Count")) {
      int value = 0;
      return TryStrToInt(std::string(pair.substr(equals + 1)), value) ? value : Default;
    }
    start = end + 1;
  }
  return Default;
}

TSimphonyImporter::TSimphonyImporter()
    : FDecimalSeparator(kDefaultDecimalSeparator), FThousandSeparator(kDefaultThousandSeparator) {}

std::optional<double> TSimphonyImporter::GetNodeAmount(const pugi::xml_node& Node,
                                                       std::string_view Path) const {
  const std::string text = GetNodeText(Node, Path);
  // Example: "-$12.50" has its first digit at 2 and a '-' at 0, so it reads -12.50. Without a '-',
  // find gives npos, which is never below the digit position, so the amount stays positive.
  const size_t digit = text.find_first_of("0123456789");
  if (digit == std::string::npos) return std::nullopt;
  double value = 0;
  if (!TryTextToFloat(std::string_view(text).substr(digit), FDecimalSeparator, value))
    return std::nullopt;
  const bool negative = text.find('-') < digit;
  return negative ? -value : value;
}

bool TSimphonyImporter::ImportXMLOrder(const pugi::xml_document& aXMLDoc) {
  const pugi::xml_node root = aXMLDoc.document_element();
  // A missing header returns false through Fail; every later missing node throws instead.
  const pugi::xml_node header = FirstElementNamed(root, "eventHeader");
  if (!header) return Fail("Data mallformed! Missing header node");
  const pugi::xml_node eventName = header.child("eventName");
  if (!eventName) throw Exception("Data mallformed! Missing eventName node");
  const TSimphonyEvents event = SimphonyEventOf(NodeText(eventName));
  // The state and step time are applied before the body is checked, so they stay even when a
  // missing eventBody then throws.
  ApplyEvent(event, header);

  const pugi::xml_node body = FirstElementNamed(root, "eventBody");
  if (!body) throw Exception("Data mallformed! Missing eventBody node");
  if (const pugi::xml_node check = body.child("check")) {
    // The header (number, business date, start time, sale type) is rewritten only when the check
    // number differs from the order's, so repeated events of one check keep the first start time.
    if (!IsSameCheck(check)) ReadCheckHeader(check);
    ReadCheckTotals(check);
  }
  if (const pugi::xml_node employee = body.child("employee")) {
    const std::string name = GetNodeText(employee, "checkName");
    FOrder->SetUserName(name);
    FOrder->SetCrewName(name);
  }
  switch (event) {
    case TSimphonyEvents::BeginCheck:
      // This runs after ApplyEvent has cleared the order for BeginCheck, so the opened check's
      // header lands in the emptied order.
      if (const pugi::xml_node checkOpen = body.child("checkOpen")) ReadCheckHeader(checkOpen);
      break;
    case TSimphonyEvents::Mi:
    case TSimphonyEvents::MiVoid:
      ReadMenuItem(body.child("menuItem"), event);
      break;
    default:
      break;
  }
  return true;
}

void TSimphonyImporter::ApplyEvent(TSimphonyEvents Event, const pugi::xml_node& EventHeader) {
  TOrder& order = *FOrder;
  const std::string workStation = GetNodeText(EventHeader, "workstation/name");
  order.SetWorkStation(workStation);
  const TDateTime now = Now();
  switch (Event) {
    // Trace of the states: BeginCheck "0", first Mi "1", SvcTotal "2", NewTransaction after "2" or
    // Tmed "3", PickUpCheck "4", FinalTender or CloseCheck "5".
    case TSimphonyEvents::BeginCheck:
      order.ClearOrder();
      order.SetTotalDue(0);  // a new check: no total of the previous one stays
      order.SetWorkStation(workStation);
      order.SetOrderState("0");
      break;
    case TSimphonyEvents::NewTransaction:
      if (order.OrderState() == "2") {
        order.SetOrderState("3");
        order.SetOrderStoreTime(now);
      }
      break;
    case TSimphonyEvents::Mi:
      order.SetOrderSaleTime(now);
      if (order.OrderState() == "0") order.SetOrderState("1");
      break;
    case TSimphonyEvents::SvcTotal:
      order.SetOrderTotalTime(now);
      order.SetOrderState("2");
      break;
    case TSimphonyEvents::Tmed:
      order.SetOrderPaidTime(now);
      order.SetOrderState("3");
      break;
    case TSimphonyEvents::FinalTender:
      order.SetOrderPaidTime(now);
      order.SetOrderState("5");
      break;
    case TSimphonyEvents::CloseCheck:
      order.SetOrderInitServeTime(now);
      order.SetOrderState("5");
      break;
    case TSimphonyEvents::PickUpCheck:
      order.SetOrderRecallTime(now);
      order.SetOrderState("4");
      break;
    default:
      break;
  }
}

bool TSimphonyImporter::IsSameCheck(const pugi::xml_node& Check) const {
  return SameText(GetNodeText(Check, "checkNumber"), FOrder->OrderNumber());
}

void TSimphonyImporter::ReadCheckHeader(const pugi::xml_node& Node) {
  TOrder& order = *FOrder;
  order.SetOrderNumber(GetNodeText(Node, "checkNumber"));
  order.SetBusinessDate(GetNodeDate(Node, "checkOpenTime"));
  order.SetOrderStartTime(Now());
  order.SetSaleType(GetNodeText(Node, "orderType"));
}

void TSimphonyImporter::ReadCheckTotals(const pugi::xml_node& Check) {
  TOrder& order = *FOrder;
  if (const auto tax = GetNodeAmount(Check, "tax")) order.SetTotalTax(*tax);
  if (const auto subTotal = GetNodeAmount(Check, "subTotal")) order.SetTotalValue(*subTotal);
  if (const auto due = GetNodeAmount(Check, "totalDue")) order.SetTotalDue(*due);
}

void TSimphonyImporter::ReadMenuItem(const pugi::xml_node& MenuItem, TSimphonyEvents Event) {
  // Checked before the lines are touched, so that a malformed event leaves them nested.
  if (!MenuItem) throw Exception("Data mallformed! Missing menuItem node");
  // Flattening first lets the link lookup below also find grill lines that an earlier
  // ReArrangeOrder nested under a main item.
  FlattenOrderItems();
  TObjectList<TOrderLine>& items = FOrder->Items();
  const int link = GetNodeInteger(MenuItem, "detailLink").value_or(kMissingInteger);
  std::unique_ptr<TOrderLine> line;
  const auto found = std::find_if(items.begin(), items.end(),
                                  [&](const auto& item) { return item->Position() == link; });
  const bool isNew = found == items.end();
  if (!isNew) {
    // The matching line is taken out of the list. For Mi it is pushed back at the end and
    // re-sorted; for MiVoid it is destroyed when line leaves scope, and a void with no matching
    // line changes nothing.
    line = std::move(*found);
    items.erase(found);
  } else {
    line = std::make_unique<TOrderLine>();
  }

  line->SetItemType(TItemType::itItem);
  line->SetName(GetNodeText(MenuItem, "name"));
  line->SetPosition(link);
  if (const auto total = GetNodeAmount(MenuItem, "total")) line->SetTotalPrice(*total);
  if (const auto price = GetNodeAmount(MenuItem, "price/itemPrice")) line->SetUnitPrice(*price);
  if (const auto count = GetNodeInteger(MenuItem, "count"))
    line->SetQuantity(*count);
  else if (isNew)
    line->SetQuantity(kNewLineQuantity);
  // A count of 0 marks a grill line whose real quantity comes from the description: count 0 with
  // description "Count=2" gives an itGrill line of quantity 2, and with no Count pair the quantity
  // stays 0.
  if (line->Quantity() == 0) {
    line->SetItemType(TItemType::itGrill);
    line->SetQuantity(GetCountFromDescription(GetNodeText(MenuItem, "description"), 0));
  }
  if (Event == TSimphonyEvents::Mi) items.push_back(std::move(line));
  ReArrangeOrder();
}

void TSimphonyImporter::FlattenOrderItems() {
  TObjectList<TOrderLine>& items = FOrder->Items();
  // Indexing by i copes with push_back reallocating, and lines appended at the end are visited
  // too, so sub-lines of sub-lines are flattened in the same pass.
  for (size_t i = 0; i < items.size(); ++i) {
    TObjectList<TOrderLine>& subLines = items[i]->Items();
    while (!subLines.empty()) {
      std::unique_ptr<TOrderLine> subLine = std::move(subLines.back());
      subLines.pop_back();
      items.push_back(std::move(subLine));
    }
  }
}

void TSimphonyImporter::ReArrangeOrder() {
  TObjectList<TOrderLine>& items = FOrder->Items();
  // The sort is stable, so lines with equal Position keep their current relative order.
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a->Position() < b->Position(); });
  if (items.empty()) return;
  // A nested line goes under the line before it, which is always the last one that
  // stayed: one pass.
  size_t kept = 0;
  for (size_t i = 1; i < items.size(); ++i) {
    std::unique_ptr<TOrderLine>& line = items[i];
    if (line->Quantity() == 0 || line->ItemType() != TItemType::itItem)
      items[kept]->Items().push_back(std::move(line));
    else
      items[++kept] = std::move(line);
  }
  // This drops the moved-from slots left behind by nested lines.
  items.resize(kept + 1);
}

}  // namespace korva
