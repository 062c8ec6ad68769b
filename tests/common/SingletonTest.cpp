/*
 * Tests TSingleton and ReleaseModuleSingletons with TNamed objects that log their destruction in
 * gGone and count their making in gMade. It covers the release order by TSingletonOrder and age, a
 * single object under concurrent first use, a new object after the clean-up, and a retry after a
 * failing factory. The globals are shared by all tests here, so each test clears or resets them
 * before checking.
 */
#include "common/Singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/interfaces/IMessageRegistry.h"

namespace korva {
namespace {

std::mutex gGoneLock;
// Written from TNamed's destructor, always under gGoneLock.
std::vector<std::string> gGone;  // names of the objects destroyed, in order
std::atomic<int> gMade{0};

class TNamed final : public TInterfacedObject<Answers<IMessageRegistry>, IMessageRegistry> {
 public:
  explicit TNamed(std::string name) : FName(std::move(name)) { ++gMade; }
  ~TNamed() override {
    std::lock_guard lock(gGoneLock);
    gGone.push_back(FName);
  }
  int GetMessageId(const std::string&) override { return 0; }

 private:
  std::string FName;
};

// The name as a template argument gives each name its own plain factory function, with no captured
// state.
template <const char* Name>
IPtr<IMessageRegistry> Make() {
  return IPtr<IMessageRegistry>(new TNamed(Name));
}

// These are arrays with static storage, so their addresses can be template arguments to Make.
constexpr char kLog[] = "logger", kSettings[] = "settings", kFirst[] = "first", kSecond[] = "second",
               kSlow[] = "slow";

TSingleton<IMessageRegistry> gLogger(TSingletonOrder::Logger, Make<kLog>);
TSingleton<IMessageRegistry> gSettings(TSingletonOrder::Service, Make<kSettings>);
TSingleton<IMessageRegistry> gFirst(TSingletonOrder::Component, Make<kFirst>);
TSingleton<IMessageRegistry> gSecond(TSingletonOrder::Component, Make<kSecond>);

// Components go before services and the logger, newest first within an order. Here "second" is
// newer than "first", but it is held below, so the release only drops the singleton's own
// reference.
TEST(SingletonTest, ModuleCleanUpReleasesComponentsThenServicesThenTheLoggerNewestFirst) {
  gLogger.Get();
  gFirst.Get();
  gSettings.Get();
  IPtr<IMessageRegistry> held = gSecond.Get();
  {
    std::lock_guard lock(gGoneLock);
    gGone.clear();
  }
  ReleaseModuleSingletons();
  {
    std::lock_guard lock(gGoneLock);
    // "second" is still held by this test: it goes with the last reference.
    EXPECT_EQ(gGone, (std::vector<std::string>{"first", "settings", "logger"}));
  }
  // The singleton no longer has an instance even though this test still holds one.
  EXPECT_FALSE(gSecond.Current());
  held.reset();
  std::lock_guard lock(gGoneLock);
  EXPECT_EQ(gGone.back(), "second");
}

TEST(SingletonTest, ConcurrentFirstUseMakesOneObjectAndAfterTheCleanUpANewOne) {
  TSingleton<IMessageRegistry> slow(TSingletonOrder::Component, [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return Make<kSlow>();
  });
  gMade = 0;
  std::vector<std::thread> threads;
  std::vector<IMessageRegistry*> seen(8);
  // The factory sleeps 20 ms, so all eight first Gets overlap. Exactly one object must be made,
  // and every thread must see it.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = slow.Get().get(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(gMade, 1);
  for (IMessageRegistry* p : seen) EXPECT_EQ(p, seen.front());

  ReleaseModuleSingletons();
  EXPECT_FALSE(slow.Current());
  // After the clean-up, Get calls the factory again and makes a second object.
  EXPECT_TRUE(slow.Get());
  EXPECT_EQ(gMade, 2);
}

TEST(SingletonTest, FailingFactoryLeavesNoInstanceAndTheNextUseTriesAgain) {
  // It is static so that the capture-less factory can read and change it.
  static bool fail = true;
  TSingleton<IMessageRegistry> flaky(TSingletonOrder::Service, [] {
    if (fail) throw std::runtime_error("not yet");
    return Make<kSettings>();
  });
  EXPECT_THROW(flaky.Get(), std::runtime_error);
  // The exception passes out of Get and nothing is stored, so the next Get calls the factory
  // again.
  EXPECT_FALSE(flaky.Current());
  fail = false;
  EXPECT_TRUE(flaky.Get());
}

}  // namespace
}  // namespace korva
