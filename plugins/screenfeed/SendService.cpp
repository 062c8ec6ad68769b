/*
 * Runs relayed sends on a handler pool so the caller never waits on the peer. Take checks the
 * record, the service state and the bound, takes the deferred response over, registers the send in
 * FSends and posts Run. Run performs the send, settles the response and unregisters the send. Stop
 * moves the pool out, requests a stop of every registered send and joins the pool outside the
 * lock. Start makes a new pool.
 */
#include "plugins/screenfeed/SendService.h"

#include <algorithm>
#include <utility>

#include "common/Object.h"
#include "common/interfaces/DeferredResponse.h"

namespace korva {

namespace {

constexpr char ThreadName[] = "cod-send";

std::unique_ptr<THandlerPool> NewPool() {
  return std::make_unique<THandlerPool>(1, TSendService::MaxSendsInProgress, ThreadName);
}

}  // namespace

TSendService::TSendService(TPerform Perform) : FPerform(std::move(Perform)), FPool(NewPool()) {}

// The deferred check runs before the lock. The state and count checks run under the lock together
// with the insert, so two concurrent Takes cannot both pass the last free slot.
void TSendService::Take(TRequest Request, TNP6IntegratorTCPMessage& Record, std::chrono::milliseconds Bound) {
  if (!Record.Deferred) throw Exception("The send request was not relayed by the host");
  auto send = std::make_shared<TSend>();
  send->Request = std::move(Request);
  send->Deferred = Record.Deferred;
  TLockGuard lock(FLock);
  if (!FAccepting || !FPool) throw Exception("The send service is stopped");
  if (FSends.size() >= MaxSendsInProgress)
    throw Exception(std::to_string(FSends.size()) + " sends are in progress, the bound (" +
                    std::to_string(MaxSendsInProgress) + ")");
  // TakeOver returning false means the host has already given the request up, so nothing is
  // registered or posted.
  if (!send->Deferred->TakeOver(Bound)) return;
  FSends.push_back(send);
  try {
    // Run receives its own shared_ptr to the send, so the send outlives its removal from FSends.
    FPool->Post([this, send] { Run(send); });
  } catch (...) {
    // If posting throws, the send is unregistered and its response is settled empty and
    // undelivered before rethrowing, so the requester is not left waiting.
    FSends.remove(send);
    send->Deferred->Settle("", false);
    throw;
  }
}

void TSendService::Run(const std::shared_ptr<TSend>& Send) {
  std::string response;
  bool delivered = false;
  try {
    delivered = FPerform(Send->Request, Send->Stop.get_token(), response);
  } catch (...) {
    response.clear();
    delivered = false;
  }
  // A stopped send answers nothing, whatever it had read.
  if (Send->Stop.stop_requested()) {
    response.clear();
    delivered = false;
  }
  // Settling happens before the send is removed, so InProgress still counts a send until its
  // requester has been answered.
  Send->Deferred->Settle(std::move(response), delivered);
  TLockGuard lock(FLock);
  FSends.remove(Send);
}

void TSendService::Start() {
  TLockGuard lock(FLock);
  FAccepting = true;
  if (!FPool) FPool = NewPool();
}

// The pool and a copy of the list are taken under the lock. The stop requests and the Join run
// outside it, because Run needs FLock to unregister itself.
void TSendService::Stop() {
  std::unique_ptr<THandlerPool> pool;
  std::list<std::shared_ptr<TSend>> sends;
  {
    TLockGuard lock(FLock);
    FAccepting = false;
    pool = std::move(FPool);
    sends = FSends;
  }
  for (const auto& send : sends) send->Stop.request_stop();
  // Every send bounds itself; stopped, each ends at once.
  if (pool) pool->Join();
}

size_t TSendService::InProgress() const {
  TLockGuard lock(FLock);
  return FSends.size();
}

}  // namespace korva
