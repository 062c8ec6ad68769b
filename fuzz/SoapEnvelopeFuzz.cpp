// The SOAP sensor service's request reader as a sensor client reaches it: the envelope,
// operation lookup, href/multiRef references, SOAP-encoded values and their conversion
// into sensor records, then the reply or fault. The manager stays inactive, so nothing
// accumulates between inputs. Besides crashes, it checks that every reply is XML.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <pugixml.hpp>

#include "server/SensorManager.h"

using namespace korva;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const TSoapReply reply = SensorSoapService().Dispatch(std::string_view(reinterpret_cast<const char*>(Data), Size));
  pugi::xml_document document;
  if (!document.load_string(reply.Body.c_str())) std::abort();
  return 0;
}
