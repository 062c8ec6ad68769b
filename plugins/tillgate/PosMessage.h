// One event a REST-connected POS posted, as TillGate's queue keeps it: its text, and for
// a JSON event the value the text was read into, so that the queue thread and the
// importer use the one reading instead of reading the text again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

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
  // none unknown. The text is read by the lenient JSON reader, as the event importer
  // reads it: text that is no JSON gives an unknown message with an empty text; other
  // text keeps its value (Event).
  explicit TPOSMessage(const std::string& aMessage);
  TPOSMessage(std::string aMessage, TPosMessageType aMessageType)
      : Message(std::move(aMessage)), MessageType(aMessageType) {}

  // Keeps Value as the event's reading: the value the JSON text Message reads as.
  void SetEvent(nlohmann::ordered_json Value);
  // The bytes the message holds: its text and its value. The queue bounds their sum.
  size_t Bytes() const { return Message.size() + FEventBytes; }

  std::string Message;  // JSON, or XML for pmtGenericXml
  TPosMessageType MessageType = TPosMessageType::pmtUnknown;
  // The text was decrypted from an encrypted body: logs show its length and MD5 only.
  bool Decrypted = false;
  // The value of Message when it was read already (the routes read every JSON body once);
  // null otherwise.
  std::shared_ptr<const nlohmann::ordered_json> Event;
  // The event's number in the host's arrival order (INP6Controller::TakeArrival), taken
  // when it is queued; 0 before.
  uint64_t Arrival = 0;
  // The peer that posted it (its address, an IPv6 peer's /64: PeerShare): the queue takes
  // each peer's events in turn and gives each a fair share of its room. Empty for events
  // of no peer.
  std::string Peer;

 private:
  size_t FEventBytes = 0;  // the memory Event takes, about
};

// The message text as logs may show it: its first kilobyte (PeerTextForLog), or for a
// decrypted body "<N bytes, MD5 hex>".
std::string LoggableText(const std::string& Text, bool Decrypted);

}  // namespace korva
