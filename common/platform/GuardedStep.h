// GuardedStep: the completion handler of one step of a connection's work, for every
// connection on an I/O runtime: the POS listener's (TcpServer.h), and the HTTP and
// websocket sessions (common/http/).
#pragma once

#include <exception>
#include <memory>
#include <utility>

namespace korva {

// Runs Step(*Self, results...) on completion. A failure Step throws (above all memory that
// cannot be had) goes to Fail(*Self, what), which ends that connection alone and logs it;
// it never reaches the I/O thread, where it would leave Asio's strand half way (and may
// end the program). Fail must not throw.
template <class TSession, class TStep, class TFail>
auto GuardedStep(std::shared_ptr<TSession> Self, TStep Step, TFail Fail) {
  return [self = std::move(Self), Step = std::move(Step), Fail](auto&&... Results) mutable {
    try {
      Step(*self, std::forward<decltype(Results)>(Results)...);
    } catch (const std::exception& e) {
      Fail(*self, e.what());
    } catch (...) {
      Fail(*self, "unknown failure");
    }
  };
}

}  // namespace korva
