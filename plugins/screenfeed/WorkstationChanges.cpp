/*
 * Tracks each workstation's latest change by a rising sequence number. Two maps are kept in step
 * under FSync: one by upper-cased id, and one by sequence, so the oldest and newest changes sit at
 * its ends. Record updates both maps; LastChanged reads them.
 */
#include "plugins/screenfeed/WorkstationChanges.h"

namespace korva {

namespace {

// Upper-cases ASCII letters only and leaves other bytes alone, e.g. "ab-1" becomes "AB-1".
std::string Key(std::string Id) {
  for (char& c : Id)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return Id;
}

}  // namespace

void TWorkstationChanges::Record(const std::string& WorkstationId) {
  const std::string key = Key(WorkstationId);
  TLockGuard lock(FSync);
  const uint64_t sequence = ++FLast;
  auto [at, added] = FByKey.try_emplace(key);
  // A repeated id drops its old sequence, so each key appears in FBySequence exactly once.
  if (!added) FBySequence.erase(at->second.Sequence);
  at->second = {WorkstationId, sequence};
  FBySequence.emplace(sequence, key);
  if (FBySequence.size() <= MaxWorkstations) return;
  FByKey.erase(FBySequence.begin()->second);
  FBySequence.erase(FBySequence.begin());
}

std::string TWorkstationChanges::LastChanged(const std::vector<std::string>& Followed) const {
  TLockGuard lock(FSync);
  if (FBySequence.empty()) return {};
  for (const std::string& id : Followed)
    if (id == "*") return FByKey.at(FBySequence.rbegin()->second).WorkstationId;
  const TChange* last = nullptr;
  for (const std::string& id : Followed) {
    const auto found = FByKey.find(Key(id));
    // E.g. following A at sequence 4 and B at 7 gives B; ids never recorded are skipped.
    if (found != FByKey.end() && (!last || found->second.Sequence > last->Sequence)) last = &found->second;
  }
  return last ? last->WorkstationId : std::string();
}

}  // namespace korva
