// A core data store for tests: remembers the sensor records it is asked to make ("status
// <key> 1|0", "data <key> <readings>") and can be told to fail them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Interface.h"
#include "common/SensorConfig.h"
#include "common/SensorData.h"
#include "common/interfaces/IDBController.h"

namespace korva::test {

class TRecordingCoreDataStore final : public TInterfacedObject<Answers<ICoreDataController>, ICoreDataController> {
 public:
  bool Fail = false;  // set before use

  std::vector<std::string> Calls() {
    std::lock_guard lock(FLock);
    return FCalls;
  }
  void ClearCalls() {
    std::lock_guard lock(FLock);
    FCalls.clear();
  }

  void SetActive(bool) override {}
  bool GetActive() override { return true; }
  void GetOrderGUID(const std::string&, TGUID&, TDateTime) override {}
  void UpdateOrder(TObject*) override {}
  void InsertOrder(TObject*) override {}
  void DoNothing() override {}
  void InsertSensorData(TSensorConfig* Config, TSensorData* Data) override {
    Note("data " + Config->SensorKey() + " " + std::to_string(Data->ChannelCount()));
  }
  void SetSensorStatus(const std::string& Key, bool Status) override {
    Note("status " + Key + " " + (Status ? "1" : "0"));
  }
  std::unique_ptr<pugi::xml_document> GetMetadata(int, const std::string&) override { return nullptr; }
  void ExecuteScript(const std::string&) override {}
  std::unique_ptr<pugi::xml_document> ExecuteQuery(const std::string&) override { return nullptr; }

 private:
  void Note(const std::string& Call) {
    {
      std::lock_guard lock(FLock);
      FCalls.push_back(Call);
    }
    if (Fail) throw Exception("disk full");
  }

  std::mutex FLock;  // guards FCalls
  std::vector<std::string> FCalls;
};

}  // namespace korva::test
