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

namespace {

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LEMark = "\xFF\xFE";
constexpr std::string_view kUtf16BEMark = "\xFE\xFF";

// The charset parameter of a content type, lower case and unquoted; empty when none.
std::string CharsetOf(const std::string& ContentType) {
  const std::string type = LowerAscii(ContentType);
  const size_t charset = type.find("charset=");
  if (charset == std::string::npos) return {};
  std::string name = Trim(type.substr(charset + 8, type.find(';', charset) - charset - 8));
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
  return name;
}

std::string_view WithoutMark(std::string_view Body, std::string_view Mark) {
  return Body.starts_with(Mark) ? Body.substr(Mark.size()) : Body;
}

// UTF-16 whose byte order a mark gives; little-endian without one.
std::string MarkedUtf16(std::string_view Body) {
  if (Body.starts_with(kUtf16BEMark)) return Utf16BytesToUtf8(Body.substr(2), true);
  return Utf16BytesToUtf8(WithoutMark(Body, kUtf16LEMark), false);
}

}  // namespace

// Decoded by the charset of the content type, else by a byte-order mark, else in the
// 8-bit code page. A charset the server does not know is read as if none were given.
std::string TRestPOSServer::BodyText(const THttpRequest& Request) {
  const std::string_view body = Request.Body;
  const std::string charset = CharsetOf(Request.Header("Content-Type"));
  if (charset == "utf-8" || charset == "utf8") return ToValidUtf8(WithoutMark(body, kUtf8Mark));
  if (charset == "utf-16le") return Utf16BytesToUtf8(WithoutMark(body, kUtf16LEMark), false);
  if (charset == "utf-16be") return Utf16BytesToUtf8(WithoutMark(body, kUtf16BEMark), true);
  if (charset == "utf-16" || charset == "unicode") return MarkedUtf16(body);
  if (charset == "windows-1252" || charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii")
    return AnsiToUtf8(body);
  if (std::string text; DecodeByByteOrderMark(body, text)) return text;
  return AnsiToUtf8(body);
}

void TRestPOSServer::Queue(TPOSMessage Message, const std::string& Received, const THttpRequest& Request,
                           THttpResponse& Response) const {
  const std::string logged = LoggableText(Message.Message, Message.Decrypted);
  if (FQueue(std::move(Message))) {
    LogInfo(Received + logged);
    Answer(Response, 200, kSuccess);
  } else {
    CurrentLoggerManager()->LogError(kLogPrefix,
                                     "Refused, the queue is full (" + PeerTextForLog(Request.Path) + "): " + logged);
    Answer(Response, 503, kQueueFull);
  }
}

std::string TRestPOSServer::NameTooLong() {
  return "{\"Details\":\"The workstation id is longer than " + std::to_string(MaxPeerNameLength) + " bytes\"}";
}

bool TRestPOSServer::RefuseLongWorkstation(const Json& Event, THttpResponse& Response) {
  if (!Event.is_object()) return false;
  const auto member = Event.find("WorkstationId");
  if (member == Event.end()) return false;
  const size_t length = member->is_string() ? member->get_ref<const std::string&>().size() : member->dump().size();
  if (length <= MaxPeerNameLength) return false;
  LogInfo("Event refused: its workstation id is longer than " + std::to_string(MaxPeerNameLength) + " bytes (" +
          std::to_string(length) + ")");
  Answer(Response, 400, NameTooLong());
  return true;
}

void TRestPOSServer::OrderChanged(const THttpRequest& Request, THttpResponse& Response) const {
  if (Request.Body.empty()) return Answer(Response, 500, kNoData);
  Json event;
  std::string error;
  if (!ParseJsonText(BodyText(Request), event, &error)) return Answer(Response, 500, InvalidJson(error));
  if (RefuseLongWorkstation(event, Response)) return;
  TPOSMessage message(event.dump(), TPosMessageType::pmtBrainPosOrder);
  message.SetEvent(std::move(event));  // the queue reads the event as it is, not the text again
  Queue(std::move(message), "Order received: ", Request, Response);
}

void TRestPOSServer::JsonEvent(const THttpRequest& Request, THttpResponse& Response, const char* LogText,
                               TPosMessageType Type) const {
  Json event;
  if (Request.Body.empty() || !ParseLenientJsonText(BodyText(Request), event))
    return Answer(Response, 500, kInvalidBody);
  if (RefuseLongWorkstation(event, Response)) return;
  std::string text = event.dump(-1, ' ', true);
  if (Type != TPosMessageType::pmtUnknown) {
    TPOSMessage message(std::move(text), Type);
    message.SetEvent(std::move(event));
    return Queue(std::move(message), LogText, Request, Response);
  }
  LogInfo(LogText + PeerTextForLog(text));
  Answer(Response, 200, kSuccess);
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
  Queue(std::move(message), "Order received: ", Request, Response);
}

}  // namespace korva
