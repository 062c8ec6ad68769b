#include "support/ProcStatus.h"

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

size_t ResidentKiB(pid_t Pid) {
  const std::string field = ProcStatusField(Pid, "VmRSS");  // "   34816 kB"
  try {
    return field.empty() ? 0 : std::stoul(field);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace korva::test
