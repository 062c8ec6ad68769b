/*
 * Runs the server program as a child process in a folder of its own and reports how it ended. The
 * constructor installs the program and its Config files, draws the POS and SOAP ports and writes
 * them into the settings. Start spawns the program and opens a pidfd handle, which Signal,
 * WaitExit and the destructor use. Reap records the end, and ExitedWith explains a wrong one with
 * the tail of standard error and any core file's stacks. FreePort draws ports below the ephemeral
 * range and reserves each one with a file lock shared across test processes.
 */
#include "support/ServerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include "common/XMLINIGroup.h"
#include "common/XmlINIFile.h"
#include "support/Command.h"
#include "support/LogFiles.h"

namespace korva::test {

namespace fs = std::filesystem;

namespace {

// Hard link when the file system allows it (fast, no copy of a large program), else copy.
void Install(const fs::path& Source, const fs::path& Target) {
  fs::create_directories(Target.parent_path());
  // An existing target is kept as it is, so installing the same file twice does nothing.
  if (fs::exists(Target)) return;
  std::error_code ec;
  // A hard link fails across file systems; the copy is the fallback.
  fs::create_hard_link(Source, Target, ec);
  if (ec) fs::copy_file(Source, Target, fs::copy_options::overwrite_existing);
}

int TcpSocket() {
  // SOCK_CLOEXEC keeps these probe sockets out of the spawned server.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  return fd;
}

// Ports the tests choose for their servers start here, above the well-known services.
constexpr int kLowestChosenPort = 10000;

// The first port of the kernel's ephemeral range (the one outgoing connections draw
// from); 0 when it cannot be read.
int EphemeralPortsFrom() {
  // The file holds the low and high bounds; only the low one is read.
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  // An unreadable file gives 0, which makes FreePort skip its own choice and let the kernel pick.
  return range >> low ? low : 0;
}

sockaddr_in Ipv4Address(uint32_t Host, uint16_t Port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(Port);
  address.sin_addr.s_addr = htonl(Host);
  return address;
}

// True when a socket can be bound to Port on every address right now.
bool Bindable(uint16_t Port) {
  const int fd = TcpSocket();
  const sockaddr_in address = Ipv4Address(INADDR_ANY, Port);
  // The socket is closed at once, so the test leaves the port free for the server.
  const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return bound;
}

// A port the kernel picks as free (from the ephemeral range).
uint16_t BindAnyPort() {
  const int fd = TcpSocket();
  // Port 0 asks the kernel to choose; getsockname then reads back which port it chose.
  sockaddr_in address = Ipv4Address(INADDR_ANY, 0);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

// How many of the latest ports this process drew stay reserved: long enough for the
// servers they were drawn for to bind them.
constexpr size_t kKeptReservations = 64;

// Reserves Port among the test processes of this machine (and against a second draw in
// this one): an exclusive lock on a file named after the port, held by this process.
// False when another holder has it. Called under FreePort's lock.
bool Reserve(uint16_t Port) {
  // The folder is made once per process and its errors are ignored; if it is missing, open fails
  // and the port counts as reserved.
  static const std::string folder = [] {
    const fs::path path = fs::temp_directory_path() / "korva-test-ports";
    std::error_code ec;
    fs::create_directories(path, ec);
    return path.string();
  }();
  // The open descriptors keep their locks, because flock is released only when its descriptor
  // closes.
  static std::deque<int> held;
  const int fd = open((folder + "/" + std::to_string(Port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;  // nothing to lock: the bind test alone decides
  // LOCK_NB fails at once when another open of the file holds the lock, whether in another process
  // or in this one.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  held.push_back(fd);
  // Past 64 reservations the oldest descriptor is closed, releasing its lock: the 65th reservation
  // frees the first.
  if (held.size() > kKeptReservations) {
    close(held.front());
    held.pop_front();
  }
  return true;
}

}  // namespace

std::string ServerProgram() { return KORVA_SERVER_PROGRAM; }

uint16_t FreePort() {
  // Below the kernel's ephemeral range no outgoing connection can take the port between
  // this choice and the server's bind: the clients of the tests running beside draw
  // their local ports from that range.
  static std::mutex lock;  // guards random and the reservations
  // Seeded once per process, so parallel test processes draw different sequences.
  static std::mt19937 random{std::random_device{}()};
  const int ephemeralLow = EphemeralPortsFrom();
  // Needs at least 1000 candidates; with a range starting at 32768, ports are drawn from 10000 to
  // 32767.
  if (ephemeralLow > kLowestChosenPort + 1000) {
    std::uniform_int_distribution<int> pick(kLowestChosenPort, ephemeralLow - 1);
    for (int attempt = 0; attempt < 1000; ++attempt) {
      uint16_t port = 0;
      {
        std::lock_guard guard(lock);
        port = static_cast<uint16_t>(pick(random));
        // The continue leaves the block, which releases the mutex, and it uses up one of the 1000
        // attempts.
        if (!Reserve(port)) continue;
      }
      // A reserved port that something else already binds is skipped, but its reservation stays
      // held.
      if (Bindable(port)) return port;
    }
  }
  return BindAnyPort();
}

bool Accepting(uint16_t Port) {
  const int fd = TcpSocket();
  const sockaddr_in address = Ipv4Address(INADDR_LOOPBACK, Port);
  // The connect succeeds only while something listens on the loopback port.
  const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// Empty folders mean the object's own temporary folder for the program, and the program folder for
// the data.
TServerProcess::TServerProcess() : TServerProcess(std::string(), std::string()) {}

TServerProcess::TServerProcess(const std::string& ProgramFolder, const std::string& DataFolder)
    : FProgramFolder(ProgramFolder.empty() ? FFolder.Path() : ProgramFolder),
      FDataFolder(DataFolder.empty() ? FProgramFolder : DataFolder) {
  const fs::path program = ServerProgram();
  Install(program, fs::path(Folder()) / program.filename());
  fs::create_directories(fs::path(Folder()) / "Config");
  // Every file of the built program's Config folder is copied, overwriting any earlier copies in a
  // reused folder.
  for (const auto& entry : fs::directory_iterator(program.parent_path() / "Config"))
    fs::copy_file(entry.path(), fs::path(Folder()) / "Config" / entry.path().filename(),
                  fs::copy_options::overwrite_existing);
  FPosPort = FreePort();
  // A second draw can repeat the first when both fall back to the kernel's choice, so it draws
  // again until they differ.
  do FSoapPort = FreePort();
  while (FSoapPort == FPosPort);
  SetSetting("OrderAdapter", "NP6Adapter", "ListeningPort", std::to_string(FPosPort));
  SetSetting("SensorManager", "SoapSensors", "ListeningPort", std::to_string(FSoapPort));
}

TServerProcess::~TServerProcess() {
  // A started process that was not reaped yet is killed through its handle and waited for, so no
  // child is left behind.
  if (FPid > 0 && !FEnded) {
    syscall(SYS_pidfd_send_signal, FHandle, SIGKILL, nullptr, 0);
    int code = 0;
    WaitExit(code);
  }
  if (FHandle >= 0) close(FHandle);
}

void TServerProcess::SetSetting(const std::string& Config, const std::string& Section, const std::string& Key,
                                const std::string& Value) {
  TXMLINIGroup settings;
  settings.LoadFile(SettingsFile());
  TXmlINIFile* config = settings.GetConfigByName(Config);
  if (!config) config = settings.AddNewConfiguration(Config);
  config->WriteString(Section, Key, Value);
  settings.Save();
}

void TServerProcess::SetSettingsGroup(const std::string& Config, const std::string& Section,
                                      const std::string& Group,
                                      const std::vector<std::pair<std::string, std::string>>& Lines) {
  TXMLINIGroup settings;
  settings.LoadFile(SettingsFile());
  TXmlINIFile* config = settings.GetConfigByName(Config);
  if (!config) config = settings.AddNewConfiguration(Config);
  std::vector<std::string> lines;
  for (const auto& [name, value] : Lines) lines.push_back(name + "=" + value);
  config->WriteStrings(Section, Group, lines);
  settings.Save();
}

void TServerProcess::InstallPlugin(const std::string& Library) {
  Install(Library, fs::path(Folder()) / "Plugins" / fs::path(Library).filename());
}

uint16_t TServerProcess::InstallTillGate(const std::string& Library) {
  const uint16_t port = FreePort();
  InstallPlugin(Library);
  SetSettingsGroup("PluginsAdapter", "Plugins", "RestPOSPlugin",
                   {{"Enabled", "1"}, {"ListeningPort", std::to_string(port)}});
  return port;
}

void TServerProcess::Start(const std::vector<std::string>& Arguments) {
  // One object starts the program at most once.
  if (FPid > 0) throw std::runtime_error("the server was started already");
  // FProgram is kept for gdb, which ExitedWith runs on a core file.
  const std::string program = FProgram = (fs::path(Folder()) / fs::path(ServerProgram()).filename()).string();
  std::vector<std::string> args;
  if (FFileModesEnforced)  // setpriv drops the capabilities and then becomes what follows
    args = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"};
  if (FDescriptorLimit > 0) {  // prlimit sets the limits and then becomes the program
    const std::string limit = std::to_string(FDescriptorLimit);
    // The wrappers chain: with both options and limit 64 the command is setpriv … --
    // /usr/bin/prlimit --nofile=64:64 -- program args.
    args.insert(args.end(), {"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit, "--"});
  }
  args.push_back(program);
  args.insert(args.end(), Arguments.begin(), Arguments.end());
  FPid = SpawnProgram(std::move(args), Folder() + "stdout.txt", Folder() + "stderr.txt", Folder());
  // The pidfd names this process even if its pid is reused later; a failed open leaves it
  // negative, and Signal then does nothing.
  FHandle = static_cast<int>(syscall(SYS_pidfd_open, FPid, 0));
}

void TServerProcess::Signal(int Signal) {
  if (FHandle >= 0 && !FEnded) syscall(SYS_pidfd_send_signal, FHandle, Signal, nullptr, 0);
}

bool TServerProcess::WaitExit(int& ExitCode, std::chrono::milliseconds Timeout) {
  if (FPid <= 0) return false;
  if (!FEnded) {
    pollfd entry{FHandle, POLLIN, 0};
    // The pidfd becomes readable when the process ends; a timeout returns false while it still
    // runs.
    if (poll(&entry, 1, static_cast<int>(Timeout.count())) <= 0) return false;
    int status = 0;
    // waitpid is retried after EINTR until it reaps the process.
    while (waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
    }
    Reap(status);
  }
  // Once ended, later calls return the recorded code without waiting.
  ExitCode = FExitCode;
  return true;
}

void TServerProcess::Reap(int Status) {
  FEnded = true;
  // A process killed by a signal gets 128 plus its number: SIGKILL (9) gives 137.
  FExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
  FEndSignal = WIFSIGNALED(Status) ? WTERMSIG(Status) : 0;
}

namespace {

// The last Count lines of Text.
std::string LastLines(const std::string& Text, size_t Count) {
  size_t at = Text.size();
  // A final line end is skipped, so it does not count as an empty last line.
  if (at > 0 && Text[at - 1] == '\n') --at;
  for (size_t lines = 0; at > 0 && lines < Count; ++lines) {
    const size_t newline = Text.rfind('\n', at - 1);
    at = newline == std::string::npos ? 0 : newline;
  }
  // For "a\nb\nc\n" and Count 2, at walks back from 5 to 3 to 1, giving "b\nc\n"; fewer lines than
  // Count give the whole text.
  return Text.substr(at == 0 ? 0 : at + 1);
}

}  // namespace

::testing::AssertionResult TServerProcess::ExitedWith(int Expected) const {
  // Only an end recorded by WaitExit or Running can be judged.
  if (!FEnded) return ::testing::AssertionFailure() << "the program has not ended (WaitExit first)";
  if (FExitCode == Expected) return ::testing::AssertionSuccess();
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  if (FEndSignal != 0)
    failure << "the program was ended by signal " << FEndSignal << " (" << strsignal(FEndSignal) << ")";
  else
    failure << "the program ended with exit code " << FExitCode;
  failure << ", not " << Expected << "; the last lines of its standard error:\n"
          << LastLines(Stderr(), 40);
  std::error_code error;
  // The error_code form makes an unreadable folder end the search quietly; only the first core
  // file found is examined.
  for (const auto& entry : fs::directory_iterator(Folder(), error)) {
    const std::string name = entry.path().filename().string();
    if (name != "core" && !name.starts_with("core.")) continue;
    if (!fs::exists("/usr/bin/gdb")) {
      failure << "\n(a core file lies in " << Folder() << "; gdb is not installed)";
      break;
    }
    const CommandResult stacks =
        RunCommand({"gdb", "-batch", "-nx", "-q", "-ex", "thread apply all bt", FProgram, entry.path().string()});
    std::istringstream lines(stacks.Output);
    std::string kept;
    for (std::string line; std::getline(lines, line);)
      if (!line.starts_with("[New LWP") && !line.starts_with("warning: ")) kept += line + "\n";
    failure << "\nthe threads' stacks in " << name << ":\n" << LastLines(kept, 400);
    break;
  }
  return failure;
}

bool TServerProcess::Running() {
  if (FPid <= 0 || FEnded) return false;
  int status = 0;
  // WNOHANG reaps an ended process without blocking; 0 means it still runs.
  if (waitpid(FPid, &status, WNOHANG) == FPid) {
    Reap(status);
    return false;
  }
  return true;
}

// Logs are read from the data folder, while standard error is read from Folder().
std::string TServerProcess::Log(const std::string& Prefix) const { return ReadLogFiles(DataFolder(), Prefix); }

bool TServerProcess::WaitLog(const std::string& Text, const std::string& Prefix,
                             std::chrono::milliseconds Timeout) const {
  return WaitForLogText(DataFolder(), Prefix, Text, Timeout);
}

bool TServerProcess::WaitLogCount(const std::string& Text, size_t Count, const std::string& Prefix,
                                  std::chrono::milliseconds Timeout) const {
  // The whole log is read and recounted on every check.
  return WaitFor([&] { return CountOf(Log(Prefix), Text) >= Count; }, Timeout);
}

std::string TServerProcess::Stderr() const { return ReadFile(Folder() + "stderr.txt"); }

bool TServerProcess::WaitAccepting(uint16_t Port, std::chrono::milliseconds Timeout) const {
  return WaitFor([&] { return Accepting(Port); }, Timeout);
}

size_t CountOf(const std::string& Content, const std::string& Text) {
  size_t count = 0;
  // Matches do not overlap: "aa" occurs twice in "aaaa".
  for (size_t at = Content.find(Text); at != std::string::npos; at = Content.find(Text, at + Text.size()))
    ++count;
  return count;
}

bool InOrder(const std::string& Content, const std::vector<std::string>& Lines) {
  size_t at = 0;
  for (const std::string& line : Lines) {
    // Each line is searched from the end of the previous match, so {"b", "a"} is found in "ba" but
    // {"a", "b"} is not.
    at = Content.find(line, at);
    if (at == std::string::npos) return false;
    at += line.size();
  }
  return true;
}

void ExpectCleanExit(TServerProcess& Server, int Signal) {
  Server.Signal(Signal);
  int code = -1;
  // A failed ASSERT returns from this helper only, not from the calling test; the exit code must
  // be 0 whatever Signal was.
  ASSERT_TRUE(Server.WaitExit(code));
  EXPECT_TRUE(Server.ExitedWith(0));
}

}  // namespace korva::test
