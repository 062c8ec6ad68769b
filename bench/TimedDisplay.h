// A display for the drivers that time orders: a websocket client on one path of the
// display port that notes when each order number first arrived. Header-only: each driver
// is a program of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "support/WsClient.h"

namespace korva::bench {

class TTimedDisplay {
 public:
  using Clock = std::chrono::steady_clock;

  void Connect(uint16_t Port, const std::string& Path) {
    FClient.Connect(Port, Path, "127.0.0.1", [this](const std::string& Text) {
      const auto at = Clock::now();
      const size_t key = Text.find("\"OrderNumber\":\"");
      if (key == std::string::npos) return;
      const int number = std::atoi(Text.c_str() + key + 15);
      std::lock_guard lock(FLock);
      FArrived.try_emplace(number, at);
    });
  }
  // When Number arrived; false when it did not within Timeout.
  bool WaitFor(int Number, Clock::time_point& At, std::chrono::milliseconds Timeout = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + Timeout;
    while (Clock::now() < deadline) {
      {
        std::lock_guard lock(FLock);
        if (const auto found = FArrived.find(Number); found != FArrived.end()) {
          At = found->second;
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return false;
  }

 private:
  test::TWsClient FClient;
  std::mutex FLock;  // guards FArrived
  std::map<int, Clock::time_point> FArrived;
};

}  // namespace korva::bench
