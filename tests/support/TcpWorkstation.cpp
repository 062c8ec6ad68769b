/*
 * Plays a workstation on a loopback port. The listener hands each accepted socket to Serve, which
 * reads in chunks into a per-connection string until a NUL arrives or the read fails. It then
 * records the message under Lock, wakes Changed, writes the reply and keeps reading through Drain
 * until the peer closes. The socket, the collected bytes and each buffer are shared_ptrs captured
 * by the handlers, so they live as long as a read on them is pending. Messages and WaitMessages
 * read Received under the same mutex.
 */
#include "support/TcpWorkstation.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <boost/asio.hpp>

#include "support/LoopbackListener.h"

namespace korva::test {

namespace net = boost::asio;
using tcp = net::ip::tcp;

struct TTcpWorkstation::TImpl {
  explicit TImpl(std::string AReply) : Reply(std::move(AReply)) {}

  const std::string Reply;
  mutable std::mutex Lock;  // guards Received
  mutable std::condition_variable Changed;
  std::vector<std::string> Received;
  TLoopbackListener Listener{[this](tcp::socket Socket) {
    Serve(std::make_shared<tcp::socket>(std::move(Socket)), std::make_shared<std::string>());
  }};  // last: its thread ends before the rest goes

  // Reads up to the first NUL or the peer's close, records, answers, then waits for the
  // peer to close.
  void Serve(std::shared_ptr<tcp::socket> Socket, std::shared_ptr<std::string> Bytes) {
    auto chunk = std::make_shared<std::array<char, 4096>>();
    Socket->async_read_some(net::buffer(*chunk), [this, Socket, Bytes, chunk](boost::system::error_code Error,
                                                                              size_t Count) {
      Bytes->append(chunk->data(), Count);
      const size_t nul = Bytes->find('\0');
      // No NUL yet and no error: another read appends to the same Bytes.
      if (!Error && nul == std::string::npos) return Serve(Socket, Bytes);
      // For "ab\0cd" this records "ab\0", keeping the NUL. When the peer closes before any NUL,
      // everything collected so far is recorded, which may be an empty string.
      Record(nul == std::string::npos ? *Bytes : Bytes->substr(0, nul + 1));
      if (Error) return;
      // The reply is written synchronously and its error is stored in Error, which is not looked
      // at again.
      if (!Reply.empty()) net::write(*Socket, net::buffer(Reply), Error);
      Drain(Socket);
    });
  }

  // Reads and discards until an error such as the peer's close, which keeps the connection open
  // until the sender ends it.
  void Drain(std::shared_ptr<tcp::socket> Socket) {
    auto chunk = std::make_shared<std::array<char, 256>>();
    Socket->async_read_some(net::buffer(*chunk), [this, Socket, chunk](boost::system::error_code Error, size_t) {
      if (!Error) Drain(Socket);
    });
  }

  void Record(std::string Message) {
    std::lock_guard lock(Lock);
    Received.push_back(std::move(Message));
    Changed.notify_all();
  }
};

TTcpWorkstation::TTcpWorkstation(std::string Reply) : FImpl(std::make_unique<TImpl>(std::move(Reply))) {}

TTcpWorkstation::~TTcpWorkstation() = default;

uint16_t TTcpWorkstation::Port() const { return FImpl->Listener.Port(); }

std::vector<std::string> TTcpWorkstation::Messages() const {
  std::lock_guard lock(FImpl->Lock);
  return FImpl->Received;
}

bool TTcpWorkstation::WaitMessages(size_t Count, std::chrono::milliseconds Timeout) const {
  std::unique_lock lock(FImpl->Lock);
  // The predicate also counts messages that arrived before the call, and the result is its value
  // when the wait ends.
  return FImpl->Changed.wait_for(lock, Timeout, [&] { return FImpl->Received.size() >= Count; });
}

}  // namespace korva::test
