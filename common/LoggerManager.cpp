/*
 * Turns log calls into time-stamped lines in daily files per prefix and writes them on a
 * background thread. AddEntry builds the file name and time stamp; LogLine charges a peer's line
 * to its disk share, asks the TLogBudget, queues any due count lines and then the line.
 * TLoggerThread appends each queued line, makes a missing Logs folder again, and reports write
 * failure and recovery to standard error no oftener than LogFailureReportMs. FQueued and the
 * writer's FHandled let Flush wait for what was queued. Once the released flag is set, later
 * managers start no writer, so their lines go nowhere.
 */
#include "common/LoggerManager.h"

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include <boost/stacktrace.hpp>

#include "common/DateTime.h"
#include "common/DiskFloor.h"
#include "common/Singleton.h"
#include "common/platform/Admission.h"
#include "common/platform/Paths.h"

namespace korva {

namespace {

// Set on release or destruction; while it is set, a new TLoggerManager gets no writer thread, and
// its LogLine, Queue and Flush return at once.
constexpr uint32_t kReleasedBit = 1;

std::atomic<uint32_t> gLoggerFlags{0};
// The process's logger, a TLoggerManager made by this factory; CurrentLoggerManager hands it out
// and the free functions below drop it.
TSingleton<ILogger> gLogger(TSingletonOrder::Logger, [] { return IPtr<ILogger>(new TLoggerManager()); });

const char* const kInfoTag = "[INFO]  : ";
const char* const kDebugTag = "[DEBUG] : ";
const char* const kErrorTag = "[ERROR] : ";

}  // namespace

// The class name without a leading T, plus an underscore: a sender of class TServer gives
// "Server_", a null sender "Object_".
std::string SenderPrefix(const TObject* Sender) {
  std::string name = Sender ? Sender->ClassName() : std::string("TObject");
  if (!name.empty() && name.front() == 'T') name.erase(0, 1);
  return name + "_";
}

void TellStandardError(const std::string& Text) {
  std::cerr << ExtractFileName(ProgramFileName()) << ": " << Text << std::endl;
}

// Each distinct Cause is told once per process; the set is checked under the lock, but the text is
// written after the lock is released. Past MostCauses causes nothing more is told.
void TellJournalOnce(const std::string& Cause, const std::string& Text) {
  // The causes are the program's own texts, a handful; the bound only keeps a mistake
  // from growing the set.
  constexpr size_t MostCauses = 1024;
  static std::mutex lock;
  static std::set<std::string> told;
  {
    std::lock_guard guard(lock);
    if (told.size() >= MostCauses || !told.insert(Cause).second) return;
  }
  TellStandardError(Text);
}

// TCount bumps FHandled on every way out, the throw included, so Flush counts failed lines as
// handled too.
void TLoggerManager::TLoggerThread::ProcessElement(std::unique_ptr<TLogLine>& Element) {
  struct TCount {
    std::atomic<uint64_t>& Handled;
    ~TCount() { ++Handled; }
  } count{FHandled};
  const std::string& file = Element->FLogFilename;
  // These two bytes of CR LF are the 2 that LogLine adds when it measures the line.
  const std::string bytes = Element->FLogLine + "\r\n";
  bool written = FFile.Append(file, bytes);
  // The Logs folder removed while the program runs is made again (with the line's file).
  if (!written && FFile.FolderMissing() && ForceDirectories(ExtractFilePath(file))) {
    TellStandardError("the log folder " + ExcludeTrailingPathDelimiter(ExtractFilePath(file)) + " was missing and has been made again");
    written = FFile.Append(file, bytes);
  }
  if (written) {
    // Successes matter only while failing, where they build the streak that ends the failure.
    if (FFailing) Written();
    return;
  }
  const std::string reason = FFile.LastError();
  Failed(file, reason);
  throw Exception("Cannot write file \"" + file + "\": " + reason);
}

// The first report is always allowed; later ones come at least LogFailureReportMs apart, whether
// they tell of failure or of recovery.
bool TLoggerManager::TLoggerThread::MayReport() const {
  return !FHasReported || FClock.TicksSince(FLastReport) >= LogFailureReportMs;
}

void TLoggerManager::TLoggerThread::Report(const std::string& Text) {
  TellStandardError(Text);
  FHasReported = true;
  FLastReport = FClock.Ticks();
}

// Every failure counts a lost line and breaks the success streak; FFailingSince keeps the first
// failure's time. Lines lost while reports are held back are summed into the next report: with 5
// reported and 12 lost, it says 7 more.
void TLoggerManager::TLoggerThread::Failed(const std::string& FileName, const std::string& Reason) {
  ++FLost;
  FGood = false;
  if (!FFailing) {
    FFailing = true;
    FFailingSince = FClock.Now();
  }
  if (!MayReport()) return;
  const uint64_t lost = FLost - FLostReported;
  Report(FReported ? std::to_string(lost) + " more log line(s) lost: cannot write the log file " + FileName + ": " +
                         Reason
                   : "cannot write the log file " + FileName + ": " + Reason +
                         "; log lines are lost until they can be written again");
  FReported = true;
  FLostReported = FLost;
}

void TLoggerManager::TLoggerThread::Written() {
  // A short line may still fit in the last block of a full disk: only writes that went on
  // succeeding for LogRecoveryMs are a recovery.
  if (!FGood) {
    FGood = true;
    FGoodSince = FClock.Ticks();
  }
  // The streak timer starts at the first good write after a failure; a failure in between clears
  // FGood, so the timer starts over.
  if (FClock.TicksSince(FGoodSince) < LogRecoveryMs || !MayReport()) return;
  Report("log files are written again; " + std::to_string(FLost) + " log line(s) were lost since " +
         FormatDateTime("yyyy-mm-dd hh:nn:ss", FFailingSince));
  // Once recovery is reported, all failure state clears, so the next failure is told as a new one
  // with its own start time.
  FFailing = false;
  FGood = false;
  FReported = false;
  FLost = 0;
  FLostReported = 0;
}

// The budget and the writer read the same clock; the writer thread is made only while the released
// bit is clear.
TLoggerManager::TLoggerManager(IClock& Clock) : FBudget(Clock), FLogWriter(Clock) {
  SetRootPath(ProgramFolder());
  if ((gLoggerFlags.load() & kReleasedBit) == 0)
    FLogThread = std::make_unique<TMessageThread<std::unique_ptr<TLogLine>>>(FLogWriter, TExitMode::ProcessQueued,
                                                                             TWakeMode::Batched, LineQueueOptions());
}

TQueueOptions<std::unique_ptr<TLoggerManager::TLogLine>> TLoggerManager::LineQueueOptions() {
  TQueueOptions<std::unique_ptr<TLogLine>> options;
  options.MaxElements = LogQueueMaxLines;
  options.MaxBytes = LogQueueMaxBytes;
  options.ThreadName = "log";
  // MaxBytes is measured with this size: the line record plus the bytes of both strings.
  options.SizeOf = [](const std::unique_ptr<TLogLine>& Line) {
    return sizeof(TLogLine) + Line->FLogLine.size() + Line->FLogFilename.size();
  };
  // Through this logger itself; not while it is being destroyed (its writer is ending).
  options.ReportDrops = [this](const std::string& Text) {
    // Drop reports go through LogError, so they pass the budget like any line and land in this
    // logger's own files.
    if (!FClosing) LogError("LoggerManager_", Text);
  };
  return options;
}

// Setting the released bit first means a manager made after this one starts no writer until
// ResetLoggerManagerModule clears it. Count lines of every file still refusing are queued before
// the thread ends, so those refusals are reported; FClosing is set before the reset so drop
// reports made meanwhile are not logged.
TLoggerManager::~TLoggerManager() {
  gLoggerFlags.fetch_or(kReleasedBit);
  QueueCountLines(FBudget.TakeAll());
  FClosing = true;
  FLogThread.reset();
}

void TLoggerManager::AddEntry(const std::string& Prefix, const std::string& TaggedText) {
  // A '/' or NUL in the prefix could move the file out of the Logs folder or cut its name short,
  // so such a prefix throws.
  if (Prefix.find('/') != std::string::npos || Prefix.find('\0') != std::string::npos)
    throw Exception("Illegal characters in path.");
  const TDateTime now = Now();
  // The file name is the prefix plus the date as yymmdd, so each day starts a new file; the line
  // begins with the time as hhnnsszzz.
  const std::string file = CombinePath(GetLogPath(), Prefix + FormatDateTime("yymmdd", now) + ".log");
  LogLine(FormatDateTime("hhnnsszzz", now) + " " + TaggedText, file);
}

void TLoggerManager::LogError(const std::string& Prefix, const std::string& Text) {
  // An error goes to the prefix's file and to its Errors_ file, each charged to the budget on its
  // own, so one may be refused while the other is written.
  AddEntry(Prefix, kErrorTag + Text);
  AddEntry(Prefix + "Errors_", kErrorTag + Text);
}

void TLoggerManager::LogError(const TObject* Sender, const std::string& Text) {
  LogError(SenderPrefix(Sender), Text);
}

void TLoggerManager::LogException(const TObject* Sender, const std::exception& E) {
  LogError(Sender, E.what());
  // Exceptions carry no trace of their own: the trace is the road to where it was caught.
  const std::string trace = boost::stacktrace::to_string(boost::stacktrace::stacktrace(1, 64));
  // The trace skips its first frame and holds at most 64; it is logged as a second error line,
  // charged to the budget like the first.
  if (!trace.empty()) LogError(Sender, "Stack trace :\r\n" + trace);
}

void TLoggerManager::LogInfo(const std::string& Prefix, const std::string& Text) {
  AddEntry(Prefix, kInfoTag + Text);
}

void TLoggerManager::LogInfo(const TObject* Sender, const std::string& Text) {
  LogInfo(SenderPrefix(Sender), Text);
}

void TLoggerManager::LogDebug(const std::string& Prefix, const std::string& Text) {
  AddEntry(Prefix, kDebugTag + Text);
}

std::string TLoggerManager::GetLogPath() {
  // Read under FPathLock, since SetRootPath may change the path from another thread.
  std::lock_guard lock(FPathLock);
  return FLogPath;
}

void TLoggerManager::LogLine(const std::string& ALogLine, const std::string& AFilename) {
  // Without a writer thread, a line is dropped before any disk share or budget is charged.
  if (!FLogThread) return;
  const std::string& peer = CurrentLogPeer();
  const size_t bytes = ALogLine.size() + 2;  // with its CR LF
  // A peer's lines share the disk with its copies and readings; the server's own lines,
  // bounded by their part of the budget, go on below the floor, so its lines about the
  // floor are read.
  if (!peer.empty() && !ProcessDiskShares().AdmitIn(ExtractFilePath(AFilename), PeerShare(peer), bytes).Written())
    return;
  std::vector<TLogBudget::TCountLine> due;
  // Count lines come back even when this line is refused, and are queued first, so in their file
  // they come before it.
  const bool admitted = FBudget.Admit(AFilename, peer, bytes, due);
  QueueCountLines(due);
  if (admitted) Queue(ALogLine, AFilename);
}

void TLoggerManager::Queue(const std::string& ALogLine, const std::string& AFilename) {
  if (!FLogThread) return;
  // Counted before the push, so a Flush that starts after this call waits for the line.
  ++FQueued;
  FLogThread->PushElement(std::make_unique<TLogLine>(AFilename, ALogLine, 1));
}

// Count lines skip the disk share and the budget, and carry the ERROR tag with the time they are
// queued.
void TLoggerManager::QueueCountLines(const std::vector<TLogBudget::TCountLine>& Lines) {
  for (const TLogBudget::TCountLine& line : Lines)
    Queue(FormatDateTime("hhnnsszzz", Now()) + " " + kErrorTag + line.Text, line.File);
}

bool TLoggerManager::Flush(uint32_t TimeoutMs) {
  if (!FLogThread) return true;
  // Only lines queued before this point are waited for; the writer is woken, then polled every 2
  // ms until FHandled reaches the target or TimeoutMs passes.
  const uint64_t target = FQueued.load();
  FLogThread->Wake();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  while (FLogWriter.FHandled.load() < target) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool FlushCurrentLogger(uint32_t TimeoutMs) {
  const IPtr<ILogger> logger = CurrentLoggerManager();
  auto* manager = dynamic_cast<TLoggerManager*>(logger.get());
  // Also true when the current logger is not a TLoggerManager, as there is nothing to wait for.
  return !manager || manager->Flush(TimeoutMs);
}

TVerbosityLevel TLoggerManager::GetVerbosityLevel() { return FVerbosityLevel.load(); }

void TLoggerManager::SetVerbosityLevel(TVerbosityLevel Value) { FVerbosityLevel.store(Value); }

// A line is logged when the set level is at least Level; the two overloads below keep the same
// rule.
void TLoggerManager::LogInfo(const std::string& Prefix, const std::string& Text, TVerbosityLevel Level) {
  if (FVerbosityLevel.load() >= Level) LogInfo(Prefix, Text);
}

void TLoggerManager::LogInfo(const TObject* Sender, const std::string& Text, TVerbosityLevel Level) {
  if (FVerbosityLevel.load() >= Level) LogInfo(Sender, Text);
}

void TLoggerManager::LogDebug(const std::string& Prefix, const std::string& Text, TVerbosityLevel Level) {
  if (FVerbosityLevel.load() >= Level) LogDebug(Prefix, Text);
}

void TLoggerManager::SetRootPath(const std::string& Path) {
  // A relative root is taken from the program folder; the Logs folder under it is made first, then
  // both paths are published together under the lock.
  const std::string root = IsRelativePath(Path) ? CombinePath(ProgramFolder(), Path) : Path;
  const std::string logPath = CombinePath(root, "Logs");
  ForceDirectories(logPath);
  std::lock_guard lock(FPathLock);
  FRootPath = root;
  FLogPath = logPath;
}

std::string TLoggerManager::GetRootPath() {
  std::lock_guard lock(FPathLock);
  return FRootPath;
}

IPtr<ILogger> CurrentLoggerManager() { return gLogger.Get(); }

void FreeCurrentLoggerManager() { gLogger.Free(); }

// Frees the logger and clears the released bit, so the next manager made starts a writer again;
// ReleaseCurrentLoggerManager below sets the bit instead.
void ResetLoggerManagerModule() {
  FreeCurrentLoggerManager();
  gLoggerFlags.store(0);
}

void ReleaseCurrentLoggerManager() {
  FreeCurrentLoggerManager();
  gLoggerFlags.fetch_or(kReleasedBit);
}

}  // namespace korva
