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
// notification; the plug-in's stop (StopNotifications) ends the POST in progress at once
// and drops those waiting, so such a receiver holds up no stop either. The worker is the
// last member and is joined first, after the destructor has stopped the notifications.
// FSync guards the settings snapshot and the state, so an evaluation sees either the old
// settings or the new ones, never a mix; FSendSync guards the notifications' stop. No
// call-out (sensor manager, log, HTTP) happens under either; a stop only requests the stop
// of the POST in progress (its std::stop_source) under FSendSync.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/MessageThread.h"
#include "common/SensorConfig.h"
#include "common/platform/Mutex.h"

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
  ~TDriveLane();
  TDriveLane(const TDriveLane&) = delete;
  TDriveLane& operator=(const TDriveLane&) = delete;

  // Empty SensorName: no sensor is the lane's any more (the other settings of an earlier
  // configuration stay but are unused). Otherwise every setting is replaced.
  void LoadDriveLaneSettings(const TDriveLaneSettings& Settings) EXCLUDES(FSync);
  // Replaces the rules by the name=condition lines of List; lines without '=' are dropped.
  void SetDriveLaneRules(const std::vector<std::string>& List) EXCLUDES(FSync);

  // True when SensorKey is the lane's sensor and the lane state changed (a change of case
  // only is no change); the new state is then DriveLaneState. Reads the sensor's
  // configuration and raw channel values from Manager. Throws korva::Exception when a rule
  // cannot be evaluated or a channel named outside "sum(*)" cannot be read, and passes on
  // the manager's failures; the state is unchanged then.
  bool EvaluateDriveLane(const std::string& SensorKey, IGlobalSensorManager& Manager) EXCLUDES(FSync);
  // The state for an expanded formula: a formula that cannot be evaluated counts 0; a rule
  // that cannot be evaluated throws.
  std::string EvaluateLaneRules(const std::string& Formula) const;

  std::string DriveLaneState() const EXCLUDES(FSync);
  // The key of the lane's sensor (setting SensorName); empty when there is none.
  std::string LaneSensorKey() const EXCLUDES(FSync);
  std::string DriveLaneNotifyURL() const EXCLUDES(FSync);

  // POSTs BusyNotificationBody(State) to the notify URL within kNotifyTimeoutMs and logs
  // the reply's body, whatever its status. Throws korva::Exception when the request fails
  // (no connection, no reply in time, a stop requested of Stop). Nothing happens without a
  // notify URL.
  void SendBusyNotification(const std::string& State, const std::stop_token& Stop = {});
  // Hands State to the notification worker, which sends it (SendBusyNotification) and
  // logs a failure as "Drive lane notification failed. Reason : " + message. Returns at
  // once; false (logged) when kMaxQueuedNotifications are already waiting.
  bool QueueBusyNotification(const std::string& State) EXCLUDES(FSendSync);
  // The plug-in's stop: the notification being sent ends at once (its failure is logged)
  // and those queued until now are dropped unsent. Returns without waiting for the worker.
  void StopNotifications() EXCLUDES(FSendSync);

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
  std::shared_ptr<const TLaneConfig> Config() const EXCLUDES(FSync);
  // EvaluateLaneRules with the rules of Config, the snapshot the caller works with.
  std::string EvaluateRules(const TLaneConfig& Config, const std::string& Formula) const;
  void Log(const std::string& Line) const;

  // A queued notification: the state, and the stops before it was queued (one queued
  // before a stop is dropped).
  struct TNotification {
    std::string State;
    uint64_t Stops = 0;
  };

  // The worker's handler: sends Notification unless a stop came after it was queued.
  void Send(const TNotification& Notification) EXCLUDES(FSendSync);

  const TLogLine FLog;
  mutable TMutex FSync;  // guards FConfig and FDriveLaneState
  std::shared_ptr<const TLaneConfig> FConfig GUARDED_BY(FSync);
  std::string FDriveLaneState GUARDED_BY(FSync);  // empty until the first evaluation
  TMutex FSendSync;                                   // guards FStops and FSending
  uint64_t FStops GUARDED_BY(FSendSync) = 0;          // StopNotifications calls so far
  // The stop of the notification being sent; without a stop state when none is.
  std::stop_source FSending GUARDED_BY(FSendSync) = std::stop_source(std::nostopstate);
  TMessageThread<TNotification> FNotifier;  // last: joined before the members it uses
};

}  // namespace korva
