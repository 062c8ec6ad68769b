// The generic order XML importer on any document bytes, twice into the same order, then
// the order written back as generic XML and read again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "intake/GenericXMLImporter.h"
#include "intake/Order.h"
#include "plugins/tillgate/GenericXMLExporterV0.h"

using namespace korva;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string text(reinterpret_cast<const char*>(Data), Size);
  TOrder order;
  IPtr<IImporter> importer(new TGenericXMLImporter());
  importer->SetOrder(&order);
  if (!importer->ImportOrder(text, TImportFormats::ifXML)) return 0;
  importer->ImportOrder(text, TImportFormats::ifXML);
  IPtr<IExporter> exporter(new TGenericXMLExporterV0());
  exporter->SetOrder(&order);
  const std::string written = exporter->OrderAsString();
  TOrder back;
  importer->SetOrder(&back);
  importer->ImportOrder(written, TImportFormats::ifXML);
  return 0;
}
