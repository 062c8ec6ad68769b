// The server's end of a loopback connection made by this test process, for tests that
// wait for what the server has done with the bytes a client sent.
#pragma once

#include <cstdint>

namespace korva::test {

// The descriptor of this process's socket that serves Port for the peer at PeerPort (the
// server's end of a loopback connection); -1 when there is none.
int ServerSocketOf(uint16_t Port, uint16_t PeerPort);

// Waits until the server's end of that connection holds no byte unread: the server has
// read everything the peer sent so far. False when the time passed or there is no such
// socket.
bool WaitServerRead(uint16_t Port, uint16_t PeerPort);

}  // namespace korva::test
