// Pieces the benchmark programs share: a temporary folder that receives the logs, a
// keep-alive HTTP client on loopback, and per-thread latencies reported as percentiles.
// Header-only: every bench/<Name>Bench.cpp is a program of its own.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "bench/Percentile.h"
#include "common/LoggerManager.h"
#include "common/platform/IoRuntime.h"
#include "common/platform/TcpClient.h"
#include "support/PosClient.h"

namespace korva::bench {

// A fresh /tmp/korva-bench-XXXXXX, the logger's root for the run (logs go below it);
// removed with its content at the end.
class TBenchFolder {
 public:
  TBenchFolder() {
    char folder[] = "/tmp/korva-bench-XXXXXX";
    if (!mkdtemp(folder)) throw std::runtime_error("mkdtemp failed");
    FPath = folder;
    CurrentLoggerManager()->SetRootPath(FPath);
  }
  ~TBenchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(FPath, ec);
  }
  TBenchFolder(const TBenchFolder&) = delete;
  TBenchFolder& operator=(const TBenchFolder&) = delete;

  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};

// One keep-alive HTTP/1.1 connection to 127.0.0.1:Port without Nagle's delay, as a POS or
// a sensor client keeps it. One thread uses it.
class THttpClient {
 public:
  using TResponse = boost::beast::http::response<boost::beast::http::string_body>;
  using THeaders = std::vector<std::pair<std::string, std::string>>;

  explicit THttpClient(uint16_t Port) {
    FStream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), Port));
    FStream.socket().set_option(boost::asio::ip::tcp::no_delay(true));
  }

  // Posts Body to Target and reads the whole response; throws when the connection breaks.
  TResponse Post(const std::string& Target, const std::string& ContentType, std::string Body,
                 const THeaders& Headers = {}) {
    namespace http = boost::beast::http;
    http::request<http::string_body> request{http::verb::post, Target, 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::content_type, ContentType);
    for (const auto& [name, value] : Headers) request.set(name, value);
    request.body() = std::move(Body);
    request.prepare_payload();
    http::write(FStream, request);
    TResponse response;
    http::read(FStream, FBuffer, response);
    return response;
  }

 private:
  TIoContext FIo;
  boost::beast::tcp_stream FStream{FIo};
  boost::beast::flat_buffer FBuffer;
};

// A POS connection to 127.0.0.1:Port: writes an NP6 frame and waits for its one-byte
// acknowledgement. Every step is bounded by Wait. One thread uses it.
class TBenchPos {
 public:
  TBenchPos(uint16_t Port, std::chrono::milliseconds Wait) : FWait(Wait) { FClient.Connect("127.0.0.1", Port, FWait); }

  // True when the frame was written and acknowledged in time.
  bool Acknowledged(const std::string& Frame) {
    FClient.Write(Frame, FWait);
    std::string answer;
    return FClient.ReadSome(answer, 1, FWait) == TTcpClient::TRead::Received && answer[0] == test::kNp6Ack;
  }

 private:
  std::chrono::milliseconds FWait;
  TTcpClient FClient;
};

// The latencies (microseconds) of each benchmark thread of one benchmark. Each thread
// records into its own list; thread 0 merges them after the measuring loop (which ends at
// a barrier of all threads) and reports the median and the 99th percentile.
class TLatencies {
 public:
  static constexpr size_t kMaxThreads = 64;
  using TClock = std::chrono::steady_clock;

  // The calling thread's list, emptied.
  std::vector<double>& Start(const benchmark::State& State) {
    std::vector<double>& list = FThreads.at(static_cast<size_t>(State.thread_index()));
    list.clear();
    return list;
  }
  static double MicrosecondsSince(TClock::time_point Start) {
    return std::chrono::duration<double, std::micro>(TClock::now() - Start).count();
  }
  // On thread 0: the counters p50_us and p99_us over every thread's list.
  void Report(benchmark::State& State) {
    if (State.thread_index() != 0) return;
    std::vector<double> all;
    for (int t = 0; t < State.threads(); ++t)
      all.insert(all.end(), FThreads.at(static_cast<size_t>(t)).begin(), FThreads.at(static_cast<size_t>(t)).end());
    std::sort(all.begin(), all.end());
    State.counters["p50_us"] = Percentile(all, 0.50);
    State.counters["p99_us"] = Percentile(all, 0.99);
  }

 private:
  std::array<std::vector<double>, kMaxThreads> FThreads;
};

}  // namespace korva::bench
