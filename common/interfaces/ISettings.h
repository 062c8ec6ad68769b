// Settings by configuration, section and key, with the call site's default.
//
// Threads: every read from any thread, concurrently; EncryptPlainValue (which may save the
// file) from any thread too. A call holds the settings file's lock only while it runs and
// calls nothing outside the controller, so it may be made under the caller's locks.
// Results are copies. Initialize (plug-in settings) runs once, on the main thread, before
// any read.
#pragma once

#include <string>
#include <vector>

#include "common/DateTime.h"
#include "common/Interface.h"

namespace boost::asio::ssl {
class context;
}

namespace korva {

class ISettingsControllerV0 : public IInterface {
 public:
  static constexpr TGUID IID = MakeGUID("{4C77129D-58F0-485F-84AE-E86B89C4570D}");
  virtual std::string ReadString(const std::string& Config, const std::string& Section,
                                 const std::string& Key, const std::string& Default) = 0;
  virtual int ReadInteger(const std::string& Config, const std::string& Section,
                          const std::string& Key, int Default) = 0;
  virtual double ReadFloat(const std::string& Config, const std::string& Section,
                           const std::string& Key, double Default) = 0;
  virtual bool ReadBool(const std::string& Config, const std::string& Section,
                        const std::string& Key, bool Default) = 0;
  virtual TDateTime ReadDateTime(const std::string& Config, const std::string& Section,
                                 const std::string& Key, TDateTime Default) = 0;
  // A parameter group as name=value lines.
  virtual bool ReadStrings(const std::string& Config, const std::string& Section,
                           const std::string& Key, std::vector<std::string>& List) = 0;

 protected:
  ~ISettingsControllerV0() = default;
};

class ISettingsController : public ISettingsControllerV0 {
 public:
  static constexpr TGUID IID = MakeGUID("{61B45BD0-E100-42A5-9183-C8D362D15242}");
  virtual std::string GetSSLKeyPassword() = 0;
  // Sets up the TLS context of an HTTP server from the settings.
  virtual void ConfigureSSL(boost::asio::ssl::context& IOHandler) = 0;
  virtual bool EncryptPlainValue(const std::string& Config, const std::string& Section,
                                 const std::string& PlainKey, const std::string& CryptKey) = 0;
  virtual std::string ReadEncrypted(const std::string& Config, const std::string& Section,
                                    const std::string& Key) = 0;
  virtual std::string GetSettingsFileName() = 0;

 protected:
  ~ISettingsController() = default;
};

class IPluginSettingsController : public ISettingsController {
 public:
  static constexpr TGUID IID = MakeGUID("{03B1514D-778D-4B35-8941-F1CDAB9DED2D}");
  virtual std::string GetStringParam(const std::string& Name, const std::string& Default) = 0;
  virtual int GetIntegerParam(const std::string& Name, int Default) = 0;
  virtual std::string GetConfigFolder() = 0;
  virtual std::string GetDataFolder() = 0;
  virtual std::string GetKey() = 0;
  virtual void Initialize(ISettingsController* MainSettings, const std::string& Key) = 0;
  virtual bool GetBoolParam(const std::string& Name, bool Default) = 0;

 protected:
  ~IPluginSettingsController() = default;
};

}  // namespace korva
