// Who gets in when a connection table or a byte budget is full: a connection that has
// done no work gives up its place first (the longest idle, whoever holds it), then a
// newcomer from a peer that holds less closes a connection of the peer that holds the
// most (those that have completed requests before the displays and POS that proved
// themselves; the longest idle first; never one whose request is handled, one whose
// request arrives only once it is silent); an IPv6 peer counts by its /64; small requests
// keep a share of a budget that large ones cannot take.
#include "common/platform/Admission.h"
#include "common/platform/Clock.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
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

// Waits a little, so that what was touched before is idle longer than what comes after.
void Later() { std::this_thread::sleep_for(3ms); }

TEST(ConnectionTableTest, ConnectionsThatHaveDoneNothingGiveUpTheirPlaceFirst) {
  auto table = std::make_shared<TConnectionTable>();
  table->SetMost(3);
  table->SetMostPerAddress(4);
  TAdmitted admitted;
  ASSERT_TRUE(admitted.Admit(*table, "127.0.0.2"));  // #0: nothing done, idle the longest
  Later();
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
  Later();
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
  auto table = std::make_shared<TConnectionTable>();
  table->SetMost(5);
  table->SetMostPerAddress(5);
  TAdmitted admitted;
  ASSERT_TRUE(admitted.Admit(*table, "127.0.0.2"));  // #0: the oldest, has done work since
  ASSERT_TRUE(admitted.Admit(*table, "127.0.0.3"));  // #1: nothing done, but busy
  admitted.Admissions[0].SetWork(TWork::Requests);
  admitted.Admissions[1].SetActivity(TActivity::Busy);
  Later();
  ASSERT_TRUE(admitted.Admit(*table, "127.0.0.4"));  // #2: nothing done, active again below
  Later();
  ASSERT_TRUE(admitted.Admit(*table, "127.0.0.5"));  // #3: nothing done, idle since it came
  Later();
  admitted.Admissions[2].Touch();
  Later();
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
  TConnectionRecord record("127.0.0.2");
  const uint32_t before = GetTickCount() - 1;
  record.SetActivity(TActivity::Receiving);
  EXPECT_EQ(record.IdleMs(before), 0u);
  EXPECT_FALSE(record.MayBeClosed(before, 1000));
  EXPECT_LE(record.IdleMs(GetTickCount() + 5000), 5001u);
  EXPECT_TRUE(record.MayBeClosed(GetTickCount() + 5000, 1000));
}

TEST(ConnectionTableTest, BusyAndArrivingRequestsAreNeverClosedUntilSilent) {
  auto table = std::make_shared<TConnectionTable>();
  table->SetMost(3);
  table->SetMostPerAddress(3);
  table->SetSilentRequestMs(60000);
  TAdmitted admitted;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(admitted.Admit(*table, "127.0.0.2"));
  admitted.Admissions[0].SetActivity(TActivity::Busy);
  admitted.Admissions[1].SetActivity(TActivity::Receiving);
  admitted.Admissions[2].SetActivity(TActivity::Busy);
  TConnectionTable::TRefusal refusal;
  EXPECT_FALSE(admitted.Admit(*table, "127.0.0.1", &refusal)) << "a request in progress is never cut";
  EXPECT_EQ(refusal.Open, 3u);
  table->SetSilentRequestMs(0);  // the arriving request's peer has stopped sending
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

  auto table = std::make_shared<TConnectionTable>();
  table->SetMost(8);
  table->SetMostPerAddress(2);
  TAdmitted admitted;
  EXPECT_TRUE(admitted.Admit(*table, "2001:db8:1:2::1"));
  Later();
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
  explicit THolder(const std::string& Address, TWork Work = TWork::Requests)
      : Record(std::make_shared<TConnectionRecord>(Address)) {
    Record->SetWork(Work);
    Record->SetActivity(TActivity::Receiving);
    Record->SetCloser([this](const std::string& Why) {
      Closed = Why;
      Drop();  // the connection goes, and its bytes with it
    });
  }
  std::shared_ptr<TConnectionRecord> Record;
  std::vector<TByteLease> Leases;
  std::string Closed;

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
  auto budget = std::make_shared<TByteBudget>(TByteBudgetOptions{.Capacity = 10, .PerAddress = 7, .SmallReserve = 0});
  THolder a("127.0.0.2"), b("127.0.0.3");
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
  auto budget = std::make_shared<TByteBudget>(
      TByteBudgetOptions{.Capacity = 8 * SmallHoldBytes, .PerAddress = 8 * SmallHoldBytes});  // a quarter kept
  THolder large("127.0.0.2"), small("127.0.0.3");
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
  auto budget = std::make_shared<TByteBudget>(
      TByteBudgetOptions{.Capacity = 12, .PerAddress = 12, .SmallReserve = 0, .SilentMs = 0});
  THolder hog1("127.0.0.2"), hog2("127.0.0.2"), other("127.0.0.3"), busy("127.0.0.4"), real("127.0.0.1");
  EXPECT_EQ(hog1.Ask(*budget, 4), TByteBudget::TAnswer::Granted);
  EXPECT_EQ(hog2.Ask(*budget, 4), TByteBudget::TAnswer::Granted);
  EXPECT_EQ(other.Ask(*budget, 3), TByteBudget::TAnswer::Granted);
  busy.Record->SetActivity(TActivity::Busy);
  EXPECT_EQ(busy.Ask(*budget, 1), TByteBudget::TAnswer::Granted);
  std::this_thread::sleep_for(2ms);  // hog1 is idle longer than hog2
  hog2.Record->Touch();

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
  auto budget = std::make_shared<TByteBudget>(
      TByteBudgetOptions{.Capacity = 10, .PerAddress = 10, .SmallReserve = 0, .SilentMs = 0});
  THolder worked("127.0.0.2"), other("127.0.0.4"), idle("127.0.0.3", TWork::None), newcomer("127.0.0.2");
  EXPECT_EQ(worked.Ask(*budget, 4), TByteBudget::TAnswer::Granted);
  EXPECT_EQ(other.Ask(*budget, 2), TByteBudget::TAnswer::Granted);
  EXPECT_EQ(idle.Ask(*budget, 4), TByteBudget::TAnswer::Granted);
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
  auto budget = std::make_shared<TByteBudget>(
      TByteBudgetOptions{.Capacity = 8, .PerAddress = 8, .SmallReserve = 0, .SilentMs = 60000});
  THolder hog("127.0.0.2", TWork::None), real("127.0.0.1"), late("127.0.0.3");
  EXPECT_EQ(hog.Ask(*budget, 8), TByteBudget::TAnswer::Granted);
  uint64_t ticket = 0;
  EXPECT_EQ(late.Ask(*budget, 2, {}, nullptr, &ticket), TByteBudget::TAnswer::Waiting);
  EXPECT_TRUE(budget->Cancel(ticket));
  EXPECT_FALSE(budget->Cancel(ticket));
  EXPECT_EQ(real.Ask(*budget, 2), TByteBudget::TAnswer::Waiting) << "the holder is not silent yet";
  EXPECT_TRUE(hog.Closed.empty());
  budget->Rebalance();
  EXPECT_TRUE(hog.Closed.empty());
  // Its connection is told to close only when it has been silent long enough; a fresh
  // budget with a short silence shows the retry.
  auto quick = std::make_shared<TByteBudget>(
      TByteBudgetOptions{.Capacity = 8, .PerAddress = 8, .SmallReserve = 0, .SilentMs = 1});
  THolder hog2("127.0.0.2"), real2("127.0.0.1");
  hog2.Record->SetActivity(TActivity::Busy);
  EXPECT_EQ(hog2.Ask(*quick, 8), TByteBudget::TAnswer::Granted);
  EXPECT_EQ(real2.Ask(*quick, 2), TByteBudget::TAnswer::Waiting) << "a busy holder is never closed";
  hog2.Record->SetActivity(TActivity::Receiving);
  std::this_thread::sleep_for(5ms);
  quick->Rebalance();
  EXPECT_FALSE(hog2.Closed.empty());
  EXPECT_EQ(real2.Leases.size(), 1u);
  EXPECT_TRUE(late.Leases.empty()) << "a withdrawn request is never granted";
  hog.Drop();
  EXPECT_EQ(real.Leases.size(), 1u);
  EXPECT_TRUE(late.Leases.empty());
}

}  // namespace
}  // namespace korva
