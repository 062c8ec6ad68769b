// The host's order intake controller, as the server and the plug-ins use it.
#pragma once

#include <string>
#include <vector>

#include "common/interfaces/IController.h"
#include "common/interfaces/ListenerTypes.h"
#include "common/interfaces/Messages.h"

namespace korva {

class INP6ControllerV0 : public INetController {
 public:
  static constexpr TGUID IID = MakeGUID("{7730D62F-73DA-4079-9319-B89D70364053}");
  // Returns holding the controller's read lock (also when Entry is empty); the caller
  // ends it with ReleaseOrderEntries exactly once, on the same thread.
  virtual void GetOrderEntry(const std::string& WorkStation, IPtr<IOrderEntry>& Entry) = 0;
  virtual void ReleaseOrderEntries() = 0;
  virtual TListenerType GetListenerType() = 0;
  virtual void SetListenerType(TListenerType Value) = 0;

 protected:
  ~INP6ControllerV0() = default;
};

class INP6ControllerV1 : public INP6ControllerV0 {
 public:
  static constexpr TGUID IID = MakeGUID("{EAB2D054-006E-44CE-8F14-79A82AEB17D0}");
  virtual void BackupNP6Logs(int HistoryLength) = 0;
  virtual int GetSessionTimeout() = 0;  // ms
  virtual void SetSessionTimeout(int Value) = 0;

 protected:
  ~INP6ControllerV1() = default;
};

class INP6Controller : public INP6ControllerV1 {
 public:
  static constexpr TGUID IID = MakeGUID("{7269EBF4-EDD0-4BA9-B062-DC054FDED2BD}");
  virtual void AddOrderEntry(const std::string& Document) = 0;
  // Returns holding the read lock, as GetOrderEntry.
  virtual void GetLastOrderEntry(const std::vector<std::string>& WorkStations,
                                 IPtr<IOrderEntry>& Entry) = 0;
  // Adds a document read in the given format, leaving the controller's listener type
  // as it is.
  virtual void AddOrderEntryOfType(const std::string& Document, TListenerType ListenerType) = 0;

 protected:
  ~INP6Controller() = default;
};

// Holds the controller's read lock taken by GetOrderEntry/GetLastOrderEntry and releases
// it exactly once when it goes out of scope.
class TOrderEntriesReadGuard {
 public:
  explicit TOrderEntriesReadGuard(INP6ControllerV0* Controller) : FController(Controller) {}
  ~TOrderEntriesReadGuard() { Release(); }
  TOrderEntriesReadGuard(const TOrderEntriesReadGuard&) = delete;
  TOrderEntriesReadGuard& operator=(const TOrderEntriesReadGuard&) = delete;
  void Release() {
    if (FController) std::exchange(FController, nullptr)->ReleaseOrderEntries();
  }

 private:
  INP6ControllerV0* FController;
};

}  // namespace korva
