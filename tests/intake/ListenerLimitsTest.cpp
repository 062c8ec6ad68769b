// The POS listener against a hostile crowd, in a process of its own whose descriptors are
// limited: idle connections far beyond the limit never abort it, and once they are gone
// it serves the next POS again.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/PosClient.h"
#include "support/SampleDocuments.h"
#include "support/TempFolder.h"
#include "support/Sanitizers.h"

extern char** environ;

namespace korva {
namespace {

using namespace std::chrono_literals;
using test::TIdleConnection;
using test::TPosClient;
using test::WaitFor;

// The listener host with its stdin and stdout on pipes; killed if a test leaves it running.
class TListenerHost {
 public:
  TListenerHost(const std::string& logFolder, int descriptors, int maxConnections) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string limit = std::to_string(descriptors), cap = std::to_string(maxConnections);
    std::vector<char*> argv{const_cast<char*>(KORVA_LISTENER_HOST), const_cast<char*>(logFolder.c_str()),
                            const_cast<char*>(limit.c_str()), const_cast<char*>(cap.c_str()), nullptr};
    const int rc = posix_spawn(&FPid, KORVA_LISTENER_HOST, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    FStdin = in[1];
    FStdout = out[0];
    if (rc != 0) throw std::runtime_error("posix_spawn");
  }
  ~TListenerHost() {
    if (FStdin >= 0) close(FStdin);
    if (FPid > 0 && Alive()) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
    close(FStdout);
  }

  // The port line, within 20 s; 0 when none came.
  uint16_t ReadPort() {
    std::string line;
    pollfd readable{FStdout, POLLIN, 0};
    char c;
    while (poll(&readable, 1, 20000) == 1 && read(FStdout, &c, 1) == 1 && c != '\n') line += c;
    return line.empty() ? 0 : static_cast<uint16_t>(std::stoi(line));
  }
  bool Alive() { return waitpid(FPid, nullptr, WNOHANG) == 0; }
  size_t OpenDescriptors() {
    std::error_code ignored;
    size_t count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(FPid) + "/fd", ignored);
         it != std::filesystem::directory_iterator(); it.increment(ignored))
      ++count;
    return count;
  }
  // Closes stdin and returns the exit status (-1 when it did not exit normally in time).
  int Stop() {
    close(FStdin);
    FStdin = -1;
    int status = 0;
    for (int i = 0; i < 300; ++i) {  // 30 s at most
      if (waitpid(FPid, &status, WNOHANG) == FPid) {
        FPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(100ms);
    }
    return -1;
  }

 private:
  pid_t FPid = -1;
  int FStdin = -1;
  int FStdout = -1;
};

TEST(ListenerLimitsTest, IdleCrowdBeyondTheDescriptorLimitNeverAbortsAndServingResumes) {
#ifdef KORVA_ADDRESS_SANITIZER
  // The sanitizers' runtime checks memory through a pipe, so with no descriptor left it
  // reports every checked object as unreadable; the plain build runs this test.
  GTEST_SKIP() << "descriptor exhaustion is not testable under the sanitizers";
#endif
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = std::min<rlim_t>(own.rlim_max, 8192);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_cur < 4096) GTEST_SKIP() << "this test needs 4096 descriptors of its own";

  test::TempFolder logs;
  // The connection cap above the descriptor limit: accepting runs out of descriptors.
  TListenerHost host(logs.Path(), 1024, 5000);
  const uint16_t port = host.ReadPort();
  ASSERT_NE(port, 0);
  {
    std::vector<std::unique_ptr<TIdleConnection>> crowd;
    for (int i = 0; i < 2000; ++i) crowd.push_back(std::make_unique<TIdleConnection>(port));
    EXPECT_TRUE(WaitFor([&] { return host.OpenDescriptors() >= 1000; }, 30s)) << host.OpenDescriptors();
    EXPECT_TRUE(host.Alive());
  }  // the crowd leaves

  TPosClient pos;
  pos.Connect(port);
  pos.SendFrame(test::kNP6Order);
  EXPECT_EQ(pos.ReadByte(30s), test::kNp6Ack);
  EXPECT_TRUE(host.Alive());
  EXPECT_EQ(host.Stop(), 0);
}

}  // namespace
}  // namespace korva
