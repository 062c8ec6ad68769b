#include "common/Utilities.h"

#include <openssl/rand.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <thread>
#include <vector>

#include "common/PexalSDK.h"
#include "common/TurnQueue.h"
#include "common/platform/Clock.h"
#include "common/platform/ElfSection.h"
#include "common/platform/Paths.h"

namespace korva {

namespace {

// Guards FLastTick and FLastStamp: the tick and the whole milliseconds (local time since
// 1899-12-30) of the last stamp handed out. Only the caller whose turn it is takes it.
std::mutex FStampLock;
uint32_t FLastTick = 0;
int64_t FLastStamp = 0;

int64_t InMilliseconds(TDateTime Time) { return std::llround(Time * MSecsPerDay); }

// A caller waiting for its turn to take a stamp.
struct TStampWaiter {
  std::condition_variable Turn;
  bool Given = false;
};

// The callers of UniqueTimeStamp, in turns by their key. Made on first use and never
// destroyed: a thread left to end on its own at the program's end may still ask for a stamp
// while the program's statics go.
struct TStampTurns {
  std::mutex Lock;  // guards every field below
  TTurnQueue<TStampWaiter*> Waiting;
  bool Taken = false;  // a caller has the turn
  // The numbered documents of each key that will still ask for a stamp.
  std::unordered_map<std::string, std::set<uint64_t>> Expected;
  std::condition_variable ExpectedChanged;
  size_t WaitingForEarlier = 0;  // callers waiting on ExpectedChanged
};

TStampTurns& StampTurns() {
  static TStampTurns* const turns = new TStampTurns;
  return *turns;
}

// Waits for the caller's turn among those waiting for a stamp.
void TakeStampTurn(const std::string& TurnKey) {
  TStampTurns& turns = StampTurns();
  TStampWaiter waiter;
  std::unique_lock lock(turns.Lock);
  turns.Waiting.Push(TurnKey, &waiter);
  if (!turns.Taken) {
    turns.Taken = true;
    turns.Waiting.Pop();  // the queue was empty: this is the caller's own
    return;
  }
  waiter.Turn.wait(lock, [&] { return waiter.Given; });
}

// Gives the turn to the next caller waiting, if any. The waiter is told under the lock, so
// it cannot return (and take its record with it) before it has been told.
void PassStampTurn() {
  TStampTurns& turns = StampTurns();
  std::lock_guard lock(turns.Lock);
  if (turns.Waiting.Empty()) {
    turns.Taken = false;
    return;
  }
  TStampWaiter* next = turns.Waiting.Pop();
  next->Given = true;
  next->Turn.notify_one();
}

TDateTime TakeStamp(IClock& Clock) {
  std::lock_guard lock(FStampLock);
  // Wait for the tick to move on, and for the clock to leave the last stamp's millisecond
  // (the two clocks need not turn over together); with a running clock both waits last
  // at most a millisecond. The stamp is the clock itself, never a value ahead of it.
  const uint32_t start = GetTickCount();
  uint32_t tick = Clock.Ticks();
  int64_t now = InMilliseconds(Clock.Now());
  while (tick == FLastTick || now == FLastStamp) {
    // Read after the bound has passed, so a running clock has surely moved on: only a
    // clock that stands still or went back gives a stamp again.
    const bool last = TicksSince(start) > UniqueTimeStampWaitMs;
    if (!last) std::this_thread::yield();
    tick = Clock.Ticks();
    now = InMilliseconds(Clock.Now());
    if (last) break;
  }
  FLastTick = tick;
  FLastStamp = now;
  return static_cast<double>(now) / MSecsPerDay;
}

// Drops Arrival, and with Earlier every lower number, from what Key still expects.
void ForgetExpectedLocked(TStampTurns& Turns, const std::string& TurnKey, uint64_t Arrival, bool Earlier) {
  const auto expected = Turns.Expected.find(TurnKey);
  if (expected == Turns.Expected.end()) return;
  std::set<uint64_t>& numbers = expected->second;
  if (Earlier)
    numbers.erase(numbers.begin(), numbers.upper_bound(Arrival));
  else
    numbers.erase(Arrival);
  if (numbers.empty()) Turns.Expected.erase(expected);
  Turns.ExpectedChanged.notify_all();
}

// Waits until no document of TurnKey numbered below Arrival is still expected, at most
// StampOrderWaitMs; those still expected then are given up.
void WaitForEarlierStamps(const std::string& TurnKey, uint64_t Arrival) {
  TStampTurns& turns = StampTurns();
  std::unique_lock lock(turns.Lock);
  const auto noneEarlier = [&] {
    const auto expected = turns.Expected.find(TurnKey);
    return expected == turns.Expected.end() || *expected->second.begin() >= Arrival;
  };
  if (noneEarlier()) return;
  ++turns.WaitingForEarlier;
  const bool inOrder =
      turns.ExpectedChanged.wait_for(lock, std::chrono::milliseconds(StampOrderWaitMs), noneEarlier);
  --turns.WaitingForEarlier;
  if (!inOrder) ForgetExpectedLocked(turns, TurnKey, Arrival - 1, true);
}

}  // namespace

void ExpectStamp(const std::string& TurnKey, uint64_t Arrival) {
  if (Arrival == 0) return;
  TStampTurns& turns = StampTurns();
  std::lock_guard lock(turns.Lock);
  turns.Expected[TurnKey].insert(Arrival);
}

void WithdrawStamp(const std::string& TurnKey, uint64_t Arrival) {
  if (Arrival == 0) return;
  TStampTurns& turns = StampTurns();
  std::lock_guard lock(turns.Lock);
  ForgetExpectedLocked(turns, TurnKey, Arrival, false);
}

TDateTime UniqueTimeStamp(IClock& Clock, const std::string& TurnKey, uint64_t Arrival) {
  if (Arrival != 0) WaitForEarlierStamps(TurnKey, Arrival);
  TDateTime stamp = 0;
  {
    TakeStampTurn(TurnKey);
    struct TPass {
      ~TPass() { PassStampTurn(); }
    } pass;
    stamp = TakeStamp(Clock);
  }
  // Only once the stamp is taken may a later document of the key ask for its own.
  WithdrawStamp(TurnKey, Arrival);
  return stamp;
}

size_t UniqueTimeStampCallersWaiting() {
  TStampTurns& turns = StampTurns();
  std::lock_guard lock(turns.Lock);
  return turns.Waiting.Size() + turns.WaitingForEarlier;
}

namespace {

// The name of the section that KORVA_FILE_VERSION fills.
constexpr char kVersionSection[] = ".korva_version";

}  // namespace

std::string GetFileVersionString(const std::string& FileName) {
  try {
    if (FileName.find_first_not_of(" \t") == std::string::npos || !FileExists(FileName)) return {};
    uint16_t parts[4];
    if (!ReadElfSection(FileName, kVersionSection, parts, sizeof parts)) return {};
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
           std::to_string(parts[2]) + "." + std::to_string(parts[3]);
  } catch (...) {
    return {};
  }
}

std::string NewGUIDString() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw Exception("Cannot create a GUID");
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4: random
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  TGUID guid;
  guid.D1 = static_cast<uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
  guid.D2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  guid.D3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  std::memcpy(guid.D4, bytes + 8, 8);
  return guid.ToString();
}

std::string GetSharedFolder() {
  const std::string programFolder = ProgramFolder();
  if (!IsSDKAvailable()) return programFolder;
  std::string folder = ExcludeTrailingPathDelimiter(programFolder);
  for (int level = 0; level < 2; ++level) {
    const std::string parent = ExcludeTrailingPathDelimiter(ExtractFilePath(folder));
    if (parent.empty()) break;
    folder = parent;
  }
  return IncludeTrailingPathDelimiter(CombinePath(folder, "Shared"));
}

}  // namespace korva
