/*
 * Wraps a settings controller and forwards every read, SSL and encryption call unchanged to
 * FSettings. It keeps a second, downcast pointer to the same object for the two operations plain
 * ISettingsController lacks: reaching the settings file object and saving the document under
 * another name. The process's instance lives in a service-order singleton built over
 * TSettingsController::DefaultController, so both singletons answer from one loaded document. The
 * constructor refuses any controller that is not a TSettingsController, which is what lets
 * GetConfigFile and SaveAs use FController without a null check.
 */
#include "server/PexalSettingsController.h"

#include <stdexcept>

#include "common/Singleton.h"
#include "server/SettingsController.h"

namespace korva {

namespace {

// The factory wraps the server's own default controller rather than loading a second copy, so
// overrides written through GetConfigFile are seen by readers of either singleton.
TSingleton<IPexalSettingController> gDefault(TSingletonOrder::Service, [] {
  return IPtr<IPexalSettingController>(new TPexalSettingsController(TSettingsController::DefaultController()));
});

}  // namespace

IPtr<IPexalSettingController> TPexalSettingsController::DefaultController() { return gDefault.Get(); }

// Drops only the singleton's reference; holders of an IPtr obtained earlier keep the object alive
// until they release it.
void TPexalSettingsController::FreeDefaultController() { gDefault.Free(); }

// FSettings owns the object through its reference count, and FController is a non-owning view of
// the same object, valid exactly as long as FSettings holds it.
TPexalSettingsController::TPexalSettingsController(IPtr<ISettingsController> Settings)
    : FSettings(std::move(Settings)), FController(dynamic_cast<TSettingsController*>(FSettings.get())) {
  // dynamic_cast yields null for an empty Settings or any other ISettingsController
  // implementation, so the throw guarantees FController is usable in every later call.
  if (!FController) throw std::invalid_argument("TPexalSettingsController needs the server's settings controller");
}

std::string TPexalSettingsController::ReadString(const std::string& Config, const std::string& Section,
                                                 const std::string& Key, const std::string& Default) {
  return FSettings->ReadString(Config, Section, Key, Default);
}

int TPexalSettingsController::ReadInteger(const std::string& Config, const std::string& Section,
                                          const std::string& Key, int Default) {
  return FSettings->ReadInteger(Config, Section, Key, Default);
}

double TPexalSettingsController::ReadFloat(const std::string& Config, const std::string& Section,
                                           const std::string& Key, double Default) {
  return FSettings->ReadFloat(Config, Section, Key, Default);
}

bool TPexalSettingsController::ReadBool(const std::string& Config, const std::string& Section,
                                        const std::string& Key, bool Default) {
  return FSettings->ReadBool(Config, Section, Key, Default);
}

TDateTime TPexalSettingsController::ReadDateTime(const std::string& Config, const std::string& Section,
                                                 const std::string& Key, TDateTime Default) {
  return FSettings->ReadDateTime(Config, Section, Key, Default);
}

bool TPexalSettingsController::ReadStrings(const std::string& Config, const std::string& Section,
                                           const std::string& Key, std::vector<std::string>& List) {
  return FSettings->ReadStrings(Config, Section, Key, List);
}

std::string TPexalSettingsController::GetSSLKeyPassword() { return FSettings->GetSSLKeyPassword(); }

void TPexalSettingsController::ConfigureSSL(boost::asio::ssl::context& IOHandler) {
  FSettings->ConfigureSSL(IOHandler);
}

bool TPexalSettingsController::EncryptPlainValue(const std::string& Config, const std::string& Section,
                                                 const std::string& PlainKey, const std::string& CryptKey) {
  return FSettings->EncryptPlainValue(Config, Section, PlainKey, CryptKey);
}

std::string TPexalSettingsController::ReadEncrypted(const std::string& Config, const std::string& Section,
                                                    const std::string& Key) {
  return FSettings->ReadEncrypted(Config, Section, Key);
}

std::string TPexalSettingsController::GetSettingsFileName() { return FSettings->GetSettingsFileName(); }

// Returns a pointer into the controller's document; it stays valid only while this object, through
// FSettings, keeps the controller alive.
TXMLINIGroup* TPexalSettingsController::GetConfigFile() { return &FController->ConfigFile(); }

// Goes through FController because SaveAs is reachable only on the concrete controller type.
void TPexalSettingsController::SaveAs(const std::string& FileName) { FController->SaveAs(FileName); }

}  // namespace korva
