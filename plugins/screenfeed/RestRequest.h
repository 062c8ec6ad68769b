// How the display REST API (RestServerController.h) reads what clients and workstations
// send it, and writes the texts it makes from them: request parameters and JSON bodies,
// the content-type rule of the JSON routes, the answers of workstations to scan
// messages, message templates, the echo's attribute text and channel values. Pure
// functions of their arguments: no locks, no I/O; any input, however malformed, gives a
// result (never an exception).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/http/HttpRouter.h"

namespace korva {

// The request's parameter Name: from the route path when not empty, else the query, else
// a form field of an application/x-www-form-urlencoded body, else a cookie. Empty when
// none has it.
std::string RequestParam(const THttpRequest& Request, const std::string& Name);
// Whether a request may reach a route that consumes JSON: GET, DELETE, HEAD, OPTIONS (and
// any method but POST, PUT, PATCH, TRACE) always; those four only with the content type
// application/json (compared up to ',' or ';', blanks trimmed, ignoring case).
bool ReachesJsonRoute(const THttpRequest& Request);
// The body as a JSON object; null when it is none (no JSON, another value, too deep or too
// large, see JsonText.h).
nlohmann::ordered_json RequestBodyObject(const THttpRequest& Request);
// A member read as text: strings as they are, numbers and Booleans in their JSON form;
// anything else (missing, null, arrays, objects) empty.
std::string JsonMemberText(const nlohmann::ordered_json& Object, const char* Name);

// A workstation's TCP answer to a scan message is OK when it is the single byte 0x06.
bool TcpReplyIsOk(const std::string& Response);
// A workstation's HTTP answer: NOK when the send failed or was answered with an error
// status (not Delivered); OK when it is no JSON object (an empty answer included) or an
// object whose "StatusCode", as text, is "0".
bool RestReplyIsOk(const std::string& Response, bool Delivered);

// Every occurrence of Token in Text, ignoring ASCII case, replaced by Value (inserted as
// it stands, never searched again).
std::string ReplaceTextIgnoringCase(const std::string& Text, std::string_view Token, const std::string& Value);
// An XML attribute value: & < > " as entities, tab, line feed and carriage return as
// character references, other control characters (which XML cannot hold) dropped.
std::string EscapeXmlAttribute(const std::string& Text);
// A channel value with two decimals and a decimal point (1.5 -> "1.50"); "null" when it is
// no finite number.
std::string FormatChannelValue(double Value);

}  // namespace korva
