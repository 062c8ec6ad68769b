// Plug-in messages and the records that cross deliverables, and IOrderEntry: the current
// order of a workstation as the host keeps it.
//
// IOrderEntry: an entry never changes once it is stored, so its operations may be called
// from any thread without a lock; they take none. It lives while it is referenced (IPtr).
#pragma once

#include <memory>
#include <string>

#include "common/DateTime.h"
#include "common/Interface.h"

namespace korva {

class TOrder;
class TDeferredResponse;

// A plug-in message on its way inside the host (copied into queues).
struct TPluginNotification {
  int PluginMessage = 0;     // message code or registered id
  std::string PluginParams;  // usually JSON
  // The peer whose work made it (TLogPeerScope of the publishing thread): what the
  // plug-ins log while they handle it counts against that peer's log share. Empty: none.
  std::string Peer{};
};

// A request to send a text over TCP (or to a URL by REST) and wait for the answer,
// passed by address from one plug-in to another through the host. The requester owns it
// and keeps it valid until its request returns; when that returns, Response and Delivered
// hold the sending plug-in's answer.
struct TNP6IntegratorTCPMessage {
  std::string Address;  // TCP: host name or address; REST: the full URL
  int Port = 0;         // TCP: the port; REST: 1 = POST, anything else GET
  std::string Message;
  std::string Response;
  int WaitTimeout = 0;  // ms to wait for a TCP answer; <= 0: no waiting
  // Set by the plug-in that performed the send when the peer took the message: the whole
  // text written (TCP), an answer with a status below 400 (HTTP). An empty Response alone
  // cannot tell a failed send from an empty answer.
  bool Delivered = false;
  // Set by the host while it relays the request: the sending plug-in answers through it
  // from a thread of its own, and the host copies the answer into this record before the
  // requester goes on (common/interfaces/DeferredResponse.h). Requesters leave it alone.
  std::shared_ptr<TDeferredResponse> Deferred;
};

class IOrderEntry : public IInterface {
 public:
  static constexpr TGUID IID = MakeGUID("{B7AC1BE3-1F69-4F9C-9627-F829A9CAE4B9}");
  // The host's order object; owned by the entry, valid while the entry is referenced.
  virtual TOrder* GetOrder() = 0;
  virtual std::string GetOrderDocument() = 0;
  // The same document without a copy: the entry's own text, shared (never changed) with
  // whoever keeps it, such as answers written to many displays at once.
  virtual std::shared_ptr<const std::string> GetSharedOrderDocument() = 0;
  virtual TDateTime GetTimeStamp() = 0;
  virtual std::string GetDocumentMD5() = 0;

 protected:
  ~IOrderEntry() = default;
};

}  // namespace korva
