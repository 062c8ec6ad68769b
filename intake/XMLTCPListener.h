// TXMLTCPListener: the POS order listener. POS systems connect over TCP and deliver XML
// order documents in the framing of the listener's type (NP6 frames, or one unframed
// document per connection); every well-formed document is handed, parsed, to the
// OnXML event of the listener's owner (the NP6 controller). See docs/formats.md.
//
//   TXMLTCPListener listener(4);
//   listener.SetOnXML(handler);            // (Sender, document, text, received, peer IP, arrival)
//   listener.SetTimeout(10000);            // stalled after 10 s without activity
//   listener.OpenListener(2400, TListenerType::ltNewpos6);
//   ...
//   listener.CloseListener();
//
// The listener owns an I/O runtime (common/platform/IoRuntime.h: I/O threads, a handler
// pool, the accept loop with its caps), the connections on it (TTcpServer), one session per
// connection of the class its framing needs (PosSession.h, Newpos6Session.h), and a timer
// that closes stalled connections and connections without a session every
// StalledCheckIntervalMs of the listener's clock (common/platform/Clock.h; a test gives a
// manual one and moves it). Idle connections cost no thread; at most GetMaxConnections are
// served at once, fewer from one address. Hand-overs run on at most
// PosHandOverThreadsMost handler threads; those that wait for one are served one peer
// address in turn, so one address's documents never make another address's wait long.
//
// Ownership: the owner owns the listener. A document handed to OnXML belongs to the
// listener and lives only for the call; the handler copies what it keeps. Created
// inactive; destruction stops it.
//
// Threads: OpenListener, CloseListener, SetActive, the setters and the destructor are
// called by the owner (one thread at a time, never a connection's handler). Sessions read
// on the runtime's I/O threads (one handler at a time per connection); OnXML runs on
// the hand-over threads (an I/O thread while the other one is free and no hand-over
// waits, else a handler thread), concurrently for different connections. An exception thrown by OnXML is
// logged by the listener and closes that connection. CheckStalledClients runs on the
// timer thread.
//
// Locking: FEventLock guards FOnXML, FOnDocumentLost and FOnAcknowledged (copied out before a call; no handler runs under
// it); FCS guards FCurrentSessionID; FActiveLock serialises SetActive. The stalled pass
// holds the server's list lock for its whole walk and only queues log lines and closes
// connections under it (neither waits on another thread). The type is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "common/Object.h"
#include "common/interfaces/ListenerTypes.h"
#include "common/platform/Clock.h"
#include "common/platform/Mutex.h"

namespace korva {

class TIoRuntime;
class TPosSession;
class TTcpConnection;
class TTcpServer;
class TTimerThread;

constexpr uint32_t StalledCheckIntervalMs = 1000;

// Documents above this size (NP6 payloads and unframed documents) are refused and their
// connection closed.
constexpr uint32_t MaxDocumentLength = 16 * 1024 * 1024;
// An unframed session leases this much of the server's in-flight budget for each read.
constexpr size_t UnframedChunkLease = 64 * 1024;
// Handler threads the listener runs hand-overs on at most (besides the one an I/O thread
// may run): the I/O threads' number and a few more. A document beyond them waits, as the
// bytes it came as (leased from the in-flight budget), for its turn among the addresses
// that wait, so a burst of many connections costs neither threads nor the memory each
// thread's work would hold.
constexpr size_t PosHandOverThreadsMost = 8;

// NewDocument is the parsed document, Text the decoded document text as received (a
// declared encoding other than UTF-8 removed), Received the bytes as they came when Text
// lost such a declared encoding (empty otherwise: Text is then what came, decoded),
// Arrival its number in the order in which documents were complete (TakeArrival).
using TNotifyEventXML = std::function<void(TObject* Sender, const pugi::xml_document& NewDocument,
                                           const std::string& Text, std::string_view Received,
                                           const std::string& RemoteIPXML, uint64_t Arrival)>;

// Parses UTF-8 text as one XML document: exactly one root element and nothing but markup
// and blanks around it. A declared encoding other than UTF-8 is removed from the
// declaration (the text was decoded already; a saved document is UTF-8). On failure
// returns false with the reason in Error.
bool ParseXMLDocument(std::string_view Text, pugi::xml_document& Document, std::string& Error);

// Removes from the text's XML declaration an encoding other than UTF-8 (the text was
// decoded already; a reader that honoured the old name would decode it wrongly) and
// returns true. Text without such a declaration is left as it is (false).
bool RemoveDeclaredEncoding(std::string& Text);

// The encoding named by the XML declaration at the start of Bytes (after a UTF-8 byte
// order mark), as written; empty when there is no declaration or it names none. Read in
// one pass over the declaration, whatever the peer put there.
std::string_view DeclaredEncoding(std::string_view Bytes);

class TXMLTCPListener final : public TObject {
 public:
  // PoolSize: the handler threads kept for reuse by hand-overs (more run while all are
  // busy, up to PosHandOverThreadsMost or PoolSize if more; a connection has at most one
  // hand-over, waiting or running).
  // Clock: what the stalled-session timer and the sessions' activity ticks read.
  explicit TXMLTCPListener(size_t PoolSize, IClock& Clock = SystemClock());
  ~TXMLTCPListener() override;
  TXMLTCPListener(const TXMLTCPListener&) = delete;
  TXMLTCPListener& operator=(const TXMLTCPListener&) = delete;

  // Sets the default port and the type, then starts listening (throws korva::Exception
  // when the port cannot be bound). When already listening, only the stored port and type
  // change, for the next start.
  void OpenListener(uint16_t APort, TListenerType AListenerType);
  void CloseListener();

  // Starts listening on the default port (throws korva::Exception when it cannot, unless
  // the port is waited for: SetPortRetry) and enables the stalled-session timer, or stops:
  // closes every connection, waits for them (bounded) and disables the timer. Setting the
  // current state again does nothing.
  void SetActive(bool Value);
  // Activated: listening, or waiting for its port.
  bool GetActive() const;
  bool GetListening() const;
  // With it, a port another program holds at activation is tried again until it is free
  // (TTcpServer::SetPortRetry); its failure and its bind are logged.
  void SetPortRetry(bool Value);
  // Why an activated listener that waits for its port could not bind it.
  std::string PortProblem() const;

  // Takes effect at the next activation.
  void SetDefaultPort(uint16_t Port);
  uint16_t GetDefaultPort() const;
  // The port listened on while active (the one the system chose for port 0).
  uint16_t GetPort() const;

  // Applies to connections accepted afterwards.
  void SetListenerType(TListenerType Value) { FListenerType = Value; }
  TListenerType GetListenerType() const { return FListenerType; }

  int GetLogVerbosity() const { return FLogVerbosity; }
  void SetLogVerbosity(int Value) { FLogVerbosity = Value; }
  // Connections served at once (DefaultMaxConnections until set); a connection beyond it
  // is closed at once and logged. Applies to connections accepted afterwards.
  void SetMaxConnections(size_t Value);
  size_t GetMaxConnections() const;
  // Connections from one peer address (DefaultMaxConnectionsPerAddress until set), and
  // the payload bytes the connections of one address may hold while reading
  // (DefaultMaxBytesInFlightPerAddress); beyond the first a connection is closed at once
  // and logged, beyond the second its read waits. Apply to what is accepted afterwards.
  void SetMaxConnectionsPerAddress(size_t Value);
  void SetMaxBytesInFlightPerAddress(size_t Value);
  // Milliseconds without activity after which a session counts as stalled; read by every
  // stalled-session pass, so a change applies at once.
  uint32_t GetTimeout() const { return FTimeout; }
  void SetTimeout(uint32_t Value) { FTimeout = Value; }
  IClock& Clock() const { return FClock; }

  void SetOnXML(TNotifyEventXML Event);
  // Called on the hand-over thread when a document whose last byte was in (an NP6 one was
  // acknowledged) never reached OnXML: it did not parse, or its decoding or parsing
  // failed (memory ran out); with the peer's address and the reason. The owner logs it:
  // nothing of the document is kept.
  void SetOnDocumentLost(std::function<void(const std::string& RemoteIP, const std::string& Reason)> Event);
  // Called on the reading thread each time a frame's acknowledgement was written, before
  // its document is handed over. For tests: one holds that thread there to show that the
  // arrival number was taken before the POS could be told.
  void SetOnAcknowledged(std::function<void()> Event);

  // Writes AMessage as an information line under the listener's prefix ("XMLTCPListener_")
  // when LogLevel is at most LogVerbosity.
  void WriteLogEntry(int LogLevel, const std::string& AMessage);
  // The next session id; the first session of a listener gets 2.
  uint32_t GetNextSessionID();
  // The next number of the arrival order, from 1 up over the listener's life: a session
  // takes one as soon as a document's last byte is read, before it writes anything back
  // (the acknowledgement) and before the hand-over, so the numbers say which of two
  // documents arrived first whichever thread runs first afterwards.
  // Any thread (an atomic count).
  uint64_t TakeArrival() { return ++FArrivals; }

  // For the sessions: a hand-over is about to be posted, and one of Bytes has ended
  // (waiting or running, any thread). When the last one pending ends after documents of
  // LargeDocumentBytes or more in all since the last time, the free memory goes back to
  // the system (ReturnFreeMemory): what a burst's hand-overs left in the C library's
  // arenas is not kept while the road is quiet, and a steady stream pays nothing.
  void HandOverBegun() { ++FHandOversPending; }
  void HandOverEnded(size_t Bytes);

  // One stalled-session pass (the timer's event); failures are logged, never thrown.
  void CheckStalledClients();

  // For the sessions. A session's failure: logged (level 1) unless the peer closed in an
  // orderly way or this side closed the connection, which is then closed.
  void HandleSessionError(TTcpConnection& AContext, std::exception_ptr Error);
  // Calls the OnAcknowledged event (when set).
  void DoAcknowledged();
  // Calls the OnDocumentLost event (when set); never throws.
  void DoDocumentLost(const std::string& RemoteIP, const std::string& Reason) noexcept;
  // Calls OnXML (when set) with this listener as sender.
  void DoXML(const pugi::xml_document& NewDocument, const std::string& Text, std::string_view Received,
             const std::string& RemoteIP, uint64_t Arrival);

 private:
  // The session for a connection accepted now, of the listener type's framing; nullptr
  // for a type without one.
  std::shared_ptr<TPosSession> MakeSession(TTcpConnection& AContext);
  void ServerConnect(TTcpConnection& AContext);
  void ServerDisconnect(TTcpConnection& AContext);
  void ServerStart(const std::shared_ptr<TTcpConnection>& AContext);

  std::atomic<TListenerType> FListenerType{TListenerType::ltMicros};
  std::atomic<int> FLogVerbosity{1};
  std::atomic<uint32_t> FTimeout{0};
  std::atomic<uint64_t> FArrivals{0};
  std::atomic<size_t> FHandOversPending{0};
  std::atomic<size_t> FBytesSinceReturn{0};  // handed over since memory was last given back
  TMutex FEventLock;  // guards FOnXML, FOnDocumentLost, FOnAcknowledged
  TNotifyEventXML FOnXML GUARDED_BY(FEventLock);
  std::function<void(const std::string&, const std::string&)> FOnDocumentLost GUARDED_BY(FEventLock);
  std::function<void()> FOnAcknowledged GUARDED_BY(FEventLock);
  TMutex FCS;  // guards FCurrentSessionID
  uint32_t FCurrentSessionID GUARDED_BY(FCS) = 1;
  IClock& FClock;
  // Declared in the order of their ends: the timer and the connections go before the
  // runtime they use.
  std::unique_ptr<TIoRuntime> FRuntime;
  std::unique_ptr<TTcpServer> FServerSocket;
  std::unique_ptr<TTimerThread> FTimerThread;
  TMutex FActiveLock;  // serialises SetActive
};

}  // namespace korva
