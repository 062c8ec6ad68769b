// A program installed beside the platform SDK stand-in inside a temporary folder, for
// tests that need a process in which the SDK is (or is not) available.
//
// Layout: <temp>/Platform/Apps/Program/ holds a copy of the program and, unless the
// variant is spNone, a copy of the stand-in as libPexalSDK.so; the program's shared data
// folder is therefore <temp>/Platform/Shared/. The stand-in's control, journal and
// commands files lie beside it (StubFiles.h). Everything goes with the temporary folder.
//
// The program is the SDK probe (SdkProbe.cpp) unless another is given: a test may also
// copy its own test program (ProgramFileName()) or the server there and run it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/TempFolder.h"

namespace korva::test {

enum class TStubVariant {
  spNone,       // no libPexalSDK.so beside the program
  spFull,       // the stand-in with its three exports
  spNoFactory,  // the stand-in without the factory export
};

class TStubProgramFolder {
 public:
  explicit TStubProgramFolder(TStubVariant Variant, const std::string& Program = ProbeProgram());

  // The temporary folder, the program's folder and the copied program.
  const std::string& Root() const { return FTemp.Path(); }
  const std::string& ProgramFolder() const { return FProgramFolder; }
  const std::string& Program() const { return FProgram; }
  // What GetSharedFolder gives inside the program when the SDK is available.
  std::string SharedFolder() const { return Root() + "Platform/Shared/"; }

  // Replaces the stand-in's control file.
  void WriteControl(const nlohmann::ordered_json& Control) const;
  // Hands the stand-in commands (one per element), replacing commands not yet taken.
  void WriteCommands(const std::vector<std::string>& Lines) const;
  // The journal's entries so far, in order.
  std::vector<nlohmann::ordered_json> Journal() const;
  // The journal entries whose "call" is Name.
  std::vector<nlohmann::ordered_json> Calls(const std::string& Name) const;
  // The names of the journal's calls, in order (the lines of fired callbacks left out).
  std::vector<std::string> CallNames() const;
  // The folder of a channel's content package, with a trailing delimiter.
  std::string ChannelFolder(const std::string& Channel) const { return FProgramFolder + "Channels/" + Channel + "/"; }

  // What the control's "StoreInformation" gives: Code as the store code.
  static nlohmann::ordered_json StoreInformation(const std::string& Code) {
    return {{"StoreDetails", {{"Code", Code}}}};
  }

  // Runs the program with a command line (split without a shell) and waits at most
  // TimeoutMs. Its exit code, or -1 when it did not start or had to be killed.
  int Run(const std::string& Arguments, uint32_t TimeoutMs = 30000) const;
  // Runs the probe with Steps and returns its report (an empty object when it wrote none).
  nlohmann::ordered_json RunProbe(const std::string& Steps, int* ExitCode = nullptr) const;

  // The built probe, stand-in and no-factory stand-in.
  static std::string ProbeProgram();
  static std::string StubLibrary(TStubVariant Variant);

 private:
  TempFolder FTemp;
  std::string FProgramFolder;
  std::string FProgram;
};

}  // namespace korva::test
