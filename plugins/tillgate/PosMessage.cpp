#include "plugins/tillgate/PosMessage.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "common/JsonText.h"
#include "common/MD5.h"
#include "common/TextUtils.h"

namespace korva {

TPOSMessage::TPOSMessage(const std::string& aMessage) {
  nlohmann::ordered_json value;
  if (!ParseLenientJsonText(aMessage, value)) return;
  Message = aMessage;
  if (!value.is_object()) return;
  constexpr std::pair<const char*, TPosMessageType> kKeys[] = {
      {"OrderState", TPosMessageType::pmtBrainPosOrder},
      {"PageIdentifier", TPosMessageType::pmtBrainPosPage},
      {"TenderPageDetected", TPosMessageType::pmtBrainPosTotal},
      {"DriveThruBusyStatus", TPosMessageType::pmtBrainPosState},
      {"OutageItems", TPosMessageType::pmtBrainPosOutage},
  };
  for (const auto& [key, type] : kKeys)
    if (value.contains(key)) {
      MessageType = type;
      return;
    }
}

std::string LoggableText(const std::string& Text, bool Decrypted) {
  if (!Decrypted) return PeerTextForLog(Text);
  return "<" + std::to_string(Text.size()) + " bytes, MD5 " + MD5DigestToHex(MD5OfAnsiString(Text)) + ">";
}

}  // namespace korva
