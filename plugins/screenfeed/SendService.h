// TSendService: the display plug-in's send service. It carries out the TCP and HTTP send
// requests that other components relay through the host (a TNP6IntegratorTCPMessage:
// ScreenFeed's scan messages, TillGate's forwards) on threads of its own ("cod-send-N"),
// so that the host's main loop, which hands the requests over, never waits on a
// workstation: Take copies the request, takes the record's deferred response over with
// the send's bound and returns; the send settles that response when it ends, and the
// host hands it to the requester (common/interfaces/DeferredResponse.h).
//
// Bounds: at most MaxSendsInProgress sends at once, each bounded by its own waits
// (connect, write, the answer's WaitTimeout); one more is refused at once. Stop requests
// the stop of the sends in progress (their responses settle empty), waits for their threads (which
// end at once) and refuses sends until Start.
//
// Ownership: the plug-in module owns the service and stops it before what the sends use
// goes. Threads: Take from any thread (the host's main loop); Start and Stop from the
// plug-in's owner (the host's main thread). FLock guards FAccepting, FSends and FPool; no
// send runs and no thread is joined under it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <stop_token>
#include <string>

#include "common/interfaces/Messages.h"
#include "common/platform/HandlerPool.h"
#include "common/platform/Mutex.h"

namespace korva {

class TSendService {
 public:
  static constexpr size_t MaxSendsInProgress = 8;

  // What one send is: the kind, and the record's request fields.
  struct TRequest {
    bool Tcp = true;
    std::string Address;
    int Port = 0;
    std::string Message;
    int WaitTimeout = 0;
  };
  // Performs one send: fills Response and returns whether the peer took the message
  // (the record's Delivered); ends early, with nothing delivered, once a stop of Stop is
  // requested. May throw (the send then settles empty).
  using TPerform = std::function<bool(const TRequest& Request, const std::stop_token& Stop, std::string& Response)>;

  // Takes sends from construction on.
  explicit TSendService(TPerform Perform);
  ~TSendService() { Stop(); }
  TSendService(const TSendService&) = delete;
  TSendService& operator=(const TSendService&) = delete;

  // Takes Record's request over: it is sent on a thread of the service, which settles
  // Record.Deferred. Bound: the longest the send may take. Throws, and sends nothing, when
  // the record carries no deferred response (it was not relayed by the host), the service
  // is stopped or MaxSendsInProgress sends run; returns without sending when the host has
  // given the request up already.
  void Take(TRequest Request, TNP6IntegratorTCPMessage& Record, std::chrono::milliseconds Bound) EXCLUDES(FLock);

  void Start() EXCLUDES(FLock);
  // Stops the sends in progress, waits for their threads and refuses sends until Start.
  void Stop() EXCLUDES(FLock);

  size_t InProgress() const EXCLUDES(FLock);

 private:
  struct TSend {
    TRequest Request;
    std::shared_ptr<TDeferredResponse> Deferred;
    std::stop_source Stop;
  };

  void Run(const std::shared_ptr<TSend>& Send) EXCLUDES(FLock);

  const TPerform FPerform;
  mutable TMutex FLock;  // guards the fields below
  bool FAccepting GUARDED_BY(FLock) = true;
  std::list<std::shared_ptr<TSend>> FSends GUARDED_BY(FLock);  // in progress
  std::unique_ptr<THandlerPool> FPool GUARDED_BY(FLock);        // while accepting
};

}  // namespace korva
