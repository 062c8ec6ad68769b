// ScreenFeed over TLS in the real server program: the certificate and encrypted key in the
// program's ssl/ folder, the key password in the settings, HTTPS and wss clients on the
// display port; and a TLS set-up that cannot load leaves the port closed (never plain).
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/XMLINIGroup.h"
#include "support/Curl.h"
#include "support/PosClient.h"
#include "support/ProcStatus.h"
#include "support/Sanitizers.h"
#include "support/ServerProcess.h"
#include "support/TlsFiles.h"
#include "support/WsClient.h"

namespace korva::test {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;

constexpr char kPassword[] = "display key";

class ScreenFeedTls : public ::testing::Test {
 protected:
  void SetUp() override { FTls = MakeTlsFiles(FFiles.Path(), kPassword); }

  // Installs the plug-in beside Server, its certificate and key in the default places of
  // the program's ssl/ folder, TLS on in the server's settings, and in the plug-in's own
  // settings the GenericApp display and the TLS keys of Ssl.
  void Install(TServerProcess& Server, const std::vector<std::pair<std::string, std::string>>& Ssl) {
    InstallServerTls(Server, FTls, {});
    FDisplayPort = FreePort();
    Server.InstallPlugin(KORVA_SCREENFEED_MODULE);
    Server.SetSettingsGroup("PluginsAdapter", "Plugins", "CODPlugin", {{"ListeningPort", std::to_string(FDisplayPort)}});
    std::filesystem::create_directories(Server.Folder() + "Config");
    TXMLINIGroup own;
    own.LoadFile(Server.Folder() + "Config/CODPlugin.xml");
    own.AddNewConfiguration("Applications")->WriteString("GenericApp", "WorkstationId", "1");
    TXmlINIFile* settings = own.AddNewConfiguration("Settings");
    for (const auto& [key, value] : Ssl) settings->WriteString("SSL", key, value);
    own.SaveAs(Server.Folder() + "Config/CODPlugin.xml");
  }

  bool Handshakes(const std::string& Version) { return OpensslHandshakes(FDisplayPort, Version, FTls.Certificate); }

  void SendOrder(const TServerProcess& Server, int Number) {
    TPosClient pos;
    pos.Connect(Server.PosPort());
    pos.SendFrame(SampleNp6Order(Number, "1"));
    ASSERT_EQ(pos.ReadByte(), kNp6Ack);
  }

  TempFolder FFiles;
  TTlsFiles FTls;
  uint16_t FDisplayPort = 0;
};

TEST_F(ScreenFeedTls, ServesHttpsAndWssWithTheEncryptedKeyAndDropsPlainClients) {
  TServerProcess server;
  Install(server, {});
  // The password in clear in the server's settings: moved into its encrypted key at start.
  server.SetSetting("Settings", "SSL", "PlainKeyPassword", kPassword);
  server.Start();
  ASSERT_TRUE(server.WaitLog("Plugin started successfully", "CODPlugin_")) << server.Log("CODPlugin_");
  const std::string log = server.Log("CODPlugin_");
  EXPECT_NE(log.find("SSL method sslvTLSv1 is raised to TLS 1.2"), std::string::npos) << log;
  EXPECT_EQ(log.find("SSL is disabled"), std::string::npos);

  const TCurlReply reply = Curl("GET", "https://127.0.0.1:" + std::to_string(FDisplayPort) + "/no/route", {}, {}, 20,
                                {"--cacert", FTls.Certificate});
  EXPECT_EQ(reply.Status, 404u) << reply.Output;
  EXPECT_FALSE(Handshakes("-tls1_1"));
  EXPECT_TRUE(Handshakes("-tls1_2"));

  TWsClient display;
  display.ConnectTls(FDisplayPort, "/genericapp", FTls.Certificate);
  ASSERT_TRUE(server.WaitLog("authorized", "CODPlugin_"));

  {  // plain HTTP on the TLS port: dropped and logged, never answered in clear
    net::io_context io;
    net::ip::tcp::socket plain(io);
    plain.connect({net::ip::make_address("127.0.0.1"), FDisplayPort});
    net::write(plain, net::buffer(std::string("GET /genericapp HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::string received;
    boost::system::error_code ec;
    while (!ec) {
      char buffer[1024];
      received.append(buffer, plain.read_some(net::buffer(buffer), ec));
    }
    EXPECT_EQ(received.find("HTTP/1.1"), std::string::npos);
  }
  EXPECT_TRUE(server.WaitLog("TLS handshake from 127.0.0.1 failed", "CODPlugin_"));

  SendOrder(server, 5150);
  const auto text = display.Next();
  ASSERT_TRUE(text);
  EXPECT_EQ(nlohmann::ordered_json::parse(*text)["OrderNumber"], "5150");
}

// Connections that never send a ClientHello, from eight addresses, take every place of
// the display port (42 at an open file limit of 512): a real display at 127.0.0.1
// connects over TLS all the same, a silent handshake making room for it.
TEST_F(ScreenFeedTls, SilentHandshakesFromManyAddressesLeaveRoomForARealDisplay) {
  constexpr size_t kPlaces = (512 - 384) / 3;  // HttpConnectionShare
  TServerProcess server;
  server.SetDescriptorLimit(512);
  Install(server, {});
  server.SetSetting("Settings", "SSL", "PlainKeyPassword", kPassword);
  server.Start();
  ASSERT_TRUE(server.WaitLog("Plugin started successfully", "CODPlugin_")) << server.Log("CODPlugin_");
  std::vector<std::unique_ptr<TIdleConnection>> silent;
  for (size_t i = 0; i < kPlaces + 8; ++i)
    silent.push_back(std::make_unique<TIdleConnection>(FDisplayPort, "127.0.0." + std::to_string(2 + i % 8)));
  EXPECT_TRUE(server.WaitLogCount("closed to make room for a connection from 127.0.0.", 8, "CODPlugin_"))
      << server.Log("CODPlugin_");

  TWsClient display;
  display.ConnectTls(FDisplayPort, "/genericapp", FTls.Certificate);
  ASSERT_TRUE(server.WaitLog("authorized", "CODPlugin_"));
  SendOrder(server, 5160);
  const auto text = display.Next();
  ASSERT_TRUE(text);
  EXPECT_EQ(nlohmann::ordered_json::parse(*text)["OrderNumber"], "5160");
  EXPECT_TRUE(server.WaitLog("closed to make room for a connection from 127.0.0.1", "CODPlugin_"));
}

// 4,096 TLS handshakes left pending (64 addresses x 64, every other one sending a
// ClientHello, the rest nothing), eight rounds: pending handshakes have a small table of
// their own, each holds few buffers, and the memory of a burst goes back to the system
// once it has ended, so the server's resident memory stays within kPeakMiB of what it was
// before while the handshakes are held and within kAfterMiB once they have gone; a real
// display then connects over TLS.
TEST_F(ScreenFeedTls, PendingHandshakesHoldBoundedMemoryRoundAfterRound) {
#ifdef KORVA_ADDRESS_SANITIZER
  // AddressSanitizer's allocator keeps freed memory in quarantine; the plain build runs this.
  GTEST_SKIP() << "resident memory is the sanitizer allocator's";
#endif
  constexpr size_t kAddresses = 64, kPerAddress = 64, kRounds = 8;
  constexpr size_t kPeakMiB = 64, kAfterMiB = 24;
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_cur < kAddresses * kPerAddress + 512)
    GTEST_SKIP() << "only " << own.rlim_cur << " descriptors for the test's own connections";
  TServerProcess server;
  server.SetDescriptorLimit(3 * kAddresses * kPerAddress + 512);  // every connection gets a place
  Install(server, {});
  server.SetSetting("Settings", "SSL", "PlainKeyPassword", kPassword);
  server.Start();
  ASSERT_TRUE(server.WaitLog("Plugin started successfully", "CODPlugin_")) << server.Log("CODPlugin_");
  const size_t base = ResidentKiB(server.Pid());
  size_t peak = base;
  for (size_t round = 0; round < kRounds; ++round) {
    const auto pending = PendingTlsHandshakes(FDisplayPort, kAddresses, kPerAddress);
    peak = std::max(peak, ResidentKiB(server.Pid()));
  }
  EXPECT_LE(peak, base + (kPeakMiB << 10)) << "RSS before " << base << " KiB, at most " << peak << " KiB";
  size_t after = 0;
  EXPECT_TRUE(WaitFor([&] { return (after = ResidentKiB(server.Pid())) <= base + (kAfterMiB << 10); }))
      << "RSS before " << base << " KiB, after " << after << " KiB";

  // The crowd's lines may have spent the log's budget of this minute: the display shows
  // itself served by its order (pushed at its connect or after), not by its log line.
  TWsClient display;
  display.ConnectTls(FDisplayPort, "/genericapp", FTls.Certificate);
  SendOrder(server, 5170);
  const auto text = display.Next();
  ASSERT_TRUE(text);
  EXPECT_EQ(nlohmann::ordered_json::parse(*text)["OrderNumber"], "5170");
}

// A TLS set-up that cannot load leaves the display port closed and says why, in the
// plug-in's log and on standard error (the journal) as its own cause, not as a port that
// is not free yet.
TEST_F(ScreenFeedTls, ATlsSetUpThatCannotLoadLeavesThePortClosed) {
  const struct {
    const char* Name;
    std::vector<std::pair<std::string, std::string>> Ssl;  // the plug-in's own TLS keys
    const char* Logged;
    bool KeyUnreadable = false;  // the key of mode 0000, the server bound by file modes
  } cases[] = {
      {"an unreadable key", {{"PlainKeyPasword", kPassword}}, "Cannot load the TLS certificate or key", true},
      {"wrong key password", {{"PlainKeyPasword", "not the password"}}, "Cannot load the TLS certificate or key"},
      {"no key password", {}, "Cannot load the TLS certificate or key"},
      {"missing certificate",
       {{"PlainKeyPasword", kPassword}, {"CertFile", "nowhere.crt"}},
       "Cannot load the TLS certificate or key"},
      {"refused method", {{"PlainKeyPasword", kPassword}, {"Method", "sslvSSLv23"}},
       "Inacceptable ssl method selected : sslvSSLv23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TServerProcess server;
    Install(server, c.Ssl);
    if (c.KeyUnreadable) {
      std::filesystem::permissions(server.Folder() + "ssl/private/serverkey.key", std::filesystem::perms::none);
      server.SetFileModesEnforced();
    }
    server.Start();
    ASSERT_TRUE(server.WaitLog("Could not start plugin CODPlugin", "DMPluginManager_")) << server.Log("CODPlugin_");
    EXPECT_TRUE(server.WaitLog(std::string("SSL configuration error: ") + c.Logged, "CODPlugin_"))
        << server.Log("CODPlugin_");
    EXPECT_FALSE(Accepting(FDisplayPort)) << "nothing served, not even plain HTTP";
    EXPECT_TRUE(WaitFor([&] {
      return server.Stderr().find(std::string("ScreenFeed: TLS is enabled but cannot be set up (") + c.Logged) !=
             std::string::npos;
    })) << server.Stderr();
    EXPECT_NE(server.Stderr().find("): the display port " + std::to_string(FDisplayPort) + " stays closed until"),
              std::string::npos)
        << server.Stderr();
    EXPECT_EQ(server.Stderr().find("Display port " + std::to_string(FDisplayPort) + " cannot be listened on"),
              std::string::npos)
        << server.Stderr();
    // The start line names the plug-in with its cause, which no port wait mends.
    EXPECT_TRUE(server.WaitLog("KorvaServer started. The start is incomplete, not running yet: plugin CODPlugin (TLS "
                               "is enabled but cannot be set up: " +
                               std::string(c.Logged)))
        << server.Log();
  }
}

}  // namespace
}  // namespace korva::test
