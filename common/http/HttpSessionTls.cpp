// The TLS connections of the HTTP layer: THttpSession and TWebSocketSession over
// TTlsStream are instantiated here alone.
#include "common/http/HttpSession.h"

namespace korva::detail {

void RunTlsHttpSession(const std::shared_ptr<THttpServer::TState>& State, const std::string& Remote,
                       boost::asio::ip::tcp::socket&& Socket, boost::asio::ssl::context& Tls,
                       TAdmission&& Admission) {
  std::make_shared<THttpSession<TTlsStream>>(State, Remote, std::move(Admission), std::move(Socket), Tls)->Run();
}

}  // namespace korva::detail
