/*
 * Implements the REST POS routes. Each handler turns the request body into UTF-8 text, checks it,
 * builds a TPOSMessage and hands it to the queue callback, then answers with a status and a reason
 * phrase over an empty body. The JSON routes parse once, keep the parsed value on the message, and
 * first bound the workstation id length and the order's lines. The XML route may decrypt a hex
 * body with the body key. Text decoding tries the Content-Type charset, then a byte order mark,
 * then an XML declaration, then a UTF-8 validity test, with the 8-bit code page last.
 */
#include "plugins/tillgate/RestPOSServer.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "common/JsonText.h"
#include "common/LoggerManager.h"
#include "common/TextUtils.h"
#include "common/platform/Admission.h"
#include "common/platform/CodePage.h"
#include "intake/XMLTCPListener.h"
#include "plugins/tillgate/EncryptionUtils.h"

namespace korva {

namespace {

using Json = nlohmann::ordered_json;

void LogInfo(const std::string& Text) { CurrentLoggerManager()->LogInfo(TRestPOSServer::kLogPrefix, Text); }

// The body is cleared because the answer's text travels in the reason phrase.
void Answer(THttpResponse& Response, unsigned Status, std::string Reason) {
  Response.Status = Status;
  Response.Reason = std::move(Reason);
  Response.Body.clear();
}

// Only A-Z change, so bytes above 127 pass through untouched whatever the locale.
std::string LowerAscii(std::string Text) {
  for (char& c : Text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return Text;
}

}  // namespace

TRestPOSServer::TRestPOSServer(TQueue Queue, std::optional<std::string> BodyKey, size_t MaxLines)
    : FQueue(std::move(Queue)), FBodyKey(std::move(BodyKey)), FMaxLines(MaxLines) {}

void TRestPOSServer::AddRoutes(THttpRouter& Router) const {
  // The JSON routes differ only in log text and message type; pmtUnknown marks a route that is
  // logged but never queued, as JsonEvent shows.
  const auto json = [this](const char* LogText, TPosMessageType Type) -> THttpHandler {
    return [this, LogText, Type](const THttpRequest& q, THttpResponse& r) { JsonEvent(q, r, LogText, Type); };
  };
  Router.Add("*", "/order_changed", [this](const THttpRequest& q, THttpResponse& r) { OrderChanged(q, r); })
      .Add("*", "/page_changed", json("Page changed: ", TPosMessageType::pmtBrainPosPage))
      .Add("*", "/tender_detected", json("Tender page detected: ", TPosMessageType::pmtBrainPosTotal))
      .Add("*", "/busy_status", json("Busy status received: ", TPosMessageType::pmtUnknown))
      .Add("*", "/outage_status", json("Outage status received: ", TPosMessageType::pmtUnknown))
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
  // For "text/xml; Charset=\"UTF-8\"; x=1" the lowered text gives "utf-8". The 8 skips "charset=",
  // the length runs to the next ';' (with no ';' it runs to the end), the result is trimmed, and
  // then the quotes are removed.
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
  // A big-endian mark is removed and the rest read big-endian; otherwise any little-endian mark is
  // removed and the rest read little-endian.
  if (Body.starts_with(kUtf16BEMark)) return Utf16BytesToUtf8(Body.substr(2), true);
  return Utf16BytesToUtf8(WithoutMark(Body, kUtf16LEMark), false);
}

bool IsUtf8Name(std::string_view Name) { return Name == "utf-8" || Name == "utf8"; }

bool IsEightBitName(std::string_view Name) {
  return Name == "windows-1252" || Name == "cp1252" || Name == "iso-8859-1" || Name == "latin1" ||
         Name == "us-ascii" || Name == "ascii";
}

}  // namespace

std::string TRestPOSServer::BodyText(const THttpRequest& Request, bool Xml) {
  const std::string_view body = Request.Body;
  const std::string charset = CharsetOf(Request.Header("Content-Type"));
  // A body labelled UTF-8 still has a leading UTF-8 mark stripped before it passes through
  // ToValidUtf8.
  if (IsUtf8Name(charset)) return ToValidUtf8(WithoutMark(body, kUtf8Mark));
  // A labelled byte order strips only its own mark; any other leading bytes stay part of the text.
  if (charset == "utf-16le") return Utf16BytesToUtf8(WithoutMark(body, kUtf16LEMark), false);
  if (charset == "utf-16be") return Utf16BytesToUtf8(WithoutMark(body, kUtf16BEMark), true);
  if (charset == "utf-16" || charset == "unicode") return MarkedUtf16(body);
  if (IsEightBitName(charset)) return AnsiToUtf8(body);
  return UnlabelledText(body, Xml);
}

std::string TRestPOSServer::UnlabelledText(std::string_view Bytes, bool Xml) {
  // A byte order mark wins over anything inside the text, including an XML declaration.
  if (std::string text; DecodeByByteOrderMark(Bytes, text)) return text;
  if (Xml) {
    const std::string declared = LowerAscii(std::string(DeclaredEncoding(Bytes)));
    if (IsUtf8Name(declared)) return ToValidUtf8(Bytes);
    if (IsEightBitName(declared)) return AnsiToUtf8(Bytes);
  }
  // Pure ASCII passes this test and is returned unchanged.
  if (IsValidUtf8(Bytes)) return std::string(Bytes);
  return AnsiToUtf8(Bytes);
}

void TRestPOSServer::Queue(TPOSMessage Message, const std::string& Received, const THttpRequest& Request,
                           THttpResponse& Response) const {
  // The loggable text is taken first because the message is moved into the queue callback whether
  // it is accepted or refused.
  const std::string logged = LoggableText(Message.Message, Message.Decrypted);
  // The peer is set just before queueing, so the queue can share its room between peers.
  Message.Peer = PeerShare(Request.RemoteAddress);  // an IPv6 peer by its /64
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
  // A non-string id is measured by its JSON text, so 12345 counts as 5 bytes and an object counts
  // as its serialized length.
  const size_t length = member->is_string() ? member->get_ref<const std::string&>().size() : member->dump().size();
  if (length <= MaxPeerNameLength) return false;
  LogInfo("Event refused: its workstation id is longer than " + std::to_string(MaxPeerNameLength) + " bytes (" +
          std::to_string(length) + ")");
  Answer(Response, 400, NameTooLong());
  return true;
}

std::string TRestPOSServer::TooManyLines(size_t MaxLines) {
  return "{\"Details\":\"The order has more than " + std::to_string(MaxLines) + " lines\"}";
}

std::string TRestPOSServer::TooManyLinesForSize(size_t BodyBytes) {
  return "{\"Details\":\"" + LinesRoomRefusalText(BodyBytes) + "\"}";
}

namespace {

// The lines the order importer would make of an event: every element of its "Items" and,
// at every depth, of their "Modifiers"; counted without recursion, up to Most + 1.
size_t EventLines(const Json& Event, size_t Most) {
  const auto array = [](const Json& Object, const char* Name) -> const Json* {
    if (!Object.is_object()) return nullptr;
    const auto member = Object.find(Name);
    return member != Object.end() && member->is_array() ? &*member : nullptr;
  };
  size_t lines = 0;
  std::vector<const Json*> pending;
  if (const Json* items = array(Event, "Items")) pending.push_back(items);
  // A list is counted whole before its modifiers are pushed, and the loop stops once the count
  // passes Most. For example, with Most 10 and 3 Items each holding 4 Modifiers, the count runs 3,
  // 7, 11 and stops at 11, already over.
  while (!pending.empty() && lines <= Most) {
    const Json* list = pending.back();
    pending.pop_back();
    lines += list->size();
    for (const Json& line : *list)
      if (const Json* modifiers = array(line, "Modifiers")) pending.push_back(modifiers);
  }
  return lines;
}

}  // namespace

bool TRestPOSServer::RefuseManyLines(const Json& Event, size_t BodyBytes, THttpResponse& Response) const {
  // Whichever limit applies decides the answer. A room below FMaxLines means the body's size set
  // the limit, and the refusal names the size; otherwise it names the configured bound.
  const size_t room = LinesRoom(BodyBytes, FMaxLines);
  if (EventLines(Event, room) <= room) return false;
  if (room < FMaxLines) {
    LogInfo("Event refused: " + LinesRoomRefusalText(BodyBytes));
    Answer(Response, 400, TooManyLinesForSize(BodyBytes));
  } else {
    LogInfo("Event refused: its order has more than " + std::to_string(FMaxLines) + " lines (MaxOrderLines)");
    Answer(Response, 400, TooManyLines(FMaxLines));
  }
  return true;
}

void TRestPOSServer::OrderChanged(const THttpRequest& Request, THttpResponse& Response) const {
  // This route parses strictly and answers 500 with the parser's error text; the other JSON routes
  // parse leniently.
  if (Request.Body.empty()) return Answer(Response, 500, kNoData);
  Json event;
  std::string error;
  if (!ParseJsonText(BodyText(Request), event, &error)) return Answer(Response, 500, InvalidJson(error));
  if (RefuseLongWorkstation(event, Response) || RefuseManyLines(event, Request.Body.size(), Response)) return;
  // The stored text is the parsed value serialized again, not the raw body, so the text and Event
  // describe the same value.
  TPOSMessage message(event.dump(), TPosMessageType::pmtBrainPosOrder);
  message.SetEvent(std::move(event));  // the queue reads the event as it is, not the text again
  Queue(std::move(message), "Order received: ", Request, Response);
}

void TRestPOSServer::JsonEvent(const THttpRequest& Request, THttpResponse& Response, const char* LogText,
                               TPosMessageType Type) const {
  Json event;
  if (Request.Body.empty() || !ParseLenientJsonText(BodyText(Request), event))
    return Answer(Response, 500, kInvalidBody);
  std::string text = event.dump(-1, ' ', true);
  if (Type != TPosMessageType::pmtUnknown) {
    // The bounds are on what is kept: a status event is logged and answered, never queued.
    if (RefuseLongWorkstation(event, Response) || RefuseManyLines(event, Request.Body.size(), Response)) return;
    TPOSMessage message(std::move(text), Type);
    message.SetEvent(std::move(event));
    return Queue(std::move(message), LogText, Request, Response);
  }
  // Status events are only logged, as far as PeerTextForLog keeps them, so they face neither the
  // workstation nor the line bound.
  LogInfo(LogText + PeerTextForLog(text));
  Answer(Response, 200, kSuccess);
}

void TRestPOSServer::GenericOrder(const THttpRequest& Request, THttpResponse& Response) const {
  if (Request.Body.empty()) return Answer(Response, 500, kNoData);
  // An encrypted body is hex text, so it is decoded without being read as XML.
  const bool encrypted = SameText(Request.Header("encrypted"), "GDPR");
  TPOSMessage message(BodyText(Request, !encrypted), TPosMessageType::pmtGenericXml);
  if (encrypted) {
    const std::string size = std::to_string(Request.Body.size());
    if (!FBodyKey) {
      LogInfo("Encrypted order refused: the body key set in the settings cannot be decrypted (" + size + " bytes)");
      return Answer(Response, 500, kInvalidBody);
    }
    std::string plain;
    // The hex text is decrypted into plain bytes; a failure refuses the order, so no undecrypted
    // body is queued.
    if (!DecryptHexString(message.Message, plain, *FBodyKey)) {
      LogInfo("Encrypted order refused: it does not decrypt (" + size + " bytes)");
      return Answer(Response, 500, kInvalidBody);
    }
    // The decrypted bytes carry no charset, so their mark, XML declaration or UTF-8 validity
    // decides how they are read.
    message.Message = UnlabelledText(plain, true);
    message.Decrypted = true;
  }
  // The text is UTF-8 now: a declared 8-bit encoding would mislead its readers.
  RemoveDeclaredEncoding(message.Message);
  Queue(std::move(message), "Order received: ", Request, Response);
}

}  // namespace korva
