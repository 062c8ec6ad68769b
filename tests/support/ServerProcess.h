// The real server program, run the way an operator runs it: TServerProcess installs
// KorvaServer with its shipped Config/ in a fresh temporary program folder (which is also
// its data folder: Logs/, Data/ appear there), writes free loopback ports into its
// settings, starts it, signals it and reads its logs and its standard error.
//
//   TServerProcess server;                   // ports chosen and written
//   server.SetSetting("External", "Processes", "Single", "0");
//   server.Start({"-autostart"});
//   ASSERT_TRUE(server.WaitLog("KorvaServer started."));
//   TPosClient pos; pos.Connect(server.PosPort());
//   server.Signal(SIGTERM);
//   int code; ASSERT_TRUE(server.WaitExit(code));
//
// Settings are edited before Start (the server reads them once). A program still
// running when the object goes is killed. Every wait is bounded by its timeout.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/TempFolder.h"

namespace korva::test {

// The server program this build made.
std::string ServerProgram();

// A TCP port on which nothing listens right now (bound and released), chosen at random
// below the kernel's ephemeral range, so that no client connection of a test running
// beside takes it before the server binds it.
uint16_t FreePort();
// True when a TCP connection to 127.0.0.1:Port is accepted.
bool Accepting(uint16_t Port);

class TServerProcess {
 public:
  TServerProcess();
  // The program installed in ProgramFolder (kept when a copy lies there already), its
  // data (logs) in DataFolder: the platform layout, where the data folder is the
  // platform's Shared folder. Both with a trailing delimiter.
  TServerProcess(const std::string& ProgramFolder, const std::string& DataFolder);
  ~TServerProcess();
  TServerProcess(const TServerProcess&) = delete;
  TServerProcess& operator=(const TServerProcess&) = delete;

  // The program folder, with a trailing delimiter.
  const std::string& Folder() const { return FProgramFolder; }
  // The data folder (Logs, Data, and Config in platform mode), with a trailing delimiter.
  const std::string& DataFolder() const { return FDataFolder; }
  std::string SettingsFile() const { return Folder() + "Config/settings.xml"; }
  uint16_t PosPort() const { return FPosPort; }
  uint16_t SoapPort() const { return FSoapPort; }

  // Writes one parameter of Config/settings.xml (creating configuration and section).
  void SetSetting(const std::string& Config, const std::string& Section, const std::string& Key,
                  const std::string& Value);
  // Replaces a parameter group with Lines (name, value).
  void SetSettingsGroup(const std::string& Config, const std::string& Section, const std::string& Group,
                        const std::vector<std::pair<std::string, std::string>>& Lines);
  // Puts a library into Plugins/ beside the program.
  void InstallPlugin(const std::string& Library);
  // Installs the REST POS module Library (TillGate), enabled on a free port, which it
  // returns.
  uint16_t InstallTillGate(const std::string& Library);
  // Starts the program with both its limits on open files at Limit (through prlimit), as
  // a host with a low limit would.
  void SetDescriptorLimit(size_t Limit) { FDescriptorLimit = Limit; }
  // Starts the program as a service user runs it, bound by file modes (through setpriv,
  // without root's right to override them): a file of mode 0444 or a folder of mode 0555
  // cannot be written.
  void SetFileModesEnforced() { FFileModesEnforced = true; }

  // Starts the program with Arguments; standard output and error go to files.
  void Start(const std::vector<std::string>& Arguments = {"-autostart"});
  pid_t Pid() const { return FPid; }
  void Signal(int Signal);
  // Waits for the program to end: true with its exit code (128 + the signal when a
  // signal ended it).
  bool WaitExit(int& ExitCode, std::chrono::milliseconds Timeout = kExpectedWithin);
  bool Running();
  // After WaitExit: whether the program ended with exit code Expected. Otherwise the
  // failure says how it ended (its exit code, or the signal that ended it) and gives the
  // last lines of its standard error (an abort's message, a sanitizer's report) and, when
  // it left a core file in its folder (ulimit -c) and gdb is installed, its threads'
  // stacks:  EXPECT_TRUE(server.ExitedWith(0));
  ::testing::AssertionResult ExitedWith(int Expected) const;

  // The logs of Prefix (every day) and waiting for a text in them.
  std::string Log(const std::string& Prefix = "frmMain_") const;
  bool WaitLog(const std::string& Text, const std::string& Prefix = "frmMain_",
               std::chrono::milliseconds Timeout = kExpectedWithin) const;
  // Waits until Text occurs Count times in the logs of Prefix.
  bool WaitLogCount(const std::string& Text, size_t Count, const std::string& Prefix = "frmMain_",
                    std::chrono::milliseconds Timeout = kExpectedWithin) const;
  std::string Stderr() const;
  bool WaitAccepting(uint16_t Port, std::chrono::milliseconds Timeout = kExpectedWithin) const;

 private:
  void Reap(int Status);

  TempFolder FFolder;
  std::string FProgramFolder;
  std::string FDataFolder;
  uint16_t FPosPort = 0;
  uint16_t FSoapPort = 0;
  std::string FProgram;  // the program file Start ran
  pid_t FPid = 0;
  int FHandle = -1;  // pidfd of FPid
  bool FEnded = false;
  int FExitCode = 0;
  int FEndSignal = 0;  // the signal that ended the program; 0 when it exited
  size_t FDescriptorLimit = 0;  // 0: inherited
  bool FFileModesEnforced = false;
};

// The number of times Text occurs in Content.
size_t CountOf(const std::string& Content, const std::string& Text);
// True when the Lines occur in Content in this order (others may lie between them).
bool InOrder(const std::string& Content, const std::vector<std::string>& Lines);

// Signals the server (SIGTERM by default) and expects it to end with exit code 0 (see
// ExitedWith).
void ExpectCleanExit(TServerProcess& Server, int Signal = SIGTERM);

}  // namespace korva::test
