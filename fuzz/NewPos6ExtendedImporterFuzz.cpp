// The extended NP6 importer on any document text: the import into a fresh order and a
// second import into the same order, as a reused order object takes it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "intake/NewPos6ExtendedImporter.h"
#include "intake/Order.h"

using namespace korva;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string text(reinterpret_cast<const char*>(Data), Size);
  TOrder order;
  IPtr<IImporter> importer(new TNewPos6ExtendedImporter());
  importer->SetOrder(&order);
  if (importer->ImportOrder(text, TImportFormats::ifXML)) importer->ImportOrder(text, TImportFormats::ifXML);
  (void)order.Clone();  // every line of any depth is copied and freed
  return 0;
}
