// The SOAP form of the sensor contract types: their six schema types ("TChannelConfig",
// "TSensorConfig", "TChannelData", "TSensorData", "TChannelConfigArray",
// "TChannelDataArray") under the one types namespace, and the reading of sensor records
// from SOAP values and XML. Every deliverable that exchanges sensor records uses these, so
// they agree on names and namespace.
#pragma once

#include <memory>

#include <pugixml.hpp>

#include "common/SensorConfig.h"
#include "common/SensorData.h"
#include "common/soap/SoapType.h"

namespace korva {

// The namespace of the six sensor types (fixed: sensor clients are built against it).
constexpr char SensorTypesNamespace[] = "urn:Korva.SensorTypes";

// The most characters of a name a sensor client gives (sensor key, sensor name, channel
// name); longer ones are refused with ESoapValueError (CheckSoapTextLength).
constexpr size_t SensorNameMaxLength = 128;

const TSoapType& SensorConfigSoapType();
const TSoapType& SensorDataSoapType();
// Every struct and array type of the sensor contract, in the order a schema lists them.
const std::vector<const TSoapType*>& SensorSoapTypes();

// Missing members keep their defaults; nil array items become empty slots. Throw
// ESoapValueError for a value that does not fit its type.
std::unique_ptr<TSensorConfig> SensorConfigFromSoap(const TSoapValue& Value);
std::unique_ptr<TSensorData> SensorDataFromSoap(const TSoapValue& Value);

// A sensor configuration or reading set from an XML document in its SOAP form (the root
// element, of any name, holds the members). Throw ESoapValueError as above.
std::unique_ptr<TSensorConfig> SensorConfigFromXml(const pugi::xml_node& Root);
std::unique_ptr<TSensorData> SensorDataFromXml(const pugi::xml_node& Root);

}  // namespace korva
