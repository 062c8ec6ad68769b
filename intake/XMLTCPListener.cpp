/*
 * Runs the TCP listener that takes POS connections and hands each one a session chosen by the
 * listener type. It also holds the text helpers that turn received bytes into a parsed XML
 * document. The constructor wires the server's connect, disconnect, start and log callbacks, and
 * the stall timer's event, to this object. SetActive starts and stops the socket and the timer
 * together under FActiveLock, and the destructor uses the same lock before tearing down in order.
 * Every handler (XML, lost document, acknowledged) is stored and copied under FEventLock and
 * called outside it, so a handler may call the setters.
 */
#include "intake/XMLTCPListener.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "common/LoggerManager.h"
#include "common/TextUtils.h"
#include "common/TimerThread.h"
#include "common/platform/CodePage.h"
#include "common/platform/IoRuntime.h"
#include "common/platform/Memory.h"
#include "common/platform/TcpServer.h"
#include "intake/Newpos6Session.h"
#include "intake/PosSession.h"

namespace korva {

namespace {

constexpr char kLogPrefix[] = "XMLTCPListener_";

// Trailing NUL bytes, which some POS systems append, count as blanks.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; }

// pugixml silently drops text outside the root element; such input is no document.
bool OnlyMarkupAround(std::string_view text) {
  // A UTF-8 byte order mark is skipped first, so a BOM-prefixed document is not rejected for
  // starting with a non-'<' byte.
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  size_t first = 0;
  while (first < text.size() && IsBlank(text[first])) ++first;
  size_t last = text.size();
  while (last > first && IsBlank(text[last - 1])) --last;
  // Example: "  <a/>\0\r\n" passes, while "<a/>x" and all-blank text fail.
  return first < last && text[first] == '<' && text[last - 1] == '>';
}

bool IsUtf8Name(std::string_view name) { return SameText(name, "utf-8") || SameText(name, "utf8"); }

// Unlike IsBlank this takes form feed and vertical tab but not NUL; it is used only inside the
// declaration.
bool IsXmlBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The encoding attribute of an XML declaration: [Begin, End) runs from the blanks before
// its name to its closing quote; Value lies between the quotes.
struct TDeclaredEncoding {
  size_t Begin = 0;
  size_t End = 0;
  std::string_view Value;
};

// Finds the first `encoding = "..."` (or '...') that follows a blank, in one pass over
// Declaration: each character is looked at a bounded number of times, whatever the
// peer put there.
std::optional<TDeclaredEncoding> FindDeclaredEncoding(std::string_view Declaration) {
  constexpr std::string_view kName = "encoding";
  const size_t size = Declaration.size();
  // Each hit must have a blank before it, so "xencoding" is skipped, and so is a hit at position
  // 0.
  for (size_t at = Declaration.find(kName); at != std::string_view::npos; at = Declaration.find(kName, at + 1)) {
    if (at == 0 || !IsXmlBlank(Declaration[at - 1])) continue;
    size_t i = at + kName.size();
    while (i < size && IsXmlBlank(Declaration[i])) ++i;
    if (i == size || Declaration[i] != '=') continue;
    ++i;
    while (i < size && IsXmlBlank(Declaration[i])) ++i;
    if (i == size || (Declaration[i] != '"' && Declaration[i] != '\'')) continue;
    // The next quote of either kind is taken. A quote of the other kind makes this hit fail, and
    // the search moves on to the next "encoding".
    const size_t close = Declaration.find_first_of("\"'", i + 1);
    if (close == std::string_view::npos) return std::nullopt;  // no quote follows at all
    if (Declaration[close] != Declaration[i]) continue;
    // Begin is moved back over the blanks before the name, so erasing [Begin, End) from `<?xml
    // version="1.0" encoding="X"?>` leaves `<?xml version="1.0"?>` without a stray blank.
    size_t begin = at;
    while (begin > 0 && IsXmlBlank(Declaration[begin - 1])) --begin;
    return TDeclaredEncoding{begin, close + 1, Declaration.substr(i + 1, close - i - 1)};
  }
  return std::nullopt;
}

// This is null both for a connection with no data and for data that is not a TPosSession.
TPosSession* SessionOf(const TTcpConnection& AContext) { return dynamic_cast<TPosSession*>(AContext.Data()); }

std::string PeerText(const TTcpConnection& AContext) {
  // Without a peer address the log text falls back to a fixed placeholder, so log lines keep one
  // shape.
  if (AContext.PeerIP().empty()) return "0.0.0.0:0";
  return AContext.PeerIP() + ":" + std::to_string(AContext.PeerPort());
}

}  // namespace

bool ParseXMLDocument(std::string_view Text, pugi::xml_document& Document, std::string& Error) {
  // The bytes are always parsed as UTF-8, keeping comments and the declaration so that the
  // document can be saved with them.
  const pugi::xml_parse_result result =
      Document.load_buffer(Text.data(), Text.size(),
                           pugi::parse_default | pugi::parse_comments | pugi::parse_declaration,
                           pugi::encoding_utf8);
  if (!result) {
    // pugixml's description plus the byte offset of the failure, for the log.
    Error = std::string(result.description()) + " at offset " + std::to_string(result.offset);
    return false;
  }
  int roots = 0;
  for (const pugi::xml_node& node : Document.children())
    if (node.type() == pugi::node_element) ++roots;
  // Zero roots and several roots are both rejected, as is any non-blank text before the first '<'
  // or after the last '>'. The reset keeps a caller from using the half-accepted tree.
  if (roots != 1 || !OnlyMarkupAround(Text)) {
    Error = "Text outside the root element";
    Document.reset();
    return false;
  }
  // The text was decoded before parsing: a declared 8-bit encoding no longer describes
  // the document, whose saved copies are UTF-8.
  pugi::xml_node declaration = Document.first_child();
  if (declaration.type() == pugi::node_declaration && !IsUtf8Name(declaration.attribute("encoding").value()))
    declaration.remove_attribute("encoding");
  return true;
}

namespace {

// The declaration at the start of Text (after a UTF-8 byte order mark): where it begins
// and its encoding attribute; nullopt when it has none.
std::optional<std::pair<size_t, TDeclaredEncoding>> FindDeclaration(std::string_view Text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  // The declaration must start the text, after an optional UTF-8 byte order mark; a declaration
  // anywhere else is not looked at.
  const size_t start = Text.starts_with(kBom) ? kBom.size() : 0;
  if (Text.substr(start, 5) != "<?xml") return std::nullopt;
  // The first "?>" after the start ends the declaration, so the encoding search never reaches the
  // document body.
  const size_t end = Text.find("?>", start);
  if (end == std::string_view::npos) return std::nullopt;
  const std::optional<TDeclaredEncoding> encoding = FindDeclaredEncoding(Text.substr(start, end - start));
  if (!encoding) return std::nullopt;
  // The encoding's offsets are relative to start, which the caller has to add back.
  return std::make_pair(start, *encoding);
}

}  // namespace

// This removes an 8-bit encoding attribute from the raw text and returns false when nothing was
// removed: no declaration, no encoding attribute, or a UTF-8 name.
bool RemoveDeclaredEncoding(std::string& Text) {
  const auto declaration = FindDeclaration(Text);
  if (!declaration || IsUtf8Name(declaration->second.Value)) return false;
  const auto& [start, encoding] = *declaration;
  Text.erase(start + encoding.Begin, encoding.End - encoding.Begin);
  return true;
}

// This gives the declared encoding's name as a view into Bytes, or an empty view when the text
// declares none.
std::string_view DeclaredEncoding(std::string_view Bytes) {
  const auto declaration = FindDeclaration(Bytes);
  return declaration ? declaration->second.Value : std::string_view();
}

// ---------------------------------------------------------------------------------------
// TXMLTCPListener

TXMLTCPListener::TXMLTCPListener(size_t PoolSize, IClock& Clock)
    : FClock(Clock),
      FRuntime(std::make_unique<TIoRuntime>(TIoRuntimeOptions{
          .ThreadPrefix = "pos",
          .IoThreads = TcpServerIoThreads,
          .HandlerThreads = PoolSize,
          .HandlerThreadsMost = std::max(PoolSize, PosHandOverThreadsMost),
          .OnFailure =
              [this](const std::string& text) {
                // Failures from the I/O runtime only reach the log, at level 1; an empty text
                // gives the bare message.
                WriteLogEntry(1, "Unexpected failure in the TCP server" + (text.empty() ? "" : ": " + text));
              }})),
      FServerSocket(std::make_unique<TTcpServer>(*FRuntime)),
      FTimerThread(std::make_unique<TTimerThread>(StalledCheckIntervalMs, "pos-stall", Clock)) {
  // Each callback captures this, so the server and the timer must stop before the listener is
  // gone, as the destructor ensures.
  FServerSocket->SetOnConnect([this](TTcpConnection& c) { ServerConnect(c); });
  FServerSocket->SetOnDisconnect([this](TTcpConnection& c) { ServerDisconnect(c); });
  FServerSocket->SetOnStart([this](const std::shared_ptr<TTcpConnection>& c) { ServerStart(c); });
  FServerSocket->SetOnLog([this](const std::string& text) { WriteLogEntry(1, text); });
  FTimerThread->SetOnTimerEvent([this] { CheckStalledClients(); });
}

TXMLTCPListener::~TXMLTCPListener() {
  {
    TLockGuard lock(FActiveLock);
    // Both are turned off under FActiveLock so that a concurrent SetActive cannot turn them back
    // on.
    FTimerThread->SetEnabled(false);
    FServerSocket->SetActive(false);
  }
  // The timer goes first, so no stalled pass runs against a socket that is being destroyed.
  FTimerThread.reset();
  FServerSocket.reset();  // waits for connections that outlived the bounded stop (bounded too)
  // Stop reports how many threads are still running; they are only logged, not waited for further.
  if (const size_t left = FRuntime->Stop())
    WriteLogEntry(1, std::to_string(left) + " threads of the TCP server still running after the stop; left to end on "
                                            "their own");
  FRuntime.reset();
}

std::shared_ptr<TPosSession> TXMLTCPListener::MakeSession(TTcpConnection& AContext) {
  // Micros and Simphony sessions decode text from the 8-bit code page and keep message logs quiet,
  // while Newpos6 Extended repairs the text to valid UTF-8 and logs messages. Any other type gets
  // no session, and its connection is closed by the stalled pass.
  switch (FListenerType.load()) {
    case TListenerType::ltMicros:
    case TListenerType::ltSimphony:
      return std::make_shared<TUnframedSession>(*this, AContext, &AnsiToUtf8, TPosSession::TMessageLog::Quiet);
    case TListenerType::ltNewpos6:
      return std::make_shared<TNewpos6Session>(*this, AContext);
    case TListenerType::ltNewpos6Extended:
      return std::make_shared<TUnframedSession>(*this, AContext, &ToValidUtf8,
                                                TPosSession::TMessageLog::Logged);
    default:
      return nullptr;
  }
}

void TXMLTCPListener::WriteLogEntry(int LogLevel, const std::string& AMessage) {
  // Lines of a level above FLogVerbosity are dropped: listener events use level 1, per-session
  // connect lines level 2.
  if (LogLevel > FLogVerbosity) return;
  CurrentLoggerManager()->LogInfo(kLogPrefix, AMessage);
}

uint32_t TXMLTCPListener::GetNextSessionID() {
  TLockGuard lock(FCS);
  // Pre-increment under FCS, so two sessions never get the same ID.
  return ++FCurrentSessionID;
}

bool TXMLTCPListener::GetActive() const { return FServerSocket->Active(); }

bool TXMLTCPListener::GetListening() const { return FServerSocket->Listening(); }

void TXMLTCPListener::SetPortRetry(bool Value) { FServerSocket->SetPortRetry(Value); }

std::string TXMLTCPListener::PortProblem() const { return FServerSocket->PortProblem(); }

uint16_t TXMLTCPListener::GetDefaultPort() const { return FServerSocket->DefaultPort(); }

uint16_t TXMLTCPListener::GetPort() const { return FServerSocket->Port(); }

void TXMLTCPListener::SetDefaultPort(uint16_t Port) {
  FServerSocket->SetDefaultPort(Port);
  WriteLogEntry(1, "New XML listener socket default port : " + std::to_string(Port));
}

void TXMLTCPListener::SetActive(bool Value) {
  TLockGuard lock(FActiveLock);
  // Asking for the current state changes nothing and writes no log lines.
  if (Value == FServerSocket->Active()) return;
  if (Value) {
    FServerSocket->SetActive(true);
    WriteLogEntry(1, "Listener socket activated on port " + std::to_string(FServerSocket->Port()));
    WriteLogEntry(1, "Listener timer thread activated ");
    FTimerThread->SetEnabled(true);
    return;
  }
  // The port is read before deactivation for the log line.
  const uint16_t port = FServerSocket->Port();
  FServerSocket->SetActive(false);
  WriteLogEntry(1, "Listener socket deactivated on port " + std::to_string(port));
  WriteLogEntry(1, "Listener timer thread deactivated ");
  FTimerThread->SetEnabled(false);
}

void TXMLTCPListener::ServerConnect(TTcpConnection& AContext) {
  // Cleared first, so a connection whose type has no session carries no stale data.
  AContext.SetData(nullptr);
  std::shared_ptr<TPosSession> session = MakeSession(AContext);
  if (!session) return;
  // The raw pointer is taken before the shared pointer is moved into the connection.
  TPosSession* created = session.get();
  AContext.SetData(std::move(session));
  created->WriteSessionLog(2, "Client connected");
}

void TXMLTCPListener::ServerDisconnect(TTcpConnection& AContext) {
  TPosSession* session = SessionOf(AContext);
  if (!session) return;
  session->WriteSessionLog(2, "Client disconnected");
  // This releases the connection's reference to the session.
  AContext.SetData(nullptr);
}

void TXMLTCPListener::ServerStart(const std::shared_ptr<TTcpConnection>& AContext) {
  // A connection without a session is never read; the stalled-session pass closes it.
  if (TPosSession* session = SessionOf(*AContext)) session->Start();
}

void TXMLTCPListener::HandleSessionError(TTcpConnection& AContext, std::exception_ptr Error) {
  try {
    // Rethrowing sorts the failure by type. A graceful close is silent, and the connection is
    // closed on every path.
    std::rethrow_exception(Error);
  } catch (const ETcpClosedGracefully&) {
  } catch (const ETcpError& e) {
    // A connection this side closed (stalled pass, stop) was reported by whoever closed it.
    if (!AContext.ClosedLocally()) WriteLogEntry(1, e.Message());
  } catch (const std::exception& e) {
    WriteLogEntry(1, e.what());
  } catch (...) {
    WriteLogEntry(1, "Unknown exception");
  }
  AContext.Close();
}

void TXMLTCPListener::SetMaxConnections(size_t Value) { FServerSocket->SetMaxConnections(Value); }

size_t TXMLTCPListener::GetMaxConnections() const { return FServerSocket->MaxConnections(); }

void TXMLTCPListener::SetMaxConnectionsPerAddress(size_t Value) { FServerSocket->SetMaxConnectionsPerAddress(Value); }

void TXMLTCPListener::SetMaxBytesInFlightPerAddress(size_t Value) {
  FServerSocket->SetMaxBytesInFlightPerAddress(Value);
}

void TXMLTCPListener::CheckStalledClients() {
  try {
    // Payloads waiting for bytes get room again: holders that have fallen silent since
    // may be closed for them now.
    FServerSocket->Budget()->Rebalance();
    // Connections without a session and stalled ones are closed. Any exception is caught, so the
    // timer keeps running for the next pass.
    for (const auto& connection : FServerSocket->LockList()) {
      if (connection->ClosedLocally()) continue;  // already on its way out
      const std::string peer = PeerText(*connection);
      TPosSession* session = SessionOf(*connection);
      if (!session) {
        WriteLogEntry(1, "Client at " + peer +
                             " has no attached session information. Disconnecting client...");
      } else if (session->IsStalled()) {
        WriteLogEntry(1, "Disconnecting stalled client at " + peer);
      } else {
        continue;
      }
      connection->Close();
      WriteLogEntry(1, "Client at " + peer + " disconnected.");
    }
  } catch (const std::exception& e) {
    WriteLogEntry(1, std::string("Error in stalled timer worker. Reason : ") + e.what());
  }
}

void TXMLTCPListener::OpenListener(uint16_t APort, TListenerType AListenerType) {
  // Port and type are set before activation, so the first connection already gets a session of the
  // new type.
  SetDefaultPort(APort);
  FListenerType = AListenerType;
  SetActive(true);
}

void TXMLTCPListener::CloseListener() { SetActive(false); }

void TXMLTCPListener::SetOnXML(TNotifyEventXML Event) {
  TLockGuard lock(FEventLock);
  FOnXML = std::move(Event);
}

void TXMLTCPListener::SetOnDocumentLost(
    std::function<void(const std::string& RemoteIP, const std::string& Reason)> Event) {
  TLockGuard lock(FEventLock);
  FOnDocumentLost = std::move(Event);
}

void TXMLTCPListener::DoDocumentLost(const std::string& RemoteIP, const std::string& Reason) noexcept {
  try {
    // The handler is copied under the lock and called outside it, and every exception is swallowed
    // to keep the noexcept promise.
    std::function<void(const std::string&, const std::string&)> event;
    {
      TLockGuard lock(FEventLock);
      event = FOnDocumentLost;
    }
    if (event) event(RemoteIP, Reason);
  } catch (...) {
    // No memory left for the line either: the session's failure line stays.
  }
}

void TXMLTCPListener::HandOverEnded(size_t Bytes) {
  FBytesSinceReturn += Bytes;
  // The last pending hand-over returns memory once the bytes counted since the last return reach
  // LargeDocumentBytes. The cheap load filters first; exchange(0) then resets the count, so only
  // the thread that saw it at the threshold returns memory.
  if (--FHandOversPending == 0 && FBytesSinceReturn.load() >= LargeDocumentBytes &&
      FBytesSinceReturn.exchange(0) >= LargeDocumentBytes)
    ReturnFreeMemory();
}

void TXMLTCPListener::SetOnAcknowledged(std::function<void()> Event) {
  TLockGuard lock(FEventLock);
  FOnAcknowledged = std::move(Event);
}

void TXMLTCPListener::DoAcknowledged() {
  std::function<void()> event;
  {
    TLockGuard lock(FEventLock);
    event = FOnAcknowledged;
  }
  if (event) event();
}

void TXMLTCPListener::DoXML(const pugi::xml_document& NewDocument, const std::string& Text,
                            std::string_view Received, const std::string& RemoteIP, uint64_t Arrival) {
  TNotifyEventXML event;
  {
    TLockGuard lock(FEventLock);
    event = FOnXML;
  }
  // Nothing is sent when no handler is set; the document is then dropped silently.
  if (event) event(this, NewDocument, Text, Received, RemoteIP, Arrival);
}

}  // namespace korva
