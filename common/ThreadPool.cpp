#include "common/ThreadPool.h"

#include <openssl/crypto.h>

#include "common/platform/ThreadPriority.h"

namespace korva {

namespace {

std::mutex gPoolLock;  // guards gPool
std::shared_ptr<TThreadPool> gPool;

}  // namespace

TPoolJob::TStatus TPoolJob::Status() const {
  std::lock_guard lock(FLock);
  return FStatus;
}

bool TPoolJob::Ended() const {
  const TStatus status = Status();
  return status != TStatus::WaitingToRun && status != TStatus::Running;
}

void TPoolJob::Wait() const {
  std::unique_lock lock(FLock);
  FChanged.wait(lock, [this] { return FStatus != TStatus::WaitingToRun && FStatus != TStatus::Running; });
}

bool TPoolJob::WaitFor(std::chrono::milliseconds Timeout) const {
  std::unique_lock lock(FLock);
  return FChanged.wait_for(lock, Timeout,
                           [this] { return FStatus != TStatus::WaitingToRun && FStatus != TStatus::Running; });
}

void TPoolJob::SetStatus(TStatus Value) {
  {
    std::lock_guard lock(FLock);
    FStatus = Value;
  }
  FChanged.notify_all();
}

TThreadPool::TThreadPool(size_t KeptThreads) : FScheduler(KeptThreads, 0, "job") {}

TThreadPool::~TThreadPool() {
  std::unique_lock lock(FLock);
  FIdle.wait(lock, [this] { return FPending == 0; });
}

void TThreadPool::JobEnded() {
  std::lock_guard lock(FLock);
  if (--FPending == 0) FIdle.notify_all();
}

std::shared_ptr<TPoolJob> TThreadPool::Run(std::function<void()> Work) {
  // Travels with the job's work: a job dropped before it ran (the pool going away, no
  // thread to start) ends as canceled instead of leaving its waiters waiting forever.
  struct TJobStart {
    TJobStart(std::shared_ptr<TPoolJob> AJob, std::function<void()> AWork)
        : Job(std::move(AJob)), Work(std::move(AWork)) {}
    std::shared_ptr<TPoolJob> Job;
    std::function<void()> Work;
    ~TJobStart() {
      if (Job && Job->Status() == TPoolJob::TStatus::WaitingToRun) Job->SetStatus(TPoolJob::TStatus::Canceled);
    }
  };
  auto job = std::make_shared<TPoolJob>();
  auto start = std::make_shared<TJobStart>(job, std::move(Work));
  {
    std::lock_guard lock(FLock);
    ++FPending;
  }
  try {
    FScheduler.Post([this, start] {
      LowerCurrentThreadIoPriority();
      start->Job->SetStatus(TPoolJob::TStatus::Running);
      try {
        start->Work();
        start->Job->SetStatus(TPoolJob::TStatus::Completed);
      } catch (...) {
        start->Job->SetStatus(TPoolJob::TStatus::Exception);
      }
      start->Work = nullptr;  // what the work holds goes before the pool may go
      // Jobs may reach OpenSSL (libzip draws its temporary file names from it); its state
      // for this thread is released here, as kept threads may outlive the library.
      OPENSSL_thread_stop();
      JobEnded();
    });
  } catch (...) {
    JobEnded();
    throw;
  }
  return job;
}

std::shared_ptr<TThreadPool> GlobalThreadPool() {
  std::lock_guard lock(gPoolLock);
  if (!gPool) gPool = std::make_shared<TThreadPool>(GlobalThreadPoolKeptThreads);
  return gPool;
}

void ReleaseGlobalThreadPool() {
  std::shared_ptr<TThreadPool> pool;
  {
    std::lock_guard lock(gPoolLock);
    pool.swap(gPool);
  }
  // Freed here, outside the lock, when nobody else holds it.
}

}  // namespace korva

// The module export a host calls before unloading the module.
extern "C" __attribute__((visibility("default"))) void ReleaseThreadPool() { korva::ReleaseGlobalThreadPool(); }
