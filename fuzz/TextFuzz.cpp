// The text helpers every input passes through: code page and UTF-8/UTF-16 conversions,
// Base64 and the setting cipher, JSON text (strict and lenient), number and name=value readers, file masks.
// Besides crashes, it checks the round trips the rest of the system relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/Cipher.h"
#include "common/JsonText.h"
#include "common/Object.h"
#include "common/TextUtils.h"
#include "common/platform/CodePage.h"
#include "intake/NumberText.h"

using namespace korva;

namespace {
void Require(bool Condition) {
  if (!Condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string bytes(reinterpret_cast<const char*>(Data), Size);

  const std::string utf8 = AnsiToUtf8(bytes);
  Require(IsValidUtf8(utf8));
  Require(Utf8ToAnsi(utf8) == bytes);
  const std::string repaired = ToValidUtf8(bytes);
  Require(IsValidUtf8(repaired));
  Require(Utf16ToUtf8(Utf8ToUtf16(repaired)) == repaired);
  Require(IsValidUtf8(bytes) == (FirstMalformedUtf8(bytes) == std::string::npos));

  Require(DecodeBase64(EncodeBase64(bytes, true)) == bytes);
  try {
    DecryptString(bytes);
  } catch (const Exception&) {
  }

  nlohmann::ordered_json value;
  if (ParseJsonText(bytes, value)) {
    nlohmann::ordered_json copy = value;  // recursive: must stay within the stack
    Require(copy.dump() == value.dump());
    // The reader builds what the library's own parser builds, repeated names included.
    Require(nlohmann::ordered_json::parse(bytes) == value);
  }
  // What the strict reader takes, the lenient one reads the same.
  nlohmann::ordered_json lenient;
  const bool relaxed = ParseLenientJsonText(bytes, lenient);
  if (!value.is_null()) Require(relaxed && lenient == value);

  const size_t split = bytes.find('\n');
  const std::string name = bytes.substr(0, split);
  const std::string rest = split == std::string::npos ? std::string() : bytes.substr(split + 1);
  MatchesMask(name, rest);
  int number = 0;
  TryStrToInt(name, number);
  Trim(bytes);
  const std::vector<std::string> lines{bytes, name + "=" + rest};
  ReadIntegerValue(lines, name, 0);
  ReadBoolValue(lines, name, false);
  double amount = 0;
  if (TryTextToFloat(name, ',', amount)) {
    try {  // documented refusals: infinities, NaN, amounts beyond 64 bits
      Require(TextToFloat(FormatFixed2(amount, '.'), '.') == TextToFloat(FormatFixed2(amount, ','), ','));
      TruncToHundredths(amount);
      RoundToHundredths(amount);
    } catch (const Exception&) {
    }
  }
  return 0;
}
