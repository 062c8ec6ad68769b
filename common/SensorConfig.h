// TSensorConfig and TChannelConfig: a drive-lane sensor and its channels, as a sensor
// client registers them through the SOAP sensor service and as the global sensor manager
// keeps them.
//
// Ownership: a TSensorConfig owns the TChannelConfig objects of its Channels array (a slot
// may be empty: a SOAP client can send a nil item). Copying makes a deep copy, so a copy
// kept for storage owns copies of the channels and never shares them with the original.
// Threads: no locks; the sensor manager guards the configurations it stores.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <string>
#include <vector>

#include "common/Object.h"

namespace korva {

// One channel of a sensor. Its value in engineering units is the raw reading times
// Scale plus Offset.
class TChannelConfig final : public TObject {
 public:
  const std::string& ChannelName() const { return FChannelName; }
  void SetChannelName(std::string Value) { FChannelName = std::move(Value); }
  uint16_t ChannelId() const { return FChannelId; }
  void SetChannelId(uint16_t Value) { FChannelId = Value; }
  uint32_t MinValue() const { return FMinValue; }
  void SetMinValue(uint32_t Value) { FMinValue = Value; }
  uint32_t MaxValue() const { return FMaxValue; }
  void SetMaxValue(uint32_t Value) { FMaxValue = Value; }
  double Scale() const { return FScale; }
  void SetScale(double Value) { FScale = Value; }
  double Offset() const { return FOffset; }
  void SetOffset(double Value) { FOffset = Value; }

  // Raw reading in engineering units (the raw value is unsigned).
  double ScaledValue(uint32_t Raw) const { return static_cast<double>(Raw) * FScale + FOffset; }

 private:
  uint32_t FMinValue = 0;
  uint32_t FMaxValue = 0;
  uint16_t FChannelId = 0;
  double FScale = 0;
  double FOffset = 0;
  std::string FChannelName;
};

using TChannelConfigArray = std::vector<std::unique_ptr<TChannelConfig>>;

class TSensorConfig final : public TObject {
 public:
  TSensorConfig() = default;
  TSensorConfig(const TSensorConfig& Other);  // deep copy
  TSensorConfig& operator=(const TSensorConfig& Other);
  TSensorConfig(TSensorConfig&&) noexcept = default;
  TSensorConfig& operator=(TSensorConfig&&) noexcept = default;
  ~TSensorConfig() override = default;

  std::unique_ptr<TSensorConfig> Clone() const { return std::make_unique<TSensorConfig>(*this); }

  const std::string& SensorName() const { return FSensorName; }
  void SetSensorName(std::string Value) { FSensorName = std::move(Value); }
  const std::string& SensorKey() const { return FSensorKey; }
  void SetSensorKey(std::string Value) { FSensorKey = std::move(Value); }
  TChannelConfigArray& Channels() { return FChannels; }
  const TChannelConfigArray& Channels() const { return FChannels; }
  int ChannelCount() const { return static_cast<int>(FChannels.size()); }

  // Appends a channel and returns it (owned by this configuration).
  TChannelConfig& AddChannel(const std::string& Name, uint16_t Id, double Scale = 1, double Offset = 0);
  // The first channel with that id (empty slots skipped); null when there is none. Walks
  // the channels: to look up many ids, take ChannelIndex once.
  TChannelConfig* GetChannelConfig(uint16_t ChannelId) const;
  // The channels by id, each the one GetChannelConfig gives, made in time linear in the
  // channels; valid while the configuration's channels stay as they are.
  std::unordered_map<uint16_t, const TChannelConfig*> ChannelIndex() const;

 private:
  std::string FSensorName;
  std::string FSensorKey;
  TChannelConfigArray FChannels;
};

}  // namespace korva
