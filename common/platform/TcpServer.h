// TTcpServer: a TCP server in the blocking, thread-per-connection style: it listens on
// every local address (IPv4 and, where available, IPv6), and runs each accepted
// connection on a thread of a TThreadPoolScheduler: the connect event, then the execute
// event again and again while the connection lives, then the disconnect event. Code
// above it reads and writes with plain blocking calls on TTcpConnection.
//
// Ownership: the server's owner also owns the scheduler, which must outlive the server.
// The server owns its connections; a connection owns what is put in its data slot.
//
// Threads: SetActive, the setters and the destructor are called by the owner (one thread
// at a time, never from a connection thread). Events run on connection threads. Accepting
// runs on a thread of the server's own. LockList may be used from any thread.
//
// Bounded waits: a read waits until data arrives, the peer closes or the connection is
// closed (TTcpConnection::Close, callable from any thread, wakes it at once); writes give
// up after WriteTimeoutMs. Deactivating closes every connection and waits up to
// StopWaitMs for their threads; the destructor waits until all have ended.
//
// Locking: FListLock guards FConnections and FAccepting; a connection is in the list only
// between its connect and disconnect events, so a holder of the list lock may read any
// listed connection's data slot. FRunLock guards FRunning. FStateLock serialises
// SetActive.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/Object.h"
#include "common/platform/Mutex.h"

namespace korva {

class TThreadPoolScheduler;

// Failures of a connection: reset by the peer, closed by this side, write time-out.
class ETcpError : public Exception {
 public:
  using Exception::Exception;
};

// The peer closed the connection in an orderly way.
class ETcpClosedGracefully : public ETcpError {
 public:
  ETcpClosedGracefully() : ETcpError("Connection Closed Gracefully.") {}
};

constexpr uint32_t WriteTimeoutMs = 30000;
constexpr uint32_t StopWaitMs = 10000;

class TTcpConnection {
 public:
  ~TTcpConnection();
  TTcpConnection(const TTcpConnection&) = delete;
  TTcpConnection& operator=(const TTcpConnection&) = delete;

  // The peer's address ("127.0.0.1"; IPv4 peers of an IPv6 socket in IPv4 form) and port
  // as seen at accept; empty and 0 when the peer was gone before it could be asked.
  const std::string& PeerIP() const { return FPeerIP; }
  uint16_t PeerPort() const { return FPeerPort; }

  // The per-connection data slot. Set and cleared by the connection's own events; read by
  // others only under the server's list lock.
  TObject* Data() const { return FData.get(); }
  void SetData(std::unique_ptr<TObject> Data) { FData = std::move(Data); }

  // The calls below are for the connection's own thread.

  // Exactly Count bytes. ETcpClosedGracefully when the peer closes first, ETcpError on
  // other failures. Memory grows with the bytes received, not with Count.
  std::string ReadBytes(size_t Count);
  // Everything up to the peer's close. OnChunk (may be empty) runs after each received
  // chunk. Throws korva::Exception when more than MaxBytes arrive, ETcpError on failures.
  std::string ReadToClose(size_t MaxBytes, const std::function<void()>& OnChunk);
  // Writes all bytes; ETcpError on failure or after WriteTimeoutMs.
  void Write(std::string_view Bytes);
  // Waits up to Ms milliseconds without reading; returns early when the connection is
  // closed. For connections nobody reads, so their execute loop does not spin.
  void WaitIdle(uint32_t Ms);
  // False once the peer closed or the connection was closed.
  bool Connected() const;

  // Closes the connection; any thread, any number of times. A read or write in progress
  // on the connection's thread fails at once with ETcpError.
  void Close();
  // True once Close was called.
  bool ClosedLocally() const { return FClosing.load(); }

 private:
  friend class TTcpServer;
  TTcpConnection();
  void Prepare();       // after accept: peer address, options
  bool ReceiveSome();   // appends to FInput; false at the peer's orderly close
  void FinalClose();    // the connection's thread, after its last event
  void CompactInput();

  // Each connection runs its own I/O context on its own thread, so blocking calls can be
  // woken: Close posts the socket's closing into this context.
  boost::asio::io_context FContext;
  boost::asio::ip::tcp::socket FSocket{FContext};
  boost::asio::steady_timer FIdleTimer{FContext};
  std::string FPeerIP;
  uint16_t FPeerPort = 0;
  std::unique_ptr<TObject> FData;
  std::atomic<bool> FClosing{false};
  bool FPeerClosed = false;  // connection thread only
  std::string FInput;        // received, not yet consumed from FInputPos on
  size_t FInputPos = 0;
  std::unique_ptr<char[]> FChunk;
};

class TTcpServer {
 public:
  using TConnectionEvent = std::function<void(TTcpConnection& AContext)>;

  explicit TTcpServer(TThreadPoolScheduler& Scheduler);
  ~TTcpServer();
  TTcpServer(const TTcpServer&) = delete;
  TTcpServer& operator=(const TTcpServer&) = delete;

  // Events; set them while the server is inactive. Exceptions escaping an event end the
  // connection; the events are expected to report their own failures.
  void SetOnConnect(TConnectionEvent Event) { FOnConnect = std::move(Event); }
  void SetOnDisconnect(TConnectionEvent Event) { FOnDisconnect = std::move(Event); }
  void SetOnExecute(TConnectionEvent Event) { FOnExecute = std::move(Event); }

  // The port to listen on at the next activation; 0 lets the system choose.
  void SetDefaultPort(uint16_t Port) { FDefaultPort = Port; }
  uint16_t DefaultPort() const { return FDefaultPort; }
  // The port listened on while active; the default port otherwise.
  uint16_t Port() const;

  // Starts listening (throws korva::Exception when the port cannot be bound) or stops:
  // stops accepting, closes every connection and waits for them (StopWaitMs at most).
  void SetActive(bool Value);
  bool Active() const { return FActive; }

  // The live connections, locked until the returned object goes.
  class TLockedList {
   public:
    using TList = std::vector<std::shared_ptr<TTcpConnection>>;
    TLockedList(TMutex& Lock, const TList& List) : FLock(Lock.native()), FList(&List) {}
    TList::const_iterator begin() const { return FList->begin(); }
    TList::const_iterator end() const { return FList->end(); }
    size_t size() const { return FList->size(); }

   private:
    std::unique_lock<std::mutex> FLock;
    const TList* FList;
  };
  // The list is read under the lock the returned object holds (beyond the analysis).
  TLockedList LockList() NO_THREAD_SAFETY_ANALYSIS { return TLockedList(FListLock, FConnections); }

  // Connections accepted whose threads have not ended yet.
  size_t RunningCount() const;

 private:
  void Activate() REQUIRES(FStateLock);
  void Deactivate() REQUIRES(FStateLock);
  void StartAccept();
  void OnAccept(const std::shared_ptr<TTcpConnection>& Connection,
                const boost::system::error_code& Error);
  void RunConnection(const std::shared_ptr<TTcpConnection>& Connection);
  void ConnectionEnded();
  bool WaitForConnections(uint32_t Ms);  // false when some still run after Ms

  TThreadPoolScheduler& FScheduler;
  TConnectionEvent FOnConnect, FOnDisconnect, FOnExecute;
  std::atomic<uint16_t> FDefaultPort{0};
  std::atomic<uint16_t> FBoundPort{0};
  std::atomic<bool> FActive{false};

  // Serialises SetActive; guards the accept objects below, which the accept thread uses
  // between the activation that starts it and the deactivation that joins it.
  TMutex FStateLock;
  std::unique_ptr<boost::asio::io_context> FAcceptContext;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> FAcceptor;
  std::unique_ptr<boost::asio::steady_timer> FRetryTimer;
  std::thread FAcceptThread;

  TMutex FListLock;  // guards FConnections, FAccepting
  std::vector<std::shared_ptr<TTcpConnection>> FConnections GUARDED_BY(FListLock);
  bool FAccepting GUARDED_BY(FListLock) = false;

  mutable TMutex FRunLock;  // guards FRunning
  std::condition_variable FRunDone;
  size_t FRunning GUARDED_BY(FRunLock) = 0;
};

}  // namespace korva
