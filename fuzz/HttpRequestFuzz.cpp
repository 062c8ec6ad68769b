// The HTTP request reader as a server connection runs it: Beast's parser with the
// server's limits on a byte stream of pipelined requests, the conversion into our request
// (path, percent-decoded query) and the route table with parameters and wildcards.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <boost/beast/core.hpp>

#include "common/http/HttpMessage.h"

using namespace korva;
namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static const THttpRouter router = [] {
    THttpRouter routes;
    const auto nothing = [](const THttpRequest&, THttpResponse&) {};
    routes.Add("GET,POST", "/api/{app}/orders/{id}", nothing).Add("POST", "/soap*", nothing).Add("*", "/*", nothing);
    return routes;
  }();
  if (Size == 0) return 0;
  boost::beast::flat_buffer buffer;
  auto bytes = buffer.prepare(Size);
  std::memcpy(bytes.data(), Data, Size);
  buffer.commit(Size);
  for (int requests = 0; requests < 64 && buffer.size() > 0; ++requests) {
    http::request_parser<http::string_body> parser;
    LimitHttpParser(parser, 64 << 10, 8 << 10);
    parser.eager(true);
    boost::beast::error_code ec;
    const size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec || !parser.is_done()) return 0;
    THttpRequest request = ToHttpRequest(parser.release(), "127.0.0.1");
    const THttpHandler* handler = nullptr;
    std::string allowed;
    router.Match(request, handler, allowed);
  }
  return 0;
}
