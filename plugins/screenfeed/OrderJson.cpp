#include "plugins/screenfeed/OrderJson.h"

#include <exception>
#include <functional>

#include "common/DateTime.h"
#include "common/DebugLog.h"
#include "intake/Order.h"
#include "intake/PropertyTable.h"

namespace korva {

namespace {

using json = nlohmann::ordered_json;

json PropertyValue(const TPublishedObject& Object, const TPropertyInfo& Property) {
  const TVariant value = Property.Get(Object);
  switch (Property.Kind) {
    case TPropertyKind::pkString:
      return std::get<std::string>(value);
    case TPropertyKind::pkInteger:
      return std::get<int32_t>(value);
    case TPropertyKind::pkDouble:
      return std::get<double>(value);
    case TPropertyKind::pkDateTime: {
      const TDateTime time = std::get<TVarDateTime>(value).Value;
      return FormatDateTime(time < 1.0 ? "hh:nn:ss" : "yyyy-mm-dd hh:nn:ss", time);
    }
    case TPropertyKind::pkBoolean:
      return std::get<bool>(value) ? "True" : "False";
    case TPropertyKind::pkEnumeration: {
      const int32_t ordinal = std::get<int32_t>(value);
      if (ordinal < 0 || static_cast<size_t>(ordinal) >= Property.EnumNames.size())
        throw Exception("Invalid enumeration value of " + std::string(Property.Name));
      return std::string(Property.EnumNames[ordinal]);
    }
    default:
      return nullptr;
  }
}

// The member of one property, appended: the names of a property table are distinct, so
// no search for an existing member is needed. Tolerant: a property that cannot be read is
// logged and left out, else its failure passes on.
void AddMember(json& Target, const TPublishedObject& Object, const TPropertyInfo& Property, bool Tolerant) {
  json::object_t& members = Target.get_ref<json::object_t&>();
  if (!Tolerant) {
    members.emplace_back(std::string(Property.Name), PropertyValue(Object, Property));
    return;
  }
  try {
    members.emplace_back(std::string(Property.Name), PropertyValue(Object, Property));
  } catch (const std::exception& e) {
    WriteDebugLog("Errors_", e.what());
  }
}

// The property members of one object (lists and JSON are written under their fixed names).
void WriteProperties(const TPublishedObject& Object, json& Target, bool Tolerant) {
  const std::vector<TPropertyInfo>& properties = Object.PropertyTable().Properties();
  Target.get_ref<json::object_t&>().reserve(properties.size() + 1);  // and one list
  for (const TPropertyInfo& property : properties)
    if (property.Get) AddMember(Target, Object, property, Tolerant);
}

json Items(const TObjectList<TOrderLine>& Lines, bool Tolerant) {
  json items = json::array();
  for (const auto& line : Lines) {
    if (line->ItemType() == TItemType::itNotSet) continue;
    json object = json::object();
    WriteProperties(*line, object, Tolerant);
    object["items"] = Items(line->Items(), Tolerant);
    items.push_back(std::move(object));
  }
  return items;
}

json Choices(const TObjectList<TChoiceProduct>& Products, bool Tolerant);

json Components(const TObjectList<TChoiceComponent>& Components, bool Tolerant) {
  json array = json::array();
  for (const auto& component : Components) {
    json object = json::object();
    WriteProperties(*component, object, Tolerant);
    object["choices"] = Choices(component->Choices(), Tolerant);
    array.push_back(std::move(object));
  }
  return array;
}

json Choices(const TObjectList<TChoiceProduct>& Products, bool Tolerant) {
  json array = json::array();
  for (const auto& product : Products) {
    json object = json::object();
    WriteProperties(*product, object, Tolerant);
    object["components"] = Components(product->Components(), Tolerant);
    array.push_back(std::move(object));
  }
  return array;
}

// The order's members: its properties in order, ExtraInfo where its table lists it.
json OrderMembers(const TOrder& Order, bool TextForm) {
  json result = json::object();
  const std::vector<TPropertyInfo>& properties = Order.PropertyTable().Properties();
  result.get_ref<json::object_t&>().reserve(properties.size() + 3);  // and the three lists
  for (const TPropertyInfo& property : properties) {
    if (property.Kind == TPropertyKind::pkJson) {
      const json& extra = Order.ExtraInfoSO();
      if (TextForm)
        result["ExtraInfoJson"] = extra.is_object() && extra.contains("Value") ? extra["Value"] : extra;
      else
        result["ExtraInfoSO"] = extra;
      continue;
    }
    if (property.Get) AddMember(result, Order, property, TextForm);
  }
  return result;
}

}  // namespace

json WriteOrderJson(const TOrder& Order) {
  json result = OrderMembers(Order, true);
  result["items"] = Items(Order.Items(), true);
  result["choices"] = Choices(Order.Choices(), true);
  json tenders = json::array();
  for (const auto& tender : Order.Tenders()) {
    json object = json::object();
    WriteProperties(*tender, object, true);
    tenders.push_back(std::move(object));
  }
  result["Tenders"] = std::move(tenders);
  return result;
}

json OrderToJSONObject(const TOrder& Order) {
  json result = OrderMembers(Order, false);
  result["items"] = Items(Order.Items(), false);
  result["choices"] = Choices(Order.Choices(), false);
  return result;
}

std::string CompactEscapedJson(const json& Value) {
  std::string text = Value.dump(-1, ' ', true, json::error_handler_t::replace);
  // A slash occurs only inside strings in JSON text, so each one is escaped.
  size_t slash = text.find('/');
  if (slash == std::string::npos) return text;
  std::string result;
  result.reserve(text.size() + 16);
  size_t from = 0;
  for (; slash != std::string::npos; slash = text.find('/', from)) {
    result.append(text, from, slash - from).append("\\/");
    from = slash + 1;
  }
  result.append(text, from);
  return result;
}

std::string OrderJsonText(const TOrder& Order) { return CompactEscapedJson(WriteOrderJson(Order)); }

}  // namespace korva
