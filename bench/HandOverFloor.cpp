// This machine's floor for the display road's latency: the thread hand-overs of one
// order's road, with none of its work. A "POS" socket wakes an I/O thread, which sends the
// one-byte acknowledgement and hands the message on through K threads (condition
// variables, as the order's announcement does) to the thread that writes it to a
// "display" socket, whose reader takes the time. The road of an order has K = 2: the
// plug-in's notification thread and the display connection's I/O thread.
//
//   HandOverFloor [--messages N] [--pause-ms P] [--hand-overs K]
//
// Messages are paced (--pause-ms, 5 by default: 200 orders/s), so each one meets sleeping
// threads and cold caches, as an order does. Reported for each count of hand-overs from 0
// to K (2 by default): the median, 90th and 99th percentile from the first byte sent to
// the message read by the display, in microseconds. What DisplayLoadDriver measures above
// the K = 2 figure is the server's own work.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "bench/DriverOptions.h"
#include "bench/Percentile.h"
#include "common/platform/IoRuntime.h"

namespace {

namespace net = boost::asio;
using korva::bench::Percentile;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

struct TOptions {
  int Messages = 4000;
  int PauseMs = 5;
  int HandOvers = 2;
};

// A connected pair of loopback sockets, both without Nagle's delay.
struct TSocketPair {
  explicit TSocketPair(korva::TIoContext& Io) : Near(Io), Far(Io) {
    tcp::acceptor acceptor(Io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    Near.connect(acceptor.local_endpoint());
    acceptor.accept(Far);
    Near.set_option(tcp::no_delay(true));
    Far.set_option(tcp::no_delay(true));
  }
  tcp::socket Near;
  tcp::socket Far;
};

// A thread that takes message numbers from its mailbox and passes each to Next.
class TStage {
 public:
  explicit TStage(std::function<void(int64_t)> Next)
      : FNext(std::move(Next)), FThread([this] { Run(); }) {}
  ~TStage() {
    Put(-1);
    FThread.join();
  }

  void Put(int64_t Message) {
    {
      std::lock_guard lock(FLock);
      FMessages.push_back(Message);
    }
    FReady.notify_one();
  }

 private:
  void Run() {
    for (;;) {
      std::unique_lock lock(FLock);
      FReady.wait(lock, [this] { return !FMessages.empty(); });
      const int64_t message = FMessages.front();
      FMessages.pop_front();
      lock.unlock();
      if (message < 0) return;
      FNext(message);
    }
  }

  std::function<void(int64_t)> FNext;
  std::mutex FLock;  // guards FMessages
  std::condition_variable FReady;
  std::deque<int64_t> FMessages;  // -1 ends the thread
  std::thread FThread;  // last: it starts once the rest is built
};

// Latencies in microseconds, sorted.
std::vector<double> Measure(const TOptions& Options, int HandOvers) {
  korva::TIoContext io;
  TSocketPair pos(io), display(io);
  std::vector<Clock::time_point> sent(static_cast<size_t>(Options.Messages));
  std::vector<double> latencies;

  auto toDisplay = [&](int64_t Message) { net::write(display.Near, net::buffer(&Message, sizeof Message)); };
  std::vector<std::unique_ptr<TStage>> stages;  // stages[0] is the first after the I/O thread
  std::function<void(int64_t)> next = toDisplay;
  for (int i = 0; i < HandOvers; ++i) {
    stages.insert(stages.begin(), std::make_unique<TStage>(next));
    next = [stage = stages.front().get()](int64_t Message) { stage->Put(Message); };
  }

  std::thread ioThread([&, next] {
    for (int i = 0; i < Options.Messages; ++i) {
      int64_t message = 0;
      net::read(pos.Far, net::buffer(&message, sizeof message));
      net::write(pos.Far, net::buffer("\x06", 1));
      next(message);
    }
  });
  std::thread reader([&] {
    for (int i = 0; i < Options.Messages; ++i) {
      int64_t message = 0;
      net::read(display.Far, net::buffer(&message, sizeof message));
      const auto at = Clock::now();
      latencies.push_back(std::chrono::duration<double, std::micro>(at - sent[static_cast<size_t>(message)]).count());
    }
  });
  for (int64_t i = 0; i < Options.Messages; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(Options.PauseMs));
    sent[static_cast<size_t>(i)] = Clock::now();
    net::write(pos.Near, net::buffer(&i, sizeof i));
    char ack = 0;
    net::read(pos.Near, net::buffer(&ack, 1));
  }
  ioThread.join();
  reader.join();
  std::sort(latencies.begin(), latencies.end());
  return latencies;
}

constexpr char kUsage[] = "usage: HandOverFloor [--messages N] [--pause-ms P] [--hand-overs K]\n";

TOptions ParseOptions(int argc, char** argv) {
  TOptions options;
  korva::bench::ReadDriverOptions(argc, argv, 1,
                           {{"--messages", &options.Messages}, {"--pause-ms", &options.PauseMs},
                            {"--hand-overs", &options.HandOvers}},
                           kUsage);
  if (options.Messages < 1 || options.PauseMs < 0 || options.HandOvers < 0)
    korva::bench::DriverUsage("--messages must be positive, --pause-ms and --hand-overs not negative", kUsage);
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const TOptions options = ParseOptions(argc, argv);
  std::printf("%d messages, %d ms apart; first byte sent -> read by the display (us)\n", options.Messages,
              options.PauseMs);
  for (int handOvers = 0; handOvers <= options.HandOvers; ++handOvers) {
    const std::vector<double> latencies = Measure(options, handOvers);
    std::printf("hand-overs %d: median %.0f  p90 %.0f  p99 %.0f\n", handOvers, Percentile(latencies, 0.5),
                Percentile(latencies, 0.9), Percentile(latencies, 0.99));
  }
}
