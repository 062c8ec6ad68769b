// Fields of /proc/<pid>/status, for tests and benchmarks that watch a process (its
// parent, its state, its resident memory), the names of its threads, and the processes
// that run a program.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korva::test {

// The text of field Name ("PPid", "State", "VmRSS") of process Pid, without the name and
// the tab after it; empty when the process or the field is gone.
std::string ProcStatusField(pid_t Pid, const std::string& Name);
// A field in KiB ("VmRSS", "RssAnon") of Pid; 0 when unknown.
size_t StatusKiB(pid_t Pid, const std::string& Name);
// Resident memory (VmRSS) of Pid in KiB; 0 when unknown.
size_t ResidentKiB(pid_t Pid);

// The processes (this one excluded) whose program file (/proc/<pid>/exe, resolved) is
// Program.
std::vector<pid_t> ProcessesRunning(const std::string& Program);
// The processes (this one excluded) that have Word as one word of their command line.
std::vector<pid_t> ProcessesNaming(const std::string& Word);
// Ends Pid with SIGKILL through a handle of it and waits up to 5 s for it to go.
void EndProcess(pid_t Pid);

struct TThreadName {
  pid_t Id;          // the thread's id; the process's own for its main thread
  std::string Name;  // /proc/<pid>/task/<tid>/comm without its line end
};
// The threads of Pid with their names, by id; empty when the process is gone. Threads
// that end while they are listed are left out.
std::vector<TThreadName> ThreadNames(pid_t Pid);
// True when the thread of Pid named Name waits in the system call Number (SYS_openat, ...)
// right now (/proc/<pid>/task/<tid>/syscall); false when it runs, waits in another call,
// or is not there.
bool ThreadWaitsInSyscall(pid_t Pid, const std::string& Name, long Number);

// One socket of the kernel's TCP tables (/proc/net/tcp, then /proc/net/tcp6).
struct TTcpSocket {
  std::string Local;         // address:port in the table's hex: "0100007F:1F90" is 127.0.0.1:8080
  uint16_t LocalPort = 0;
  uint16_t RemotePort = 0;
  std::string State;         // "0A": listening
  size_t ReceiveQueue = 0;   // the bytes received and not read yet
  std::string Inode;
};
// Every TCP socket the tables list, the IPv4 ones first.
std::vector<TTcpSocket> TcpSockets();
// The TCP ports process Pid listens on: its sockets' inodes looked up in the tables.
std::set<uint16_t> ListeningPorts(pid_t Pid);

// The server-side receive queue of the loopback connection between the server's port
// ServerPort and the client port ClientPort (from /proc/net/tcp and tcp6): the bytes the
// server has not read yet; empty when the connection is not listed.
std::optional<size_t> ServerReceiveQueue(uint16_t ServerPort, uint16_t ClientPort);

}  // namespace korva::test
