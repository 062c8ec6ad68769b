/*
 * Builds SOAP RPC envelopes for the sensor service, POSTs them and reads result texts out of
 * replies with pugixml. Parameter content is built as pugixml nodes and printed raw, so escaping
 * comes from the writer; replies are searched by local element name, so any namespace prefix the
 * server picks matches. The reply readers return a prefixed description instead of failing, so a
 * test's comparison shows what came back.
 */
#include "support/SoapCalls.h"

#include <sstream>

#include <pugixml.hpp>

#include "common/http/HttpClient.h"
#include "support/TempFolder.h"

namespace korva::test {

namespace {

// The content of Parent (its children) as XML text, escaped by the writer.
std::string ContentOf(const pugi::xml_node& Parent) {
  std::ostringstream text;
  // format_raw adds no indentation or line breaks, and only the children are printed, so Parent's
  // own tag is left out.
  for (const pugi::xml_node child : Parent.children()) child.print(text, "", pugi::format_raw);
  return text.str();
}

// The first element named Name below Document, whatever its namespace prefix.
pugi::xml_node Named(const pugi::xml_document& Document, const std::string& Name) {
  // find_node walks the descendants depth-first, so the first match in document order wins.
  return Document.find_node([&Name](pugi::xml_node node) {
    const std::string tag = node.name();
    const size_t colon = tag.find(':');
    // "ns1:return" and "return" both compare as "return".
    return (colon == std::string::npos ? tag : tag.substr(colon + 1)) == Name;
  });
}

void AddText(pugi::xml_node Parent, const char* Name, const std::string& Value) {
  Parent.append_child(Name).text() = Value.c_str();
}

}  // namespace

std::string SoapEnvelope(const std::string& Operation, const std::string& Parameters) {
  // Operation and Parameters are spliced in unescaped, so Parameters must already be XML content.
  return "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Body><m:" + Operation +
         " xmlns:m=\"urn:Korva.SensorManager-ISensorManager\">" + Parameters + "</m:" + Operation +
         "></e:Body></e:Envelope>";
}

std::string SoapCall(uint16_t Port, const std::string& Operation, const std::string& Parameters) {
  // Only the body is kept and the HTTP status is not looked at, so a fault's body still reaches
  // SoapReturnOf.
  return HttpRequest({.Method = "POST",
                      .Url = "http://127.0.0.1:" + std::to_string(Port) + kSoapPath,
                      .Body = SoapEnvelope(Operation, Parameters),
                      .ContentType = "text/xml",
                      .Timeout = kExpectedWithin})
      .Body;
}

std::string SoapReplyText(const std::string& Reply, const std::string& Name) {
  pugi::xml_document reply;
  if (!reply.load_string(Reply.c_str())) return "unreadable: " + Reply;
  const pugi::xml_node found = Named(reply, Name);
  // An element without text gives an empty string.
  return found ? std::string(found.text().get()) : "no <" + Name + ">: " + Reply;
}

std::string SoapReturn(uint16_t Port, const std::string& Operation, const std::string& Parameters) {
  return SoapReturnOf(SoapCall(Port, Operation, Parameters));
}

std::string SoapReturnOf(const std::string& body) {
  pugi::xml_document reply;
  if (!reply.load_string(body.c_str())) return "unreadable: " + body;
  // "return" is looked for before "faultstring"; a reply with neither is echoed whole.
  if (const pugi::xml_node found = Named(reply, "return")) return found.text().get();
  if (const pugi::xml_node found = Named(reply, "faultstring")) return "fault: " + std::string(found.text().get());
  return "no result: " + body;
}

std::string SoapSensorConfig(const std::string& Key, const std::string& Name,
                             const std::vector<std::pair<uint16_t, std::string>>& Channels) {
  pugi::xml_document parameters;
  pugi::xml_node config = parameters.append_child("SensorConfig");
  AddText(config, "SensorName", Name);
  AddText(config, "SensorKey", Key);
  pugi::xml_node channels = config.append_child("Channels");
  for (const auto& [id, channelName] : Channels) {
    pugi::xml_node channel = channels.append_child("item");
    AddText(channel, "ChannelName", channelName);
    AddText(channel, "ChannelId", std::to_string(id));
    AddText(channel, "Scale", "1");
  }
  return ContentOf(parameters);
}

std::string SoapRegisterSensor(uint16_t Port, const std::string& Key, const std::string& Name,
                               const std::vector<std::pair<uint16_t, std::string>>& Channels) {
  return SoapReturn(Port, "RegisterSensor", SoapSensorConfig(Key, Name, Channels));
}

std::string SoapWriteSensorData(uint16_t Port, const std::string& Key,
                                const std::vector<std::pair<uint16_t, uint32_t>>& Values) {
  return SoapReturn(Port, "WriteSensorData", SoapSensorData(Key, Values));
}

std::string SoapSensorData(const std::string& Key, const std::vector<std::pair<uint16_t, uint32_t>>& Values) {
  pugi::xml_document parameters;
  // SensorKey and SensorData lie side by side at the top, two parameter elements, unlike the
  // single SensorConfig of a registration.
  AddText(parameters, "SensorKey", Key);
  pugi::xml_node channels = parameters.append_child("SensorData").append_child("Channels");
  for (const auto& [id, value] : Values) {
    pugi::xml_node reading = channels.append_child("item");
    AddText(reading, "ChannelID", std::to_string(id));
    AddText(reading, "ChannelData", std::to_string(value));
  }
  return ContentOf(parameters);
}

std::vector<std::pair<uint16_t, std::string>> NumberedChannels(size_t Count) {
  std::vector<std::pair<uint16_t, std::string>> channels;
  // Ids start at 1: NumberedChannels(3) gives (1, C1), (2, C2), (3, C3); past 65535 the cast wraps
  // (65536 becomes 0).
  for (size_t id = 1; id <= Count; ++id) channels.emplace_back(static_cast<uint16_t>(id), "C" + std::to_string(id));
  return channels;
}

std::vector<std::pair<uint16_t, uint32_t>> SameValueOnChannels(size_t Count, uint32_t Value) {
  std::vector<std::pair<uint16_t, uint32_t>> values;
  // The ids match those of NumberedChannels(Count), so these values line up with the channels of a
  // configuration built from it.
  for (size_t id = 1; id <= Count; ++id) values.emplace_back(static_cast<uint16_t>(id), Value);
  return values;
}

}  // namespace korva::test
