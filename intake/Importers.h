// The order importer of each document format (TListenerType): the one table that says
// which formats can be imported and by which class. Order entries and the NP6
// controller make their importers here.
//
// To add an importer, add its line to the table in Importers.cpp. A format without a
// line has no importer: NewImporter gives an empty reference and NoImporterError the
// text to report. Stateless; any thread.
#pragma once

#include <string>

#include "common/interfaces/IImporter.h"
#include "common/interfaces/ListenerTypes.h"

namespace korva {

using TImporterFactory = IPtr<IImporter> (*)();

// A new importer for documents of FormatType (its own object, for one import), or an
// empty reference when the format has none.
IPtr<IImporter> NewImporter(TListenerType FormatType);
bool HasImporter(TListenerType FormatType);
// "No order importer for format type <ordinal>".
std::string NoImporterError(TListenerType FormatType);

}  // namespace korva
