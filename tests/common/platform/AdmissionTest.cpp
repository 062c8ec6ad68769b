// Who gets in when a connection table or a byte budget is full: a connection that has
// done no work gives up its place first (the longest idle, whoever holds it), then a
// newcomer from a peer that holds less closes a connection of the peer that holds the
// most (those that have completed requests before the displays and POS that proved
// themselves; the longest idle first; never one whose request is handled, one whose
// request arrives only once it is silent); an IPv6 peer counts by its /64; small requests
// keep a share of a budget that large ones cannot take; the bytes freed for a waiting
// request are its own. Time is a manual clock's: a test moves it instead of sleeping.
#include "common/platform/Admission.h"
#include "common/platform/Clock.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace korva {
namespace {

using namespace std::chrono_literals;

// The connections a test admitted, and which of them were closed to make room.
struct TAdmitted {
  std::vector<TAdmission> Admissions;
  std::vector<std::string> Closed;  // "<address>#<index>: <why>"

  bool Admit(TConnectionTable& Table, const std::string& Address, TConnectionTable::TRefusal* Refusal = nullptr) {
    TAdmission admission;
    TConnectionTable::TRefusal refusal;
    if (!Table.Admit(Address, admission, refusal)) {
      if (Refusal) *Refusal = refusal;
      return false;
    }
    const size_t index = Admissions.size();
    admission.SetCloser([this, Address, index](const std::string& Why) {
      Closed.push_back(Address + "#" + std::to_string(index) + ": " + Why);
    });
    Admissions.push_back(std::move(admission));
    return true;
  }
};

// Moves the clock a little, so that what was touched before is idle longer than what
// comes after.
void Later(TManualClock& Clock) { Clock.Advance(3ms); }

// The span after which an arriving request counts as silent.
constexpr std::chrono::milliseconds kSilent{SilentRequestMs};

TEST(ConnectionTableTest, ConnectionsThatHaveDoneNothingGiveUpTheirPlaceFirst) {
  TManualClock clock;
  auto table = std::make_shared<TConnectionTable>(clock);
  table->SetMost(3);
  table->SetMostPerAddress(4);
  TAdmitted admitted;
  ASSERT_TRUE(admitted.Admit(*table, "127.0.0.2"));  // #0: nothing done, idle the longest
  Later(clock);
  ASSERT_TRUE(admitted.Admit(*table, "127.0.0.3"));  // #1: nothing done
  ASSERT_TRUE(admitted.Admit(*table, "127.0.0.3"));  // #2: a request completed
  admitted.Admissions[2].SetWork(TWork::Requests);

  // A newcomer of the peer that holds the most gets in all the same, and the connection
  // that has done nothing for the longest goes, though its peer holds less.
  ASSERT_TRUE(admitted.Admit(*table, "127.0.0.3"));  // #3
  ASSERT_EQ(admitted.Closed.size(), 1u);
  EXPECT_EQ(admitted.Closed[0].rfind("127.0.0.2#0: to make room for a connection from 127.0.0.3: all 3 connections "
                                     "were taken, 1 of them from 127.0.0.2 (no request completed, idle for ",
                                     0),
            0u)
      << admitted.Closed[0];
  EXPECT_EQ(table->OpenFrom("127.0.0.3"), 3u);
  admitted.Admissions[3].SetWork(TWork::Proven);
  ASSERT_TRUE(admitted.Admit(*table, "127.0.0.3"));  // #4: #1 goes, its own peer's
  ASSERT_EQ(admitted.Closed.size(), 2u);
  EXPECT_EQ(admitted.Closed[1].rfind("127.0.0.3#1: ", 0), 0u) << admitted.Closed[1];
  admitted.Admissions[4].SetWork(TWork::Requests);

  // Every connection has done work now: the peer that holds the most makes no room for
  // itself...
  TConnectionTable::TRefusal refusal;
  EXPECT_FALSE(admitted.Admit(*table, "127.0.0.3", &refusal));
  EXPECT_FALSE(refusal.PerAddress);
  EXPECT_EQ(refusal.Open, 3u);
  // ...and for another peer it gives up its connections that completed requests first
  // (#2 before #4), the one that proved itself (#3) last, though it is idle the longest.
  Later(clock);
  admitted.Admissions[4].Touch();
  ASSERT_TRUE(admitted.Admit(*table, "127.0.0.1"));  // #5
  ASSERT_EQ(admitted.Closed.size(), 3u);
  EXPECT_EQ(admitted.Closed[2].rfind("127.0.0.3#2: to make room for a connection from 127.0.0.1: all 3 connections "
                                     "were taken, 3 of them from 127.0.0.3 (requests completed",
                                     0),
            0u)
      << admitted.Closed[2];
  admitted.Admissions[5].SetWork(TWork::Requests);
  ASSERT_TRUE(admitted.Admit(*table, "127.0.0.4"));  // #6
  ASSERT_EQ(admitted.Closed.size(), 4u);
  EXPECT_EQ(admitted.Closed[3].rfind("127.0.0.3#4: ", 0), 0u) << admitted.Closed[3];
  admitted.Admissions[6].SetWork(TWork::Requests);
  EXPECT_FALSE(admitted.Admit(*table, "127.0.0.5")) << "no peer holds more than a newcomer would";
  EXPECT_EQ(table->Open(), 3u);
}

TEST(ConnectionTableTest, TheLongestIdleGoesFirstNotTheOldest) {
  TManualClock clock;
  auto table = std::make_shared<TConnectionTable>(clock);
  table->SetMost(5);
  table->SetMostPerAddress(5);
  TAdmitted admitted;
  ASSERT_TRUE(admitted.Admit(*table, "127.0.0.2"));  // #0: the oldest, has done work since
  ASSERT_TRUE(admitted.Admit(*table, "127.0.0.3"));  // #1: nothing done, but busy
  admitted.Admissions[0].SetWork(TWork::Requests);
  admitted.Admissions[1].SetActivity(TActivity::Busy);
  Later(clock);
  ASSERT_TRUE(admitted.Admit(*table, "127.0.0.4"));  // #2: nothing done, active again below
  Later(clock);
  ASSERT_TRUE(admitted.Admit(*table, "127.0.0.5"));  // #3: nothing done, idle since it came
  Later(clock);
  admitted.Admissions[2].Touch();
  Later(clock);
  ASSERT_TRUE(admitted.Admit(*table, "127.0.0.6"));  // #4: nothing done, the youngest

  // #3 is idle longer than #2, though younger; then #2 longer than #4 and the newcomers.
  ASSERT_TRUE(admitted.Admit(*table, "127.0.0.7"));
  ASSERT_TRUE(admitted.Admit(*table, "127.0.0.8"));
  ASSERT_EQ(admitted.Closed.size(), 2u);
  EXPECT_EQ(admitted.Closed[0].rfind("127.0.0.5#3: ", 0), 0u) << admitted.Closed[0];
  EXPECT_EQ(admitted.Closed[1].rfind("127.0.0.4#2: ", 0), 0u) << admitted.Closed[1];
}

// Activity recorded after a caller read its Now (by another thread meanwhile) is no
// silence: the connection is neither the most idle nor closed as silent.
TEST(ConnectionRecordTest, ActivityAfterTheCallersNowIsIdleZero) {
  TManualClock clock;
  TConnectionRecord record("127.0.0.2", clock);
  const uint32_t before = clock.Ticks() - 1;
  record.SetActivity(TActivity::Receiving);
  EXPECT_EQ(record.IdleMs(before), 0u);
  EXPECT_FALSE(record.MayBeClosed(before, 1000));
  EXPECT_EQ(record.IdleMs(clock.Ticks() + 5000), 5000u);
  EXPECT_TRUE(record.MayBeClosed(clock.Ticks() + 5000, 1000));
}

TEST(ConnectionTableTest, BusyAndArrivingRequestsAreNeverClosedUntilSilent) {
  TManualClock clock;
  auto table = std::make_shared<TConnectionTable>(clock);
  table->SetMost(3);
  table->SetMostPerAddress(3);
  TAdmitted admitted;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(admitted.Admit(*table, "127.0.0.2"));
  admitted.Admissions[0].SetActivity(TActivity::Busy);
  admitted.Admissions[1].SetActivity(TActivity::Receiving);
  admitted.Admissions[2].SetActivity(TActivity::Busy);
  TConnectionTable::TRefusal refusal;
  EXPECT_FALSE(admitted.Admit(*table, "127.0.0.1", &refusal)) << "a request in progress is never cut";
  EXPECT_EQ(refusal.Open, 3u);
  clock.Advance(kSilent - 1ms);
  EXPECT_FALSE(admitted.Admit(*table, "127.0.0.1")) << "not silent yet";
  clock.Advance(1ms);  // the arriving request's peer has stopped sending
  EXPECT_TRUE(admitted.Admit(*table, "127.0.0.1"));
  ASSERT_EQ(admitted.Closed.size(), 1u);
  EXPECT_EQ(admitted.Closed[0].rfind("127.0.0.2#1: ", 0), 0u) << admitted.Closed[0];

  table->SetMostPerAddress(1);
  admitted.Admissions[3].SetWork(TWork::Requests);
  EXPECT_FALSE(admitted.Admit(*table, "127.0.0.1", &refusal)) << "its own share is full, of connections at work";
  EXPECT_TRUE(refusal.PerAddress);
  EXPECT_EQ(refusal.Open, 1u);

  admitted.Admissions.clear();  // the admissions go, the closed ones' too
  EXPECT_EQ(table->Open(), 0u);
  EXPECT_TRUE(table->WaitUntilNone(0ms));
}

TEST(ConnectionTableTest, AnIpv6PeerCountsByItsSlash64) {
  struct TCase {
    std::string Address, Share;
  };
  for (const TCase& c : std::vector<TCase>{{"127.0.0.1", "127.0.0.1"},
                                           {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
                                           {"2001:db8:1:2::ffff", "2001:db8:1:2::/64"},
                                           {"::ffff:10.0.0.1", "10.0.0.1"},
                                           {"", ""},
                                           {"not an address", "not an address"}})
    EXPECT_EQ(PeerShare(c.Address), c.Share) << c.Address;

  TManualClock clock;
  auto table = std::make_shared<TConnectionTable>(clock);
  table->SetMost(8);
  table->SetMostPerAddress(2);
  TAdmitted admitted;
  EXPECT_TRUE(admitted.Admit(*table, "2001:db8:1:2::1"));
  Later(clock);
  EXPECT_TRUE(admitted.Admit(*table, "2001:db8:1:2::2"));
  // At its cap, the /64's connection that has done nothing for the longest gives way to
  // its newcomer; once its connections are at work, its newcomer is refused.
  EXPECT_TRUE(admitted.Admit(*table, "2001:db8:1:2:ffff::3"));
  ASSERT_EQ(admitted.Closed.size(), 1u);
  EXPECT_EQ(admitted.Closed[0].rfind("2001:db8:1:2::1#0: to make room for a connection from 2001:db8:1:2:ffff::3: 2 "
                                     "connections from 2001:db8:1:2::/64 were open, the most one peer may hold (no "
                                     "request completed, idle for ",
                                     0),
            0u)
      << admitted.Closed[0];
  admitted.Admissions[1].SetWork(TWork::Requests);
  admitted.Admissions[2].SetWork(TWork::Proven);
  TConnectionTable::TRefusal refusal;
  EXPECT_FALSE(admitted.Admit(*table, "2001:db8:1:2::4", &refusal)) << "the same /64";
  EXPECT_TRUE(refusal.PerAddress);
  EXPECT_EQ(refusal.Open, 2u);
  EXPECT_TRUE(admitted.Admit(*table, "2001:db8:1:3::1")) << "another /64";
  EXPECT_EQ(table->OpenFrom("2001:db8:1:2::99"), 2u);
}

// One connection's leases, and whether it was asked to close.
struct THolder {
  THolder(IClock& Clock, const std::string& Address, TWork Work = TWork::Requests)
      : Record(std::make_shared<TConnectionRecord>(Address, Clock)) {
    Record->SetWork(Work);
    Record->SetActivity(TActivity::Receiving);
    Record->SetCloser([this](const std::string& Why) {
      Closed = Why;
      if (!KeepOnClose) Drop();  // the connection goes, and its bytes with it
    });
  }
  std::shared_ptr<TConnectionRecord> Record;
  std::vector<TByteLease> Leases;
  std::string Closed;
  bool KeepOnClose = false;  // a connection that takes its time to go: its bytes stay held

  // Gives back every lease (a grant it sets off may add a lease here).
  void Drop() {
    std::vector<TByteLease> gone;
    gone.swap(Leases);
  }

  TByteBudget::TAnswer Ask(TByteBudget& Budget, size_t Bytes, TByteRequestOptions Options = {},
                           std::string* Why = nullptr, uint64_t* Ticket = nullptr) {
    return Budget.Acquire(Record, Bytes, [this](TByteLease Lease) { Leases.push_back(std::move(Lease)); }, Options,
                          Ticket, Why);
  }
};

TEST(ByteBudgetTest, GrantsAsBytesComeBackWithinTheAddressShare) {
  TManualClock clock;
  auto budget =
      std::make_shared<TByteBudget>(TByteBudgetOptions{.Capacity = 10, .PerAddress = 7, .SmallReserve = 0}, clock);
  THolder a(clock, "127.0.0.2"), b(clock, "127.0.0.3");
  EXPECT_EQ(a.Ask(*budget, 6), TByteBudget::TAnswer::Granted);
  EXPECT_EQ(a.Ask(*budget, 2), TByteBudget::TAnswer::Waiting) << "beyond its address's share";
  EXPECT_EQ(b.Ask(*budget, 5), TByteBudget::TAnswer::Waiting) << "beyond the capacity";
  EXPECT_EQ(b.Ask(*budget, 4), TByteBudget::TAnswer::Granted) << "another address's waiting holds up nobody";
  std::string why;
  EXPECT_EQ(a.Ask(*budget, 2, {.RefuseBeyondAddress = true}, &why), TByteBudget::TAnswer::Refused);
  EXPECT_NE(why.find("127.0.0.2 hold 6 of the 7 bytes one address may hold"), std::string::npos) << why;
  TByteLease six = std::move(a.Leases.front());
  a.Leases.clear();
  six.ShrinkTo(1);  // 5 back
  EXPECT_EQ(six.Size(), 1u);
  EXPECT_EQ(a.Leases.size(), 1u) << "its waiting 2 granted";
  EXPECT_EQ(b.Leases.size(), 1u) << "5 more do not fit beside 1 + 2 + 4";
  b.Drop();
  EXPECT_EQ(b.Leases.size(), 1u);
  EXPECT_EQ(budget->InUse(), 8u);
  six = TByteLease();
  a.Drop();
  b.Drop();
  EXPECT_EQ(budget->InUse(), 0u);
}

TEST(ByteBudgetTest, SmallRequestsKeepAShareThatLargeOnesCannotTake) {
  constexpr size_t kLarge = 2 * SmallHoldBytes;
  TManualClock clock;
  auto budget = std::make_shared<TByteBudget>(
      TByteBudgetOptions{.Capacity = 8 * SmallHoldBytes, .PerAddress = 8 * SmallHoldBytes}, clock);  // a quarter kept
  THolder large(clock, "127.0.0.2"), small(clock, "127.0.0.3");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(large.Ask(*budget, kLarge), TByteBudget::TAnswer::Granted) << i;
  EXPECT_EQ(large.Ask(*budget, kLarge), TByteBudget::TAnswer::Waiting) << "the last quarter is the small ones'";
  EXPECT_EQ(small.Ask(*budget, SmallHoldBytes), TByteBudget::TAnswer::Granted);
  EXPECT_EQ(small.Ask(*budget, SmallHoldBytes), TByteBudget::TAnswer::Granted);
  // Many small pieces merged into one lease count as the large document they make.
  small.Leases[0].Absorb(std::move(small.Leases[1]));
  small.Leases.pop_back();
  TByteLease last = std::move(large.Leases.back());
  large.Leases.pop_back();
  last = TByteLease();  // 2 MiB of a large lease back
  EXPECT_EQ(large.Leases.size(), 2u) << "6 MiB of large leases with the merged 2 MiB: no room for another";
}

TEST(ByteBudgetTest, AFullBudgetClosesASilentHolderOfTheLargestAddressForAnother) {
  TManualClock clock;
  auto budget =
      std::make_shared<TByteBudget>(TByteBudgetOptions{.Capacity = 12, .PerAddress = 12, .SmallReserve = 0}, clock);
  THolder hog1(clock, "127.0.0.2"), hog2(clock, "127.0.0.2"), other(clock, "127.0.0.3"), busy(clock, "127.0.0.4"),
      real(clock, "127.0.0.1");
  EXPECT_EQ(hog1.Ask(*budget, 4), TByteBudget::TAnswer::Granted);
  EXPECT_EQ(hog2.Ask(*budget, 4), TByteBudget::TAnswer::Granted);
  EXPECT_EQ(other.Ask(*budget, 3), TByteBudget::TAnswer::Granted);
  busy.Record->SetActivity(TActivity::Busy);
  EXPECT_EQ(busy.Ask(*budget, 1), TByteBudget::TAnswer::Granted);
  clock.Advance(2ms);  // hog1 is idle longer than hog2
  hog2.Record->Touch();
  clock.Advance(kSilent);  // both have sent nothing since long enough

  // The largest holder asking for more is refused: nothing is closed for it.
  std::string why;
  EXPECT_EQ(hog1.Ask(*budget, 2, {.RefuseUnlessFair = true}, &why), TByteBudget::TAnswer::Refused);
  EXPECT_NE(why.find("all 12 bytes are held (8 for 127.0.0.2)"), std::string::npos) << why;
  EXPECT_TRUE(hog1.Closed.empty());

  // A newcomer from an address that holds nothing: 127.0.0.2's longest-idle holder goes
  // and the freed bytes are granted.
  EXPECT_EQ(real.Ask(*budget, 3, {.RefuseUnlessFair = true}), TByteBudget::TAnswer::Waiting);
  EXPECT_NE(hog1.Closed.find("to make room for 3 bytes from 127.0.0.1: all 12 bytes were held, 8 of them by 127.0.0.2"),
            std::string::npos)
      << hog1.Closed;
  EXPECT_TRUE(hog2.Closed.empty());
  EXPECT_TRUE(other.Closed.empty());
  EXPECT_EQ(real.Leases.size(), 1u);
  EXPECT_EQ(budget->InUseBy("127.0.0.2"), 4u);
}

TEST(ByteBudgetTest, AFullBudgetClosesASilentHolderThatHasDoneNothingFirst) {
  TManualClock clock;
  auto budget =
      std::make_shared<TByteBudget>(TByteBudgetOptions{.Capacity = 10, .PerAddress = 10, .SmallReserve = 0}, clock);
  THolder worked(clock, "127.0.0.2"), other(clock, "127.0.0.4"), idle(clock, "127.0.0.3", TWork::None),
      newcomer(clock, "127.0.0.2");
  EXPECT_EQ(worked.Ask(*budget, 4), TByteBudget::TAnswer::Granted);
  EXPECT_EQ(other.Ask(*budget, 2), TByteBudget::TAnswer::Granted);
  EXPECT_EQ(idle.Ask(*budget, 4), TByteBudget::TAnswer::Granted);
  clock.Advance(kSilent);
  // The newcomer's peer holds as much as any, but a holder that has done nothing gives
  // way.
  EXPECT_EQ(newcomer.Ask(*budget, 3, {.RefuseUnlessFair = true}), TByteBudget::TAnswer::Waiting);
  EXPECT_NE(idle.Closed.find("to make room for 3 bytes from 127.0.0.2: all 10 bytes were held, 4 of them by "
                             "127.0.0.3 (4 by this connection, no request completed, silent for "),
            std::string::npos)
      << idle.Closed;
  EXPECT_TRUE(worked.Closed.empty());
  EXPECT_TRUE(other.Closed.empty());
  EXPECT_EQ(newcomer.Leases.size(), 1u);
  // Nothing that has done no work is left: the largest holder is refused.
  std::string why;
  EXPECT_EQ(newcomer.Ask(*budget, 2, {.RefuseUnlessFair = true}, &why), TByteBudget::TAnswer::Refused) << why;
  EXPECT_TRUE(other.Closed.empty());
}

TEST(ByteBudgetTest, AWaitingRequestCanBeWithdrawnAndIsRetriedOnceAHolderIsSilent) {
  TManualClock clock;
  auto budget =
      std::make_shared<TByteBudget>(TByteBudgetOptions{.Capacity = 8, .PerAddress = 8, .SmallReserve = 0}, clock);
  THolder hog(clock, "127.0.0.2", TWork::None), real(clock, "127.0.0.1"), late(clock, "127.0.0.3");
  EXPECT_EQ(hog.Ask(*budget, 8), TByteBudget::TAnswer::Granted);
  uint64_t ticket = 0;
  EXPECT_EQ(late.Ask(*budget, 2, {}, nullptr, &ticket), TByteBudget::TAnswer::Waiting);
  EXPECT_TRUE(budget->Cancel(ticket));
  EXPECT_FALSE(budget->Cancel(ticket));
  EXPECT_EQ(real.Ask(*budget, 2), TByteBudget::TAnswer::Waiting) << "the holder is not silent yet";
  EXPECT_TRUE(hog.Closed.empty());
  budget->Rebalance();
  EXPECT_TRUE(hog.Closed.empty());
  // Its connection is told to close only when it has been silent long enough: a second
  // budget shows the retry.
  auto quick =
      std::make_shared<TByteBudget>(TByteBudgetOptions{.Capacity = 8, .PerAddress = 8, .SmallReserve = 0}, clock);
  THolder hog2(clock, "127.0.0.2"), real2(clock, "127.0.0.1");
  hog2.Record->SetActivity(TActivity::Busy);
  EXPECT_EQ(hog2.Ask(*quick, 8), TByteBudget::TAnswer::Granted);
  EXPECT_EQ(real2.Ask(*quick, 2), TByteBudget::TAnswer::Waiting) << "a busy holder is never closed";
  hog2.Record->SetActivity(TActivity::Receiving);
  clock.Advance(kSilent - 1ms);
  quick->Rebalance();
  EXPECT_TRUE(hog2.Closed.empty()) << "not silent yet";
  clock.Advance(1ms);
  quick->Rebalance();
  EXPECT_FALSE(hog2.Closed.empty());
  EXPECT_EQ(real2.Leases.size(), 1u);
  EXPECT_TRUE(late.Leases.empty()) << "a withdrawn request is never granted";
  hog.Drop();
  EXPECT_EQ(real.Leases.size(), 1u);
  EXPECT_TRUE(late.Leases.empty());
}

// The bytes a waiting request had connections closed for are its own: as they come back,
// neither a request that waited before it (one that may close nothing) nor one that came
// after takes them, though it would fit; once they are granted, the others follow in turn.
// Silence is the clock's: a holder is closed exactly when it has sent nothing for
// SilentRequestMs.
TEST(ByteBudgetTest, TheBytesFreedForAWaitingRequestAreItsOwn) {
  TManualClock clock;
  auto budget =
      std::make_shared<TByteBudget>(TByteBudgetOptions{.Capacity = 8, .PerAddress = 8, .SmallReserve = 0}, clock);
  THolder hog(clock, "127.0.0.2"), other(clock, "127.0.0.3"), earlier(clock, "127.0.0.2"), real(clock, "127.0.0.1"),
      later(clock, "127.0.0.4");
  hog.KeepOnClose = true;  // its bytes come back bit by bit after it was told to close
  EXPECT_EQ(hog.Ask(*budget, 5), TByteBudget::TAnswer::Granted);
  EXPECT_EQ(other.Ask(*budget, 3), TByteBudget::TAnswer::Granted);
  // The largest holder's peer may close nothing for its request; a newcomer may, once a
  // holder of that peer is silent.
  EXPECT_EQ(earlier.Ask(*budget, 2), TByteBudget::TAnswer::Waiting);
  EXPECT_EQ(real.Ask(*budget, 4), TByteBudget::TAnswer::Waiting);
  clock.Advance(kSilent - 1ms);
  budget->Rebalance();
  EXPECT_TRUE(hog.Closed.empty()) << "not silent yet";
  clock.Advance(1ms);
  budget->Rebalance();
  EXPECT_NE(hog.Closed.find("to make room for 4 bytes from 127.0.0.1: all 8 bytes were held, 5 of them by 127.0.0.2 "
                            "(5 by this connection, requests completed, silent for 1000 ms)"),
            std::string::npos)
      << hog.Closed;
  // A request after the promise: nothing more is closed for it, the promised bytes stay
  // set aside.
  EXPECT_EQ(later.Ask(*budget, 3), TByteBudget::TAnswer::Waiting);
  EXPECT_TRUE(other.Closed.empty());

  hog.Leases[0].ShrinkTo(2);  // 3 back: 5 held, room for the earlier or the later request
  EXPECT_TRUE(earlier.Leases.empty()) << "an earlier request does not take promised bytes";
  EXPECT_TRUE(later.Leases.empty()) << "a later request does not take promised bytes";
  EXPECT_TRUE(real.Leases.empty()) << "4 do not fit beside 5 yet";
  hog.Drop();  // the closed connection has gone
  ASSERT_EQ(real.Leases.size(), 1u);
  EXPECT_EQ(real.Leases[0].Size(), 4u);
  EXPECT_TRUE(earlier.Leases.empty());
  EXPECT_TRUE(later.Leases.empty());
  real.Drop();  // the others in the order they came
  EXPECT_EQ(earlier.Leases.size(), 1u);
  EXPECT_EQ(later.Leases.size(), 1u);
  EXPECT_EQ(budget->InUse(), 8u);
}

}  // namespace
}  // namespace korva
