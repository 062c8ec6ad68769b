#include "common/platform/PeerShares.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <type_traits>
#include <mutex>

#include <boost/asio/ip/address.hpp>

#include "common/platform/Clock.h"

namespace korva {

namespace {

using TBytes = boost::asio::ip::address_v6::bytes_type;

// One IPv6 network of an interface: its address and prefix length.
struct TNetwork {
  TBytes Address{};
  unsigned PrefixLength = 0;

  bool Contains(const TBytes& Other) const {
    unsigned bits = PrefixLength;
    for (size_t i = 0; i < Address.size() && bits > 0; ++i, bits -= std::min(bits, 8u)) {
      const uint8_t mask = static_cast<uint8_t>(0xff << (8 - std::min(bits, 8u)));
      if ((Address[i] & mask) != (Other[i] & mask)) return false;
    }
    return true;
  }
};

unsigned PrefixLengthOf(const sockaddr_in6& Mask) {
  unsigned length = 0;
  for (const uint8_t byte : Mask.sin6_addr.s6_addr) length += static_cast<unsigned>(__builtin_popcount(byte));
  return length;
}

// The networks of the interfaces beyond this many are not read (a server has a few).
constexpr size_t kMostLocalNetworks = 256;

struct TNetworkList {
  std::array<TNetwork, kMostLocalNetworks> Networks{};
  size_t Count = 0;
};

void ReadLocalNetworks(TNetworkList& List) {
  List.Count = 0;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return;
  for (const ifaddrs* entry = list; entry && List.Count < List.Networks.size(); entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET6 || !entry->ifa_netmask) continue;
    TNetwork& network = List.Networks[List.Count++];
    std::memcpy(network.Address.data(), reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr.s6_addr, 16);
    network.PrefixLength = PrefixLengthOf(*reinterpret_cast<const sockaddr_in6*>(entry->ifa_netmask));
  }
  ::freeifaddrs(list);
}

// The networks as last read, and when; read again by the first caller after
// LocalNetworksRefreshMs (the others use the list they find meanwhile). Nothing of it is
// on the heap and it needs no destructor: a connection may ask at the program's very end,
// and a module's copy goes with the module.
class TLocalNetworks {
 public:
  bool Contains(const TBytes& Address) {
    const uint64_t now = SteadyMs();
    const uint64_t read = FReadAt.load(std::memory_order_acquire);
    if (read == 0 || now - read >= LocalNetworksRefreshMs) {
      std::unique_lock lock(FRefreshing, std::try_to_lock);
      if (lock.owns_lock() || read == 0) {
        if (!lock.owns_lock()) lock.lock();
        if (FReadAt.load(std::memory_order_relaxed) == read) Refresh();
      }
    }
    std::lock_guard lock(FListLock);
    for (size_t i = 0; i < FList.Count; ++i)
      if (FList.Networks[i].Contains(Address)) return true;
    return false;
  }

  void Refresh() {
    TNetworkList fresh;
    ReadLocalNetworks(fresh);
    {
      std::lock_guard lock(FListLock);
      FList = fresh;
    }
    FReadAt.store(std::max<uint64_t>(SteadyMs(), 1), std::memory_order_release);
  }

 private:
  std::mutex FRefreshing;  // one reader of the interfaces at a time
  std::atomic<uint64_t> FReadAt{0};
  std::mutex FListLock;  // guards FList
  TNetworkList FList;
};

TLocalNetworks gLocalNetworks;
static_assert(std::is_trivially_destructible_v<TLocalNetworks>);

TLocalNetworks& LocalNetworks() { return gLocalNetworks; }

bool OnLocalNetwork(const TBytes& Address) { return LocalNetworks().Contains(Address); }

}  // namespace

std::string PeerShare(const std::string& Address) {
  if (Address.find(':') == std::string::npos) return Address;
  boost::system::error_code ec;
  const boost::asio::ip::address address = boost::asio::ip::make_address(Address, ec);
  if (ec || !address.is_v6()) return Address;
  const boost::asio::ip::address_v6 v6 = address.to_v6();
  // An IPv4 peer on a dual-stack socket is that IPv4 address, not the one /64 of them all.
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  TBytes bytes = v6.to_bytes();
  if (OnLocalNetwork(bytes)) return address.to_string();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

void RefreshLocalNetworks() { LocalNetworks().Refresh(); }

bool OnLocalNetwork(const std::string& Address) {
  boost::system::error_code ec;
  const boost::asio::ip::address address = boost::asio::ip::make_address(Address, ec);
  return !ec && address.is_v6() && OnLocalNetwork(address.to_v6().to_bytes());
}

// ---------------------------------------------------------------------------------------
// TPeerShares

void TPeerShares::Count(const std::string& Peer, size_t Before, size_t After) {
  if (Before > 0) FBySize.erase({Before, Peer});
  if (After > 0) FBySize.emplace(After, Peer);
}

void TPeerShares::Hold(const std::string& Key, const std::string& Peer) {
  if (FEntries.contains(Key)) return Touch(Key);
  THolder& holder = FHolders[Peer];
  const size_t before = holder.ByUpdate.size();
  const uint64_t updated = ++FUpdates;
  holder.ByUpdate.emplace(updated, Key);
  FEntries.emplace(Key, TEntry{Peer, updated});
  Count(Peer, before, before + 1);
}

void TPeerShares::Touch(const std::string& Key) {
  const auto entry = FEntries.find(Key);
  if (entry == FEntries.end()) return;
  THolder& holder = FHolders[entry->second.Peer];
  holder.ByUpdate.erase(entry->second.Updated);
  entry->second.Updated = ++FUpdates;
  holder.ByUpdate.emplace(entry->second.Updated, Key);
}

void TPeerShares::Release(const std::string& Key) {
  const auto entry = FEntries.find(Key);
  if (entry == FEntries.end()) return;
  const std::string peer = entry->second.Peer;
  const auto holder = FHolders.find(peer);
  const size_t before = holder->second.ByUpdate.size();
  holder->second.ByUpdate.erase(entry->second.Updated);
  FEntries.erase(entry);
  Count(peer, before, before - 1);
  if (before == 1) FHolders.erase(holder);
}

void TPeerShares::Clear() {
  FEntries.clear();
  FHolders.clear();
  FBySize.clear();
}

TPeerShares::TPlace TPeerShares::PlaceFor(const std::string& Peer, const std::string& What) const {
  const size_t mine = HeldBy(Peer);
  TPlace place;
  if (!FBySize.empty()) {
    const auto& [most, top] = *FBySize.rbegin();
    // A peer among those that hold the most gives its own entry; another gives way only
    // to a peer that would still hold less.
    const std::string& giver = mine == most ? Peer : top;
    if (mine == most || most > mine + 1) {
      place.Peer = giver;
      place.Key = FHolders.at(giver).ByUpdate.begin()->second;
      return place;
    }
    place.Refusal = std::to_string(FEntries.size()) + " " + What + " are held, " + std::to_string(mine) + " of them by " +
                    Peer + ", and no peer holds more than " + Peer + " would with one more (" + top + " holds " +
                    std::to_string(most) + ")";
    return place;
  }
  place.Refusal = "no " + What + " may be held";
  return place;
}

std::string TPeerShares::MadeBy(const std::string& Key) const {
  const auto entry = FEntries.find(Key);
  return entry == FEntries.end() ? std::string() : entry->second.Peer;
}

size_t TPeerShares::HeldBy(const std::string& Peer) const {
  const auto holder = FHolders.find(Peer);
  return holder == FHolders.end() ? 0 : holder->second.ByUpdate.size();
}

}  // namespace korva
