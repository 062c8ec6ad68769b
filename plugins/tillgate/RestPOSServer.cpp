#include "plugins/tillgate/RestPOSServer.h"

#include <nlohmann/json.hpp>

#include "common/JsonText.h"
#include "common/LoggerManager.h"
#include "common/TextUtils.h"
#include "common/platform/CodePage.h"
#include "plugins/tillgate/EncryptionUtils.h"

namespace korva {

namespace {

using Json = nlohmann::ordered_json;

void LogInfo(const std::string& Text) { CurrentLoggerManager()->LogInfo(TRestPOSServer::kLogPrefix, Text); }

void Answer(THttpResponse& Response, unsigned Status, std::string Reason) {
  Response.Status = Status;
  Response.Reason = std::move(Reason);
  Response.Body.clear();
}

std::string LowerAscii(std::string Text) {
  for (char& c : Text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return Text;
}

}  // namespace

TRestPOSServer::TRestPOSServer(TQueue Queue, std::string BodyKey)
    : FQueue(std::move(Queue)), FBodyKey(std::move(BodyKey)) {}

void TRestPOSServer::AddRoutes(THttpRouter& Router) const {
  Router.Add("*", "/order_changed", [this](const THttpRequest& q, THttpResponse& r) { OrderChanged(q, r); })
      .Add("*", "/page_changed",
           [this](const THttpRequest& q, THttpResponse& r) {
             JsonEvent(q, r, "Page changed: ", TPosMessageType::pmtBrainPosPage);
           })
      .Add("*", "/tender_detected",
           [this](const THttpRequest& q, THttpResponse& r) {
             JsonEvent(q, r, "Tender page detected: ", TPosMessageType::pmtBrainPosTotal);
           })
      .Add("*", "/busy_status",
           [this](const THttpRequest& q, THttpResponse& r) {
             JsonEvent(q, r, "Busy status received: ", TPosMessageType::pmtUnknown);
           })
      .Add("*", "/outage_status",
           [this](const THttpRequest& q, THttpResponse& r) {
             JsonEvent(q, r, "Outage status received: ", TPosMessageType::pmtUnknown);
           })
      .Add("*", "/cod/pos_order", [this](const THttpRequest& q, THttpResponse& r) { GenericOrder(q, r); });
}

std::string TRestPOSServer::InvalidJson(const std::string& Details) {
  return "{\"Message\":\"Invalid json\",\"Details\":\"" + Details + "\"}";
}

std::string TRestPOSServer::BodyText(const THttpRequest& Request) {
  const std::string type = LowerAscii(Request.Header("Content-Type"));
  const size_t charset = type.find("charset=");
  if (charset != std::string::npos) {
    std::string name = type.substr(charset + 8);
    name = name.substr(0, name.find(';'));
    name = Trim(name);
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    if (name == "windows-1252" || name == "iso-8859-1" || name == "latin1") return AnsiToUtf8(Request.Body);
    if (name == "utf-8" || name == "utf8") return ToValidUtf8(Request.Body);
  }
  if (Request.Body.starts_with("\xEF\xBB\xBF")) return ToValidUtf8(std::string_view(Request.Body).substr(3));
  if (IsValidUtf8(Request.Body)) return Request.Body;
  return AnsiToUtf8(Request.Body);
}

void TRestPOSServer::Queue(TPOSMessage Message, THttpResponse& Response) const {
  if (FQueue(std::move(Message)))
    Answer(Response, 200, kSuccess);
  else
    Answer(Response, 503, kQueueFull);
}

void TRestPOSServer::OrderChanged(const THttpRequest& Request, THttpResponse& Response) const {
  if (Request.Body.empty()) return Answer(Response, 500, kNoData);
  Json event;
  std::string error;
  if (!ParseJsonText(BodyText(Request), event, &error)) return Answer(Response, 500, InvalidJson(error));
  const std::string text = event.dump();
  LogInfo("Order received: " + text);
  Queue(TPOSMessage(text, TPosMessageType::pmtBrainPosOrder), Response);
}

void TRestPOSServer::JsonEvent(const THttpRequest& Request, THttpResponse& Response, const char* LogText,
                               TPosMessageType Type) const {
  Json event;
  if (Request.Body.empty() || !ParseJsonText(BodyText(Request), event)) return Answer(Response, 500, kInvalidBody);
  const std::string text = event.dump(-1, ' ', true);
  LogInfo(LogText + text);
  if (Type == TPosMessageType::pmtUnknown) return Answer(Response, 200, kSuccess);
  Queue(TPOSMessage(text, Type), Response);
}

void TRestPOSServer::GenericOrder(const THttpRequest& Request, THttpResponse& Response) const {
  if (Request.Body.empty()) return Answer(Response, 500, kNoData);
  TPOSMessage message(BodyText(Request), TPosMessageType::pmtGenericXml);
  if (SameText(Request.Header("encrypted"), "GDPR")) {
    std::string plain;
    if (!DecryptHexString(message.Message, plain, FBodyKey)) {
      LogInfo("Encrypted order refused: it does not decrypt (" + std::to_string(Request.Body.size()) + " bytes)");
      return Answer(Response, 500, kInvalidBody);
    }
    message.Message = std::move(plain);
    message.Decrypted = true;
  }
  LogInfo("Order received: " + LoggableText(message.Message, message.Decrypted));
  Queue(std::move(message), Response);
}

}  // namespace korva
