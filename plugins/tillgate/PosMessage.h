// One event a REST-connected POS posted, as TillGate's queue keeps it.
#pragma once

#include <string>

namespace korva {

enum class TPosMessageType : int {
  pmtUnknown,
  pmtBrainPosOrder,
  pmtBrainPosPage,
  pmtBrainPosTotal,
  pmtBrainPosOutage,
  pmtBrainPosState,
  pmtSimphonyOrder,
  pmtGenericXml,
};

struct TPOSMessage {
  // Classified by its first top-level key: "OrderState" order, "PageIdentifier" page,
  // "TenderPageDetected" tender, "DriveThruBusyStatus" busy state, "OutageItems" outage,
  // none unknown. Text that is no JSON gives an unknown message with an empty text.
  explicit TPOSMessage(const std::string& aMessage);
  TPOSMessage(std::string aMessage, TPosMessageType aMessageType)
      : Message(std::move(aMessage)), MessageType(aMessageType) {}

  std::string Message;  // JSON, or XML for pmtGenericXml
  TPosMessageType MessageType = TPosMessageType::pmtUnknown;
  // The text was decrypted from an encrypted body: logs show its length and MD5 only.
  bool Decrypted = false;
};

// The message text as logs may show it: its first kilobyte (PeerTextForLog), or for a
// decrypted body "<N bytes, MD5 hex>".
std::string LoggableText(const std::string& Text, bool Decrypted);

}  // namespace korva
