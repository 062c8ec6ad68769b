// A test POS: a TCP client that talks to the POS listener the way POS systems do, and a
// header-only builder of NP6 frames and sample order documents (benchmarks use the
// builder without the client).
//
// Every wait of the client is bounded by the timeout given to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "support/TempFolder.h"

namespace korva::test {

constexpr char kNp6Ack = 0x06;

inline uint8_t Np6Checksum(std::string_view payload) {
  uint8_t sum = 0;
  for (const char c : payload) sum ^= static_cast<uint8_t>(c);
  return sum;
}

inline std::string Np6LengthField(uint32_t length, bool upperCase = true) {
  char text[9];
  std::snprintf(text, sizeof text, upperCase ? "%08X" : "%08x", length);
  return text;
}

// A header from explicit parts, for malformed frames.
inline std::string Np6Header(std::string_view signature, uint8_t version, uint8_t checksum,
                             std::string_view lengthField) {
  std::string header(signature);
  header += static_cast<char>(version);
  header += static_cast<char>(checksum);
  header += lengthField;
  return header;
}

// A well-formed frame carrying payload (bytes as they go on the wire).
inline std::string Np6Frame(std::string_view payload, bool upperCase = true) {
  return Np6Header("__NEWPOS", 2, Np6Checksum(payload),
                   Np6LengthField(static_cast<uint32_t>(payload.size()), upperCase)) +
         std::string(payload);
}

// A typical NP6 order document (about 2 KB): header, eight lines with modifiers, tenders
// and extra information.
inline std::string SampleNp6Order(int orderNumber, const std::string& workStation = "1") {
  std::string items;
  for (int i = 1; i <= 8; ++i) {
    const std::string n = std::to_string(i);
    items += "<Item Cod=\"10" + n + "\" Qty=\"1\" Level=\"0\" Price=\"3.49\" TotalPrice=\"3.49\" "
             "Name=\"Menu item " + n + "\" QtyPromo=\"0\" QtyVoided=\"0\" Type=\"Product\">"
             "<Grill Cod=\"90" + n + "\" Qty=\"1\" Level=\"1\" Price=\"0.00\" TotalPrice=\"0.00\" "
             "Name=\"No onion\" Type=\"Recipe\"/></Item>";
  }
  return "<?xml version=\"1.0\" encoding=\"windows-1252\"?>"
         "<Np6Order><Header OrderSeqNo=\"" + std::to_string(orderNumber) +
         "\" OrderState=\"TOTALED\" BusinessDate=\"20240517\" OrderStartTime=\"121503\" "
         "OrderSaleTime=\"121547\" OrderTotalTime=\"121547\" OrderStatus=\"OPEN\" "
         "OrderTaker_Id=\"42\" MultiOrder=\"0\" SaleType=\"DRIVE\" WorkStation_Id=\"" +
         workStation +
         "\" PODType=\"DT\" Queue_Id=\"1\" TotalPrice=\"27.92\" CurrentScreenName=\"Main\">"
         "<Customer Name=\"Drive-through\"/></Header>"
         "<Order OrderTotalAmount=\"27.92\" OrderTotalTax=\"2.54\">" + items +
         "<TenderList><Tender Code=\"1\" Kind=\"CASH\" Category=\"0\" Description=\"Cash\" "
         "Value=\"30.00\" Qty=\"1\"/></TenderList></Order>"
         "<ExtraInfo value=\"{&quot;lane&quot;:1,&quot;car&quot;:&quot;blue&quot;}\"/>"
         "</Np6Order>";
}

// SampleNp6Order with Count lines more before its tenders, the i-th (from 0) written by Item.
inline std::string SampleNp6OrderWithItems(int orderNumber, const std::string& workStation, int Count,
                                           const std::function<std::string(int)>& Item) {
  std::string order = SampleNp6Order(orderNumber, workStation);
  std::string items;
  for (int i = 0; i < Count; ++i) items += Item(i);
  return order.insert(order.find("<TenderList>"), items);
}

// SampleNp6Order with Count lines more, their names long enough that the document has
// about Bytes in all (a large order within the bounds: 9,983 lines more make 10,000, and
// 16,700,000 bytes stay below the listener's 16 MiB payload cap).
inline std::string SampleNp6OrderOfSize(int orderNumber, const std::string& workStation, int Count, size_t Bytes) {
  const auto line = [](int i, size_t Name) {
    return "<Item Cod=\"7" + std::to_string(i) + "\" Qty=\"1\" Level=\"0\" Price=\"1.00\" TotalPrice=\"1.00\" Name=\"" +
           std::string(Name, 'n') + "\" Type=\"Product\"/>";
  };
  const size_t plain = SampleNp6OrderWithItems(orderNumber, workStation, Count, [&](int i) { return line(i, 1); }).size();
  const size_t name = 1 + (Bytes > plain ? (Bytes - plain) / Count : 0);
  return SampleNp6OrderWithItems(orderNumber, workStation, Count, [&](int i) { return line(i, name); });
}

// A bare loopback connection that sends nothing, or a few bytes once, and then stalls
// (an idle or stuck POS): one descriptor, no thread.
class TIdleConnection {
 public:
  // Connects to 127.0.0.1:Port from the loopback address Source (any of 127.0.0.0/8, so
  // a test can play several peer addresses), or with an IPv6 Source to [::1]:Port from
  // Source, bound with IP_FREEBIND (an address of a prefix routed to the loopback, see
  // TLocalIpv6Prefix); Connected() says whether it worked.
  explicit TIdleConnection(uint16_t Port, const std::string& Source = "127.0.0.1");
  ~TIdleConnection();
  TIdleConnection(const TIdleConnection&) = delete;
  TIdleConnection& operator=(const TIdleConnection&) = delete;
  bool Connected() const { return FSocket >= 0; }
  // Writes Bytes (they fit the socket's buffers); false when that fails.
  bool Send(std::string_view Bytes);
  // True when the server closes the connection within Timeout (what it sends is dropped).
  bool WaitClosed(std::chrono::milliseconds Timeout = kExpectedWithin);
  // True when the server has sent something or closed the connection within Timeout
  // (nothing is read).
  bool WaitAnswered(std::chrono::milliseconds Timeout = kExpectedWithin);
  // The next byte from the server (0..255); -1 when it closed the connection or nothing
  // came within Timeout.
  int ReadByte(std::chrono::milliseconds Timeout = kExpectedWithin);
  uint16_t LocalPort() const;

 private:
  int FSocket = -1;
};

// An IPv6 /64 routed to the loopback while the object lives ("ip -6 route add local
// PREFIX::/64 dev lo"), so that a test can play many IPv6 peers of one /64 with
// TIdleConnection. With OwnNetwork, the /64 is also a network of the machine's own
// interfaces ("ip -6 addr add PREFIX::1/64 dev lo"), as the restaurant's LAN is the
// server's. Needs the right to change routes; Ready() is false where the machine does not
// allow it (the test then skips).
class TLocalIpv6Prefix {
 public:
  // Prefix: the first four groups with a trailing "::" ("2001:db8:4b:7::").
  explicit TLocalIpv6Prefix(std::string Prefix, bool OwnNetwork = false);
  ~TLocalIpv6Prefix();
  TLocalIpv6Prefix(const TLocalIpv6Prefix&) = delete;
  TLocalIpv6Prefix& operator=(const TLocalIpv6Prefix&) = delete;
  bool Ready() const { return FReady; }
  const std::string& Prefix() const { return FPrefix; }
  // The address Host of the prefix ("2001:db8:4b:7::" + hex of Host).
  std::string Address(unsigned Host) const;

 private:
  const std::string FPrefix;
  bool FAdded = false;
  bool FNetworkAdded = false;
  bool FReady = false;
};

// A POS over the system's TCP client (common/platform/TcpClient.h).
class TPosClient {
 public:
  static constexpr int Closed = -1;    // ReadByte: the server closed the connection
  static constexpr int TimedOut = -2;  // ReadByte: nothing arrived in time
  static constexpr size_t kMaxReceived = 1 << 20;  // WaitClosed: more is not a close

  TPosClient();
  ~TPosClient();
  TPosClient(const TPosClient&) = delete;
  TPosClient& operator=(const TPosClient&) = delete;

  // Connects to 127.0.0.1:Port, from the loopback address Source when one is given (any
  // of 127.0.0.0/8, so that a test plays several peer addresses); throws on failure.
  void Connect(uint16_t Port, const std::string& Source = {});
  // Writes all bytes; throws on failure.
  void Send(std::string_view Bytes);
  void SendFrame(std::string_view Payload) { Send(Np6Frame(Payload)); }
  // The next byte from the server (0..255), Closed or TimedOut.
  int ReadByte(std::chrono::milliseconds Timeout = kExpectedWithin);
  // True when the server closes the connection within Timeout; what it sent before the
  // close goes to Received (also when it did not close).
  bool WaitClosed(std::chrono::milliseconds Timeout = kExpectedWithin,
                  std::string* Received = nullptr);
  // Ends the sending direction: an unframed document is complete.
  void ShutdownSend();
  void Close();
  uint16_t LocalPort() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace korva::test
