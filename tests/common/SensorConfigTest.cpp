/*
 * Tests TSensorConfig and TSensorData. Lookups by channel id return the first match and pass over
 * null slots. Clone and the copy constructor make deep copies that outlive the original.
 * ScaledValue reads a raw value as unsigned.
 */
#include <gtest/gtest.h>

#include "common/SensorConfig.h"
#include "common/SensorData.h"

namespace korva {
namespace {

TEST(SensorConfigTest, GetChannelConfigFindsTheFirstOfAnIdAndSkipsEmptySlots) {
  TSensorConfig config;
  EXPECT_EQ(config.ChannelCount(), 0);
  EXPECT_EQ(config.GetChannelConfig(1), nullptr);

  // A null slot counts toward ChannelCount (4 below), but lookups skip it.
  config.Channels().push_back(nullptr);
  TChannelConfig& first = config.AddChannel("loop", 1);
  config.AddChannel("loop again", 1);
  config.AddChannel("door", 2);
  EXPECT_EQ(config.ChannelCount(), 4);
  // Id 1 appears twice, and the first one added is the one returned.
  EXPECT_EQ(config.GetChannelConfig(1), &first);
  EXPECT_EQ(config.GetChannelConfig(2)->ChannelName(), "door");
  EXPECT_EQ(config.GetChannelConfig(3), nullptr);
}

TEST(SensorConfigTest, CopyOwnsCopiesOfTheChannels) {
  auto original = std::make_unique<TSensorConfig>();
  original->SetSensorKey("lane1");
  original->SetSensorName("Lane one");
  // 4294967295 is the largest 32-bit unsigned value, and it must come through the copy unchanged.
  original->AddChannel("loop", 7, 0.5, -10).SetMaxValue(4294967295u);
  original->Channels().push_back(nullptr);

  const std::unique_ptr<TSensorConfig> copy = original->Clone();
  ASSERT_EQ(copy->ChannelCount(), 2);
  EXPECT_NE(copy->Channels()[0].get(), original->Channels()[0].get());
  // A null slot is copied as null and still counts, so the count is 2.
  EXPECT_EQ(copy->Channels()[1], nullptr);
  original.reset();  // the copy must not depend on the original's channels
  const TChannelConfig* channel = copy->GetChannelConfig(7);
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(copy->SensorKey(), "lane1");
  EXPECT_EQ(copy->SensorName(), "Lane one");
  EXPECT_EQ(channel->ChannelName(), "loop");
  EXPECT_EQ(channel->MaxValue(), 4294967295u);
  EXPECT_EQ(channel->Scale(), 0.5);
  EXPECT_EQ(channel->Offset(), -10);
}

TEST(SensorConfigTest, ScaledValueTakesTheRawValueAsUnsigned) {
  TChannelConfig channel;
  channel.SetScale(0.5);
  channel.SetOffset(-10);
  // Worked: 4294967295 × 0.5 - 10 = 2147483637.5. Reading the same bits as a signed -1 would give
  // -10.5.
  EXPECT_DOUBLE_EQ(channel.ScaledValue(4294967295u), 2147483637.5);
}

TEST(SensorDataTest, CopyIsDeepAndLookupFindsTheFirstReading) {
  auto original = std::make_unique<TSensorData>();
  original->AddChannel(1, 10);
  original->AddChannel(1, 11);
  original->AddChannel(2, 20);
  const TSensorData copy = *original;
  // The copy keeps 10 after the original's first reading is changed to 99 and the original is
  // destroyed.
  original->Channels()[0]->SetChannelData(99);
  original.reset();
  ASSERT_EQ(copy.ChannelCount(), 3);
  EXPECT_EQ(copy.GetChannelData(1)->ChannelData(), 10u);
  EXPECT_EQ(copy.GetChannelData(2)->ChannelData(), 20u);
  EXPECT_EQ(copy.GetChannelData(3), nullptr);
}

}  // namespace
}  // namespace korva
