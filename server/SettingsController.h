// TSettingsController: the server's access to its own settings file, Config/settings.xml
// in the data folder, answering every read of the server's components and plug-ins with
// the default the caller gives when the configuration, section or key is missing.
//
// Construction (on the main thread, during start-up):
//   1. rewrites Config/settings_default.xml, which documents every default key with a
//      description (nothing reads it; parameters it holds beyond ours are kept);
//   2. copies the shipped Config/settings.xml beside the program into the data folder's
//      Config when it is not there yet (a missing shipped copy fails the construction);
//   3. loads settings.xml once (later changes on disk are not seen);
//   4. moves a TLS key password stored in clear (Settings/SSL/PlainKeyPassword) into its
//      encrypted key (Settings/SSL/KeyPassword) and saves the file;
//   5. decrypts the key password for GetSSLKeyPassword.
// A settings.xml that exists but cannot be read (it does not parse, is no file, cannot be
// opened, or its root is not <Configurations>) is logged and said by ReadProblem, with the
// parser's line and column; every read then gives its default and the file is never
// written back. The server does not start on such settings (TfrmMain::FormCreate).
//
// Ownership: reference counted; the process's instance is made by DefaultController and
// kept until FreeDefaultController. The controller owns its settings file object.
// Threads: any thread may read. FSSLKeyPassword, FConfigPath and FSettingsFileName are set
// during construction only. The settings file object guards the document (see
// TXMLINIGroup), so EncryptPlainValue may run while other threads read.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/Interface.h"
#include "common/XMLINIGroup.h"
#include "common/interfaces/ISettings.h"

namespace korva {

class TSettingsController : public TInterfacedObject<Answers<ISettingsController>, ISettingsController> {
 public:
  static constexpr const char* SettingsFileName = "settings.xml";
  static constexpr const char* DefaultsFileName = "settings_default.xml";
  static constexpr const char* ConfigFolderName = "Config";
  // FileProblem's answer when there is no settings file.
  static constexpr const char* MissingFileProblem = "the file is missing";

  // The process's controller, made on the first call with the data folder
  // (GetSharedFolder) and the program's folder. When the construction fails the exception
  // passes to the caller and the next call tries again.
  static IPtr<ISettingsController> DefaultController();
  // Drops the process's reference (the end of the program).
  static void FreeDefaultController();

  // An empty file name means "settings.xml". The data folder and the program folder
  // default to GetSharedFolder() and ProgramFolder().
  explicit TSettingsController(const std::string& ASettingsFileName);
  TSettingsController(const std::string& ASettingsFileName, const std::string& DataFolder,
                      const std::string& ProgramFolder);
  ~TSettingsController() override;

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
  // False and List untouched when the group is missing; else List holds name=value lines.
  bool ReadStrings(const std::string& Config, const std::string& Section, const std::string& Key,
                   std::vector<std::string>& List) override;
  std::string GetSSLKeyPassword() override;
  // The server's own TLS needs nothing from here; the plug-ins' settings service fills it.
  void ConfigureSSL(boost::asio::ssl::context& IOHandler) override;
  // Moves a clear value into CryptKey, encrypted, verifies it and saves the file, logging
  // what it did; a failure is logged and leaves the clear value. Returns false in every
  // case, as callers of this operation expect.
  bool EncryptPlainValue(const std::string& Config, const std::string& Section,
                         const std::string& PlainKey, const std::string& CryptKey) override;
  // The decrypted value; empty when missing, empty or undecipherable (logged).
  std::string ReadEncrypted(const std::string& Config, const std::string& Section,
                            const std::string& Key) override;
  std::string GetSettingsFileName() override;

  // For the platform variant (by derivation or by holding one): the settings file
  // object, owned by this controller, and saving it under another name, which all later
  // saves then use while GetSettingsFileName keeps answering settings.xml. An empty name
  // does nothing; a failing save throws.
  TXMLINIGroup& ConfigFile() { return *FXMLIniGroup; }
  // Why the settings file, which exists, could not be read at the construction ("line 3,
  // column 12: <the parser's reason>", or the reading's own reason); empty when it was.
  const std::string& ReadProblem() const { return FReadProblem; }
  // Reads the settings file on disk afresh, without changing the settings in use: why it
  // cannot be read now ("the file is missing", or as ReadProblem); empty when it can.
  std::string FileProblem() const;
  void SaveAs(const std::string& FileName);

 private:
  void WriteDefaultSettings();
  void LoadSettings();
  void LoadSSLKeyPassword();
  // The configuration Config of the settings file; null when missing.
  TXmlINIFile* Configuration(const std::string& Config);
  void LogError(const std::string& Text);
  void LogInfo(const std::string& Text);

  std::string FSettingsFileName;
  std::unique_ptr<TXMLINIGroup> FXMLIniGroup;
  std::string FSSLKeyPassword;
  std::string FReadProblem;        // see ReadProblem; set during construction only
  std::string FConfigPath;         // the data folder's Config
  std::string FShippedConfigPath;  // Config beside the program
};

// The name of the user's locale for numbers as the system gives it ("C" when unset).
std::string DefaultLocaleName();

}  // namespace korva
