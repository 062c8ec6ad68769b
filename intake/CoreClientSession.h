// TCoreClientSession: the state of one POS connection of the POS listener: its id, its
// connection and the tick of its last activity, from which the listener's stalled-session
// pass decides to close it. Subclasses read the documents of one framing in ProcessData.
//
// Ownership: made by the listener when a connection is accepted, owned by the
// connection's data slot, freed when the connection has ended (closed, no hand-over
// running). The owner and the connection outlive it.
//
// Threads: ProcessData and the handlers it chains run on the connection's strand (one at
// a time); hand-overs run on a pool thread while no read of the connection is pending.
// IsStalled is also called by the listener's timer thread (under the server's list lock);
// the activity tick is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "common/Object.h"

namespace korva {

class TCustomTCPListener;
class TTcpConnection;
class TCoreClientSession;

// The kind of session a listener makes for new connections: a factory, or nullptr when
// the listener's connections get no session.
using TSessionClass = std::shared_ptr<TCoreClientSession> (*)(TCustomTCPListener* AOwner,
                                                             TTcpConnection* AContext);

template <class TSession>
std::shared_ptr<TCoreClientSession> CreateSession(TCustomTCPListener* AOwner,
                                                  TTcpConnection* AContext) {
  return std::make_shared<TSession>(AOwner, AContext);
}

class TCoreClientSession : public TObject {
 public:
  // The id is the owner's next session id (0 without an owner).
  TCoreClientSession(TCustomTCPListener* AOwner, TTcpConnection* AContext);

  uint32_t SessionID() const { return FSessionID; }
  TCustomTCPListener* Owner() const { return FOwner; }
  TTcpConnection* IdContext() const { return FIdContext; }

  // Starts reading and handling what the connection delivers next; each subclass chains
  // itself again when a unit (frame, document) is done. The base only counts as
  // activity. Failures go to Fail.
  virtual void ProcessData();

  // True without an owner, or when the last activity lies more than the owner's Timeout
  // milliseconds back.
  bool IsStalled() const;

  // Hands the owner "<peer ip>:<peer port> [<session id>] - <Text>".
  void WriteSessionLog(int LogLevel, const std::string& Text) const;

 protected:
  // Records activity now.
  void Touch();
  // The tick of the owner's clock (the real clock without an owner): the one reading of
  // time of every session.
  uint32_t Ticks() const;
  // Hands Error to the listener, which logs it (as the rules for connection failures
  // say) and closes the connection.
  void Fail(std::exception_ptr Error);

 private:
  const uint32_t FSessionID;
  TTcpConnection* const FIdContext;
  TCustomTCPListener* const FOwner;
  std::atomic<uint32_t> FLastTickCount;
};

}  // namespace korva
