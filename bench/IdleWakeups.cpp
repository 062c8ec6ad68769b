// How often an idle server wakes: this build's KorvaServer, started with the display
// plug-in in a temporary program folder and left without traffic, is watched for a while;
// the context switches (voluntary and nonvoluntary) of all its threads, read from
// /proc/<pid>/task/*/status before and after, are summed and reported per second, with a
// line per thread.
//
//   build/bench/IdleWakeups [--seconds 10] [--settle 2] [--no-plugin]
//
// Every wake-up of a sleeping thread costs at least one switch, so the figure bounds the
// wake-ups from above.
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "support/ServerProcess.h"
#include "support/TempFolder.h"

namespace {

using namespace korva::test;

struct TThreadSwitches {
  std::string Name;
  long Switches = 0;
};

long Field(const std::string& Status, const std::string& Key) {
  const size_t at = Status.find(Key);
  return at == std::string::npos ? 0 : std::stol(Status.substr(at + Key.size()));
}

// Thread id -> its name and context switches so far.
std::map<std::string, TThreadSwitches> Snapshot(pid_t Pid) {
  std::map<std::string, TThreadSwitches> threads;
  const std::string folder = "/proc/" + std::to_string(Pid) + "/task";
  DIR* dir = opendir(folder.c_str());
  if (!dir) return threads;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string status = ReadFile(folder + "/" + entry->d_name + "/status");
    if (status.empty()) continue;
    TThreadSwitches t;
    const size_t name = status.find("Name:\t");
    if (name != std::string::npos) t.Name = status.substr(name + 6, status.find('\n', name) - name - 6);
    t.Switches = Field(status, "voluntary_ctxt_switches:\t") + Field(status, "nonvoluntary_ctxt_switches:\t");
    threads[entry->d_name] = t;
  }
  closedir(dir);
  return threads;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  int settle = 2;
  bool plugin = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = std::stoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--settle") && i + 1 < argc) settle = std::stoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--no-plugin")) plugin = false;
    else {
      std::fprintf(stderr, "usage: %s [--seconds N] [--settle N] [--no-plugin]\n", argv[0]);
      return 2;
    }
  }

  TServerProcess server;
  if (plugin) {
    server.InstallPlugin(KORVA_SCREENFEED_MODULE);
    server.SetSettingsGroup("PluginsAdapter", "Plugins", "CODPlugin", {{"ListeningPort", std::to_string(FreePort())}});
  }
  server.Start({"-autostart"});
  if (!server.WaitLog("KorvaServer started.")) {
    std::fprintf(stderr, "the server did not start:\n%s%s", server.Log().c_str(), server.Stderr().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(settle));

  const auto before = Snapshot(server.Pid());
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto after = Snapshot(server.Pid());
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  long total = 0;
  for (const auto& [tid, t] : after) {
    const auto was = before.find(tid);
    const long switches = t.Switches - (was == before.end() ? 0 : was->second.Switches);
    total += switches;
    std::printf("  %-16s %7s %8.1f/s\n", t.Name.c_str(), tid.c_str(), switches / elapsed);
  }
  std::printf("idle context switches: %.1f/s over %.1f s, %zu threads%s\n", total / elapsed, elapsed, after.size(),
              plugin ? " (with the display plug-in)" : "");
  return 0;
}
