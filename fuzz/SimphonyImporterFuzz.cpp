// The Simphony importer on a sequence of event documents (8-bit code page), split at NUL
// bytes and applied one after the other to one order, as the server applies the events
// of a workstation to its kept order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/platform/CodePage.h"
#include "intake/Order.h"
#include "intake/SimphonyImporter.h"

using namespace korva;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  std::string_view input(reinterpret_cast<const char*>(Data), Size);
  TOrder order;
  while (true) {
    const size_t end = input.find('\0');
    IPtr<IImporter> importer(new TSimphonyImporter());
    importer->SetOrder(&order);
    importer->setDecimalSeparator(input.size() % 2 ? ',' : '.');
    importer->ImportOrder(AnsiToUtf8(input.substr(0, end)), TImportFormats::ifXML);
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  (void)order.Clone();
  return 0;
}
