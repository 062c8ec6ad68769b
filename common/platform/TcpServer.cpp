#include "common/platform/TcpServer.h"

#include <chrono>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "common/platform/ThreadPoolScheduler.h"

namespace korva {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr size_t kChunkSize = 64 * 1024;
// A failed accept (descriptor table full, out of memory) is retried after this pause,
// so the accept thread does not spin.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

std::string AddressText(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  return address.to_string();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TTcpConnection

TTcpConnection::TTcpConnection() : FChunk(new char[kChunkSize]) {}

TTcpConnection::~TTcpConnection() = default;

void TTcpConnection::Prepare() {
  error_code ec;
  const tcp::endpoint peer = FSocket.remote_endpoint(ec);
  if (!ec) {
    FPeerIP = AddressText(peer.address());
    FPeerPort = peer.port();
  }
  FSocket.set_option(tcp::no_delay(true), ec);  // the one-byte answers must not wait
}

void TTcpConnection::Close() {
  if (FClosing.exchange(true)) return;
  asio::post(FContext, [this] {
    error_code ec;
    FSocket.shutdown(tcp::socket::shutdown_both, ec);
    FSocket.close(ec);
    FIdleTimer.cancel();
  });
}

bool TTcpConnection::Connected() const {
  return !FClosing.load() && !FPeerClosed && FSocket.is_open();
}

void TTcpConnection::FinalClose() {
  FClosing = true;
  error_code ec;
  FSocket.shutdown(tcp::socket::shutdown_both, ec);
  FSocket.close(ec);
}

void TTcpConnection::CompactInput() {
  if (FInputPos == 0) return;
  FInput.erase(0, FInputPos);
  FInputPos = 0;
}

bool TTcpConnection::ReceiveSome() {
  if (FClosing) throw ETcpError("Connection closed");
  if (FPeerClosed) return false;
  CompactInput();
  error_code result;
  size_t received = 0;
  FSocket.async_read_some(asio::buffer(FChunk.get(), kChunkSize),
                          [&](const error_code& ec, size_t n) {
                            result = ec;
                            received = n;
                          });
  FContext.restart();
  FContext.run();
  FInput.append(FChunk.get(), received);
  if (result == asio::error::eof) {
    FPeerClosed = true;
    return received > 0;
  }
  if (result) {
    if (FClosing) throw ETcpError("Connection closed");
    throw ETcpError(result.message());
  }
  return true;
}

std::string TTcpConnection::ReadBytes(size_t Count) {
  while (FInput.size() - FInputPos < Count) {
    if (!ReceiveSome()) throw ETcpClosedGracefully();
  }
  std::string result = FInput.substr(FInputPos, Count);
  FInputPos += Count;
  if (FInputPos == FInput.size()) {
    FInput.clear();
    FInputPos = 0;
  }
  return result;
}

std::string TTcpConnection::ReadToClose(size_t MaxBytes, const std::function<void()>& OnChunk) {
  for (;;) {
    if (FInput.size() - FInputPos > MaxBytes)
      throw Exception("Received data exceeds the maximum of " + std::to_string(MaxBytes) +
                      " bytes");
    if (!ReceiveSome()) break;
    if (OnChunk) OnChunk();
  }
  std::string result = FInput.substr(FInputPos);
  FInput.clear();
  FInputPos = 0;
  return result;
}

void TTcpConnection::Write(std::string_view Bytes) {
  if (FClosing) throw ETcpError("Connection closed");
  error_code result;
  bool timedOut = false;
  asio::steady_timer deadline(FContext, std::chrono::milliseconds(WriteTimeoutMs));
  asio::async_write(FSocket, asio::buffer(Bytes.data(), Bytes.size()),
                    [&](const error_code& ec, size_t) {
                      result = ec;
                      deadline.cancel();
                    });
  deadline.async_wait([&](const error_code& ec) {
    if (ec) return;
    timedOut = true;
    error_code ignored;
    FSocket.close(ignored);
  });
  FContext.restart();
  FContext.run();
  if (timedOut) throw ETcpError("Write timed out");
  if (result) {
    if (FClosing) throw ETcpError("Connection closed");
    throw ETcpError(result.message());
  }
}

void TTcpConnection::WaitIdle(uint32_t Ms) {
  if (FClosing) return;
  FIdleTimer.expires_after(std::chrono::milliseconds(Ms));
  FIdleTimer.async_wait([](const error_code&) {});
  FContext.restart();
  FContext.run();
}

// ---------------------------------------------------------------------------------------
// TTcpServer

TTcpServer::TTcpServer(TThreadPoolScheduler& Scheduler) : FScheduler(Scheduler) {}

TTcpServer::~TTcpServer() {
  SetActive(false);
  // Connections that outlived the bounded wait of the deactivation still use this object.
  TUniqueLock lock(FRunLock);
  FRunDone.wait(lock.native(), [this]() NO_THREAD_SAFETY_ANALYSIS { return FRunning == 0; });
}

uint16_t TTcpServer::Port() const { return FActive ? FBoundPort.load() : FDefaultPort.load(); }

size_t TTcpServer::RunningCount() const {
  TLockGuard lock(FRunLock);
  return FRunning;
}

void TTcpServer::SetActive(bool Value) {
  TLockGuard lock(FStateLock);
  if (Value == FActive) return;
  if (Value)
    Activate();
  else
    Deactivate();
}

void TTcpServer::Activate() {
  auto context = std::make_unique<asio::io_context>();
  auto acceptor = std::make_unique<tcp::acceptor>(*context);
  error_code ec;
  // One IPv6 socket that also takes IPv4 connections; plain IPv4 where IPv6 is missing.
  acceptor->open(tcp::v6(), ec);
  if (!ec) acceptor->set_option(asio::ip::v6_only(false), ec);
  tcp::endpoint endpoint(asio::ip::address_v6::any(), FDefaultPort);
  if (ec) {
    acceptor->close(ec);
    acceptor->open(tcp::v4(), ec);
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), FDefaultPort);
  }
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    throw Exception("Could not bind socket on port " + std::to_string(FDefaultPort) + ". " +
                    ec.message());
  FBoundPort = acceptor->local_endpoint(ec).port();

  FAcceptContext = std::move(context);
  FAcceptor = std::move(acceptor);
  FRetryTimer = std::make_unique<asio::steady_timer>(*FAcceptContext);
  {
    TLockGuard lock(FListLock);
    FAccepting = true;
  }
  StartAccept();
  FAcceptThread = std::thread([context = FAcceptContext.get()] { context->run(); });
  FActive = true;
}

void TTcpServer::Deactivate() {
  FAcceptContext->stop();
  FAcceptThread.join();
  // The acceptor goes before its context; a pending accept is dropped with it.
  FRetryTimer.reset();
  FAcceptor.reset();
  FAcceptContext.reset();
  {
    TLockGuard lock(FListLock);
    FAccepting = false;
    for (const auto& connection : FConnections) connection->Close();
  }
  FActive = false;
  WaitForConnections(StopWaitMs);
}

bool TTcpServer::WaitForConnections(uint32_t Ms) {
  TUniqueLock lock(FRunLock);
  return FRunDone.wait_for(lock.native(), std::chrono::milliseconds(Ms),
                           [this]() NO_THREAD_SAFETY_ANALYSIS { return FRunning == 0; });
}

void TTcpServer::StartAccept() {
  std::shared_ptr<TTcpConnection> connection(new TTcpConnection());
  FAcceptor->async_accept(connection->FSocket, [this, connection](const error_code& ec) {
    OnAccept(connection, ec);
  });
}

void TTcpServer::OnAccept(const std::shared_ptr<TTcpConnection>& Connection,
                          const error_code& Error) {
  if (Error == asio::error::operation_aborted) return;
  if (Error) {
    FRetryTimer->expires_after(kAcceptRetryPause);
    FRetryTimer->async_wait([this](const error_code& ec) {
      if (!ec) StartAccept();
    });
    return;
  }
  Connection->Prepare();
  {
    TLockGuard lock(FRunLock);
    ++FRunning;
  }
  try {
    FScheduler.Start([this, Connection] { RunConnection(Connection); });
  } catch (...) {
    // No thread for it: the connection is dropped, the server keeps accepting.
    Connection->FinalClose();
    ConnectionEnded();
  }
  StartAccept();
}

void TTcpServer::RunConnection(const std::shared_ptr<TTcpConnection>& Connection) {
  try {
    if (FOnConnect) FOnConnect(*Connection);
    bool listed = false;
    {
      TLockGuard lock(FListLock);
      if (FAccepting) {
        FConnections.push_back(Connection);
        listed = true;
      }
    }
    if (!listed || !FOnExecute) Connection->Close();
    while (Connection->Connected()) FOnExecute(*Connection);
  } catch (...) {
  }
  {
    TLockGuard lock(FListLock);
    std::erase(FConnections, Connection);
  }
  try {
    if (FOnDisconnect) FOnDisconnect(*Connection);
  } catch (...) {
  }
  Connection->SetData(nullptr);
  Connection->FinalClose();
  ConnectionEnded();
}

void TTcpServer::ConnectionEnded() {
  TLockGuard lock(FRunLock);
  --FRunning;
  FRunDone.notify_all();
}

}  // namespace korva
