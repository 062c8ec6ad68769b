// TWebController: the HTTP server of the SOAP sensor service (default port 8093).
//   POST /soap*   the SOAP dispatcher (TSensorManager, SensorManager.h)
//   any  /wsdl*   the service description (WSDL), its soap:address made from the Host
//                 header of the request
//   anything else the service information page (the service and its operations)
// Request bodies are capped at 1 MiB (SoapBodyLimit).
//
// Logs: "Starting SOAP controller on port N", "SOAP controller started.N" and
// "Error starting SOAP Web server. Reason : ..." under "WebController_"; "Stopping SOAP
// controller on port N" and "SOAP controller stopped.N" under "TWebController_". A start
// that fails is logged and leaves the controller inactive; it never reaches the caller.
// A port another program holds is waited for: the start logs the error and "SOAP
// controller port N is tried again until it is free.", and the controller becomes active
// once it takes the port ("SOAP controller started.N" then); a stop ends the wait.
//
// Ownership: one controller per server, made by DefaultController on first use
// (reference counted; the module keeps one reference). Threads: SetActive and the port
// from the main thread; requests on the HTTP server's threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/Interface.h"
#include "common/interfaces/IController.h"
#include "common/interfaces/ILogger.h"

namespace korva {

class THttpServer;
struct THttpRequest;
struct THttpResponse;

constexpr uint16_t SoapDefaultPort = 8093;
constexpr size_t SoapBodyLimit = 1 << 20;
// After a request of this size or more the memory it took goes back to the system.
constexpr size_t SoapLargeRequestBytes = 256 * 1024;
// A request body must arrive within this once its header is in (setting BodyTimeout).
constexpr uint32_t SoapBodyTimeoutMs = 10000;

// The SOAP web controller's own interface: start, stop and the port.
class IWebController : public INetController {
 public:
  static constexpr TGUID IID = MakeGUID("{5B0E7C1A-3D64-4C0B-9E55-2A7F1D0C6B93}");
  // How long a request's body may take to arrive once its header is in; used at the next
  // start.
  virtual void SetBodyTimeout(uint32_t Ms) = 0;

 protected:
  ~IWebController() = default;
};

class TWebController final : public TInterfacedObject<Answers<IWebController>, IWebController> {
 public:
  TWebController();
  ~TWebController() override;

  static IPtr<IWebController> DefaultController();
  static void FreeDefaultController();

  // Listening.
  bool GetActive() override;
  // Nothing when Value is the current state; else starts or stops. A controller waiting
  // for its port is started: True starts it again, False stops it.
  void SetActive(bool Value) override;
  uint16_t GetPort() override;
  // Used at the next start.
  void SetPort(uint16_t Value) override;
  void SetBodyTimeout(uint32_t Ms) override { FBodyTimeout = std::chrono::milliseconds(Ms); }

  // The port listened on while active (differs from GetPort only when that is 0).
  uint16_t ListeningPort() const;

  std::string ClassName() const override { return "TWebController"; }

 private:
  void Start();
  void Stop();
  static void HandleSoap(const THttpRequest& Request, THttpResponse& Response);
  static void HandleWsdl(const THttpRequest& Request, THttpResponse& Response);
  static void HandleInformation(const THttpRequest& Request, THttpResponse& Response);

  uint16_t FPort = SoapDefaultPort;
  std::chrono::milliseconds FBodyTimeout{SoapBodyTimeoutMs};
  IPtr<ILogger> FLogger;
  std::unique_ptr<THttpServer> FWebServer;
};

}  // namespace korva
