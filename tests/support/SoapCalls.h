// Calls to the running server's SOAP sensor service the way a sensor client makes them:
// one RPC envelope POSTed to /soap/ISensorManager on the SOAP port.
//
//   SoapRegisterSensor(server.SoapPort(), "LANE", "Drive lane", {{1, "Loop1"}, {2, "Loop2"}});
//   SoapWriteSensorData(server.SoapPort(), "LANE", {{1, 3}, {2, 0}});   // "0": written
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace korva::test {

// The path the SOAP service answers on.
constexpr char kSoapPath[] = "/soap/ISensorManager";

// The envelope of one call of Operation; Parameters is the operation's XML content.
std::string SoapEnvelope(const std::string& Operation, const std::string& Parameters);

// The body of the reply to one call of Operation; Parameters is the operation's XML
// content.
std::string SoapCall(uint16_t Port, const std::string& Operation, const std::string& Parameters);

// The text of Reply's first element of that Name, whatever its namespace prefix
// ("faultcode" of a fault); "unreadable: " + Reply when Reply is no XML document,
// "no <Name>: " + Reply when it has no such element.
std::string SoapReplyText(const std::string& Reply, const std::string& Name);

// The text of the reply's "return" element; "fault: " + the faultstring for a fault;
// a description of the reply otherwise. Parameters is the operation's XML content.
std::string SoapReturn(uint16_t Port, const std::string& Operation, const std::string& Parameters);
// What SoapReturn gives for the reply Body.
std::string SoapReturnOf(const std::string& Body);

// RegisterSensor's content: a configuration with Key, Name and channels (id, name; scale
// 1); any text is escaped for XML.
std::string SoapSensorConfig(const std::string& Key, const std::string& Name,
                             const std::vector<std::pair<uint16_t, std::string>>& Channels);
// Channels 1..Count for SoapSensorConfig, named "C1".."C<Count>".
std::vector<std::pair<uint16_t, std::string>> NumberedChannels(size_t Count);
// RegisterSensor of the configuration SoapSensorConfig makes. Returns the key, or the
// failure as SoapReturn does.
std::string SoapRegisterSensor(uint16_t Port, const std::string& Key, const std::string& Name,
                               const std::vector<std::pair<uint16_t, std::string>>& Channels);
// WriteSensorData's content: raw values (channel id, value) of the sensor Key.
std::string SoapSensorData(const std::string& Key, const std::vector<std::pair<uint16_t, uint32_t>>& Values);
// Raw values for SoapSensorData: Value on each of the channels 1..Count.
std::vector<std::pair<uint16_t, uint32_t>> SameValueOnChannels(size_t Count, uint32_t Value);
// WriteSensorData of raw values (channel id, value). Returns the result code's text.
std::string SoapWriteSensorData(uint16_t Port, const std::string& Key,
                                const std::vector<std::pair<uint16_t, uint32_t>>& Values);

}  // namespace korva::test
