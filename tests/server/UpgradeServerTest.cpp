// The server program while an upgrade (scripts/install) renames a new program file over
// the one it runs from.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/ScreenFeedDisplays.h"
#include "support/ServerProcess.h"

namespace korva::test {
namespace {

namespace fs = std::filesystem;

constexpr char kStarted[] = "KorvaServer started.";
constexpr char kStopped[] = "KorvaServer has stopped.";

// The kernel names a program whose file was replaced "<path> (deleted)"; the server's lines
// on stderr (the journal) go on naming it KorvaServer.
TEST(UpgradeServerTest, AProgramFileRenamedOverTheRunningOneLeavesItsStderrLinesNamedKorvaServer) {
  TServerProcess server;
  TScreenFeedDisplays displays(server, {{"GenericApp", "1"}});
  // Installed as scripts/install does: a copy of its own, renamed into place.
  const fs::path program = fs::path(server.Folder()) / "KorvaServer";
  const fs::path upgrade = fs::path(server.Folder()) / "KorvaServer.upgrade.tmp";
  const auto install = [&] {
    fs::copy_file(ServerProgram(), upgrade);
    fs::rename(upgrade, program);
  };
  install();
  server.Start();
  ASSERT_TRUE(server.WaitLog(kStarted)) << server.Log();
  ASSERT_TRUE(displays.WaitStarted());
  install();

  // A line on stderr after the rename: the display port held by another program at a start.
  server.Signal(SIGUSR2);
  ASSERT_TRUE(server.WaitLog(kStopped)) << server.Log();
  boost::asio::io_context context;
  std::optional<boost::asio::ip::tcp::acceptor> holder;
  holder.emplace(context, boost::asio::ip::tcp::endpoint{boost::asio::ip::tcp::v4(), displays.Port()});
  server.Signal(SIGUSR1);
  const std::string held = "KorvaServer: ScreenFeed: Display port " + std::to_string(displays.Port()) +
                           " cannot be listened on";
  EXPECT_TRUE(WaitFor([&] { return server.Stderr().find(held) != std::string::npos; })) << server.Stderr();
  EXPECT_EQ(server.Stderr().find("(deleted)"), std::string::npos) << server.Stderr();
  holder.reset();
  ExpectCleanExit(server);
}

}  // namespace
}  // namespace korva::test
