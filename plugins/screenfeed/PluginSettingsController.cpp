/*
 * Reads a plug-in's settings from three sources. One is the plug-in's name=value lines, taken from
 * the server's settings into FPluginConfiguration. Another is the JSON overrides held in those
 * lines under a configuration's name, and the last is the plug-in's own XML settings file.
 * LoadConfiguration must run first; it finds the file, copies a shipped one if it is missing, and
 * swaps in what it read, except when a reload of the same path fails. Each typed Read asks
 * FindOverride first, then the own file, and only then returns the default. The module also
 * configures a TLS server context from these settings.
 */
#include "plugins/screenfeed/PluginSettingsController.h"

#include <openssl/ssl.h>

#include <array>
#include <cstdio>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "common/Cipher.h"
#include "common/JsonText.h"
#include "common/LoggerManager.h"
#include "common/Singleton.h"
#include "common/TextUtils.h"
#include "common/Utilities.h"
#include "common/platform/FileSystem.h"
#include "common/platform/Paths.h"

namespace korva {

namespace {

using json = nlohmann::ordered_json;

// The module's one service, a service singleton: the plug-in's controllers read it while
// they stop.
TSingleton<IPluginSettingsController> gCurrentSettings(TSingletonOrder::Service, [] {
  return IPtr<IPluginSettingsController>(new TPluginSettingsController());
});

// The entry of Container[Member] whose "Name" matches Name: the first of an array, or
// the single object.
const json* FindNamed(const json& Container, const char* Member, const std::string& Name) {
  // const operator[] of the JSON library must not be used on a missing key, so presence is checked
  // first.
  if (!Container.is_object() || !Container.contains(Member)) return nullptr;
  const json& value = Container[Member];
  auto matches = [&Name](const json& Entry) {
    return Entry.is_object() && Entry.contains("Name") && Entry["Name"].is_string() &&
           SameText(Entry["Name"].get<std::string>(), Name);
  };
  // In an array, the first entry whose name matches wins; later duplicates are ignored.
  if (value.is_array()) {
    for (const json& entry : value)
      if (matches(entry)) return &entry;
    return nullptr;
  }
  return matches(value) ? &value : nullptr;
}

// Turns an override value into setting text. Strings come without quotes, null gives the empty
// text, and Booleans give "1" or "0". Numbers and other JSON give their compact dump, so 2.5 gives
// "2.5".
std::string ValueText(const json& Value) {
  if (Value.is_string()) return Value.get<std::string>();
  if (Value.is_null()) return "";
  if (Value.is_boolean()) return Value.get<bool>() ? "1" : "0";
  return Value.dump();
}

// Order matters: ConfigureSSL refuses the first two entries outright and raises every other one to
// TLS 1.2.
constexpr std::array<std::string_view, 6> kSSLMethods = {"sslvSSLv2",  "sslvSSLv23",   "sslvSSLv3",
                                                         "sslvTLSv1",  "sslvTLSv1_1", "sslvTLSv1_2"};

}  // namespace

void TGenericController::InitializeSettings(ISettingsController* MainSettings, const std::string& Key) {
  // FKey must be set before the load: it names the plug-in's lines in the server settings and the
  // default file name.
  FKey = Key;
  FMainSettings = MainSettings;
  LoadConfiguration();
}

void TGenericController::LoadConfiguration() {
  // Without main settings the list keeps what it held.
  if (FMainSettings) FMainSettings->ReadStrings("PluginsAdapter", "Plugins", FKey, FPluginConfiguration);
}

// Starts with an empty group, so FConfigFile is never null; every load replaces it with another
// non-null group.
TPluginSettingsController::TPluginSettingsController() : FConfigFile(std::make_unique<TXMLINIGroup>()) {}

IPtr<IPluginSettingsController> TPluginSettingsController::CurrentSettings() {
  return gCurrentSettings.Get();
}

TPluginSettingsController& TPluginSettingsController::Service() {
  // The singleton is always made as this class (gCurrentSettings).
  return *static_cast<TPluginSettingsController*>(gCurrentSettings.Get().get());
}

void TPluginSettingsController::LoadConfiguration() {
  TGenericController::LoadConfiguration();
  if (!FMainSettings) {
    // Nothing is read without the server's settings; the next load that reads is a first.
    FReadFileName.clear();
    FReadFileFound = false;
    return;
  }
  const std::string folder = GetConfigFolder();
  ForceDirectories(folder);
  // The ConfigFile parameter names the file inside the configuration folder; a plug-in key K gives
  // K.xml by default.
  FConfigFileName = CombinePath(folder, GetStringParam("ConfigFile", FKey + ".xml"));
  // A reload of a file read before: its settings are the last good ones, which neither a
  // damaged file nor a missing one (removed, or renamed aside for an edit) replaces.
  const bool reload = FReadFileName == FConfigFileName;
  const bool readBefore = reload && FReadFileFound;
  // The shipped copy has the same file name, in the Config subfolder of the program folder.
  const std::string shipped = CombinePath(ProgramFolder() + "Config", ExtractFileName(FConfigFileName));
  std::string reason;
  // The shipped file is copied only when nothing was read from this path before, the own file is
  // missing, and the two paths differ. A file removed after a successful read is not restored. A
  // failed copy is only logged, and the load goes on.
  if (!readBefore && !FileExists(FConfigFileName) && FileExists(shipped) &&
      ExpandFileName(shipped) != ExpandFileName(FConfigFileName) && !CopyFileIfMissing(shipped, FConfigFileName, &reason))
    CurrentLoggerManager()->LogError(FKey + "_", "Cannot copy " + shipped + " to " + FConfigFileName + ": " + reason);
  auto file = std::make_unique<TXMLINIGroup>();
  file->LoadFile(FConfigFileName);  // a missing file gives an empty one
  file->SetAutoSave(false);
  const bool missing = file->LoadFoundNoFile();
  // On a reload of a file that existed, a missing file counts as an error. Otherwise the error is
  // whatever LoadError reports.
  const std::string error = missing && readBefore ? std::string("the file is missing") : file->LoadError();
  if (error.empty()) {
    FConfigFile = std::move(file);
    FOwnFileUnread = false;
    // Records the path and whether the file existed. A file that was missing when read can stay
    // missing on a reload without an error.
    FReadFileName = FConfigFileName;
    FReadFileFound = !missing;
    // Only a file that was read may be written: the move of a value in clear saves it.
    for (const TPlainValue& value : FPlainValues)
      EncryptPlainValue(value.Config, value.Section, value.PlainKey, value.CryptKey);
  } else if (reload) {
    // Half-written, damaged or missing settings never replace good ones.
    ReportUnreadableFile("Cannot read the settings file " + FConfigFileName + " (" + error +
                         "): the settings read before stay in use until it can be read and the settings are "
                         "reloaded");
  } else {
    // A failed first read of this path still swaps in the empty file, so settings of a file under
    // another name do not stay in use; FOwnFileUnread records this.
    FConfigFile = std::move(file);  // empty
    FOwnFileUnread = true;
    ReportUnreadableFile("Cannot read the settings file " + FConfigFileName + " (" + error +
                         "): none of its settings are used until it can be read and the settings are reloaded" +
                         FUnreadFileEffect);
  }
  // Read after every load, good or failed, so the key password follows the file now in use. Text
  // that cannot be decrypted gives an empty password.
  FSSLKeyPassword = ReadEncrypted("Settings", "SSL", "KeyPassword");
}

void TPluginSettingsController::ReportUnreadableFile(const std::string& Text) {
  // Goes to both the plug-in's error log and standard error, so a bad file is seen even without
  // reading logs.
  CurrentLoggerManager()->LogError(FKey + "_", Text);
  TellStandardError(FKey + ": " + Text);
}

std::optional<json> TPluginSettingsController::FindOverride(const std::string& Config, const std::string& Section,
                                                           const std::string& Member, const std::string& Name) {
  // The override is a JSON text kept in the plug-in's lines under the configuration's name. An
  // empty text, an unparsable one or a non-object means there is no override.
  const std::string text = GetStringParam(Config, "");
  if (text.empty()) return std::nullopt;
  json root;
  if (!ParseJsonText(text, root) || !root.is_object()) return std::nullopt;
  // Looked up as root, then the Section entry named Section, then the Member entry named Name.
  const json* section = FindNamed(root, "Section", Section);
  if (!section) return std::nullopt;
  const json* entry = FindNamed(*section, Member.c_str(), Name);
  if (!entry) return std::nullopt;
  // A ParamGroup entry is returned whole for ReadStrings. A Parameter gives its Value, or null
  // when it has none.
  if (Member == "ParamGroup") return *entry;
  return entry->contains("Value") ? (*entry)["Value"] : json();
}

TXmlINIFile* TPluginSettingsController::OwnConfiguration(const std::string& Config) {
  // Null when the own file has no configuration of this name.
  return FConfigFile ? FConfigFile->GetConfigByName(Config) : nullptr;
}

std::string TPluginSettingsController::ReadString(const std::string& Config, const std::string& Section,
                                                  const std::string& Key, const std::string& Default) {
  // An override wins even when its value is null; the result is then the empty text, not Default.
  if (auto value = FindOverride(Config, Section, "Parameter", Key)) return ValueText(*value);
  if (TXmlINIFile* file = OwnConfiguration(Config)) return file->ReadString(Section, Key, Default);
  return Default;
}

int TPluginSettingsController::ReadInteger(const std::string& Config, const std::string& Section,
                                           const std::string& Key, int Default) {
  if (auto value = FindOverride(Config, Section, "Parameter", Key)) {
    // A JSON number is converted straight to int. A string is parsed as a one-line list by
    // ReadIntegerValue, with Default as its fallback. Any other JSON type gives 0, not Default.
    if (value->is_number()) return value->get<int>();
    return value->is_string() ? ReadIntegerValue({"v=" + value->get<std::string>()}, "v", Default) : 0;
  }
  if (TXmlINIFile* file = OwnConfiguration(Config)) return file->ReadInteger(Section, Key, Default);
  return Default;
}

double TPluginSettingsController::ReadFloat(const std::string& Config, const std::string& Section,
                                            const std::string& Key, double Default) {
  // Only a JSON number is used; any other override type, a numeric string included, gives 0.
  if (auto value = FindOverride(Config, Section, "Parameter", Key)) return value->is_number() ? value->get<double>() : 0.0;
  if (TXmlINIFile* file = OwnConfiguration(Config)) return file->ReadFloat(Section, Key, Default);
  return Default;
}

bool TPluginSettingsController::ReadBool(const std::string& Config, const std::string& Section,
                                         const std::string& Key, bool Default) {
  if (auto value = FindOverride(Config, Section, "Parameter", Key)) {
    // A Boolean is taken as it is and a number is true when nonzero. A string goes through
    // ReadBoolValue with false as fallback, and other types give false.
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number()) return value->get<double>() != 0;
    return value->is_string() && ReadBoolValue({"v=" + value->get<std::string>()}, "v", false);
  }
  if (TXmlINIFile* file = OwnConfiguration(Config)) return file->ReadBool(Section, Key, Default);
  return Default;
}

TDateTime TPluginSettingsController::ReadDateTime(const std::string& Config, const std::string& Section,
                                                  const std::string& Key, TDateTime Default) {
  if (auto value = FindOverride(Config, Section, "Parameter", Key)) {
    // The standard date-time text of the settings: yyyy-mm-dd hh:nn:ss.
    const std::string text = ValueText(*value);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char rest = 0;
    // The trailing %c catches text after the seconds. A full date-time reads 6 fields, a date
    // alone reads 3 and encodes midnight, and anything followed by extra text reads one more and
    // is refused.
    const int read = std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &year, &month, &day, &hour, &minute,
                                 &second, &rest);
    if (read != 3 && read != 6) throw Exception("'" + text + "' is not a valid date and time");
    // Field ranges are not checked here; the values are passed to EncodeDateTime as read.
    return EncodeDateTime(year, month, day, hour, minute, second, 0);
  }
  if (TXmlINIFile* file = OwnConfiguration(Config)) return file->ReadDateTime(Section, Key, Default);
  return Default;
}

bool TPluginSettingsController::ReadStrings(const std::string& Config, const std::string& Section,
                                            const std::string& Key, std::vector<std::string>& List) {
  bool found = false;
  // The own file's lines come first. Each override parameter then removes lines of the same name,
  // compared up to '=', and is appended, so an overridden line moves to the end of the list.
  if (TXmlINIFile* file = OwnConfiguration(Config)) found = file->ReadStrings(Section, Key, &List);
  if (auto group = FindOverride(Config, Section, "ParamGroup", Key)) {
    if (group->contains("Parameter") && (*group)["Parameter"].is_array()) {
      for (const json& parameter : (*group)["Parameter"]) {
        if (!parameter.is_object() || !parameter.contains("Name") || !parameter["Name"].is_string()) continue;
        const std::string name = parameter["Name"].get<std::string>();
        std::erase_if(List, [&name](const std::string& Line) {
          return SameText(std::string_view(Line).substr(0, Line.find('=')), name);
        });
        List.push_back(name + "=" + (parameter.contains("Value") ? ValueText(parameter["Value"]) : ""));
      }
    }
    // A group override counts as found even when it has no Parameter array.
    found = true;
  }
  return found;
}

bool TPluginSettingsController::EncryptPlainValue(const std::string& Config, const std::string& Section,
                                                  const std::string& PlainKey, const std::string& CryptKey) {
  // Read through ReadString, so a plain value that comes from an override is also encrypted into
  // the own file.
  const std::string plain = ReadString(Config, Section, PlainKey, "");
  if (plain.empty() || !FConfigFile) return false;
  TXmlINIFile* file = OwnConfiguration(Config);
  // When the file lacks this configuration one is added, so the encrypted value has somewhere to
  // go.
  if (!file) file = FConfigFile->AddNewConfiguration(Config);
  if (!file) return false;  // the own file has no usable root
  file->DeleteKey(Section, PlainKey);
  file->WriteString(Section, CryptKey, EncryptString(plain));
  // Saved at once under the file name computed by the last LoadConfiguration.
  if (!FConfigFileName.empty()) FConfigFile->SaveAs(FConfigFileName);
  return false;
}

std::string TPluginSettingsController::ReadEncrypted(const std::string& Config, const std::string& Section,
                                                     const std::string& Key) {
  std::optional<std::string> value = ReadEncryptedValue(Config, Section, Key);
  // A missing or empty value gives the empty text without a log; only text that does not decrypt
  // is logged.
  if (!value) {
    CurrentLoggerManager()->LogError(FKey + "_", "Cannot decrypt " + Section + "/" + Key +
                                                     ": it is no text of the setting cipher");
    return "";
  }
  return std::move(*value);
}

std::optional<std::string> TPluginSettingsController::ReadEncryptedValue(const std::string& Config,
                                                                         const std::string& Section,
                                                                         const std::string& Key) {
  // The server's setting of the same name is the default, so the plug-in's override or own file
  // takes precedence over it.
  const std::string server = FMainSettings ? FMainSettings->ReadString(Config, Section, Key, "") : "";
  const std::string value = ReadString(Config, Section, Key, server);
  // An empty value is not an error; it gives an empty text rather than nullopt.
  if (value.empty()) return std::string();
  // Text that is not cipher text, such as a password left in clear, is refused rather than used.
  if (!IsCipherText(value)) return std::nullopt;
  std::string plain;
  try {
    plain = DecryptString(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Cipher text made with another key, or damaged, decrypts to noise.
  for (const char c : plain)
    if (static_cast<unsigned char>(c) < ' ') return std::nullopt;
  return plain;
}

void TPluginSettingsController::MovePlainValue(std::string Config, std::string Section, std::string PlainKey,
                                               std::string CryptKey) {
  // Registering the same configuration, section and plain key again does nothing, so the first
  // crypt key registered stays. Every successful load then encrypts the registered values.
  for (const TPlainValue& value : FPlainValues)
    if (SameText(value.Config, Config) && SameText(value.Section, Section) && SameText(value.PlainKey, PlainKey))
      return;
  FPlainValues.push_back({std::move(Config), std::move(Section), std::move(PlainKey), std::move(CryptKey)});
}

std::string TPluginSettingsController::GetStringParam(const std::string& Name, const std::string& Default) {
  // Parameters come from the plug-in's lines in the server settings, not from the own file.
  return ReadStringValue(FPluginConfiguration, Name, Default);
}

int TPluginSettingsController::GetIntegerParam(const std::string& Name, int Default) {
  return ReadIntegerValue(FPluginConfiguration, Name, Default);
}

bool TPluginSettingsController::GetBoolParam(const std::string& Name, bool Default) {
  return ReadBoolValue(FPluginConfiguration, Name, Default);
}

std::string TPluginSettingsController::GetConfigFolder() {
  // The ConfigFolder parameter, "Config" by default, is taken relative to the shared folder.
  return CombinePath(GetSharedFolder(), GetStringParam("ConfigFolder", "Config"));
}

std::string TPluginSettingsController::GetDataFolder() {
  // The Data folder of the shared folder, with the DataFolder parameter below it, the plug-in key
  // by default.
  return CombinePath(CombinePath(GetSharedFolder(), "Data"), GetStringParam("DataFolder", FKey));
}

std::string TPluginSettingsController::ReadSSLString(const std::string& Key, const std::string& Default) {
  // Each SSL key is looked up as override, then own file, then the server's SSL settings, then
  // Default.
  const std::string server = FMainSettings ? FMainSettings->ReadString("Settings", "SSL", Key, Default) : Default;
  return ReadString("Settings", "SSL", Key, server);
}

std::string TPluginSettingsController::ResolveSSLFilePath(const std::string& Name, const std::string& SubFolder,
                                                          const std::string& SSLFolder) {
  // A name with a folder keeps it, and a bare file name goes into SubFolder. A relative folder is
  // placed under SSLFolder, so "servercert.crt" with SubFolder cert becomes the file in
  // SSLFolder/cert, while an absolute path stays as is.
  std::string folder = ExtractFilePath(Name);
  const std::string file = ExtractFileName(Name);
  if (file.empty()) throw Exception("Invalid SSL file name: " + Name);
  if (folder.empty()) folder = SubFolder;
  if (IsRelativePath(folder)) folder = CombinePath(SSLFolder, folder);
  // The folder is created even when the file does not exist; a missing certificate fails later,
  // when it is loaded.
  ForceDirectories(folder);
  return CombinePath(folder, file);
}

void TPluginSettingsController::ConfigureSSL(boost::asio::ssl::context& IOHandler) {
  const std::string prefix = FKey + "_";
  const IPtr<ILogger> logger = CurrentLoggerManager();
  logger->LogInfo(prefix, "Starting SSL configuration.");
  // The closing line is logged from the destructor, so it is written even when configuration
  // throws.
  struct TFinished {
    IPtr<ILogger> Logger;
    std::string Prefix;
    ~TFinished() { Logger->LogInfo(Prefix, "SSL configuration finished."); }
  } finished{logger, prefix};

  // Enabling is layered: the server's SSL Active is the default of the SSLEnabled parameter. That
  // result is the default of Active from the override or own file, and only that last value
  // decides.
  const bool serverActive = FMainSettings && FMainSettings->ReadBool("Settings", "SSL", "Active", false);
  const bool enabled = GetBoolParam("SSLEnabled", serverActive);
  if (!ReadBool("Settings", "SSL", "Active", enabled)) throw ESSLDisabled();

  const std::string method = ReadSSLString("Method", "sslvTLSv1");
  const auto known = std::find_if(kSSLMethods.begin(), kSSLMethods.end(),
                                  [&method](std::string_view Name) { return SameText(Name, method); });
  if (known == kSSLMethods.end()) throw Exception("Invalid ssl method selected : " + method);
  // The first two entries of kSSLMethods are refused. Any other known one is accepted, but the
  // context below is held at TLS 1.2 whatever was named.
  if (known - kSSLMethods.begin() < 2) throw Exception("Inacceptable ssl method selected : " + method);
  if (!SameText(*known, "sslvTLSv1_2"))
    logger->LogInfo(prefix, "SSL method " + method + " is raised to TLS 1.2: older protocols are refused.");
  logger->LogInfo(prefix, "SSL default version : " + method);
  // The minimum version and the no_* options together refuse every protocol below TLS 1.2.
  SSL_CTX_set_min_proto_version(IOHandler.native_handle(), TLS1_2_VERSION);
  IOHandler.set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_sslv2 |
                        boost::asio::ssl::context::no_sslv3 | boost::asio::ssl::context::no_tlsv1 |
                        boost::asio::ssl::context::no_tlsv1_1);

  const std::string folderText = ReadSSLString("SSLFolder", "ssl");
  logger->LogInfo(prefix, "SSL folder : " + folderText);
  const std::string sslFolder = CombinePath(ProgramFolder(), folderText);
  const std::string caName = ReadSSLString("CAFile", "cafile.crt");
  logger->LogInfo(prefix, "Authority certificate file : " + caName);
  const std::string caFile = ResolveSSLFilePath(caName, "CA", sslFolder);
  const std::string certName = ReadSSLString("CertFile", "servercert.crt");
  logger->LogInfo(prefix, "Server certificate file : " + certName);
  const std::string certFile = ResolveSSLFilePath(certName, "cert", sslFolder);
  const std::string keyName = ReadSSLString("KeyFile", "serverkey.key");
  logger->LogInfo(prefix, "Server private key file : " + keyName);
  const std::string keyFile = ResolveSSLFilePath(keyName, "private", sslFolder);

  // The password is copied into the callback now; a later reload does not change it for this
  // context.
  IOHandler.set_password_callback(
      [password = FSSLKeyPassword](std::size_t, boost::asio::ssl::context::password_purpose) { return password; });
  try {
    IOHandler.use_certificate_chain_file(certFile);
    IOHandler.use_private_key_file(keyFile, boost::asio::ssl::context::pem);
    // The CA file is optional and loaded only when it exists; a missing certificate or key throws.
    if (FileExists(caFile)) IOHandler.load_verify_file(caFile);
  } catch (const boost::system::system_error& e) {
    // Wraps the library error with both file names, so the log shows which files were tried.
    throw Exception("Cannot load the TLS certificate or key (" + certFile + ", " + keyFile + "): " + e.what());
  }
}

TBasePluginController::TBasePluginController(IPtr<IPluginManager> Manager, std::string PluginId)
    : FManager(std::move(Manager)), FPluginId(std::move(PluginId)) {}

void TBasePluginController::AfterConstruction() {
  try {
    // A failure to create the default configuration is logged under the plug-in id and does not
    // stop construction.
    CreateDefaultConfiguration();
  } catch (const std::exception& e) {
    CurrentLoggerManager()->LogError(FPluginId + "_", e.what());
  }
}

void TBasePluginController::LoadConfiguration() {
  TGenericController::LoadConfiguration();
  // Verbosity is read again on every load, so a changed setting takes effect on reload.
  FVerbosityLevel = ReadVerbosityLevel(FPluginConfiguration);
}

std::string ReportInvalidListeningPort(const std::string& LogPrefix, const std::string& PluginId,
                                       const std::string& Text) {
  // Only the short reason is returned to the caller; the longer line goes to the log and standard
  // error.
  const std::string reason = "ListeningPort '" + Text + "' is no port (" + std::to_string(MinListeningPort) + "-" +
                             std::to_string(MaxListeningPort) + ")";
  const std::string line = reason + ": plugin " + PluginId + " starts no server until the setting is mended";
  CurrentLoggerManager()->LogError(LogPrefix, line);
  TellStandardError(PluginId + ": " + line);
  return reason;
}

TVerbosityLevel ReadVerbosityLevel(const std::vector<std::string>& List) {
  const std::string name = ReadStringValue(List, "VerbosityLevel", "vlNormal");
  constexpr std::array<std::string_view, 4> names = {"vlNormal", "vlDetailed", "vlInformational", "vlDebug"};
  // A name's index in this list is cast to TVerbosityLevel, so the list order must match the
  // enumeration. An unknown name or a missing entry gives vlNormal.
  for (size_t i = 0; i < names.size(); ++i)
    if (SameText(names[i], name)) return static_cast<TVerbosityLevel>(i);
  return TVerbosityLevel::vlNormal;
}

void WriteStringValue(std::vector<std::string>& List, const std::string& Name, const std::string& Value) {
  for (std::string& line : List) {
    // Names are compared up to the first '=', and a line without '=' is compared whole. Only the
    // first matching line is replaced, keeping its name's spelling.
    if (SameText(std::string_view(line).substr(0, line.find('=')), Name)) {
      line = line.substr(0, line.find('=')) + "=" + Value;
      return;
    }
  }
  // A name not yet present is appended at the end.
  List.push_back(Name + "=" + Value);
}

}  // namespace korva
