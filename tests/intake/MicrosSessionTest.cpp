// Unframed documents (Micros, Simphony, NP6 extended) over loopback: read to the POS's
// close, decoded by type, never answered; slow and stalled transfers; the size cap.
#include <gtest/gtest.h>

#include <thread>

#include "intake/Newpos6Session.h"
#include "support/ListenerFixture.h"
#include "support/PosClient.h"
#include "support/ServerSocket.h"

namespace korva {
namespace {

using namespace std::chrono_literals;
using test::TPosClient;

class MicrosSessionTest : public test::ListenerFixture {};

struct TUnframedCase {
  TListenerType Type;
  std::string Sent;      // bytes on the wire
  std::string Expected;  // the document as handed over
};

class UnframedDocumentTest : public MicrosSessionTest,
                             public ::testing::WithParamInterface<TUnframedCase> {};

TEST_P(UnframedDocumentTest, IsReadToTheCloseDecodedAndNotAnswered) {
  Open(GetParam().Type);
  TPosClient client;
  client.Connect(Port);
  // In pieces: the document is whatever arrives up to the close.
  const std::string& sent = GetParam().Sent;
  client.Send(sent.substr(0, 5));
  ASSERT_TRUE(test::WaitServerRead(Port, client.LocalPort()));
  client.Send(sent.substr(5));
  client.ShutdownSend();
  std::string received;
  EXPECT_TRUE(client.WaitClosed(test::kExpectedWithin, &received));
  EXPECT_EQ(received, "");
  ASSERT_TRUE(WaitDocuments(1));
  EXPECT_EQ(Documents()[0].Xml, GetParam().Expected);
  EXPECT_EQ(Documents()[0].Peer, "127.0.0.1");
}

INSTANTIATE_TEST_SUITE_P(
    Types, UnframedDocumentTest,
    ::testing::Values(
        TUnframedCase{TListenerType::ltMicros, "<Check Name=\"Caf\xE9\"/>",
                      "<Check Name=\"Caf\xC3\xA9\"/>"},
        TUnframedCase{TListenerType::ltSimphony, "<Event Text=\"\x80 5\"/>\r\n",
                      "<Event Text=\"\xE2\x82\xAC 5\"/>"},
        TUnframedCase{TListenerType::ltNewpos6Extended, "<Order Name=\"Caf\xC3\xA9\"/>",
                      "<Order Name=\"Caf\xC3\xA9\"/>"},
        TUnframedCase{TListenerType::ltNewpos6Extended, "<Order Name=\"Caf\xE9\"/>",
                      "<Order Name=\"Caf\xEF\xBF\xBD\"/>"}));

TEST_F(MicrosSessionTest, TextThatIsNoXmlIsLoggedAndDropped) {
  Open(TListenerType::ltMicros);
  TPosClient client;
  client.Connect(Port);
  client.Send("<Check><Unclosed></Check>");
  client.ShutdownSend();
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(WaitLog("Invalid XML message received. Reason : "));
  EXPECT_TRUE(Documents().empty());
}

TEST_F(MicrosSessionTest, SlowTransferThatKeepsSendingStaysOpen) {
  // A piece may be read a pass or two after it was sent: the time-out is several passes.
  Listener->SetTimeout(5000);
  Open(TListenerType::ltMicros);
  TPosClient client;
  client.Connect(Port);
  // Takes well over the time-out, never pausing as long as it.
  client.Send("<Check>");
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(RunStalledPass());
    client.Send("<Line n=\"" + std::to_string(i) + "\"/>");
    // The test's clock runs ahead of the I/O threads: a loaded machine could otherwise
    // let several passes go by before the piece is read, as no POS's sends would.
    ASSERT_TRUE(test::WaitServerRead(Port, client.LocalPort()));
  }
  client.Send("</Check>");
  client.ShutdownSend();
  ASSERT_TRUE(WaitDocuments(1));
  EXPECT_EQ(Documents()[0].Root, "Check");
  EXPECT_EQ(Log().find("stalled client at 127.0.0.1:" + std::to_string(client.LocalPort())),
            std::string::npos);
}

TEST_F(MicrosSessionTest, TransferThatStallsIsClosedByTheStalledPass) {
  Listener->SetTimeout(1500);
  Open(TListenerType::ltSimphony);
  TPosClient client;
  client.Connect(Port);
  client.Send("<Check><Line/>");
  // The piece counts from when the session read it, which may be after a pass or two.
  EXPECT_TRUE(RunStalledPassesUntil([&] { return client.WaitClosed(200ms); }, 25));
  const std::string peer = "127.0.0.1:" + std::to_string(client.LocalPort());
  EXPECT_TRUE(WaitLog("[INFO]  : Disconnecting stalled client at " + peer + "\r\n"));
  EXPECT_TRUE(WaitLog("[INFO]  : Client at " + peer + " disconnected.\r\n"));
  EXPECT_TRUE(Documents().empty());
}

TEST_F(MicrosSessionTest, DocumentAboveTheCapClosesTheConnection) {
  Open(TListenerType::ltNewpos6Extended);
  TPosClient client;
  client.Connect(Port);
  const std::string chunk(1024 * 1024, ' ');
  try {
    client.Send("<Order>");
    for (int i = 0; i <= 16; ++i) client.Send(chunk);
    client.Send("</Order>");
    client.ShutdownSend();
  } catch (const std::exception&) {
    // The listener may close before everything is written.
  }
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(WaitLog("[INFO]  : Received data exceeds the maximum of 16777216 bytes\r\n"));
  EXPECT_TRUE(Documents().empty());
}

}  // namespace
}  // namespace korva
