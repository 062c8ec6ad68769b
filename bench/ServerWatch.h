// A driver's watch over the server process it runs: the resident memory at the start,
// its peak sampled every 50 ms on a thread of the watch's own until Stop, and the CPU time
// (user and system, from /proc/<pid>/stat) used since the start. Header-only: each driver
// is a program of its own.
//
//   TServerWatch watch(server.Pid());
//   ... the load ...
//   watch.Stop();
//   std::printf("%.1f / %.1f MiB\n", MiB(watch.Before()), MiB(watch.Peak()));
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "support/ProcStatus.h"
#include "support/TempFolder.h"

namespace korva::bench {

inline double MiB(size_t KiB) { return static_cast<double>(KiB) / 1024; }

class TServerWatch {
 public:
  explicit TServerWatch(pid_t Pid) : FPid(Pid), FBefore(test::ResidentKiB(Pid)), FPeak(FBefore), FTicks(CpuTicks()) {
    FThread = std::thread([this] {
      while (FRunning) {
        FPeak = std::max<size_t>(FPeak, test::ResidentKiB(FPid));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~TServerWatch() { Stop(); }
  TServerWatch(const TServerWatch&) = delete;
  TServerWatch& operator=(const TServerWatch&) = delete;

  void Stop() {
    if (!FThread.joinable()) return;
    FRunning = false;
    FThread.join();
    FPeak = std::max<size_t>(FPeak, test::ResidentKiB(FPid));
  }
  size_t Before() const { return FBefore; }
  size_t Peak() const { return FPeak; }
  // CPU seconds the server used since the start.
  double CpuSeconds() const {
    return static_cast<double>(CpuTicks() - FTicks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

 private:
  long CpuTicks() const {
    const std::string stat = test::ReadFile("/proc/" + std::to_string(FPid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));  // after "pid (comm) "
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i == 14 || i == 15) ticks += std::atol(field.c_str());  // utime, stime
    return ticks;
  }

  const pid_t FPid;
  const size_t FBefore;
  std::atomic<size_t> FPeak;
  const long FTicks;
  std::atomic<bool> FRunning{true};
  std::thread FThread;
};

}  // namespace korva::bench
