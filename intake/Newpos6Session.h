// TNewpos6Session: the framed session of NP6 POS systems on the POS listener (the unframed
// NP6 extended documents are read by TUnframedSession, PosSession.h).
//
// It reads NP6 frames (docs/formats.md): an 18-byte header ("__NEWPOS",
// version 2, XOR checksum of the payload, payload length as 8 hexadecimal digits) and an
// XML payload in Windows-1252. Each frame with a right checksum takes its arrival number,
// then is answered with the byte 0x06, before its document is parsed and handed over; a frame of length 0 is skipped
// without an answer. A bad header, length or checksum fails the session (the listener
// logs it and closes the connection, nothing answered).
//
// It reads asynchronously on the connection's strand (an idle connection holds no thread)
// and hands each document over through RunWork (TPosSession::HandOver); a payload's bytes
// are leased from the in-flight budgets until its hand-over is done.
//
// Ownership and threads: as TPosSession.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "intake/PosSession.h"
#include "intake/XMLTCPListener.h"

namespace korva {

constexpr size_t Np6HeaderLength = 18;
constexpr std::string_view Np6Signature = "__NEWPOS";
constexpr uint8_t Np6Version = 2;
constexpr char Np6Ack = 0x06;

class TNewpos6Session final : public TPosSession {
 public:
  using TPosSession::TPosSession;
  // Reads and handles one frame, then the next, for as long as the connection lives.
  void Start() override;
};

// The payload length of a header's length field: exactly eight hexadecimal digits of
// either case. Throws korva::Exception naming the field otherwise.
uint32_t ParseNp6Length(std::string_view Field);

// What an NP6 frame header announces.
struct TNp6Header {
  uint8_t Checksum = 0;
  uint32_t Length = 0;
};

// Reads the Np6HeaderLength bytes of a header. Throws korva::Exception with the text the
// listener logs for a bad signature ("Invalid header."), version ("Invalid header
// version"), length field, or a length above MaxDocumentLength.
TNp6Header ParseNp6Header(std::string_view Header);
// Throws the checksum text ("Invalid checksum for received data. Expected=%d, Actual=%d")
// when Payload does not match the header's checksum.
void CheckNp6Checksum(const TNp6Header& Header, std::string_view Payload);

}  // namespace korva
