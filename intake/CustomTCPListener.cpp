/*
 * Wires a POS listener's I/O runtime, TCP server and stalled-session timer together. The server's
 * connect callback attaches a session to each connection, its start callback begins that session's
 * reading, and its disconnect callback detaches the session. Session failures come back through
 * HandleSessionError, which logs them and closes the connection. The timer's pass closes
 * connections that are stalled or have no session. SetActive and ShutdownListener share one lock,
 * so activation and shutdown never interleave.
 */
#include "intake/CustomTCPListener.h"

#include "common/LoggerManager.h"
#include "common/platform/TcpServer.h"
#include "common/platform/IoRuntime.h"
#include "common/TimerThread.h"

namespace korva {

namespace {

// Yields nullptr when the connection's data is empty or is not a session; every caller treats that
// as "no session".
TCoreClientSession* SessionOf(const TTcpConnection& AContext) {
  return dynamic_cast<TCoreClientSession*>(AContext.Data());
}

std::string PeerText(const TTcpConnection& AContext) {
  if (AContext.PeerIP().empty()) return "0.0.0.0:0";
  return AContext.PeerIP() + ":" + std::to_string(AContext.PeerPort());
}

}  // namespace

TCustomTCPListener::TCustomTCPListener(size_t PoolSize, IClock& Clock)
    : FClock(Clock),
      FRuntime(std::make_unique<TIoRuntime>(TIoRuntimeOptions{
          .IoThreads = TcpServerIoThreads,
          .HandlerThreads = PoolSize,
          .OnFailure = [this](const std::string& text) { WriteLogEntry(1, text); }})),
      FServerSocket(std::make_unique<TTcpServer>(*FRuntime)),
      FTimerThread(std::make_unique<TTimerThread>(StalledCheckIntervalMs, "pos-stall", Clock)) {
  // These callbacks capture this, which is why the destructor stops the server before any member
  // goes away.
  FServerSocket->SetOnConnect([this](TTcpConnection& c) { ServerConnect(c); });
  FServerSocket->SetOnDisconnect([this](TTcpConnection& c) { ServerDisconnect(c); });
  FServerSocket->SetOnStart([this](const std::shared_ptr<TTcpConnection>& c) { ServerStart(c); });
  FServerSocket->SetOnLog([this](const std::string& text) { WriteLogEntry(1, text); });
  FTimerThread->SetOnTimerEvent([this] { CheckStalledClients(); });
}

// Shutdown comes first, so no timer event or connection callback arrives during teardown. Then the
// timer, the server and the runtime are reset in that order, so the runtime the server runs on
// goes last.
TCustomTCPListener::~TCustomTCPListener() {
  ShutdownListener();
  FTimerThread.reset();
  FServerSocket.reset();
  FRuntime.reset();
}

void TCustomTCPListener::ShutdownListener() {
  TLockGuard lock(FActiveLock);
  if (FTimerThread) FTimerThread->SetEnabled(false);
  if (FServerSocket) FServerSocket->SetActive(false);
}

const std::string& TCustomTCPListener::LogPrefix() {
  // Several threads may log at once; call_once makes sure the class-derived prefix is computed
  // exactly once.
  std::call_once(FLogPrefixOnce, [this] { FLogPrefix = SenderPrefix(this); });
  return FLogPrefix;
}

void TCustomTCPListener::WriteLogEntry(int LogLevel, const std::string& AMessage) {
  if (LogLevel > FLogVerbosity) return;
  CurrentLoggerManager()->LogInfo(LogPrefix(), AMessage);
}

uint32_t TCustomTCPListener::GetNextSessionID() {
  TLockGuard lock(FCS);
  // The counter starts at 1 and is incremented before it is returned, so the first id handed out
  // is 2.
  return ++FCurrentSessionID;
}

bool TCustomTCPListener::GetActive() const { return FServerSocket->Active(); }

uint16_t TCustomTCPListener::GetDefaultPort() const { return FServerSocket->DefaultPort(); }

uint16_t TCustomTCPListener::GetPort() const { return FServerSocket->Port(); }

void TCustomTCPListener::SetDefaultPort(uint16_t Port) {
  FServerSocket->SetDefaultPort(Port);
  WriteLogEntry(1, "New XML listener socket default port : " + std::to_string(Port));
}

void TCustomTCPListener::SetActive(bool Value) {
  TLockGuard lock(FActiveLock);
  // Setting the current state again returns here, without log lines and without touching the
  // timer.
  if (Value == FServerSocket->Active()) return;
  if (Value) {
    // If activation throws, the timer below is never enabled and the listener stays inactive.
    FServerSocket->SetActive(true);
    WriteLogEntry(1, "Listener socket activated on port " + std::to_string(FServerSocket->Port()));
    WriteLogEntry(1, "Listener timer thread activated ");
    FTimerThread->SetEnabled(true);
    return;
  }
  // The port is read while the socket is still active, so the log line shows the port that was
  // actually in use.
  const uint16_t port = FServerSocket->Port();
  FServerSocket->SetActive(false);
  WriteLogEntry(1, "Listener socket deactivated on port " + std::to_string(port));
  WriteLogEntry(1, "Listener timer thread deactivated ");
  FTimerThread->SetEnabled(false);
}

void TCustomTCPListener::ServerConnect(TTcpConnection& AContext) {
  // Cleared first, so that a connection of a listener with no session class carries no data; the
  // stalled pass then finds no session and closes it.
  AContext.SetData(nullptr);
  const TSessionClass sessionClass = GetSessionClass();
  if (!sessionClass) return;
  std::shared_ptr<TCoreClientSession> session = sessionClass(this, &AContext);
  // The raw pointer is taken before the move, since session is empty afterwards.
  TCoreClientSession* created = session.get();
  AContext.SetData(std::move(session));
  created->WriteSessionLog(2, "Client connected");
}

void TCustomTCPListener::ServerDisconnect(TTcpConnection& AContext) {
  TCoreClientSession* session = SessionOf(AContext);
  if (!session) return;
  session->WriteSessionLog(2, "Client disconnected");
  // Detaches the session; after this, the connection no longer holds it.
  AContext.SetData(nullptr);
}

void TCustomTCPListener::ServerStart(const std::shared_ptr<TTcpConnection>& AContext) {
  // A connection without a session is never read; the stalled-session pass closes it.
  if (TCoreClientSession* session = SessionOf(*AContext)) session->ProcessData();
}

void TCustomTCPListener::HandleSessionError(TTcpConnection& AContext, std::exception_ptr Error) {
  try {
    // Rethrown so the catch clauses can sort the failure by type. A graceful close is logged
    // silently, and a TCP error only when this side did not close the connection.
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
  // Reached after every kind of failure, so the connection is always closed.
  AContext.Close();
}

void TCustomTCPListener::SetMaxConnections(size_t Value) { FServerSocket->SetMaxConnections(Value); }

size_t TCustomTCPListener::GetMaxConnections() const { return FServerSocket->MaxConnections(); }

void TCustomTCPListener::SetMaxConnectionsPerAddress(size_t Value) { FServerSocket->SetMaxConnectionsPerAddress(Value); }

void TCustomTCPListener::SetMaxBytesInFlightPerAddress(size_t Value) {
  FServerSocket->SetMaxBytesInFlightPerAddress(Value);
}

void TCustomTCPListener::CheckStalledClients() {
  try {
    // The server's list lock is held for the whole walk; it is released when the loop ends or an
    // exception leaves it.
    for (const auto& connection : FServerSocket->LockList()) {
      if (connection->ClosedLocally()) continue;  // already on its way out
      const std::string peer = PeerText(*connection);
      TCoreClientSession* session = SessionOf(*connection);
      if (!session) {
        WriteLogEntry(1, "Client at " + peer +
                             " has no attached session information. Disconnecting client...");
      } else if (session->IsStalled()) {
        WriteLogEntry(1, "Disconnecting stalled client at " + peer);
      } else {
        // A healthy session is left open; both other cases fall through to the close and its log
        // line.
        continue;
      }
      connection->Close();
      WriteLogEntry(1, "Client at " + peer + " disconnected.");
    }
  } catch (const std::exception& e) {
    // Failures end the pass here instead of leaving the timer thread; the next timer event starts
    // a fresh pass.
    WriteLogEntry(1, std::string("Error in stalled timer worker. Reason : ") + e.what());
  }
}

}  // namespace korva
