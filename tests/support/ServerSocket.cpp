/*
 * Finds the server's end of a loopback connection among this process's own open descriptors and
 * waits until its receive queue is empty.
 */
#include "support/ServerSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <linux/sockios.h>

#include <cstdlib>
#include <filesystem>

#include "support/TempFolder.h"

namespace korva::test {

namespace {

// The port of an IPv4 or IPv6 address (a dual-stack listener's sockets are IPv6); 0 for
// any other family.
uint16_t PortOf(const sockaddr_storage& Address) {
  if (Address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(Address).sin_port);
  if (Address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(Address).sin6_port);
  return 0;
}

}  // namespace

int ServerSocketOf(uint16_t Port, uint16_t PeerPort) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_storage local{}, peer{};
    socklen_t length = sizeof local;
    // Non-sockets fail getsockname and listeners fail getpeername, so only connected sockets are
    // matched: for Port 5000 and PeerPort 41234 the listener on 5000 is skipped and the accepted
    // socket is returned.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
    length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    if (PortOf(local) == Port && PortOf(peer) == PeerPort) return fd;
  }
  return -1;
}

bool WaitServerRead(uint16_t Port, uint16_t PeerPort) {
  return WaitFor([&] {
    const int fd = ServerSocketOf(Port, PeerPort);
    int unread = -1;
    // SIOCINQ counts the bytes queued unread; a socket not found yet, or bytes still queued, keep
    // the check false.
    return fd >= 0 && ioctl(fd, SIOCINQ, &unread) == 0 && unread == 0;
  });
}

}  // namespace korva::test
