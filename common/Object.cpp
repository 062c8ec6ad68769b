/*
 * Builds the class names the system reports from C++ type information, and turns a caught
 * exception into the reason text boundaries log.
 */
#include "common/Object.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace korva {

namespace {

void EraseAll(std::string& text, const std::string& part) {
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part))
    text.erase(pos, part.size());
}

}  // namespace

std::string ClassNameOf(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : type.name();
  EraseAll(name, "(anonymous namespace)::");
  EraseAll(name, "korva::");
  std::string result;
  result.reserve(name.size());
  // For example "korva::TLoggerManager::TLoggerThread" becomes "TLoggerManager.TLoggerThread".
  for (size_t i = 0; i < name.size(); ++i) {
    if (name.compare(i, 2, "::") == 0) {
      result += '.';
      ++i;
    } else {
      result += name[i];
    }
  }
  return result;
}

std::string ExceptionReason(const std::exception_ptr& Error) {
  try {
    // Rethrowing is the only way to reach the object an exception_ptr holds.
    std::rethrow_exception(Error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown exception";
  }
}

}  // namespace korva
