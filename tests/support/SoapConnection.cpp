/*
 * Keeps one beast TCP stream to the SOAP port between calls, opened lazily from a chosen loopback
 * source and dropped whenever the server ends keep-alive or a step throws, so the next Return
 * connects again.
 */
#include "support/SoapConnection.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "support/TempFolder.h"

namespace korva::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct TSoapConnection::TImpl {
  TImpl(uint16_t APort, std::string ASource) : Port(APort), Source(std::move(ASource)) {}
  uint16_t Port;
  std::string Source;
  // Io is declared before Stream, so the stream is destroyed first.
  asio::io_context Io;
  std::unique_ptr<beast::tcp_stream> Stream;
  beast::flat_buffer Buffer;
};

TSoapConnection::TSoapConnection(uint16_t Port, std::string Source)
    : FImpl(std::make_unique<TImpl>(Port, std::move(Source))) {}

TSoapConnection::~TSoapConnection() = default;

std::string TSoapConnection::Return(const std::string& Operation, const std::string& Parameters) {
  TImpl& c = *FImpl;
  try {
    if (!c.Stream) {
      c.Stream = std::make_unique<beast::tcp_stream>(c.Io);
      c.Stream->socket().open(asio::ip::tcp::v4());
      // Port 0 lets the kernel pick the local port; the source address is what the server sees as
      // the peer.
      c.Stream->socket().bind({asio::ip::make_address(c.Source), 0});
      c.Stream->expires_after(kExpectedWithin);
      c.Stream->connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), c.Port));
      // Bytes left over from the dropped connection would otherwise be parsed as the next reply.
      c.Buffer.clear();
    }
    http::request<http::string_body> request{http::verb::post, "/soap/ISensorManager", 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::content_type, "text/xml");
    request.body() = SoapEnvelope(Operation, Parameters);
    request.prepare_payload();
    // The deadline is renewed for each call and bounds both the write and the read.
    c.Stream->expires_after(kExpectedWithin);
    http::write(*c.Stream, request);
    http::response<http::string_body> response;
    http::read(*c.Stream, c.Buffer, response);
    if (!response.keep_alive()) c.Stream.reset();
    return SoapReturnOf(response.body());
  } catch (const std::exception& e) {
    c.Stream.reset();
    return std::string("no answer: ") + e.what();
  }
}

}  // namespace korva::test
