/*
 * Reads one POS event as JSON and writes it into the assigned TOrder. The text arrives by string,
 * stream or file, and each route ends in ImportJsonText. That function parses the text and hands
 * the object to ImportEvent, which turns exceptions into FError and False. ImportJsonOrder then
 * applies the tender-page, page, order and loyalty members in that order. Items and their
 * modifiers become nested order lines through AddLine, which reads members with the lenient As*
 * helpers below.
 */
#include "plugins/tillgate/BrainPOSImporter.h"

#include <cmath>
#include <limits>

#include "common/DateTime.h"
#include "common/JsonText.h"
#include "common/Object.h"
#include "common/TextUtils.h"
#include "common/platform/CodePage.h"
#include "common/platform/FileSystem.h"
#include "intake/NumberText.h"
#include "intake/Order.h"

namespace korva {

namespace {

using Json = nlohmann::ordered_json;

// Null both when Object is not an object and when it lacks Name, so the As* readers treat the two
// cases alike.
const Json* Member(const Json& Object, const char* Name) {
  if (!Object.is_object()) return nullptr;
  const auto found = Object.find(Name);
  return found == Object.end() ? nullptr : &*found;
}

int32_t Saturate(double Value) {
  // Written as negations so NaN, which fails every comparison, also lands here and gives the
  // minimum. E.g. 3e9 gives 2147483647, and 2.9 gives 2 because the cast truncates.
  if (!(Value > std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (!(Value < std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(Value);
}

// The lenient readings of a member: what cannot stand for the value reads as 0, empty
// text or false.
std::string AsText(const Json& Object, const char* Name) {
  const Json* value = Member(Object, Name);
  if (!value) return "";
  if (value->is_string()) return value->get<std::string>();
  if (value->is_boolean()) return value->get<bool>() ? "true" : "false";
  // Floats go through FloatToText, while integers keep their JSON spelling, e.g. 12 reads as "12".
  if (value->is_number_float()) return FloatToText(value->get<double>());
  if (value->is_number()) return value->dump();
  return "";
}

double AsDouble(const Json& Object, const char* Name) {
  const Json* value = Member(Object, Name);
  if (!value) return 0;
  if (value->is_number()) return value->get<double>();
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  double number = 0;
  // Strings are parsed with the default decimal separator; text that does not parse gives 0.
  if (value->is_string() && TryTextToFloat(value->get<std::string>(), kDefaultDecimalSeparator, number))
    return number;
  return 0;
}

int32_t AsInteger(const Json& Object, const char* Name) {
  const Json* value = Member(Object, Name);
  if (!value) return 0;
  // Signed integers saturate rather than wrap. Unsigned values and floats take the double path,
  // e.g. 5000000000 reads as 2147483647.
  if (value->is_number_integer() && !value->is_number_unsigned())
    return Saturate(static_cast<double>(value->get<int64_t>()));
  if (value->is_number()) return Saturate(value->get<double>());
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  int number = 0;
  if (value->is_string() && TryStrToInt(value->get<std::string>(), number)) return number;
  return 0;
}

bool AsBoolean(const Json& Object, const char* Name) {
  const Json* value = Member(Object, Name);
  if (!value) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return value->get<double>() != 0;
  // Only the text "true", in any case, is true, so "1" or "yes" read as false.
  if (value->is_string()) return SameText(value->get<std::string>(), "true");
  return false;
}

const Json* ArrayMember(const Json& Object, const char* Name) {
  const Json* value = Member(Object, Name);
  return value && value->is_array() ? value : nullptr;
}

// The members of an item or a modifier object and the type of the line they give.
struct TLineMembers {
  TItemType Type;
  const char* Quantity;
  const char* FriendlyName;
  const char* PosName;
  const char* SubPrice;
};
constexpr TLineMembers kItemMembers{TItemType::itItem, "ItemQuantity", "ItemFriendlyName", "ItemPosName",
                                    "ItemSubPrice"};
constexpr TLineMembers kModifierMembers{TItemType::itGrill, "ModifierQuantity", "ModifierFriendlyName",
                                        "ModifierPosName", "ModifierSubPrice"};

// A new line appended to Lines, filled from the object; its total is quantity x price.
TOrderLine& AddLine(const Json& Object, TObjectList<TOrderLine>& Lines, const TLineMembers& Members) {
  Lines.push_back(std::make_unique<TOrderLine>());
  TOrderLine& line = *Lines.back();
  line.AssignItemType(Members.Type);
  line.SetQuantity(AsInteger(Object, Members.Quantity));
  line.SetName(AsText(Object, Members.FriendlyName));
  line.SetItemCode(AsText(Object, Members.PosName));
  // SubPrice is in hundredths: quantity 2 and SubPrice 150 give a unit price of 1.5 and a total of
  // 3.0.
  line.SetUnitPrice(AsDouble(Object, Members.SubPrice) / 100);
  line.SetTotalPrice(line.Quantity() * line.UnitPrice());
  return line;
}

}  // namespace

bool TBrainPOSImporter::ImportOrder(const std::string& aInput, TImportFormats aType) {
  switch (aType) {
    case TImportFormats::ifJson:
      return ImportJsonText(aInput);
    case TImportFormats::ifFile:
      return ImportFileOrder(aInput);
    case TImportFormats::ifXML:
      // XML is refused without setting FError.
      return false;
  }
  return false;
}

bool TBrainPOSImporter::ImportOrder(std::istream& aStream) {
  if (!FOrder) {
    FError = "Order object not assigned";
    return false;
  }
  std::string bytes;
  char buffer[64 * 1024];
  // read reports failure on the last partial chunk, yet gcount still holds its bytes. E.g. 100000
  // bytes arrive as 65536 then 34464, and a gcount of 0 then ends the loop.
  while (aStream.read(buffer, sizeof buffer) || aStream.gcount() > 0) {
    bytes.append(buffer, static_cast<size_t>(aStream.gcount()));
    if (bytes.size() > MaxJsonTextSize) break;  // refused by the reader below
  }
  if (bytes.empty()) {
    FError = "Stream length is zero";
    return false;
  }
  return ImportJsonText(bytes);
}

bool TBrainPOSImporter::ImportFileOrder(const std::string& aFile) {
  if (!FOrder) {
    FError = "Order object not assigned";
    return false;
  }
  const TFileRead read = ReadWholeFile(aFile, MaxJsonTextSize);
  // A missing file and an unreadable one get different messages.
  if (read.Status == TFileRead::TStatus::Missing) {
    FError = "Import file (" + aFile + ") does not exists";
    return false;
  }
  if (!read.Ok()) {
    FError = "Import file (" + aFile + ") cannot be read";
    return false;
  }
  std::string text;
  // Without a byte order mark, the bytes are taken as the 8-bit code page and converted to UTF-8.
  if (!DecodeByByteOrderMark(read.Content, text)) text = AnsiToUtf8(read.Content);
  return ImportJsonText(text);
}

bool TBrainPOSImporter::ImportJsonText(std::string_view aText) {
  Json event;
  std::string reason;
  if (!ParseLenientJsonText(ToValidUtf8(aText), event, &reason)) {
    FError = "Invalid JSON: " + reason;
    // The order is left as it was; FError carries the parser's reason.
    return false;
  }
  return ImportEvent(event);
}

bool TBrainPOSImporter::ImportEvent(const Json& aJson) {
  try {
    return ImportJsonOrder(aJson);
  } catch (const std::exception& e) {
    FError = e.what();
    return false;
  }
}

bool TBrainPOSImporter::ImportJsonOrder(const Json& aJson) {
  if (!aJson.is_object()) throw Exception("The event is not a JSON object");
  // Checked here as well because the ifJson string route reaches this point without testing
  // FOrder; ImportEvent turns the throw into FError.
  if (!FOrder) throw Exception("Order object not assigned");
  TOrder& order = *FOrder;
  bool result = false;
  // Members apply in this order, so an event carrying both TenderPageDetected and OrderState ends
  // with the state that OrderState gives. result becomes True once any of the three members is
  // present.
  if (Member(aJson, "TenderPageDetected")) {
    order.SetOrderState(AsBoolean(aJson, "TenderPageDetected") ? "2" : "1");
    result = true;
  }
  if (Member(aJson, "PageIdentifier")) {
    order.SetCurrentScreenName(AsText(aJson, "PageIdentifier"));
    result = true;
  }
  if (const Json* state = Member(aJson, "OrderState")) {
    try {
      // The screen name is saved before ClearOrder and put back afterwards, so an order event
      // keeps the current screen whatever ClearOrder does to it.
      const std::string screen = order.CurrentScreenName();
      order.ClearOrder();
      order.SetOrderNumber(AsText(aJson, "OrderNumber"));
      order.SetWorkStation(AsText(aJson, "WorkstationId"));
      order.SetTotalValue(AsDouble(aJson, "TotalAmount") / 100);
      order.SetBusinessDate(Date());
      // Later checks win: stored gives 3, paid gives 5 over it, and canceled gives 9 over both.
      // E.g. canceled and paid gives 9; neither gives 1.
      std::string value = "1";
      if (SameText(AsText(*state, "OrderStatus"), "stored")) value = "3";
      if (SameText(AsText(*state, "PaymentStatus"), "paid")) value = "5";
      if (SameText(AsText(*state, "OrderStatus"), "canceled")) value = "9";
      order.SetOrderState(value);
      if (const Json* items = ArrayMember(aJson, "Items"))
        for (const Json& item : *items) ImportOneItem(item, nullptr);
      order.SetCurrentScreenName(screen);
      result = true;
    } catch (const Exception& e) {
      // A korva::Exception here is kept in FError while result keeps what the earlier members set;
      // other exceptions reach ImportEvent.
      FError = e.what();
    }
  }
  // Loyalty is copied whatever its JSON kind and does not affect the result.
  if (const Json* loyalty = Member(aJson, "Loyalty")) order.ExtraInfoSO()["Loyalty"] = *loyalty;
  return result;
}

void TBrainPOSImporter::ImportOneItem(const Json& aJson, TOrderLine* aParent) {
  TOrderLine& line = AddLine(aJson, aParent ? aParent->Items() : FOrder->Items(), kItemMembers);
  // A promo item counts its whole quantity as promo.
  if (AsBoolean(aJson, "IsPromo")) line.SetPromoQuantity(line.Quantity());
  // Modifiers nest to any depth, each becoming a child line of the line it sits in.
  if (const Json* modifiers = ArrayMember(aJson, "Modifiers"))
    for (const Json& modifier : *modifiers) ImportOneModifier(modifier, line);
}

void TBrainPOSImporter::ImportOneModifier(const Json& aJson, TOrderLine& aParent) {
  TOrderLine& line = AddLine(aJson, aParent.Items(), kModifierMembers);
  if (const Json* modifiers = ArrayMember(aJson, "Modifiers"))
    for (const Json& modifier : *modifiers) ImportOneModifier(modifier, line);
}

bool IsStoredOrderMessage(const nlohmann::ordered_json& aJson) {
  const Json* state = Member(aJson, "OrderState");
  // Only OrderStatus decides; payment status is not looked at.
  return state && SameText(AsText(*state, "OrderStatus"), "stored");
}

// Any value counts, even null, because Member only tests that the name is present.
bool IsPageMessage(const nlohmann::ordered_json& aJson) { return Member(aJson, "PageIdentifier") != nullptr; }

}  // namespace korva
