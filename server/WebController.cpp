/*
 * Runs the SOAP sensor service's HTTP server. SetActive chooses between Start and Stop. Start
 * builds a fresh THttpServer from the port and body timeout held at that moment and gives it three
 * routes; Stop ends the server and drops it. The server's callbacks log through this controller,
 * so the destructor stops the server before the controller's fields go. The handlers are static
 * and reach the service through SensorSoapService on the server's threads, building the WSDL
 * address and the information page per request, with any text placed in HTML escaped.
 */
#include "server/WebController.h"

#include "common/LoggerManager.h"
#include "common/Singleton.h"
#include "common/http/HttpServer.h"
#include "server/SensorManager.h"

namespace korva {

namespace {

TSingleton<TWebController> gDefaultController(TSingletonOrder::Component,
                                              [] { return IPtr<TWebController>(new TWebController()); });

// The stop lines are logged under this prefix; the start lines use this controller's own log name.
const char* const kStopPrefix = "TWebController_";
const char* const kServerLogPrefix = "WebController_";

// Replaces the four characters that would break the information page's markup or an attribute
// value; every other byte is copied as it is.
std::string HtmlEscape(std::string_view Text) {
  std::string result;
  for (char c : Text) {
    switch (c) {
      case '<': result += "&lt;"; break;
      case '>': result += "&gt;"; break;
      case '&': result += "&amp;"; break;
      case '"': result += "&quot;"; break;
      default: result += c;
    }
  }
  return result;
}

// The host the client reached us by, as far as it is a plain host[:port]; else
// "localhost".
std::string RequestHost(const THttpRequest& Request) {
  // Only letters, digits, '.', '-', ':' and brackets pass, within 255 bytes. For example,
  // "srv01:8093" and "[::1]:8093" are kept, while "a b" or an empty header give "localhost", so
  // the WSDL address never carries other text from the request.
  const std::string host = Request.Header("Host");
  const bool plain = !host.empty() && host.size() <= 255 && host.find_first_not_of(
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-:[]") == std::string::npos;
  return plain ? host : "localhost";
}

}  // namespace

TWebController::TWebController() : FLogger(CurrentLoggerManager()) {}

TWebController::~TWebController() {
  if (FWebServer) FWebServer->Stop();
}

IPtr<IWebController> TWebController::DefaultController() {
  return IPtr<IWebController>(gDefaultController.Get().get());
}

void TWebController::FreeDefaultController() { gDefaultController.Free(); }

bool TWebController::GetActive() { return FWebServer && FWebServer->Active(); }

void TWebController::SetActive(bool Value) {
  // An equal state is left alone unless the server is waiting for its port. While waiting,
  // GetActive is false, so true restarts it through Start and false ends the wait through Stop.
  if (Value == GetActive() && !(FWebServer && FWebServer->Waiting())) return;
  if (Value) {
    Start();
  } else {
    Stop();
  }
}

uint16_t TWebController::GetPort() { return FPort; }

void TWebController::SetPort(uint16_t Value) { FPort = Value; }

// Read from the live server, so it is 0 while stopped.
uint16_t TWebController::ListeningPort() const { return FWebServer ? FWebServer->Port() : 0; }

void TWebController::Start() {
  // A server left waiting for its port is stopped before a new one is built, so only one ever
  // tries the port.
  if (FWebServer) {  // waiting for its port: tried again now
    FWebServer->Stop();
    FWebServer.reset();
  }
  try {
    FLogger->LogInfo(this, "Starting SOAP controller on port " + std::to_string(FPort));
    THttpRouter router;
    router.Add("*", "/soap*", HandleSoap).Add("*", "/wsdl*", HandleWsdl).Add("*", "/*", HandleInformation);
    auto server = std::make_unique<THttpServer>(
        THttpServerOptions{.Port = FPort,
                           .BodyLimit = SoapBodyLimit,
                           .BodyTimeout = FBodyTimeout,
                           .ThreadPrefix = "soap",
                           .LogPrefix = kServerLogPrefix,
                           .ReturnMemoryAfterBodyBytes = SoapLargeRequestBytes,
                           .RetryPort = true,
                           .OnPortWait =
                               [this](const std::string& Reason) {
                                 // Called on the server's own thread while it keeps retrying the
                                 // port; it captures this, which the destructor's Stop keeps
                                 // valid.
                                 FLogger->LogError(this, "SOAP controller still cannot listen. Reason : " + Reason);
                               },
                           .OnListening =
                               [this](uint16_t Port, size_t Attempts) {
                                 FLogger->LogInfo(this, "SOAP controller started." + std::to_string(Port));
                                 FLogger->LogInfo(this, "SOAP controller listening on port " + std::to_string(Port) +
                                                            " after " + std::to_string(Attempts) + " failed attempts.");
                               }},
        std::move(router));
    // If make_unique or Start throws, FWebServer stays empty and the controller is inactive.
    server->Start();
    FWebServer = std::move(server);
    // A server that is waiting is kept in FWebServer so a later SetActive or Stop can end its
    // retries.
    if (FWebServer->Waiting()) {
      FLogger->LogError(this, "Error starting SOAP Web server. Reason : " + FWebServer->PortProblem());
      FLogger->LogInfo(this, "SOAP controller port " + std::to_string(FPort) + " is tried again until it is free.");
      return;
    }
    FLogger->LogInfo(this, "SOAP controller started." + std::to_string(FPort));
  } catch (const std::exception& e) {
    FLogger->LogError(this, std::string("Error starting SOAP Web server. Reason : ") + e.what());
  }
}

void TWebController::Stop() {
  FLogger->LogInfo(kStopPrefix, "Stopping SOAP controller on port " + std::to_string(FPort));
  if (FWebServer) FWebServer->Stop();
  // Dropped even after Stop, so GetActive and ListeningPort read as stopped.
  FWebServer.reset();
  FLogger->LogInfo(kStopPrefix, "SOAP controller stopped." + std::to_string(FPort));
}

void TWebController::HandleSoap(const THttpRequest& Request, THttpResponse& Response) {
  // A fault still sends the fault body, with status 500; only the first 512 bytes of that body are
  // logged (all of it when shorter).
  const TSoapReply reply = SensorSoapService().Dispatch(Request.Body);
  if (reply.Fault) {
    Response.Status = 500;
    CurrentLoggerManager()->LogError(kServerLogPrefix, "SOAP fault for " + Request.RemoteAddress + ": " +
                                                           reply.Body.substr(0, 512));
  }
  Response.ContentType = "text/xml; charset=utf-8";
  Response.Body = reply.Body;
}

void TWebController::HandleWsdl(const THttpRequest& Request, THttpResponse& Response) {
  Response.ContentType = "text/xml; charset=utf-8";
  Response.Body = SensorSoapService().Wsdl("http://" + RequestHost(Request) + "/soap/" + SensorServiceName);
}

void TWebController::HandleInformation(const THttpRequest& Request, THttpResponse& Response) {
  const TSoapService& service = SensorSoapService();
  std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Korva SOAP services</title></head><body>\n"
      "<h1>Korva SOAP services</h1>\n<table border=\"1\"><tr><th>Port type</th><th>Namespace</th>"
      "<th>Operations</th><th>WSDL</th></tr>\n<tr><td>" +
      HtmlEscape(service.Name()) + "</td><td>" + HtmlEscape(SensorServiceNamespace) + "</td><td><ul>";
  // One list item per operation, in the order the service gives them.
  for (const TSoapOperation& operation : service.Operations()) page += "<li>" + HtmlEscape(operation.Name) + "</li>";
  page += "</ul></td><td><a href=\"/wsdl/" + HtmlEscape(service.Name()) + "\">WSDL</a></td></tr>\n</table>\n"
          "<p>Requests are posted to /soap/" + HtmlEscape(service.Name()) + ".</p>\n</body></html>\n";
  (void)Request;
  Response.ContentType = "text/html; charset=utf-8";
  Response.Body = std::move(page);
}

}  // namespace korva
