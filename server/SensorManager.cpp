/*
 * Exposes sensor registration, unregistration and data writes as SOAP operations, each forwarded
 * to the server's global sensor manager. A missing manager raises EInvalidSensorManager.
 * SensorSoapService builds one service description, made on first call, listing each operation's
 * name, typed parameters, result type and handler. A handler converts its SOAP arguments to native
 * objects, creates a short-lived TSensorManager for that request, calls it, and wraps the result
 * as a SOAP scalar.
 */
#include "server/SensorManager.h"

#include "common/SensorSoap.h"
#include "common/SensorManagerException.h"
#include "server/GlobalSensorManager.h"

namespace korva {

namespace {

IPtr<ISensorManager> GlobalManager() {
  // Looked up on every call, so each request uses whatever manager exists at that moment.
  IPtr<ISensorManager> manager = TGlobalSensorManager::DefaultSensorManager();
  if (!manager) throw EInvalidSensorManager();
  return manager;
}

// The int result is widened to int64 before formatting, so every integer reply uses one scalar
// format.
TSoapValue IntegerResult(int Value) { return TSoapValue::Scalar(FormatSoapScalar(int64_t(Value))); }

}  // namespace

std::string TSensorManager::RegisterSensor(TSensorConfig* SensorConfig) {
  return GlobalManager()->RegisterSensor(SensorConfig);
}

int TSensorManager::UnregisterSensor(const std::string& SensorKey) {
  return GlobalManager()->UnregisterSensor(SensorKey);
}

int TSensorManager::WriteSensorData(const std::string& SensorKey, TSensorData* SensorData) {
  return GlobalManager()->WriteSensorData(SensorKey, SensorData);
}

const TSoapService& SensorSoapService() {
  // A function-local static is initialized once, and C++ makes that initialization safe under
  // concurrent first calls.
  static const TSoapService service(
      SensorServiceName, SensorServiceNamespace, SensorTypesNamespace, SensorSoapTypes(),
      {{"RegisterSensor",
        {{"SensorConfig", &SensorConfigSoapType()}},
        &TSoapType::String(),
        [](const std::vector<TSoapValue>& Arguments) {
          // A nil SensorConfig becomes a SOAP value error here instead of reaching the conversion.
          if (Arguments[0].Nil) throw ESoapValueError("Parameter 'SensorConfig' is nil");
          // The unique_ptr owns the converted config for the length of the call; the manager only
          // receives a raw pointer to it.
          const std::unique_ptr<TSensorConfig> config = SensorConfigFromSoap(Arguments[0]);
          // The IPtr releases this per-request wrapper when the handler returns.
          const IPtr<ISensorManager> service(new TSensorManager());
          return TSoapValue::Scalar(service->RegisterSensor(config.get()));
        }},
       {"UnregisterSensor",
        {{"SensorKey", &TSoapType::String()}},
        &TSoapType::Int(),
        [](const std::vector<TSoapValue>& Arguments) {
          // The key's length is checked against SensorNameMaxLength before the global manager is
          // involved.
          CheckSoapTextLength(Arguments[0].Text, SensorNameMaxLength, "SensorKey");
          const IPtr<ISensorManager> service(new TSensorManager());
          return IntegerResult(service->UnregisterSensor(Arguments[0].Text));
        }},
       {"WriteSensorData",
        {{"SensorKey", &TSoapType::String()}, {"SensorData", &SensorDataSoapType()}},
        &TSoapType::Int(),
        [](const std::vector<TSoapValue>& Arguments) {
          CheckSoapTextLength(Arguments[0].Text, SensorNameMaxLength, "SensorKey");
          // SensorData is converted only after the key has passed its length check.
          const std::unique_ptr<TSensorData> data = SensorDataFromSoap(Arguments[1]);
          const IPtr<ISensorManager> service(new TSensorManager());
          return IntegerResult(service->WriteSensorData(Arguments[0].Text, data.get()));
        }}});
  return service;
}

}  // namespace korva
