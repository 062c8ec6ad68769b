// Who a peer is and who gives way in a full table of named entries: an IPv6 address counts
// by its /64 unless the /64 is a network of the machine's own interfaces; the peer that
// holds the most gives its entry updated longest ago, and only to a peer that would still
// hold less; otherwise the newcomer is refused.
#include "common/platform/PeerShares.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "support/Command.h"

namespace korva {
namespace {

// A table whose entries are "<peer>#<n>", made by the peers in the order given.
TPeerShares Table(const std::vector<std::string>& Makers) {
  TPeerShares shares;
  for (size_t i = 0; i < Makers.size(); ++i) shares.Hold(Makers[i] + "#" + std::to_string(i), Makers[i]);
  return shares;
}

TEST(PeerSharesTest, TheLargestHolderGivesItsOldestEntryOnlyToAPeerThatWouldStillHoldLess) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Makers;
    std::string Newcomer;
    std::string GivesWay;  // empty: refused
  };
  const std::vector<TCase> cases = {
      {"a churning peer evicts its own oldest", {"real", "churn", "churn", "churn"}, "churn", "churn#1"},
      {"a quiet peer takes the churn's oldest", {"churn", "real", "churn", "churn"}, "new", "churn#0"},
      {"a peer that would hold as many is refused", {"a", "a", "b"}, "b", ""},
      {"a peer tied at the top gives its own", {"a", "b", "b", "a"}, "b", "b#1"},
      {"a newcomer beside equal peers is refused", {"a", "b", "c"}, "d", ""},
  };
  for (const TCase& c : cases) {
    const TPeerShares shares = Table(c.Makers);
    const TPeerShares::TPlace place = shares.PlaceFor(c.Newcomer, "entries");
    EXPECT_EQ(place.Key, c.GivesWay) << c.Name;
    if (c.GivesWay.empty()) {
      EXPECT_NE(place.Refusal.find("no peer holds more than " + c.Newcomer + " would with one more"),
                std::string::npos)
          << c.Name << ": " << place.Refusal;
    } else {
      EXPECT_EQ(place.Peer, shares.MadeBy(c.GivesWay)) << c.Name;
    }
  }
}

TEST(PeerSharesTest, AnUpdateKeepsTheMakerAndMakesTheEntryTheNewest) {
  TPeerShares shares = Table({"churn", "churn", "churn", "real"});
  shares.Touch("churn#0");
  shares.Hold("churn#1", "real");  // named again by another peer: still the churn's
  EXPECT_EQ(shares.MadeBy("churn#1"), "churn");
  EXPECT_EQ(shares.HeldBy("churn"), 3u);
  EXPECT_EQ(shares.PlaceFor("new", "entries").Key, "churn#2");
  shares.Release("churn#2");
  shares.Release("churn#1");
  EXPECT_EQ(shares.HeldBy("churn"), 1u);
  EXPECT_EQ(shares.Size(), 2u);
  EXPECT_EQ(shares.PlaceFor("new", "entries").Key, "");
}

TEST(PeerShareTest, AnIpv6AddressCountsByItsSlash64OffTheMachinesOwnNetworks) {
  struct TCase {
    std::string Address, Share;
  };
  for (const TCase& c : std::vector<TCase>{{"127.0.0.1", "127.0.0.1"},
                                           {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
                                           {"2001:db8:1:2::ffff", "2001:db8:1:2::/64"},
                                           {"::ffff:10.0.0.1", "10.0.0.1"},
                                           {"", ""},
                                           {"not an address", "not an address"},
                                           {"2001:db8:1:2::/64", "2001:db8:1:2::/64"}})
    EXPECT_EQ(PeerShare(c.Address), c.Share) << c.Address;

  // A /64 of an interface of this machine (the restaurant's LAN): each address its own peer.
  const std::string prefix = "fd00:" + std::to_string(1000 + getpid() % 9000) + ":50:1::";
  if (test::RunCommand({"ip", "-6", "addr", "add", prefix + "1/64", "dev", "lo"}).ExitCode != 0)
    GTEST_SKIP() << "this machine does not let a test add an IPv6 network to the loopback";
  RefreshLocalNetworks();
  EXPECT_TRUE(OnLocalNetwork(prefix + "2"));
  EXPECT_EQ(PeerShare(prefix + "2"), prefix + "2");
  EXPECT_EQ(PeerShare(prefix + "ab:cd"), prefix + "ab:cd");
  EXPECT_EQ(PeerShare("2001:db8:1:2::5"), "2001:db8:1:2::/64") << "another /64 still counts as one";
  test::RunCommand({"ip", "-6", "addr", "del", prefix + "1/64", "dev", "lo"});
  RefreshLocalNetworks();
  EXPECT_EQ(PeerShare(prefix + "2"), prefix.substr(0, prefix.size() - 2) + "::/64");
}

}  // namespace
}  // namespace korva
