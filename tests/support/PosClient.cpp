#include "support/PosClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/platform/TcpClient.h"

namespace korva::test {

namespace {

constexpr auto kConnectTimeout = std::chrono::milliseconds(5000);
constexpr auto kWriteTimeout = std::chrono::milliseconds(30000);

}  // namespace

TIdleConnection::TIdleConnection(uint16_t Port) {
  FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FSocket < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(Port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(FSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(FSocket);
    FSocket = -1;
  }
}

TIdleConnection::~TIdleConnection() {
  if (FSocket >= 0) ::close(FSocket);
}

struct TPosClient::TImpl {
  TTcpClient Client;
};

TPosClient::TPosClient() : FImpl(std::make_unique<TImpl>()) {}

TPosClient::~TPosClient() = default;

void TPosClient::Connect(uint16_t Port) { FImpl->Client.Connect("127.0.0.1", Port, kConnectTimeout); }

void TPosClient::Send(std::string_view Bytes) { FImpl->Client.Write(Bytes, kWriteTimeout); }

int TPosClient::ReadByte(std::chrono::milliseconds Timeout) {
  std::string byte;
  switch (FImpl->Client.ReadSome(byte, 1, Timeout)) {
    case TTcpClient::TRead::Received:
      return static_cast<unsigned char>(byte[0]);
    case TTcpClient::TRead::TimedOut:
      return TimedOut;
    case TTcpClient::TRead::Closed:
      break;
  }
  return Closed;
}

bool TPosClient::WaitClosed(std::chrono::milliseconds Timeout, std::string* Received) {
  std::string received;
  const bool closed = FImpl->Client.ReadToClose(received, kMaxReceived, Timeout);
  if (Received) *Received += received;
  return closed;
}

void TPosClient::ShutdownSend() { FImpl->Client.ShutdownSend(); }

void TPosClient::Close() { FImpl->Client.Close(); }

uint16_t TPosClient::LocalPort() const { return FImpl->Client.LocalPort(); }

}  // namespace korva::test
