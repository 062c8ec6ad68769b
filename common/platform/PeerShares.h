// PeerShares: who a peer is, and which peer gives way when a table of the server is full.
// Every bound the server keeps per peer (the connection tables and byte budgets of
// Admission.h, the display sessions, TillGate's queue turns, the log budget, and the
// tables of things peers name: workstations, sensors, kept orders) counts its peers with
// PeerShare, and the tables of named things choose who gives way with TPeerShares.
//
// A peer is its address. An IPv6 address counts by its /64, as one host or site holds a
// whole /64, except when that /64 is a network of the server's own interfaces: on the
// restaurant's LAN every host keeps its own share, as with IPv4. The server's networks
// are read from its interfaces (getifaddrs) at most every LocalNetworksRefreshMs, on the
// first PeerShare after that time, never once per connection.
//
// TPeerShares: a table of named entries (its owner's keys) records the peer that made
// each entry and when each was last updated. When the table is full, a newcomer takes the
// place of the entry updated longest ago of the peer that holds the most, and only if
// that peer holds more than the newcomer's peer would with it (a peer at the top gives its
// own entries); otherwise the newcomer is refused. One peer's churn thus evicts its own
// entries and never a quieter peer's.
//
// Threads: PeerShare and RefreshLocalNetworks may be called from any thread. A TPeerShares
// is not locked: its owner's lock guards it, as it guards the table it mirrors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

namespace korva {

// How old the server's list of its own networks may grow before PeerShare reads it again.
constexpr uint32_t LocalNetworksRefreshMs = 10000;

// The peer an address counts for: the address itself, or for IPv6 off the server's own
// networks its /64 prefix ("2001:db8:1:2::/64"); an IPv4 address mapped into IPv6 is that
// IPv4 address. Address as PeerAddressText gives it (IoRuntime.h). A text that is no
// address (a share already, a name) counts as itself.
std::string PeerShare(const std::string& Address);

// Reads the server's own networks again now (a test that has just added one).
void RefreshLocalNetworks();

// True when Address is an IPv6 address of a network of the server's own interfaces (as
// last read).
bool OnLocalNetwork(const std::string& Address);

class TPeerShares {
 public:
  // Where a newcomer of a full table goes.
  struct TPlace {
    // The entry that gives its place, and the peer that made it; empty Key: refused.
    std::string Key;
    std::string Peer;
    // The newcomer's refusal, for its error: what the peers hold.
    std::string Refusal;
    explicit operator bool() const { return !Key.empty(); }
  };

  // Records Key as made by Peer (a share: PeerShare) and updated now. A key already held
  // keeps the peer that made it and is only updated.
  void Hold(const std::string& Key, const std::string& Peer);
  // Records Key as updated now; nothing when it is not held.
  void Touch(const std::string& Key);
  // Forgets Key; nothing when it is not held.
  void Release(const std::string& Key);
  void Clear();

  // The place of a newcomer from Peer in a table that is full (see the header). What
  // counts as an entry is named by What ("workstations", "sensors") in the refusal.
  TPlace PlaceFor(const std::string& Peer, const std::string& What) const;

  // The peer that made Key; empty when it is not held.
  std::string MadeBy(const std::string& Key) const;
  // The entries Peer holds.
  size_t HeldBy(const std::string& Peer) const;
  size_t Size() const { return FEntries.size(); }

 private:
  struct TEntry {
    std::string Peer;
    uint64_t Updated = 0;
  };
  struct THolder {
    std::map<uint64_t, std::string> ByUpdate;  // its keys, updated longest ago first
  };

  void Count(const std::string& Peer, size_t Before, size_t After);

  std::unordered_map<std::string, TEntry> FEntries;
  std::unordered_map<std::string, THolder> FHolders;
  std::set<std::pair<size_t, std::string>> FBySize;  // (entries held, peer), the most last
  uint64_t FUpdates = 0;
};

}  // namespace korva
