// Published methods: methods of a class that configuration may call by name, with
// arguments converted from text (the scheduled tasks name the housekeeping actions this
// way).
//
// A class publishes its methods once, in a static table registered under its C++ type
// (TMethodRegistry::Register, usually from a static initialiser of its own file), naming
// its base when the base publishes methods too. FindMethod looks a name up ignoring case,
// in the object's own class first, then its bases.
//
// Threads: register during static initialisation or start-up; lookups from any thread
// afterwards (the registry's lock guards the table either way).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <typeindex>
#include <variant>
#include <vector>

#include "common/Object.h"

namespace korva {

// The kind of a parameter, which decides how its text becomes an argument.
enum class TParamKind { pkInteger, pkInt64, pkFloat, pkChar, pkEnumeration, pkString, pkOther };

// One argument: none (the text gave no value), a 32-bit integer, a Boolean, a character
// or a text.
using TMethodArgument = std::variant<std::monostate, int32_t, bool, char, std::string>;

struct TMethodParam {
  std::string Name;
  TParamKind Kind;
};

struct TPublishedMethod {
  std::string Name;
  std::vector<TMethodParam> Params;
  // Calls the method on Target (an object of the publishing class) with one argument per
  // parameter; throws Exception when an argument does not fit its parameter.
  std::function<void(TObject& Target, const std::vector<TMethodArgument>& Arguments)> Invoke;
};

// The argument a parameter of Kind takes from Text: integer kinds (and floating point)
// read the text as a 32-bit integer (throws "'<text>' is not a valid integer value");
// a character takes the first byte (none when empty); an enumeration takes an integer,
// else a Boolean ("true"/"false", any case), else none; a text takes the text; other
// kinds take none.
TMethodArgument ConvertArgument(TParamKind Kind, const std::string& Text);

namespace detail {

template <class A>
constexpr TParamKind KindOf() {
  if constexpr (std::is_same_v<A, bool> || std::is_enum_v<A>) return TParamKind::pkEnumeration;
  else if constexpr (std::is_same_v<A, char>) return TParamKind::pkChar;
  else if constexpr (std::is_same_v<A, int64_t>) return TParamKind::pkInt64;
  else if constexpr (std::is_integral_v<A>) return TParamKind::pkInteger;
  else if constexpr (std::is_floating_point_v<A>) return TParamKind::pkFloat;
  else if constexpr (std::is_same_v<A, std::string>) return TParamKind::pkString;
  else return TParamKind::pkOther;
}

[[noreturn]] void ThrowInvalidArgument(const std::string& Method, const std::string& Param);

template <class A>
A ArgumentAs(const TMethodArgument& Argument, const std::string& Method, const std::string& Param) {
  if constexpr (std::is_arithmetic_v<A> && !std::is_same_v<A, bool>) {
    if (const auto* value = std::get_if<int32_t>(&Argument)) return static_cast<A>(*value);
    if constexpr (std::is_same_v<A, char>)
      if (const auto* value = std::get_if<char>(&Argument)) return *value;
  } else if constexpr (std::is_same_v<A, bool>) {
    if (const auto* value = std::get_if<bool>(&Argument)) return *value;
    if (const auto* value = std::get_if<int32_t>(&Argument)) return *value != 0;
  } else if constexpr (std::is_enum_v<A>) {
    if (const auto* value = std::get_if<int32_t>(&Argument)) return static_cast<A>(*value);
    if (const auto* value = std::get_if<bool>(&Argument)) return static_cast<A>(*value ? 1 : 0);
  } else if constexpr (std::is_same_v<A, std::string>) {
    if (const auto* value = std::get_if<std::string>(&Argument)) return *value;
  }
  ThrowInvalidArgument(Method, Param);
}

}  // namespace detail

// A published method from a member function: Publish("BackupLogFiles", {"HistoryLength"},
// &TTaskSchedulerController::BackupLogFiles), one name per parameter (else it throws).
// Parameters are taken by value; the result, if any, is ignored.
template <class C, class R, class... A>
TPublishedMethod Publish(std::string Name, std::vector<std::string> ParamNames, R (C::*Method)(A...)) {
  if (ParamNames.size() != sizeof...(A)) throw Exception("Parameter names do not match method " + Name);
  TPublishedMethod published;
  published.Name = Name;
  [[maybe_unused]] size_t i = 0;
  ((published.Params.push_back({ParamNames[i], detail::KindOf<std::decay_t<A>>()}), ++i), ...);
  published.Invoke = [Name, ParamNames, Method](TObject& Target, const std::vector<TMethodArgument>& Arguments) {
    if (Arguments.size() != sizeof...(A)) throw Exception("Wrong number of arguments for method " + Name);
    C& target = dynamic_cast<C&>(Target);
    size_t index = 0;
    [[maybe_unused]] auto next = [&](auto tag) {
      using Arg = typename decltype(tag)::type;
      const size_t at = index++;
      return detail::ArgumentAs<Arg>(Arguments[at], Name, ParamNames[at]);
    };
    // Braced initialisation evaluates the arguments left to right.
    std::apply([&](auto&&... values) { (target.*Method)(values...); },
               std::tuple<std::decay_t<A>...>{next(std::type_identity<std::decay_t<A>>{})...});
  };
  return published;
}

class TMethodRegistry {
 public:
  static TMethodRegistry& Default();

  // Publishes Methods for Class. Parent, when given, is a base class whose published
  // methods Class inherits. Each class registers once.
  void Register(const std::type_info& Class, std::vector<TPublishedMethod> Methods,
                const std::type_info* Parent = nullptr);
  // The method named Name (ignoring case) of Target's class or its registered bases;
  // null when there is none. The result stays valid for the program's life.
  const TPublishedMethod* FindMethod(const TObject& Target, const std::string& Name) const;

 private:
  struct TClassMethods {
    std::vector<TPublishedMethod> Methods;
    const std::type_info* Parent = nullptr;
  };
  mutable std::mutex FLock;  // guards FClasses
  std::map<std::type_index, TClassMethods> FClasses;
};

}  // namespace korva
