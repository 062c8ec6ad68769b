// The order road behind the listener: a document of any POS type through the NP6
// controller (copy, import, drop rule, entry, announcement, scan relay), and the same
// text through AddOrderEntry. The first byte picks the POS type and the road.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include <pugixml.hpp>

#include "common/LoggerManager.h"
#include "common/platform/CodePage.h"
#include "fuzz/FuzzFolder.h"
#include "intake/NP6Controller.h"
#include "intake/XMLTCPListener.h"
#include "server/MessageRegistry.h"

using namespace korva;

namespace {

constexpr TListenerType kTypes[] = {TListenerType::ltMicros, TListenerType::ltNewpos6,
                                    TListenerType::ltGenericXML, TListenerType::ltNewpos6Extended,
                                    TListenerType::ltSimphony};

std::filesystem::path gRoot;
TNP6Controller* gController = nullptr;
unsigned gRuns = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ReleaseCurrentLoggerManager();  // log lines are dropped: millions of runs would fill the disk
  gRoot = fuzz::FuzzFolder("road");  // before the controller, which writes into it
  static IPtr<TNP6Controller> controller(new TNP6Controller(gRoot.string()));
  static IPtr<IMessageRegistry> registry(new TMessageRegistry(1000));
  TNP6ControllerServices services;
  services.MessageRegistry = [] { return registry; };
  controller->SetServices(std::move(services));
  gController = controller.get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  const uint8_t selector = Data[0];
  const TListenerType type = kTypes[(selector & 0x7F) % std::size(kTypes)];
  const std::string bytes(reinterpret_cast<const char*>(Data + 1), Size - 1);
  std::string text = type == TListenerType::ltNewpos6Extended ? ToValidUtf8(bytes) : AnsiToUtf8(bytes);
  gController->SetListenerType(type);
  try {
    if (selector & 0x80) {
      gController->AddOrderEntry(text);
    } else {
      pugi::xml_document document;
      std::string error;
      // As a session hands it over: the bytes go with a text that lost its declared encoding.
      const bool declared = RemoveDeclaredEncoding(text);
      if (ParseXMLDocument(text, document, error))
        gController->OnNewXML(document, text, declared ? std::string_view(bytes) : std::string_view(), "10.0.0.5",
                              gController->TakeArrival());
    }
  } catch (const std::exception&) {
    // The listener logs these and closes the connection.
  }
  if (++gRuns % 512 == 0) {  // the document copies
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(gController->DataFolder(), ignored))
      std::filesystem::remove_all(entry.path(), ignored);
  }
  return 0;
}
