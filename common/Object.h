// The root of the system's classes and exceptions.
//
// TObject gives every object a class name as the logs and error files show it: the C++
// class name without its namespace, nested classes joined by a point
// ("TLoggerManager.TLoggerThread"). Components log with themselves as sender and the
// logger derives the file prefix from that name.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace korva {

// The class name of a C++ type as the system reports it.
std::string ClassNameOf(const std::type_info& type);

class TObject {
 public:
  virtual ~TObject() = default;
  // Overridable where a class must report a fixed name.
  virtual std::string ClassName() const { return ClassNameOf(typeid(*this)); }
};

// Failures inside a component. `Message` is the text component boundaries log as the
// reason.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
  std::string Message() const { return what(); }
};

// The text of a caught exception, as boundaries log it as the reason: what() of a
// std::exception, "Unknown exception" for anything else. Read it before the code that
// raised it may go (a plug-in module being unloaded).
std::string ExceptionReason(const std::exception_ptr& Error);

}  // namespace korva
