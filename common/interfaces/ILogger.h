// The logger of a deliverable, as every component reaches it (LoggerManager.h).
// ILoggerV1 holds the first eight operations, ILoggerV2 adds the verbosity level and the
// level-filtered calls, ILogger adds the root folder.
//
// Threads: every operation from any thread, also while the caller holds its own locks:
// a log call formats the line and queues it under the writer thread's queue lock only
// (the innermost lock of the system), it never waits for the disk and never calls out.
// The logger is the last singleton a module releases, so components may log while they
// stop. A prefix with a path separator throws (Exception) to the caller.
#pragma once

#include <exception>
#include <string>

#include "common/Interface.h"

namespace korva {

enum class TVerbosityLevel : int { vlNormal = 0, vlDetailed = 1, vlInformational = 2, vlDebug = 3 };

class ILoggerV1 : public IInterface {
 public:
  static constexpr TGUID IID = MakeGUID("{3E9B3920-A07D-4E61-A26E-4D7083D917BB}");
  virtual void LogError(const std::string& Prefix, const std::string& Text) = 0;
  virtual void LogError(const TObject* Sender, const std::string& Text) = 0;
  virtual void LogException(const TObject* Sender, const std::exception& E) = 0;
  virtual void LogInfo(const std::string& Prefix, const std::string& Text) = 0;
  virtual void LogInfo(const TObject* Sender, const std::string& Text) = 0;
  virtual void LogDebug(const std::string& Prefix, const std::string& Text) = 0;
  virtual std::string GetLogPath() = 0;
  virtual void LogLine(const std::string& ALogLine, const std::string& AFilename) = 0;

 protected:
  ~ILoggerV1() = default;
};

class ILoggerV2 : public ILoggerV1 {
 public:
  static constexpr TGUID IID = MakeGUID("{C978CC36-E20B-4EF2-BA69-7312770B1481}");
  using ILoggerV1::LogDebug;
  using ILoggerV1::LogInfo;
  virtual TVerbosityLevel GetVerbosityLevel() = 0;
  virtual void SetVerbosityLevel(TVerbosityLevel Value) = 0;
  virtual void LogInfo(const std::string& Prefix, const std::string& Text, TVerbosityLevel Level) = 0;
  virtual void LogInfo(const TObject* Sender, const std::string& Text, TVerbosityLevel Level) = 0;
  virtual void LogDebug(const std::string& Prefix, const std::string& Text, TVerbosityLevel Level) = 0;

 protected:
  ~ILoggerV2() = default;
};

class ILogger : public ILoggerV2 {
 public:
  static constexpr TGUID IID = MakeGUID("{FB16AB7B-6D16-455C-86C4-344E4EBDEEBB}");
  virtual void SetRootPath(const std::string& Path) = 0;
  virtual std::string GetRootPath() = 0;

 protected:
  ~ILogger() = default;
};

}  // namespace korva
