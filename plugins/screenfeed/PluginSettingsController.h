// The settings of a plug-in, as one view over two places: its parameter list in the
// server's settings (the group named after the plug-in in "PluginsAdapter"/"Plugins") and
// its own settings file (Config/<key>.xml under the data root). A parameter named after
// a configuration of the own file holds a JSON override of that configuration's values:
//   {"Section": {"Name": "SSL", "Parameter": [{"Name": "Active", "Value": true}]}}
// ("Section", "Parameter" and "ParamGroup" may each be one object or an array; names
// match ignoring case; the first match wins). Reads look at the override, then the own
// file, then the call site's default.
//
// TGenericController    the plug-in key, the server's settings and the parameter list.
// TPluginSettingsController  the service itself (CurrentSettings: one per module, a
//                       TSingleton of the services' order, common/Singleton.h),
//                       answering IPluginSettingsController; also sets up the TLS
//                       context of a plug-in's HTTP server (ConfigureSSL).
// TBasePluginController the base of a plug-in's working controller (IPluginController).
//
// Threads: Initialize on the host's main thread while the plug-in's servers are stopped;
// the reads from any thread afterwards (the own file has its own lock).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/Interface.h"
#include "common/XMLINIGroup.h"
#include "common/interfaces/ILogger.h"
#include "common/interfaces/IPlugin.h"
#include "common/interfaces/IPluginManager.h"
#include "common/interfaces/ISettings.h"

namespace korva {

// ConfigureSSL's silent end when TLS is switched off: the server then runs unencrypted.
class ESSLDisabled : public Exception {
 public:
  ESSLDisabled() : Exception("SSL is disabled") {}
};

class TGenericController {
 public:
  TGenericController() = default;
  virtual ~TGenericController() = default;

  // Stores Key and MainSettings (not counted: the server outlives the plug-in), then
  // loads the configuration.
  void InitializeSettings(ISettingsController* MainSettings, const std::string& Key);
  virtual void LoadConfiguration();
  virtual void CreateDefaultConfiguration() {}

 protected:
  std::string FKey;
  ISettingsController* FMainSettings = nullptr;
  std::vector<std::string> FPluginConfiguration;  // name=value lines
};

class TPluginSettingsController final
    : public TGenericController,
      public TInterfacedObject<Answers<IPluginSettingsController, ISettingsController, ISettingsControllerV0>,
                               IPluginSettingsController> {
 public:
  TPluginSettingsController();
  static IPtr<IPluginSettingsController> CurrentSettings();
  // The same service as this class, for what the interface does not offer.
  static TPluginSettingsController& Service();

  // Reads the parameter list and the own file again. A file that exists but cannot be
  // read or parsed (cut short, not XML, empty, a folder) never replaces settings read
  // before from that file: they stay in use, and so they do when a file read before is
  // missing at a reload (removed, or renamed aside for an edit). When there are none (the
  // first load of a file that exists), the own file counts as empty and OwnFileUnread
  // says so until a load reads it. Either is told as an error line of the plug-in and on
  // standard error. A file missing at the first load gives the defaults, as one missing
  // at every load since does. A file that was not read is never written.
  void LoadConfiguration() override;
  // The own file exists but no load has read it yet: none of its settings are in use.
  bool OwnFileUnread() const { return FOwnFileUnread.load(); }
  // What a plug-in does without its settings file, told with the line of an unreadable
  // first load after "...until it can be read and the settings are reloaded": ", so ...".
  void SetUnreadFileEffect(std::string Text) { FUnreadFileEffect = std::move(Text); }

  // ISettingsControllerV0
  std::string ReadString(const std::string& Config, const std::string& Section, const std::string& Key,
                         const std::string& Default) override;
  int ReadInteger(const std::string& Config, const std::string& Section, const std::string& Key,
                  int Default) override;
  double ReadFloat(const std::string& Config, const std::string& Section, const std::string& Key,
                   double Default) override;
  bool ReadBool(const std::string& Config, const std::string& Section, const std::string& Key,
                bool Default) override;
  TDateTime ReadDateTime(const std::string& Config, const std::string& Section, const std::string& Key,
                         TDateTime Default) override;
  bool ReadStrings(const std::string& Config, const std::string& Section, const std::string& Key,
                   std::vector<std::string>& List) override;
  // ISettingsController
  std::string GetSSLKeyPassword() override { return FSSLKeyPassword; }
  // TLS 1.2 or newer only; certificate, key (with the stored password) and authority
  // file from the "Settings"/"SSL" keys. Throws ESSLDisabled when TLS is off, another
  // exception when it is on but cannot be set up (the caller then must not serve).
  void ConfigureSSL(boost::asio::ssl::context& IOHandler) override;
  bool EncryptPlainValue(const std::string& Config, const std::string& Section, const std::string& PlainKey,
                         const std::string& CryptKey) override;
  std::string ReadEncrypted(const std::string& Config, const std::string& Section, const std::string& Key) override;
  // The value ReadEncrypted finds, decrypted: empty when none is set, nullopt when the
  // value set cannot be decrypted (not a text of the setting cipher, or one that
  // decrypts to control characters: a value written in clear, or damaged). Logs nothing.
  std::optional<std::string> ReadEncryptedValue(const std::string& Config, const std::string& Section,
                                                const std::string& Key);
  // Adds a value in clear (PlainKey) that every load which reads the own file moves,
  // encrypted, into CryptKey (EncryptPlainValue), as it moves the TLS key password. Call
  // before the first Initialize.
  void MovePlainValue(std::string Config, std::string Section, std::string PlainKey, std::string CryptKey);
  std::string GetSettingsFileName() override { return FConfigFileName; }
  // IPluginSettingsController
  std::string GetStringParam(const std::string& Name, const std::string& Default) override;
  int GetIntegerParam(const std::string& Name, int Default) override;
  std::string GetConfigFolder() override;
  std::string GetDataFolder() override;
  std::string GetKey() override { return FKey; }
  void Initialize(ISettingsController* MainSettings, const std::string& Key) override {
    InitializeSettings(MainSettings, Key);
  }
  bool GetBoolParam(const std::string& Name, bool Default) override;

 private:
  // The "Value" of the override entry for (Config, Section, Name) under Member
  // ("Parameter" or "ParamGroup"); empty when there is none.
  std::optional<nlohmann::ordered_json> FindOverride(const std::string& Config, const std::string& Section,
                                                     const std::string& Member, const std::string& Name);
  TXmlINIFile* OwnConfiguration(const std::string& Config);
  std::string ResolveSSLFilePath(const std::string& Name, const std::string& SubFolder, const std::string& SSLFolder);
  std::string ReadSSLString(const std::string& Key, const std::string& Default);

  // The error line and a line on standard error (the service's journal).
  void ReportUnreadableFile(const std::string& Text);

  // A value in clear and where its encrypted text goes (MovePlainValue).
  struct TPlainValue {
    std::string Config, Section, PlainKey, CryptKey;
  };

  std::unique_ptr<TXMLINIGroup> FConfigFile;
  std::vector<TPlainValue> FPlainValues{{"Settings", "SSL", "PlainKeyPasword", "KeyPassword"}};
  std::string FConfigFileName;
  std::string FSSLKeyPassword;
  std::string FReadFileName;                // the own file as a load last read it (or found none)
  bool FReadFileFound = false;              // that load read an existing file
  std::atomic<bool> FOwnFileUnread{false};  // see OwnFileUnread
  std::string FUnreadFileEffect;
};

// The base of a plug-in's working controller: IPlugin through the virtual Start, Stop,
// IsEnabled and IsActive.
class TBasePluginController : public TGenericController {
 public:
  TBasePluginController(IPtr<IPluginManager> Manager, std::string PluginId);
  // Builds the default configuration; a failure is logged, never thrown.
  void AfterConstruction();
  void LoadConfiguration() override;

  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual bool IsEnabled() { return false; }
  virtual bool IsActive() = 0;
  const std::string& PluginId() const { return FPluginId; }
  IPluginManager* Manager() const { return FManager.get(); }

 protected:
  IPtr<IPluginManager> FManager;
  std::string FPluginId;
  TVerbosityLevel FVerbosityLevel = TVerbosityLevel::vlNormal;
};

// The lowest and highest port a plug-in's server may listen on.
constexpr int MinListeningPort = 1;
constexpr int MaxListeningPort = 65535;
// A plug-in's ListeningPort that is no port (Text as set): told as an error line under
// LogPrefix and on standard error (under PluginId), naming the value; the plug-in then
// starts no server rather than listen on another port. Returns the reason, which the
// plug-in's start throws.
std::string ReportInvalidListeningPort(const std::string& LogPrefix, const std::string& PluginId,
                                       const std::string& Text);

// The VerbosityLevel of a parameter list (vlNormal when absent or unknown).
TVerbosityLevel ReadVerbosityLevel(const std::vector<std::string>& List);
// Gives the first line named Name (ignoring case) the value Value, or appends Name=Value.
void WriteStringValue(std::vector<std::string>& List, const std::string& Name, const std::string& Value);

}  // namespace korva
