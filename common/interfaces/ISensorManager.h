// The sensor service: the SOAP operations (ISensorManager) and what the plug-ins may read
// (IGlobalSensorManager).
//
// Threads: every operation from any thread (SOAP request threads, plug-in threads).
// Registration and writes publish sensor messages on the message bus while the manager's
// locks are held: bus handlers must only copy or queue, never call back into the manager.
// Failures throw ESensorManagerException with its error code.
// Locks on return: only BeginReadSensorConfig returns holding one (the registrations' read
// lock); the caller ends it with EndReadSensorConfig exactly once, on the same thread, also
// when the result is null, and calls no other operation of the manager in between.
// Lifetimes: the configuration BeginReadSensorConfig returns stays the manager's and may
// be used only until EndReadSensorConfig. Records given to RegisterSensor and
// WriteSensorData stay the caller's (the manager copies them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "common/Interface.h"

namespace korva {

class TSensorConfig;
class TSensorData;

class ISensorManager : public IInterface {
 public:
  static constexpr TGUID IID = MakeGUID("{D0F3ADBB-BA12-4D93-93F0-DDB1B10126D4}");
  virtual std::string RegisterSensor(TSensorConfig* SensorConfig) = 0;
  virtual int UnregisterSensor(const std::string& SensorKey) = 0;
  virtual int WriteSensorData(const std::string& SensorKey, TSensorData* SensorData) = 0;

 protected:
  ~ISensorManager() = default;
};

class IGlobalSensorManager : public ISensorManager {
 public:
  static constexpr TGUID IID = MakeGUID("{0C0D3302-1ABF-4F56-B66B-D846DCB5F5D8}");
  // Returns holding the registrations' read lock; EndReadSensorConfig ends it.
  virtual TSensorConfig* BeginReadSensorConfig(const std::string& SensorKey) = 0;
  virtual void EndReadSensorConfig() = 0;
  virtual double ReadChannelData(const std::string& SensorKey, uint16_t ChannelID) = 0;
  virtual uint32_t ReadRawChannelData(const std::string& SensorKey, uint16_t ChannelId) = 0;
  virtual nlohmann::ordered_json GetSensorList() = 0;
  virtual std::string GetSensorConfig(const std::string& SensorKey) = 0;
  virtual std::string GetSensorData(const std::string& SensorKey,
                                    const std::vector<uint16_t>& ChannelList) = 0;
  virtual std::string RegisterSensorEx(const pugi::xml_document& AXMLSensorConfig) = 0;
  virtual int WriteSensorDataEx(const std::string& SensorKey,
                                const pugi::xml_document& AXMLSensorData) = 0;
  // The raw values of ChannelIds in the sensor's latest reading, in their order: what
  // ReadRawChannelData gives for each (0 for a channel the reading lacks), read at once
  // and in time linear in the reading and the list, for a sensor with many channels.
  // Throws as ReadRawChannelData does when the sensor has sent no reading.
  virtual std::vector<uint32_t> ReadRawChannelValues(const std::string& SensorKey,
                                                     const std::vector<uint16_t>& ChannelIds) = 0;

 protected:
  ~IGlobalSensorManager() = default;
};

}  // namespace korva
