// The settings store on any file: load (and the place of a parse failure), every read of every configuration and section,
// a write of each kind, save and load again.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/LoggerManager.h"
#include "common/XMLINIGroup.h"
#include "common/XmlINIFile.h"
#include "fuzz/FuzzFolder.h"

using namespace korva;

namespace {
std::string gFile;
std::string gSaved;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ReleaseCurrentLoggerManager();
  const auto& folder = fuzz::FuzzFolder("settings");
  gFile = (folder / "settings.xml").string();
  gSaved = (folder / "saved.xml").string();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  {
    std::ofstream(gFile, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(Data), Size);
  }
  TXMLINIGroup group;
  group.LoadFile(gFile);
  group.SetAutoSave(false);
  // The place of a parse failure lies within the text.
  const TTextPlace at = group.LoadErrorAt();
  // Line and column may each reach one past the byte count: for a 10-byte input, 11 passes and 12
  // traps, as does any negative value, and the fuzzer reports the trap as a crash.
  if (at.Line < 0 || at.Column < 0 || static_cast<size_t>(at.Line) > Size + 1 || static_cast<size_t>(at.Column) > Size + 1)
    __builtin_trap();
  group.LoadErrorPlaced();
  // At most the first 24 input bytes, used as key, value and new configuration name, so the writes
  // carry arbitrary text too.
  const std::string probe(reinterpret_cast<const char*>(Data), Size < 24 ? Size : 24);
  // At most 8 configurations and 8 sections each are visited, which bounds the time one input can
  // take.
  for (int i = 0; i < group.Count() && i < 8; ++i) {
    TXmlINIFile* config = group.GetConfiguration(i);
    if (!config) continue;
    std::vector<std::string> sections, values;
    config->ReadSections(sections);
    for (size_t s = 0; s < sections.size() && s < 8; ++s) {
      config->ReadSectionValues(sections[s], values);
      config->ReadSection(sections[s], values);
      // values holds what ReadSection left, and its first entry becomes the name for the typed
      // reads below.
      if (values.empty()) continue;
      const std::string name = values.front();
      config->ReadInteger(sections[s], name, 0);
      config->ReadFloat(sections[s], name, 0);
      config->ReadDateTime(sections[s], name, 0);
      config->ReadBool(sections[s], name, false);
      config->ReadStrings(sections[s], name, &values);
    }
    config->WriteString("Fuzz", probe, probe);
    config->WriteStrings("Fuzz", "Group", {probe, "a=b"});
    config->WriteDateTime("Fuzz", "When", 45000.5);
  }
  // Only a configuration that AddNewConfiguration actually returns is written to.
  if (TXmlINIFile* added = group.AddNewConfiguration(probe)) added->WriteInteger("S", "I", 7);
  // Exceptions from saving or reloading are swallowed; only crashes and traps count as findings.
  try {
    group.SaveAs(gSaved);
    TXMLINIGroup again;
    again.LoadFile(gSaved);
    again.SetAutoSave(false);
  } catch (const std::exception&) {
  }
  return 0;
}
