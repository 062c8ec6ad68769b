/*
 * Admits network connections and leases buffer bytes under per-peer and total caps, closing an
 * idle connection of an idle or larger holder to make room for a newcomer. TConnectionRecord
 * carries one connection's activity, work level, last-active tick and one-shot closer. THoldings
 * counts amounts per entry and per peer share and picks the victims. TConnectionTable uses it with
 * one unit per connection; TByteBudget uses it with byte amounts plus a queue of waiters. Both
 * decide under their own lock and call closers and grant callbacks only after unlocking;
 * TAdmission and TByteLease are move-only handles that hand their entry back.
 */
#include "common/platform/Admission.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "common/LogBudget.h"
#include "common/MessageThread.h"
#include "common/platform/Clock.h"

namespace korva {

// ---------------------------------------------------------------------------------------
// TConnectionRecord

TConnectionRecord::TConnectionRecord(std::string Address, IClock& Clock)
    : FClock(Clock),
      FAddress(std::move(Address)),
      FShare(PeerShare(FAddress)),
      FCreatedMs(Clock.Milliseconds()),
      FLastTick(static_cast<uint32_t>(FCreatedMs)) {}

// Relaxed stores suffice: readers such as MayBeClosed only need some recent value, not an order
// with other fields.
void TConnectionRecord::SetActivity(TActivity Value) {
  FActivity.store(Value, std::memory_order_relaxed);
  Touch();
}

void TConnectionRecord::SetWork(TWork Value) {
  TWork done = FWork.load(std::memory_order_relaxed);
  // Raises FWork only, by the enum's order. On failure compare_exchange_weak reloads done, so the
  // loop ends once the stored level is at least Value. For example, stored Proven with Value
  // Requests stays Proven. This is why Victim may drop an FUnworked key for good.
  while (done < Value && !FWork.compare_exchange_weak(done, Value, std::memory_order_relaxed)) {
  }
  Touch();
}

// Keeps only 32 bits of the ticks; IdleMs relies on unsigned subtraction to bridge a wrap.
void TConnectionRecord::Touch() { FLastTick.store(FClock.Ticks(), std::memory_order_relaxed); }

uint32_t TConnectionRecord::IdleMs(uint32_t Now) const {
  // Activity after Now lies at most a scheduling delay ahead of it; a minute is far beyond
  // that and far below the wrap of the ticks.
  constexpr uint32_t kAheadMost = 60000;
  // The subtraction wraps. Now 100 with last tick 4294967196 gives 200 across a wrap, while a
  // touch after Now (Now 1000, last 1500) gives 4294966796.
  const uint32_t idle = Now - FLastTick.load(std::memory_order_relaxed);
  // Any value above 4294907295 means the last activity came after Now, so it counts as 0 ms idle
  // rather than as days.
  return idle > UINT32_MAX - kAheadMost ? 0 : idle;
}

// Waiting may always be closed, Receiving only after SilentMs of silence, and Busy never. With
// SilentMs 0, as AnyUnworked passes, every state except Busy qualifies.
bool TConnectionRecord::MayBeClosed(uint32_t Now, uint32_t SilentMs) const {
  switch (FActivity.load(std::memory_order_relaxed)) {
    case TActivity::Waiting:
      return true;
    case TActivity::Receiving:
      return IdleMs(Now) >= SilentMs;
    case TActivity::Busy:
      return false;
  }
  // Reached only by a value outside the three listed activities, which is then kept open.
  return false;
}

void TConnectionRecord::SetCloser(std::function<void(const std::string& Why)> Closer) {
  TLockGuard lock(FLock);
  FCloser = std::move(Closer);
}

// One-shot: the closer is taken out under FLock and run after it is released, so the closer may
// call back into the record or take other locks. Returns false when the record is already closing
// or has no closer yet. Exceptions from the closer are swallowed.
bool TConnectionRecord::Close(const std::string& Why) {
  std::function<void(const std::string&)> closer;
  {
    TLockGuard lock(FLock);
    if (FClosing || !FCloser) return false;
    FClosing = true;
    closer = std::move(FCloser);
    FCloser = nullptr;
  }
  try {
    // The line that says so counts against the peer that loses the connection.
    const TLogPeerScope peer(FAddress);
    closer(Why);
  } catch (...) {
  }
  return true;
}

// A record whose closer was never set also counts as closing, so TLongestIdle never chooses a
// connection it could not close.
bool TConnectionRecord::Closing() const {
  TLockGuard lock(FLock);
  return FClosing || !FCloser;
}

// ---------------------------------------------------------------------------------------
// THoldings

THoldings::TEntryId THoldings::Add(const std::shared_ptr<TConnectionRecord>& Holder, size_t Amount) {
  // FUnworked is keyed by creation time and then id, so it iterates oldest first. A holder with
  // several entries (byte leases) gets one key per entry.
  const TEntryId id = FNextEntry++;
  FEntries.emplace(id, TEntry{Holder, Amount});
  if (Holder->Work() == TWork::None) FUnworked.emplace(Holder->CreatedMs(), id);
  TShare& share = FShares[Holder->Share()];
  share.Amount += Amount;
  share.Entries.insert(id);
  FTotal += Amount;
  return id;
}

// Unknown ids read as 0, so a lease whose entry was already removed sees nothing.
size_t THoldings::AmountOf(TEntryId Entry) const {
  const auto entry = FEntries.find(Entry);
  return entry == FEntries.end() ? 0 : entry->second.Amount;
}

// Points into FEntries and is null for an unknown id. It is valid only until that entry is
// removed, so ResizeLocked copies the shared_ptr before calling Remove.
const std::shared_ptr<TConnectionRecord>* THoldings::HolderOf(TEntryId Entry) const {
  const auto entry = FEntries.find(Entry);
  return entry == FEntries.end() ? nullptr : &entry->second.Holder;
}

void THoldings::Resize(TEntryId Entry, size_t Amount) {
  const auto entry = FEntries.find(Entry);
  if (entry == FEntries.end()) return;
  TShare& share = FShares[entry->second.Holder->Share()];
  // Old amount out, new in. Example: share 300 holding this entry at 100, resized to 40, gives
  // 240.
  share.Amount = share.Amount - entry->second.Amount + Amount;
  FTotal = FTotal - entry->second.Amount + Amount;
  entry->second.Amount = Amount;
}

// A share is erased with its last entry, so Largest, Of and Victim see only peers that still hold
// something. Returns false for an id removed already, for example by RemoveLocked before the
// admission's own Release.
bool THoldings::Remove(TEntryId Entry) {
  const auto entry = FEntries.find(Entry);
  if (entry == FEntries.end()) return false;
  const auto share = FShares.find(entry->second.Holder->Share());
  if (share != FShares.end()) {
    share->second.Amount -= entry->second.Amount;
    share->second.Entries.erase(Entry);
    if (share->second.Entries.empty()) FShares.erase(share);
  }
  FTotal -= entry->second.Amount;
  FUnworked.erase({entry->second.Holder->CreatedMs(), Entry});
  FEntries.erase(entry);
  return true;
}

size_t THoldings::Of(const std::string& Share) const {
  const auto share = FShares.find(Share);
  return share == FShares.end() ? 0 : share->second.Amount;
}

// Linear in the number of peer shares; 0 when nothing is held.
size_t THoldings::Largest() const {
  size_t largest = 0;
  for (const auto& [address, share] : FShares) largest = std::max(largest, share.Amount);
  return largest;
}

// Several connections of one peer share the same share key, so entries are matched by record
// identity. Ids are appended to Entries without clearing it.
size_t THoldings::AmountHeldBy(const TConnectionRecord& Holder, std::vector<TEntryId>* Entries) const {
  const auto share = FShares.find(Holder.Share());
  if (share == FShares.end()) return 0;
  size_t amount = 0;
  for (const TEntryId id : share->second.Entries) {
    const TEntry& entry = FEntries.at(id);
    if (entry.Holder.get() != &Holder) continue;
    amount += entry.Amount;
    if (Entries) Entries->push_back(id);
  }
  return amount;
}

// FUnworked may still hold keys of holders that have since done work; the Work() test skips those.
// MayBeClosed(0, 0) rejects only Busy.
bool THoldings::AnyUnworked(const TConnectionRecord* Except) const {
  for (const auto& [created, id] : FUnworked) {
    const TConnectionRecord& holder = *FEntries.at(id).Holder;
    if (&holder != Except && holder.Work() == TWork::None && holder.MayBeClosed(0, 0) && !holder.Closing())
      return true;
  }
  return false;
}

namespace {

// What a connection closed to make room had done, for the log line.
const char* WorkText(TWork Work) {
  // Supplies the victim's work level as words for the close and refusal lines built below.
  switch (Work) {
    case TWork::None:
      return "no request completed";
    case TWork::Requests:
      return "requests completed";
    case TWork::Proven:
      return "documents delivered or pings answered";
  }
  return "";
}

// Keeps the connection idle the longest of those offered that may be closed.
class TLongestIdle {
 public:
  // Offers compare strictly, so among equal idle times the first offered stays chosen; in Victim's
  // first pass that is the oldest connection.
  TLongestIdle(uint32_t Now, uint32_t SilentMs, const TConnectionRecord* Self,
               const std::unordered_set<const TConnectionRecord*>* Skip)
      : FNow(Now), FSilentMs(SilentMs), FSelf(Self), FSkip(Skip) {}

  void Offer(const std::shared_ptr<TConnectionRecord>& Holder) {
    const TConnectionRecord* holder = Holder.get();
    if (holder == FSelf || !holder->MayBeClosed(FNow, FSilentMs)) return;
    const uint32_t idle = holder->IdleMs(FNow);
    if (FChosen && idle <= FChosenIdle) return;
    // The record's lock last: only for a connection that would be chosen.
    if ((FSkip && FSkip->contains(holder)) || holder->Closing()) return;
    FChosen = &Holder;
    FChosenIdle = idle;
  }
  // FChosen points into THoldings' entries, so Chosen must be read before the holdings change.
  std::shared_ptr<TConnectionRecord> Chosen() const { return FChosen ? *FChosen : nullptr; }
  // True when no connection that has existed for at most AgeMs can be chosen any more:
  // one is chosen and idle at least that long (a connection is never idle longer than it
  // has existed).
  bool Outlasts(uint64_t AgeMs) const { return FChosen && AgeMs <= FChosenIdle; }

 private:
  const uint32_t FNow, FSilentMs;
  const TConnectionRecord* const FSelf;
  const std::unordered_set<const TConnectionRecord*>* const FSkip;
  const std::shared_ptr<TConnectionRecord>* FChosen = nullptr;
  uint32_t FChosenIdle = 0;
};

}  // namespace

// Returns null when no connection may be closed. Self is never chosen, nor anything in Skip. The
// first pass ignores Share, so the newcomer's own peer may lose an unworked connection there.
std::shared_ptr<TConnectionRecord> THoldings::Victim(const std::string& Share, size_t Amount, uint32_t Now,
                                                     uint32_t SilentMs, const TConnectionRecord* Self,
                                                     const std::unordered_set<const TConnectionRecord*>* Skip) {
  // First the connections that have done nothing, whoever holds them, the oldest first,
  // until the next one is younger than the longest idle so far. Ages are of the clock's
  // Milliseconds, read after Now (its low 32 bits): a connection last active at or before Now reads an
  // idle no longer than it had existed by then (a wrap of the ticks only shortens it), so
  // the stop passes over no connection idle longer.
  {
    TLongestIdle unworked(Now, SilentMs, Self, Skip);
    const uint64_t now = FClock.Milliseconds();
    for (auto key = FUnworked.begin(); key != FUnworked.end();) {
      const auto& [created, id] = *key;
      // created comes from the same Milliseconds clock at construction, so now - created is the
      // connection's age.
      if (unworked.Outlasts(now - created)) break;
      const std::shared_ptr<TConnectionRecord>& holder = FEntries.at(id).Holder;
      if (holder->Work() != TWork::None) {
        // Safe because SetWork never lowers the level, so a key whose holder has worked can never
        // be needed again.
        key = FUnworked.erase(key);  // for good: work never goes back to none
        continue;
      }
      unworked.Offer(holder);
      ++key;
    }
    if (auto chosen = unworked.Chosen()) return chosen;
  }
  // Then the peers above the newcomer, the largest holder first, those connections that
  // have done less before those that have proven themselves.
  const size_t newcomer = Of(Share) + Amount;
  // Only peers that would still hold more than the newcomer after admission qualify. Example: the
  // newcomer's peer holds 2 and Amount is 1, so 3; peers holding 5 and 4 qualify, one holding 3
  // does not.
  std::vector<std::pair<size_t, const TShare*>> above;
  for (const auto& [share, holdings] : FShares)
    if (holdings.Amount > newcomer && share != Share) above.emplace_back(holdings.Amount, &holdings);
  // Descending by amount. std::sort is not stable, so the order of peers with equal amounts is
  // unspecified.
  std::sort(above.begin(), above.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // The work level is the outer loop: every qualifying peer's Requests-level connections are tried
  // before any Proven one.
  for (const TWork work : {TWork::Requests, TWork::Proven}) {
    for (const auto& [amount, holdings] : above) {
      TLongestIdle chosen(Now, SilentMs, Self, Skip);
      for (const TEntryId id : holdings->Entries) {
        const std::shared_ptr<TConnectionRecord>& holder = FEntries.at(id).Holder;
        if (holder->Work() == work) chosen.Offer(holder);
      }
      if (auto victim = chosen.Chosen()) return victim;
    }
  }
  return nullptr;
}

// Chooses among the given peer's own connections that have done no work, taking the longest idle
// that may be closed. There is no skip list; Closing still excludes those already closing.
std::shared_ptr<TConnectionRecord> THoldings::UnworkedOf(const std::string& Share, uint32_t Now, uint32_t SilentMs,
                                                         const TConnectionRecord* Self) {
  const auto share = FShares.find(Share);
  if (share == FShares.end()) return nullptr;
  TLongestIdle chosen(Now, SilentMs, Self, nullptr);
  for (const TEntryId id : share->second.Entries) {
    const std::shared_ptr<TConnectionRecord>& holder = FEntries.at(id).Holder;
    if (holder->Work() == TWork::None) chosen.Offer(holder);
  }
  return chosen.Chosen();
}

// ---------------------------------------------------------------------------------------
// TAdmission, TConnectionTable

TAdmission& TAdmission::operator=(TAdmission&& Other) noexcept {
  if (this != &Other) {
    // Gives back this handle's own entry before taking Other's. Other is left with a null table
    // and entry 0, so its later Reset does nothing.
    Reset();
    FTable = std::move(Other.FTable);
    FRecord = std::move(Other.FRecord);
    FEntry = std::exchange(Other.FEntry, 0);
  }
  return *this;
}

void TAdmission::Reset() {
  // Moving FTable out makes a second Reset a no-op. FRecord stays, so Address still answers
  // afterwards.
  if (const auto table = std::move(FTable)) table->Release(FEntry);
  FTable = nullptr;
  FEntry = 0;
}

const std::string& TAdmission::Address() const {
  // A static empty string keeps the returned reference valid when there is no record.
  static const std::string kNone;
  return FRecord ? FRecord->Address() : kNone;
}

void TAdmission::SetCloser(std::function<void(const std::string& Why)> Closer) const {
  if (FRecord) FRecord->SetCloser(std::move(Closer));
}

bool TConnectionTable::Admit(const std::string& Address, TAdmission& Admission, TRefusal& Refusal) {
  return Admit(std::make_shared<TConnectionRecord>(Address, FClock), Admission, Refusal);
}

bool TConnectionTable::Admit(const std::shared_ptr<TConnectionRecord>& Record, TAdmission& Admission,
                             TRefusal& Refusal) {
  const std::string& share = Record->Share();
  std::shared_ptr<TConnectionRecord> victim;
  std::string why;
  THoldings::TEntryId entry = 0;
  {
    TLockGuard lock(FLock);
    const size_t fromPeer = FHoldings.Of(share);
    // The per-peer cap is checked first. Example: with a cap of 4 and 4 open from this peer, only
    // one of its own idle unworked connections can give way; otherwise the newcomer is refused
    // with true and 4.
    if (fromPeer >= FMostPerAddress) {
      // At its own cap, the peer's connections that have done no work give way to its newcomer.
      const uint32_t now = FClock.Ticks();
      victim = FHoldings.UnworkedOf(share, now, SilentRequestMs, Record.get());
      if (!victim) {
        Refusal = {true, fromPeer};
        return false;
      }
      // Removing the victim here frees its unit at once, so the total stays unchanged once the
      // newcomer is added.
      RemoveLocked(*victim);
      why = "to make room for a connection from " + Record->Address() + ": " + std::to_string(fromPeer) + " " + FWhat +
            " from " + share + " were open, the most one peer may hold (" + WorkText(victim->Work()) +
            ", idle for " + std::to_string(victim->IdleMs(now)) + " ms)";
    } else if (FHoldings.Total() >= FMost) {
      const uint32_t now = FClock.Ticks();
      victim = FHoldings.Victim(share, 1, now, SilentRequestMs, Record.get());
      if (!victim) {
        Refusal = {false, FHoldings.Total()};
        return false;
      }
      const size_t held = FHoldings.Of(victim->Share());
      RemoveLocked(*victim);
      why = "to make room for a connection from " + Record->Address() + ": all " + std::to_string(FMost.load()) + " " +
            FWhat + " were taken, " + std::to_string(held) + " of them from " + victim->Share() + " (" +
            WorkText(victim->Work()) + ", idle for " + std::to_string(victim->IdleMs(now)) + " ms)";
    }
    entry = FHoldings.Add(Record, 1);
  }
  // Called after FLock is released because the closer may reach Release, which takes FLock.
  if (victim) victim->Close(why);
  // Assigning a fresh handle first releases any entry Admission held before.
  Admission = TAdmission();
  Admission.FTable = shared_from_this();
  Admission.FRecord = Record;
  Admission.FEntry = entry;
  return true;
}

void TConnectionTable::RemoveLocked(const TConnectionRecord& Victim) {
  // The closed connection no longer counts: its admission finds its entry gone.
  std::vector<THoldings::TEntryId> entries;
  // Drops every entry of the victim's record, not just one.
  FHoldings.AmountHeldBy(Victim, &entries);
  for (const THoldings::TEntryId id : entries) FHoldings.Remove(id);
}

void TConnectionTable::Release(THoldings::TEntryId Entry) {
  TLockGuard lock(FLock);
  FHoldings.Remove(Entry);
  // Wakes WaitUntilNone once the last connection is gone.
  if (FHoldings.Total() == 0) FNone.notify_all();
}

size_t TConnectionTable::Open() {
  TLockGuard lock(FLock);
  return FHoldings.Total();
}

size_t TConnectionTable::OpenFrom(const std::string& Address) {
  TLockGuard lock(FLock);
  return FHoldings.Of(PeerShare(Address));
}

bool TConnectionTable::WaitUntilNone(std::chrono::milliseconds Bound) {
  const auto bound = std::chrono::milliseconds(ProgramEndMsLeft(static_cast<uint32_t>(Bound.count())));
  TUniqueLock lock(FLock);
  // Returns true if the table emptied within the bound. The predicate is checked under FLock, so a
  // Release between checks is not missed.
  return FNone.wait_for(lock.native(), bound, [this]() NO_THREAD_SAFETY_ANALYSIS { return FHoldings.Total() == 0; });
}

// ---------------------------------------------------------------------------------------
// TByteLease

TByteLease::TByteLease(TByteLease&& Other) noexcept
    : FBudget(std::move(Other.FBudget)), FEntry(std::exchange(Other.FEntry, 0)), FSize(std::exchange(Other.FSize, 0)) {}

TByteLease& TByteLease::operator=(TByteLease&& Other) noexcept {
  if (this != &Other) {
    // The bytes this lease already held go back to the budget before it takes Other's.
    ShrinkTo(0);
    FBudget = std::move(Other.FBudget);
    FEntry = std::exchange(Other.FEntry, 0);
    FSize = std::exchange(Other.FSize, 0);
  }
  return *this;
}

void TByteLease::Absorb(TByteLease&& Other) {
  // An empty Other changes nothing; an empty this simply takes Other over.
  if (!Other.FBudget) return;
  if (!FBudget) {
    *this = std::move(Other);
    return;
  }
  // The budget counts both as one entry from then on, and FSize is the sum.
  FBudget->Merge(FEntry, Other.FEntry);
  FSize += std::exchange(Other.FSize, 0);
  Other.FEntry = 0;
  Other.FBudget = nullptr;
}

void TByteLease::ShrinkTo(size_t Bytes) {
  // Only shrinks: with 100 held, asking for 150 does nothing, 40 resizes to 40, and 0 always
  // releases.
  if (!FBudget || (FSize <= Bytes && Bytes != 0)) return;
  FSize = std::min(FSize, Bytes);
  // Resize also grants waiters that now fit, and their callbacks run before this returns.
  FBudget->Resize(FEntry, FSize);  // 0: the entry goes
  if (FSize == 0) {
    FBudget = nullptr;
    FEntry = 0;
  }
}

// ---------------------------------------------------------------------------------------
// TByteBudget

namespace {

TByteBudgetOptions Normalised(TByteBudgetOptions Options) {
  // Capacity is at least 1 and PerAddress is clamped into 1..Capacity. For example, a capacity of
  // 1000 with 5000 per address becomes 1000.
  Options.Capacity = std::max<size_t>(Options.Capacity, 1);
  Options.PerAddress = std::clamp<size_t>(Options.PerAddress, 1, Options.Capacity);
  // size_t(-1) selects a reserve derived from the capacity; any reserve is capped at the capacity.
  if (Options.SmallReserve == static_cast<size_t>(-1)) Options.SmallReserve = Options.Capacity / SmallHoldReserveDivisor;
  Options.SmallReserve = std::min(Options.SmallReserve, Options.Capacity);
  return Options;
}

}  // namespace

TByteBudget::TByteBudget(TByteBudgetOptions Options, IClock& Clock)
    : FOptions(Normalised(Options)), FClock(Clock), FHoldings(Clock) {}

size_t TByteBudget::PromisedToOthersLocked(const TWaiter& Waiter) const {
  // Bytes set aside for other waiters; a waiter is never counted against its own promise.
  return FPromised - (Waiter.Promised ? Waiter.Bytes : 0);
}

// There are three rules: the peer's share within PerAddress, the total plus SetAside within
// Capacity, and large holds within Capacity - SmallReserve. AfterClosing discounts bytes of
// victims already being closed, but not from the per-peer check. Example: Capacity 1000, reserve
// 200, 700 large held, a large 150 gives 850 > 800, so it does not fit.
bool TByteBudget::FitsLocked(const std::string& Share, size_t Bytes, size_t SetAside, bool AfterClosing) const {
  size_t total = FHoldings.Total() + SetAside;
  size_t large = FLarge;
  if (AfterClosing) {
    total -= std::min(total, FClosingBytes);
    large -= std::min(large, FClosingLarge);
  }
  if (FHoldings.Of(Share) + Bytes > FOptions.PerAddress) return false;
  if (total + Bytes > FOptions.Capacity) return false;
  return !IsLarge(Bytes) || large + Bytes <= FOptions.Capacity - FOptions.SmallReserve;
}

bool TByteBudget::FairLocked(const TConnectionRecord& Holder, size_t Bytes) const {
  const size_t after = FHoldings.Of(Holder.Share()) + Bytes;
  // Fair when the peer stays within PerAddress and either stays strictly below the largest peer or
  // some other closable unworked connection exists. A peer that is already largest, such as 100 +
  // 50 with largest 150, is fair only through the second test.
  return after <= FOptions.PerAddress && (after < FHoldings.Largest() || FHoldings.AnyUnworked(&Holder));
}

TByteLease TByteBudget::LeaseLocked(const std::shared_ptr<TConnectionRecord>& Holder, size_t Bytes) {
  TByteLease lease;
  lease.FBudget = shared_from_this();
  lease.FEntry = FHoldings.Add(Holder, Bytes);
  lease.FSize = Bytes;
  if (IsLarge(Bytes)) FLarge += Bytes;
  return lease;
}

TByteBudget::TAnswer TByteBudget::Acquire(const std::shared_ptr<TConnectionRecord>& Holder, size_t Bytes,
                                          TGranted Granted, TByteRequestOptions Options, uint64_t* Ticket,
                                          std::string* Why) {
  // Clamping lets any request fit once the peer holds nothing else.
  Bytes = std::min(Bytes, FOptions.PerAddress);
  const std::string& share = Holder->Share();
  TVictims victims;
  TByteLease lease;
  {
    TLockGuard lock(FLock);
    // A new request has no promise, so all promised bytes count against it.
    if (FitsLocked(share, Bytes, FPromised, false)) {
      lease = LeaseLocked(Holder, Bytes);
    } else {
      const bool ownShare = FHoldings.Of(share) + Bytes > FOptions.PerAddress;
      const bool fair = FairLocked(*Holder, Bytes);
      // RefuseBeyondAddress applies to the peer's own cap, RefuseUnlessFair to an unfair request
      // within it; otherwise the request waits.
      if ((ownShare && Options.RefuseBeyondAddress) || (!ownShare && !fair && Options.RefuseUnlessFair)) {
        if (Why)
          *Why = ownShare ? "the connections of " + share + " hold " + std::to_string(FHoldings.Of(share)) +
                                " of the " + std::to_string(FOptions.PerAddress) + " bytes one address may hold"
                          : "all " + std::to_string(FOptions.Capacity) + " bytes are held (" +
                                std::to_string(FHoldings.Of(share)) + " for " + share + ")";
        return TAnswer::Refused;
      }
      TWaiter waiter{FNextTicket++, Holder, Bytes, std::move(Granted)};
      if (Ticket) *Ticket = waiter.Ticket;
      // Only a fair waiter closes others; an unfair one waits for releases or Rebalance.
      if (fair) MakeRoomLocked(waiter, victims);
      FWaiting.push_back(std::move(waiter));
    }
  }
  for (auto& [victim, why] : victims) victim->Close(why);
  if (!lease.FBudget) return TAnswer::Waiting;
  // The callback runs synchronously, before Acquire returns, outside FLock.
  Granted(std::move(lease));
  return TAnswer::Granted;
}

void TByteBudget::MakeRoomLocked(TWaiter& Waiter, TVictims& Victims) {
  const std::string& address = Waiter.Holder->Address();
  const std::string& share = Waiter.Holder->Share();
  const uint32_t now = FClock.Ticks();
  // Holders passed over: those closing already, and small ones when only large bytes
  // would help (a large request kept out by the small ones' reserve).
  std::unordered_set<const TConnectionRecord*> skip = FClosing;
  // Stops once the waiter fits counting victims being closed, or when no victim is left. Skip
  // grows each round and Victim never returns a skipped record, so the loop ends.
  while (!FitsLocked(share, Waiter.Bytes, PromisedToOthersLocked(Waiter), true)) {
    const std::shared_ptr<TConnectionRecord> victim =
        FHoldings.Victim(share, Waiter.Bytes, now, SilentRequestMs, Waiter.Holder.get(), &skip);
    if (!victim) return;
    skip.insert(victim.get());
    std::vector<THoldings::TEntryId> entries;
    const size_t held = FHoldings.AmountHeldBy(*victim, &entries);
    size_t large = 0;
    for (const THoldings::TEntryId id : entries)
      if (const size_t amount = FHoldings.AmountOf(id); IsLarge(amount)) large += amount;
    size_t total = FHoldings.Total() + PromisedToOthersLocked(Waiter);
    total -= std::min(total, FClosingBytes);
    // Only the large bytes' share is full: a holder of small ones would not help.
    if (total + Waiter.Bytes <= FOptions.Capacity && large == 0) continue;
    // The promise is made once and reserves the waiter's bytes against later requests while
    // victims close.
    if (!Waiter.Promised) {
      Waiter.Promised = true;
      FPromised += Waiter.Bytes;
    }
    const size_t heldByPeer = FHoldings.Of(victim->Share());
    FClosing.insert(victim.get());
    FClosingBytes += held;
    FClosingLarge += large;
    Victims.emplace_back(victim, "to make room for " + std::to_string(Waiter.Bytes) + " bytes from " + address +
                                     ": all " + std::to_string(FOptions.Capacity) + " bytes were held, " +
                                     std::to_string(heldByPeer) + " of them by " + victim->Share() + " (" +
                                     std::to_string(held) + " by this connection, " + WorkText(victim->Work()) +
                                     ", silent for " + std::to_string(victim->IdleMs(now)) + " ms)");
  }
}

// Goes in queue order but skips waiters that do not fit, so a later smaller request may pass an
// earlier larger one. Closing bytes are not discounted here: the bytes must really be free.
void TByteBudget::GrantWaitingLocked(TGrants& Grants) {
  for (auto waiter = FWaiting.begin(); waiter != FWaiting.end();) {
    if (!FitsLocked(waiter->Holder->Share(), waiter->Bytes, PromisedToOthersLocked(*waiter), false)) {
      ++waiter;
      continue;
    }
    if (waiter->Promised) FPromised -= waiter->Bytes;
    Grants.emplace_back(std::move(waiter->Granted), LeaseLocked(waiter->Holder, waiter->Bytes));
    waiter = FWaiting.erase(waiter);
  }
}

void TByteBudget::Deliver(TGrants& Grants, TVictims& Victims) {
  // Victims are closed before grants are delivered, both outside FLock.
  for (auto& [victim, why] : Victims) victim->Close(why);
  for (auto& [granted, lease] : Grants) granted(std::move(lease));
}

// Returns false when the ticket is unknown, for example already granted or cancelled.
bool TByteBudget::Cancel(uint64_t Ticket) {
  TGranted dropped;  // destroyed outside the lock
  TGrants grants;
  TVictims none;
  {
    TLockGuard lock(FLock);
    const auto waiter =
        std::find_if(FWaiting.begin(), FWaiting.end(), [Ticket](const TWaiter& w) { return w.Ticket == Ticket; });
    if (waiter == FWaiting.end()) return false;
    const bool promised = waiter->Promised;
    if (promised) FPromised -= waiter->Bytes;
    // Moved into dropped, which is destroyed after FLock is released, at the end of the function.
    dropped = std::move(waiter->Granted);
    FWaiting.erase(waiter);
    // An unpromised waiter set nothing aside, so its removal lets no one else fit.
    if (promised) GrantWaitingLocked(grants);  // what was set aside for it is free again
  }
  Deliver(grants, none);
  return true;
}

void TByteBudget::Rebalance() {
  TGrants grants;
  TVictims victims;
  {
    TLockGuard lock(FLock);
    if (FWaiting.empty()) return;
    GrantWaitingLocked(grants);
    // Waiters still unfair are left to wait.
    for (TWaiter& waiter : FWaiting) {
      if (FairLocked(*waiter.Holder, waiter.Bytes)) MakeRoomLocked(waiter, victims);
    }
  }
  Deliver(grants, victims);
}

void TByteBudget::ResizeLocked(THoldings::TEntryId Entry, size_t Bytes) {
  const std::shared_ptr<TConnectionRecord>* holder = FHoldings.HolderOf(Entry);
  if (!holder) return;
  // Copied because Remove below destroys the entry that the pointer refers to.
  const std::shared_ptr<TConnectionRecord> record = *holder;
  const bool closing = FClosing.contains(record.get());
  const size_t before = FHoldings.AmountOf(Entry);
  // FLarge, FClosingBytes and FClosingLarge count per entry: the old amount leaves each counter it
  // was in and the new amount joins them. The min() calls keep the closing counters from wrapping
  // below zero.
  if (IsLarge(before)) FLarge -= before;
  if (closing) {
    FClosingBytes -= std::min(FClosingBytes, before);
    if (IsLarge(before)) FClosingLarge -= std::min(FClosingLarge, before);
  }
  if (Bytes == 0) {
    FHoldings.Remove(Entry);
    // A record stops counting as closing once it holds nothing.
    if (closing && FHoldings.AmountHeldBy(*record) == 0) FClosing.erase(record.get());
    return;
  }
  FHoldings.Resize(Entry, Bytes);
  if (IsLarge(Bytes)) FLarge += Bytes;
  if (closing) {
    FClosingBytes += Bytes;
    if (IsLarge(Bytes)) FClosingLarge += Bytes;
  }
}

void TByteBudget::Resize(THoldings::TEntryId Entry, size_t Bytes) {
  TGrants grants;
  TVictims victims;
  {
    TLockGuard lock(FLock);
    ResizeLocked(Entry, Bytes);
    GrantWaitingLocked(grants);
  }
  Deliver(grants, victims);
}

void TByteBudget::Merge(THoldings::TEntryId Into, THoldings::TEntryId From) {
  TLockGuard lock(FLock);
  const size_t moved = FHoldings.AmountOf(From);
  const size_t before = FHoldings.AmountOf(Into);
  // Counted as one lease from now: a document of many small chunks is large once it is.
  ResizeLocked(From, 0);
  // From goes first, then Into grows by its amount; the total stays the same, while a merged
  // amount may now count as large.
  ResizeLocked(Into, before + moved);
}

size_t TByteBudget::InUse() {
  TLockGuard lock(FLock);
  return FHoldings.Total();
}

size_t TByteBudget::InUseBy(const std::string& Address) {
  TLockGuard lock(FLock);
  // Counts the whole peer share the address maps to, not just that exact address.
  return FHoldings.Of(PeerShare(Address));
}

}  // namespace korva
