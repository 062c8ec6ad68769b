// Scheduled-task settings from any file: loading the task list (intervals, first runs,
// action types and parameters), the first-run adjustment and one tick must neither crash
// nor loop, and no loaded task may have a period that never advances.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/LoggerManager.h"
#include "common/platform/Clock.h"
#include "fuzz/FuzzFolder.h"
#include "server/TaskScheduler.h"

using namespace korva;

namespace {
std::string gFile;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ReleaseCurrentLoggerManager();  // nothing is written to log files
  gFile = (fuzz::FuzzFolder("schedule") / "settings.xml").string();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  {
    std::ofstream(gFile, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(Data), Size);
  }
  const std::string text(reinterpret_cast<const char*>(Data), Size < 64 ? Size : 64);
  try {
    if (ParseRunInterval(text) < 0) std::abort();
  } catch (const Exception&) {
  }
  SplitActionParams(text);

  // Loaded a year after a fixed day, so that past first runs have far to go.
  const TDateTime now = 46000.5;
  TManualClock clock(1000, now);  // stands still
  TObject target;  // publishes no methods: runs fail, nothing is called
  IPtr<TTaskScheduler> scheduler(new TTaskScheduler(&target, "", clock));
  scheduler->LoadTasksFromFile(gFile, "ScheduledTasks");
  scheduler->AdjustFirstRun();
  for (int i = 0; i < scheduler->GetTaskCount(); ++i)
    if (scheduler->GetFirstRun(i) < now) std::abort();
  scheduler->TimerTick();
  scheduler->WaitForRunningTasks();
  return 0;
}
