// TCustomTCPListener: the frame of a POS listener: an asynchronous TCP server whose
// connections each get a session (of the kind GetSessionClass names) that reads documents
// on the server's I/O threads and hands them over on threads of the listener's pool,
// session ids, the listener's log, and a timer that closes stalled connections and
// connections without a session every StalledCheckIntervalMs of the listener's clock
// (common/platform/Clock.h; a test gives a manual one and moves it). Idle connections cost no
// thread; at most GetMaxConnections are served at once, fewer from one address.
//
// Ownership: the listener owns its TCP server, its thread pool and its timer; sessions
// are owned by their connections. Created inactive.
//
// Threads: the owner calls the setters, SetActive and the destructor (one thread at a
// time, never a connection thread). Sessions read on the server's I/O threads (one
// handler at a time per connection) and hand over on pool threads; CheckStalledClients
// runs on the timer thread. A subclass must call ShutdownListener first thing in its destructor,
// so no connection thread calls into a half-destroyed object.
//
// Locking: FCS guards FCurrentSessionID; FActiveLock serialises SetActive. The stalled
// pass holds the server's list lock for its whole walk and only queues log lines and
// closes connections under it (neither waits on another thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "common/Object.h"
#include "common/platform/Clock.h"
#include "common/platform/Mutex.h"
#include "intake/CoreClientSession.h"

namespace korva {

class TTcpServer;
class TIoRuntime;
class TTimerThread;

constexpr uint32_t StalledCheckIntervalMs = 1000;

class TCustomTCPListener : public TObject {
 public:
  // PoolSize: the pool threads kept for reuse by hand-overs (more run on threads of their
  // own while they last; a connection has at most one hand-over running).
  // Clock: what the stalled-session timer and the sessions' activity ticks read.
  explicit TCustomTCPListener(size_t PoolSize, IClock& Clock = SystemClock());
  ~TCustomTCPListener() override;
  TCustomTCPListener(const TCustomTCPListener&) = delete;
  TCustomTCPListener& operator=(const TCustomTCPListener&) = delete;

  // Writes AMessage as an information line under the listener's prefix (its class name
  // without the leading 'T', then "_") when LogLevel is at most LogVerbosity.
  void WriteLogEntry(int LogLevel, const std::string& AMessage);
  // The next session id; the first session of a listener gets 2.
  uint32_t GetNextSessionID();

  // Starts listening on the default port (throws korva::Exception when it cannot) and
  // enables the stalled-session timer, or stops: closes every connection, waits for
  // their threads (bounded) and disables the timer. Setting the current state again
  // does nothing.
  void SetActive(bool Value);
  bool GetActive() const;

  // Takes effect at the next activation.
  void SetDefaultPort(uint16_t Port);
  uint16_t GetDefaultPort() const;
  // The port listened on while active (the one the system chose for port 0).
  uint16_t GetPort() const;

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
  IClock& Clock() const { return FClock; }
  void SetTimeout(uint32_t Value) { FTimeout = Value; }

  // One stalled-session pass (the timer's event); failures are logged, never thrown.
  void CheckStalledClients();

  // A session's failure: logged (level 1) unless the peer closed in an orderly way or this
  // side closed the connection, which is then closed.
  void HandleSessionError(TTcpConnection& AContext, std::exception_ptr Error);

 protected:
  // The session kind for connections accepted now; nullptr for none.
  virtual TSessionClass GetSessionClass() = 0;
  // Stops the timer and the server; idempotent.
  void ShutdownListener();

 private:
  void ServerConnect(TTcpConnection& AContext);
  void ServerDisconnect(TTcpConnection& AContext);
  void ServerStart(const std::shared_ptr<TTcpConnection>& AContext);
  const std::string& LogPrefix();

  std::once_flag FLogPrefixOnce;  // the class name is known only after construction
  std::string FLogPrefix;
  TMutex FCS;  // guards FCurrentSessionID
  std::atomic<int> FLogVerbosity{1};
  uint32_t FCurrentSessionID GUARDED_BY(FCS) = 1;
  IClock& FClock;
  // The runtime is declared before the server so that it is destroyed after it.
  std::unique_ptr<TIoRuntime> FRuntime;
  std::unique_ptr<TTcpServer> FServerSocket;
  std::atomic<uint32_t> FTimeout{0};
  std::unique_ptr<TTimerThread> FTimerThread;
  TMutex FActiveLock;  // serialises SetActive and ShutdownListener
};

}  // namespace korva
