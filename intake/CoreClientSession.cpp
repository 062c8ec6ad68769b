/*
 * Keeps one POS session's id and activity tick, and routes its log lines and failures to the
 * owning listener. Without an owner it closes the connection itself and counts as stalled. Every
 * time reading goes through Ticks, so Touch and IsStalled always compare readings of the same
 * clock.
 */
#include "intake/CoreClientSession.h"

#include "common/platform/Clock.h"
#include "common/platform/TcpServer.h"
#include "intake/CustomTCPListener.h"

namespace korva {

TCoreClientSession::TCoreClientSession(TCustomTCPListener* AOwner, TTcpConnection* AContext)
    : FSessionID(AOwner ? AOwner->GetNextSessionID() : 0),
      FIdContext(AContext),
      FOwner(AOwner),
      FLastTickCount(Ticks()) {}

void TCoreClientSession::ProcessData() { Touch(); }

uint32_t TCoreClientSession::Ticks() const { return FOwner ? FOwner->Clock().Ticks() : GetTickCount(); }

void TCoreClientSession::Touch() { FLastTickCount = Ticks(); }

void TCoreClientSession::Fail(std::exception_ptr Error) {
  if (FOwner)
    FOwner->HandleSessionError(*FIdContext, Error);
  else
    FIdContext->Close();
}

bool TCoreClientSession::IsStalled() const {
  if (!FOwner) return true;
  // Unsigned subtraction survives a tick wraparound: with a last tick of 0xFFFFFFF0 and a current
  // tick of 0x10, the difference is 0x20, which is 32 ms.
  return Ticks() - FLastTickCount > FOwner->GetTimeout();
}

void TCoreClientSession::WriteSessionLog(int LogLevel, const std::string& Text) const {
  if (!FOwner || LogLevel > FOwner->GetLogVerbosity()) return;
  std::string peer;
  if (FIdContext) peer = FIdContext->PeerIP() + ":" + std::to_string(FIdContext->PeerPort());
  FOwner->WriteLogEntry(LogLevel, peer + " [" + std::to_string(FSessionID) + "] - " + Text);
}

}  // namespace korva
