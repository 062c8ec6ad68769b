#include "plugins/screenfeed/OrderJson.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <type_traits>

#include "common/DateTime.h"
#include "common/DebugLog.h"
#include "intake/Order.h"
#include "intake/PropertyTable.h"

namespace korva {

namespace {

using json = nlohmann::ordered_json;

// Appends JSON text that the library wrote with every character outside ASCII escaped,
// with every slash escaped too (a slash occurs only inside strings) and DEL (0x7F), which
// the library escapes, as it is: the displays' text escapes below 32 and above 127 only.
void AppendDisplayEscaped(std::string& Out, std::string_view Text) {
  static constexpr std::string_view kEscapedDel = "\\u007f";
  Out.reserve(Out.size() + Text.size() + 16);
  size_t next = Text.find_first_of("/\\");
  while (next != std::string_view::npos) {
    Out.append(Text.substr(0, next));
    if (Text[next] == '/') {
      Out.append("\\/");
      Text.remove_prefix(next + 1);
    } else if (Text.substr(next).starts_with(kEscapedDel)) {
      Out += '\x7F';
      Text.remove_prefix(next + kEscapedDel.size());
    } else {  // any other escape, kept whole so that its second character is not read again
      Out.append(Text.substr(next, 2));
      Text.remove_prefix(std::min(Text.size(), next + 2));
    }
    next = Text.find_first_of("/\\");
  }
  Out.append(Text);
}

// A property's value as the order JSON shows it: a text (date-times, Booleans and
// enumerations by their names), an integer or an amount; nothing for other kinds.
TVariant ShownValue(const TPublishedObject& Object, const TPropertyInfo& Property) {
  TVariant value = Property.Get(Object);
  switch (Property.Kind) {
    case TPropertyKind::pkString:
      return std::move(std::get<std::string>(value));
    case TPropertyKind::pkInteger:
      return std::get<int32_t>(value);
    case TPropertyKind::pkDouble:
      return std::get<double>(value);
    case TPropertyKind::pkDateTime: {
      const TDateTime time = std::get<TVarDateTime>(value).Value;
      return FormatDateTime(time < 1.0 ? "hh:nn:ss" : "yyyy-mm-dd hh:nn:ss", time);
    }
    case TPropertyKind::pkBoolean:
      return std::string(std::get<bool>(value) ? "True" : "False");
    case TPropertyKind::pkEnumeration: {
      const int32_t ordinal = std::get<int32_t>(value);
      if (ordinal < 0 || static_cast<size_t>(ordinal) >= Property.EnumNames.size())
        throw Exception("Invalid enumeration value of " + std::string(Property.Name));
      return std::string(Property.EnumNames[ordinal]);
    }
    default:
      return std::monostate();
  }
}

// The text form's ExtraInfo: its "Value" member when it has one.
const json& ShownExtraInfo(const json& Extra) {
  return Extra.is_object() && Extra.contains("Value") ? Extra["Value"] : Extra;
}

json PropertyValue(const TPublishedObject& Object, const TPropertyInfo& Property) {
  TVariant value = ShownValue(Object, Property);
  if (auto* text = std::get_if<std::string>(&value)) return std::move(*text);
  if (const auto* number = std::get_if<int32_t>(&value)) return *number;
  if (const auto* amount = std::get_if<double>(&value)) return *amount;
  return nullptr;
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
        result["ExtraInfoJson"] = ShownExtraInfo(extra);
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
  std::string text;
  AppendDisplayEscaped(text, Value.dump(-1, ' ', true, json::error_handler_t::replace));
  return text;
}

namespace {

// The text form written straight into its text, member for member as WriteOrderJson builds
// it and CompactEscapedJson serialises it: an order is rendered on every change, and the
// tree costs more than the text.
class TOrderJsonWriter {
 public:
  std::string Take() { return std::move(FText); }

  void Order(const TOrder& Order) {
    FText.reserve(4096);
    FText += '{';
    bool first = true;
    for (const TPropertyInfo& property : Order.PropertyTable().Properties()) {
      if (property.Kind == TPropertyKind::pkJson) {
        Key("ExtraInfoJson", first);
        FText += CompactEscapedJson(ShownExtraInfo(Order.ExtraInfoSO()));
        continue;
      }
      if (property.Get) Member(Order, property, first);
    }
    Key("items", first);
    Items(Order.Items());
    Key("choices", first);
    Choices(Order.Choices());
    Key("Tenders", first);
    Array(Order.Tenders(), [this](const TTenderLine& Tender) { Object(Tender); });
    FText += '}';
  }

 private:
  void Items(const TObjectList<TOrderLine>& Lines) {
    Array(Lines, [this](const TOrderLine& Line) { Object(Line, "items", [&] { Items(Line.Items()); }); });
  }

  void Choices(const TObjectList<TChoiceProduct>& Products) {
    Array(Products, [this](const TChoiceProduct& Product) {
      Object(Product, "components", [&] {
        Array(Product.Components(), [this](const TChoiceComponent& Component) {
          Object(Component, "choices", [&] { Choices(Component.Choices()); });
        });
      });
    });
  }

  // The objects of a list; lines of no kind are left out with their sub-lines.
  template <class T, class WriteObject>
  void Array(const TObjectList<T>& Objects, WriteObject Write) {
    FText += '[';
    bool first = true;
    for (const auto& object : Objects) {
      if constexpr (std::is_same_v<T, TOrderLine>)
        if (object->ItemType() == TItemType::itNotSet) continue;
      if (!first) FText += ',';
      first = false;
      Write(*object);
    }
    FText += ']';
  }

  // One object: its properties, then its list under the list's fixed name.
  void Object(const TPublishedObject& Object, std::string_view ListName = {},
              const std::function<void()>& WriteList = nullptr) {
    FText += '{';
    bool first = true;
    Properties(Object, first);
    if (WriteList) {
      Key(ListName, first);
      WriteList();
    }
    FText += '}';
  }

  void Properties(const TPublishedObject& Object, bool& First) {
    for (const TPropertyInfo& property : Object.PropertyTable().Properties())
      if (property.Get) Member(Object, property, First);
  }

  // The member of one property; a property that cannot be read is left out and logged.
  void Member(const TPublishedObject& Object, const TPropertyInfo& Property, bool& First) {
    const size_t mark = FText.size();
    const bool wasFirst = First;
    try {
      const TVariant value = ShownValue(Object, Property);
      Key(Property.Name, First);
      if (const auto* text = std::get_if<std::string>(&value))
        String(*text);
      else if (const auto* number = std::get_if<int32_t>(&value))
        FText += std::to_string(*number);
      else if (const auto* amount = std::get_if<double>(&value))
        FText += json(*amount).dump();
      else
        FText += "null";
    } catch (const std::exception& e) {
      FText.resize(mark);
      First = wasFirst;
      WriteDebugLog("Errors_", e.what());
    }
  }

  void Key(std::string_view Name, bool& First) {
    if (!First) FText += ',';
    First = false;
    String(Name);
    FText += ':';
  }

  // ASCII from 32 up (DEL included) other than the quote, the backslash and the slash
  // stands as it is; anything else is escaped as in CompactEscapedJson.
  void String(std::string_view Value) {
    const bool plain = std::all_of(Value.begin(), Value.end(), [](char c) {
      return c >= 0x20 && c <= 0x7F && c != '"' && c != '\\' && c != '/';
    });
    if (plain) {
      FText.append(1, '"').append(Value).append(1, '"');
      return;
    }
    AppendDisplayEscaped(FText, json(std::string(Value)).dump(-1, ' ', true, json::error_handler_t::replace));
  }

  std::string FText;
};

}  // namespace

std::string OrderJsonText(const TOrder& Order) {
  TOrderJsonWriter writer;
  writer.Order(Order);
  return writer.Take();
}

}  // namespace korva
