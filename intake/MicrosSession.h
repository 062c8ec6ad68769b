// TMicrosSession: the session of Micros and Simphony POS systems on the POS listener.
// The POS connects, writes one XML document in Windows-1252 and closes; the session reads
// up to the close and hands the document over on its own thread (never through the main
// thread), answering nothing. Each received chunk counts as activity, so a slow transfer
// stays open while a stalled one is closed by the stalled-session pass.
//
// Ownership and threads: as TCoreClientSession (reads on the connection's strand, the
// hand-over on a pool thread).
#pragma once

#include "intake/XMLTCPListener.h"

namespace korva {

class TMicrosSession : public TXMLClientSession {
 public:
  using TXMLClientSession::TXMLClientSession;
  // A document above MaxDocumentLength fails the call.
  void ProcessData() override;
};

}  // namespace korva
