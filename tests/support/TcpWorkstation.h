// A workstation's popup-message program for tests: it listens on a free loopback port,
// takes each connection's bytes up to and including the first NUL (or up to the peer's
// close), records them, and answers as told: the ACK byte 0x06, some other reply, or
// nothing at all (it then holds the connection until the sender gives up).
//
//   TTcpWorkstation workstation;                      // answers 0x06
//   ... the plug-in sends to 127.0.0.1:workstation.Port() ...
//   ASSERT_TRUE(workstation.WaitMessages(1));
//   EXPECT_EQ(workstation.Messages()[0], std::string("{...}") + '\0');
//
// One thread of its own serves the connections, one at a time; the accessors may be
// called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/TempFolder.h"

namespace korva::test {

class TTcpWorkstation {
 public:
  // Reply: what each message is answered with; empty: no answer.
  explicit TTcpWorkstation(std::string Reply = std::string(1, '\x06'));
  ~TTcpWorkstation();
  TTcpWorkstation(const TTcpWorkstation&) = delete;
  TTcpWorkstation& operator=(const TTcpWorkstation&) = delete;

  uint16_t Port() const;
  // The bytes of every connection so far, in arrival order.
  std::vector<std::string> Messages() const;
  // True when at least Count messages arrived within Timeout.
  bool WaitMessages(size_t Count, std::chrono::milliseconds Timeout = kExpectedWithin) const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace korva::test
