/*
 * Implements deep copying and lookup for one set of channel readings; a copy clones each reading
 * and keeps empty slots null.
 */
#include "common/SensorData.h"

namespace korva {

TSensorData::TSensorData(const TSensorData& Other) : TObject(Other) {
  FChannels.reserve(Other.FChannels.size());
  for (const auto& channel : Other.FChannels)
    FChannels.push_back(channel ? std::make_unique<TChannelData>(*channel) : nullptr);
}

TSensorData& TSensorData::operator=(const TSensorData& Other) {
  if (this != &Other) *this = TSensorData(Other);
  return *this;
}

TChannelData& TSensorData::AddChannel(uint16_t ChannelID, uint32_t ChannelData) {
  FChannels.push_back(std::make_unique<TChannelData>(ChannelID, ChannelData));
  return *FChannels.back();
}

TChannelData* TSensorData::GetChannelData(uint16_t ChannelID) const {
  // This is a linear scan where the first match wins: if channel 3 appears twice, the earlier
  // reading is returned.
  for (const auto& channel : FChannels)
    if (channel && channel->ChannelID() == ChannelID) return channel.get();
  return nullptr;
}

}  // namespace korva
