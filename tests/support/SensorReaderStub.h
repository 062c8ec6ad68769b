// A global sensor manager for tests of code that only reads sensors: everything but the
// reads (registration, writing, listing, the JSON and XML views) answers nothing, so a test
// writes only the reads it shows. Base is the object base that implements
// IGlobalSensorManager, e.g. TComponentObject<Answers<IGlobalSensorManager>, IGlobalSensorManager>.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "common/interfaces/ISensorManager.h"

namespace korva::test {

template <typename Base>
class TSensorReaderStub : public Base {
 public:
  double ReadChannelData(const std::string&, uint16_t) override { return 0; }
  nlohmann::ordered_json GetSensorList() override { return {}; }
  std::string GetSensorConfig(const std::string&) override { return {}; }
  std::string GetSensorData(const std::string&, const std::vector<uint16_t>&) override { return {}; }
  std::string RegisterSensorEx(const pugi::xml_document&) override { return {}; }
  int WriteSensorDataEx(const std::string&, const pugi::xml_document&) override { return 0; }
  std::string RegisterSensor(TSensorConfig*) override { return {}; }
  int UnregisterSensor(const std::string&) override { return 0; }
  int WriteSensorData(const std::string&, TSensorData*) override { return 0; }
};

}  // namespace korva::test
