// A settings controller for tests: answers from a table of "Config/Section/Key" values
// (text) and groups (lines), and the call site's default for everything else.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/Interface.h"
#include "common/TextUtils.h"
#include "common/interfaces/ISettings.h"

namespace korva::test {

// Each value sits under the key C + "/" + S + "/" + K, so Set("Server/Http/Port", "8000") answers
// ReadInteger("Server", "Http", "Port", 80) with 8000. Values and groups are separate tables, so a
// path given to Set is not seen by ReadStrings.
class TFakeSettings final : public TInterfacedObject<Answers<ISettingsController>, ISettingsController> {
 public:
  void Set(const std::string& Path, const std::string& Value) {
    std::lock_guard lock(FLock);
    FValues[Path] = Value;
  }

  // The text comes back as set, even when empty; only an absent key gives Default.
  std::string ReadString(const std::string& C, const std::string& S, const std::string& K,
                         const std::string& Default) override {
    std::string value;
    return Find(C, S, K, value) ? value : Default;
  }
  int ReadInteger(const std::string& C, const std::string& S, const std::string& K, int Default) override {
    std::string text;
    int value = 0;
    // Default both when the key is absent and when TryStrToInt does not accept the stored text.
    return Find(C, S, K, text) && TryStrToInt(text, value) ? value : Default;
  }
  double ReadFloat(const std::string& C, const std::string& S, const std::string& K, double Default) override {
    std::string text;
    return Find(C, S, K, text) ? std::stod(text) : Default;
  }
  bool ReadBool(const std::string& C, const std::string& S, const std::string& K, bool Default) override {
    std::string text;
    // Only "1" or "true" in any case reads as true; any other stored text reads as false, not as
    // Default.
    return Find(C, S, K, text) ? (text == "1" || SameText(text, "true")) : Default;
  }
  // Dates are never stored, so the default comes back even for a path given to Set.
  TDateTime ReadDateTime(const std::string&, const std::string&, const std::string&, TDateTime Default) override {
    return Default;
  }
  // A group of name=value lines, such as a plug-in's parameters ("PluginsAdapter/Plugins/<id>").
  void SetStrings(const std::string& Path, std::vector<std::string> Lines) {
    std::lock_guard lock(FLock);
    FGroups[Path] = std::move(Lines);
  }

  // Lines is left as it was when the group is absent; the false result tells the caller.
  bool ReadStrings(const std::string& C, const std::string& S, const std::string& K,
                   std::vector<std::string>& Lines) override {
    std::lock_guard lock(FLock);
    const auto found = FGroups.find(C + "/" + S + "/" + K);
    if (found == FGroups.end()) return false;
    Lines = found->second;
    return true;
  }
  // The SSL and encryption members answer as if nothing is configured: empty strings, an unchanged
  // context, and false from EncryptPlainValue.
  std::string GetSSLKeyPassword() override { return ""; }
  void ConfigureSSL(boost::asio::ssl::context&) override {}
  bool EncryptPlainValue(const std::string&, const std::string&, const std::string&, const std::string&) override {
    return false;
  }
  std::string ReadEncrypted(const std::string&, const std::string&, const std::string&) override { return ""; }
  std::string GetSettingsFileName() override { return ""; }

 private:
  // Takes FLock itself, so the Read methods call it without holding the lock.
  bool Find(const std::string& C, const std::string& S, const std::string& K, std::string& Value) {
    std::lock_guard lock(FLock);
    const auto found = FValues.find(C + "/" + S + "/" + K);
    if (found == FValues.end()) return false;
    Value = found->second;
    return true;
  }

  std::mutex FLock;  // guards FValues, FGroups
  std::map<std::string, std::string> FValues;
  std::map<std::string, std::vector<std::string>> FGroups;
};

}  // namespace korva::test
