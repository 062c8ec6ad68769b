// The fixture of tests where peers attack the real server and a real client must still be
// served: StartServer starts it and waits for its start line; ExpectOrderAcknowledged has
// a real POS at 127.0.0.1 send an order on a new connection, as many POS do.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "support/PosClient.h"
#include "support/ProcStatus.h"
#include "support/ServerProcess.h"

namespace korva::test {

class TPeerServerTest : public ::testing::Test {
 protected:
  void StartServer() {
    FServer.Start();
    ASSERT_TRUE(FServer.WaitLog("KorvaServer started.")) << FServer.Log() << FServer.Stderr();
  }

  // The POS closes its connection after the acknowledgement, and the test goes on once
  // the server has closed it too: a connection the server has not yet seen closed still
  // counts for its address, so a POS that came back within that moment would find its own
  // address holding one more.
  void ExpectOrderAcknowledged(int Number) {
    uint16_t local = 0;
    {
      TPosClient pos;
      pos.Connect(FServer.PosPort());
      local = pos.LocalPort();
      pos.SendFrame(SampleNp6Order(Number));
      EXPECT_EQ(pos.ReadByte(), kNp6Ack) << "order " << Number << "\n" << FServer.Log("XMLTCPListener_");
    }
    EXPECT_TRUE(WaitFor([&] { return !ServerReceiveQueue(FServer.PosPort(), local); }))
        << "the server kept the connection of order " << Number;
  }

  TServerProcess FServer;
};

}  // namespace korva::test
