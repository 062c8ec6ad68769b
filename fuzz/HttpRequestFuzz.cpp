// The HTTP request reader as a server connection runs it: Beast's parser with the
// server's limits, fed from a read buffer bounded by the header limit, the input arriving
// in reads of the size a connection takes (pipelined requests, chunked bodies and their
// trailer fields, which the buffer's bound refuses beyond the header limit); then the
// conversion into our request (path, percent-decoded query) and the route table with
// parameters and wildcards.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <boost/beast/core.hpp>

#include "common/http/HttpMessage.h"

using namespace korva;
namespace http = boost::beast::http;

namespace {

constexpr size_t kBodyLimit = 64 << 10;
constexpr size_t kHeaderLimit = 8 << 10;

// The input, handed out in reads as a connection's socket would.
struct TPeer {
  const uint8_t* Data;
  size_t Size;
  // Reads into Buffer what fits HttpReadRoom; false when nothing is left or it is full.
  bool Read(boost::beast::flat_buffer& Buffer) {
    const size_t room = std::min(HttpReadRoom(Buffer), Size);
    if (room == 0) return false;
    auto bytes = Buffer.prepare(room);
    std::memcpy(bytes.data(), Data, room);
    Buffer.commit(room);
    Data += room;
    Size -= room;
    return true;
  }
};

// Reads until Enough() holds; false when the input ended, the buffer is full or the
// parser failed.
template <class TEnough>
bool ReadUntil(TPeer& Peer, THttpRequestParser& Parser, boost::beast::flat_buffer& Buffer, TEnough&& Enough) {
  for (;;) {
    boost::beast::error_code ec;
    if (FeedHttpParser(Parser, Buffer, Enough, ec)) return true;
    if (ec || !Peer.Read(Buffer)) return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static const THttpRouter router = [] {
    THttpRouter routes;
    const auto nothing = [](const THttpRequest&, THttpResponse&) {};
    routes.Add("GET,POST", "/api/{app}/orders/{id}", nothing).Add("POST", "/soap*", nothing).Add("*", "/*", nothing);
    return routes;
  }();
  TPeer peer{Data, Size};
  boost::beast::flat_buffer buffer;
  LimitHttpReadBuffer(buffer, kHeaderLimit);
  for (int requests = 0; requests < 64; ++requests) {
    THttpRequestParser parser;
    LimitHttpParser(parser, kBodyLimit, kHeaderLimit);
    if (!ReadUntil(peer, parser, buffer, [&] { return parser.is_header_done(); })) return 0;
    if (!ReadUntil(peer, parser, buffer, [&] { return parser.is_done(); })) return 0;
    THttpRequest request = ToHttpRequest(parser.release(), "127.0.0.1");
    const THttpHandler* handler = nullptr;
    std::string allowed;
    router.Match(request, handler, allowed);
  }
  return 0;
}
