// TillGate's routes as a REST POS reaches them: the first byte picks the route, the
// content type and whether the body is marked encrypted; the rest is the body. Each
// route decodes the body (by charset, byte order mark, an XML order's declared encoding
// or whether it is UTF-8) and reads it, checks the workstation id and the lines of the
// event's order (with a small line bound, so the count meets it) and queues what it
// takes; the queue here takes and drops, so nothing accumulates between inputs.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/LoggerManager.h"
#include "common/http/HttpRouter.h"
#include "plugins/tillgate/RestPOSServer.h"

using namespace korva;

namespace {

constexpr const char* kPaths[] = {"/order_changed", "/page_changed", "/tender_detected",
                                  "/busy_status",   "/outage_status", "/cod/pos_order"};
constexpr const char* kContentTypes[] = {"", "application/json; charset=utf-8", "text/plain; charset=utf-16",
                                         "application/json; charset=windows-1252"};

const THttpRouter& Routes() {
  static const TRestPOSServer server([](TPOSMessage) { return true; }, std::string(16, 'k'), 64);
  static const THttpRouter router = [] {
    THttpRouter routes;
    server.AddRoutes(routes);
    return routes;
  }();
  return router;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ReleaseCurrentLoggerManager();  // log lines are dropped: millions of runs would fill the disk
  Routes();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  const uint8_t selector = Data[0];
  THttpRequest request;
  request.Method = "POST";
  request.Path = kPaths[selector % std::size(kPaths)];
  if (const char* type = kContentTypes[(selector >> 3) % std::size(kContentTypes)]; *type)
    request.Headers.emplace_back("Content-Type", type);
  if (selector & 0x80) request.Headers.emplace_back("encrypted", "GDPR");
  request.Body.assign(reinterpret_cast<const char*>(Data + 1), Size - 1);
  const THttpHandler* handler = nullptr;
  std::string allowed;
  if (Routes().Match(request, handler, allowed) != THttpRouter::TMatch::mtFound) __builtin_trap();
  THttpResponse response;
  (*handler)(request, response);
  if (response.Status == 0) __builtin_trap();
  return 0;
}
