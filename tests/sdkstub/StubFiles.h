// The files through which tests talk to the platform SDK stand-in (libPexalSDK.so built
// from PexalSDKStub.cpp). All of them lie beside the stand-in, that is beside the program
// that loaded it, inside a test's temporary folder.
//
// Control file (JSON object, read again at every call; a missing file or member gives
// the default):
//   "Interface":        false makes the factory export hand out no interface (true)
//   "InitializeSDK":    the answer of InitializeSDK (true)
//   "BundleSettings1", "BundleSettings2", "BundleSettings3": answers of GetBundleSettings1
//                       to 3 ("{}")
//   "StoreInformation": the answer of GetStoreInformation ("{}")
//   "CurrentSettings":  the answer of ReadCurrentSettings ("")
//   "TraceEventDelayMs": how long SendTraceEvent takes after it was journaled (0)
//   A string value is answered as it stands (so it may be text that is no JSON); any other
//   JSON value is answered as its JSON text.
//
// Journal file: one JSON object per line, appended in the order the calls arrive:
//   {"call": <export or operation>, "args": [...], "result": ...}  for calls it receives;
//   {"fire": <callback>, "args": [...]} before it calls a callback and
//   {"fired": <callback>, "result": ...} after the callback returned;
//   {"fire": <callback>, "error": "not registered" | "unknown callback"} when it cannot.
//
// Commands file: written by a test (atomically: write elsewhere, then rename) while or
// before the program runs. Once a callback interface is registered, the stand-in's own
// thread takes the file (about every 10 ms), deletes it and runs its lines in order:
//   AcceptChannel <channel>   ChannelUpdated <channel>   BundlesettingsChanged   WillStop
#pragma once

namespace korva::test {

inline constexpr char kStubControlFile[] = "PexalSDK.control.json";
inline constexpr char kStubJournalFile[] = "PexalSDK.journal";
inline constexpr char kStubCommandsFile[] = "PexalSDK.commands";

}  // namespace korva::test
