/*
 * Reads process facts from Linux /proc for tests: status fields, processes matched by executable
 * or command line, thread names and their current system call, and the rows of /proc/net/tcp and
 * tcp6. ListeningPorts links a process's socket descriptors to listening rows by inode.
 * ServerReceiveQueue finds one connection's unread byte count. EndProcess kills a process through
 * a pidfd and waits for it to end.
 */
#include "support/ProcStatus.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "support/TempFolder.h"

namespace korva::test {

std::string ProcStatusField(pid_t Pid, const std::string& Name) {
  // Putting a newline before both the text and the key matches only a whole field name at the
  // start of a line. A field that is not found gives an empty string.
  const std::string status = "\n" + ReadFile("/proc/" + std::to_string(Pid) + "/status");
  const std::string key = "\n" + Name + ":\t";
  const size_t at = status.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  // On a last line with no newline, find gives npos and substr takes the rest.
  return status.substr(from, status.find('\n', from) - from);
}

size_t StatusKiB(pid_t Pid, const std::string& Name) {
  const std::string field = ProcStatusField(Pid, Name);  // "   34816 kB"
  try {
    // stoul skips leading blanks and stops at " kB", so "   34816 kB" gives 34816. An empty or
    // unparsable field gives 0.
    return field.empty() ? 0 : std::stoul(field);
  } catch (const std::exception&) {
    return 0;
  }
}

size_t ResidentKiB(pid_t Pid) { return StatusKiB(Pid, "VmRSS"); }

namespace {

// The processes of /proc other than this one that Matches picks.
std::vector<pid_t> ProcessesWhere(const std::function<bool(const std::string& Folder)>& Matches) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names are processes; entries such as "self" or "net" are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid != getpid() && Matches(entry.path().string())) found.push_back(pid);
  }
  return found;
}

}  // namespace

std::vector<pid_t> ProcessesRunning(const std::string& Program) {
  std::error_code ec;
  // weakly_canonical makes Program comparable with the resolved absolute path that the exe link
  // holds.
  const std::filesystem::path program = std::filesystem::weakly_canonical(Program, ec);
  return ProcessesWhere([&](const std::string& Folder) {
    std::error_code error;
    return std::filesystem::read_symlink(Folder + "/exe", error) == program;
  });
}

std::vector<pid_t> ProcessesNaming(const std::string& Word) {
  return ProcessesWhere([&](const std::string& Folder) {
    const std::string words = ReadFile(Folder + "/cmdline");
    for (size_t from = 0; from < words.size();) {
      // A last argument with no trailing NUL ends at the string's size. An argument must equal
      // Word as a whole.
      const size_t end = std::min(words.find('\0', from), words.size());
      if (words.compare(from, end - from, Word) == 0) return true;
      from = end + 1;
    }
    return false;
  });
}

void EndProcess(pid_t Pid) {
  // The pidfd refers to this exact process, so the signal cannot reach a later process given the
  // same number. If no pidfd can be opened, the call returns at once.
  const int handle = static_cast<int>(syscall(SYS_pidfd_open, Pid, 0));
  if (handle < 0) return;
  if (syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0) == 0) {
    pollfd entry{handle, POLLIN, 0};
    // The pidfd becomes readable when the process has ended; the wait is capped at 5 seconds.
    poll(&entry, 1, 5000);
  }
  close(handle);
}

std::vector<TThreadName> ThreadNames(pid_t Pid) {
  std::vector<TThreadName> threads;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(Pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name)) continue;  // ended meanwhile
    try {
      // Task folders whose names are not numbers are skipped.
      threads.push_back({static_cast<pid_t>(std::stol(task.path().filename().string())), name});
    } catch (const std::exception&) {
    }
  }
  // Sorted by thread id, because directory order is unspecified.
  std::sort(threads.begin(), threads.end(), [](const TThreadName& a, const TThreadName& b) { return a.Id < b.Id; });
  return threads;
}

bool ThreadWaitsInSyscall(pid_t Pid, const std::string& Name, long Number) {
  for (const TThreadName& thread : ThreadNames(Pid)) {
    if (thread.Name != Name) continue;
    // The call's number first, then its arguments; "running" while the thread runs.
    std::ifstream call("/proc/" + std::to_string(Pid) + "/task/" + std::to_string(thread.Id) + "/syscall");
    long number = -1;
    // A running thread shows "running", which fails the number parse and so never matches.
    if (call >> number && number == Number) return true;
  }
  return false;
}

std::vector<TTcpSocket> TcpSockets() {
  const auto port = [](const std::string& Address) {
    // Addresses are hex "ADDR:PORT", and the port is the hex after the colon, so "0100007F:1F90"
    // gives 8080.
    return static_cast<uint16_t>(std::stoul(Address.substr(Address.find(':') + 1), nullptr, 16));
  };
  std::vector<TTcpSocket> sockets;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, remote, queues, timer, retransmits, uid, timeout;
      TTcpSocket socket;
      // Rows missing the first five fields are skipped. Later fields may be absent, which leaves
      // Inode empty.
      if (!(fields >> slot >> socket.Local >> remote >> socket.State >> queues)) continue;
      fields >> timer >> retransmits >> uid >> timeout >> socket.Inode;
      socket.LocalPort = port(socket.Local);
      socket.RemotePort = port(remote);
      // The queues field is "tx:rx" in hex; the part after the colon is the receive queue.
      socket.ReceiveQueue = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
      sockets.push_back(std::move(socket));
    }
  }
  return sockets;
}

std::set<uint16_t> ListeningPorts(pid_t Pid) {
  std::set<std::string> inodes;
  const std::string fds = "/proc/" + std::to_string(Pid) + "/fd";
  // No error_code is passed here, so a process that is gone makes directory_iterator throw.
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    // A socket link reads "socket:[12345]"; the inode lies between the 8-character prefix and the
    // closing bracket.
    if (!error && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<uint16_t> ports;
  for (const TTcpSocket& socket : TcpSockets())
    if (socket.State == "0A" && inodes.contains(socket.Inode)) ports.insert(socket.LocalPort);
  return ports;
}

std::optional<size_t> ServerReceiveQueue(uint16_t ServerPort, uint16_t ClientPort) {
  for (const TTcpSocket& socket : TcpSockets())
    if (socket.LocalPort == ServerPort && socket.RemotePort == ClientPort) return socket.ReceiveQueue;
  return std::nullopt;
}

}  // namespace korva::test
