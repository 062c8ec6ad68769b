// TRestPOSServer: the routes on which a REST-connected POS posts its events to TillGate,
// on the one HTTP layer. Each route logs the accepted body (prefix "RestPosAdapter_"; its
// first kilobyte with its length and MD5 when longer, PeerTextForLog),
// queues what matters and answers at once: the status and a text in the reason phrase,
// with an empty body. Unmatched paths answer 404 "Not Found"; OPTIONS gets the CORS
// answer.
//
//   /order_changed    strict JSON; queued as an order event
//   /page_changed     JSON; queued as a page event
//   /tender_detected  JSON; queued as a tender event
//   /busy_status      JSON; logged only
//   /outage_status    JSON; logged only
//   /cod/pos_order    generic order XML, hex-encoded AES-128-ECB when the header
//                     "encrypted" is "GDPR" (any case); a body that does not decrypt, or
//                     any encrypted body while the body key set in the settings cannot be
//                     decrypted, is refused with the invalid-body text and not queued.
//                     Decrypted text is never logged: its length and MD5 are.
//
// A full queue answers 503; a JSON event whose "WorkstationId" is longer than 128 bytes,
// or whose order would have more lines (its "Items" and their "Modifiers" at every depth)
// than the bound or than its body's size holds (LinesRoom, Order.h), answers 400 and is
// not queued. Threads: the handlers run on the HTTP layer's handler pool;
// they share only the queue (thread-safe) and the immutable body key.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/http/HttpRouter.h"
#include "intake/Order.h"
#include "plugins/tillgate/PosMessage.h"

namespace korva {

class TRestPOSServer {
 public:
  static constexpr char kLogPrefix[] = "RestPosAdapter_";
  // Reason phrases.
  static constexpr char kSuccess[] = "{ \"Message\": \"success\"}";
  static constexpr char kNoData[] = "{ \"Message\": \"no data\"}";
  static constexpr char kInvalidBody[] = "{\"Details\":\"Invalid body content\"}";
  static constexpr char kQueueFull[] = "{\"Details\":\"Queue full\"}";
  // An event whose "WorkstationId" is longer than MaxPeerNameLength bytes is answered 400
  // with this text and not queued.
  static std::string NameTooLong();

  // An event whose order has more lines than MaxLines is answered 400 with this text, and
  // one with fewer that its body of BodyBytes does not hold (LinesRoom) with the second.
  static std::string TooManyLines(size_t MaxLines);
  static std::string TooManyLinesForSize(size_t BodyBytes);

  // Queues a message; false when the queue refuses it.
  using TQueue = std::function<bool(TPOSMessage Message)>;

  // MaxLines: the lines an event's order may have (the plug-in's MaxOrderLines). BodyKey:
  // the key of encrypted orders; none when the key set in the settings cannot be
  // decrypted (encrypted orders are then refused).
  TRestPOSServer(TQueue Queue, std::optional<std::string> BodyKey, size_t MaxLines = DefaultMaxOrderLines);

  // Adds the six routes to Router.
  void AddRoutes(THttpRouter& Router) const;

  // The invalid-JSON reason phrase for an error text.
  static std::string InvalidJson(const std::string& Details);
  // The request body as UTF-8 text: by the charset of its content type (UTF-8, UTF-16 in
  // either byte order, the 8-bit code page), else as UnlabelledText reads it. A charset
  // the server does not know counts as none. Xml: the body is an XML document, whose
  // declared encoding counts when no charset is given.
  static std::string BodyText(const THttpRequest& Request, bool Xml = false);
  // Bytes whose encoding nothing outside them names (a body without a charset, a
  // decrypted order): by a byte order mark (UTF-8, UTF-16 LE or BE; removed), else, for
  // an XML document, by its declared encoding (UTF-8 or the 8-bit code page), else as
  // UTF-8 when they are well-formed UTF-8, else in the 8-bit code page. So a POS that
  // sends UTF-8 without saying so is read right, and one that sends Windows-1252 too
  // (its text above 127 is almost never well-formed UTF-8).
  static std::string UnlabelledText(std::string_view Bytes, bool Xml);

 private:
  void OrderChanged(const THttpRequest& Request, THttpResponse& Response) const;
  void JsonEvent(const THttpRequest& Request, THttpResponse& Response, const char* LogText,
                 TPosMessageType Type) const;
  void GenericOrder(const THttpRequest& Request, THttpResponse& Response) const;
  // Queues Message and answers. Logs Received followed by the text (LoggableText) when it
  // was queued; a refused one is logged as refused, with the route's path, and answered 503.
  void Queue(TPOSMessage Message, const std::string& Received, const THttpRequest& Request,
             THttpResponse& Response) const;
  // True when the event's workstation id is over the name bound (answered and logged).
  static bool RefuseLongWorkstation(const nlohmann::ordered_json& Event, THttpResponse& Response);
  // True when the event's order would have more lines than its body of BodyBytes holds
  // (LinesRoom with FMaxLines; answered and logged).
  bool RefuseManyLines(const nlohmann::ordered_json& Event, size_t BodyBytes, THttpResponse& Response) const;

  TQueue FQueue;
  const std::optional<std::string> FBodyKey;
  const size_t FMaxLines;
};

}  // namespace korva
