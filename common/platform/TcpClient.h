// TTcpClient: the system's one TCP client, blocking, with a deadline on every step. Used
// by the tests and benchmarks (as a POS) and by the plug-ins' send services.
//
//   TTcpClient client;
//   client.Connect("127.0.0.1", 2400, 5s);
//   client.Write(frame, 5s);
//   std::string answer;
//   if (client.ReadSome(answer, 1, 5s) == TTcpClient::TRead::Received) ...
//
// Connect resolves and connects within its time-out; Write writes every byte or fails
// within its time-out; reads wait at most their time-out. Failures (resolution,
// refusal, reset, time-out of Connect or Write) throw ETcpClientError naming the peer and
// the reason; a read reports the peer's close and its own time-out as results, since
// callers act on them.
//
// Threads: one thread uses a client at a time; Close may also come from another thread to
// end a read or write in progress, and Cancel to end any step in progress (a connect
// too) and every later one. The destructor closes the connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/Object.h"

namespace korva {

class ETcpClientError : public Exception {
 public:
  // Which step failed: looking the host up, connecting (refused, unreachable), sending,
  // or none in particular; TimedOut when the step simply ran out of time, Cancelled when
  // another thread ended it (TTcpClient::Cancel).
  enum class TStep { Lookup, Connect, Send, TimedOut, Cancelled, Other };

  explicit ETcpClientError(const std::string& Message, TStep Step = TStep::Other) : Exception(Message), FStep(Step) {}
  TStep Step() const { return FStep; }

 private:
  TStep FStep;
};

class TTcpClient {
 public:
  using TTimeout = std::chrono::milliseconds;
  enum class TRead {
    Received,  // at least one byte arrived
    Closed,    // the peer closed the connection (or it was closed here)
    TimedOut,  // nothing arrived in time
  };

  TTcpClient();
  ~TTcpClient();
  TTcpClient(const TTcpClient&) = delete;
  TTcpClient& operator=(const TTcpClient&) = delete;

  // Host is a name or an address; the first address that accepts wins. Disables Nagle's
  // delay: the system's messages are small and answered. A Source address ("127.0.0.7")
  // is bound first, so the connection comes from it (the first address of Host of its
  // family is connected to then); empty: the system chooses.
  void Connect(const std::string& Host, uint16_t Port, TTimeout Timeout, const std::string& Source = {});
  // Every byte, or ETcpClientError (time-out, reset, not connected).
  void Write(std::string_view Bytes, TTimeout Timeout);
  // Appends what arrives first, at most MaxBytes, to Into.
  TRead ReadSome(std::string& Into, size_t MaxBytes, TTimeout Timeout);
  // Appends bytes to Into until Delimiter (kept) within Timeout as a whole; false when the
  // peer closes, time runs out or MaxBytes arrive without it.
  bool ReadUntil(std::string& Into, char Delimiter, size_t MaxBytes, TTimeout Timeout);
  // Appends everything up to the peer's close, within Timeout as a whole; false when time
  // runs out or more than MaxBytes arrive.
  bool ReadToClose(std::string& Into, size_t MaxBytes, TTimeout Timeout);
  // Ends the sending direction (the peer reads the end of the document).
  void ShutdownSend();
  // Any thread, any number of times.
  void Close();
  // Any thread: ends the step in progress at once and fails every later one (Connect and
  // Write with TStep::Cancelled; a read reports Closed). Never waits.
  void Cancel();
  bool Connected() const;
  uint16_t LocalPort() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace korva
