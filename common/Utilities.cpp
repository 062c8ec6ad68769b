#include "common/Utilities.h"

#include <elf.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "common/FileUtils.h"
#include "common/Interface.h"
#include "common/JsonText.h"
#include "common/Object.h"
#include "common/PexalSDK.h"
#include "common/platform/Clock.h"
#include "common/platform/CodePage.h"
#include "common/platform/Paths.h"
#include "common/platform/Process.h"

namespace korva {

namespace {

// The setting-value cipher's key and initialisation vector. Every deliverable compiles
// these same bytes, so a value encrypted by one decrypts in the others; changing them
// makes every stored encrypted setting unreadable.
constexpr unsigned char kCipherKey[32] = {
    0xEA, 0xD0, 0xBA, 0x70, 0x67, 0x21, 0x52, 0xD9, 0x55, 0x32, 0x1E, 0xE8, 0xB8, 0xB6, 0x71, 0xD0,
    0x67, 0x99, 0xEB, 0x06, 0x40, 0x47, 0x9C, 0x40, 0xE4, 0x73, 0x90, 0x04, 0xB6, 0xF6, 0x10, 0x50};
constexpr unsigned char kCipherIV[16] = {0x2B, 0x79, 0x9A, 0x68, 0xCE, 0x53, 0x58, 0x73,
                                         0x65, 0x81, 0xFE, 0x7C, 0xDE, 0xAB, 0x18, 0x8F};
constexpr size_t kAesBlock = 16;

// One AES-256-CBC pass without padding over whole blocks.
std::string AesCbc(const std::string& input, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  if (!ctx) throw std::bad_alloc();
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, kCipherKey, kCipherIV,
                        encrypt ? 1 : 0) != 1)
    throw Exception("AES initialisation failed");
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string output(input.size(), '\0');
  int written = 0;
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(output.data()), &written,
                       reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1)
    throw Exception("AES failed");
  int final = 0;
  if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(output.data()) + written,
                         &final) != 1)
    throw Exception("AES failed");
  output.resize(static_cast<size_t>(written + final));
  return output;
}

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Guards FLastTick and FLastStamp: the tick and the whole milliseconds (local time since
// 1899-12-30) of the last stamp handed out.
std::mutex FStampLock;
uint32_t FLastTick = 0;
int64_t FLastStamp = 0;

int64_t NowInMilliseconds() { return std::llround(Now() * MSecsPerDay); }

}  // namespace

std::string EncodeBase64(const std::string& Bytes, bool LineBreaks) {
  std::string out;
  out.reserve((Bytes.size() + 2) / 3 * 4 + Bytes.size() / 57 * 2);
  size_t lineLength = 0;
  auto put = [&](char c) {
    if (LineBreaks && lineLength == 76) {
      out += "\r\n";
      lineLength = 0;
    }
    out += c;
    ++lineLength;
  };
  const auto* data = reinterpret_cast<const unsigned char*>(Bytes.data());
  size_t i = 0;
  for (; i + 3 <= Bytes.size(); i += 3) {
    const uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    put(kBase64Alphabet[(n >> 18) & 63]);
    put(kBase64Alphabet[(n >> 12) & 63]);
    put(kBase64Alphabet[(n >> 6) & 63]);
    put(kBase64Alphabet[n & 63]);
  }
  const size_t rest = Bytes.size() - i;
  if (rest > 0) {
    const uint32_t n = (data[i] << 16) | (rest == 2 ? data[i + 1] << 8 : 0);
    put(kBase64Alphabet[(n >> 18) & 63]);
    put(kBase64Alphabet[(n >> 12) & 63]);
    put(rest == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=');
    put('=');
  }
  return out;
}

std::string DecodeBase64(const std::string& Text) {
  std::string out;
  out.reserve(Text.size() / 4 * 3);
  uint32_t bits = 0;
  int count = 0;
  for (const char c : Text) {
    if (c == '=') break;
    const int value = Base64Value(static_cast<unsigned char>(c));
    if (value < 0) continue;  // line breaks and other characters outside the alphabet
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

TDateTime UniqueTimeStamp() {
  std::lock_guard lock(FStampLock);
  // Wait for the tick to move on, and for the clock to leave the last stamp's millisecond
  // (the two clocks need not turn over together); both waits last at most a millisecond.
  // The stamp is the clock itself, never a value ahead of it.
  uint32_t tick = GetTickCount();
  int64_t now = NowInMilliseconds();
  while (tick == FLastTick || now == FLastStamp) {
    std::this_thread::yield();
    tick = GetTickCount();
    now = NowInMilliseconds();
  }
  FLastTick = tick;
  FLastStamp = now;
  return static_cast<double>(now) / MSecsPerDay;
}

std::string EncryptString(const std::string& Text) {
  std::string bytes = Utf8ToAnsi(Text);
  if (bytes.empty()) return {};
  bytes.resize((bytes.size() + kAesBlock - 1) / kAesBlock * kAesBlock, '\0');
  return EncodeBase64(AesCbc(bytes, true), true);
}

std::string DecryptString(const std::string& Text) {
  if (Text.empty()) return {};
  const std::string cipher = DecodeBase64(Text);
  if (cipher.size() % kAesBlock != 0) throw Exception("Invalid buffer size for decryption");
  return AnsiToUtf8(Trim(AesCbc(cipher, false)));
}

std::string ReadStringValue(const std::vector<std::string>& List, const std::string& Name,
                            const std::string& Default) {
  for (const std::string& line : List) {
    const size_t pos = line.find('=');
    if (pos == std::string::npos || !SameText(line.substr(0, pos), Name)) continue;
    const std::string value = line.substr(pos + 1);
    return value.empty() ? Default : value;
  }
  return Default;
}

namespace {

// A 32-bit integer in decimal, or hexadecimal after "$" or "0x"; hexadecimal values up to
// FFFFFFFF wrap into the negative range as the classic conversion does.
bool TryStrToInt32(const std::string& text, int& value) {
  size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  int base = 10;
  if (pos < text.size() && text[pos] == '$') {
    base = 16;
    ++pos;
  } else if (pos + 1 < text.size() && text[pos] == '0' && (text[pos + 1] | 0x20) == 'x') {
    base = 16;
    pos += 2;
  }
  if (pos == text.size()) return false;
  uint64_t magnitude = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && (c | 0x20) >= 'a' && (c | 0x20) <= 'f')
      digit = (c | 0x20) - 'a' + 10;
    else
      return false;
    magnitude = magnitude * base + static_cast<uint64_t>(digit);
    if (magnitude > 0xFFFFFFFFull) return false;
  }
  if (base == 10 && magnitude > (negative ? 0x80000000ull : 0x7FFFFFFFull)) return false;
  const auto bits = static_cast<uint32_t>(magnitude);
  value = static_cast<int>(negative ? 0u - bits : bits);
  return true;
}

}  // namespace

int ReadIntegerValue(const std::vector<std::string>& List, const std::string& Name, int Default) {
  int value = 0;
  return TryStrToInt32(ReadStringValue(List, Name, std::to_string(Default)), value) ? value
                                                                                    : Default;
}

bool ReadBoolValue(const std::vector<std::string>& List, const std::string& Name, bool Default) {
  const std::string text = ReadStringValue(List, Name, Default ? "1" : "0");
  return text == "1" || SameText(text, "true");
}

namespace {

// The name of the section that KORVA_FILE_VERSION fills.
constexpr char kVersionSection[] = ".korva_version";

template <class T>
bool ReadAt(std::ifstream& in, uint64_t offset, T* target, size_t count = 1) {
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(target), static_cast<std::streamsize>(sizeof(T) * count));
  return static_cast<bool>(in);
}

// The four parts stored in the version section of a 64-bit little-endian ELF file.
bool ReadVersionSection(const std::string& fileName, uint16_t (&parts)[4]) {
  std::ifstream in(fileName, std::ios::binary);
  Elf64_Ehdr header;
  if (!in || !ReadAt(in, 0, &header)) return false;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_shentsize != sizeof(Elf64_Shdr) ||
      header.e_shoff == 0 || header.e_shstrndx >= header.e_shnum)
    return false;
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!ReadAt(in, header.e_shoff, sections.data(), sections.size())) return false;
  const Elf64_Shdr& names = sections[header.e_shstrndx];
  if (names.sh_size > (1u << 20)) return false;
  std::string nameTable(names.sh_size, '\0');
  if (!ReadAt(in, names.sh_offset, nameTable.data(), nameTable.size())) return false;
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_name >= nameTable.size() ||
        std::strcmp(nameTable.c_str() + section.sh_name, kVersionSection) != 0)
      continue;
    return section.sh_type == SHT_PROGBITS && section.sh_size >= sizeof parts &&
           ReadAt(in, section.sh_offset, parts, 4);
  }
  return false;
}

}  // namespace

std::string GetFileVersionString(const std::string& FileName) {
  try {
    if (FileName.find_first_not_of(" \t") == std::string::npos || !FileExists(FileName)) return {};
    uint16_t parts[4];
    if (!ReadVersionSection(FileName, parts)) return {};
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
           std::to_string(parts[2]) + "." + std::to_string(parts[3]);
  } catch (...) {
    return {};
  }
}

std::string NewGUIDString() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw Exception("Cannot create a GUID");
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4: random
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  TGUID guid;
  guid.D1 = static_cast<uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
  guid.D2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  guid.D3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  std::memcpy(guid.D4, bytes + 8, 8);
  return guid.ToString();
}

std::string GetSharedFolder() {
  const std::string programFolder = ProgramFolder();
  if (!IsSDKAvailable()) return programFolder;
  std::string folder = ExcludeTrailingPathDelimiter(programFolder);
  for (int level = 0; level < 2; ++level) {
    const std::string parent = ExcludeTrailingPathDelimiter(ExtractFilePath(folder));
    if (parent.empty()) break;
    folder = parent;
  }
  return IncludeTrailingPathDelimiter(CombinePath(folder, "Shared"));
}

bool StartProcess(const std::string& FileName, const std::string& Arguments, bool /*Visible*/,
                  uint32_t WaitMilliseconds, uint32_t& ProcessId, uint32_t& ExitCode) {
  ProcessId = 0;
  try {
    if (FileName.empty()) return false;
    const std::string program = ExpandFileName(FileName);
    TProcess process;
    if (!process.Start(program, SplitCommandLine(Arguments), ExtractFilePath(program)))
      return false;
    ProcessId = static_cast<uint32_t>(process.Id());
    if (WaitMilliseconds == 0) return true;
    uint32_t code = 0;
    if (!process.Wait(WaitMilliseconds, code)) {
      process.Terminate();
      ProcessId = 0;
      return false;
    }
    ExitCode = code;
    return true;
  } catch (...) {
    ProcessId = 0;
    return false;
  }
}

namespace {

using json = nlohmann::ordered_json;

int XmlChildrenToJson(json& object, const pugi::xml_node& element);

// An attribute value that reads in full as strict JSON keeps its type; anything else
// (null included) is stored as its text.
int XmlAttributesToJson(json& object, const pugi::xml_node& element) {
  int count = 0;
  for (const pugi::xml_attribute& attribute : element.attributes()) {
    json value;
    if (!ParseJsonText(attribute.value(), value) || value.is_null()) value = attribute.value();
    object[attribute.name()] = std::move(value);
    ++count;
  }
  return count;
}

bool HasOnlyText(const pugi::xml_node& element) {
  const pugi::xml_node only = element.first_child();
  return only && !only.next_sibling() &&
         (only.type() == pugi::node_pcdata || only.type() == pugi::node_cdata);
}

size_t CountChildren(const pugi::xml_node& element, const char* name) {
  size_t count = 0;
  for ([[maybe_unused]] const pugi::xml_node& child : element.children(name)) ++count;
  return count;
}

int XmlChildrenToJson(json& object, const pugi::xml_node& element) {
  int count = 0;
  for (const pugi::xml_node& child : element.children()) {
    if (child.type() != pugi::node_element) continue;  // comments, stray text
    if (HasOnlyText(child)) {
      object[child.name()] = child.first_child().value();
      continue;
    }
    json member = json::object();
    count += XmlAttributesToJson(member, child);
    count += XmlChildrenToJson(member, child);
    const auto existing = object.find(child.name());
    if (existing != object.end()) {
      if (!existing->is_array()) *existing = json::array({std::move(*existing)});
      existing->push_back(std::move(member));
    } else if (CountChildren(element, child.name()) > 1) {
      json array = json::array();
      array.push_back(std::move(member));
      object[child.name()] = std::move(array);
    } else {
      object[child.name()] = std::move(member);
    }
  }
  return count;
}

}  // namespace

int XmlNodeToJson(nlohmann::ordered_json& Target, const pugi::xml_node& Node) {
  pugi::xml_node element = Node;
  if (element.type() == pugi::node_document)
    element =
        element.find_child([](const pugi::xml_node& n) { return n.type() == pugi::node_element; });
  if (element.type() != pugi::node_element) return 0;
  if (!Target.is_null() && !Target.is_object()) return 0;
  json object = json::object();
  const int count = XmlAttributesToJson(object, element) + XmlChildrenToJson(object, element);
  Target[element.name()] = std::move(object);
  return count;
}

}  // namespace korva
