// The REST POS event importer on any body bytes: the event applied to an order that holds
// an earlier one, then the result written as NP6 and generic XML, as the queue does.
#include <cstddef>
#include <cstdint>
#include <string>

#include "intake/Order.h"
#include "plugins/tillgate/BrainPOSImporter.h"
#include "plugins/tillgate/GenericXMLExporterV0.h"
#include "plugins/tillgate/Newpos6Exporter.h"

using namespace korva;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string text(reinterpret_cast<const char*>(Data), Size);
  TOrder order;
  IPtr<IImporter> importer(new TBrainPOSImporter());
  importer->SetOrder(&order);
  importer->ImportOrder(text, TImportFormats::ifJson);
  importer->ImportOrder(text, TImportFormats::ifJson);
  IPtr<IExporter> np6(new TNewpos6Exporter());
  np6->SetOrder(&order);
  try {
    (void)np6->OrderAsString();
  } catch (const std::exception&) {
  }
  IPtr<IExporter> generic(new TGenericXMLExporterV0());
  generic->SetOrder(&order);
  (void)generic->OrderAsString();
  return 0;
}
