/*
 * Describes the four sensor contract structs and their two channel arrays as SOAP types, each
 * member bound to its name, schema type and setter, and reads sensor records through them. Reading
 * runs from an XML node, through RootElement to the element that holds the members, through
 * TSoapReader to a TSoapValue read against the sensor type, and into a new object that FromValue
 * fills through the setters. Each description is a function-local static made on its first call.
 * The builders call the channel descriptions before they use them, so no initialisation order
 * between files matters.
 */
#include "common/SensorSoap.h"

#include "common/soap/SoapEncoding.h"

namespace korva {

namespace {

using TChannelConfigSoap = TSoapStruct<TChannelConfig>;
using TChannelDataSoap = TSoapStruct<TChannelData>;
using TSensorConfigSoap = TSoapStruct<TSensorConfig>;
using TSensorDataSoap = TSoapStruct<TSensorData>;

const TChannelConfigSoap& ChannelConfigSoap() {
  using S = TChannelConfigSoap;
  // Made once, on the first call, also when threads call at once; every later call returns the
  // same object, whose address the array type and the sensor description keep.
  static const S description(
      "TChannelConfig",
      {S::Text("ChannelName", &TChannelConfig::SetChannelName, SensorNameMaxLength),
       S::Integer("ChannelId", TSoapType::UnsignedShort(), &TChannelConfig::SetChannelId),
       S::Integer("MinValue", TSoapType::UnsignedInt(), &TChannelConfig::SetMinValue),
       S::Integer("MaxValue", TSoapType::UnsignedInt(), &TChannelConfig::SetMaxValue),
       S::Real("Scale", &TChannelConfig::SetScale),
       S::Real("Offset", &TChannelConfig::SetOffset)});
  return description;
}

const TChannelDataSoap& ChannelDataSoap() {
  using S = TChannelDataSoap;
  static const S description(
      "TChannelData",
      {S::Integer("ChannelID", TSoapType::UnsignedShort(), &TChannelData::SetChannelID),
       S::Integer("ChannelData", TSoapType::UnsignedInt(), &TChannelData::SetChannelData)});
  return description;
}

const TSoapType& ChannelConfigArrayType() {
  // Built from the item struct's type, so the struct description exists before the array type
  // does.
  static const TSoapType type = TSoapType::Array("TChannelConfigArray", ChannelConfigSoap().Type());
  return type;
}

const TSoapType& ChannelDataArrayType() {
  static const TSoapType type = TSoapType::Array("TChannelDataArray", ChannelDataSoap().Type());
  return type;
}

// An array field of owned objects (nil items become empty slots).
template <class Owner, class Item>
typename TSoapStruct<Owner>::TField ArrayField(const char* Name, const TSoapType& Type,
                                               const TSoapStruct<Item>& ItemSoap,
                                               std::vector<std::unique_ptr<Item>>& (Owner::*Channels)()) {
  // ItemSoap is captured by reference; both callers pass one of the static descriptions above,
  // which outlive every reading.
  return {Name, &Type, [Channels, &ItemSoap](Owner& owner, const TSoapValue& value) {
            auto& items = (owner.*Channels)();
            // Reading replaces the vector instead of appending to it: three items whose second is
            // nil give an object, nullptr and an object.
            items.clear();
            for (const TSoapValue& itemValue : value.Items) {
              if (itemValue.Nil) {
                items.push_back(nullptr);
                continue;
              }
              auto item = std::make_unique<Item>();
              ItemSoap.FromValue(*item, itemValue);
              items.push_back(std::move(item));
            }
          }};
}

const TSensorConfigSoap& SensorConfigSoap() {
  using S = TSensorConfigSoap;
  using TChannels = TChannelConfigArray& (TSensorConfig::*)();
  // The static_cast picks the overload of Channels that returns a modifiable array, the one the
  // field's member pointer type needs.
  static const S description(
      "TSensorConfig",
      {S::Text("SensorName", &TSensorConfig::SetSensorName, SensorNameMaxLength),
       S::Text("SensorKey", &TSensorConfig::SetSensorKey, SensorNameMaxLength),
       ArrayField("Channels", ChannelConfigArrayType(), ChannelConfigSoap(),
                  static_cast<TChannels>(&TSensorConfig::Channels))});
  return description;
}

const TSensorDataSoap& SensorDataSoap() {
  using TChannels = TChannelDataArray& (TSensorData::*)();
  static const TSensorDataSoap description(
      "TSensorData", {ArrayField("Channels", ChannelDataArrayType(), ChannelDataSoap(),
                                 static_cast<TChannels>(&TSensorData::Channels))});
  return description;
}

}  // namespace

const TSoapType& SensorConfigSoapType() { return SensorConfigSoap().Type(); }
const TSoapType& SensorDataSoapType() { return SensorDataSoap().Type(); }

const std::vector<const TSoapType*>& SensorSoapTypes() {
  static const std::vector<const TSoapType*> types = {
      &ChannelConfigSoap().Type(), &SensorConfigSoap().Type(),  &ChannelDataSoap().Type(),
      &SensorDataSoap().Type(),    &ChannelConfigArrayType(), &ChannelDataArrayType()};
  return types;
}


// The object is made before it is filled, so when FromValue throws, the unique_ptr frees the
// partly filled object.
std::unique_ptr<TSensorConfig> SensorConfigFromSoap(const TSoapValue& Value) {
  auto config = std::make_unique<TSensorConfig>();
  SensorConfigSoap().FromValue(*config, Value);
  return config;
}

std::unique_ptr<TSensorData> SensorDataFromSoap(const TSoapValue& Value) {
  auto data = std::make_unique<TSensorData>();
  SensorDataSoap().FromValue(*data, Value);
  return data;
}

namespace {

// A node that is an element is used itself; for a document, its first element child is taken, so a
// declaration or comment ahead of the root is skipped. With no element child, find_child yields an
// empty node.
pugi::xml_node RootElement(const pugi::xml_node& Root) {
  if (Root.type() == pugi::node_element) return Root;
  return Root.first_child().type() == pugi::node_element ? Root.first_child() : Root.find_child([](pugi::xml_node n) {
    return n.type() == pugi::node_element;
  });
}

}  // namespace

std::unique_ptr<TSensorConfig> SensorConfigFromXml(const pugi::xml_node& Root) {
  const pugi::xml_node element = RootElement(Root);
  return SensorConfigFromSoap(TSoapReader(element).Read(element, SensorConfigSoapType()));
}

std::unique_ptr<TSensorData> SensorDataFromXml(const pugi::xml_node& Root) {
  const pugi::xml_node element = RootElement(Root);
  return SensorDataFromSoap(TSoapReader(element).Read(element, SensorDataSoapType()));
}

}  // namespace korva
