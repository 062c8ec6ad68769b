// A sensor client's keep-alive connection to the running server's SOAP service.
//
//   TSoapConnection lane(server.SoapPort(), "127.0.0.2");
//   lane.Return("WriteSensorData", SoapSensorData("LANE", {{1, 3}}));   // "0": written
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/SoapCalls.h"

namespace korva::test {

// One keep-alive connection to the SOAP service from a loopback address of the caller's
// choice (any of 127.0.0.0/8, so a test plays several peers), the way a sensor client that
// writes often keeps its connection. A call the server closed or did not answer connects
// again for the next one. One thread at a time.
class TSoapConnection {
 public:
  explicit TSoapConnection(uint16_t Port, std::string Source = "127.0.0.1");
  ~TSoapConnection();
  TSoapConnection(const TSoapConnection&) = delete;
  TSoapConnection& operator=(const TSoapConnection&) = delete;

  // What SoapReturn gives for one call; "no answer: " + why when none came.
  std::string Return(const std::string& Operation, const std::string& Parameters);

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace korva::test
