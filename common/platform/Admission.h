// Admission: which peer gets a connection or bytes of a server when its table or budget is
// full. Each server counts the connections it admits in its runtime's connection table
// (TConnectionTable, through the TAdmission a connection holds until it ends), a TLS
// server its pending handshakes in a table of their own, and the bytes of the frames and
// bodies it reads in a byte budget (TByteBudget, through the TByteLeases its readers
// hold). Each keeps what each peer holds (THoldings) and bounds it per peer and in all. A
// peer is its address, or off the server's own networks an IPv6 address's /64
// (PeerShare, PeerShares.h).
//
// When a table or a budget is full, the connection that gives up its place is chosen by
// what it has done (TWork), before anything is counted per peer. First go the
// connections that have not completed one request (no HTTP request read, no websocket
// upgrade, no TLS handshake finished, no NP6 document delivered; empty frames are no
// work), the longest idle of them first, whoever holds them: a newcomer is never refused
// while such a connection holds a place. Then, for a newcomer from a peer that holds less
// than another, the peer that holds the most gives up its longest-idle connection among
// those that have completed requests, and only after those its websocket displays that
// answer pings and its POS connections that have delivered documents. A connection
// waiting for its next request (or for its TLS handshake) may be closed at once; one
// whose request or frame is arriving only once it has sent nothing for SilentRequestMs
// (its peer has stopped sending); one whose request is handled or answered never. A
// newcomer that finds nothing to close is refused (or waits, where its protocol has no
// refusal). At a peer's own cap of a connection table, that peer's connections that have
// done no work give way to its newcomer (the longest idle first) before it is refused. A
// byte budget also keeps a share of its bytes (a quarter: SmallHoldReserveDivisor) for
// frames and bodies up to SmallHoldBytes, which larger ones cannot take.
//
// Ownership: a table and a budget are shared (shared_ptr) with what they admitted, which
// may outlive their server. Records are shared by the connection's admissions, the tables
// and the budgets that lent it bytes.
//
// Time: a table and a budget read the ticks of the clock they are given (IClock, Clock.h;
// SystemClock unless told otherwise), and so do the records a table makes: idle and silent
// spans, and connections' ages, move with it, so a test moves a manual clock instead of
// sleeping.
//
// Threads: every operation may be called from any thread. A connection's closer is called
// without any lock of these classes held, from the thread that admits or asks (an accept
// strand, an I/O or handler thread); it must not block (post the close to the connection's
// strand). A granted-bytes callback runs on the thread that asked (at once) or on the one
// that freed the bytes; it must not block either.
//
// Locking: TConnectionTable::FLock and TByteBudget::FLock guard their holdings and
// waiters; TConnectionRecord::FLock guards a record's closer and is the innermost: it is
// taken under a table's or budget's lock (to see whether a record is closing) and never
// held while calling out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/platform/Clock.h"
#include "common/platform/Mutex.h"
#include "common/platform/PeerShares.h"

namespace korva {

// A request or frame that is arriving may be closed to make room once its peer has sent
// nothing for this long.
constexpr uint32_t SilentRequestMs = 1000;
// The fewest peers at their caps that fill a table: each table's cap per peer is at most
// its size divided by this.
constexpr size_t MinPeersToFillATable = 16;
// Frames and bodies up to this size may use the share of a byte budget that larger ones
// cannot take...
constexpr size_t SmallHoldBytes = 1 << 20;
// ...which is this part of the budget (a quarter).
constexpr size_t SmallHoldReserveDivisor = 4;

// What a connection has done, for the choice of one to give up its place; it only grows.
enum class TWork : uint8_t {
  None,      // no request completed yet: goes first, whoever holds it
  Requests,  // an HTTP request read, a websocket upgrade or a TLS handshake finished
  Proven,    // a websocket display that answers pings, a POS that delivered documents: last
};

// What a connection is doing, for the choice of one to close.
enum class TActivity : uint8_t {
  Waiting,    // for its next request or frame, or its TLS handshake: may be closed
  Receiving,  // a request or frame is arriving: may be closed once silent SilentRequestMs
  Busy,       // its request is handled or answered: never closed to make room
};

// One admitted connection as the tables and budgets see it: its peer address, what it is
// doing and since when, and how to close it.
class TConnectionRecord {
 public:
  // Clock: what its activity and its age are read from (the admitting table's).
  explicit TConnectionRecord(std::string Address, IClock& Clock = SystemClock());
  const std::string& Address() const { return FAddress; }
  // The peer it counts for (PeerShare of its address).
  const std::string& Share() const { return FShare; }

  // Records what the connection does from now on (and activity now).
  void SetActivity(TActivity Value);
  // Records what it has done (and activity now); never lowers it.
  void SetWork(TWork Value);
  TWork Work() const { return FWork.load(std::memory_order_relaxed); }
  // Bytes arrived now.
  void Touch();
  // The milliseconds since the last activity, as of Now (the clock's Ticks). Activity
  // recorded after the caller read Now (by another thread meanwhile) is idle 0, never a
  // count wrapped round to some 49 days that would make the busiest connection the most idle.
  uint32_t IdleMs(uint32_t Now) const;
  // When the record was made (the clock's Milliseconds; its ticks are this value's low 32
  // bits): it has been idle no longer than it has existed.
  uint64_t CreatedMs() const { return FCreatedMs; }
  // True when it may be closed to make room as of Now (see TActivity).
  bool MayBeClosed(uint32_t Now, uint32_t SilentMs) const;

  // How to close the connection, with the reason for its log line; set once the
  // connection's owner can close it. Must not block.
  void SetCloser(std::function<void(const std::string& Why)> Closer);
  // Calls the closer once; false when there is none or it was called before.
  bool Close(const std::string& Why);
  // True once Close has called the closer.
  bool Closing() const;

 private:
  IClock& FClock;
  const std::string FAddress;
  const std::string FShare;
  const uint64_t FCreatedMs;
  std::atomic<TActivity> FActivity{TActivity::Waiting};
  std::atomic<TWork> FWork{TWork::None};
  std::atomic<uint32_t> FLastTick;
  mutable TMutex FLock;  // guards FCloser, FClosing
  std::function<void(const std::string& Why)> FCloser GUARDED_BY(FLock);
  bool FClosing GUARDED_BY(FLock) = false;
};

// What each peer holds of one table or budget: entries (a connection, a lease of bytes),
// each an amount held for one connection, counted under the holder's Share(). Not locked:
// its owner's lock guards it.
class THoldings {
 public:
  using TEntryId = uint64_t;

  // Clock: the one its holders' records read (connections' ages).
  explicit THoldings(IClock& Clock = SystemClock()) : FClock(Clock) {}

  // A new entry of Amount held for Holder's connection.
  TEntryId Add(const std::shared_ptr<TConnectionRecord>& Holder, size_t Amount);
  // The entry's amount; 0 when it is gone.
  size_t AmountOf(TEntryId Entry) const;
  // Changes the entry's amount; nothing when it is gone.
  void Resize(TEntryId Entry, size_t Amount);
  // Removes the entry; false when it was gone.
  bool Remove(TEntryId Entry);
  // The entry's holder; nullptr when it is gone.
  const std::shared_ptr<TConnectionRecord>* HolderOf(TEntryId Entry) const;

  // What the peer Share (PeerShare) holds.
  size_t Of(const std::string& Share) const;
  size_t Total() const { return FTotal; }
  // The most any peer holds.
  size_t Largest() const;
  // True when a connection other than Except that has done no work holds something and
  // may be closed, now or once silent (not busy, not closing).
  bool AnyUnworked(const TConnectionRecord* Except) const;
  // The entries of Holder's connection and their amount together.
  size_t AmountHeldBy(const TConnectionRecord& Holder, std::vector<TEntryId>* Entries = nullptr) const;

  // The connection to close so that a newcomer from the peer Share can take Amount (as
  // of Now; see the header): of the connections that have done no work, the one idle the
  // longest; else, of the peers that hold more than Share would with Amount, the one that
  // holds the most and has a connection of the least work that may be closed, and there
  // its connection idle the longest; nullptr when none. Connections already closing, in
  // Skip, or Self (the newcomer's own) are passed over. Now is a reading of the clock's
  // Ticks taken before the call. Not const: it drops the entries whose holder has done work
  // since from the index of those that had not (FUnworked).
  std::shared_ptr<TConnectionRecord> Victim(const std::string& Share, size_t Amount, uint32_t Now,
                                            uint32_t SilentMs, const TConnectionRecord* Self = nullptr,
                                            const std::unordered_set<const TConnectionRecord*>* Skip = nullptr);
  // Of the connections of the peer Share that have done no work, the one idle the longest
  // that may be closed (as of Now; not Self, not closing); nullptr when none.
  std::shared_ptr<TConnectionRecord> UnworkedOf(const std::string& Share, uint32_t Now, uint32_t SilentMs,
                                                const TConnectionRecord* Self);

 private:
  struct TEntry {
    std::shared_ptr<TConnectionRecord> Holder;
    size_t Amount = 0;
  };
  struct TShare {
    size_t Amount = 0;
    std::unordered_set<TEntryId> Entries;
  };
  // An entry of FUnworked: its holder's CreatedMs, the entry.
  using TUnworkedKey = std::pair<uint64_t, TEntryId>;

  IClock& FClock;
  std::unordered_map<TEntryId, TEntry> FEntries;
  // The entries whose holder had done no work when they were added, the oldest holder
  // first: every entry whose holder has done no work is here (work only grows), and the
  // first pass of Victim stops at the first holder younger than the longest idle so far.
  // Entries whose holder has done work since may stay until Victim or Remove meets them.
  std::set<TUnworkedKey> FUnworked;
  std::unordered_map<std::string, TShare> FShares;
  size_t FTotal = 0;
  TEntryId FNextEntry = 1;
};

class TConnectionTable;

// One admitted connection, counted under its peer address until the admission goes (or
// is reset). Move-only. The activity and work setters may be called from the
// connection's own threads at any time; they are cheap (an atomic store and a clock read).
class TAdmission {
 public:
  TAdmission() = default;
  TAdmission(TAdmission&& Other) noexcept = default;
  TAdmission& operator=(TAdmission&& Other) noexcept;
  ~TAdmission() { Reset(); }
  void Reset();
  explicit operator bool() const { return FTable != nullptr; }

  const std::string& Address() const;
  void SetActivity(TActivity Value) const {
    if (FRecord) FRecord->SetActivity(Value);
  }
  void SetWork(TWork Value) const {
    if (FRecord) FRecord->SetWork(Value);
  }
  void Touch() const {
    if (FRecord) FRecord->Touch();
  }
  // See TConnectionRecord::SetCloser.
  void SetCloser(std::function<void(const std::string& Why)> Closer) const;
  const std::shared_ptr<TConnectionRecord>& Record() const { return FRecord; }

 private:
  friend class TConnectionTable;
  std::shared_ptr<TConnectionTable> FTable;
  std::shared_ptr<TConnectionRecord> FRecord;
  THoldings::TEntryId FEntry = 0;
};

// The open connections of a runtime, against its caps.
class TConnectionTable : public std::enable_shared_from_this<TConnectionTable> {
 public:
  // Why a connection was refused: the cap on all connections (Open: the connections
  // open) with nothing to close for it, or the one per peer (Open: those open from that
  // address, or from its /64).
  struct TRefusal {
    bool PerAddress = false;
    size_t Open = 0;
  };

  // Clock: what the idle and silent spans of its connections are read from.
  explicit TConnectionTable(IClock& Clock = SystemClock()) : FClock(Clock), FHoldings(Clock) {}

  // The caps; 0 counts as 1. They apply to connections admitted afterwards.
  void SetMost(size_t Value) { FMost = Value == 0 ? 1 : Value; }
  size_t Most() const { return FMost; }
  void SetMostPerAddress(size_t Value) { FMostPerAddress = Value == 0 ? 1 : Value; }
  size_t MostPerAddress() const { return FMostPerAddress; }
  // What the table counts, for the line of a connection closed to make room
  // ("connections" until set). Set before the first admission.
  void SetWhat(std::string Value) { FWhat = std::move(Value); }

  // Counts a connection of Address into Admission. When its peer holds as many as one
  // peer may, that peer's connection that has done no work and is idle the longest is
  // closed to make room (THoldings::UnworkedOf); when every connection is taken, one is
  // closed to make room (THoldings::Victim, see the header); when none may be, false
  // (nothing counted) with the reason in Refusal.
  bool Admit(const std::string& Address, TAdmission& Admission, TRefusal& Refusal);
  // The same for a connection already counted elsewhere (a TLS connection's handshake):
  // Record is shared, its closer closes the connection whichever table chose it.
  bool Admit(const std::shared_ptr<TConnectionRecord>& Record, TAdmission& Admission, TRefusal& Refusal);
  size_t Open();
  // The connections open from Address (from its /64 for IPv6).
  size_t OpenFrom(const std::string& Address);
  // Waits until no connection is open, at most Bound (less when the program is ending:
  // see ProgramEndMsLeft); false when some are still open.
  bool WaitUntilNone(std::chrono::milliseconds Bound);

 private:
  friend class TAdmission;
  void Release(THoldings::TEntryId Entry);
  // Removes the entries of Victim, a connection being closed to make room.
  void RemoveLocked(const TConnectionRecord& Victim) REQUIRES(FLock);

  IClock& FClock;
  std::atomic<size_t> FMost{1024};
  std::atomic<size_t> FMostPerAddress{64};
  std::string FWhat = "connections";
  TMutex FLock;  // guards FHoldings
  std::condition_variable FNone;
  THoldings FHoldings GUARDED_BY(FLock);
};

class TByteBudget;

// Bytes leased from a budget for one connection; given back when the lease goes. A
// lease may be given back after the budget's owner has gone: it keeps the budget alive.
class TByteLease {
 public:
  TByteLease() = default;
  TByteLease(TByteLease&& Other) noexcept;
  TByteLease& operator=(TByteLease&& Other) noexcept;
  ~TByteLease() { ShrinkTo(0); }
  size_t Size() const { return FSize; }
  // Takes Other's bytes into this lease (both of the same budget and connection).
  void Absorb(TByteLease&& Other);
  // Gives back what lies above Bytes.
  void ShrinkTo(size_t Bytes);

 private:
  friend class TByteBudget;
  std::shared_ptr<TByteBudget> FBudget;
  THoldings::TEntryId FEntry = 0;
  size_t FSize = 0;
};

struct TByteBudgetOptions {
  size_t Capacity = 64 << 20;     // bytes all connections may hold; 0 counts as 1
  size_t PerAddress = 32 << 20;   // bytes the connections of one address may hold; 0 counts as 1
  // Bytes that only requests up to SmallHoldBytes may take; Capacity / 4 when not given.
  size_t SmallReserve = static_cast<size_t>(-1);
};

// How a request of a TByteBudget that cannot be granted at once is answered: it waits,
// unless told to be refused...
struct TByteRequestOptions {
  // ...when the address's own share is full...
  bool RefuseBeyondAddress = false;
  // ...or when the budget is full and the address holds at least as much as any other
  // (nothing may be closed for it).
  bool RefuseUnlessFair = false;
};

// A count of bytes shared by the connections of a server: frames or bodies being read,
// and held until handled. Requests wait in order, but one that cannot be granted never
// holds up one that can (a request of another address, a small one that fits the
// reserve).
class TByteBudget : public std::enable_shared_from_this<TByteBudget> {
 public:
  enum class TAnswer {
    Granted,  // Granted ran at once, on this thread
    Waiting,  // Granted runs once bytes are free, on the thread that frees them (or never, see Cancel)
    Refused,  // nothing kept (see TByteRequestOptions); Why says why
  };
  using TGranted = std::function<void(TByteLease Lease)>;

  // Clock: what the silent spans of its holders are read from (their records' clock).
  explicit TByteBudget(TByteBudgetOptions Options, IClock& Clock = SystemClock());
  // A budget of Capacity bytes in all and per address.
  explicit TByteBudget(size_t Capacity) : TByteBudget(TByteBudgetOptions{.Capacity = Capacity, .PerAddress = Capacity}) {}

  // Asks for Bytes (at most the per-address share) for the connection of Holder: granted
  // when they fit, else, when the budget is full and room may be made for it (a holder
  // that has done no work, or Holder's peer holds less than another), a holder that may
  // be closed is closed to make room (THoldings::Victim) and the request waits for the
  // freed bytes. Ticket (when given)
  // receives the request's number for Cancel.
  TAnswer Acquire(const std::shared_ptr<TConnectionRecord>& Holder, size_t Bytes, TGranted Granted,
                  TByteRequestOptions Options = {}, uint64_t* Ticket = nullptr, std::string* Why = nullptr);
  // Withdraws a waiting request: true when it was still waiting (Granted never runs).
  bool Cancel(uint64_t Ticket);
  // Makes room again for the waiting requests (connections that have become silent
  // since may be closed now); cheap when none waits.
  void Rebalance();

  size_t InUse();
  // The bytes held for Address (for its /64 for IPv6).
  size_t InUseBy(const std::string& Address);
  size_t Capacity() const { return FOptions.Capacity; }
  size_t PerAddress() const { return FOptions.PerAddress; }

 private:
  friend class TByteLease;
  struct TWaiter {
    uint64_t Ticket = 0;
    std::shared_ptr<TConnectionRecord> Holder;
    size_t Bytes = 0;
    TGranted Granted;
    // Connections were closed for it: the bytes they free are its, not a later or
    // earlier request's.
    bool Promised = false;
  };
  using TGrants = std::vector<std::pair<TGranted, TByteLease>>;
  using TVictims = std::vector<std::pair<std::shared_ptr<TConnectionRecord>, std::string>>;

  // True when Bytes for the peer Share fit beside what is held and SetAside (bytes
  // promised to others), AfterClosing: once the connections asked to close are gone.
  bool FitsLocked(const std::string& Share, size_t Bytes, size_t SetAside, bool AfterClosing) const
      REQUIRES(FLock);
  // The promised bytes of the waiters other than Waiter.
  size_t PromisedToOthersLocked(const TWaiter& Waiter) const REQUIRES(FLock);
  // True when Bytes more for Holder stay within its peer's own share and a holder that
  // has done no work may be closed for it, or its peer would still hold less than the
  // peer that holds the most: room may then be made for it by closing connections.
  bool FairLocked(const TConnectionRecord& Holder, size_t Bytes) const REQUIRES(FLock);
  TByteLease LeaseLocked(const std::shared_ptr<TConnectionRecord>& Holder, size_t Bytes) REQUIRES(FLock);
  void ResizeLocked(THoldings::TEntryId Entry, size_t Bytes) REQUIRES(FLock);
  // Picks connections to close until Waiter would fit once they are gone.
  void MakeRoomLocked(TWaiter& Waiter, TVictims& Victims) REQUIRES(FLock);
  void GrantWaitingLocked(TGrants& Grants) REQUIRES(FLock);
  static void Deliver(TGrants& Grants, TVictims& Victims);
  void Resize(THoldings::TEntryId Entry, size_t Bytes);
  void Merge(THoldings::TEntryId Into, THoldings::TEntryId From);
  bool IsLarge(size_t Bytes) const { return Bytes > SmallHoldBytes; }

  const TByteBudgetOptions FOptions;
  IClock& FClock;
  TMutex FLock;  // guards every field below
  THoldings FHoldings GUARDED_BY(FLock);
  size_t FLarge GUARDED_BY(FLock) = 0;  // bytes of the leases above SmallHoldBytes
  // Connections asked to close to make room, and the bytes (and large bytes) they still hold.
  std::unordered_set<const TConnectionRecord*> FClosing GUARDED_BY(FLock);
  size_t FClosingBytes GUARDED_BY(FLock) = 0;
  size_t FClosingLarge GUARDED_BY(FLock) = 0;
  std::deque<TWaiter> FWaiting GUARDED_BY(FLock);
  size_t FPromised GUARDED_BY(FLock) = 0;  // bytes of the promised waiters
  uint64_t FNextTicket GUARDED_BY(FLock) = 1;
};

}  // namespace korva
