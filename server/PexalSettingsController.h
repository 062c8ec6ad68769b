// TPexalSettingsController: the settings controller of platform mode. It answers every
// read exactly as the server's settings controller does, over the same settings document
// (it holds TSettingsController::DefaultController, so components that read through
// either see the same values), and adds the two operations the platform service needs:
// the settings file object, into which the platform's overrides are written, and saving
// that document under another name (settings_override.xml).
//
// Ownership: reference counted; the process's instance is made by DefaultController and
// kept until FreeDefaultController.
// Threads: as TSettingsController: any thread may read; the settings file object guards
// its document, key by key.
#pragma once

#include <string>
#include <vector>

#include "common/Interface.h"
#include "common/interfaces/IPexalServices.h"

namespace korva {

class TSettingsController;

class TPexalSettingsController final
    : public TInterfacedObject<Answers<IPexalSettingController, ISettingsController>, IPexalSettingController> {
 public:
  // The process's instance, over TSettingsController::DefaultController (whose
  // construction failure passes to the caller).
  static IPtr<IPexalSettingController> DefaultController();
  static void FreeDefaultController();

  explicit TPexalSettingsController(IPtr<ISettingsController> Settings);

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
  std::string GetSSLKeyPassword() override;
  void ConfigureSSL(boost::asio::ssl::context& IOHandler) override;
  bool EncryptPlainValue(const std::string& Config, const std::string& Section, const std::string& PlainKey,
                         const std::string& CryptKey) override;
  std::string ReadEncrypted(const std::string& Config, const std::string& Section,
                            const std::string& Key) override;
  std::string GetSettingsFileName() override;

  TXMLINIGroup* GetConfigFile() override;
  // Saves the whole document under FileName, which later saves then use; throws when the
  // save fails.
  void SaveAs(const std::string& FileName) override;

 private:
  IPtr<ISettingsController> FSettings;
  TSettingsController* FController;  // FSettings' object
};

}  // namespace korva
