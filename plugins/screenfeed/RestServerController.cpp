/*
 * Serves the display REST API under "/rest". AddRoutes gives each path one router entry whose
 * dispatcher tries the path's TAction entries in order, by method and by the JSON content-type
 * rule. The handlers read parameters and bodies through RestRequest.h and check name lengths with
 * CheckPeerName. They reach sessions only through FSessions, using scoped TSessionRead lookups,
 * and fill the THttpResponse with Reply. A scan message flows from SendMessageReceived into
 * ForwardScanMessage, which reads the workstation's settings section, records the message with the
 * session controller and then blocks on the host's main loop. FScanSendsInFlight caps how many
 * handler threads may wait there at once.
 */
#include "plugins/screenfeed/RestServerController.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/DateTime.h"
#include "common/JsonText.h"
#include "common/LoggerManager.h"
#include "common/PluginMessages.h"
#include "common/TextUtils.h"
#include "common/interfaces/IHostApplication.h"
#include "common/interfaces/IMessageRegistry.h"
#include "common/interfaces/INP6Controller.h"
#include "common/interfaces/ISensorManager.h"
#include "plugins/screenfeed/PluginSettingsController.h"
#include "plugins/screenfeed/RestRequest.h"
#include "plugins/screenfeed/ScreenFeedHost.h"
#include "plugins/screenfeed/SessionController.h"

namespace korva {

namespace {

using json = nlohmann::ordered_json;

// JsonContentType is Reply's default, so every reply that names no type, empty 404 bodies
// included, goes out typed as JSON.
constexpr char JsonContentType[] = "application/json; charset=UTF-8";
constexpr char TextXmlContentType[] = "text/xml; charset=UTF-8";
constexpr char ApplicationXmlContentType[] = "application/xml; charset=UTF-8";
constexpr char HtmlContentType[] = "text/html; charset=UTF-8";

// These texts go into Response.Reason; the status code beside each is chosen separately at every
// call.
constexpr char ReasonOk[] = "ok";
constexpr char ReasonConflict[] = "conflict";
constexpr char ReasonNotFound[] = "not found";
constexpr char ReasonNoSession[] = "client session not found";
constexpr char ReasonMethodFailure[] = "method failure";
constexpr char ReasonNotAllowed[] = "method not allowed here";
constexpr char ReasonNameTooLong[] = "name too long";

// Connect and Disconnect use the first text and the scan and event routes use the second, and
// clients receive them verbatim in errormessage.
constexpr char NoJsonObject[] = "Request body does not contain a JSON object";
constexpr char NoValidJsonObject[] = "Request body does not contain a JSON valid object";
// Sent with status 405 by RefuseMethod when a POST-or-GET route gets another method.
constexpr char RefusedMethodPage[] =
    "<html><head><title>Error 405</title></head><body>This function require <b>POST</b> method</body></html>";
// Root of the settings tree that ForwardScanMessage reads: "Identifiers" maps a workstation id to
// a section name, and the section holds the send parameters.
constexpr char WorkstationsConfig[] = "Workstations";

// Fetches the logger manager on every call rather than keeping one, so each log line goes to
// whichever manager is current.
IPtr<ILogger> Log() { return CurrentLoggerManager(); }

// Compact output (indent -1) with no ASCII escaping, and invalid UTF-8 in peer strings is replaced
// rather than thrown, so dumping client text cannot raise from the JSON writer.
std::string Dump(const json& Value) { return Value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The query parameters as lines name=value, for the log.
std::string QueryLines(const THttpRequest& Request) {
  // The separator goes before every line but the first: query a=1, b=2 gives "a=1\r\nb=2", and an
  // empty query gives "".
  std::string lines;
  for (const auto& [name, value] : Request.Query) lines += (lines.empty() ? "" : "\r\n") + name + "=" + value;
  return lines;
}

// Sets only Status, Reason, ContentType and Body; any other response field, such as SharedBody,
// must be set after this call.
void Reply(THttpResponse& Response, unsigned Status, const std::string& Reason, std::string Body = {},
           const char* ContentType = JsonContentType) {
  Response.Status = Status;
  Response.Reason = Reason;
  Response.ContentType = ContentType;
  Response.Body = std::move(Body);
}

// ordered_json keeps insertion order, so a success reads
// {"appid":"A1","errorcode":0,"errormessage":""}.
std::string SessionReply(const std::string& AppId, int ErrorCode, const std::string& ErrorMessage) {
  return Dump(json{{"appid", AppId}, {"errorcode", ErrorCode}, {"errormessage", ErrorMessage}});
}

// Keys come out in this order, e.g. {"statuscode":200,"errormessage":""}.
std::string EventReply(int StatusCode, const std::string& ErrorMessage) {
  return Dump(json{{"statuscode", StatusCode}, {"errormessage", ErrorMessage}});
}

// Yields {"response":"OK"} or {"response":"NOK"}, the only texts ForwardScanMessage hands back.
std::string SendReply(bool Ok) { return Dump(json{{"response", Ok ? "OK" : "NOK"}}); }

// An integer the way the settings give text: the whole text, else Default.
int IntegerOrDefault(const std::string& Text, int Default) {
  // The text is trimmed first, so " 2500 " gives 2500. Default is returned explicitly on failure,
  // so the result never depends on what TryStrToInt leaves in value.
  int value = Default;
  return TryStrToInt(Trim(Text), value) ? value : Default;
}

// One route path of the API: its actions by method, each consuming JSON or anything.
struct TAction {
  std::string Method;  // empty: every method
  // When true, TakesRequest also requires ReachesJsonRoute, so a POST, PUT, PATCH or TRACE without
  // application/json skips this action.
  bool ConsumesJson = false;
  THttpHandler Handler;
};

// Over the name bound, a name the request gives (What: "application id", "workstation
// id", "sensor key") is answered 400 "name too long" with the event reply of the text,
// and logged: true when the request was refused so.
bool RefuseLongName(const std::string& LogName, const std::string& What, const std::string& Name,
                    THttpResponse& Response) {
  // Only ESessionException from CheckPeerName is caught; any other exception passes on to the
  // caller.
  try {
    CheckPeerName(What, Name);
    return false;
  } catch (const ESessionException& e) {
    Reply(Response, 400, ReasonNameTooLong, EventReply(400, e.what()));
    Log()->LogError(LogName, "Request refused: " + std::string(e.what()));
    return true;
  }
}

// The name parameter Param (RequestParam); none when it was refused (RefuseLongName).
std::optional<std::string> NameParam(const std::string& LogName, const THttpRequest& Request, const std::string& Param,
                                     const std::string& What, THttpResponse& Response) {
  std::string name = RequestParam(Request, Param);
  if (RefuseLongName(LogName, What, name, Response)) return std::nullopt;
  return name;
}

// Method is tested before content type. A POST to /connect typed text/plain fails the POST action
// and matches no GET action, so it falls through to the dispatcher's 404.
bool TakesRequest(const TAction& Action, const THttpRequest& Request) {
  if (!Action.Method.empty() && Action.Method != Request.Method) return false;
  return !Action.ConsumesJson || ReachesJsonRoute(Request);
}

}  // namespace

// FSessions is a reference, so the session controller must outlive every route this object adds.
TRestServerController::TRestServerController(TSessionController& Sessions)
    : FSessions(Sessions), FLogName(std::string(ScreenFeedPluginId) + "_") {}

void TRestServerController::AddRoutes(THttpRouter& Router) {
  // One router entry per path; the path's actions are tried in order, and a request that
  // none takes reaches no route. A last parameter may also be empty ("/echo/"): the
  // action then looks for it in the query, the form and the cookies.
  const auto path = [&Router](const std::string& Pattern, std::vector<TAction> Actions) {
    // Actions are moved into the dispatcher, which owns them for the router's lifetime. The first
    // action that takes the request answers it, so list order decides between overlapping actions.
    const THttpHandler dispatch = [actions = std::move(Actions)](const THttpRequest& Request, THttpResponse& Response) {
      for (const TAction& action : actions)
        if (TakesRequest(action, Request)) return action.Handler(Request, Response);
      // Reached only when no action took the request, which is how unknown methods and unaccepted
      // content types end in 404.
      Reply(Response, 404, "Not Found", "Not Found", "text/plain; charset=utf-8");
    };
    // The router entry accepts every method ("*"); all method filtering happens in TakesRequest.
    Router.Add("*", "/rest" + Pattern, dispatch);
    // A pattern ending in a parameter is registered a second time with that last segment cut back
    // to its slash. "/echo/{value}" also gives "/rest/echo/", and
    // "/channeldata/{sensorkey}/{channelid}" gives "/rest/channeldata/{sensorkey}/", so only the
    // last parameter can be empty.
    if (Pattern.ends_with('}')) Router.Add("*", "/rest" + Pattern.substr(0, Pattern.rfind('/') + 1), dispatch);
  };
  // Adapts a member-function pointer into a handler bound to this object.
  const auto action = [this](auto Member) {
    return [this, Member](const THttpRequest& Request, THttpResponse& Response) { (this->*Member)(Request, Response); };
  };
  // Action (the log label) and Name (the event name handed to the sessions) are captured by value,
  // so each route keeps its own pair.
  const auto event = [this](std::string Action, std::string Name) {
    return [this, Action, Name](const THttpRequest& Request, THttpResponse& Response) {
      PostEvent(Request, Response, Action, Name);
    };
  };
  // Only POST with JSON and plain GET are listed, so PUT or DELETE here gets the dispatcher's 404,
  // not a 405.
  path("/connect", {{"POST", true, action(&TRestServerController::Connect)},
                    {"GET", false, action(&TRestServerController::ConnectGet)}});
  // Any method passes the router, but POST, PUT, PATCH and TRACE still need application/json.
  // Disconnect then answers 405 for anything but POST and GET, so a JSON-typed PUT gets 405 and an
  // untyped PUT gets 404.
  path("/disconnect", {{"", true, action(&TRestServerController::Disconnect)}});
  path("/getlaststate/{appid}",
       {{"", false, [this](const THttpRequest& Q, THttpResponse& R) { GetState(Q, R, true); }}});
  path("/getfullstate/{appid}",
       {{"", false, [this](const THttpRequest& Q, THttpResponse& R) { GetState(Q, R, false); }}});
  path("/getorderstate/{appid}", {{"", false, action(&TRestServerController::GetOrderState)}});
  path("/getlastorder/{appid}", {{"", false, action(&TRestServerController::GetLastOrderByApplicationId)}});
  path("/order/getinfo/{wid}", {{"", false, action(&TRestServerController::GetLastOrderInfo)}});
  path("/order/getorderbyws/{wid}", {{"", false, action(&TRestServerController::GetLastOrderByWorkstationId)}});
  path("/getsensors", {{"", false, action(&TRestServerController::ListRegisteredSensors)}});
  path("/getsensorconfig/{sensorkey}", {{"", false, action(&TRestServerController::ListSensorConfiguration)}});
  path("/channeldata/{sensorkey}/{channelid}",
       {{"", false, [this](const THttpRequest& Q, THttpResponse& R) { ReadChannelData(Q, R, false); }}});
  path("/rawchanneldata/{sensorkey}/{channelid}",
       {{"", false, [this](const THttpRequest& Q, THttpResponse& R) { ReadChannelData(Q, R, true); }}});
  path("/sendmessage", {{"", true, action(&TRestServerController::SendMessageReceived)}});
  // All three event routes take POST with JSON only, and differ just in the labels the event
  // helper binds.
  path("/postbuttonclick", {{"POST", true, event("PostButtonClicked", "buttonclick")}});
  path("/postcurrentcrew", {{"POST", true, event("PostCurrentCrew", "currentcrew")}});
  path("/postselecteditem", {{"POST", true, event("PostSelectedItem", "selecteditem")}});
  path("/echo/{value}", {{"", false, action(&TRestServerController::Echo)}});
}

// The 405 page of the routes that take POST and GET only.
static void RefuseMethod(const std::string& LogName, THttpResponse& Response) {
  // Returns an HTML page, unlike every other error reply here, which is JSON or empty.
  Reply(Response, 405, ReasonNotAllowed, RefusedMethodPage, HtmlContentType);
  Log()->LogInfo(LogName, "Invalid method (405)");
}

// appId is assigned only after the id passes CheckPeerName, so an error reply never echoes
// unchecked peer text. A non-JSON body gives 409
// {"appid":"","errorcode":400,"errormessage":"Request body does not contain a JSON object"}.
void TRestServerController::Connect(const THttpRequest& Request, THttpResponse& Response) {
  std::string appId;
  try {
    const json body = RequestBodyObject(Request);
    if (body.is_null()) throw ESessionException(400, NoJsonObject);
    // The body is logged only after it parsed as an object.
    Log()->LogInfo(FLogName, "Start POST connect. Body: " + PeerTextForLog(Request.Body));
    // A numeric appid such as 7 is read as "7"; a missing, null or array appid gives "".
    const std::string id = JsonMemberText(body, "appid");
    CheckPeerName("application id", id);
    appId = id;
    // Exceptions from ConnectStep land in the same catch clauses, so session errors also become
    // 409 with their own code.
    ConnectStep(appId, Request.RemoteAddress, Response);
  } catch (const ESessionException& e) {
    Reply(Response, 409, ReasonConflict, SessionReply(appId, e.ErrorCode(), e.what()));
    Log()->LogError(FLogName, "POST connect error : Code : 409 , message : " + std::string(e.what()));
  } catch (const std::exception& e) {
    // Errors other than ESessionException are logged and rethrown to the server unchanged.
    Log()->LogError(FLogName, "POST connect unknown error. " + std::string(e.what()));
    throw;
  }
}

void TRestServerController::ConnectGet(const THttpRequest& Request, THttpResponse& Response) {
  std::string appId;
  try {
    Log()->LogInfo(FLogName, "Start GET connect. Params: " + PeerTextForLog(QueryLines(Request)));
    // Reads only the query, unlike RequestParam, so a form field or cookie named appid is ignored
    // here.
    const std::string id = Request.QueryValue("appid");
    CheckPeerName("application id", id);
    appId = id;
    ConnectStep(appId, Request.RemoteAddress, Response);
  } catch (const ESessionException& e) {
    Reply(Response, 409, ReasonConflict, SessionReply(appId, e.ErrorCode(), e.what()));
    Log()->LogError(FLogName, "GET connect error : Code : 409 , message : " + std::string(e.what()));
  } catch (const std::exception& e) {
    Log()->LogError(FLogName, "GET connect unknown error. " + std::string(e.what()));
    throw;
  }
}

void TRestServerController::ConnectStep(const std::string& AppId, const std::string& Address,
                                       THttpResponse& Response) {
  Log()->LogInfo(FLogName, "POST connect. About to authorize AppID : " + AppId);
  IPtr<IClientSession> session;
  // The 200 reply below is written only if this returns, so a throw leaves the response to the
  // caller's 409 branch.
  FSessions.GetOrCreateSession(AppId, Address, session);
  Reply(Response, 200, ReasonOk, SessionReply(AppId, 0, ""));
  Log()->LogInfo(FLogName, "POST connect. AppID: " + AppId + " authorized");
}

void TRestServerController::Disconnect(const THttpRequest& Request, THttpResponse& Response) {
  std::string appId;
  try {
    // POST reads the JSON body and GET reads the query. The 405 return happens before
    // RemoveSession, so no other method can remove a session.
    if (Request.Method == "POST") {
      const json body = RequestBodyObject(Request);
      if (body.is_null()) throw ESessionException(400, NoJsonObject);
      Log()->LogInfo(FLogName, "Start POST disconnect. Body: " + PeerTextForLog(Request.Body));
      const std::string id = JsonMemberText(body, "appid");
      CheckPeerName("application id", id);
      appId = id;
    } else if (Request.Method == "GET") {
      Log()->LogInfo(FLogName, "Start GET disconnect. Params: " + PeerTextForLog(QueryLines(Request)));
      const std::string id = Request.QueryValue("appid");
      CheckPeerName("application id", id);
      appId = id;
    } else {
      return RefuseMethod(FLogName, Response);
    }
    // Reached only with an id that passed CheckPeerName, and the reply is 200 whenever
    // RemoveSession does not throw.
    FSessions.RemoveSession(appId);
    Reply(Response, 200, ReasonOk, SessionReply(appId, 0, ""));
    Log()->LogInfo(FLogName, "POST disconnect. AppID: " + appId + " deauthorized");
  } catch (const ESessionException& e) {
    // Only ESessionException is turned into a reply; other exceptions leave Disconnect unhandled.
    Reply(Response, 409, ReasonConflict, SessionReply(appId, e.ErrorCode(), e.what()));
    Log()->LogError(FLogName, "POST disconnect error : Code : 409 , message : " + std::string(e.what()));
  }
}

void TRestServerController::GetState(const THttpRequest& Request, THttpResponse& Response, bool Incremental) {
  // NameParam has already written a 400 reply when it yields nothing, so returning leaves that
  // reply in place.
  const std::optional<std::string> appIdParam = NameParam(FLogName, Request, "appid", "application id", Response);
  if (!appIdParam) return;
  const std::string& appId = *appIdParam;
  // The lookup is keyed by both application id and peer address.
  TSessionRead lookup = FSessions.ReadSession(appId, Request.RemoteAddress);
  // Returns 404 with an empty body in the default JSON type.
  if (!lookup.Session()) return Reply(Response, 404, ReasonNoSession);
  Reply(Response, 200, ReasonOk, Dump(lookup.Session()->GetStatusJSON(Incremental)));
}

void TRestServerController::GetOrderState(const THttpRequest& Request, THttpResponse& Response) {
  const std::optional<std::string> appIdParam = NameParam(FLogName, Request, "appid", "application id", Response);
  if (!appIdParam) return;
  const std::string& appId = *appIdParam;
  TSessionRead lookup = FSessions.ReadSession(appId, Request.RemoteAddress);
  if (!lookup.Session()) return Reply(Response, 404, ReasonNoSession);
  Reply(Response, 200, ReasonOk, lookup.Session()->GetStatusXML(), ApplicationXmlContentType);
}

void TRestServerController::GetLastOrderByApplicationId(const THttpRequest& Request, THttpResponse& Response) {
  const std::optional<std::string> appIdParam = NameParam(FLogName, Request, "appid", "application id", Response);
  if (!appIdParam) return;
  const std::string& appId = *appIdParam;
  Log()->LogInfo(FLogName, "Start GET LastOrder. AppId: " + appId);
  {
    TSessionRead lookup = FSessions.ReadSession(appId, Request.RemoteAddress);
    IClientSession* session = lookup.Session();
    if (!session) {
      Reply(Response, 404, ReasonNoSession);
      Log()->LogError(FLogName, "GET LastOrder : client session not found : Code 404");
    } else {
      Log()->LogInfo(FLogName, "GET LastOrder : client session found!");
      // format=json matches in any case. The Accept header must equal application/json as a whole,
      // so "application/json, text/plain" still gets ELOG XML.
      const bool asJson = SameText(RequestParam(Request, "format"), "json") ||
                          SameText(Request.Header("Accept"), "application/json");
      try {
        std::string text;
        if (asJson) {
          text = session->GetOrderText();
          Response.ContentType = JsonContentType;
          Log()->LogInfo(FLogName, "GET LastOrder : json entry obtained!");
        } else {
          session->GetOrderAsELOG(text);
          Response.ContentType = TextXmlContentType;
          Log()->LogInfo(FLogName, "GET LastOrder : elog entry obtained!");
        }
        // An empty document gives 404 but keeps the content type chosen above.
        if (text.empty()) {
          Reply(Response, 404, ReasonNotFound, {}, Response.ContentType.c_str());
          Log()->LogError(FLogName, "GET LastOrder : document not found : Code 404");
        } else {
          // Fields are set one by one so that the content type chosen above survives.
          Response.Status = 200;
          Response.Reason = ReasonOk;
          Response.Body = text;
          Log()->LogInfo(FLogName, "GET LastOrder : Document found and loaded. Code : 200");
          Log()->LogInfo(FLogName, "GET LastOrder : XML : ");
          Log()->LogInfo(FLogName, PeerTextForLog(text));
        }
      } catch (const std::exception& e) {
        // The reply keeps the status it had when the text failed (the route's 200, in the
        // default content type), without a body.
        Response.ContentType = JsonContentType;
        Response.Body.clear();
        Log()->LogError(FLogName, e.what());
        Log()->LogError(FLogName, "No stack trace available");
      }
    }
  }
  // Logs whatever status the branch above left: 404, 200, or the status that was standing when the
  // text read threw.
  Log()->LogInfo(FLogName,
                 "GET LastOrder. AppId: " + appId + " ended with status code " + std::to_string(Response.Status));
}

void TRestServerController::GetLastOrderInfo(const THttpRequest& Request, THttpResponse& Response) {
  const std::optional<std::string> widParam = NameParam(FLogName, Request, "wid", "workstation id", Response);
  if (!widParam) return;
  const std::string& wid = *widParam;
  // An empty wid is not answered here; the Exception leaves the handler for the server to deal
  // with.
  if (wid.empty()) throw Exception("Workstattion ID is null or undefined");
  const IPtr<INP6Controller> controller = HostNP6Controller();
  std::string body;
  {
    // The body is built inside this block, so the entry is read only while its TOrderEntryRead
    // exists. It stays empty when no entry was found, which selects the 404 below.
    const TOrderEntryRead entry = ReadOrderEntry(*controller, wid);
    if (entry)
      body = Dump(json{{"oid", 0},
                       {"ts", FormatDateTime("yyyymmddhhnnsszzz", entry->GetTimeStamp())},
                       {"md5", entry->GetDocumentMD5()}});
  }
  if (body.empty()) return Reply(Response, 404, ReasonNotFound);
  Reply(Response, 200, ReasonOk, std::move(body));
}

void TRestServerController::GetLastOrderByWorkstationId(const THttpRequest& Request, THttpResponse& Response) {
  const std::optional<std::string> widParam = NameParam(FLogName, Request, "wid", "workstation id", Response);
  if (!widParam) return;
  const std::string& wid = *widParam;
  if (wid.empty()) throw Exception("Workstattion ID is null or undefined");
  const IPtr<INP6Controller> controller = HostNP6Controller();
  IPtr<IOrderEntry> found;
  {
    // Copying the IPtr into found keeps the entry alive after the read ends with the block.
    const TOrderEntryRead entry = ReadOrderEntry(*controller, wid);
    found = entry.Entry();
  }
  // The entry never changes once stored: its document is read after the lock went, and
  // every display that asks for it is answered with the entry's own text, not a copy each.
  if (!found) return Reply(Response, 404, ReasonNotFound);
  // SharedBody is set after Reply, since Reply fills only Body and would not carry it.
  Reply(Response, 200, ReasonOk, {}, TextXmlContentType);
  Response.SharedBody = found->GetSharedOrderDocument();
}

void TRestServerController::ListRegisteredSensors(const THttpRequest&, THttpResponse& Response) {
  // The request is not read; this always answers 200 with the manager's sensor list.
  Reply(Response, 200, ReasonOk, Dump(HostSensorManager()->GetSensorList()));
}

void TRestServerController::ListSensorConfiguration(const THttpRequest& Request, THttpResponse& Response) {
  const std::optional<std::string> keyParam = NameParam(FLogName, Request, "sensorkey", "sensor key", Response);
  if (!keyParam) return;
  const std::string& key = *keyParam;
  json config;
  // A configuration that fails to parse or is not an object throws out of the handler instead of
  // producing a reply.
  if (!ParseJsonText(HostSensorManager()->GetSensorConfig(key), config) || !config.is_object())
    throw Exception("The sensor configuration is no JSON object");
  Reply(Response, 200, ReasonOk, Dump(config));
}

void TRestServerController::ReadChannelData(const THttpRequest& Request, THttpResponse& Response, bool Raw) {
  const std::optional<std::string> keyParam = NameParam(FLogName, Request, "sensorkey", "sensor key", Response);
  if (!keyParam) return;
  const std::string& key = *keyParam;
  const std::string channelText = RequestParam(Request, "channelid");
  int parsed = 0;
  // The whole channel text must parse as an integer, else an Exception leaves the handler.
  if (!TryStrToInt(channelText, parsed)) throw Exception("'" + channelText + "' is not a valid integer value");
  // The conversion is modular: 65537 becomes 1 and -1 becomes 65535.
  const auto channel = static_cast<uint16_t>(parsed);  // a channel id is a 16-bit number
  const IPtr<IGlobalSensorManager> sensors = HostSensorManager();
  // The key goes through the JSON writer; the value is written with its two decimals.
  std::string body = Dump(json{{"sensorkey", key}, {"channelid", channel}});
  body.pop_back();
  if (Raw)
    body += ",\"rawvalue\":" + std::to_string(sensors->ReadRawChannelData(key, channel)) + "}";
  else
    body += ",\"value\":" + FormatChannelValue(sensors->ReadChannelData(key, channel)) + "}";
  Reply(Response, 200, ReasonOk, std::move(body));
}

void TRestServerController::SendMessageReceived(const THttpRequest& Request, THttpResponse& Response) {
  Log()->LogInfo(FLogName, "Entering SendMessage");
  Log()->LogInfo(FLogName, "URL: " + PeerTextForLog(Request.Path));
  try {
    std::string appId, message, source;
    // Both method branches only collect the three texts; the forwarding below is shared.
    if (Request.Method == "POST") {
      const json body = RequestBodyObject(Request);
      // This ESessionException is caught by the std::exception clause below, so a bad body gets
      // 500 with no body, not 400.
      if (body.is_null()) throw ESessionException(400, NoValidJsonObject);
      Log()->LogInfo(FLogName, "JSON object received.");
      Log()->LogInfo(FLogName, "JSON object: " + PeerTextForLog(Request.Body));
      appId = JsonMemberText(body, "appid");
      message = JsonMemberText(body, "message");
      source = JsonMemberText(body, "source");
    } else if (Request.Method == "GET") {
      appId = Request.QueryValue("appid");
      message = Request.QueryValue("message");
      source = Request.QueryValue("source");
    } else {
      return RefuseMethod(FLogName, Response);
    }
    // An empty appid is answered 200 with {"response":"NOK"} and nothing is forwarded.
    if (appId.empty()) {
      Reply(Response, 200, ReasonOk, SendReply(false));
    } else if (!RefuseLongName(FLogName, "application id", appId, Response)) {
      // An empty source becomes "bluetooth"; an empty message is forwarded as it is.
      json object = {{"scancode", message}, {"source", source.empty() ? "bluetooth" : source}};
      std::string replyText;
      const int status = ForwardScanMessage(appId, Request.RemoteAddress, object, replyText);
      // 200 gives "ok". A non-200 status with empty text can only be the missing-session 404, so
      // it gives "client session not found"; a NOK answer gives "not found" with its text.
      const char* reason = status == 200 ? ReasonOk : replyText.empty() ? ReasonNoSession : ReasonNotFound;
      Reply(Response, status, reason, std::move(replyText));
    }
  } catch (const std::exception& e) {
    Reply(Response, 500, ReasonMethodFailure);
    Log()->LogError(FLogName, "SendMessage error : Code : 500 , message : " + std::string(e.what()));
  }
  Log()->LogInfo(FLogName, "Leaving SendMessage.");
}

int TRestServerController::ForwardScanMessage(const std::string& AppId, const std::string& Address, json& Obj,
                                              std::string& ReplyText) {
  ReplyText.clear();
  const IPtr<ISettingsController> settings =
      Supports<ISettingsController>(TPluginSettingsController::CurrentSettings());
  // The settings are resolved before the session lookup, so missing settings throw even for an
  // unknown application.
  if (!settings) throw Exception("Settings controller is not accessible");
  TSessionRead lookup = FSessions.ReadSession(AppId, Address);
  // Returns 404 with ReplyText left empty, which the caller reads as no session.
  if (!lookup.Session()) return 404;
  const std::string workstation = lookup.Session()->GetWorkstationId();
  const std::string section = settings->ReadString(WorkstationsConfig, "Identifiers", workstation, "");
  // A workstation absent from Identifiers throws, and the caller turns that into 500.
  if (section.empty()) throw Exception("Cannot identify parameter section for WorstationID=" + workstation);
  const int method = settings->ReadInteger(WorkstationsConfig, section, "SendMessageMethod", 1);
  // Method 0 answers 200 with no text: no sequence id is taken and nothing is recorded or sent.
  if (method == 0) return 200;
  const std::string hostName = settings->ReadString(WorkstationsConfig, section, "HostName", "");
  if (hostName.empty()) throw Exception("Hostname unknown or not defined for AppId=" + AppId);
  const int port = settings->ReadInteger(WorkstationsConfig, section, "MessagePort", 0);
  if (port == 0) throw Exception("Message port unknown or not defined for AppId=" + AppId);
  // WaitTimeout is read as text and parsed here, so a missing or non-integer value falls back to
  // DefaultScanWaitTimeout.
  const int waitTimeout = IntegerOrDefault(
      settings->ReadString(WorkstationsConfig, section, "WaitTimeout", std::to_string(DefaultScanWaitTimeout)),
      DefaultScanWaitTimeout);
  const std::string urlPath = settings->ReadString(WorkstationsConfig, section, "UrlPath", "");
  const std::string httpMethod = settings->ReadString(WorkstationsConfig, section, "HttpMethod", "POST");
  const std::string messageTemplate = settings->ReadString(WorkstationsConfig, section, "MessageTemplate", "");
  // Releases the session read before the sequence id and the blocking send, so it is not held
  // while waiting.
  lookup.Release();

  const int id = FSessions.GetSequenceId();
  // Without a template, the JSON itself is sent, e.g.
  // {"scancode":"123","source":"bluetooth","messageid":7}.
  Obj["messageid"] = id;
  std::string text = Dump(Obj);
  if (!messageTemplate.empty()) {
    // Placeholders match in any case: template "SCAN %ScanCode% #%MESSAGEID%" with scancode "123"
    // and id 7 gives "SCAN 123 #7". Each pass searches the text the previous pass produced.
    text = ReplaceTextIgnoringCase(messageTemplate, "%scancode%", JsonMemberText(Obj, "scancode"));
    text = ReplaceTextIgnoringCase(text, "%source%", JsonMemberText(Obj, "source"));
    text = ReplaceTextIgnoringCase(text, "%messageid%", std::to_string(id));
  }
  // The message is recorded for every method other than 0, before any send and whether or not one
  // follows.
  FSessions.NewScanMessageSent(AppId, id);
  // Methods other than 1 and 2 answer 200 with empty ReplyText after recording and send nothing.
  if (method != 1 && method != 2) return 200;

  const IPtr<IPluginManager> manager = HostPluginManager();
  const IPtr<IMessageRegistry> registry = manager ? manager->GetMessageRegistry() : nullptr;
  IHostApplication* host = ScreenFeedHostApplication();
  if (!registry || !host) throw Exception("The host's main loop is not available");
  TNP6IntegratorTCPMessage record;
  record.WaitTimeout = waitTimeout;
  int messageId = 0;
  if (method == 1) {
    // The TCP text is followed by one NUL byte, and Port carries the workstation's message port.
    record.Message = text + std::string(1, '\0');
    record.Address = hostName;
    record.Port = port;
    Log()->LogInfo(FLogName, "Forward message TCP to " + record.Address);
    messageId = registry->GetMessageId(SendTcpMessageName);
  } else {
    record.Address = "http://" + hostName + ":" + std::to_string(port) + "/" + urlPath;
    record.Port = SameText(httpMethod, "get") ? 0 : 1;
    record.Message = text;
    Log()->LogInfo(FLogName, "Forward message REST to " + record.Address);
    messageId = registry->GetMessageId(SendRESTMessageName);
  }
  {
    // The deleter decrements the counter when this block ends in any way, including the throw
    // below. A fifth concurrent send raises the count from 4 to 5, throws, and the count is back
    // at 4.
    const std::unique_ptr<std::atomic<int>, void (*)(std::atomic<int>*)> inFlight(
        &FScanSendsInFlight, [](std::atomic<int>* Count) { --*Count; });
    if (++FScanSendsInFlight > MaxScanSendsInFlight) throw Exception("Too many scan messages waiting to be sent");
    // Returns with an empty Response when the server stops meanwhile.
    host->SendMessage(WM_PLUGIN_MESSAGE, static_cast<uintptr_t>(messageId), reinterpret_cast<intptr_t>(&record));
  }
  Log()->LogInfo(FLogName, "Data response received: " + PeerTextForLog(record.Response));
  if (record.Response.empty()) Log()->LogInfo(FLogName, "No response received");
  // TCP is OK only on the single byte 0x06; REST also depends on Delivered. Either way ReplyText
  // is non-empty, so a NOK reads as 404 "not found" upstream.
  const bool ok = method == 1 ? TcpReplyIsOk(record.Response) : RestReplyIsOk(record.Response, record.Delivered);
  ReplyText = SendReply(ok);
  return ok ? 200 : 404;
}

void TRestServerController::PostEvent(const THttpRequest& Request, THttpResponse& Response, const std::string& Action,
                                      const std::string& EventName) {
  Log()->LogInfo(FLogName, "Entering " + Action);
  Log()->LogInfo(FLogName, "URL: " + PeerTextForLog(Request.Path));
  try {
    const json body = RequestBodyObject(Request);
    // Every failure in this block, a too-long workstation id included, is answered 500 with
    // EventReply carrying the exception text.
    if (body.is_null()) throw ESessionException(400, NoValidJsonObject);
    Log()->LogInfo(FLogName, "JSON object received.");
    Log()->LogInfo(FLogName, "JSON object: " + PeerTextForLog(Request.Body));
    const auto member = body.find("workstationid");
    // Only string or number members count as readable: a null, Boolean, array or object
    // workstationid is not.
    const bool readable = member != body.end() && (member->is_string() || member->is_number());
    std::string workstation = JsonMemberText(body, "workstationid");
    // The length check runs before the currentcrew substitution, so a long id is refused even for
    // currentcrew.
    CheckPeerName("workstation id", workstation);
    // For currentcrew, a missing or unreadable id becomes "1". Other events throw only when the
    // member is missing; a present null gives "" and a Boolean gives "true" or "false".
    if (EventName == "currentcrew" && !readable)
      workstation = "1";
    else if (member == body.end())
      throw Exception("JSON message does not contain the workstationid field.");
    // An empty id skips the store but still answers 200. The whole body is stored as the message.
    if (!workstation.empty()) FSessions.AddWorkstationMessage(workstation, EventName, body);
    Reply(Response, 200, ReasonOk, EventReply(200, ""));
  } catch (const std::exception& e) {
    Reply(Response, 500, ReasonMethodFailure, EventReply(500, e.what()));
    Log()->LogError(FLogName, Action + " error : Code : 500 , message : " + std::string(e.what()));
  }
  Log()->LogInfo(FLogName, "Leaving " + Action + ".");
}

void TRestServerController::Echo(const THttpRequest& Request, THttpResponse& Response) {
  // The value comes from the path, else the query, form or cookies, and is escaped for the
  // attribute: a"b is returned as a&quot;b.
  Reply(Response, 200, ReasonOk,
        "<xml><response name=\"echo\" value=\"" + EscapeXmlAttribute(RequestParam(Request, "value")) + "\"/></xml>",
        TextXmlContentType);
}

}  // namespace korva
