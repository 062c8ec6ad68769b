/*
 * Owns the server's settings document and answers typed reads from it, falling back to the
 * caller's default when a configuration or key is absent. Construction runs in a fixed order: it
 * removes temporary files left by interrupted saves, rewrites the defaults file, copies the
 * shipped settings file into the data folder if none is there, and loads it. After loading, a
 * clear SSL key password is moved into encrypted form and saved, and the decrypted password is
 * cached. A failure to write the defaults is only logged, whereas a missing shipped file when one
 * is needed makes construction throw.
 */
#include "server/SettingsController.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "common/Cipher.h"
#include "common/LoggerManager.h"
#include "common/Singleton.h"
#include "common/Utilities.h"
#include "common/platform/AtomicFile.h"
#include "common/platform/FileSystem.h"
#include "common/platform/Paths.h"

namespace korva {

namespace {

// The factory passes the fixed SettingsFileName; the constructor also substitutes that name when
// given an empty one.
TSingleton<ISettingsController> gDefault(TSingletonOrder::Service, [] {
  return IPtr<ISettingsController>(new TSettingsController(TSettingsController::SettingsFileName));
});

constexpr const char* kDesc = "Desc";

struct TDefaultEntry {
  const char* Config;
  const char* Section;
  const char* Key;
  // A null Value marks a group, which WriteDefaultSettings writes from Lines with WriteStrings
  // instead of WriteString.
  const char* Value;                // a parameter's value; nullptr for a group
  std::vector<std::string> Lines;   // a group's name=value lines
  const char* Desc;
};

// What settings_default.xml documents, in this order.
std::vector<TDefaultEntry> DefaultEntries() {
  return {
      {"SensorManager", "SoapSensors", "Enabled", "1", {},
       "Set this to 1 to enable SOAP sensors or 0 to disable them"},
      {"SensorManager", "SoapSensors", "ListeningPort", "8080", {},
       "The listening port for SOAP sensors. Default is 8080"},
      {"SensorManager", "SoapSensors", "BindAddress", "0.0.0.0", {},
       "Set this to the adapter address the SOAP socket should listen.If parameter is set to '0.0.0.0' or is "
       "missing, the SOAP socket will bind to all available network adapters"},
      {"SensorManager", "SoapSensors", "PersistData", "1", {},
       "Set this to 1 if sensor data should be recorded by CoreData into the persistence DB. Default is enabled"},
      {"OrderAdapter", "NP6Adapter", "Enabled", "1", {},
       "Set this to 1 to enable the internal NP6 adapter or 0 to disable it. Default is enabled"},
      {"OrderAdapter", "NP6Adapter", "ListeningPort", "2400", {},
       "The listening port for the internal NP6 adapter. Defaults to 2400"},
      {"OrderAdapter", "NP6Adapter", "BindAddress", "0.0.0.0", {},
       "Set this to the adapter address the NP6 internal adapter should listen.If parameter is set to '0.0.0.0' "
       "or is missing, the NP6 socket adapter will bind to all available network adapters"},
      {"OrderAdapter", "NP6Adapter", "LocaleSettings", nullptr,
       {"LocaleName=" + DefaultLocaleName(), "DecimalSeparator=.", "ThousandsSeparator=,"},
       "Locale settings for NP6 adapter importer. Generally LocaleName is enough but can be tweaked with "
       "specific settings if necessary."},
      {"Settings", "Disk", "MinFreeBytes", "", {},
       "The free space in bytes below which no document copy, sensor reading or peer's log line is written. "
       "Empty: the smaller of 1 GiB and 15% of the disk's size; 0 turns the floor off."},
      {"PluginsAdapter", "Settings", "PluginsFolder", "Plugins", {},
       "The relative path to application path where application will search for plugin dll's"},
      {"PluginsAdapter", "Settings", "Enabled", "1", {}, "Global enable/disable plugin extenssions. Default is enabled."},
      {"PluginsAdapter", "Plugins", "Plugins.RESTPlugin", nullptr,
       {"Enabled=1", "ListeningPort=8081", "ConfigFolder=Config"},
       "The parameter group for RESTPlugin. More sophisticated plugins may have their own config file."},
  };
}

TXmlINIFile* ConfigurationOf(TXMLINIGroup& group, const std::string& name) {
  // Returns the existing configuration or adds a new one; a null result is treated by callers as a
  // document without a usable root.
  if (TXmlINIFile* config = group.GetConfigByName(name)) return config;
  return group.AddNewConfiguration(name);
}

// Reads the shipped file whole; throws when it cannot.
std::string ReadShippedFile(const std::string& fileName) {
  // The read is capped at MaxSettingsFileSize, and a missing file is reported separately from any
  // other failure.
  TFileRead read = ReadWholeFile(fileName, MaxSettingsFileSize);
  if (read.Status == TFileRead::TStatus::Missing)
    throw Exception("Cannot open file \"" + fileName + "\". No such file or directory");
  if (!read.Ok()) throw Exception("Cannot read file \"" + fileName + "\"");
  return std::move(read.Content);
}

}  // namespace

std::string DefaultLocaleName() {
  // The first non-empty variable wins: with LC_ALL unset, LC_NUMERIC empty and LANG "de_DE.UTF-8",
  // the result is "de_DE.UTF-8".
  for (const char* variable : {"LC_ALL", "LC_NUMERIC", "LANG"})
    if (const char* value = std::getenv(variable); value && *value) return value;
  return "C";
}

// ---- the process's instance ----

IPtr<ISettingsController> TSettingsController::DefaultController() { return gDefault.Get(); }

void TSettingsController::FreeDefaultController() { gDefault.Free(); }

// ---- construction ----

TSettingsController::TSettingsController(const std::string& ASettingsFileName)
    : TSettingsController(ASettingsFileName, GetSharedFolder(), ProgramFolder()) {}

// Settings live under DataFolder, while the shipped copy used to seed them lives under
// ProgramFolder; both are joined with ConfigFolderName.
TSettingsController::TSettingsController(const std::string& ASettingsFileName, const std::string& DataFolder,
                                         const std::string& ProgramFolder)
    : FSettingsFileName(ASettingsFileName.empty() ? SettingsFileName : ASettingsFileName),
      FXMLIniGroup(std::make_unique<TXMLINIGroup>()),
      FConfigPath(CombinePath(DataFolder, ConfigFolderName)),
      FShippedConfigPath(CombinePath(ProgramFolder, ConfigFolderName)) {
  // A save interrupted by a kill leaves its temporary file beside the settings file (the
  // file itself is the old or the new one); nothing else is saving while the server starts.
  if (const int removed = RemoveTemporaryFiles(FConfigPath); removed > 0)
    LogInfo("Removed " + std::to_string(removed) + " temporary files of interrupted saves from " + FConfigPath);
  // The defaults are written before loading, and both steps create the config folder, so either
  // can run first on a fresh install.
  WriteDefaultSettings();
  LoadSettings();
}

TSettingsController::~TSettingsController() = default;

// Logging failures are swallowed so that a broken logger never aborts construction or a settings
// write.
void TSettingsController::LogError(const std::string& Text) {
  try {
    CurrentLoggerManager()->LogError(this, Text);
  } catch (...) {
  }
}

void TSettingsController::LogInfo(const std::string& Text) {
  try {
    CurrentLoggerManager()->LogInfo(this, Text);
  } catch (...) {
  }
}

void TSettingsController::WriteDefaultSettings() {
  const std::string fileName = CombinePath(FConfigPath, DefaultsFileName);
  // The file only documents the defaults: failing to write it must not stop the server.
  try {
    ForceDirectories(FConfigPath);
    TXMLINIGroup defaults;
    // The existing defaults file is loaded first, and it is saved only if Modified reports a
    // change after all entries are written.
    defaults.LoadFile(fileName);
    for (const TDefaultEntry& entry : DefaultEntries()) {
      TXmlINIFile* config = ConfigurationOf(defaults, entry.Config);
      if (!config) throw Exception("the file's root element is not <Configurations>");
      if (entry.Value)
        config->WriteString(entry.Section, entry.Key, entry.Value);
      else
        config->WriteStrings(entry.Section, entry.Key, entry.Lines);
      // Every entry carries its description as the Desc attribute on its key.
      config->WriteAttribute(entry.Section, entry.Key, kDesc, entry.Desc);
    }
    if (defaults.Modified()) defaults.Save();
  } catch (const std::exception& e) {
    LogError("Could not write the default settings file \"" + fileName + "\". Reason : " + e.what());
  }
}

void TSettingsController::LoadSettings() {
  ForceDirectories(FConfigPath);
  const std::string fileName = GetSettingsFileName();
  // Something that is no file (a folder) stands for an unreadable settings file, not a
  // missing one.
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as present and is never
  // overwritten with the shipped copy.
  if (!std::filesystem::exists(std::filesystem::symlink_status(fileName, ec)))
    WriteFileAtomically(fileName, ReadShippedFile(CombinePath(FShippedConfigPath, FSettingsFileName)));
  FXMLIniGroup->LoadFile(fileName);
  if (!FXMLIniGroup->LoadError().empty()) {
    // The placed error text is kept in FReadProblem, and the unreadable file is not replaced or
    // rewritten.
    FReadProblem = FXMLIniGroup->LoadErrorPlaced();
    LogError("The settings file \"" + fileName + "\" cannot be read (" + FReadProblem +
             "): it is left as it is.");
  }
  // Runs on every load, so a PlainKeyPassword added by hand is encrypted into KeyPassword at the
  // next start.
  EncryptPlainValue("Settings", "SSL", "PlainKeyPassword", "KeyPassword");
  // Must follow the encryption step so that a password encrypted just now is the one cached.
  LoadSSLKeyPassword();
}

// Loads a separate copy from disk, so the result reflects the file's current state rather than the
// document already in memory.
std::string TSettingsController::FileProblem() const {
  TXMLINIGroup file;
  file.LoadFile(CombinePath(FConfigPath, FSettingsFileName));
  // Autosave is turned off so that this probe never writes the file.
  file.SetAutoSave(false);
  // Returns MissingFileProblem when there is no file, an empty string when the file loads cleanly,
  // and otherwise the placed load error.
  if (file.LoadFoundNoFile()) return MissingFileProblem;
  return file.LoadError().empty() ? std::string() : file.LoadErrorPlaced();
}

void TSettingsController::LoadSSLKeyPassword() {
  FSSLKeyPassword = ReadEncrypted("Settings", "SSL", "KeyPassword");
}

void TSettingsController::SaveAs(const std::string& FileName) { FXMLIniGroup->SaveAs(FileName); }

// ---- ISettingsController ----

TXmlINIFile* TSettingsController::Configuration(const std::string& Config) {
  // Returns null when no configuration has that name; every reader below treats null as "use the
  // default".
  return FXMLIniGroup->GetConfigByName(Config);
}

std::string TSettingsController::ReadString(const std::string& Config, const std::string& Section,
                                            const std::string& Key, const std::string& Default) {
  TXmlINIFile* config = Configuration(Config);
  return config ? config->ReadString(Section, Key, Default) : Default;
}

int TSettingsController::ReadInteger(const std::string& Config, const std::string& Section,
                                     const std::string& Key, int Default) {
  TXmlINIFile* config = Configuration(Config);
  return config ? config->ReadInteger(Section, Key, Default) : Default;
}

double TSettingsController::ReadFloat(const std::string& Config, const std::string& Section,
                                      const std::string& Key, double Default) {
  TXmlINIFile* config = Configuration(Config);
  return config ? config->ReadFloat(Section, Key, Default) : Default;
}

bool TSettingsController::ReadBool(const std::string& Config, const std::string& Section,
                                   const std::string& Key, bool Default) {
  TXmlINIFile* config = Configuration(Config);
  return config ? config->ReadBool(Section, Key, Default) : Default;
}

TDateTime TSettingsController::ReadDateTime(const std::string& Config, const std::string& Section,
                                            const std::string& Key, TDateTime Default) {
  TXmlINIFile* config = Configuration(Config);
  return config ? config->ReadDateTime(Section, Key, Default) : Default;
}

bool TSettingsController::ReadStrings(const std::string& Config, const std::string& Section,
                                      const std::string& Key, std::vector<std::string>& List) {
  TXmlINIFile* config = Configuration(Config);
  // Returns false when the configuration or key is missing; otherwise the configuration's
  // ReadStrings fills List.
  return config && config->ReadStrings(Section, Key, &List);
}

// Returns the value cached at load; later changes to KeyPassword are not seen until
// LoadSSLKeyPassword runs again.
std::string TSettingsController::GetSSLKeyPassword() { return FSSLKeyPassword; }

void TSettingsController::ConfigureSSL(boost::asio::ssl::context& /*IOHandler*/) {}

bool TSettingsController::EncryptPlainValue(const std::string& Config, const std::string& Section,
                                            const std::string& PlainKey, const std::string& CryptKey) {
  const std::string plain = ReadString(Config, Section, PlainKey, "");
  // An empty or absent clear value means there is nothing to migrate.
  if (plain.empty()) return false;
  try {
    const std::string encrypted = EncryptString(plain);
    TXmlINIFile* config = ConfigurationOf(*FXMLIniGroup, Config);
    if (!config) throw Exception("the settings file has no <Configurations> root");
    // The clear value goes only once the encrypted one is stored, so a failure loses nothing.
    config->WriteString(Section, CryptKey, encrypted);
    // Reading the value back confirms that it was really stored before the clear key is deleted.
    if (config->ReadString(Section, CryptKey, "") != encrypted)
      throw Exception("the encrypted value could not be stored under " + CryptKey);
    config->DeleteKey(Section, PlainKey);
    // Saves the whole document, including any other unsaved changes, only after the check has
    // passed.
    FXMLIniGroup->Save();
    LogInfo("The value of " + Config + "/" + Section + "/" + PlainKey + " was encrypted into " + CryptKey +
            " and saved");
  } catch (const std::exception& e) {
    LogError("Could not encrypt " + Config + "/" + Section + "/" + PlainKey + ". Reason : " + e.what());
  }
  return false;  // callers rely on False in every case
}

std::string TSettingsController::ReadEncrypted(const std::string& Config, const std::string& Section,
                                               const std::string& Key) {
  const std::string stored = ReadString(Config, Section, Key, "");
  // An absent key reads as an empty password without attempting decryption.
  if (stored.empty()) return {};
  try {
    return DecryptString(stored);
  } catch (const std::exception& e) {
    LogError("Could not decrypt " + Config + "/" + Section + "/" + Key + ". Reason : " + e.what());
    // A value that cannot be decrypted is logged and then reads as empty, exactly like a missing
    // one.
    return {};
  }
}

// The path is always derived from FConfigPath, so LoadSettings, FileProblem and the platform
// controller all name the same file.
std::string TSettingsController::GetSettingsFileName() { return CombinePath(FConfigPath, FSettingsFileName); }

}  // namespace korva
