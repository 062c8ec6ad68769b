/*
 * Implements the test POS side. TIdleConnection works on one raw socket, TLocalIpv6Prefix adds and
 * removes loopback routes with the ip command, and TPosClient forwards to a TTcpClient held behind
 * a pointer. Every wait goes through poll or the client's timeouts. TLocalIpv6Prefix checks itself
 * with a TIdleConnection from one of its own addresses.
 */
#include "support/PosClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "common/platform/TcpClient.h"
#include "support/Command.h"

namespace korva::test {

namespace {

constexpr auto kConnectTimeout = std::chrono::milliseconds(5000);
constexpr auto kWriteTimeout = std::chrono::milliseconds(30000);

}  // namespace

// A colon in Source selects IPv6; otherwise Source is parsed as an IPv4 address.
TIdleConnection::TIdleConnection(uint16_t Port, const std::string& Source) {
  if (Source.find(':') != std::string::npos) {
    FSocket = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FSocket < 0) return;
    const int on = 1;
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(Port);
    address.sin6_addr = in6addr_loopback;
    // IP_FREEBIND lets bind take an address that no interface holds, such as one of a prefix only
    // routed to lo. A failure at any step closes the socket and leaves FSocket at -1, so
    // Connected() is false.
    if (::setsockopt(FSocket, SOL_IP, IP_FREEBIND, &on, sizeof on) != 0 ||
        ::inet_pton(AF_INET6, Source.c_str(), &local.sin6_addr) != 1 ||
        ::bind(FSocket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(FSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(FSocket);
      FSocket = -1;
    }
    return;
  }
  FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FSocket < 0) return;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(Port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The local port stays 0, so bind fixes the source address while the system picks the port.
  if (::inet_pton(AF_INET, Source.c_str(), &local.sin_addr) != 1 ||
      ::bind(FSocket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(FSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(FSocket);
    FSocket = -1;
  }
}

TIdleConnection::~TIdleConnection() {
  if (FSocket >= 0) ::close(FSocket);
}

bool TIdleConnection::WaitAnswered(std::chrono::milliseconds Timeout) {
  pollfd entry{FSocket, POLLIN, 0};
  // A negative Timeout becomes 0, a poll that returns at once. POLLIN also reports a peer close,
  // so a close counts as an answer.
  return FSocket >= 0 && ::poll(&entry, 1, static_cast<int>(std::max<int64_t>(Timeout.count(), 0))) > 0;
}

int TIdleConnection::ReadByte(std::chrono::milliseconds Timeout) {
  pollfd entry{FSocket, POLLIN, 0};
  unsigned char byte = 0;
  if (FSocket < 0 || ::poll(&entry, 1, static_cast<int>(std::max<int64_t>(Timeout.count(), 0))) <= 0) return -1;
  // recv gives 0 on close and -1 on error, and both map to -1, the same as a timeout.
  return ::recv(FSocket, &byte, 1, 0) == 1 ? byte : -1;
}

uint16_t TIdleConnection::LocalPort() const {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  // An unopened socket or a failing getsockname gives 0.
  if (FSocket < 0 || ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
}

TLocalIpv6Prefix::TLocalIpv6Prefix(std::string Prefix, bool OwnNetwork) : FPrefix(std::move(Prefix)) {
  // Every later step needs the route. If adding it fails, for example without the right to change
  // routes, FReady stays false and the destructor removes nothing.
  FAdded = RunCommand({"ip", "-6", "route", "add", "local", FPrefix + "/64", "dev", "lo"}).ExitCode == 0;
  if (!FAdded) return;
  if (OwnNetwork) {
    FNetworkAdded = RunCommand({"ip", "-6", "addr", "add", FPrefix + "1/64", "dev", "lo"}).ExitCode == 0;
    if (!FNetworkAdded) return;
  }
  // The machine may still refuse such addresses (no IPv6 loopback, no IP_FREEBIND).
  const int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  socklen_t length = sizeof address;
  // Binding [::1] with port 0 gets a free port, which getsockname reads back. A connection from
  // Address(1) to it shows whether the prefix is usable.
  if (listener >= 0 && ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::listen(listener, 1) == 0 && ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    TIdleConnection probe(ntohs(address.sin6_port), Address(1));
    FReady = probe.Connected();
  }
  if (listener >= 0) ::close(listener);
}

TLocalIpv6Prefix::~TLocalIpv6Prefix() {
  // Removes the address first, then the route, the reverse of the constructor; each only when its
  // add succeeded.
  if (FNetworkAdded) RunCommand({"ip", "-6", "addr", "del", FPrefix + "1/64", "dev", "lo"});
  if (FAdded) RunCommand({"ip", "-6", "route", "del", "local", FPrefix + "/64", "dev", "lo"});
}

std::string TLocalIpv6Prefix::Address(unsigned Host) const {
  char group[16];
  // Host is written in hex, so 1 gives "1" and 255 gives "ff", appended after the prefix's
  // trailing "::".
  std::snprintf(group, sizeof group, "%x", Host);
  return FPrefix + group;
}

bool TIdleConnection::Send(std::string_view Bytes) {
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. A partial write counts as failure and
  // is not retried.
  return FSocket >= 0 && ::send(FSocket, Bytes.data(), Bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(Bytes.size());
}

bool TIdleConnection::WaitClosed(std::chrono::milliseconds Timeout) {
  const auto deadline = std::chrono::steady_clock::now() + Timeout;
  char buffer[4096];
  while (FSocket >= 0) {
    // The time left is recomputed on each pass, so the whole wait stays within Timeout however
    // many reads happen.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{FSocket, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
    // Data from the server is read and dropped; recv returning 0 (close) or an error ends the wait
    // as closed.
    if (::recv(FSocket, buffer, sizeof buffer, 0) <= 0) return true;
  }
  return false;
}

// Keeps TTcpClient out of the header, so files that include PosClient.h do not need it.
struct TPosClient::TImpl {
  TTcpClient Client;
};

TPosClient::TPosClient() : FImpl(std::make_unique<TImpl>()) {}

TPosClient::~TPosClient() = default;

void TPosClient::Connect(uint16_t Port, const std::string& Source) {
  FImpl->Client.Connect("127.0.0.1", Port, kConnectTimeout, Source);
}

void TPosClient::Send(std::string_view Bytes) { FImpl->Client.Write(Bytes, kWriteTimeout); }

int TPosClient::ReadByte(std::chrono::milliseconds Timeout) {
  std::string byte;
  // Asks for at most one byte and maps the client's three outcomes onto a byte value or the
  // class's negative codes.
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
  // Reads until the server closes, up to kMaxReceived bytes. The bytes are appended to Received
  // whether or not a close was seen.
  const bool closed = FImpl->Client.ReadToClose(received, kMaxReceived, Timeout);
  if (Received) *Received += received;
  return closed;
}

void TPosClient::ShutdownSend() { FImpl->Client.ShutdownSend(); }

void TPosClient::Close() { FImpl->Client.Close(); }

uint16_t TPosClient::LocalPort() const { return FImpl->Client.LocalPort(); }

}  // namespace korva::test
