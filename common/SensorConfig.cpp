/*
 * Implements the deep copy and the channel lookups of a sensor configuration. Copying clones each
 * channel and keeps empty slots empty, and every lookup skips those slots.
 */
#include "common/SensorConfig.h"

namespace korva {

TSensorConfig::TSensorConfig(const TSensorConfig& Other)
    : TObject(Other), FSensorName(Other.FSensorName), FSensorKey(Other.FSensorKey) {
  FChannels.reserve(Other.FChannels.size());
  for (const auto& channel : Other.FChannels)
    FChannels.push_back(channel ? std::make_unique<TChannelConfig>(*channel) : nullptr);
}

TSensorConfig& TSensorConfig::operator=(const TSensorConfig& Other) {
  // Builds a full deep copy first and then move-assigns it, so a copy that throws leaves this
  // object unchanged.
  if (this != &Other) *this = TSensorConfig(Other);
  return *this;
}

TChannelConfig& TSensorConfig::AddChannel(const std::string& Name, uint16_t Id, double Scale, double Offset) {
  auto channel = std::make_unique<TChannelConfig>();
  channel->SetChannelName(Name);
  channel->SetChannelId(Id);
  channel->SetScale(Scale);
  channel->SetOffset(Offset);
  FChannels.push_back(std::move(channel));
  // The reference stays valid when the vector reallocates, because the channel lives on the heap.
  return *FChannels.back();
}

TChannelConfig* TSensorConfig::GetChannelConfig(uint16_t ChannelId) const {
  for (const auto& channel : FChannels)
    if (channel && channel->ChannelId() == ChannelId) return channel.get();
  return nullptr;
}

std::unordered_map<uint16_t, const TChannelConfig*> TSensorConfig::ChannelIndex() const {
  std::unordered_map<uint16_t, const TChannelConfig*> index;
  index.reserve(FChannels.size());
  for (const auto& channel : FChannels)
    if (channel) index.try_emplace(channel->ChannelId(), channel.get());
  return index;
}

}  // namespace korva
