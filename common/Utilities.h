// The identity of a deliverable and its data: file version and GUID texts, the unique
// time stamp and the data root folder. (Text helpers: TextUtils.h; the setting-value
// cipher: Cipher.h; XML to JSON: XmlToJson.h; process start: platform/Process.h.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/DateTime.h"
#include "common/platform/Clock.h"

// Gives a deliverable its file version (four 16-bit parts, as in 1.4.0.27), which
// GetFileVersionString reads back from the file. Use once per deliverable, at namespace
// scope in one of its own sources (not in a library shared by several deliverables).
#define KORVA_FILE_VERSION(Major, Minor, Release, Build)                                \
  extern "C" __attribute__((section(".korva_version"), used)) const uint16_t         \
      korva_file_version[4] = {Major, Minor, Release, Build}

namespace korva {

// The file version of a program or module built with KORVA_FILE_VERSION, as
// "Major.Minor.Release.Build"; empty when the name is blank, the file does not exist or
// carries no version. Never throws.
std::string GetFileVersionString(const std::string& FileName);
// A new random (version 4) GUID: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
std::string NewGUIDString();
// How long (real time, ms) UniqueTimeStamp waits at most for its clock to move on.
constexpr uint32_t UniqueTimeStampWaitMs = 2;

// The local date and time of Clock now, in whole milliseconds, never ahead of the clock.
// A call waits (yielding) until the tick and the clock's millisecond differ from the
// previous call's, so with a running clock no two calls of the deliverable return the same
// millisecond: callers get at most one stamp per millisecond. Callers waiting together
// take their stamps in turns by TurnKey (the peer whose document it is; TTurnQueue): the
// stamps of one key increase in call order, and a key that had no stamp lately goes
// before keys that keep taking them, so one peer's flood of documents never makes another
// peer's document wait for more than a turn. The wall time may repeat (the end of daylight
// saving time, the clock set back) and a clock may stand still (a test's): the wait ends
// after UniqueTimeStampWaitMs of real time at most, so stamps are not unique across such
// steps and names made from them must not assume so (the document copies take the next
// free name). Thread-safe.
//
// Documents numbered in their order of arrival (Arrival, not 0) take their stamps in that
// order within their key: a caller first waits until every document of its key announced
// with a lower number (ExpectStamp) has taken its stamp or given up its place
// (WithdrawStamp), for at most StampOrderWaitMs; a number it gave up waiting for is dropped.
TDateTime UniqueTimeStamp(IClock& Clock = SystemClock(), const std::string& TurnKey = {}, uint64_t Arrival = 0);
// How long (real time, ms) a numbered caller waits at most for the earlier documents of its
// key: long enough for a thread that was preempted between a document's number and its
// stamp, short enough that a document whose hand-over never comes holds nobody for long.
constexpr uint32_t StampOrderWaitMs = 500;
// Announces that the document Arrival of TurnKey will ask for a stamp: later numbers of the
// key wait for it. Numbers of one key are announced in increasing order.
void ExpectStamp(const std::string& TurnKey, uint64_t Arrival);
// The document Arrival of TurnKey will take no stamp after all (or has taken it): later
// numbers of the key no longer wait for it. Nothing when it was not expected.
void WithdrawStamp(const std::string& TurnKey, uint64_t Arrival);
// The callers of UniqueTimeStamp waiting now: for their turn, or for an earlier document of
// their key.
size_t UniqueTimeStampCallersWaiting();
// The data root: the program folder, or the folder "Shared" inside the program folder's
// grandparent when the platform SDK is available (IsSDKAvailable, PexalSDK.h): for a
// program in /opt/A/B/C/ that is /opt/A/Shared/. With a trailing delimiter in both cases.
std::string GetSharedFolder();

}  // namespace korva
