// The host's core data store, as the server and the plug-ins use it.
//
// Threads: SetActive on the main thread; every other operation from any thread. Orders
// and sensor records are queued to the store's writer thread and the call returns at once;
// GetOrderGUID, SetSensorStatus, GetMetadata, ExecuteScript and ExecuteQuery run on the
// caller's thread. No call returns holding a lock, and none publishes or calls back into
// the caller. Failures raise EDatabaseError (common/platform/SQLite.h); while the store is
// inactive every operation but SetActive, GetActive and DoNothing raises "Core data is not
// connected. Cannot perform opertaion."
// Lifetimes: a query result belongs to the caller. An order handed to InsertOrder or
// UpdateOrder is the store's once the call returns normally; InsertSensorData copies its
// arguments, which stay the caller's.
#pragma once

#include <memory>
#include <string>

#include <pugixml.hpp>

#include "common/DateTime.h"
#include "common/Interface.h"

namespace korva {

class TSensorConfig;
class TSensorData;

class IDBController : public IInterface {
 public:
  static constexpr TGUID IID = MakeGUID("{57352A57-FA12-4B7F-B27D-9B8EAF544E82}");
  // Note the order: SetActive before GetActive.
  virtual void SetActive(bool Value) = 0;
  virtual bool GetActive() = 0;

 protected:
  ~IDBController() = default;
};

class ICoreDataControllerV1 : public IDBController {
 public:
  static constexpr TGUID IID = MakeGUID("{DFEC929A-A435-4109-89F1-5B735ED61440}");
  virtual void GetOrderGUID(const std::string& OrderNumber, TGUID& OrderGUID,
                            TDateTime OrderStartTime) = 0;
  // Both take ownership of Order when it is a TOrder (unless they raise); any other
  // object is ignored and stays the caller's.
  virtual void UpdateOrder(TObject* Order) = 0;
  virtual void InsertOrder(TObject* Order) = 0;
  virtual void DoNothing() = 0;
  virtual void InsertSensorData(TSensorConfig* SensorConfig, TSensorData* SensorData) = 0;
  virtual void SetSensorStatus(const std::string& SensorKey, bool Status) = 0;

 protected:
  ~ICoreDataControllerV1() = default;
};

class ICoreDataController : public ICoreDataControllerV1 {
 public:
  static constexpr TGUID IID = MakeGUID("{6BC147CF-D685-453F-81E9-FC0E231C3C16}");
  virtual std::unique_ptr<pugi::xml_document> GetMetadata(int MetadataType, const std::string& Name) = 0;
  virtual void ExecuteScript(const std::string& SQL) = 0;
  virtual std::unique_ptr<pugi::xml_document> ExecuteQuery(const std::string& SQL) = 0;

 protected:
  ~ICoreDataController() = default;
};

}  // namespace korva
