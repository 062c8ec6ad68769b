// What a flood of readings from one address leaves a real sensor and a real POS on a small
// disk: this build's KorvaServer in a temporary folder whose Data/ is a tmpfs of --disk-mib
// (mounted by the driver: run it as root), one address (127.0.0.1) writing readings of
// --channels channels over --connections keep-alive SOAP connections as fast as they are
// answered, beside a real sensor (127.0.0.2, one reading a second) and a real POS
// (127.0.0.3, one order a second), for --seconds.
//
//   DiskFloodDriver [--seconds 60] [--disk-mib 1024] [--connections 8] [--channels 256]
//
// Reported: the flood's answers (0, -1, SOAP faults) and when it was first refused, the
// disk's least free space against its floor, the real peers' readings and copies stored
// against sent (before the flood was refused and in all), the server's resident memory
// before and at its peak, and how long the stop took after the flood.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/DriverOptions.h"
#include "bench/ServerWatch.h"
#include "common/DiskFloor.h"
#include "support/Command.h"
#include "support/PosClient.h"
#include "support/ServerProcess.h"
#include "support/SmallDisk.h"
#include "support/SoapCalls.h"
#include "support/SoapConnection.h"
#include "support/TempFolder.h"

namespace {

using namespace korva;
using namespace korva::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct TOptions {
  long Seconds = 60;
  long DiskMiB = 1024;
  long Connections = 8;
  long Channels = 256;
};

constexpr char kUsage[] =
    "usage: DiskFloodDriver [--seconds N] [--disk-mib N] [--connections N] [--channels N] (as root: it mounts a "
    "tmpfs)\n";

TOptions ParseOptions(int argc, char** argv) {
  TOptions options;
  bench::ReadDriverOptions(argc, argv, 1,
                           {{"--seconds", &options.Seconds}, {"--disk-mib", &options.DiskMiB},
                            {"--connections", &options.Connections}, {"--channels", &options.Channels}},
                           kUsage);
  if (options.Channels < 1 || options.Channels > 256) bench::DriverUsage("--channels must be 1..256", kUsage);
  return options;
}

std::set<uint32_t> StoredLaneValues(const std::string& Database) {
  return SqliteNumbers(Database,
                       "select c.RawValue from ChannelData c join SensorData s on s.ID = c.ID where s.SensorKey = 'LANE'");
}

double SecondsSince(Clock::time_point Start) { return std::chrono::duration<double>(Clock::now() - Start).count(); }

int Run(const TOptions& Options) {
  TServerProcess server;
  // The tmpfs of DiskMiB mebibytes is mounted over the server's Data folder before the server
  // starts; if it cannot be mounted (for example without root), the problem is printed and the
  // driver returns 1 without starting the server.
  TSmallDisk disk(server.DataFolder() + "Data", static_cast<uint64_t>(Options.DiskMiB) << 20);
  if (!disk.Mounted()) {
    std::cerr << disk.Problem() << "\n";
    return 1;
  }
  // The floor is only reported, never enforced here; the shift turns mebibytes into bytes, so the
  // default 1024 gives 1073741824 bytes to DefaultMinFreeBytes.
  const uint64_t floor = DefaultMinFreeBytes(static_cast<uint64_t>(Options.DiskMiB) << 20);
  server.Start({"-autostart"});
  if (!server.WaitLog("KorvaServer started.")) throw std::runtime_error("the server did not start");
  const uint16_t port = server.SoapPort();
  TSoapConnection lane(port, "127.0.0.2");
  if (lane.Return("RegisterSensor", SoapSensorConfig("LANE", "Drive lane", NumberedChannels(2))) != "LANE")
    throw std::runtime_error("the lane sensor was not registered");
  if (TSoapConnection(port, "127.0.0.1")
          .Return("RegisterSensor", SoapSensorConfig("FLOOD", "Wide", NumberedChannels(static_cast<size_t>(Options.Channels)))) != "FLOOD")
    throw std::runtime_error("the flood's sensor was not registered");

  bench::TServerWatch watch(server.Pid());
  const auto start = Clock::now();
  std::mutex lock;  // guards answers, refusedAt
  std::map<std::string, size_t> answers;
  double refusedAt = -1;
  std::atomic<bool> refused{false};
  // Starts at the free space before the flood and is lowered by the 20 ms sampler below, so a dip
  // shorter than one sample can go unseen.
  std::atomic<uint64_t> leastFree{disk.Free()};
  // Built once and shared read-only by every flood thread: every channel carries the value 7.
  const std::string reading = SoapSensorData("FLOOD", SameValueOnChannels(static_cast<size_t>(Options.Channels), 7));

  std::map<uint32_t, std::string> laneAnswers;
  std::map<uint32_t, bool> laneBeforeRefusal;
  int ordersSent = 0, ordersAcknowledged = 0, ordersBeforeRefusal = 0;
  {
    // Leaving this block destroys pos, then diskWatch, then the flood threads; each jthread is
    // asked to stop and joined, so every flood thread has merged its counts into answers before
    // anything is printed.
    std::vector<std::jthread> flood;
    for (long c = 0; c < Options.Connections; ++c)
      flood.emplace_back([&](std::stop_token Stop) {
        TSoapConnection soap(port, "127.0.0.1");
        // Counts are kept per thread and merged under the lock only once, so the hot loop never
        // contends for the mutex.
        std::map<std::string, size_t> mine;
        while (!Stop.stop_requested()) {
          std::string answer = soap.Return("WriteSensorData", reading);
          if (answer.starts_with("fault: ")) {
            answer = "fault";
            // Only the first thread to see a fault records refusedAt; if no fault ever comes it
            // stays -1 and prints as -1.0.
            if (!refused.exchange(true)) {
              std::lock_guard guard(lock);
              refusedAt = SecondsSince(start);
            }
          }
          // Keys are cut to 40 characters and all faults fold into "fault", so the answer table
          // stays short.
          ++mine[answer.substr(0, 40)];
        }
        std::lock_guard guard(lock);
        for (const auto& [answer, count] : mine) answers[answer] += count;
      });
    std::jthread diskWatch([&](std::stop_token Stop) {
      while (!Stop.stop_requested()) {
        leastFree = std::min<uint64_t>(leastFree, disk.Free());
        std::this_thread::sleep_for(20ms);
      }
    });
    TPosClient pos;
    pos.Connect(server.PosPort(), "127.0.0.3");
    // Second 1 sends raw value 1, second 2 sends 2, and so on; these values are matched against
    // the database afterwards. If a round takes over a second, sleep_until returns at once, so
    // fewer than Seconds rounds are sent.
    for (uint32_t second = 1; SecondsSince(start) < static_cast<double>(Options.Seconds); ++second) {
      const auto tick = Clock::now();
      // Read before the reading is sent: a reading counts as sent before refusal only if no flood
      // fault had been seen at that moment.
      const bool before = !refused;
      laneAnswers[second] = lane.Return("WriteSensorData", SoapSensorData("LANE", {{1, second}}));
      laneBeforeRefusal[second] = before;
      ++ordersSent;
      ordersBeforeRefusal += before;
      pos.SendFrame(SampleNp6Order(static_cast<int>(second), "3"));
      // Waits up to 30 s for the POS acknowledgement; the bool adds 1 only for kNp6Ack.
      ordersAcknowledged += pos.ReadByte(30s) == kNp6Ack;
      std::this_thread::sleep_until(tick + 1s);
    }
  }
  // The watch is stopped before SIGTERM, so its figures end where the flood ends.
  watch.Stop();
  const auto stopStart = Clock::now();
  server.Signal(SIGTERM);
  int code = -1;
  // A server still running after 60 s aborts the driver with an exception instead of a report.
  if (!server.WaitExit(code, 60s)) throw std::runtime_error("the server did not end");
  const double stopSeconds = SecondsSince(stopStart);

  const std::string database = server.DataFolder() + "Data/coredata.db3";
  // The stored raw values of the LANE sensor, read after the server has exited; each value equals
  // the second in which it was sent.
  const std::set<uint32_t> stored = StoredLaneValues(database);
  size_t laneSent = 0, laneStored = 0, laneSentBefore = 0, laneStoredBefore = 0, laneAnsweredZero = 0;
  for (const auto& [value, answer] : laneAnswers) {
    ++laneSent;
    laneAnsweredZero += answer == "0";
    laneStored += stored.count(value);
    // laneBeforeRefusal holds the same keys as laneAnswers, so this lookup never adds an entry.
    if (!laneBeforeRefusal[value]) continue;
    ++laneSentBefore;
    laneStoredBefore += stored.count(value);
  }
  // POS copies are counted as the .xml files in NP6 on the small disk itself.
  const size_t copies = CountFiles(disk.Folder() + "/NP6", ".xml");

  std::printf("disk %ld MiB (floor %.1f MiB), flood of %ld-channel readings over %ld connections from 127.0.0.1 "
              "for %ld s\n",
              Options.DiskMiB, static_cast<double>(floor) / (1 << 20), Options.Channels, Options.Connections,
              Options.Seconds);
  for (const auto& [answer, count] : answers) std::printf("  flood answered %-10s %zu\n", answer.c_str(), count);
  std::printf("  flood first refused after %.1f s; flood readings stored %s", refusedAt,
              SqliteQuery(database, "select count(*) from SensorData where SensorKey = 'FLOOD'").c_str());
  std::printf("  least free on the disk %.1f MiB (floor %.1f MiB)\n", static_cast<double>(leastFree) / (1 << 20),
              static_cast<double>(floor) / (1 << 20));
  std::printf("  real sensor (127.0.0.2, 1/s): %zu sent, %zu answered 0, %zu stored; before the flood was refused "
              "%zu sent, %zu stored\n",
              laneSent, laneAnsweredZero, laneStored, laneSentBefore, laneStoredBefore);
  std::printf("  real POS (127.0.0.3, 1/s): %d orders sent, %d acknowledged, %zu copies written (%d sent before the "
              "flood was refused)\n",
              ordersSent, ordersAcknowledged, copies, ordersBeforeRefusal);
  std::printf("  resident memory: before %.1f MiB, peak %.1f MiB; stop after the flood %.3f s (exit code %d)\n",
              bench::MiB(watch.Before()), bench::MiB(watch.Peak()), stopSeconds, code);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return korva::bench::RunDriver("DiskFloodDriver", [&] { return Run(ParseOptions(argc, argv)); });
}
