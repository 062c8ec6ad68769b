// NP6 frames over loopback: acknowledgement, several frames per connection, the length
// field, the header errors and payloads that are not XML.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/DateTime.h"
#include "common/Utilities.h"
#include "common/platform/PeerShares.h"
#include "intake/Newpos6Session.h"
#include "support/ListenerFixture.h"
#include "support/PosClient.h"

namespace korva {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using test::Np6Frame;
using test::Np6Header;
using test::TPosClient;

class Newpos6SessionTest : public test::ListenerFixture {
 protected:
  void SetUp() override {
    ListenerFixture::SetUp();
    Open(TListenerType::ltNewpos6);
    Client.Connect(Port);
  }

  // Sends <First/> on Client and, once it is acknowledged, <Second/> on the connection
  // Second; both must be acknowledged.
  void SendFirstThenSecond() {
    Client.SendFrame("<First/>");
    ASSERT_EQ(Client.ReadByte(), test::kNp6Ack);
    Second.Connect(Port);
    Second.SendFrame("<Second/>");
    ASSERT_EQ(Second.ReadByte(), test::kNp6Ack);
  }

  TPosClient Client;
  TPosClient Second;
};

TEST_F(Newpos6SessionTest, AcknowledgesBeforeHandingOver) {
  std::atomic<bool> ackSeen{false};
  std::atomic<bool> ackSeenInHandler{false};
  SetOnDocument([&](const pugi::xml_document&) {
    ackSeenInHandler = test::WaitFor([&] { return ackSeen.load(); });
  });
  Client.SendFrame(test::SampleNp6Order(7));
  ASSERT_EQ(Client.ReadByte(), test::kNp6Ack);
  ackSeen = true;
  ASSERT_TRUE(WaitDocuments(1));
  EXPECT_TRUE(ackSeenInHandler);
  const auto documents = Documents();
  EXPECT_EQ(documents[0].Root, "Np6Order");
  EXPECT_EQ(documents[0].Peer, "127.0.0.1");
  EXPECT_NE(documents[0].Xml.find("OrderSeqNo=\"7\""), std::string::npos);
}

TEST_F(Newpos6SessionTest, FramesOfOneConnectionAreHandledInOrder) {
  Client.Send(Np6Frame("<Doc n=\"1\"/>") + Np6Frame("<Doc n=\"2\"/>") + Np6Frame("<Doc n=\"3\"/>"));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Client.ReadByte(), test::kNp6Ack);
  ASSERT_TRUE(WaitDocuments(3));
  const auto documents = Documents();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(documents[i].Xml, "<Doc n=\"" + std::to_string(i + 1) + "\"/>");
}

// A document's arrival number is taken when its frame is complete, not when its hand-over
// ends: the first of two connections, whose hand-over is held until the second one's is
// done, still has the lower number.
TEST_F(Newpos6SessionTest, ArrivalNumbersFollowTheFramesNotTheHandOvers) {
  SetOnDocument([&](const pugi::xml_document& document) {
    if (document.document_element().name() == "First"sv) test::WaitFor([&] { return !Documents().empty(); });
  });
  ASSERT_NO_FATAL_FAILURE(SendFirstThenSecond());
  ASSERT_TRUE(WaitDocuments(2));
  const auto documents = Documents();
  EXPECT_EQ(documents[0].Root, "Second");
  EXPECT_EQ(documents[1].Root, "First");
  EXPECT_LT(documents[1].Arrival, documents[0].Arrival);
}

// The arrival number is taken before the acknowledgement is written: a POS that sends its
// next order on another connection as soon as it has the acknowledgement gets a higher
// number for it, even when the thread that acknowledged the first one is held before the
// first one's hand-over (as a preempted thread would be) until the second one is handed over.
TEST_F(Newpos6SessionTest, TheArrivalNumberIsTakenBeforeTheAcknowledgement) {
  std::atomic<int> acknowledged{0};
  Listener->SetOnAcknowledged([&] {
    if (acknowledged++ == 0) test::WaitFor([&] { return !Documents().empty(); });
  });
  ASSERT_NO_FATAL_FAILURE(SendFirstThenSecond());
  ASSERT_TRUE(WaitDocuments(2));
  const auto documents = Documents();
  ASSERT_EQ(documents[0].Root, "Second");  // handed over while the first one was held
  EXPECT_LT(documents[1].Arrival, documents[0].Arrival);
}

// A peer's documents take their stamps in the order they arrived in, whichever thread gets
// to its stamp first: the second of two connections, handed over while the first one's
// thread is held before its hand-over, waits for the first one's stamp.
TEST_F(Newpos6SessionTest, APeersStampsFollowItsDocumentsArrival) {
  std::mutex lock;
  std::map<std::string, int64_t> stamps;  // by root element; guarded by lock
  Listener->SetOnXML([&](TObject*, const pugi::xml_document& document, const std::string&, std::string_view,
                         const std::string& peer, uint64_t arrival) {
    const TDateTime stamp = UniqueTimeStamp(SystemClock(), PeerShare(peer), arrival);
    std::lock_guard guard(lock);
    stamps[document.document_element().name()] = std::llround(stamp * MSecsPerDay);
  });
  std::atomic<int> acknowledged{0};
  Listener->SetOnAcknowledged([&] {
    if (acknowledged++ == 0) test::WaitFor([] { return UniqueTimeStampCallersWaiting() == 1; });
  });
  ASSERT_NO_FATAL_FAILURE(SendFirstThenSecond());
  ASSERT_TRUE(test::WaitFor([&] {
    std::lock_guard guard(lock);
    return stamps.size() == 2;
  }));
  std::lock_guard guard(lock);
  EXPECT_LT(stamps["First"], stamps["Second"]);
}

// The text loses a declared encoding other than UTF-8 (it is UTF-8 by then); the bytes as
// they came go with it for the document's copy. Without such a declaration the text is
// all there is.
TEST_F(Newpos6SessionTest, TheBytesAsTheyCameGoWithATextThatLostItsDeclaredEncoding) {
  const std::string declared = "<?xml version=\"1.0\" encoding=\"windows-1252\"?><A n=\"\xE9\"/>";
  Client.SendFrame(declared);
  Client.SendFrame("<?xml version=\"1.0\" encoding=\"UTF-8\"?><B n=\"\xE9\"/>");
  Client.SendFrame("<C n=\"\xE9\"/>");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Client.ReadByte(), test::kNp6Ack);
  ASSERT_TRUE(WaitDocuments(3));
  const auto documents = Documents();
  EXPECT_EQ(documents[0].Received, declared);
  EXPECT_EQ(documents[0].Xml, "<?xml version=\"1.0\"?><A n=\"\xC3\xA9\"/>");
  EXPECT_EQ(documents[1].Received, "");
  EXPECT_EQ(documents[2].Received, "");
}

TEST_F(Newpos6SessionTest, ZeroLengthFrameIsSkippedWithoutAnswer) {
  Client.Send(Np6Header("__NEWPOS", 2, 0, "00000000") + Np6Frame("<Next/>"));
  ASSERT_EQ(Client.ReadByte(), test::kNp6Ack);
  ASSERT_TRUE(WaitDocuments(1));
  EXPECT_EQ(Documents()[0].Root, "Next");
  EXPECT_EQ(Client.ReadByte(100ms), TPosClient::TimedOut);  // one answer only, still open
}

TEST_F(Newpos6SessionTest, LengthFieldReadsHexDigitsOfEitherCase) {
  const std::string payload = "<Doc>" + std::string(15, 'x') + "</Doc>";
  ASSERT_EQ(payload.size(), 0x1Au);
  for (const char* field : {"0000001A", "0000001a"}) {
    SCOPED_TRACE(field);
    Client.Send(Np6Header("__NEWPOS", 2, test::Np6Checksum(payload), field) + payload);
    ASSERT_EQ(Client.ReadByte(), test::kNp6Ack);
  }
  ASSERT_TRUE(WaitDocuments(2));
  EXPECT_EQ(Documents()[1].Xml, payload);
}

TEST_F(Newpos6SessionTest, PayloadIsDecodedFromWindows1252) {
  Client.SendFrame("<Item Name=\"Caf\xE9 \x80 1\"/>");
  ASSERT_EQ(Client.ReadByte(), test::kNp6Ack);
  ASSERT_TRUE(WaitDocuments(1));
  EXPECT_EQ(Documents()[0].Xml, "<Item Name=\"Caf\xC3\xA9 \xE2\x82\xAC 1\"/>");
}

TEST_F(Newpos6SessionTest, PayloadThatIsNoXmlIsAcknowledgedLoggedAndDropped) {
  for (const char* payload : {"this is not XML", "<Open>", "<A/><B/>", "text<A/>"}) {
    SCOPED_TRACE(payload);
    Client.SendFrame(payload);
    ASSERT_EQ(Client.ReadByte(), test::kNp6Ack);
  }
  Client.SendFrame("<After/>");  // the connection stays usable
  ASSERT_EQ(Client.ReadByte(), test::kNp6Ack);
  ASSERT_TRUE(WaitDocuments(1));
  EXPECT_EQ(Documents().size(), 1u);
  EXPECT_EQ(Documents()[0].Root, "After");
  EXPECT_TRUE(WaitLog("Invalid XML message received. Reason : "));
}

TEST_F(Newpos6SessionTest, HandlerFailureIsLoggedAndClosesTheConnectionAfterTheAck) {
  SetOnDocument([](const pugi::xml_document&) { throw Exception("ImportOrder error : no lines"); });
  Client.SendFrame("<Doc/>");
  EXPECT_EQ(Client.ReadByte(), test::kNp6Ack);
  EXPECT_TRUE(Client.WaitClosed());
  EXPECT_TRUE(WaitLog("[INFO]  : ImportOrder error : no lines\r\n"));
}

TEST_F(Newpos6SessionTest, PeerClosingBetweenFramesLogsNothing) {
  Listener->SetLogVerbosity(2);
  Client.SendFrame("<Doc/>");
  ASSERT_EQ(Client.ReadByte(), test::kNp6Ack);
  Client.Close();
  ASSERT_TRUE(WaitLog("] - Client disconnected"));
  EXPECT_EQ(Log().find("Gracefully"), std::string::npos);
  EXPECT_EQ(Documents().size(), 1u);
}

// Each bad frame is logged with its text and the connection is closed without a byte.
struct TBadFrame {
  const char* Name;
  std::string Bytes;
  std::string LogText;
};

class Newpos6BadFrameTest : public Newpos6SessionTest,
                            public ::testing::WithParamInterface<TBadFrame> {};

TEST_P(Newpos6BadFrameTest, IsLoggedAndClosedWithoutAnswer) {
  Client.Send(GetParam().Bytes);
  std::string received;
  EXPECT_TRUE(Client.WaitClosed(test::kExpectedWithin, &received));
  EXPECT_EQ(received, "");
  EXPECT_TRUE(WaitLog("[INFO]  : " + GetParam().LogText + "\r\n")) << Log();
  EXPECT_TRUE(Documents().empty());
}

const std::string kPayload = "<Doc/>";
const uint8_t kSum = test::Np6Checksum(kPayload);

INSTANTIATE_TEST_SUITE_P(
    Frames, Newpos6BadFrameTest,
    ::testing::Values(
        TBadFrame{"Signature", Np6Header("__NEWPOZ", 2, kSum, "00000006") + kPayload, "Invalid header."},
        TBadFrame{"Garbage", std::string(18, '\0'), "Invalid header."},
        TBadFrame{"Version", Np6Header("__NEWPOS", 1, kSum, "00000006") + kPayload,
                  "Invalid header version"},
        TBadFrame{"Length", Np6Header("__NEWPOS", 2, kSum, "0000 06G") + kPayload,
                  "'0000 06G' is not a valid integer value"},
        TBadFrame{"Checksum", Np6Header("__NEWPOS", 2, kSum + 1, "00000006") + kPayload,
                  "Invalid checksum for received data. Expected=" + std::to_string(kSum + 1) +
                      ", Actual=" + std::to_string(kSum)},
        TBadFrame{"TooLong", Np6Header("__NEWPOS", 2, 0, "01000001"),
                  "Payload length 16777217 exceeds the maximum of 16777216 bytes"},
        TBadFrame{"Largest", Np6Header("__NEWPOS", 2, 0, "FFFFFFFF"),
                  "Payload length 4294967295 exceeds the maximum of 16777216 bytes"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(ParseXMLDocumentTest, DropsADeclared8BitEncodingOfTheDecodedText) {
  const struct {
    std::string_view Text;
    std::string Saved;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"windows-1252\"?>\r\n<A n=\"\xC3\xA9\"/>\r\n\0"sv,
       "<?xml version=\"1.0\"?><A n=\"\xC3\xA9\"/>"},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><A/>"sv,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><A/>"},
  };
  for (const auto& c : cases) {
    pugi::xml_document document;
    std::string error;
    ASSERT_TRUE(ParseXMLDocument(c.Text, document, error)) << error;
    std::ostringstream saved;
    document.save(saved, "", pugi::format_raw);
    EXPECT_EQ(saved.str(), c.Saved);
  }
}

TEST(RemoveDeclaredEncodingTest, RemovesAnEncodingOtherThanUtf8FromTheDeclarationOnly) {
  const struct {
    std::string Text, Kept;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"windows-1252\"?><A/>", "<?xml version=\"1.0\"?><A/>"},
      {"\xEF\xBB\xBF<?xml version='1.0'  \t encoding = 'latin1' standalone='yes'?><A/>",
       "\xEF\xBB\xBF<?xml version='1.0' standalone='yes'?><A/>"},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><A/>", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><A/>"},
      {"<?xml version=\"1.0\" encoding=\"utf8\"?><A/>", "<?xml version=\"1.0\" encoding=\"utf8\"?><A/>"},
      // Mismatched quotes, a name without a blank before it, or no declaration: unchanged.
      {"<?xml version=\"1.0\" encoding=\"x'?><A/>", "<?xml version=\"1.0\" encoding=\"x'?><A/>"},
      {"<?xml version=\"1.0\"encoding=\"x\"?><A/>", "<?xml version=\"1.0\"encoding=\"x\"?><A/>"},
      {"<A encoding=\"x\"/>", "<A encoding=\"x\"/>"},
      {"<?xml version=\"1.0\" encoding=\"x\"", "<?xml version=\"1.0\" encoding=\"x\""},
      // The first complete one counts.
      {"<?xml a=\" encoding=\" encoding='cp850'?><A/>", "<?xml a=\" encoding=\"?><A/>"},
  };
  for (const auto& c : cases) {
    std::string text = c.Text;
    RemoveDeclaredEncoding(text);
    EXPECT_EQ(text, c.Kept) << c.Text;
  }
}

// A declaration of several MiB (one long name, or long runs of blanks and near misses)
// is read in one pass, with no recursion that grows with its length.
TEST(RemoveDeclaredEncodingTest, ReadsADeclarationOfSeveralMebibytesInOnePass) {
  constexpr size_t kLong = 4 * 1024 * 1024;
  const std::string name(kLong, 'x');
  std::string text = "<?xml version=\"1.0\" encoding=\"" + name + "\"?><A/>";
  RemoveDeclaredEncoding(text);
  EXPECT_EQ(text, "<?xml version=\"1.0\"?><A/>");

  std::string blanks = "<?xml version=\"1.0\"" + std::string(kLong, ' ') + "encoding" + std::string(kLong, '\t') +
                       "=\"" + name + "'?><A/>";
  const std::string unchanged = blanks;
  RemoveDeclaredEncoding(blanks);
  EXPECT_EQ(blanks, unchanged);

  std::string misses = "<?xml";
  while (misses.size() < kLong) misses += " encoding=";
  misses += "?><A/>";
  const std::string same = misses;
  RemoveDeclaredEncoding(misses);
  EXPECT_EQ(misses, same);
}

TEST(Np6LengthTest, AcceptsExactlyEightHexDigits) {
  EXPECT_EQ(ParseNp6Length("0000001A"), 26u);
  EXPECT_EQ(ParseNp6Length("00abcDEF"), 0xABCDEFu);
  EXPECT_EQ(ParseNp6Length("FFFFFFFF"), 0xFFFFFFFFu);
  for (const char* bad : {"", "1A", "+000001A", "0x00001A", "0000001 ", "0000001A0"})
    EXPECT_THROW(ParseNp6Length(bad), Exception) << bad;
}

}  // namespace
}  // namespace korva
