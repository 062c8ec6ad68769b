// The host's order intake controller, as the server and the plug-ins use it.
//
// Threads: the readers (GetOrderEntry, GetLastOrderEntry, ReadOrderEntry and
// ReadLastOrderEntry below) and AddOrderEntry from any thread; SetActive, the setters and
// the listener type on the main thread; BackupNP6Logs on the scheduler's thread.
// Locks on return: GetOrderEntry and GetLastOrderEntry return holding the controller's
// read lock, also when the entry is empty; use ReadOrderEntry/ReadLastOrderEntry, which
// release it with the object they return. While it is held the thread must not call any
// operation of the controller that stores (AddOrderEntry) and must not read again: the
// lock prefers writers, so a nested read waits behind a waiting store for ever.
// Announcements: storing an entry publishes 16 and 8 on the message bus under the
// controller's write lock, on the storing thread. Bus handlers must not read the entries
// (refused with an exception) or store one; they copy what they need and queue it.
// Lifetimes: an entry lives while it is referenced; its order never changes once stored.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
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
  // as it is. Arrival: the document's number from TakeArrival, taken when it was
  // received; 0 takes one now. A document that arrived before the workstation's current
  // entry does not replace it.
  virtual void AddOrderEntryOfType(const std::string& Document, TListenerType ListenerType,
                                   uint64_t Arrival) = 0;
  // The next number of the order in which documents arrived, shared with the POS
  // listener: a plug-in takes it when a document is complete and hands it in with the
  // document. Any thread.
  virtual uint64_t TakeArrival() = 0;

 protected:
  ~INP6Controller() = default;
};

// Holds the controller's read lock taken by GetOrderEntry/GetLastOrderEntry and releases
// it exactly once: at Release or when it goes, on the thread that took it.
class TOrderEntriesReadGuard {
 public:
  explicit TOrderEntriesReadGuard(INP6ControllerV0* Controller) : FController(Controller) {}
  ~TOrderEntriesReadGuard() { Release(); }
  TOrderEntriesReadGuard(TOrderEntriesReadGuard&& other) noexcept
      : FController(std::exchange(other.FController, nullptr)) {}
  TOrderEntriesReadGuard(const TOrderEntriesReadGuard&) = delete;
  TOrderEntriesReadGuard& operator=(const TOrderEntriesReadGuard&) = delete;
  TOrderEntriesReadGuard& operator=(TOrderEntriesReadGuard&&) = delete;
  void Release() {
    if (FController) std::exchange(FController, nullptr)->ReleaseOrderEntries();
  }

 private:
  INP6ControllerV0* FController;
};

// An order entry together with the read lock it was read under, so no caller can forget
// the release: the lock goes with this object (or at Release), on the same thread. Read
// what you need and let it go soon: a waiting store holds new readers back. The entry
// itself stays valid after the release (it is counted and never changed once stored),
// but the workstation may have a newer one by then.
class TOrderEntryRead {
 public:
  TOrderEntryRead(IPtr<IOrderEntry> Entry, TOrderEntriesReadGuard Guard)
      : FGuard(std::move(Guard)), FEntry(std::move(Entry)) {}
  TOrderEntryRead(TOrderEntryRead&&) noexcept = default;

  // Empty when the workstation has no entry.
  const IPtr<IOrderEntry>& Entry() const { return FEntry; }
  IOrderEntry* operator->() const { return FEntry.get(); }
  explicit operator bool() const { return static_cast<bool>(FEntry); }
  void Release() { FGuard.Release(); }

 private:
  TOrderEntriesReadGuard FGuard;
  IPtr<IOrderEntry> FEntry;  // after FGuard: dropped before the lock is released
};

// The current entry of WorkStation, with the read lock. A controller that cannot take the
// lock (a read from inside its own announcement, which would deadlock) throws and holds
// nothing.
inline TOrderEntryRead ReadOrderEntry(INP6ControllerV0& Controller, const std::string& WorkStation) {
  IPtr<IOrderEntry> entry;
  Controller.GetOrderEntry(WorkStation, entry);
  return TOrderEntryRead(std::move(entry), TOrderEntriesReadGuard(&Controller));
}

// The newest entry of WorkStations ("*": of all), with the read lock; as ReadOrderEntry.
inline TOrderEntryRead ReadLastOrderEntry(INP6Controller& Controller,
                                          const std::vector<std::string>& WorkStations) {
  IPtr<IOrderEntry> entry;
  Controller.GetLastOrderEntry(WorkStations, entry);
  return TOrderEntryRead(std::move(entry), TOrderEntriesReadGuard(&Controller));
}

}  // namespace korva
