// The failures of the global sensor manager, each with the error code that the SOAP sensor
// service returns for it. Built into the server and the display plug-in, which catch them
// when they read sensors.
//
// | class                    | ErrorCode | message                                               |
// | ESensorManagerException  | -1        | (empty)                                               |
// | ESensorManagerNotActive  | 255       | Sensor manager controller is not active.              |
// | EInvalidSensorManager    | 2         | Invalid global sensor manager singleton instance      |
// | ESensorException         | -1        | (empty)                                               |
// | ESensorNotFound          | 1         | Sensor <key> is not registered                        |
// | EInvalidChannel          | 3         | Invalid channel <id> for sensor <key>                 |
// | ESensorDataUnavailable   | 4         | No data is available for sensor : <key>               |
// | EChannelDataUnavailable  | 4         | No data is available for sensor : <key> / channel : <id> |
#pragma once

#include <cstdint>
#include <string>

#include "common/Object.h"

namespace korva {

class ESensorManagerException : public Exception {
 public:
  ESensorManagerException() : ESensorManagerException(-1, "") {}
  int ErrorCode() const { return FErrorCode; }

 protected:
  ESensorManagerException(int Code, const std::string& Message) : Exception(Message), FErrorCode(Code) {}

 private:
  int FErrorCode;
};

class ESensorManagerNotActive : public ESensorManagerException {
 public:
  ESensorManagerNotActive() : ESensorManagerException(255, "Sensor manager controller is not active.") {}
};

class EInvalidSensorManager : public ESensorManagerException {
 public:
  EInvalidSensorManager() : ESensorManagerException(2, "Invalid global sensor manager singleton instance") {}
};

class ESensorException : public ESensorManagerException {
 public:
  explicit ESensorException(const std::string& SensorKey) : ESensorException(SensorKey, -1, "") {}
  const std::string& SensorKey() const { return FSensorKey; }

 protected:
  ESensorException(const std::string& SensorKey, int Code, const std::string& Message)
      : ESensorManagerException(Code, Message), FSensorKey(SensorKey) {}

 private:
  std::string FSensorKey;
};

class ESensorNotFound : public ESensorException {
 public:
  explicit ESensorNotFound(const std::string& SensorKey)
      : ESensorException(SensorKey, 1, "Sensor " + SensorKey + " is not registered") {}
};

class EInvalidChannel : public ESensorException {
 public:
  EInvalidChannel(const std::string& SensorKey, uint16_t ChannelId)
      : ESensorException(SensorKey, 3,
                         "Invalid channel " + std::to_string(ChannelId) + " for sensor " + SensorKey),
        FChannelId(ChannelId) {}
  uint16_t ChannelId() const { return FChannelId; }

 private:
  uint16_t FChannelId;
};

class ESensorDataUnavailable : public ESensorException {
 public:
  explicit ESensorDataUnavailable(const std::string& SensorKey)
      : ESensorException(SensorKey, 4, "No data is available for sensor : " + SensorKey) {}
};

class EChannelDataUnavailable : public ESensorException {
 public:
  EChannelDataUnavailable(const std::string& SensorKey, uint16_t ChannelId)
      : ESensorException(SensorKey, 4,
                         "No data is available for sensor : " + SensorKey + " / channel : " +
                             std::to_string(ChannelId)),
        FChannelId(ChannelId) {}
  uint16_t ChannelId() const { return FChannelId; }

 private:
  uint16_t FChannelId;
};

}  // namespace korva
