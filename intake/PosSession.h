// The sessions of the POS listener (XMLTCPListener.h): one per connection, one class per
// framing, each driving its connection asynchronously as a chain of handlers that hold the
// session (shared_from_this), in the manner of one session per stream.
//
// TPosSession holds what every framing shares: the session id, the tick of the last
// activity (from which the listener's stalled-session pass decides to close the
// connection), the session's log lines, and the hand-over of a received document: decoded,
// parsed and handed to the listener's OnXML through TTcpConnection::RunWork (on the I/O
// thread that read it while the other I/O thread is free, else on the handler pool).
// TUnframedSession reads one document per connection, up to the POS's close (Micros and
// Simphony in Windows-1252; NP6 extended in UTF-8, logged at level 3 before its
// hand-over); TNewpos6Session (Newpos6Session.h) reads NP6 frames.
//
// Ownership: made by the listener when a connection is accepted, owned by the
// connection's data slot and by its own pending handlers and hand-over, freed once the
// connection has ended. The listener and the connection outlive every use of them.
//
// Threads: Start and the handlers it chains run on the connection's strand (one at a
// time); a hand-over runs outside the strand while no read of the connection is pending.
// IsStalled is also called by the listener's timer thread (under the server's list lock);
// the activity tick and the hand-over flag are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/Object.h"

namespace korva {

class TByteLease;
class TTcpConnection;
class TXMLTCPListener;

class TPosSession : public TObject, public std::enable_shared_from_this<TPosSession> {
 public:
  // Turns received bytes into UTF-8 text.
  using TDecoder = std::string (*)(std::string_view Bytes);
  // Whether a document is written to the log (level 3) before it is handed over: NP6 and
  // NP6 extended documents are, Micros and Simphony documents are not.
  enum class TMessageLog { Quiet, Logged };

  // The id is the owner's next session id.
  TPosSession(TXMLTCPListener& Owner, TTcpConnection& Connection);


  // Starts reading what the connection delivers; the session chains itself until the
  // connection ends. Failures go to Fail.
  virtual void Start() = 0;

  // True when the last activity lies more than the owner's Timeout milliseconds back and
  // no document of the session is being handed over (one waiting for a hand-over thread
  // is the server's wait, not the POS's).
  bool IsStalled() const;

  // Hands the owner "<peer ip>:<peer port> [<session id>] - <Text>".
  void WriteSessionLog(int LogLevel, const std::string& Text) const;

 protected:
  TTcpConnection& Connection() const { return FConnection; }
  // Records activity now.
  void Touch();
  // The tick of the owner's clock: the one reading of time of every session.
  uint32_t Ticks() const;
  // Hands Error to the listener, which logs it (as the rules for connection failures
  // say) and closes the connection.
  void Fail(std::exception_ptr Error);
  // The owner's next arrival number (TXMLTCPListener::TakeArrival). A session takes it as
  // soon as a document's last byte is in, before it writes anything back: a POS told its
  // document is taken may send the next one on another connection, which must get a
  // higher number whatever thread runs first.
  uint64_t TakeArrival();
  // Called once the document's last byte is in, with the Arrival number taken then:
  // through RunWork, decodes Bytes, removes a declared encoding other than UTF-8 from the text
  // (RemoveDeclaredEncoding), parses it and hands it over, with Bytes as what was received
  // when the text lost such an encoding (Bytes are freed once decoded otherwise); then, on
  // the connection's strand, gives back the lease and runs Next, or fails with what the
  // hand-over threw.
  void HandOver(std::shared_ptr<std::string> Bytes, TDecoder Decode, TMessageLog Log, uint64_t Arrival,
                std::shared_ptr<TByteLease> Lease, std::function<void()> Next);
  // Tells the owner that a document's acknowledgement was written (its hand-over follows).
  void Acknowledged();

 private:
  // Parses the decoded document text and hands it over with Received, setting HandedOver
  // first. A text that does not parse is logged, told to the owner as a lost document
  // (TXMLTCPListener::DoDocumentLost) and dropped (the connection stays open).
  void HandOverDocument(std::string Text, std::string_view Received, TMessageLog Log, uint64_t Arrival,
                        bool& HandedOver);

  const uint32_t FSessionID;
  TTcpConnection& FConnection;
  TXMLTCPListener& FOwner;
  std::atomic<uint32_t> FLastTick;
  std::atomic<bool> FHandingOver{false};  // from HandOver until its work is done
};

// One document per connection, read to the POS's close (each chunk counts as activity and
// is leased from the in-flight budgets), then handed over; nothing is answered. A document
// above MaxDocumentLength fails the session.
class TUnframedSession final : public TPosSession {
 public:
  TUnframedSession(TXMLTCPListener& Owner, TTcpConnection& Connection, TDecoder Decode, TMessageLog Log);
  void Start() override;

 private:
  void ReadMore(std::shared_ptr<std::string> Bytes, std::shared_ptr<TByteLease> Held);

  const TDecoder FDecode;
  const TMessageLog FLog;
};

}  // namespace korva
