/*
 * Guards disk space against writes sent by peers. A global floor of free bytes, either set or
 * derived from the file system size, marks the point below which nothing is admitted. TDiskShares
 * counts each peer's bytes over a sliding window and refuses a peer whose pace alone would bring
 * the disk to that floor within DiskShareMinutes. AdmitIn caches free-space readings per folder
 * before Admit decides, and Pace reports a peer's current rate. One process-wide instance is made
 * lazily and freed only by ReleaseProcessDiskShares.
 */
#include "common/DiskFloor.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>

#include "common/Object.h"

namespace korva {

namespace {
// UINT64_MAX marks "no floor set", so ParseMinFreeBytes refuses that one value.
constexpr uint64_t kNoneSet = UINT64_MAX;
std::atomic<uint64_t> gMinFreeBytes{kNoneSet};
}  // namespace

uint64_t DefaultMinFreeBytes(uint64_t FileSystemSize) {
  // Dividing before multiplying keeps large file system sizes from overflowing.
  return std::min(MinFreeBytesMost, FileSystemSize / 100 * MinFreeBytesPercent);
}

void SetMinFreeBytes(std::optional<uint64_t> Bytes) { gMinFreeBytes = Bytes.value_or(kNoneSet); }

std::optional<uint64_t> MinFreeBytesSet() {
  const uint64_t value = gMinFreeBytes.load();
  if (value == kNoneSet) return std::nullopt;
  return value;
}

uint64_t MinFreeBytesOf(const TDiskSpace& Space) {
  return MinFreeBytesSet().value_or(DefaultMinFreeBytes(Space.Size));
}

std::optional<uint64_t> ParseMinFreeBytes(const std::string& Text) {
  if (Text.empty()) return std::nullopt;
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(Text.data(), Text.data() + Text.size(), value);
  if (error != std::errc() || end != Text.data() + Text.size() || value == kNoneSet)
    throw Exception("MinFreeBytes \"" + Text + "\" is not a number of bytes");
  return value;
}

TDiskShares::TDiskShares(IClock& Clock) : FClock(Clock) {}

void TDiskShares::Roll(uint32_t Now) {
  if (!FStarted) {
    FStarted = true;
    FMinuteStart = Now;
    return;
  }
  // Unsigned subtraction still gives the elapsed ticks when the tick counter wraps.
  const uint32_t since = Now - FMinuteStart;
  if (since < DiskShareWindowMs) return;
  const bool skipped = since >= 2 * DiskShareWindowMs;  // a whole minute without writes
  for (auto it = FPeers.begin(); it != FPeers.end();) {
    TPeerWrites& writes = it->second;
    // After two or more windows with no call, last minute's count is stale and becomes zero.
    writes.Previous = skipped ? 0 : writes.Current;
    writes.Current = 0;
    const bool toldLately = writes.Told && Now - writes.LastTold < DiskShareReportMs;
    // A peer is kept while it was refused and told within DiskShareReportMs, so its report
    // throttle survives a quiet minute.
    if (writes.Previous == 0 && !toldLately)
      it = FPeers.erase(it);
    else
      ++it;
  }
  // Advancing by one window keeps windows aligned; after a gap the new window starts now.
  FMinuteStart = skipped ? Now : FMinuteStart + DiskShareWindowMs;
}

uint64_t TDiskShares::PaceOf(const TPeerWrites& Writes, uint32_t Now) const {
  // The minute before counts for the part of it that still lies within the last minute.
  const uint64_t into = std::min<uint64_t>(Now - FMinuteStart, DiskShareWindowMs);
  // With a quarter of the window gone, Previous counts for three quarters: Current 100 and
  // Previous 400 give 100 + 300 = 400.
  return Writes.Current + Writes.Previous * (DiskShareWindowMs - into) / DiskShareWindowMs;
}

TDiskAdmission TDiskShares::Admit(const std::string& Peer, uint64_t Bytes, const std::optional<TDiskSpace>& Space) {
  TDiskAdmission admission;
  if (Space) {
    admission.Free = Space->Free;
    // The floor is worked out before taking the lock.
    admission.Floor = MinFreeBytesOf(*Space);
  }
  const uint32_t now = FClock.Ticks();
  TLockGuard lock(FLock);
  Roll(now);
  TPeerWrites* writes = nullptr;
  if (!Peer.empty()) {
    auto found = FPeers.find(Peer);
    if (found == FPeers.end()) {
      static const std::string kOthers = "other peers";
      // Once DiskSharePeersMost peers are tracked, new ones share one "other peers" entry, which
      // bounds the map.
      const std::string& key = FPeers.size() < DiskSharePeersMost ? Peer : kOthers;
      found = FPeers.try_emplace(key).first;
    }
    writes = &found->second;
    writes->Current += Bytes;
    admission.Pace = PaceOf(*writes, now);
  }
  // With no peer name only the floor is checked; a floor of 0 admits everything.
  if (!Space || admission.Floor == 0) return admission;  // unknown, or the floor turned off
  if (Space->Free < admission.Floor) {
    admission.Verdict = TDiskVerdict::BelowFloor;
  } else if (writes && admission.Pace > (Space->Free - admission.Floor) / DiskShareMinutes) {
    admission.Verdict = TDiskVerdict::PeerRefused;
    // Tell is set at most once per DiskShareReportMs per peer, so refusals are not reported on
    // every write.
    if (!writes->Told || now - writes->LastTold >= DiskShareReportMs) {
      writes->Told = true;
      writes->LastTold = now;
      admission.Tell = true;
    }
  }
  return admission;
}

TDiskAdmission TDiskShares::AdmitIn(const std::string& Folder, const std::string& Peer, uint64_t Bytes) {
  std::optional<TDiskSpace> space;
  bool fresh = false;
  const uint32_t now = FClock.Ticks();
  {
    TLockGuard lock(FLock);
    const auto found = FSpaces.find(Folder);
    // A reading younger than DiskSpaceReadMs is reused, including one where the space could not be
    // read.
    if (found != FSpaces.end() && now - found->second.At < DiskSpaceReadMs) {
      space = found->second.Space;
      fresh = true;
    }
  }
  if (!fresh) {
    // The disk is queried outside the lock, so a slow file system call does not block other
    // admissions.
    space = DiskSpaceOf(Folder);
    TLockGuard lock(FLock);
    // The whole cache is dropped when it reaches 64 folders, rather than evicting single entries.
    if (FSpaces.size() >= 64) FSpaces.clear();  // folders are few: the store's, the logs'
    FSpaces[Folder] = TSpaceReading{now, space};
  }
  return Admit(Peer, Bytes, space);
}

uint64_t TDiskShares::Pace(const std::string& Peer) {
  const uint32_t now = FClock.Ticks();
  TLockGuard lock(FLock);
  // Rolling first lets counts from past windows decay before the pace is reported.
  Roll(now);
  const auto found = FPeers.find(Peer);
  return found == FPeers.end() ? 0 : PaceOf(found->second, now);
}

std::string DiskShareRefusal(const std::string& What, const std::string& Peer, const std::string& Folder,
                             const TDiskAdmission& Admission) {
  return What + " of " + Peer + " are not written: it sent " + std::to_string(Admission.Pace) +
         " bytes of copies, readings and log lines in the last minute, and at that pace it alone would bring the "
         "disk of " + Folder + " (" + std::to_string(Admission.Free) + " bytes free) to its floor of " +
         std::to_string(Admission.Floor) + " bytes (MinFreeBytes) within " + std::to_string(DiskShareMinutes) +
         " minutes";
}

namespace {

// Made on first use and not destroyed with the static objects: a line logged at the
// program's very end, after they have gone, still counts here. A module frees it when it
// is released (ReleaseProcessDiskShares), as its pointer goes with the module.
std::atomic<TDiskShares*> gProcessDiskShares{nullptr};

}  // namespace

TDiskShares& ProcessDiskShares() {
  TDiskShares* shares = gProcessDiskShares.load(std::memory_order_acquire);
  if (shares) return *shares;
  auto made = std::make_unique<TDiskShares>();
  // On failure compare_exchange loads the winner into shares, and the unique_ptr frees this
  // thread's copy.
  if (gProcessDiskShares.compare_exchange_strong(shares, made.get(), std::memory_order_acq_rel)) return *made.release();
  return *shares;  // another thread made it first
}

// Clearing the pointer before deleting means a later ProcessDiskShares makes a fresh instance.
void ReleaseProcessDiskShares() { delete gProcessDiskShares.exchange(nullptr, std::memory_order_acq_rel); }

}  // namespace korva
