/*
 * Sends HTTP requests synchronously from a chosen loopback source address over keep-alive
 * connections. The GET and POST entry points differ only in how each request is built. The shared
 * loop reuses one socket while the server keeps the connection open, and opens a new one when the
 * server closes it or a request fails.
 */
#include "support/KeepAliveGets.h"

#include <memory>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace korva::test {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Sends each request on one keep-alive connection from Source (a new one when the server
// closes it, one retry per request); the statuses, and the bodies when asked.
template <class TMake>
std::vector<unsigned> KeepAliveRequests(uint16_t Port, const std::string& Source, size_t Count, TMake Make,
                                        std::vector<std::string>* Answers) {
  asio::io_context io;
  std::unique_ptr<asio::ip::tcp::socket> socket;
  boost::beast::flat_buffer buffer;
  std::vector<unsigned> statuses;
  statuses.reserve(Count);
  for (size_t i = 0; i < Count; ++i) {
    unsigned status = 0;
    std::string answer;
    // At most two tries per request: a failure on a connection the server has closed drops the
    // socket, and the second try opens a new one. After two failures the status stays 0 and an
    // empty answer is recorded.
    for (int attempt = 0; attempt < 2 && status == 0; ++attempt) {
      try {
        if (!socket) {
          socket = std::make_unique<asio::ip::tcp::socket>(io, asio::ip::tcp::v4());
          // Binding to Source with port 0 before connecting makes the server see that peer
          // address.
          socket->bind({asio::ip::make_address(Source), 0});
          socket->connect({asio::ip::make_address("127.0.0.1"), Port});
          // Bytes left from the old connection must not be parsed as the new connection's
          // response.
          buffer.clear();
        }
        auto request = Make(i);
        // Requests go out as HTTP/1.1 (version 11), which needs a Host header; prepare_payload
        // sets the length from the body.
        request.set(http::field::host, "127.0.0.1");
        request.prepare_payload();
        http::write(*socket, request);
        http::response<http::string_body> response;
        http::read(*socket, buffer, response);
        status = response.result_int();
        answer = std::move(response.body());
        // When the server says it will close, the next request opens a new connection.
        if (!response.keep_alive()) socket.reset();
      } catch (const std::exception&) {
        socket.reset();
      }
    }
    statuses.push_back(status);
    if (Answers) Answers->push_back(std::move(answer));
  }
  return statuses;
}

}  // namespace

std::vector<unsigned> KeepAliveGets(uint16_t Port, const std::string& Source, const std::vector<std::string>& Paths) {
  return KeepAliveRequests(
      Port, Source, Paths.size(),
      [&](size_t I) { return http::request<http::empty_body>{http::verb::get, Paths[I], 11}; }, nullptr);
}

std::vector<unsigned> KeepAlivePosts(uint16_t Port, const std::string& Source, const std::string& Path,
                                     const std::string& ContentType, const std::vector<std::string>& Bodies,
                                     std::vector<std::string>* Answers) {
  return KeepAliveRequests(
      Port, Source, Bodies.size(),
      [&](size_t I) {
        http::request<http::string_body> request{http::verb::post, Path, 11};
        request.set(http::field::content_type, ContentType);
        request.body() = Bodies[I];
        return request;
      },
      Answers);
}

}  // namespace korva::test
