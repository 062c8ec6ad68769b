// TSensorData and TChannelData: one set of raw channel readings of a sensor, as a sensor
// client writes them through the SOAP sensor service and as the global sensor manager
// keeps the latest of them.
//
// Ownership: a TSensorData owns the TChannelData objects of its Channels array (a slot
// may be empty). Copying makes a deep copy. Threads: no locks; the sensor manager guards
// the readings it stores.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/Object.h"

namespace korva {

// One raw reading. Note the spelling: ChannelID here, ChannelId in TChannelConfig.
class TChannelData final : public TObject {
 public:
  TChannelData() = default;
  TChannelData(uint16_t ChannelID, uint32_t ChannelData) : FChannelID(ChannelID), FChannelData(ChannelData) {}

  uint16_t ChannelID() const { return FChannelID; }
  void SetChannelID(uint16_t Value) { FChannelID = Value; }
  uint32_t ChannelData() const { return FChannelData; }
  void SetChannelData(uint32_t Value) { FChannelData = Value; }

 private:
  uint16_t FChannelID = 0;
  uint32_t FChannelData = 0;
};

using TChannelDataArray = std::vector<std::unique_ptr<TChannelData>>;

class TSensorData final : public TObject {
 public:
  TSensorData() = default;
  TSensorData(const TSensorData& Other);  // deep copy
  TSensorData& operator=(const TSensorData& Other);
  TSensorData(TSensorData&&) noexcept = default;
  TSensorData& operator=(TSensorData&&) noexcept = default;
  ~TSensorData() override = default;

  std::unique_ptr<TSensorData> Clone() const { return std::make_unique<TSensorData>(*this); }

  TChannelDataArray& Channels() { return FChannels; }
  const TChannelDataArray& Channels() const { return FChannels; }
  int ChannelCount() const { return static_cast<int>(FChannels.size()); }

  // Appends a reading and returns it (owned by this set).
  TChannelData& AddChannel(uint16_t ChannelID, uint32_t ChannelData);
  // The first reading of that channel (empty slots skipped); null when there is none.
  TChannelData* GetChannelData(uint16_t ChannelID) const;

 private:
  TChannelDataArray FChannels;
};

}  // namespace korva
