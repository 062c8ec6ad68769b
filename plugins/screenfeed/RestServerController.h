// TRestServerController: the display plug-in's REST API, on the session controller's
// HTTP server under "/rest". Displays that poll instead of holding a websocket open and
// close their session, poll its status (JSON or XML), fetch the current order (ELOG XML
// or order JSON) or a workstation's order document, read sensors and channel values,
// post user events for the sessions of a workstation, and have the plug-in send a scan
// message to the workstation's popup-message program (TCP or REST, through the host's
// main loop).
//
//   /rest/connect                      POST (JSON) or GET: open (or find) a session
//   /rest/disconnect                   POST (JSON) or GET: remove a session; others 405
//   /rest/getlaststate/{appid}         status JSON, incremental
//   /rest/getfullstate/{appid}         status JSON, full
//   /rest/getorderstate/{appid}        status XML
//   /rest/getlastorder/{appid}         ELOG XML, or order JSON (format=json, Accept)
//   /rest/order/getinfo/{wid}          {"oid":0,"ts","md5"} of the workstation's entry
//   /rest/order/getorderbyws/{wid}     the entry's order document
//   /rest/getsensors                   the registered sensors
//   /rest/getsensorconfig/{sensorkey}  one sensor's configuration
//   /rest/channeldata/{sensorkey}/{channelid}     {"value"} with two decimals
//   /rest/rawchanneldata/{sensorkey}/{channelid}  {"rawvalue"}
//   /rest/sendmessage                  POST (JSON) or GET: scan message to the workstation
//   /rest/postbuttonclick, /rest/postcurrentcrew, /rest/postselecteditem  POST (JSON)
//   /rest/echo/{value}                 <xml><response name="echo" value="..."/></xml>
// A POST, PUT, PATCH or TRACE request reaches a JSON route only with the content type
// application/json; a request that reaches no route gets 404 "Not Found".
//
// The object holds no state of its own beyond the count of scan sends in flight: it lives
// with its session controller, which owns the server and stops it before this goes.
// Threads: the actions run on the server's handler threads, several at a time; they reach
// shared state only through the session controller, the sessions and the host, which lock
// for themselves. A scan send blocks its handler thread until the host has relayed it and
// the plug-in's send service has performed it (at most MaxScanSendsInFlight at once).
#pragma once

#include <atomic>
#include <string>

#include <nlohmann/json.hpp>

#include "common/http/HttpRouter.h"

namespace korva {

class TSessionController;

class TRestServerController {
 public:
  // Scan sends waiting for their answer at once; more are refused (500 "method failure"),
  // so that waiting sends never take every handler thread.
  static constexpr int MaxScanSendsInFlight = 4;
  // The WaitTimeout of a workstation section that gives none, or no integer (ms).
  static constexpr int DefaultScanWaitTimeout = 10000;

  explicit TRestServerController(TSessionController& Sessions);

  void AddRoutes(THttpRouter& Router);

  // Sends the scan message Obj ({"scancode","source"}; "messageid" is added) of the
  // application AppId (asked by the peer at Address) to the workstation of its session, as
  // that workstation's section of the "Workstations" configuration says. Returns the status
  // of the reply and its text in ReplyText ({"response":"OK"} or {"response":"NOK"}; empty
  // when nothing was sent).
  // Throws when the settings are incomplete.
  int ForwardScanMessage(const std::string& AppId, const std::string& Address, nlohmann::ordered_json& Obj,
                         std::string& ReplyText);

 private:
  void Connect(const THttpRequest& Request, THttpResponse& Response);
  void ConnectGet(const THttpRequest& Request, THttpResponse& Response);
  void ConnectStep(const std::string& AppId, const std::string& Address, THttpResponse& Response);
  void Disconnect(const THttpRequest& Request, THttpResponse& Response);
  void GetState(const THttpRequest& Request, THttpResponse& Response, bool Incremental);
  void GetOrderState(const THttpRequest& Request, THttpResponse& Response);
  void GetLastOrderByApplicationId(const THttpRequest& Request, THttpResponse& Response);
  void GetLastOrderInfo(const THttpRequest& Request, THttpResponse& Response);
  void GetLastOrderByWorkstationId(const THttpRequest& Request, THttpResponse& Response);
  void ListRegisteredSensors(const THttpRequest& Request, THttpResponse& Response);
  void ListSensorConfiguration(const THttpRequest& Request, THttpResponse& Response);
  void ReadChannelData(const THttpRequest& Request, THttpResponse& Response, bool Raw);
  void SendMessageReceived(const THttpRequest& Request, THttpResponse& Response);
  void PostEvent(const THttpRequest& Request, THttpResponse& Response, const std::string& Action,
                 const std::string& EventName);
  void Echo(const THttpRequest& Request, THttpResponse& Response);

  TSessionController& FSessions;
  const std::string FLogName;
  std::atomic<int> FScanSendsInFlight{0};
};

}  // namespace korva
