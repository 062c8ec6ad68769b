// A test fixture for SOAP clients of the sensor service inside the test process: the
// process's global sensor manager (fake settings, a recording core data store, logs in a
// temporary folder) behind a TWebController on a free loopback port. Header-only: the
// suites that use it link the server library.
//
//   class MyTest : public test::SoapSensorServerTest {};
//   TEST_F(MyTest, X) { HttpRequest({.Url = Url("/wsdl")}); Global->ReadChannelData(...); }
//
// A suite that needs settings before the manager starts sets them on Settings and then
// calls SoapSensorServerTest::SetUp().
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/LoggerManager.h"
#include "server/GlobalSensorManager.h"
#include "server/WebController.h"
#include "support/FakeSettings.h"
#include "support/RecordingCoreDataStore.h"
#include "support/TempFolder.h"

namespace korva::test {

class SoapSensorServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CurrentLoggerManager()->SetRootPath(Root.Path());
    Manager = TGlobalSensorManager::DefaultSensorManager();
    Global = static_cast<TGlobalSensorManager*>(static_cast<IGlobalSensorManager*>(Manager.get()));
    Global->SetServices({[this] { return IPtr<ISettingsController>(Settings.get()); },
                         [this] { return IPtr<ICoreDataController>(Store.get()); }});
    Global->SetActive(true);
    Controller->SetPort(0);
    Controller->SetActive(true);
    ASSERT_TRUE(Controller->GetActive());
  }
  void TearDown() override {
    Controller->SetActive(false);
    Global->SetActive(false);
  }

  // http://127.0.0.1:<port><Path> of the running web controller.
  std::string Url(const std::string& Path = "/soap/ISensorManager") const {
    return "http://127.0.0.1:" + std::to_string(Controller->ListeningPort()) + Path;
  }

  TempFolder Root;
  IPtr<TFakeSettings> Settings{new TFakeSettings()};
  IPtr<TRecordingCoreDataStore> Store{new TRecordingCoreDataStore()};
  IPtr<ISensorManager> Manager;
  TGlobalSensorManager* Global = nullptr;  // the object behind Manager
  IPtr<TWebController> Controller{new TWebController()};
};

}  // namespace korva::test
