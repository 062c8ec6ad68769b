/*
 * Computes the drive lane's state from one sensor's raw channel values and posts busy
 * notifications from a worker thread. EvaluateDriveLane takes one settings snapshot through Config
 * and reads every channel value with a single manager call. ExpandFormula then writes those values
 * into the formula text, and EvaluateRules evaluates that text and the rules in order; the
 * resulting state is stored under FSync. A settings change builds a modified copy of TLaneConfig
 * and swaps the shared pointer. QueueBusyNotification tags each state with the current stop count,
 * and Send drops any notification tagged before a later StopNotifications.
 */
#include "plugins/screenfeed/DriveLane.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/Object.h"
#include "common/SensorConfigReadGuard.h"
#include "common/TextUtils.h"
#include "common/http/HttpClient.h"
#include "plugins/screenfeed/ExpressionEvaluator.h"

namespace korva {

namespace {

constexpr std::string_view kSumAll = "sum(*)";

// Only ASCII letters, digits and '_' count; any other byte, including a non-ASCII one, is a
// boundary.
bool IsIdentifierChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Every occurrence of Pattern (any case) replaced by Value; with WholeIdentifier only those
// not touching an identifier character on either side.
std::string Replace(const std::string& Text, std::string_view Pattern, const std::string& Value,
                    bool WholeIdentifier) {
  // With an empty pattern, pos would advance by zero on each match and the loop would never end.
  if (Pattern.empty()) return Text;
  std::string result;
  size_t pos = 0;
  while (pos < Text.size()) {
    // For Replace("Loop1+Loop10", "loop1", v, true), position 0 matches because '+' follows it.
    // Position 6 does not match because '0' follows it.
    const bool match = Text.size() - pos >= Pattern.size() &&
                       SameText(std::string_view(Text).substr(pos, Pattern.size()), Pattern) &&
                       (!WholeIdentifier ||
                        ((pos == 0 || !IsIdentifierChar(Text[pos - 1])) &&
                         (pos + Pattern.size() == Text.size() ||
                          !IsIdentifierChar(Text[pos + Pattern.size()]))));
    if (match) {
      result += Value;
      // The scan resumes after the match, so text that came from Value is never scanned again,
      // even when Value contains Pattern.
      pos += Pattern.size();
    } else {
      result += Text[pos++];
    }
  }
  return result;
}

// The formula trimmed, with every blank removed: "1 0" reads 10, and word operators need
// parentheses around their operands ("(Loop1)and(Loop2)"), since "Loop1 and Loop2" becomes
// the one unknown name "Loop1andLoop2".
std::string WithoutBlanks(const std::string& Text) {
  std::string result = Trim(Text);
  std::erase(result, ' ');
  return result;
}

}  // namespace

// FConfig starts as an empty snapshot, so Config() never returns null and the copies made in
// LoadDriveLaneSettings always have a source.
TDriveLane::TDriveLane(TLogLine Log)
    : FLog(std::move(Log)),
      FConfig(std::make_shared<TLaneConfig>()),
      FNotifier("DriveLaneNotifier", [this](TNotification& Notification) { Send(Notification); },
                TExitMode::DisposeQueued, TWakeMode::OnPush, QueueOptionsNamed<TNotification>("lane-notify")) {}

// StopNotifications bumps FStops and cancels the POST in progress before any member is destroyed,
// so the worker joined afterwards has no send left to wait on.
TDriveLane::~TDriveLane() { StopNotifications(); }

void TDriveLane::Send(const TNotification& Notification) {
  std::stop_token stop;
  {
    TLockGuard lock(FSendSync);
    // Stops was taken at queue time, so any StopNotifications since then makes the two counts
    // differ.
    if (Notification.Stops != FStops) return;  // queued before a stop
    // Each send gets a fresh stop source, so a stop requested for an earlier POST cannot cancel
    // this one.
    FSending = std::stop_source();
    stop = FSending.get_token();
  }
  // The failure is only logged, so the worker goes on with the next queued notification.
  try {
    SendBusyNotification(Notification.State, stop);
  } catch (const std::exception& e) {
    Log(std::string("Drive lane notification failed. Reason : ") + e.what());
  }
  TLockGuard lock(FSendSync);
  // A source without stop state makes a StopNotifications between sends request nothing.
  FSending = std::stop_source(std::nostopstate);
}

void TDriveLane::StopNotifications() {
  TLockGuard lock(FSendSync);
  // The increment makes every notification queued so far mismatch in Send.
  ++FStops;
  FSending.request_stop();
}

void TDriveLane::Log(const std::string& Line) const {
  if (FLog) FLog(Line);
}

std::shared_ptr<const TDriveLane::TLaneConfig> TDriveLane::Config() const {
  TLockGuard lock(FSync);
  return FConfig;
}

TDriveLane::TRules TDriveLane::ParseRules(const std::vector<std::string>& List) {
  TRules rules;
  for (const std::string& line : List) {
    // The split is at the first '=', so the condition may contain '='. For example,
    // "Full=Value>=10" gives ("Full", "Value>=10"). Neither part is trimmed.
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    rules.emplace_back(line.substr(0, equals), line.substr(equals + 1));
  }
  return rules;
}

// Settings are replaced by a whole new snapshot, so an evaluation running meanwhile works
// with the old formula and rules or the new ones, never with a mix.
void TDriveLane::LoadDriveLaneSettings(const TDriveLaneSettings& Settings) {
  // Parsing happens before the lock is taken, which keeps FSync held only for the copy and the
  // swap.
  TRules rules = ParseRules(Settings.Rules);
  TLockGuard lock(FSync);
  // The copy keeps every field not assigned below. With an empty SensorName, only SensorKey
  // changes.
  auto config = std::make_shared<TLaneConfig>(*FConfig);
  config->SensorKey = Settings.SensorName;
  if (!Settings.SensorName.empty()) {
    config->Formula = Settings.Formula;
    config->Rules = std::move(rules);
    config->NotifyURL = Settings.NotifyURL;
  }
  FConfig = std::move(config);
}

void TDriveLane::SetDriveLaneRules(const std::vector<std::string>& List) {
  TRules rules = ParseRules(List);
  TLockGuard lock(FSync);
  auto config = std::make_shared<TLaneConfig>(*FConfig);
  config->Rules = std::move(rules);
  FConfig = std::move(config);
}

std::string TDriveLane::DriveLaneState() const {
  TLockGuard lock(FSync);
  return FDriveLaneState;
}

std::string TDriveLane::DriveLaneNotifyURL() const { return Config()->NotifyURL; }

std::string TDriveLane::ReplaceIdentifier(const std::string& Text, const std::string& Name,
                                          const std::string& Value) {
  return Replace(Text, Name, Value, true);
}

std::string TDriveLane::ExpandFormula(const std::string& Formula,
                                      const TChannelConfigArray& Channels,
                                      const std::function<uint32_t(uint16_t ChannelId)>& ReadRaw) {
  std::string f = WithoutBlanks(Formula);
  // The check is case-insensitive, since Replace uses SameText. "SUM(*)/2" counts as a sum
  // formula.
  const bool sumAll = Replace(f, kSumAll, "", false) != f;
  // With channels valued 3 and 4, the sum text becomes "( + 3 + 4)".
  std::string sum = "(";
  std::vector<std::pair<std::string, std::string>> values;
  for (const auto& channel : Channels) {
    // Null channel entries are left out of both the sum and the name replacements.
    if (!channel) continue;
    std::string value;
    if (sumAll) {
      try {
        value = std::to_string(ReadRaw(channel->ChannelId()));
      } catch (const std::exception&) {
        value = "0";
      }
      sum += " + " + value;
    } else {
      // Outside sum(*), a read failure propagates out of ExpandFormula.
      value = std::to_string(ReadRaw(channel->ChannelId()));
    }
    values.emplace_back(channel->ChannelName(), std::move(value));
  }
  // "sum(*)" first: its text holds numbers only, so no channel name can match inside it,
  // and a channel called "sum" cannot break it apart.
  if (sumAll) f = Replace(f, kSumAll, sum + ")", false);
  for (const auto& [name, value] : values) f = ReplaceIdentifier(f, name, value);
  return f;
}

std::string TDriveLane::FormatValue(double Value) {
  // -0.0 compares equal to 0, and the assignment stores +0.
  if (Value == 0) Value = 0;  // no "-0"
  char buffer[40];
  // %.15G gives up to 15 significant digits, an upper-case 'E' and no trailing zeros. For example,
  // 0.00001 gives "1E-05".
  std::snprintf(buffer, sizeof buffer, "%.15G", Value);
  std::string text = buffer;
  // "1E-05" -> "1E-5", "1E+15" -> "1E15".
  const size_t e = text.find('E');
  if (e == std::string::npos) return text;
  std::string exponent = text.substr(e + 1);
  std::string sign;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    if (exponent[0] == '-') sign = "-";
    exponent.erase(0, 1);
  }
  // This strips the exponent's leading zeros but keeps its last digit. "05" becomes "5", "00"
  // becomes "0", and "15" is untouched.
  exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
  return text.substr(0, e + 1) + sign + exponent;
}

std::string TDriveLane::EvaluateLaneRules(const std::string& Formula) const {
  // Config() is read once, so the rules used all come from one snapshot.
  return EvaluateRules(*Config(), Formula);
}

std::string TDriveLane::EvaluateRules(const TLaneConfig& Config, const std::string& Formula) const {
  Log("Start evaluate formula " + Formula);
  const TExpressionEvaluator evaluator;
  double value = 0;
  // An unevaluable formula counts as 0, and the rules are still tried against that value.
  try {
    value = evaluator.Evaluate(Formula);
  } catch (const std::exception&) {
    value = 0;
  }
  char line[64];
  std::snprintf(line, sizeof line, "Formula result: %.2f", value);
  Log(line);
  const std::string valueText = FormatValue(value);
  for (const auto& [name, condition] : Config.Rules) {
    // "Value" is replaced in any case, even inside longer names, and an evaluator error here
    // propagates. With value 12 and rules Full=Value>10 and Heavy=Value>5, the first condition
    // reads "12>10", so the state is "Full".
    if (evaluator.Evaluate(Replace(condition, "Value", valueText, false)) > 0) {
      Log("Lane evaluation result: " + name);
      return name;
    }
  }
  // The process's decimal separator is the point, so the text is FormatValue's.
  return valueText;
}

bool TDriveLane::EvaluateDriveLane(const std::string& SensorKey, IGlobalSensorManager& Manager) {
  const std::shared_ptr<const TLaneConfig> config = Config();
  // In this case nothing is read from the manager and the state stays as it is.
  if (config->SensorKey.empty() || SensorKey != config->SensorKey || config->Formula.empty())
    return false;
  Log("Start evaluate base formula " + config->Formula);
  std::string f;
  {
    // The guard's scope ends before EvaluateRules runs and FSync is taken, so rule evaluation
    // holds no sensor guard.
    TSensorConfigReadGuard sensor(Manager, SensorKey);
    if (!sensor) return false;
    // The values of every channel at once: a wide sensor costs one read, not one per channel.
    std::vector<uint16_t> ids;
    for (const auto& channel : sensor->Channels())
      if (channel) ids.push_back(channel->ChannelId());
    std::unordered_map<uint16_t, uint32_t> values;
    std::exception_ptr unreadable;
    try {
      const std::vector<uint32_t> read = Manager.ReadRawChannelValues(SensorKey, ids);
      // read[i] pairs with ids[i] by position. For a duplicated id, try_emplace keeps the first
      // value.
      for (size_t i = 0; i < ids.size(); ++i) values.try_emplace(ids[i], read[i]);
    } catch (const std::exception&) {
      // The failure is kept rather than thrown, so with sum(*) every channel counts as 0. The
      // lambda rethrows it for each channel read.
      unreadable = std::current_exception();
    }
    f = ExpandFormula(Trim(config->Formula), sensor->Channels(), [&](uint16_t ChannelId) {
      if (unreadable) std::rethrow_exception(unreadable);
      return values.at(ChannelId);
    });
  }
  const std::string state = EvaluateRules(*config, f);
  TLockGuard lock(FSync);
  // The comparison ignores case: "full" after "Full" returns false and keeps the stored text.
  if (SameText(state, FDriveLaneState)) return false;
  FDriveLaneState = state;
  return true;
}

std::string TDriveLane::LaneSensorKey() const { return Config()->SensorKey; }

bool TDriveLane::IsBusyState(const std::string& State) {
  return SameText(State, "Full") || SameText(State, "Heavy");
}

std::string TDriveLane::BusyNotificationBody(const std::string& State) {
  nlohmann::ordered_json body;
  body["DriveThruBusyStatus"] = IsBusyState(State) ? "True" : "False";
  return body.dump();
}

void TDriveLane::SendBusyNotification(const std::string& State, const std::stop_token& Stop) {
  const std::string url = DriveLaneNotifyURL();
  // Without a URL, nothing is sent and no exception is raised.
  if (url.empty()) return;
  THttpClientRequest request;
  request.Method = "POST";
  request.Url = url;
  request.Body = BusyNotificationBody(State);
  request.ContentType = "application/json";
  request.Timeout = std::chrono::milliseconds(kNotifyTimeoutMs);
  // The token lets StopNotifications cancel the request through FSending.
  request.Stop = Stop;
  const THttpClientResponse response = HttpRequest(request);
  // The reply is only logged: an error status of the receiver changes nothing.
  Log(response.Body);
}

}  // namespace korva

namespace korva {

bool TDriveLane::QueueBusyNotification(const std::string& State) {
  // The queue size is checked before the stop count is taken; a full queue drops the state rather
  // than blocking the caller.
  if (FNotifier.QueueSize() >= kMaxQueuedNotifications) {
    Log("Drive lane notification dropped (too many waiting): " + State);
    return false;
  }
  uint64_t stops = 0;
  {
    TLockGuard lock(FSendSync);
    // The count is read under FSendSync, the same lock under which Send compares it.
    stops = FStops;
  }
  FNotifier.PushElement({State, stops});
  return true;
}

}  // namespace korva
