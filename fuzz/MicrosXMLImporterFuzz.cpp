// The Micros importer on any document bytes as the listener decodes them (8-bit code
// page): import, sort and fold, then again into the same order.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/platform/CodePage.h"
#include "intake/MicrosXMLImporter.h"
#include "intake/Order.h"

using namespace korva;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string text = AnsiToUtf8(std::string_view(reinterpret_cast<const char*>(Data), Size));
  TOrder order;
  IPtr<IImporter> importer(new TMicrosXMLImporter());
  importer->SetOrder(&order);
  if (importer->ImportOrder(text, TImportFormats::ifXML)) importer->ImportOrder(text, TImportFormats::ifXML);
  (void)order.Clone();
  return 0;
}
