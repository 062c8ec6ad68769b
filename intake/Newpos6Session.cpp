#include "intake/Newpos6Session.h"

#include "common/Hex.h"
#include "common/platform/CodePage.h"
#include "common/platform/TcpServer.h"

namespace korva {

namespace {

// Bytes from the network, made safe for a log line.
std::string Printable(std::string_view bytes) {
  std::string text(bytes);
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
  return text;
}

}  // namespace

uint32_t ParseNp6Length(std::string_view Field) {
  const auto invalid = [&] {
    return Exception("'" + Printable(Field) + "' is not a valid integer value");
  };
  if (Field.size() != 8) throw invalid();
  uint32_t value = 0;
  for (const char c : Field) {
    const int digit = HexDigitValue(c);
    if (digit < 0) throw invalid();
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  return value;
}

TNp6Header ParseNp6Header(std::string_view Header) {
  if (Header.size() < Np6HeaderLength || Header.substr(0, Np6Signature.size()) != Np6Signature)
    throw Exception("Invalid header.");
  if (static_cast<uint8_t>(Header[8]) != Np6Version) throw Exception("Invalid header version");
  TNp6Header result;
  result.Checksum = static_cast<uint8_t>(Header[9]);
  result.Length = ParseNp6Length(Header.substr(10, 8));
  if (result.Length > MaxDocumentLength)
    throw Exception("Payload length " + std::to_string(result.Length) + " exceeds the maximum of " +
                    std::to_string(MaxDocumentLength) + " bytes");
  return result;
}

void CheckNp6Checksum(const TNp6Header& Header, std::string_view Payload) {
  uint8_t checksum = 0;
  for (const char c : Payload) checksum ^= static_cast<uint8_t>(c);
  if (checksum != Header.Checksum)
    throw Exception("Invalid checksum for received data. Expected=" + std::to_string(Header.Checksum) +
                    ", Actual=" + std::to_string(checksum));
}

void TNewpos6Session::Start() {
  Touch();
  Connection().SetActivity(TActivity::Waiting);  // between frames: may make room for others
  auto self = std::static_pointer_cast<TNewpos6Session>(shared_from_this());
  Connection().ReadExactly(Np6HeaderLength, [self](std::exception_ptr Error, std::string Header) {
    if (Error) return self->Fail(Error);
    TNp6Header header;
    try {
      header = ParseNp6Header(Header);
    } catch (...) {
      return self->Fail(std::current_exception());
    }
    if (header.Length == 0) return self->Start();
    self->Connection().SetActivity(TActivity::Receiving);
    self->Connection().AcquireBytes(header.Length, [self, header](std::shared_ptr<TByteLease> Lease) {
      self->Connection().ReadExactly(header.Length, [self, header, Lease](std::exception_ptr Error,
                                                                          std::string Payload) {
        if (Error) return self->Fail(Error);
        try {
          CheckNp6Checksum(header, Payload);
        } catch (...) {
          return self->Fail(std::current_exception());
        }
        self->Connection().SetActivity(TActivity::Busy);  // acknowledged and handed over
        self->Connection().SetWork(TWork::Proven);  // a POS at work: it goes last (Admission.h)
        // Numbered before the acknowledgement goes out: a POS that has it may send its next
        // order on another connection, read by another thread while this one is held
        // up, and that order must be the newer one.
        const uint64_t arrival = self->TakeArrival();
        auto bytes = std::make_shared<std::string>(std::move(Payload));
        // The document is handed over as soon as its acknowledgement is on its way, not
        // when the write completes: a connection closed in between (a stop) would drop a
        // document the POS was told is taken. The next frame is read once both are done.
        auto waiting = std::make_shared<int>(2);
        auto next = [self, waiting] {
          if (--*waiting == 0) self->Start();
        };
        self->Connection().Write(std::string(1, Np6Ack), [self, next](std::exception_ptr Error) {
          if (Error) return self->Fail(Error);
          next();
        });
        self->Acknowledged();
        self->HandOver(bytes, &AnsiToUtf8, TMessageLog::Logged, arrival, Lease, next);
      });
    });
  });
}

}  // namespace korva
