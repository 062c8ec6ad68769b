// An order controller for fakes: every operation of INP6Controller does nothing and there
// are no entries; a fake derives from it and overrides what its test needs. Base is the
// fake's object base (TInterfacedObject<Answers<...>, INP6Controller> when references
// count, TComponentObject<...> when the test owns it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/Interface.h"
#include "common/interfaces/INP6Controller.h"

namespace korva::test {

template <class Base>
class TNP6ControllerStub : public Base {
 public:
  bool GetActive() override { return false; }
  void SetActive(bool) override {}
  uint16_t GetPort() override { return 0; }
  void SetPort(uint16_t) override {}
  void GetOrderEntry(const std::string&, IPtr<IOrderEntry>& Entry) override { Entry.reset(); }
  void ReleaseOrderEntries() override {}
  TListenerType GetListenerType() override { return TListenerType::ltNewpos6; }
  void SetListenerType(TListenerType) override {}
  void BackupNP6Logs(int) override {}
  int GetSessionTimeout() override { return 0; }
  void SetSessionTimeout(int) override {}
  void AddOrderEntry(const std::string&) override {}
  void GetLastOrderEntry(const std::vector<std::string>&, IPtr<IOrderEntry>& Entry) override { Entry.reset(); }
  void AddOrderEntryOfType(const std::string&, TListenerType, uint64_t) override {}
  uint64_t TakeArrival() override { return ++FArrivals; }

 private:
  uint64_t FArrivals = 0;
};

// An order controller whose newest entry is Entry, for every workstation; counts the
// read locks it hands out and gets back.
class TOneEntryController final : public TNP6ControllerStub<TComponentObject<Answers<INP6Controller>, INP6Controller>> {
 public:
  IPtr<IOrderEntry> Entry;
  int OpenReads = 0;

  void GetOrderEntry(const std::string&, IPtr<IOrderEntry>& AEntry) override {
    ++OpenReads;
    AEntry = Entry;
  }
  void GetLastOrderEntry(const std::vector<std::string>&, IPtr<IOrderEntry>& AEntry) override {
    ++OpenReads;
    AEntry = Entry;
  }
  void ReleaseOrderEntries() override { --OpenReads; }
};

}  // namespace korva::test
