// KorvaServer: the server program. It sets up the logger under the data folder, creates
// the main window (the object behind the main loop), runs the loop on the main thread
// until SIGTERM or SIGINT, and then releases the server's components in a fixed order.
//
// Signals: SIGTERM, SIGINT end the program (without the stop sequence); SIGHUP restarts
// the server with the plug-ins configured again; SIGUSR1 starts it (restarts it when its
// start was incomplete); SIGUSR2 stops it.
// Exit codes: 0 after SIGTERM/SIGINT (and when the platform stops the program); 1 when the
// program cannot run (its own path cannot be read, another server holds its data folder,
// it cannot write its Logs or Data folder, its settings cannot be loaded or read, or an unexpected failure at start-up); 2 when the platform SDK refused to initialise the
// application.
//
// Platform mode (the platform SDK library beside the program hands out its interface):
// the platform service (TPexalController) is made before the main window, the server
// starts without switches, and at the end the SDK is destroyed before the components go.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/BuildStamp.h"
#include "common/LoggerManager.h"
#include "common/platform/Memory.h"
#include "common/MessageThread.h"
#include "common/Singleton.h"
#include "common/Utilities.h"
#include "common/platform/DescriptorLimit.h"
#include "common/platform/FileSystem.h"
#include "common/platform/FolderLock.h"
#include "common/platform/HostLoop.h"
#include "common/platform/Paths.h"
#include "common/platform/ThreadName.h"
#include "server/DMPluginManager.h"
#include "server/PexalController.h"
#include "server/frmMain.h"

using namespace korva;

namespace {

constexpr int ExitOK = 0;
constexpr int ExitCannotRun = 1;
constexpr int ExitPlatformRefused = 2;
// However long a component or a plug-in holds up the end (a handler or a stop that never
// returns), the process ends this long after the end began: the bounded waits of the end
// have written what they could by then (ProgramEndBoundMs), and nothing else is owed.
constexpr uint32_t ProgramEndLimitMs = 5000;
// Where the program logs what it found at start, before the main window exists.
constexpr char kStartPrefix[] = "KorvaServer_";

std::string SignalName(int Signal) {
  switch (Signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    case SIGUSR1: return "SIGUSR1";
    case SIGUSR2: return "SIGUSR2";
    default: return std::to_string(Signal);
  }
}

void HandleSignal(TfrmMain& Form, int Signal) {
  CurrentLoggerManager()->LogInfo(&Form, "Signal " + SignalName(Signal) + " received.");
  switch (Signal) {
    case SIGTERM:
    case SIGINT:
      Form.actExitExecute();
      break;
    case SIGHUP:
      Form.PostMessage(WM_SERVER_CONTROL, ServerControlRestartReconfigure, 0);
      break;
    case SIGUSR1:
      Form.actStartServerExecute();
      break;
    case SIGUSR2:
      Form.actStopServerExecute();
      break;
    default:
      break;
  }
}

void LogDescriptorLimits(const TDescriptorLimits& Limits) {
  std::string text = "Open file limit: soft " + std::to_string(Limits.SoftBefore) + ", hard " + std::to_string(Limits.Hard);
  if (Limits.Soft != Limits.SoftBefore)
    text += "; soft limit raised to " + std::to_string(Limits.Soft);
  else if (Limits.Soft < Limits.Hard)
    text += "; the soft limit could not be raised";
  CurrentLoggerManager()->LogInfo(kStartPrefix, text);
}

// Where the program was started from, for a message: its path as given, made absolute
// against the working folder (which the system still gives where /proc/self/exe cannot).
std::string StartedAs(const char* Argument) {
  const std::string program = Argument ? Argument : "";
  if (program.find('/') == std::string::npos || program.front() == '/') return program;
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::current_path(ec);
  return ec ? program : (folder / program).lexically_normal().string();
}

// Every folder the server uses is found from its own path: without it, it cannot run
// (nothing may fall back to the working folder).
bool ProgramPathKnown(const char* Argument) {
  const std::string problem = ProgramFileNameError();
  if (problem.empty()) return true;
  const std::string started = StartedAs(Argument);
  std::cerr << "KorvaServer: cannot run: its own path cannot be read from /proc/self/exe (" << problem
            << "). Started as " << started << " (" << started.size()
            << " bytes); the program's path must be shorter than 4,096 bytes." << std::endl;
  return false;
}

// One server per data folder: false when another server holds the folder's lock (said on
// stderr). A lock file the program may not write is locked read-only (told on stderr). A
// lock that cannot be taken at all (no lock file and a folder the program may not write)
// is told on stderr too, and the server runs as it would without the lock.
bool LockDataFolder(TFolderLock& Lock, const std::string& Folder) {
  if (Lock.Acquire(Folder)) {
    if (Lock.ReadOnly())
      std::cerr << "KorvaServer: the lock file " << Folder << FolderLockFileName << " cannot be written ("
                << Lock.WriteProblem() << "): the data folder is locked through a read-only descriptor, and the file "
                << "keeps no pid." << std::endl;
    return true;
  }
  if (!Lock.HeldElsewhere()) {
    std::cerr << "KorvaServer: the data folder " << Folder << " cannot be locked (" << Lock.Problem()
              << "); nothing keeps a second server off it." << std::endl;
    return true;
  }
  const std::string holder = Lock.Holder() > 0 ? "pid " + std::to_string(Lock.Holder()) : "a pid not yet written";
  std::cerr << "KorvaServer: cannot run: the data folder " << Folder << " is in use by another server (" << holder
            << ", which holds " << Folder << FolderLockFileName << ")." << std::endl;
  return false;
}

// The folders a running server writes: its logs, and its documents and store. A server
// that cannot write them would take orders without a trace and keep no readings while it
// looks started: it does not run, and says which folder and why.
bool DataFoldersWritable(const std::string& DataFolder) {
  for (const char* name : {"Logs", "Data"}) {
    const std::string folder = DataFolder + name;
    const std::string problem = FolderWriteProblem(folder);
    if (problem.empty()) continue;
    std::cerr << "KorvaServer: cannot run: the data folder " << folder << " cannot be written (" << problem
              << "). Give the service user write permission on it." << std::endl;
    return false;
  }
  return true;
}

// The end of the program: the module's singletons go in their fixed order (components,
// services, logger), so each finishes its work: the order listener writes the documents
// it acknowledged, the logger writes what is queued.
void ReleaseComponents() { ReleaseModuleSingletons(); }

constexpr char kEndTooLong[] = "KorvaServer: the end of the program took longer than 5000 ms; the process ends now\n";

[[noreturn]] void EndNow() {
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kEndTooLong, sizeof kEndTooLong - 1);
  _exit(ExitOK);
}

extern "C" void EndNowOnAlarm(int) { EndNow(); }

// Ends the process ProgramEndLimitMs from now, unless it has ended by then, with a line on
// stderr (the logger may be what holds the end up). Without a thread to spare (an
// address-space or thread limit reached), the system's alarm signal takes the watch over:
// the end is bounded and exits 0 all the same.
void WatchProgramEnd() {
  try {
    std::thread([] {
      SetCurrentThreadName("end-watch");
      std::this_thread::sleep_for(std::chrono::milliseconds(ProgramEndLimitMs));
      EndNow();
    }).detach();
    return;
  } catch (const std::exception&) {
    static constexpr char text[] = "KorvaServer: the end-watch thread could not start; an alarm bounds the end instead\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text, sizeof text - 1);
  }
  struct sigaction action {};
  action.sa_handler = EndNowOnAlarm;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
  alarm((ProgramEndLimitMs + 999) / 1000);
}

int RunServer(const std::vector<std::string>& Arguments) {
  THostLoop loop;
  TfrmMain form(loop, Arguments);
  loop.HandleSignals({SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2},
                     [&form](int Signal) { HandleSignal(form, Signal); });
  loop.SetExceptionHandler([&form](const std::exception& e) {
    CurrentLoggerManager()->LogException(&form, e);
    std::cerr << "KorvaServer: " << e.what() << std::endl;
  });
  try {
    form.FormCreate();
  } catch (const std::exception& e) {
    const std::string text = std::string("KorvaServer cannot start. Reason : ") + e.what();
    CurrentLoggerManager()->LogError(&form, text);
    std::cerr << "KorvaServer: " << text << std::endl;
    return ExitCannotRun;
  }
  // Made after the window, gone before it: the plug-ins are stopped and unloaded while
  // the window and the server's components still exist.
  TPluginManagerServices services = ServerPluginManagerServices();
  services.BuildStamp = korva_build_stamp;  // modules of another build are not loaded
  TDMPluginManager plugins(&form, std::move(services));
  form.SetPluginManager(&plugins);
  if (!form.PlatformMode()) loop.Post([&form] { form.FormShow(); });
  // The platform service asks the window for restarts from the SDK's threads, as long as
  // the window exists.
  if (TPexalController* service = SDKControllerObject())
    service->SetServerControl([&form](uintptr_t WParam) { form.PostMessage(WM_SERVER_CONTROL, WParam, 0); });
  loop.Run();
  // From here the plug-ins stop and the components go: all of it within one bound.
  BeginProgramEnd();
  WatchProgramEnd();
  if (TPexalController* service = SDKControllerObject()) service->SetServerControl(nullptr);
  return ExitOK;
}

}  // namespace

// The host's own logger end, as every deliverable offers it (ReleaseThreadPool comes with
// the thread pool).
extern "C" __attribute__((visibility("default"))) void ReleaseLoggerManager() { ReleaseCurrentLoggerManager(); }

int main(int argc, char** argv) {
  if (!ProgramPathKnown(argc > 0 ? argv[0] : nullptr)) return ExitCannotRun;
  // Held to the process's end: taken before anything is written into the folder.
  TFolderLock folderLock;
  try {
    if (!LockDataFolder(folderLock, GetSharedFolder())) return ExitCannotRun;
    if (!DataFoldersWritable(GetSharedFolder())) return ExitCannotRun;
  } catch (const std::exception& e) {
    std::cerr << "KorvaServer: unexpected failure: " << e.what() << std::endl;
    return ExitCannotRun;
  }
  KeepLargeBlocksApart();  // a large document's memory goes back once it is freed
  BoundMallocArenas();     // and a burst over many threads leaves no arena per thread behind
  signal(SIGPIPE, SIG_IGN);
  // A file size limit makes a write fail (as a full disk does) instead of ending the program.
  signal(SIGXFSZ, SIG_IGN);
  // Every connection holds a descriptor: the usual soft limit (1024) is far below what the
  // POS listener and the displays may hold together.
  const TDescriptorLimits limits = RaiseDescriptorLimit();
  int exitCode = ExitCannotRun;
  try {
    CurrentLoggerManager()->SetRootPath(GetSharedFolder());
    LogDescriptorLimits(limits);
    // Platform mode: the platform service comes first, before any component reads its
    // settings; the SDK refusing the application ends the program.
    if (!CreateSDKController()) {
      std::cerr << "KorvaServer: the platform SDK refused initialisation." << std::endl;
      exitCode = ExitPlatformRefused;
    } else {
      exitCode = RunServer(std::vector<std::string>(argv + 1, argv + argc));
    }
  } catch (const std::exception& e) {
    std::cerr << "KorvaServer: unexpected failure: " << e.what() << std::endl;
    try {
      CurrentLoggerManager()->LogError("KorvaServer_", std::string("Unexpected failure : ") + e.what());
    } catch (...) {
    }
  }
  try {
    FinalizeSDKController();
  } catch (...) {
  }
  ReleaseComponents();
  return exitCode;
}
