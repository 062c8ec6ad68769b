// The Beast side of the HTTP layer: reading a request as the server does and converting
// it into a THttpRequest. Shared by the server's sessions and the request fuzz target.
#pragma once

#include <cstddef>
#include <string>

#include <boost/beast/http.hpp>

#include "common/http/HttpRouter.h"

namespace korva {

using THttpBeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

// A request parser with the server's limits set.
inline void LimitHttpParser(boost::beast::http::request_parser<boost::beast::http::string_body>& Parser,
                            size_t BodyLimit, size_t HeaderLimit) {
  Parser.body_limit(BodyLimit);
  Parser.header_limit(static_cast<uint32_t>(HeaderLimit));
}

// Method, target, path, decoded query, headers, body and keep-alive of Message (whose
// body is moved out).
THttpRequest ToHttpRequest(THttpBeastRequest&& Message, std::string RemoteAddress);

}  // namespace korva
