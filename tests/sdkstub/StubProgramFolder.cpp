#include "sdkstub/StubProgramFolder.h"

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "common/PexalInterfaces.h"
#include "common/platform/Paths.h"
#include "common/platform/Process.h"
#include "sdkstub/StubFiles.h"

namespace korva::test {

namespace fs = std::filesystem;

std::string TStubProgramFolder::ProbeProgram() { return KORVA_SDK_PROBE; }

std::string TStubProgramFolder::StubLibrary(TStubVariant Variant) {
  return Variant == TStubVariant::spNoFactory ? KORVA_SDKSTUB_NOFACTORY_LIBRARY
                                              : KORVA_SDKSTUB_LIBRARY;
}

TStubProgramFolder::TStubProgramFolder(TStubVariant Variant, const std::string& Program) {
  FProgramFolder = FTemp.Path() + "Platform/Apps/Program/";
  fs::create_directories(FProgramFolder);
  FProgram = FProgramFolder + ExtractFileName(Program);
  fs::copy_file(Program, FProgram);
  if (Variant != TStubVariant::spNone)
    fs::copy_file(StubLibrary(Variant), FProgramFolder + PexalSDKLibraryName);
}

void TStubProgramFolder::WriteControl(const nlohmann::ordered_json& Control) const {
  WriteFile(FProgramFolder + kStubControlFile, Control.dump(2));
}

void TStubProgramFolder::WriteCommands(const std::vector<std::string>& Lines) const {
  std::string text;
  for (const std::string& line : Lines) text += line + "\n";
  const std::string target = FProgramFolder + kStubCommandsFile;
  WriteFile(target + ".new", text);
  fs::rename(target + ".new", target);
}

std::vector<nlohmann::ordered_json> TStubProgramFolder::Journal() const {
  std::vector<nlohmann::ordered_json> entries;
  std::istringstream lines(ReadFile(FProgramFolder + kStubJournalFile));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) entries.push_back(nlohmann::ordered_json::parse(line));
  return entries;
}

std::vector<nlohmann::ordered_json> TStubProgramFolder::Calls(const std::string& Name) const {
  std::vector<nlohmann::ordered_json> calls;
  for (auto& entry : Journal())
    if (entry.value("call", "") == Name) calls.push_back(std::move(entry));
  return calls;
}

std::vector<std::string> TStubProgramFolder::CallNames() const {
  std::vector<std::string> names;
  for (const auto& entry : Journal())
    if (entry.contains("call")) names.push_back(entry["call"]);
  return names;
}

int TStubProgramFolder::Run(const std::string& Arguments, uint32_t TimeoutMs) const {
  uint32_t processId = 0;
  uint32_t exitCode = 0;
  // A process that failed to start gives -1.
  if (!StartProcess(FProgram, Arguments, false, TimeoutMs, processId, exitCode)) return -1;
  return static_cast<int>(exitCode);
}

nlohmann::ordered_json TStubProgramFolder::RunProbe(const std::string& Steps, int* ExitCode) const {
  const std::string report = FTemp.Path() + "report.json";
  // Removing an earlier report makes a run that writes none give an empty object rather than stale
  // results.
  std::remove(report.c_str());
  const int code = Run("\"" + report + "\" " + Steps);
  if (ExitCode) *ExitCode = code;
  const std::string text = ReadFile(report);
  auto result = nlohmann::ordered_json::parse(text, nullptr, false);
  return result.is_object() ? result : nlohmann::ordered_json::object();
}

}  // namespace korva::test
