// The XML data packet: how the core data store hands query and metadata results to its
// callers (layout in docs/formats.md).
//
//   <DATAPACKET Version="2.0">
//     <METADATA><FIELDS><FIELD attrname="ID" fieldtype="i8"/>...</FIELDS><PARAMS/></METADATA>
//     <ROWDATA><ROW ID="1" .../>...</ROWDATA>
//   </DATAPACKET>
//
// Text is UTF-8 throughout. A NULL value is an absent attribute.
#pragma once

#include <memory>

#include <pugixml.hpp>

#include "common/platform/SQLite.h"

namespace korva {

// Runs Statement (already bound) to its end and returns its rows as a data packet.
// Throws EDatabaseError when the statement fails.
std::unique_ptr<pugi::xml_document> WriteDataPacket(TSQLiteStatement& Statement);

}  // namespace korva
