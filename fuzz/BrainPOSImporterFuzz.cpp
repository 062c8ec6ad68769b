// The REST POS event importer on any bytes, by its three routes: the text and the stream
// (UTF-8) and a file (decoded by its byte order mark, else in the 8-bit code page), each
// applied to an order that holds the event before it; then the result is written as NP6
// and generic XML, as the queue does. An input above kAllRoutesUpTo takes one route,
// chosen by its size, so that one at the 16 MiB cap stays within the run's time-out
// under the sanitizers.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz/FuzzFolder.h"
#include "intake/Order.h"
#include "plugins/tillgate/BrainPOSImporter.h"
#include "plugins/tillgate/GenericXMLExporterV0.h"
#include "plugins/tillgate/Newpos6Exporter.h"

using namespace korva;

namespace {

constexpr size_t kAllRoutesUpTo = 1024 * 1024;

void ImportByFile(IImporter& Importer, const std::string& Text) {
  static const std::string file = (fuzz::FuzzFolder("brainpos") / "event.json").string();
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(Text.data(), static_cast<std::streamsize>(Text.size()));
  }
  Importer.ImportOrder(file, TImportFormats::ifFile);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string text(reinterpret_cast<const char*>(Data), Size);
  const bool all = Size <= kAllRoutesUpTo;
  TOrder order;
  IPtr<IImporter> importer(new TBrainPOSImporter());
  importer->SetOrder(&order);
  if (all || Size % 3 == 0) importer->ImportOrder(text, TImportFormats::ifJson);
  if (all || Size % 3 == 1) {
    std::istringstream stream(text);
    importer->ImportOrder(stream);
  }
  if (all || Size % 3 == 2) ImportByFile(*importer, text);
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
