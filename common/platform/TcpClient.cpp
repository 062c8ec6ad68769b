/*
 * Provides a blocking TCP client on Boost.Asio. Connect drives a private io context through
 * lookup, an optional source bind and the connect, all within one run_for time-out. It then leaves
 * the socket non-blocking, so Write and the reads make direct socket calls and wait with poll
 * against a single deadline per call. Open marks a usable connection and Cancelled marks a
 * permanent cancel. Both are atomic because Close and Cancel may come from other threads. Close
 * only shuts the socket down; the descriptor is closed by the next Connect or by the socket's own
 * destruction.
 */
#include "common/platform/TcpClient.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/platform/IoRuntime.h"

namespace korva {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

int MillisecondsLeft(Clock::time_point deadline) {
  // Truncates and clamps at zero. For example, 1.5 ms left gives 1, and a passed deadline gives 0,
  // so poll returns at once instead of waiting with a negative value, which would mean no limit.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace

struct TTcpClient::TImpl {
  TIoContext Context;
  tcp::socket Socket{Context};
  std::string Peer;  // "host:port", for messages
  std::atomic<bool> Open{false};
  std::atomic<bool> Cancelled{false};

  [[noreturn]] void ThrowCancelled() const {
    throw ETcpClientError("The connection to " + Peer + " was cancelled", ETcpClientError::TStep::Cancelled);
  }

  // Waits until the socket is ready for Events or the deadline passes; false on time-out.
  bool WaitReady(short events, Clock::time_point deadline) {
    // On EINTR the loop polls again with the time recomputed from the same deadline, so signals
    // never lengthen the wait. Error or hang-up events count as ready, and the following read or
    // write then reports them.
    for (;;) {
      pollfd wait{Socket.native_handle(), events, 0};
      const int ready = poll(&wait, 1, MillisecondsLeft(deadline));
      if (ready > 0) return true;
      if (ready == 0) return false;
      if (errno != EINTR) return false;
    }
  }

  // One read of what is there; Closed at the peer's close or a failure.
  TRead ReceiveSome(std::string& into, size_t maxBytes, Clock::time_point deadline) {
    // If Close cleared Open, even while poll waited (its shutdown wakes poll), the result is
    // Closed. Otherwise a poll time-out is TimedOut. Into grows by maxBytes and is then cut back
    // to what arrived, and end of file (n == 0) gives Closed.
    if (!Open || !WaitReady(POLLIN, deadline)) return Open ? TRead::TimedOut : TRead::Closed;
    const size_t before = into.size();
    into.resize(before + maxBytes);
    error_code ec;
    const size_t n = Socket.read_some(asio::buffer(into.data() + before, maxBytes), ec);
    into.resize(before + n);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return TRead::TimedOut;
    return n > 0 ? TRead::Received : TRead::Closed;
  }
};

TTcpClient::TTcpClient() : FImpl(std::make_unique<TImpl>()) {}

TTcpClient::~TTcpClient() { Close(); }

void TTcpClient::Connect(const std::string& Host, uint16_t Port, TTimeout Timeout, const std::string& Source) {
  // Close only shuts the socket down, so the socket is also closed here to start the connection
  // from a fresh socket.
  Close();
  error_code closed;
  FImpl->Socket.close(closed);
  FImpl->Peer = Host + ":" + std::to_string(Port);
  tcp::resolver resolver(FImpl->Context);
  // If run_for ends before any handler ran, these starting values leave the time-out branch below
  // to report it.
  error_code result = asio::error::timed_out;
  bool done = false;
  auto step = ETcpClientError::TStep::Connect;
  // The handlers capture locals by reference. Every handler finishes inside this call, in the run
  // below or in the drain after a time-out, so none of them outlives the frame.
  resolver.async_resolve(Host, std::to_string(Port), [&](const error_code& ec, tcp::resolver::results_type found) {
    if (ec) {
      done = true;
      result = ec;
      step = ETcpClientError::TStep::Lookup;
      return;
    }
    if (Source.empty()) {
      asio::async_connect(FImpl->Socket, found, [&](const error_code& connectError, const tcp::endpoint&) {
        done = true;
        result = connectError;
      });
      return;
    }
    error_code bindError;
    const tcp::endpoint local(asio::ip::make_address(Source, bindError), 0);
    const auto target = std::find_if(found.begin(), found.end(), [&](const auto& entry) {
      return entry.endpoint().protocol() == local.protocol();
    });
    if (!bindError && target == found.end()) bindError = asio::error::address_family_not_supported;
    if (!bindError) FImpl->Socket.open(local.protocol(), bindError);
    if (!bindError) FImpl->Socket.bind(local, bindError);
    if (bindError) {
      done = true;
      result = bindError;
      return;
    }
    FImpl->Socket.async_connect(target->endpoint(), [&](const error_code& connectError) {
      done = true;
      result = connectError;
    });
  });
  // A context whose run has ended stays stopped until restarted, so each Connect restarts it
  // before running.
  FImpl->Context.restart();
  // Cancel sets the flag before it stops the context: a cancel that comes after this test
  // stops the run below.
  if (!FImpl->Cancelled) FImpl->Context.run_for(Timeout);
  if (FImpl->Cancelled) {
    error_code ignored;
    FImpl->Socket.close(ignored);
    FImpl->ThrowCancelled();
  }
  // Cancelling the resolver and closing the socket make the pending handlers finish with
  // operation_aborted. Result is set only after that drain, so nothing the late handlers wrote
  // survives.
  if (!done) {
    resolver.cancel();
    error_code ignored;
    FImpl->Socket.close(ignored);
    FImpl->Context.restart();
    FImpl->Context.run();  // lets the cancelled handlers finish
    result = asio::error::timed_out;
    step = ETcpClientError::TStep::TimedOut;
  }
  if (result) {
    error_code ignored;
    FImpl->Socket.close(ignored);
    throw ETcpClientError("Cannot connect to " + FImpl->Peer + ": " + result.message(), step);
  }
  FImpl->Socket.set_option(tcp::no_delay(true));
  // Write and ReceiveSome depend on this: their socket calls return would_block instead of
  // waiting, and poll does the waiting under the deadline.
  FImpl->Socket.non_blocking(true);
  FImpl->Open = true;
}

void TTcpClient::Write(std::string_view Bytes, TTimeout Timeout) {
  const auto deadline = Clock::now() + Timeout;
  // One deadline covers all the bytes, and a partial write only shortens Bytes. A Close from
  // another thread clears Open, so the next turn throws "Not connected".
  while (!Bytes.empty()) {
    if (FImpl->Cancelled) FImpl->ThrowCancelled();
    if (!FImpl->Open) throw ETcpClientError("Not connected to " + FImpl->Peer);
    error_code ec;
    const size_t n = FImpl->Socket.write_some(asio::buffer(Bytes.data(), Bytes.size()), ec);
    Bytes.remove_prefix(n);
    if (!ec) continue;
    if (ec != asio::error::would_block && ec != asio::error::try_again)
      throw ETcpClientError("Cannot write to " + FImpl->Peer + ": " + ec.message(), ETcpClientError::TStep::Send);
    if (!FImpl->WaitReady(POLLOUT, deadline)) {
      // A cancel that coincides with the time-out is reported as a cancel.
      if (FImpl->Cancelled) FImpl->ThrowCancelled();
      throw ETcpClientError("Write to " + FImpl->Peer + " timed out", ETcpClientError::TStep::TimedOut);
    }
  }
}

TTcpClient::TRead TTcpClient::ReadSome(std::string& Into, size_t MaxBytes, TTimeout Timeout) {
  return FImpl->ReceiveSome(Into, MaxBytes, Clock::now() + Timeout);
}

bool TTcpClient::ReadUntil(std::string& Into, char Delimiter, size_t MaxBytes, TTimeout Timeout) {
  const auto deadline = Clock::now() + Timeout;
  // One byte per read, so nothing past the delimiter is taken from the socket. MaxBytes counts
  // this call's bytes: with MaxBytes 3 and "abc\n" arriving, "abc" is appended and the result is
  // false.
  for (size_t received = 0; received < MaxBytes; ++received) {
    if (FImpl->ReceiveSome(Into, 1, deadline) != TRead::Received) return false;
    if (Into.back() == Delimiter) return true;
  }
  return false;
}

bool TTcpClient::ReadToClose(std::string& Into, size_t MaxBytes, TTimeout Timeout) {
  const auto deadline = Clock::now() + Timeout;
  const size_t start = Into.size();
  for (;;) {
    // Here at most MaxBytes have arrived, so room is at least 1. With MaxBytes 10 the first room
    // is 11, and receiving an 11th byte returns false without waiting for the close.
    const size_t room = MaxBytes + 1 - (Into.size() - start);  // one more shows the excess
    switch (FImpl->ReceiveSome(Into, std::min<size_t>(room, 64 << 10), deadline)) {
      case TRead::Closed:
        return Into.size() - start <= MaxBytes;
      case TRead::TimedOut:
        return false;
      case TRead::Received:
        if (Into.size() - start > MaxBytes) return false;
    }
  }
}

void TTcpClient::ShutdownSend() {
  error_code ignored;
  FImpl->Socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Only shuts the connection down: a read or write waiting on another thread wakes and ends,
// and the descriptor, closed by the destructor or the next Connect, cannot be reused
// under it.
void TTcpClient::Close() {
  // The exchange makes only the first of concurrent calls shut the socket down.
  if (!FImpl->Open.exchange(false)) return;
  error_code ignored;
  FImpl->Socket.shutdown(tcp::socket::shutdown_both, ignored);
}

void TTcpClient::Cancel() {
  // Cancelled is never cleared. Every later Connect or Write throws Cancelled, and reads report
  // Closed because Close cleared Open.
  FImpl->Cancelled = true;
  FImpl->Context.stop();  // a connect in progress
  Close();                // a read or write in progress
}

bool TTcpClient::Connected() const { return FImpl->Open; }

uint16_t TTcpClient::LocalPort() const {
  error_code ignored;
  // When the socket has no local address, the error overload returns a default endpoint, so the
  // result is 0.
  return FImpl->Socket.local_endpoint(ignored).port();
}

}  // namespace korva
