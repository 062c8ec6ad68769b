// The Beast side of the HTTP layer: reading a request as the server does and converting
// it into a THttpRequest. Shared by the server's sessions and the request fuzz target.
//
// A connection reads into a buffer bounded by the header limit (LimitHttpReadBuffer) and
// feeds the parser from it (FeedHttpParser), reading at most HttpReadRoom bytes more each
// time the parser needs more. What the parser needs at once is a header, a chunk line or
// the trailer fields after the last chunk; Beast bounds the header itself, not the other
// two, so the buffer's bound is what refuses a chunk line or trailer beyond the header
// limit (HttpReadRoom 0: the buffer is full and the parser still needs more).
#pragma once

#include <cstddef>
#include <string>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>

#include "common/http/HttpRouter.h"

namespace korva {

using THttpBeastRequest = boost::beast::http::request<boost::beast::http::string_body>;
using THttpRequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// The most a connection reads at once (what Beast's own reads take).
constexpr size_t HttpReadPieceBytes = 64 << 10;

// A request parser with the server's limits set.
inline void LimitHttpParser(THttpRequestParser& Parser, size_t BodyLimit, size_t HeaderLimit) {
  Parser.body_limit(BodyLimit);
  Parser.header_limit(static_cast<uint32_t>(HeaderLimit));
}

// A connection's read buffer, bounded as the header is.
inline void LimitHttpReadBuffer(boost::beast::flat_buffer& Buffer, size_t HeaderLimit) { Buffer.max_size(HeaderLimit); }

// How much to read next into Buffer: at most HttpReadPieceBytes, within its bound; 0 when
// it is full.
inline size_t HttpReadRoom(boost::beast::flat_buffer& Buffer) {
  return boost::beast::read_size(Buffer, HttpReadPieceBytes);
}

// Puts what Buffer holds into Parser (consuming what it took) until Enough() holds, the
// parser needs more bytes, or it fails (Error set). True when Enough() holds.
template <class TEnough>
bool FeedHttpParser(THttpRequestParser& Parser, boost::beast::flat_buffer& Buffer, TEnough&& Enough,
                    boost::beast::error_code& Error) {
  Error = {};
  while (!Enough() && Buffer.size() > 0) {
    const size_t used = Parser.put(Buffer.data(), Error);
    Buffer.consume(used);
    if (Error == boost::beast::http::error::need_more || (!Error && used == 0)) {
      Error = {};
      return false;
    }
    if (Error) return false;
  }
  return Enough();
}

// Method, target, path, decoded query, headers, body and keep-alive of Message (whose
// body is moved out).
THttpRequest ToHttpRequest(THttpBeastRequest&& Message, std::string RemoteAddress);

}  // namespace korva
