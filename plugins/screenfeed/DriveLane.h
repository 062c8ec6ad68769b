// TDriveLane: the drive-through lane's busy state, computed from the channel values of one
// sensor by a formula and an ordered list of rules from the plug-in's settings.
//
// The formula is arithmetic over the sensor's channels: every channel name (a whole
// identifier, any case: "Loop1" never touches "Loop10") stands for the channel's raw value,
// and "sum(*)" for the sum of all channels. Each rule is name=condition, where "Value"
// stands for the formula's result; the first rule whose condition is above 0 names the
// state; when none does, the state is the value itself ("7").
//
// Threads: EvaluateDriveLane runs on the host's notification thread, one sensor notification
// at a time; LoadDriveLaneSettings runs on the main thread at configuration; DriveLaneState
// is read by request threads. Busy notifications are POSTed by a worker of their own
// (QueueBusyNotification), so a receiver that never answers holds up no sensor or order
// notification; the worker is the last member and is joined first. FSync guards the settings snapshot and the state, so an
// evaluation sees either the old settings or the new ones, never a mix. No call-out
// (sensor manager, log, HTTP) happens under FSync.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/MessageThread.h"
#include "common/SensorConfig.h"

namespace korva {

class IGlobalSensorManager;

// The settings of configuration "Sensors", section "DriveLaneLoads".
struct TDriveLaneSettings {
  std::string SensorName{};  // the lane sensor's key; empty: no drive lane
  std::string Formula = "sum(*)";
  std::vector<std::string> Rules{};  // name=condition lines, in configuration order
  std::string NotifyURL{};           // empty: no busy notification
};

class TDriveLane {
 public:
  using TLogLine = std::function<void(const std::string& Line)>;

  // The busy notification waits this long for the receiver at most.
  static constexpr int kNotifyTimeoutMs = 5000;
  // Notifications waiting for the worker; a state change beyond them is not posted.
  static constexpr int kMaxQueuedNotifications = 64;

  // Log receives the evaluation's trace lines; may be empty.
  explicit TDriveLane(TLogLine Log = {});

  // Empty SensorName: no sensor is the lane's any more (the other settings of an earlier
  // configuration stay but are unused). Otherwise every setting is replaced.
  void LoadDriveLaneSettings(const TDriveLaneSettings& Settings);
  // Replaces the rules by the name=condition lines of List; lines without '=' are dropped.
  void SetDriveLaneRules(const std::vector<std::string>& List);

  // True when SensorKey is the lane's sensor and the lane state changed (a change of case
  // only is no change); the new state is then DriveLaneState. Reads the sensor's
  // configuration and raw channel values from Manager. Throws korva::Exception when a rule
  // cannot be evaluated or a channel named outside "sum(*)" cannot be read, and passes on
  // the manager's failures; the state is unchanged then.
  bool EvaluateDriveLane(const std::string& SensorKey, IGlobalSensorManager& Manager);
  // The state for an expanded formula: a formula that cannot be evaluated counts 0; a rule
  // that cannot be evaluated throws.
  std::string EvaluateLaneRules(const std::string& Formula) const;

  std::string DriveLaneState() const;
  std::string DriveLaneNotifyURL() const;

  // POSTs BusyNotificationBody(State) to the notify URL within kNotifyTimeoutMs and logs
  // the reply's body, whatever its status. Throws korva::Exception when the request fails
  // (no connection, no reply in time). Nothing happens without a notify URL.
  void SendBusyNotification(const std::string& State);
  // Hands State to the notification worker, which sends it (SendBusyNotification) and
  // logs a failure as "Drive lane notification failed. Reason : " + message. Returns at
  // once; false (logged) when kMaxQueuedNotifications are already waiting.
  bool QueueBusyNotification(const std::string& State);

  // The formula with its blanks removed (one kept between two identifier characters, so
  // "Loop1 and Loop2" stays readable), each channel name replaced by its raw value and
  // "sum(*)" by "( + v1 + v2 ...)". ReadRaw(channel id) may throw: outside "sum(*)" that
  // ends the expansion, with "sum(*)" the channel counts 0.
  static std::string ExpandFormula(const std::string& Formula, const TChannelConfigArray& Channels,
                                   const std::function<uint32_t(uint16_t ChannelId)>& ReadRaw);
  // Every occurrence of Name in Text (any case) that is not part of a longer identifier.
  static std::string ReplaceIdentifier(const std::string& Text, const std::string& Name,
                                       const std::string& Value);
  // Value in the general format with up to 15 significant digits: 3, 2.5, 0.3, 1E-5.
  static std::string FormatValue(double Value);
  // "Full" and "Heavy" (any case) are busy.
  static bool IsBusyState(const std::string& State);
  // {"DriveThruBusyStatus":"True"} or {"DriveThruBusyStatus":"False"}.
  static std::string BusyNotificationBody(const std::string& State);

 private:
  using TRules = std::vector<std::pair<std::string, std::string>>;  // name, condition, in order

  struct TLaneConfig {
    std::string SensorKey{};  // empty: no lane sensor
    std::string Formula{};
    TRules Rules{};
    std::string NotifyURL{};
  };

  // The name=condition lines of List as (name, condition); lines without '=' are dropped.
  static TRules ParseRules(const std::vector<std::string>& List);
  std::shared_ptr<const TLaneConfig> Config() const;
  // EvaluateLaneRules with the rules of Config, the snapshot the caller works with.
  std::string EvaluateRules(const TLaneConfig& Config, const std::string& Formula) const;
  void Log(const std::string& Line) const;

  const TLogLine FLog;
  mutable std::mutex FSync;  // guards FConfig and FDriveLaneState
  std::shared_ptr<const TLaneConfig> FConfig;
  std::string FDriveLaneState;  // empty until the first evaluation
  TMessageThread<std::string> FNotifier;  // last: joined before the members it uses
};

}  // namespace korva
