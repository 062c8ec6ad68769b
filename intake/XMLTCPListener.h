// TXMLTCPListener: the POS order listener. POS systems connect over TCP and deliver XML
// order documents in the framing of the listener's type (NP6 frames, or one unframed
// document per connection); every well-formed document is handed, parsed, to the
// OnXML event of the listener's owner (the NP6 controller). See docs/formats.md.
//
//   TXMLTCPListener listener(32);
//   listener.SetOnXML(handler);            // (Sender, document, peer IP)
//   listener.SetSynchronized(false);       // hand-overs on the connection threads
//   listener.SetTimeout(10000);            // stalled after 10 s without activity
//   listener.OpenListener(2400, TListenerType::ltNewpos6);
//   ...
//   listener.CloseListener();
//
// Ownership: the owner owns the listener. A document handed to OnXML belongs to the
// listener and lives only for the call; the handler copies what it keeps.
//
// Threads: OpenListener, CloseListener and the setters are called by the owner. OnXML
// runs on connection threads, concurrently for different connections, unless the
// listener is synchronized and has a main-thread runner: then NP6 and NP6 extended
// hand-overs run through the runner, one at a time. An exception thrown by OnXML is
// logged by the listener and closes that connection.
//
// Locking: FEventLock guards FOnXML and FMainThreadRunner (copied out before a call;
// no handler runs under it). The type and the synchronized flag are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "common/interfaces/ListenerTypes.h"
#include "intake/CoreClientSession.h"
#include "common/platform/TcpServer.h"
#include "intake/CustomTCPListener.h"

namespace korva {

// Documents above this size (NP6 payloads and unframed documents) are refused and their
// connection closed.
constexpr uint32_t MaxDocumentLength = 16 * 1024 * 1024;
// An unframed session leases this much of the server's in-flight budget for each read.
constexpr size_t UnframedChunkLease = 64 * 1024;

// NewDocument is the parsed document, Text the decoded document text as received.
using TNotifyEventXML = std::function<void(TObject* Sender, const pugi::xml_document& NewDocument,
                                           const std::string& Text, const std::string& RemoteIPXML)>;

// Runs Work on the program's main thread and returns when it has run (exceptions of Work
// propagate). The server program provides it; while the main loop is stopping it must
// return without running Work rather than wait.
using TMainThreadRunner = std::function<void(const std::function<void()>& Work)>;

// Parses UTF-8 text as one XML document: exactly one root element and nothing but markup
// and blanks around it. A declared encoding other than UTF-8 is removed from the
// declaration (the text was decoded already; a saved document is UTF-8). On failure
// returns false with the reason in Error.
bool ParseXMLDocument(std::string_view Text, pugi::xml_document& Document, std::string& Error);

// Removes from the text's XML declaration an encoding other than UTF-8 (the text was
// decoded already; a reader that honoured the old name would decode it wrongly). Text
// without such a declaration is left as it is.
void RemoveDeclaredEncoding(std::string& Text);

class TXMLTCPListener : public TCustomTCPListener {
 public:
  explicit TXMLTCPListener(size_t PoolSize, IClock& Clock = SystemClock());
  ~TXMLTCPListener() override;

  // Sets the default port and the type, then starts listening (throws korva::Exception
  // when the port cannot be bound). When already listening, only the stored port and type
  // change, for the next start.
  void OpenListener(uint16_t APort, TListenerType AListenerType);
  void CloseListener();

  // Changing it on an active listener stops and restarts listening.
  void SetSynchronized(bool Value);
  bool GetSynchronized() const { return FSynchronized; }

  // Applies to connections accepted afterwards.
  void SetListenerType(TListenerType Value) { FListenerType = Value; }
  TListenerType GetListenerType() const { return FListenerType; }

  void SetOnXML(TNotifyEventXML Event);
  void SetMainThreadRunner(TMainThreadRunner Runner);

  // Calls OnXML (when set) with this listener as sender.
  void DoXML(const pugi::xml_document& NewDocument, const std::string& Text, const std::string& RemoteIP);
  // Runs Work on the main thread when synchronized and a runner is set, else right here.
  void RunSynchronized(const std::function<void()>& Work);

 protected:
  TSessionClass GetSessionClass() override;

 private:
  std::atomic<TListenerType> FListenerType{TListenerType::ltMicros};
  std::atomic<bool> FSynchronized{true};
  mutable std::mutex FEventLock;  // guards FOnXML, FMainThreadRunner
  TNotifyEventXML FOnXML;
  TMainThreadRunner FMainThreadRunner;
};

// The sessions of the XML listener: hand-over of parsed documents to the listener.
class TXMLClientSession : public TCoreClientSession {
 public:
  using TCoreClientSession::TCoreClientSession;

  // Hands Document to the listener's OnXML with the peer's IP address (empty when
  // unknown), on this thread.
  void NotifyXML(const pugi::xml_document& Document, const std::string& Text);

 protected:
  // Direct: nothing logged (Micros, Simphony). Synchronized: the message is logged
  // (level 3) and handed over through RunSynchronized (NP6, NP6 extended).
  enum class THandOver { Direct, Synchronized };
  // Turns received bytes into UTF-8 text.
  using TDecoder = std::string (*)(std::string_view Bytes);

  // On a pool thread: decodes Bytes (freed once decoded), parses the text and hands it
  // over (HandOverDocument); then, on the connection's strand, gives back the lease and
  // runs Next, or fails with what the hand-over threw.
  void HandOver(std::shared_ptr<std::string> Bytes, TDecoder Decode, THandOver Mode,
                std::shared_ptr<TByteLease> Lease, std::function<void()> Next);
  // Reads the connection to the peer's close (each chunk counts as activity, each is
  // leased from the server's budget), then hands the document over and closes. A
  // document above MaxDocumentLength fails the session.
  void ReadUnframedDocument(TDecoder Decode, THandOver Mode);
  // Parses the decoded document text and hands it over, its declared 8-bit encoding
  // removed (RemoveDeclaredEncoding). A text that does not parse is logged and dropped
  // (the connection stays open).
  void HandOverDocument(std::string Text, THandOver Mode);
  TXMLTCPListener* Listener() const;

 private:
  void ReadMore(TDecoder Decode, THandOver Mode, std::shared_ptr<std::string> Bytes,
                std::shared_ptr<TByteLease> Held);
};

}  // namespace korva
