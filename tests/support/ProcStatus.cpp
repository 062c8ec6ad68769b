#include "support/ProcStatus.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/TempFolder.h"

namespace korva::test {

std::string ProcStatusField(pid_t Pid, const std::string& Name) {
  const std::string status = "\n" + ReadFile("/proc/" + std::to_string(Pid) + "/status");
  const std::string key = "\n" + Name + ":\t";
  const size_t at = status.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return status.substr(from, status.find('\n', from) - from);
}

size_t StatusKiB(pid_t Pid, const std::string& Name) {
  const std::string field = ProcStatusField(Pid, Name);  // "   34816 kB"
  try {
    return field.empty() ? 0 : std::stoul(field);
  } catch (const std::exception&) {
    return 0;
  }
}

size_t ResidentKiB(pid_t Pid) { return StatusKiB(Pid, "VmRSS"); }

std::vector<TThreadName> ThreadNames(pid_t Pid) {
  std::vector<TThreadName> threads;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(Pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name)) continue;  // ended meanwhile
    try {
      threads.push_back({static_cast<pid_t>(std::stol(task.path().filename().string())), name});
    } catch (const std::exception&) {
    }
  }
  std::sort(threads.begin(), threads.end(), [](const TThreadName& a, const TThreadName& b) { return a.Id < b.Id; });
  return threads;
}

}  // namespace korva::test
