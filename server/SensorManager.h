// TSensorManager: the SOAP sensor service. Each of its three operations obtains the
// server's global sensor manager (TGlobalSensorManager::DefaultSensorManager) and calls
// the same operation with the same arguments; the manager's exceptions become SOAP faults
// carrying their message.
//
// SensorSoapService describes the service once ("ISensorManager", its namespace, the six
// sensor types and the three operations); the web controller dispatches requests and
// publishes the WSDL from it. Threads: any HTTP handler thread, concurrently.
#pragma once

#include <string>

#include "common/Interface.h"
#include "common/interfaces/ISensorManager.h"
#include "common/soap/SoapService.h"

namespace korva {

// The namespace of the service's operations (fixed: sensor clients are built against it).
constexpr char SensorServiceNamespace[] = "urn:Korva.SensorManager-ISensorManager";
constexpr char SensorServiceName[] = "ISensorManager";

class TSensorManager final : public TInterfacedObject<Answers<ISensorManager>, ISensorManager> {
 public:
  std::string RegisterSensor(TSensorConfig* SensorConfig) override;
  int UnregisterSensor(const std::string& SensorKey) override;
  int WriteSensorData(const std::string& SensorKey, TSensorData* SensorData) override;
};

const TSoapService& SensorSoapService();

}  // namespace korva
