// A websocket client for tests and the load driver (Boost.Beast), the way a display
// connects: ws://Host:Port/Path, or wss:// (ConnectTls: TLS, the server's certificate
// checked against an authority file and the host name). A reader thread collects every text message the server
// sends, so a test waits for the next message with a bound, or for the close.
//
//   TWsClient display;
//   display.Connect(port, "/genericapp");
//   std::optional<std::string> text = display.Next();   // or Next(300ms): nothing comes
//
// Threads: Connect, Next, WaitClosed and Close from one thread; the reader runs inside.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "support/TempFolder.h"

namespace korva::test {

class TWsClient {
 public:
  // Called on the reader thread for each message as it arrives (instead of the queue).
  using TOnMessage = std::function<void(const std::string& Text)>;

  TWsClient();
  ~TWsClient();
  TWsClient(const TWsClient&) = delete;
  TWsClient& operator=(const TWsClient&) = delete;

  // Connects and completes the upgrade; throws on failure. With OnMessage the messages go
  // there and Next sees none. Source: the local address it connects from (any of
  // 127.0.0.0/8, so that a driver plays a display controller's address); empty: the
  // system's choice.
  void Connect(uint16_t Port, const std::string& Path, const std::string& Host = "127.0.0.1",
               TOnMessage OnMessage = nullptr, const std::string& Source = {});
  // The same over TLS, trusting the certificates of AuthorityFile (PEM). Once per client.
  void ConnectTls(uint16_t Port, const std::string& Path, const std::string& AuthorityFile,
                  const std::string& Host = "127.0.0.1", TOnMessage OnMessage = nullptr);
  // The next text message; empty when none arrives within Timeout or the connection ends.
  std::optional<std::string> Next(std::chrono::milliseconds Timeout = kExpectedWithin);
  // The server's pings so far, each answered by the reader as it reads (any thread).
  size_t PingsAnswered() const;
  // True when the server ends the connection within Timeout.
  bool WaitClosed(std::chrono::milliseconds Timeout = kExpectedWithin);
  // Sends raw bytes on the socket after the upgrade (malformed frames); a write the
  // server cuts short by closing is no failure.
  void SendRaw(const std::string& Bytes);
  void SendText(const std::string& Text);
  void Close();

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

// A websocket client that reads the server's frames one by one as they are on the wire
// (for checks of framing), over a plain blocking socket.
class TRawWsClient {
 public:
  struct TFrame {
    bool Fin = false;
    int Opcode = 0;
    std::string Payload;
  };

  TRawWsClient();
  ~TRawWsClient();
  TRawWsClient(const TRawWsClient&) = delete;
  TRawWsClient& operator=(const TRawWsClient&) = delete;

  // Connects to 127.0.0.1:Port and completes the upgrade on Path; throws on failure.
  void Connect(uint16_t Port, const std::string& Path);
  // The next frame; empty when none arrives within Timeout or the connection ends.
  std::optional<TFrame> NextFrame(std::chrono::milliseconds Timeout = kExpectedWithin);

 private:
  bool ReadExactly(char* Data, size_t Count, std::chrono::steady_clock::time_point Deadline);
  int FSocket = -1;
};

// A display that completes the upgrade on ws://Host:Port/Path and then never reads its
// socket (a small receive buffer, so the server's writes stall soon). Throws when the
// upgrade is refused. Source: the local address it connects from (any of 127.0.0.0/8,
// so a test can play many peers); empty: the system's choice.
class TSilentWsClient {
 public:
  TSilentWsClient(uint16_t Port, const std::string& Path, const std::string& Host = "127.0.0.1",
                  const std::string& Source = {});
  ~TSilentWsClient();
  TSilentWsClient(const TSilentWsClient&) = delete;
  TSilentWsClient& operator=(const TSilentWsClient&) = delete;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace korva::test
