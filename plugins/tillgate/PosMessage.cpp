/*
 * Builds queue messages from REST JSON text and estimates their memory. The string constructor
 * parses leniently and keeps the text only when it parses. It picks the type from the first known
 * key the object has and stores the value through SetEvent, which records its footprint for the
 * queue's byte bound.
 */
#include "plugins/tillgate/PosMessage.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "common/JsonText.h"
#include "common/MD5.h"
#include "common/TextUtils.h"

namespace korva {

TPOSMessage::TPOSMessage(const std::string& aMessage) {
  nlohmann::ordered_json value;
  // Unparsable text leaves Message empty and Event unset.
  if (!ParseLenientJsonText(aMessage, value)) return;
  Message = aMessage;
  // Order matters: an object holding both OrderState and PageIdentifier becomes pmtBrainPosOrder.
  constexpr std::pair<const char*, TPosMessageType> kKeys[] = {
      {"OrderState", TPosMessageType::pmtBrainPosOrder},
      {"PageIdentifier", TPosMessageType::pmtBrainPosPage},
      {"TenderPageDetected", TPosMessageType::pmtBrainPosTotal},
      {"DriveThruBusyStatus", TPosMessageType::pmtBrainPosState},
      {"OutageItems", TPosMessageType::pmtBrainPosOutage},
  };
  // A non-object value, such as an array, keeps the default type but is still stored as the event.
  if (value.is_object())
    for (const auto& [key, type] : kKeys)
      if (value.contains(key)) {
        MessageType = type;
        break;
      }
  SetEvent(std::move(value));
}

namespace {

// A capacity up to 15 counts as held inline; above that, capacity plus the terminator: 20 gives
// 21, 10 gives 0.
size_t TextHeap(const std::string& Text) { return Text.capacity() > 15 ? Text.capacity() + 1 : 0; }

// About the memory Value takes: its nodes, members, element arrays and texts.
size_t JsonFootprint(const nlohmann::ordered_json& Value) {
  using Json = nlohmann::ordered_json;
  size_t bytes = sizeof(Json);
  switch (Value.type()) {
    case Json::value_t::object: {
      const auto& object = Value.get_ref<const Json::object_t&>();
      bytes += sizeof(Json::object_t) + object.capacity() * sizeof(Json::object_t::value_type);
      // Member slots are already counted by capacity times value_type size, so each member's own
      // sizeof(Json) is taken back out.
      for (const auto& [name, member] : object) bytes += TextHeap(name) + JsonFootprint(member) - sizeof(Json);
      break;
    }
    case Json::value_t::array: {
      const auto& array = Value.get_ref<const Json::array_t&>();
      // The recursion counts every used element's sizeof(Json), so only unused slots are added:
      // capacity 8 with size 5 adds 3.
      bytes += sizeof(Json::array_t) + (array.capacity() - array.size()) * sizeof(Json);
      for (const Json& element : array) bytes += JsonFootprint(element);
      break;
    }
    case Json::value_t::string: {
      const auto& text = Value.get_ref<const Json::string_t&>();
      bytes += sizeof(Json::string_t) + TextHeap(text);
      break;
    }
    default:
      break;
  }
  return bytes;
}

}  // namespace

void TPOSMessage::SetEvent(nlohmann::ordered_json Value) {
  // Measured before the move, while Value still holds the data.
  FEventBytes = JsonFootprint(Value);
  Event = std::make_shared<const nlohmann::ordered_json>(std::move(Value));
}

std::string LoggableText(const std::string& Text, bool Decrypted) {
  // Decrypted text is logged only as its size and digest, for example "<48 bytes, MD5 …>".
  if (!Decrypted) return PeerTextForLog(Text);
  return "<" + std::to_string(Text.size()) + " bytes, MD5 " + MD5DigestToHex(MD5OfAnsiString(Text)) + ">";
}

}  // namespace korva
