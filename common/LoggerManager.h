// TLoggerManager: the logger of one deliverable (the server program and each plug-in
// module have their own, with their own writer thread).
//
// Entries go to daily files "<Prefix>yymmdd.log" in the Logs folder below the root
// folder: the time of day as hhnnsszzz, a blank, the level tag and the text, CRLF.
// Errors also go to "<Prefix>Errors_yymmdd.log". A log call only formats the line (time
// and date are taken at the call) and queues it; the writer thread appends it. Any
// thread may log. Lines still queued when the logger is destroyed are written first
// (for at most the queue thread's exit processing time). The queue of lines is bounded
// (LogQueueMax...), and so is what each file, one peer in a file and all files together
// take a minute (TLogBudget: a line beyond is dropped, the drops counted by peer in one
// line of that file once the minute is over). A line counts against the peer of the
// logging thread's TLogPeerScope, taken at the call.
//
// A log file that cannot be written (a Logs folder the service may not write, a full
// disk) loses its lines; the writer says so on standard error (the service's journal):
// at the first failure, with the file and the reason, then while failures go on, and
// once more when lines have been written again for LogRecoveryMs without a failure; at
// most one such line every LogFailureReportMs. A Logs folder removed while the program
// runs is made again at the next line (and said on standard error).
//
// The logger is a singleton per deliverable, made on first use by CurrentLoggerManager.
// Once a logger of the module has been released or destroyed, loggers made later have no
// writer thread and discard their lines (a plug-in logging while it is unloaded starts
// no new thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/LogBudget.h"
#include "common/MessageThread.h"
#include "common/interfaces/ILogger.h"
#include "common/platform/Clock.h"
#include "common/platform/Paths.h"

namespace korva {

// The bounds of the lines waiting for the writer; beyond them the oldest lines are dropped
// and the drop is logged.
constexpr size_t LogQueueMaxLines = 65536;
constexpr size_t LogQueueMaxBytes = 16u << 20;
// While log lines cannot be written, standard error hears of it at most this often (of
// the failures and of their end alike).
constexpr uint32_t LogFailureReportMs = 60000;
// Lines written without a failure for this long end a time of failures (a full disk may
// still take a short line now and then).
constexpr uint32_t LogRecoveryMs = 10000;

// The file prefix of a sender: its class name without a leading 'T', then "_".
std::string SenderPrefix(const TObject* Sender);
// One line on standard error, the service's journal, as "<program>: <Text>": for what must
// reach the journal beside (or instead of) the log files.
void TellStandardError(const std::string& Text);

class TLoggerManager final
    : public TInterfacedObject<Answers<ILogger, ILoggerV2, ILoggerV1>, ILogger> {
 public:
  struct TLogLine {
    TLogLine(std::string AFilename, std::string ALogLine, int RetryCount)
        : FLogLine(std::move(ALogLine)), FLogFilename(std::move(AFilename)), FRetryCount(RetryCount) {}
    std::string FLogLine;
    std::string FLogFilename;
    int FRetryCount;
  };

  // The writer thread's handler: appends one line to its file, which stays open until the
  // queue is empty (or the next line goes elsewhere). Says on standard error when lines
  // cannot be written, and when they can again.
  class TLoggerThread final : public TObject {
   public:
    explicit TLoggerThread(IClock& Clock) : FClock(Clock) {}
    void ProcessElement(std::unique_ptr<TLogLine>& Element);
    void QueueEmptied() { FFile.Close(); }
    // Lines taken so far (written or failed).
    std::atomic<uint64_t> FHandled{0};

   private:
    void Failed(const std::string& FileName, const std::string& Reason);
    void Written();
    // True when standard error may hear from the writer again (LogFailureReportMs).
    bool MayReport() const;
    void Report(const std::string& Text);

    IClock& FClock;
    TFileAppender FFile;
    // The writer thread's own: from the first failure to the recovery told.
    bool FFailing = false;
    bool FReported = false;      // standard error heard of the failures since the last recovery
    bool FHasReported = false;   // standard error heard from the writer at FLastReport
    uint32_t FLastReport = 0;    // ticks
    bool FGood = false;          // lines were written since the last failure, from FGoodSince
    uint32_t FGoodSince = 0;     // ticks
    uint64_t FLost = 0;          // lines lost since the first failure
    uint64_t FLostReported = 0;  // of them, told already
    TDateTime FFailingSince = 0;
  };

  // Times (the budget's minutes, the failure reports' spacing) are read from Clock.
  explicit TLoggerManager(IClock& Clock = SystemClock());
  ~TLoggerManager() override;

  void LogError(const std::string& Prefix, const std::string& Text) override;
  void LogError(const TObject* Sender, const std::string& Text) override;
  // Writes the exception's message as an error of the sender, then the stack trace of
  // the call (the road to where the exception was caught) as a second error entry.
  void LogException(const TObject* Sender, const std::exception& E) override;
  void LogInfo(const std::string& Prefix, const std::string& Text) override;
  void LogInfo(const TObject* Sender, const std::string& Text) override;
  void LogDebug(const std::string& Prefix, const std::string& Text) override;
  std::string GetLogPath() override;
  void LogLine(const std::string& ALogLine, const std::string& AFilename) override;
  TVerbosityLevel GetVerbosityLevel() override;
  void SetVerbosityLevel(TVerbosityLevel Value) override;
  void LogInfo(const std::string& Prefix, const std::string& Text, TVerbosityLevel Level) override;
  void LogInfo(const TObject* Sender, const std::string& Text, TVerbosityLevel Level) override;
  void LogDebug(const std::string& Prefix, const std::string& Text, TVerbosityLevel Level) override;
  // An empty or relative path is taken below the program folder; creates the Logs folder.
  void SetRootPath(const std::string& Path) override;
  std::string GetRootPath() override;

  // True while a writer thread exists (false after the module's logger was released).
  bool HasWriterThread() const { return FLogThread != nullptr; }
  // Waits until every line queued before the call has been taken by the writer, at most
  // TimeoutMs; true when it was. For an exit that runs no clean-up (the platform's stop).
  bool Flush(uint32_t TimeoutMs);

 private:
  void AddEntry(const std::string& Prefix, const std::string& TaggedText);
  void Queue(const std::string& ALogLine, const std::string& AFilename);
  void QueueCountLines(const std::vector<TLogBudget::TCountLine>& Lines);
  TQueueOptions<std::unique_ptr<TLogLine>> LineQueueOptions();

  mutable std::mutex FPathLock;  // guards FRootPath, FLogPath
  std::string FRootPath;
  std::string FLogPath;
  std::atomic<TVerbosityLevel> FVerbosityLevel{TVerbosityLevel::vlNormal};
  std::atomic<uint64_t> FQueued{0};  // lines pushed to the writer
  std::atomic<bool> FClosing{false};  // set by the destructor before the writer ends
  TLogBudget FBudget;
  TLoggerThread FLogWriter;
  // Last: joined before the fields above go. Absent once the module's logger was released.
  std::unique_ptr<TMessageThread<std::unique_ptr<TLogLine>>> FLogThread;
};

// The module's logger, made on first use (and on first use after a release).
IPtr<ILogger> CurrentLoggerManager();

// Writes Text on standard error ("<program>: Text"), the service's journal, the first time
// this module tells Cause; later calls with the same cause write nothing. For failures
// that leave displays dark or orders unseen, which an operator must hear of without
// reading the log files (each is logged as well, by its caller). Any thread.
void TellJournalOnce(const std::string& Cause, const std::string& Text);
// Flush of the module's logger (when it is a TLoggerManager); false when lines remain.
bool FlushCurrentLogger(uint32_t TimeoutMs);
// Drops the module's reference; the logger goes when no other reference remains.
void FreeCurrentLoggerManager();
// FreeCurrentLoggerManager, then marks the module's logger as released: later loggers
// of this module write nothing. Each deliverable's ReleaseLoggerManager export calls it.
void ReleaseCurrentLoggerManager();
// Returns the module to its state at load: no logger, not released. For programs that
// host several logger lifetimes in one process (tests).
void ResetLoggerManagerModule();

}  // namespace korva
