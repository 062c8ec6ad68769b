/*
 * Decides, under one lock, whether a log line may be written by charging its bytes to a one-minute
 * window of its file and to one all-files minute, and turns refused lines into count lines. Admit
 * is the path of each line: it first hands back count lines of refusing files whose minute has
 * ended, prunes stale windows, rolls the all-files minute, then rolls the file's window. It then
 * asks FileTake and AllFilesTake and charges both or neither. A window with refused lines stays in
 * FRefusing until CountLine reports it, through CollectDue or TakeAll, so a restart or prune never
 * loses its count.
 */
#include "common/LogBudget.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/platform/PeerShares.h"

namespace korva {

namespace {

// Windows of files no longer written to are forgotten once this many are kept.
constexpr size_t kPruneAbove = 4096;
// Peers followed in all windows together; the lines of peers beyond count as one peer.
constexpr size_t kMostPeers = 16384;
// The key in a window's Peers under which every peer past the kMostPeers cap is counted; it is
// also the name printed for them in a count line.
const std::string kOtherPeers = "other addresses";
// Peers named in a count line (those with the most lines dropped); the rest are summed.
constexpr size_t kPeersNamed = 8;

// Points at the FPeer of the innermost live TLogPeerScope on this thread, or is null; each
// destructor puts back the outer pointer, so scopes must end in reverse order of creation.
thread_local const std::string* tPeer = nullptr;
const std::string kNoPeer;

// The unsigned difference wraps with the tick counter: Start 4294967040 and Now 59744 give 60000,
// so the minute counts as elapsed.
bool Elapsed(uint32_t Now, uint32_t Start) { return static_cast<uint32_t>(Now - Start) >= LogBudgetWindowMs; }

}  // namespace

TLogPeerScope::TLogPeerScope(std::string Peer) : FPeer(std::move(Peer)), FOuter(tPeer) { tPeer = &FPeer; }

TLogPeerScope::~TLogPeerScope() { tPeer = FOuter; }

// kNoPeer gives callers an empty string by reference that outlives the call when no scope is set.
const std::string& CurrentLogPeer() { return tPeer ? *tPeer : kNoPeer; }

TLogBudget::TLogBudget(IClock& Clock, size_t BytesPerMinute, size_t AllFilesBytesPerMinute)
    : FClock(Clock), FBytesPerMinute(BytesPerMinute), FAllFilesBytesPerMinute(AllFilesBytesPerMinute) {}

// Sizes with the default file budget of 2097152 bytes: a peer is refused past 524288 bytes in a
// minute; its first 8192 bytes come from a 524288-byte reserve for first lines; lines of no peer
// have another 524288; the rest of each line comes from the shared 1048576.
bool TLogBudget::Admit(const std::string& File, const std::string& Peer, size_t Bytes, std::vector<TCountLine>& Due) {
  TLockGuard lock(FLock);
  const uint32_t now = FClock.Ticks();
  // Count lines of ended minutes go out before this line is judged, so a file's count comes before
  // its next admitted line.
  if (!FRefusing.empty()) CollectDue(now, Due);
  // Pruning scans every window, so it runs only above kPruneAbove windows and at most once a
  // minute.
  if (FWindows.size() > kPruneAbove && Elapsed(now, FLastPrune)) Prune(now);
  // Generation 0 means no all-files minute has begun; bumping it lets each window notice a new
  // minute lazily, below, instead of every window being cleared here.
  if (FAll.Generation == 0 || Elapsed(now, FAll.Start)) FAll = {now, FAll.Generation + 1, 0, 0};
  auto [found, added] = FWindows.try_emplace(File);
  TWindow& window = found->second;
  // A window with unreported drops is never restarted here: it is in FRefusing, so CollectDue
  // above has already restarted it if its minute ended.
  if (added || Elapsed(now, window.Start)) Restart(window, now);
  if (window.AllGeneration != FAll.Generation) {
    window.AllGeneration = FAll.Generation;
    window.AllUsed = 0;
  }

  TPeerUse* peer = Peer.empty() ? nullptr : PeerUse(window, PeerShare(Peer));
  const std::optional<TTake> file = FileTake(window, peer, Bytes);
  // The all-files budget is asked only when the file's budget fits, and nothing is charged until
  // both fit, so a refused line takes no room anywhere.
  const std::optional<TTake> all = file ? AllFilesTake(window, Bytes) : std::nullopt;
  if (all) {
    (peer ? window.FirstUsed : window.OwnUsed) += file->Reserved;
    window.SharedUsed += file->Shared;
    FAll.FirstUsed += all->Reserved;
    FAll.SharedUsed += all->Shared;
    // AllUsed and a peer's Used count whole lines, reserved and shared bytes alike, so a file's
    // 1/64 and a peer's 1/256 first allowances shrink with every line.
    window.AllUsed += Bytes;
    if (peer) peer->Used += Bytes;
    return true;
  }
  // Only the first refusal in a window lists the file, which keeps FRefusing free of duplicates
  // and ordered by first refusal.
  if (window.DroppedLines++ == 0) {
    window.FirstDrop = FClock.Now();
    FRefusing.push_back(File);
  }
  window.DroppedBytes += Bytes;
  ++(peer ? peer->DroppedLines : window.DroppedNoPeer);
  return false;
}

std::optional<TLogBudget::TTake> TLogBudget::FileTake(const TWindow& Window, const TPeerUse* Peer, size_t Bytes) const {
  const size_t quarter = FBytesPerMinute / 4;
  size_t reserved = 0;
  if (!Peer) {
    reserved = std::min(Bytes, quarter - std::min(quarter, Window.OwnUsed));
  } else {
    // A peer past its quarter is refused even while shared room remains.
    if (Peer->Used + Bytes > FBytesPerMinute / LogBudgetPeerShare) return std::nullopt;
    const size_t first = FBytesPerMinute / 256;
    // A peer with 8000 bytes used that logs a 500-byte line takes 192 reserved bytes (8192 minus
    // 8000), if the reserve has room, and 308 shared.
    reserved = std::min({Bytes, first - std::min(first, Peer->Used), quarter - std::min(quarter, Window.FirstUsed)});
  }
  // The shared room is the budget less both quarters, that is, half of it.
  return Take(reserved, Bytes - reserved, Window.SharedUsed, FBytesPerMinute - 2 * quarter);
}

// With the default 4194304 bytes: a file's first 65536 bytes in an all-files minute come from a
// 1048576-byte reserve, the rest from the shared 3145728.
std::optional<TLogBudget::TTake> TLogBudget::AllFilesTake(const TWindow& Window, size_t Bytes) const {
  const size_t quarter = FAllFilesBytesPerMinute / 4;
  const size_t first = FAllFilesBytesPerMinute / 64;
  const size_t reserved =
      std::min({Bytes, first - std::min(first, Window.AllUsed), quarter - std::min(quarter, FAll.FirstUsed)});
  return Take(reserved, Bytes - reserved, FAll.SharedUsed, FAllFilesBytesPerMinute - quarter);
}

// Only the shared part can fail: the reserved part was already cut to the room left in its
// reserve.
std::optional<TLogBudget::TTake> TLogBudget::Take(size_t Reserved, size_t Shared, size_t SharedUsed, size_t SharedRoom) {
  if (SharedUsed + Shared > SharedRoom) return std::nullopt;
  return TTake{Reserved, Shared};
}

// A known peer is found whatever the cap; a new one counts toward FPeerEntries until kMostPeers,
// then folds into kOtherPeers, which is not counted.
TLogBudget::TPeerUse* TLogBudget::PeerUse(TWindow& Window, const std::string& Peer) {
  if (auto found = Window.Peers.find(Peer); found != Window.Peers.end()) return &found->second;
  if (FPeerEntries >= kMostPeers) return &Window.Peers[kOtherPeers];  // may add one: bounded by the files
  ++FPeerEntries;
  return &Window.Peers[Peer];
}

void TLogBudget::Restart(TWindow& Window, uint32_t Now) {
  // The uncounted kOtherPeers entry can make Peers.size() exceed what this window added, so
  // std::min keeps FPeerEntries from wrapping below zero.
  FPeerEntries -= std::min(FPeerEntries, Window.Peers.size());
  // Clears drop counts and peers; AllGeneration 0 never matches a started all-files minute, so
  // Admit zeroes AllUsed again.
  Window = TWindow{};
  Window.Start = Now;
}

std::vector<TLogBudget::TCountLine> TLogBudget::TakeAll() {
  TLockGuard lock(FLock);
  std::vector<TCountLine> lines;
  // FWindows[file] finds an existing window, since Prune keeps windows with drops; TakeAll
  // restarts no window, so their minutes go on.
  for (const std::string& file : FRefusing) lines.push_back(CountLine(file, FWindows[file]));
  FRefusing.clear();
  return lines;
}

// Peers are ranked by dropped lines, then by name; the first kPeersNamed are named and the rest
// summed, so ten peers give eight names and "2 more peer(s)" with their total. Drop counts return
// to zero but Used stays, so the minute's room is unchanged; taking the file out of FRefusing is
// left to the caller.
TLogBudget::TCountLine TLogBudget::CountLine(const std::string& File, TWindow& Window) {
  std::vector<std::pair<std::string, uint64_t>> peers;
  for (auto& [peer, use] : Window.Peers)
    if (use.DroppedLines > 0) peers.emplace_back(peer, std::exchange(use.DroppedLines, 0));
  std::sort(peers.begin(), peers.end(), [](const auto& A, const auto& B) {
    return A.second != B.second ? A.second > B.second : A.first < B.first;
  });
  std::string byPeer;
  for (size_t i = 0; i < peers.size() && i < kPeersNamed; ++i)
    byPeer += (i ? ", " : "") + peers[i].first + " " + std::to_string(peers[i].second);
  if (peers.size() > kPeersNamed) {
    uint64_t rest = 0;
    for (size_t i = kPeersNamed; i < peers.size(); ++i) rest += peers[i].second;
    byPeer += ", " + std::to_string(peers.size() - kPeersNamed) + " more peer(s) " + std::to_string(rest);
  }
  if (Window.DroppedNoPeer > 0) byPeer += (byPeer.empty() ? "" : ", ") + std::string("no peer ") + std::to_string(Window.DroppedNoPeer);
  TCountLine line{File, "Log budget spent: " + std::to_string(Window.DroppedLines) + " line(s) (" +
                            std::to_string(Window.DroppedBytes) + " bytes) of this log dropped from " +
                            FormatDateTime("hh:nn:ss", Window.FirstDrop) + " (at most " +
                            std::to_string(FBytesPerMinute) + " bytes a minute, LogBudgetBytesPerMinute, a quarter of it " +
                            "for one peer; all logs together " + std::to_string(FAllFilesBytesPerMinute) +
                            ", LogBudgetAllFilesBytesPerMinute); lines dropped by peer: " + byPeer};
  Window.DroppedLines = 0;
  Window.DroppedBytes = 0;
  Window.DroppedNoPeer = 0;
  return line;
}

// Files whose minute goes on keep their place; each of the others yields a count line in
// FRefusing's order, so Due is oldest first.
void TLogBudget::CollectDue(uint32_t Now, std::vector<TCountLine>& Due) {
  std::vector<std::string> refusing;  // those whose minute goes on
  for (std::string& file : FRefusing) {
    TWindow& window = FWindows[file];
    if (!Elapsed(Now, window.Start)) {
      refusing.push_back(std::move(file));
      continue;
    }
    Due.push_back(CountLine(file, window));
    Restart(window, Now);  // the next minute begins with its count line
  }
  FRefusing = std::move(refusing);
}

void TLogBudget::Prune(uint32_t Now) {
  // Set first, so the next prune waits a whole minute even when this one erases nothing.
  FLastPrune = Now;
  // A loop, not erase_if: the lock analysis follows the count's update only in this body.
  for (auto entry = FWindows.begin(); entry != FWindows.end();) {
    // Windows with unreported drops or a running minute stay; erasing one gives its peer entries
    // back toward kMostPeers.
    if (entry->second.DroppedLines != 0 || !Elapsed(Now, entry->second.Start)) {
      ++entry;
      continue;
    }
    FPeerEntries -= std::min(FPeerEntries, entry->second.Peers.size());
    entry = FWindows.erase(entry);
  }
}

}  // namespace korva
