// A peer's HTTP endpoint for tests (the drive-lane notification receiver, a workstation's
// REST listener): it listens on a free loopback port, records every request, and either
// answers each with a fixed status and body or holds it unanswered, as a receiver that
// never answers does, until the object goes.
//
//   THttpReceiver receiver;                        // answers 200
//   ... the server posts to receiver.Url("/busy") ...
//   ASSERT_TRUE(receiver.WaitRequests(1));
//   EXPECT_EQ(receiver.Requests()[0].Body, "...");
//
// Built on Boost.Beast, independent of the server's HTTP layer. One thread of its own
// serves every connection; the accessors may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/TempFolder.h"

namespace korva::test {

class THttpReceiver {
 public:
  enum class TMode { mdAnswer, mdHold };

  struct TRequest {
    std::string Method;
    std::string Target;
    std::string ContentType;
    std::string Body;
    std::string Host;
    std::string Authorization;
  };

  explicit THttpReceiver(TMode Mode = TMode::mdAnswer, unsigned Status = 200, std::string Body = "ok");
  ~THttpReceiver();
  THttpReceiver(const THttpReceiver&) = delete;
  THttpReceiver& operator=(const THttpReceiver&) = delete;

  uint16_t Port() const;
  // "http://127.0.0.1:<port>" + Path.
  std::string Url(const std::string& Path) const;

  // Every request received so far, in arrival order.
  std::vector<TRequest> Requests() const;
  // True when at least Count requests arrived within Timeout.
  bool WaitRequests(size_t Count, std::chrono::milliseconds Timeout = kExpectedWithin) const;
  // Held requests (mdHold) whose client has since closed its connection (gave up waiting).
  size_t Abandoned() const;

  struct TImpl;  // the listener and its connections, in the source file

 private:
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace korva::test
