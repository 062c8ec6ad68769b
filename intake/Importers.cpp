/*
 * Maps each document format to a factory for its importer through one constant table. NewImporter,
 * HasImporter and NoImporterError all rely on it: FactoryOf scans the table and returns null for a
 * format with no row. Each NewImporter call builds a new importer object.
 */
#include "intake/Importers.h"

#include <utility>

#include "intake/GenericXMLImporter.h"
#include "intake/MicrosXMLImporter.h"
#include "intake/NewPos6ExtendedImporter.h"
#include "intake/NewPos6Importer.h"
#include "intake/SimphonyImporter.h"

namespace korva {

namespace {

template <class TImporter>
IPtr<IImporter> Make() {
  // Wraps a newly allocated importer of the given class in an interface reference; there is one
  // instantiation per table row.
  return IPtr<IImporter>(new TImporter());
}

// One line per format that has an importer.
constexpr std::pair<TListenerType, TImporterFactory> kImporters[] = {
    {TListenerType::ltMicros, &Make<TMicrosXMLImporter>},
    {TListenerType::ltNewpos6, &Make<TNewPos6Importer>},
    {TListenerType::ltGenericXML, &Make<TGenericXMLImporter>},
    {TListenerType::ltNewpos6Extended, &Make<TNewPos6ExtendedImporter>},
    {TListenerType::ltSimphony, &Make<TSimphonyImporter>},
};

TImporterFactory FactoryOf(TListenerType FormatType) {
  for (const auto& [type, factory] : kImporters)
    if (type == FormatType) return factory;
  // Null means the format has no row; if a format had two rows, the first would win.
  return nullptr;
}

}  // namespace

IPtr<IImporter> NewImporter(TListenerType FormatType) {
  const TImporterFactory factory = FactoryOf(FormatType);
  return factory ? factory() : IPtr<IImporter>();
}

bool HasImporter(TListenerType FormatType) { return FactoryOf(FormatType) != nullptr; }

std::string NoImporterError(TListenerType FormatType) {
  // The format appears as its enum ordinal, not by name.
  return "No order importer for format type " + std::to_string(static_cast<int>(FormatType));
}

}  // namespace korva
