// The plain-TCP connections of the HTTP layer: THttpSession and TWebSocketSession over
// TPlainStream are instantiated here alone.
#include "common/http/HttpSession.h"

namespace korva::detail {

void RunPlainHttpSession(const std::shared_ptr<THttpServer::TState>& State, const std::string& Remote,
                         boost::asio::ip::tcp::socket&& Socket, TAdmission&& Admission) {
  std::make_shared<THttpSession<TPlainStream>>(State, Remote, std::move(Admission), std::move(Socket))->Run();
}

}  // namespace korva::detail
