// The order as JSON for the displays: the order model walked through its property tables
// (intake/PropertyTable.h), one member per property in declaration order, named as the
// property, plus the fixed lists "items", "choices" and (text form) "Tenders".
//
// Two forms:
//   WriteOrderJson     the text form: what websocket displays receive and what the REST
//                      API returns; ExtraInfo as "ExtraInfoJson" (its "Value" member
//                      when it has one), with "Tenders"; a property that cannot be read
//                      is left out and written to the "Errors_" debug log.
//   OrderToJSONObject  the object form: ExtraInfo as "ExtraInfoSO" (the whole object), no
//                      "Tenders"; a property that cannot be read fails the rendering.
// OrderJsonText is the text form as compact text, with every character below 32 or above
// 127 escaped as \uXXXX and the slash as "\/": the same text as CompactEscapedJson of
// WriteOrderJson, written straight from the order without building the tree (displays
// get it on every change).
//
// Values: integers and floating-point amounts as numbers; enumerations and Booleans as
// their value names ("itItem", "True"); date-times below 1.0 as "hh:nn:ss", others as
// "yyyy-mm-dd hh:nn:ss"; strings as they are. Lines of kind itNotSet are left out with
// their sub-lines; every line has "items", every product "components", every component
// "choices" (empty arrays when the list is empty).
//
// Threads: reads the order only; the caller holds whatever lock guards it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace korva {

class TOrder;

nlohmann::ordered_json WriteOrderJson(const TOrder& Order);
nlohmann::ordered_json OrderToJSONObject(const TOrder& Order);
// The text form as compact text (see above).
std::string OrderJsonText(const TOrder& Order);
// Compact JSON text with the characters below 32 or above 127 as \uXXXX (the quote, the
// backslash and the usual control characters as \", \\, \b, \t, \n, \f, \r) and "/" as
// "\/"; DEL (127) stands as it is.
std::string CompactEscapedJson(const nlohmann::ordered_json& Value);

}  // namespace korva
