#include "intake/Importers.h"

#include <utility>

#include "intake/NewPos6Importer.h"

namespace korva {

namespace {

template <class TImporter>
IPtr<IImporter> Make() {
  return IPtr<IImporter>(new TImporter());
}

// One line per format that has an importer.
constexpr std::pair<TListenerType, TImporterFactory> kImporters[] = {
    {TListenerType::ltNewpos6, &Make<TNewPos6Importer>},
};

TImporterFactory FactoryOf(TListenerType FormatType) {
  for (const auto& [type, factory] : kImporters)
    if (type == FormatType) return factory;
  return nullptr;
}

}  // namespace

IPtr<IImporter> NewImporter(TListenerType FormatType) {
  const TImporterFactory factory = FactoryOf(FormatType);
  return factory ? factory() : IPtr<IImporter>();
}

bool HasImporter(TListenerType FormatType) { return FactoryOf(FormatType) != nullptr; }

std::string NoImporterError(TListenerType FormatType) {
  return "No order importer for format type " + std::to_string(static_cast<int>(FormatType));
}

}  // namespace korva
