// The command line of a driver program: "--name value" pairs, and "--name" switches,
// read into the fields a table names. A name the table does not know, a missing value or
// one that is not wholly a number of the field's kind ends the program with the error,
// the driver's usage text and exit code 2. Header-only: each driver is a program of its own.
//
//   TOptions options;
//   ReadDriverOptions(argc, argv, 1, {{"--copies", &options.Copies}, {"--rate", &options.Rate}}, kUsage);
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

namespace korva::bench {

struct TDriverOption {
  // A bool is a switch (no value, sets true); a vector collects every value given.
  using TField = std::variant<bool*, int*, long*, uint16_t*, double*, std::string*, std::vector<std::string>*>;
  std::string Name;
  TField Field;
};

[[noreturn]] inline void DriverUsage(const std::string& Error, const std::string& Usage) {
  std::cerr << Error << "\n" << Usage;
  std::exit(2);
}

namespace detail {

template <typename T>
bool ReadNumber(const std::string& Text, T& Value) {
  const char* end = Text.data() + Text.size();
  const auto [at, error] = std::from_chars(Text.data(), end, Value);
  return error == std::errc() && at == end && !Text.empty();
}

inline bool ReadValue(const std::string& Text, TDriverOption::TField Field) {
  return std::visit(
      [&Text](auto* Target) {
        using T = std::remove_pointer_t<decltype(Target)>;
        if constexpr (std::is_same_v<T, bool>) {
          return false;  // a switch takes no value
        } else if constexpr (std::is_same_v<T, std::string>) {
          *Target = Text;
          return true;
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          Target->push_back(Text);
          return true;
        } else if constexpr (std::is_same_v<T, double>) {
          char* end = nullptr;
          *Target = std::strtod(Text.c_str(), &end);
          return !Text.empty() && end == Text.c_str() + Text.size();
        } else {
          return ReadNumber(Text, *Target);
        }
      },
      Field);
}

}  // namespace detail

// argv[1], the mode of a driver that runs one of Modes; ends the program with the usage
// text when it names none of them.
inline std::string ReadDriverMode(int argc, char** argv, const std::vector<std::string>& Modes,
                                  const std::string& Usage) {
  if (argc < 2) DriverUsage("no mode given", Usage);
  const std::string mode = argv[1];
  for (const std::string& known : Modes)
    if (known == mode) return mode;
  DriverUsage("unknown mode " + mode, Usage);
}

// What a driver's main returns: Body's exit code, or 1 after "<Name>: <what went wrong>"
// on standard error when it throws.
//
//   int main(int argc, char** argv) {
//     return RunDriver("OrderFloodDriver", [&] { return Run(ParseOptions(argc, argv)); });
//   }
template <typename TBody>
int RunDriver(const char* Name, TBody Body) {
  try {
    return Body();
  } catch (const std::exception& e) {
    std::cerr << Name << ": " << e.what() << "\n";
    return 1;
  }
}

// Reads argv[First..argc) into the fields of Table.
inline void ReadDriverOptions(int argc, char** argv, int First, const std::vector<TDriverOption>& Table,
                              const std::string& Usage) {
  for (int i = First; i < argc; ++i) {
    const std::string name = argv[i];
    const TDriverOption* option = nullptr;
    for (const TDriverOption& candidate : Table)
      if (candidate.Name == name) option = &candidate;
    if (!option) DriverUsage("unknown option " + name, Usage);
    if (bool* const* flag = std::get_if<bool*>(&option->Field)) {
      **flag = true;
      continue;
    }
    if (i + 1 >= argc) DriverUsage("missing value of " + name, Usage);
    const std::string value = argv[++i];
    if (!detail::ReadValue(value, option->Field)) DriverUsage("bad value of " + name + ": " + value, Usage);
  }
}

}  // namespace korva::bench
