#include "support/KeepAliveGets.h"

#include <memory>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace korva::test {

std::vector<unsigned> KeepAliveGets(uint16_t Port, const std::string& Source, const std::vector<std::string>& Paths) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  asio::io_context io;
  std::unique_ptr<asio::ip::tcp::socket> socket;
  boost::beast::flat_buffer buffer;
  std::vector<unsigned> statuses;
  statuses.reserve(Paths.size());
  for (const std::string& path : Paths) {
    unsigned status = 0;
    for (int attempt = 0; attempt < 2 && status == 0; ++attempt) {
      try {
        if (!socket) {
          socket = std::make_unique<asio::ip::tcp::socket>(io, asio::ip::tcp::v4());
          socket->bind({asio::ip::make_address(Source), 0});
          socket->connect({asio::ip::make_address("127.0.0.1"), Port});
          buffer.clear();
        }
        http::request<http::empty_body> request{http::verb::get, path, 11};
        request.set(http::field::host, "127.0.0.1");
        http::write(*socket, request);
        http::response<http::string_body> response;
        http::read(*socket, buffer, response);
        status = response.result_int();
        if (!response.keep_alive()) socket.reset();
      } catch (const std::exception&) {
        socket.reset();
      }
    }
    statuses.push_back(status);
  }
  return statuses;
}

}  // namespace korva::test
