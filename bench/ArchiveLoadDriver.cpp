// The POS road while a large day is archived, over real sockets: this build's KorvaServer
// runs in a temporary folder with yesterday's day folder holding N document copies (or,
// with --log-mb, yesterday's log of M MB in Logs/) and a scheduled NP6 backup (or log
// backup), while POS connections send NP6 orders at a steady rate and time each
// acknowledgement.
//
//   ArchiveLoadDriver [--copies 200000] [--log-mb 0] [--logs-folder DIR] [--pos 2] [--rate 200]
//                     [--delay 15] [--after 15] [--large 0] [--burst 0] [--burst-orders 20]
//
// --logs-folder puts the server's Logs/ into a new folder below DIR (a link), for
// example on a tmpfs (/dev/shm), to tell the disk's part from the server's.
//
// --large N sends N large orders (10,000 lines, about 3 MB each) on a connection of their
// own in the first seconds, before the archive: what a day's large orders leave in the
// server's heap, the free memory that giving memory back walks.
//
// --burst N puts the server's heap through a burst before the archive, as a server that
// has run a while has been: N POS connections at once, from eight loopback addresses,
// each of a workstation of its own, send --burst-orders orders each, of sizes from 4 KB
// to 2 MB mixed, every one acknowledged before the next. Their hand-overs run on every
// I/O and hand-over thread, so every arena of the C library is left holding fragments.
//
// The backup task runs every --delay seconds from the server's start, so the first run
// (the archive of the day) begins --delay seconds after the start; the runs after it find
// nothing to do. The driver reads the backup's start and end from the scheduler's log and
// sorts every acknowledgement by the moment its order was sent: before the archive
// ("idle"), while it runs ("archive"), and in the --after seconds after it ("after").
//
// Reported: the archive's duration; what the day took on disk before it (bytes of the
// files, and the disk blocks they hold) and what its archives take after it; the
// server's resident memory (VmRSS, and its anonymous part RssAnon) before the archive,
// its highest while it runs, and --after seconds after it; the time from an order's
// first byte to its acknowledgement in each phase (median, 99th and 99.9th percentile,
// maximum) and the number of orders, and the longest acknowledgements of the archive
// phase with the moment they were sent (s after the archive's start); the machine's load
// average at the archive's start and end, as a shared machine's figures need it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "bench/DriverOptions.h"
#include "bench/Percentile.h"
#include "common/DateTime.h"
#include "support/PosClient.h"
#include "support/ProcStatus.h"
#include "support/ServerProcess.h"
#include "support/TempFolder.h"

namespace {

using namespace korva;
using namespace korva::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kSchedulerLog[] = "Korva.TaskScheduler_";

struct TOptions {
  long Copies = 200000;
  long LogMB = 0;  // > 0: a day's log of this size is archived instead of the copies
  std::string LogsFolder;  // not empty: Logs/ lies in a new folder below it
  int Pos = 2;
  double Rate = 200;  // orders per second, all POS together
  int Delay = 15;     // s from the start to the archive
  int After = 15;     // s measured after the archive
  int Large = 0;      // large orders sent before the archive
  int Burst = 0;      // connections of the burst before the archive
  int BurstOrders = 20;  // orders each of them sends
};

constexpr char kUsage[] =
    "usage: ArchiveLoadDriver [--copies N] [--log-mb M] [--logs-folder DIR] [--pos P] [--rate R] [--delay S] "
    "[--after S] [--large N] [--burst N] [--burst-orders N]\n";

TOptions ParseOptions(int argc, char** argv) {
  TOptions options;
  bench::ReadDriverOptions(argc, argv, 1,
                           {{"--copies", &options.Copies}, {"--log-mb", &options.LogMB},
                            {"--logs-folder", &options.LogsFolder}, {"--pos", &options.Pos},
                            {"--rate", &options.Rate},
                            {"--delay", &options.Delay}, {"--after", &options.After}, {"--large", &options.Large},
                            {"--burst", &options.Burst}, {"--burst-orders", &options.BurstOrders}},
                           kUsage);
  if (options.Copies < 1 || options.LogMB < 0 || options.Pos < 1 || options.Rate <= 0 || options.Delay < 3 || options.After < 1 ||
      options.Large < 0 || options.Burst < 0 || options.BurstOrders < 1)
    bench::DriverUsage(
        "--copies, --pos, --rate and --burst-orders must be positive, --delay at least 3, --large and --burst not negative",
        kUsage);
  return options;
}

// Yesterday's day folder with Copies documents as the server writes them.
void WriteDayFolder(const std::string& Folder, long Copies) {
  const std::string day = Folder + FormatDateTime("yymmdd", Now() - 1) + "/";
  std::system(("mkdir -p '" + day + "'").c_str());
  char name[64];
  for (long i = 0; i < Copies; ++i) {
    std::snprintf(name, sizeof name, "NP6Order_%06ld.xml", i);
    std::FILE* file = std::fopen((day + name).c_str(), "wb");
    if (!file) throw std::runtime_error("cannot write " + day + name);
    const std::string text = SampleNp6Order(static_cast<int>(i));
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }
}

// Yesterday's log of MB megabytes in the log folder Logs, of lines as the server writes them.
void WriteDayLog(const std::string& Logs, long MB) {
  std::filesystem::create_directories(Logs);
  const std::string name = Logs + "OrdersAdapter_" + FormatDateTime("yymmdd", Now() - 1) + ".log";
  std::FILE* file = std::fopen(name.c_str(), "wb");
  if (!file) throw std::runtime_error("cannot write " + name);
  char line[256];
  const long bytes = MB * 1024 * 1024;
  for (long written = 0, n = 0; written < bytes; ++n) {
    const int length = std::snprintf(
        line, sizeof line,
        "%02ld%02ld%02ld%03ld [INFO] : Order %ld / 2021-07-20 09:%02ld:%02ld  [State=2] inserted! Workstation %ld\r\n",
        n / 3600000 % 24, n / 60000 % 60, n / 1000 % 60, n % 1000, 100000 + n, n / 60 % 60, n % 60, n % 8 + 1);
    std::fwrite(line, 1, static_cast<size_t>(length), file);
    written += length;
  }
  std::fclose(file);
}

// The burst: Connections POS at once, each sending Orders orders of mixed sizes, each
// acknowledged before the next. Returns the number of orders acknowledged.
long SendBurst(uint16_t Port, int Connections, int Orders) {
  static constexpr size_t kSizes[] = {4000, 60000, 250000, 20000, 900000, 120000, 2000000, 8000};
  std::atomic<long> acknowledged{0};
  std::vector<std::thread> senders;
  for (int c = 0; c < Connections; ++c) {
    senders.emplace_back([&, c] {
      try {
        TPosClient pos;
        pos.Connect(Port, "127.0.5." + std::to_string(c % 8 + 1));
        const std::string workstation = std::to_string(100 + c);
        for (int n = 0; n < Orders; ++n) {
          const size_t bytes = kSizes[(c + n) % std::size(kSizes)];
          const int lines = static_cast<int>(std::max<size_t>(1, bytes / 300));
          pos.Send(Np6Frame(SampleNp6OrderOfSize(2000000 + c * 1000 + n, workstation, lines, bytes)));
          if (pos.ReadByte() != kNp6Ack) throw std::runtime_error("no acknowledgement");
          ++acknowledged;
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "burst connection %d: %s\n", c + 1, e.what());
      }
    });
  }
  for (auto& sender : senders) sender.join();
  return acknowledged;
}

// The bytes of the files below Folder, and the bytes of the disk blocks they hold.
struct TDiskUse {
  uintmax_t Bytes = 0;
  uintmax_t OnDisk = 0;
  long Files = 0;
};
TDiskUse DiskUse(const std::string& Folder) {
  TDiskUse use;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(Folder, error), end; !error && it != end; it.increment(error)) {
    struct stat info {};
    if (!it->is_regular_file() || ::stat(it->path().c_str(), &info) != 0) continue;
    use.Bytes += static_cast<uintmax_t>(info.st_size);
    use.OnDisk += static_cast<uintmax_t>(info.st_blocks) * 512;
    ++use.Files;
  }
  return use;
}

void ReportDiskUse(const char* What, const TDiskUse& Use) {
  std::printf("  %-28s %7ld file(s) %9.1f MB of bytes, %9.1f MB on disk\n", What, Use.Files, Use.Bytes / 1e6,
              Use.OnDisk / 1e6);
}

// The first three fields of /proc/loadavg.
std::string LoadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct TPhase {
  const char* Name;
  std::vector<int64_t> Acks;  // µs
};

void Report(TPhase& Phase) {
  auto& acks = Phase.Acks;
  std::sort(acks.begin(), acks.end());
  const auto ms = [](int64_t us) { return static_cast<double>(us) / 1000.0; };
  std::printf("  %-8s orders %6zu  ack median %6.2f ms  p99 %7.2f ms  p99.9 %7.2f ms  max %7.2f ms\n", Phase.Name,
              acks.size(), ms(bench::Percentile(acks, 0.5)), ms(bench::Percentile(acks, 0.99)),
              ms(bench::Percentile(acks, 0.999)), ms(acks.empty() ? 0 : acks.back()));
}

}  // namespace

int main(int argc, char** argv) {
  const TOptions options = ParseOptions(argc, argv);
  const bool logs = options.LogMB > 0;
  TServerProcess server;
  const char* task = logs ? "LogBackup" : "NP6Backup";
  server.SetSetting("ScheduledTasks", "TaskList", task, "BackupParams");
  server.SetSettingsGroup("ScheduledTasks", "TaskParams", "BackupParams",
                          {{"ActionType", "atMethod"},
                           {"ActionName", logs ? "BackupLogFiles" : "BackupNP6LogFiles"},
                           {"ActionParams", "HistoryLength=1"},
                           {"RunInterval", std::to_string(options.Delay) + " s"}});
  // What the archive starts and ends with in the scheduler's log.
  const std::string startLine = logs ? "  * Start backing up files up to" : "  * Start backing up NP6 files";
  const std::vector<std::string> endLines =
      logs ? std::vector<std::string>{"  * Finished backing up files", "Error backing up the log files"}
           : std::vector<std::string>{"  * Finished backing up NP6 log files", "Error backing up the NP6 log files"};
  std::string logsFolder;  // removed at the end
  if (!options.LogsFolder.empty()) {
    std::string name = options.LogsFolder + "/korva-logs-XXXXXX";
    if (!::mkdtemp(name.data())) throw std::runtime_error("cannot make a folder in " + options.LogsFolder);
    logsFolder = name;
    std::filesystem::create_directory_symlink(logsFolder, server.Folder() + "Logs");
  }
  struct TRemove {
    const std::string& Folder;
    ~TRemove() {
      std::error_code error;
      if (!Folder.empty()) std::filesystem::remove_all(Folder, error);
    }
  } removeLogs{logsFolder};
  const std::string dayFolder = logs ? server.Folder() + "Logs/" : server.Folder() + "Data/NP6/";
  if (logs) {
    std::printf("writing a log of %ld MB...\n", options.LogMB);
    WriteDayLog(dayFolder, options.LogMB);
  } else {
    std::printf("writing %ld copies...\n", options.Copies);
    WriteDayFolder(dayFolder, options.Copies);
  }
  std::fflush(stdout);
  const TDiskUse dayUse = DiskUse(dayFolder + (logs ? "" : FormatDateTime("yymmdd", Now() - 1)));
  server.Start({"-autostart"});
  if (!server.WaitLog("KorvaServer started.") || !server.WaitAccepting(server.PosPort())) {
    std::fprintf(stderr, "the server did not start:\n%s%s", server.Log().c_str(), server.Stderr().c_str());
    return 1;
  }
  const pid_t pid = server.Pid();
  const Clock::time_point start = Clock::now();
  const auto now = [&] { return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count(); };

  // The archive's start and end (µs from start, 0 until seen), and the memory around it.
  std::atomic<int64_t> archiveStart{0}, archiveEnd{0};
  std::atomic<bool> done{false};
  long rssBefore = 0, anonBefore = 0, rssPeak = 0, anonPeak = 0;
  std::string loadAtStart, loadAtEnd;  // written by the watcher, read after it joined
  std::thread watcher([&] {
    while (!done) {
      const long rss = static_cast<long>(ResidentKiB(pid));
      const long anon = static_cast<long>(StatusKiB(pid, "RssAnon"));
      if (archiveStart == 0) {
        const std::string log = server.Log(kSchedulerLog);
        if (log.find(startLine) != std::string::npos) {
          archiveStart = now();
          loadAtStart = LoadAverage();
        } else {
          rssBefore = rss, anonBefore = anon;
        }
      } else if (archiveEnd == 0) {
        rssPeak = std::max(rssPeak, rss);
        anonPeak = std::max(anonPeak, anon);
        const std::string log = server.Log(kSchedulerLog);
        if (std::any_of(endLines.begin(), endLines.end(),
                        [&](const std::string& Line) { return log.find(Line) != std::string::npos; })) {
          archiveEnd = now();
          loadAtEnd = LoadAverage();
        }
      }
      std::this_thread::sleep_for(50ms);
    }
  });

  std::mutex lock;  // guards sends
  std::vector<std::pair<int64_t, int64_t>> sends;  // sent at, ack after (µs)
  std::atomic<bool> failed{false};
  std::vector<std::thread> poses;
  const auto period = std::chrono::duration<double>(options.Pos / options.Rate);
  for (int p = 0; p < options.Pos; ++p) {
    poses.emplace_back([&, p] {
      try {
        TPosClient pos;
        pos.Connect(server.PosPort());
        Clock::time_point next = Clock::now() + std::chrono::duration_cast<Clock::duration>(period * p / options.Pos);
        for (int n = 0; !done; ++n) {
          std::this_thread::sleep_until(next);
          next += std::chrono::duration_cast<Clock::duration>(period);
          const std::string frame = Np6Frame(SampleNp6Order(1000000 * (p + 1) + n, std::to_string(p + 1)));
          const int64_t sent = now();
          pos.Send(frame);
          if (pos.ReadByte() != kNp6Ack) throw std::runtime_error("no acknowledgement");
          const int64_t ack = now() - sent;
          std::lock_guard guard(lock);
          sends.emplace_back(sent, ack);
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "POS %d: %s\n", p + 1, e.what());
        failed = true;
      }
    });
  }

  if (options.Burst > 0) {
    const long acknowledged = SendBurst(server.PosPort(), options.Burst, options.BurstOrders);
    std::printf("burst of %d connection(s): %ld of %ld order(s) acknowledged %.1f s after the start%s\n", options.Burst,
                acknowledged, static_cast<long>(options.Burst) * options.BurstOrders, now() / 1e6,
                archiveStart != 0 ? " (after the archive's start: raise --delay)" : "");
    std::fflush(stdout);
  }

  // The large orders, one after the other, each acknowledged before the next.
  if (options.Large > 0) {
    TPosClient pos;
    pos.Connect(server.PosPort());
    const std::string frame = Np6Frame(SampleNp6OrderOfSize(900000, "9", 9983, 3000000));
    for (int n = 0; n < options.Large && !failed; ++n) {
      pos.Send(frame);
      if (pos.ReadByte() != kNp6Ack) {
        std::fprintf(stderr, "large order %d: no acknowledgement\n", n + 1);
        failed = true;
      }
    }
    std::printf("%d large order(s) acknowledged %.1f s after the start%s\n", options.Large, now() / 1e6,
                archiveStart != 0 ? " (after the archive's start: raise --delay)" : "");
    std::fflush(stdout);
  }

  // Until the archive has ended and the time after it has passed (at most an hour).
  while (!failed && now() < 3600ll * 1000000) {
    const int64_t end = archiveEnd;
    if (end > 0 && now() > end + options.After * 1000000ll) break;
    std::this_thread::sleep_for(100ms);
  }
  const long rssAfter = static_cast<long>(ResidentKiB(pid));
  const long anonAfter = static_cast<long>(StatusKiB(pid, "RssAnon"));
  done = true;
  for (auto& pos : poses) pos.join();
  watcher.join();
  if (failed || archiveEnd == 0) {
    std::fprintf(stderr, "the run failed:\n%s%s", server.Log(kSchedulerLog).c_str(), server.Stderr().c_str());
    return 1;
  }

  TPhase idle{"idle", {}}, archive{"archive", {}}, after{"after", {}};
  std::vector<std::pair<int64_t, int64_t>> during;  // ack, sent (µs after the archive's start)
  for (const auto& [sent, ack] : sends) {
    if (sent < 1000000) continue;  // the first second: connections and caches warm up
    if (sent < archiveStart) {
      idle.Acks.push_back(ack);
    } else if (sent < archiveEnd) {
      archive.Acks.push_back(ack);
      during.emplace_back(ack, sent - archiveStart);
    } else {
      after.Acks.push_back(ack);
    }
  }
  if (logs)
    std::printf("archive of a log of %ld MB: %.1f s (%d POS, %.0f orders/s)\n", options.LogMB,
                static_cast<double>(archiveEnd - archiveStart) / 1e6, options.Pos, options.Rate);
  else
    std::printf("archive of %ld copies: %.1f s (%d POS, %.0f orders/s)\n", options.Copies,
                static_cast<double>(archiveEnd - archiveStart) / 1e6, options.Pos, options.Rate);
  ReportDiskUse(logs ? "the day's log before:" : "the day folder before:", dayUse);
  ReportDiskUse("its archives after:", DiskUse(dayFolder + "Backup"));
  std::printf("  RSS before %6.1f MB (anon %6.1f)  highest while archiving %6.1f MB (anon %6.1f)  %d s after %6.1f MB (anon %6.1f)\n",
              rssBefore / 1024.0, anonBefore / 1024.0, rssPeak / 1024.0, anonPeak / 1024.0, options.After,
              rssAfter / 1024.0, anonAfter / 1024.0);
  std::printf("  load average at the archive's start %s, at its end %s (%u processors)\n", loadAtStart.c_str(),
              loadAtEnd.c_str(), std::thread::hardware_concurrency());
  Report(idle);
  Report(archive);
  Report(after);
  std::sort(during.rbegin(), during.rend());
  std::printf("  longest while archiving:");
  for (size_t i = 0; i < during.size() && i < 5; ++i)
    std::printf(" %.1f ms (at %.2f s)", during[i].first / 1000.0, during[i].second / 1e6);
  std::printf("\n");
  const std::string log = server.Log("OrdersAdapter_");
  if (const size_t at = log.find("NP6 logs backup finished"); at != std::string::npos)
    std::printf("  server: %s\n", log.substr(at, log.find_first_of("\r\n", at) - at).c_str());
  if (log.find("Some erros occured") != std::string::npos)
    std::printf("  the backup logged errors:\n%s\n", server.Log("OrdersAdapter_Errors_").c_str());
  return 0;
}
