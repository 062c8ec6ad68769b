/*
 * Checks the reference-counted interfaces: which interfaces an object answers to a query, that
 * every answered version is the same object, how references count and free it, and that owned
 * components take no count. Answers<...> lists what QueryInterface accepts, and a C++ parent
 * missing from that list is refused even though a reference still converts to it. gDestroyed
 * counts destructor calls and starts from zero in each test.
 */
#include "common/Interface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "common/PexalInterfaces.h"
#include "common/interfaces/IController.h"
#include "common/interfaces/IDBController.h"
#include "common/interfaces/IImporter.h"
#include "common/interfaces/ILogger.h"
#include "common/interfaces/IMessageRegistry.h"
#include "common/interfaces/INP6Controller.h"
#include "common/interfaces/IPexalServices.h"
#include "common/interfaces/IPlugin.h"
#include "common/interfaces/IPluginManager.h"
#include "common/interfaces/ISensorManager.h"
#include "common/interfaces/ISettings.h"
#include "common/interfaces/Messages.h"
#include "support/NP6ControllerStub.h"

namespace korva {
namespace {

// Counts the destructions of the test objects below.
std::atomic<int> gDestroyed{0};

// Answers the NP6 controller's versions as the host's controller does.
class TTestNP6Controller
    : public test::TNP6ControllerStub<TInterfacedObject<Answers<INP6Controller, INP6ControllerV1, INP6ControllerV0>,
                                                        INP6Controller>> {
 public:
  ~TTestNP6Controller() override { ++gDestroyed; }
  bool GetActive() override { return FActive; }
  void SetActive(bool Value) override { FActive = Value; }
  uint16_t GetPort() override { return 2400; }

 private:
  // Lets a SetActive through one version be seen through another.
  bool FActive = false;
};

// Answers only its newest interface, as the host's settings controller does.
class TTestMessageRegistry : public TInterfacedObject<Answers<IMessageRegistry>, IMessageRegistry> {
 public:
  ~TTestMessageRegistry() override { ++gDestroyed; }
  int GetMessageId(const std::string&) override { return 1000; }
};

// References on this component change no count; whoever owns it frees it.
class TTestPlugin : public TComponentObject<Answers<IPlugin>, IPlugin> {
 public:
  ~TTestPlugin() override { ++gDestroyed; }
  void StartPlugin() override { FStarted = true; }
  void StopPlugin() override { FStarted = false; }
  bool IsStarted() override { return FStarted; }
  bool IsEnabled() override { return true; }

 private:
  bool FStarted = false;
};

class InterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override { gDestroyed = 0; }
};

TEST_F(InterfaceTest, TheNP6ControllerAnswersEachOfItsVersionsWithTheSameObject) {
  IPtr<INP6Controller> controller(new TTestNP6Controller);
  IInterface* object = controller.get();

  // Supports gives an empty IPtr when the query is refused and a new reference when it is
  // answered.
  IPtr<INP6ControllerV0> v0 = Supports<INP6ControllerV0>(object);
  IPtr<INP6ControllerV1> v1 = Supports<INP6ControllerV1>(object);
  IPtr<INP6Controller> newest = Supports<INP6Controller>(v0);
  ASSERT_TRUE(v0);
  ASSERT_TRUE(v1);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest.get(), controller.get());
  // Each version is a C++ base of the newest interface, so a query returns the same pointer a
  // static cast gives.
  EXPECT_EQ(v0.get(), static_cast<INP6ControllerV0*>(controller.get()));
  EXPECT_EQ(v1.get(), static_cast<INP6ControllerV1*>(controller.get()));

  // Inherited operations are called through the newer interface.
  v1->SetActive(true);
  EXPECT_TRUE(controller->GetActive());
  EXPECT_EQ(v0->GetPort(), 2400);
}

TEST_F(InterfaceTest, TheNP6ControllerRefusesTheParentsItDoesNotDeclare) {
  IPtr<INP6Controller> controller(new TTestNP6Controller);
  // IController and INetController are C++ parents but are not in Answers, so queries for them
  // fail.
  EXPECT_FALSE(Supports<INetController>(controller));
  EXPECT_FALSE(Supports<IController>(controller));
  EXPECT_FALSE(Supports<IInterface>(controller));
  EXPECT_FALSE(Supports<IPlugin>(controller));

  // out starts as non-null to show that a refused query writes nullptr; the count stays at 1, so
  // no reference was taken.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_FALSE(controller->QueryInterface(IController::IID, &out));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(static_cast<TTestNP6Controller*>(controller.get())->RefCount(), 1);
}

TEST_F(InterfaceTest, AnObjectAnsweringOnlyItsNewestInterfaceRefusesTheOlderOnes) {
  // Stands for the host's settings controller, which answers ISettingsController only.
  struct TNewestOnly : TInterfacedObject<Answers<ISettingsController>, ISettingsController> {
    std::string ReadString(const std::string&, const std::string&, const std::string&,
                           const std::string& Default) override {
      return Default;
    }
    int ReadInteger(const std::string&, const std::string&, const std::string&, int D) override {
      return D;
    }
    double ReadFloat(const std::string&, const std::string&, const std::string&,
                     double D) override {
      return D;
    }
    bool ReadBool(const std::string&, const std::string&, const std::string&, bool D) override {
      return D;
    }
    TDateTime ReadDateTime(const std::string&, const std::string&, const std::string&,
                           TDateTime D) override {
      return D;
    }
    bool ReadStrings(const std::string&, const std::string&, const std::string&,
                     std::vector<std::string>&) override {
      return false;
    }
    std::string GetSSLKeyPassword() override { return {}; }
    void ConfigureSSL(boost::asio::ssl::context&) override {}
    bool EncryptPlainValue(const std::string&, const std::string&, const std::string&,
                           const std::string&) override {
      return false;
    }
    std::string ReadEncrypted(const std::string&, const std::string&, const std::string&) override {
      return {};
    }
    std::string GetSettingsFileName() override { return {}; }
  };
  IPtr<ISettingsController> settings(new TNewestOnly);
  EXPECT_TRUE(Supports<ISettingsController>(settings));
  // ISettingsControllerV0 is not listed in Answers, so a query for it fails even though the object
  // derives from it.
  EXPECT_FALSE(Supports<ISettingsControllerV0>(settings));
  // Holding the newer interface, the older operations are still reachable.
  ISettingsControllerV0* older = settings.get();
  EXPECT_EQ(older->ReadInteger("c", "s", "k", 7), 7);
}

TEST_F(InterfaceTest, ACountedObjectIsFreedExactlyWhenTheLastReferenceGoes) {
  auto* object = new TTestNP6Controller;
  // A new object starts at zero, and the first IPtr takes the first reference.
  EXPECT_EQ(object->RefCount(), 0);
  IPtr<INP6Controller> first(object);
  EXPECT_EQ(object->RefCount(), 1);
  {
    IPtr<INP6Controller> copy = first;
    IPtr<INP6ControllerV0> queried = Supports<INP6ControllerV0>(first);
    IPtr<INetController> parent = first;  // a parent reference, no query
    // The copy, the query and the parent conversion each add one: 1 + 3 = 4.
    EXPECT_EQ(object->RefCount(), 4);
  }
  EXPECT_EQ(object->RefCount(), 1);
  // A move hands the reference over without counting and leaves first empty.
  IPtr<INP6Controller> moved = std::move(first);
  EXPECT_FALSE(first);
  EXPECT_EQ(object->RefCount(), 1);
  EXPECT_EQ(gDestroyed, 0);
  // The count falls to zero here and the destructor runs.
  moved.reset();
  EXPECT_EQ(gDestroyed, 1);
}

TEST_F(InterfaceTest, ReleaseReportsTheRemainingCount) {
  IPtr<IMessageRegistry> registry(new TTestMessageRegistry);
  // AddRef and Release return the count after the change.
  EXPECT_EQ(registry->AddRef(), 2);
  EXPECT_EQ(registry->Release(), 1);
  registry.reset();
  EXPECT_EQ(gDestroyed, 1);
}

TEST_F(InterfaceTest, AdoptTakesOverAReferenceWithoutAddingOne) {
  auto* object = new TTestMessageRegistry;
  void* out = nullptr;
  // A successful QueryInterface adds a reference itself, taking the count from 0 to 1.
  ASSERT_TRUE(object->QueryInterface(IMessageRegistry::IID, &out));
  EXPECT_EQ(object->RefCount(), 1);
  // Adopt takes over that reference, so the count stays 1 and the reset frees the object.
  IPtr<IMessageRegistry> adopted =
      IPtr<IMessageRegistry>::Adopt(static_cast<IMessageRegistry*>(out));
  EXPECT_EQ(object->RefCount(), 1);
  adopted.reset();
  EXPECT_EQ(gDestroyed, 1);
}

TEST_F(InterfaceTest, ReferencesTakenAndDroppedOnManyThreadsFreeTheObjectOnce) {
  IPtr<IMessageRegistry> shared(new TTestMessageRegistry);
  std::vector<std::thread> threads;
  // Each thread's captured copy of shared adds a reference while the thread lives, and the 80000
  // copies and queries must all be undone without freeing the object.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([shared] {
      for (int i = 0; i < 10000; ++i) {
        IPtr<IMessageRegistry> copy = shared;
        IPtr<IMessageRegistry> queried = Supports<IMessageRegistry>(copy);
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(static_cast<TTestMessageRegistry*>(shared.get())->RefCount(), 1);
  EXPECT_EQ(gDestroyed, 0);
  shared.reset();
  EXPECT_EQ(gDestroyed, 1);
}

TEST_F(InterfaceTest, OwnedComponentsIgnoreCounting) {
  {
    TTestPlugin plugin;  // owned here, as a module owns its plug-in object
    IPtr<IPlugin> reference(&plugin);
    // AddRef and Release return -1 and change nothing.
    EXPECT_EQ(plugin.AddRef(), -1);
    EXPECT_EQ(plugin.Release(), -1);
    IPtr<IPlugin> queried = Supports<IPlugin>(static_cast<IInterface*>(&plugin));
    ASSERT_TRUE(queried);
    queried->StartPlugin();
    EXPECT_TRUE(plugin.IsStarted());
    // Answers<IPlugin> does not include IController, so the query fails.
    EXPECT_FALSE(Supports<IController>(reference));
    reference.reset();
    queried.reset();
    EXPECT_EQ(gDestroyed, 0);  // still alive: references never free a component
  }
  EXPECT_EQ(gDestroyed, 1);  // freed by its owner
}

TEST_F(InterfaceTest, ReferencesConvertOnlyTowardsParentInterfaces) {
  // A reference converts from a derived interface to any of its C++ parents, including
  // IController, which no query answers; it does not convert from an older version to a newer one,
  // or to an unrelated interface.
  static_assert(std::is_constructible_v<IPtr<INP6ControllerV0>, IPtr<INP6Controller>>);
  static_assert(std::is_constructible_v<IPtr<IController>, IPtr<INP6Controller>>);
  static_assert(!std::is_constructible_v<IPtr<INP6Controller>, IPtr<INP6ControllerV0>>);
  static_assert(!std::is_constructible_v<IPtr<IPlugin>, IPtr<INP6Controller>>);
  SUCCEED();
}

TEST_F(InterfaceTest, GuidTextsRoundTrip) {
  // MakeGUID runs at compile time and reads digits in either case; ToString writes them in upper
  // case inside braces.
  constexpr TGUID guid = MakeGUID("{7269ebf4-EDD0-4BA9-B062-DC054FDED2BD}");
  EXPECT_EQ(guid.ToString(), "{7269EBF4-EDD0-4BA9-B062-DC054FDED2BD}");
  // It matches INP6Controller's identifier but not that of its older version.
  EXPECT_EQ(guid, INP6Controller::IID);
  EXPECT_FALSE(guid == INP6ControllerV1::IID);
  EXPECT_EQ(IInterface::IID.ToString(), "{00000000-0000-0000-C000-000000000046}");
}

TEST_F(InterfaceTest, EveryInterfaceHasItsOwnGuid) {
  const TGUID all[] = {
      IInterface::IID,
      IPlugin::IID,
      IPluginManagerV0::IID,
      IPluginManagerV1::IID,
      IPluginManager::IID,
      IMessageRegistry::IID,
      ISettingsControllerV0::IID,
      ISettingsController::IID,
      IPluginSettingsController::IID,
      IController::IID,
      INetController::IID,
      INP6ControllerV0::IID,
      INP6ControllerV1::IID,
      INP6Controller::IID,
      IOrderEntry::IID,
      IDBController::IID,
      ICoreDataControllerV1::IID,
      ICoreDataController::IID,
      ISensorManager::IID,
      IGlobalSensorManager::IID,
      ILoggerV1::IID,
      ILoggerV2::IID,
      ILogger::IID,
      IImporter::IID,
      IExporter::IID,
      IPexalControllerV0::IID,
      IPexalController::IID,
      IPexalSettingController::IID,
      IPexalSDKv0::IID,
      IPexalSDK::IID,
      IPexalChannelCallbacks::IID,
      IPexalBundleSettingsCallbacks::IID,
      IPexalServiceCallbacks::IID,
  };
  // Equal identifiers would collapse in the set, so a set as large as the array shows that every
  // one is distinct.
  std::set<std::string> texts;
  for (const TGUID& guid : all) texts.insert(guid.ToString());
  EXPECT_EQ(texts.size(), std::size(all));
}

}  // namespace
}  // namespace korva
