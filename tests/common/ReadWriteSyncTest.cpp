/*
 * Tests TReadWriteSync: readers hold it together, a writer waits until all of them have left, and
 * a writer already waiting keeps new readers out. WaitFor with a short bound returning false shows
 * that something did not happen in that time.
 */
#include "common/ReadWriteSync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/TempFolder.h"

namespace korva {
namespace {

TEST(ReadWriteSyncTest, ReadersShareAndAWriterIsExclusive) {
  TReadWriteSync sync;
  sync.BeginRead();
  sync.BeginRead();  // a second reader (another caller) gets in
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    sync.BeginWrite();
    wrote = true;
    sync.EndWrite();
  });
  // With two reads still held, the writer must not get in within 20 ms.
  EXPECT_FALSE(test::WaitFor([&] { return wrote.load(); }, std::chrono::milliseconds(20)));
  sync.EndRead();
  sync.EndRead();
  writer.join();
  EXPECT_TRUE(wrote);
}

TEST(ReadWriteSyncTest, ANewReaderWaitsBehindAWaitingWriter) {
  TReadWriteSync sync;
  std::mutex lock;  // guards order
  std::vector<std::string> order;
  const auto record = [&](const char* what) {
    std::lock_guard guard(lock);
    order.push_back(what);
  };
  sync.BeginRead();  // reader A
  std::thread writer([&] {
    sync.BeginWrite();
    record("writer");
    sync.EndWrite();
  });
  // Reader B starts only once the writer is counted as waiting. Without this, B could enter beside
  // A before the writer queued, and the order would not be tested.
  ASSERT_TRUE(test::WaitFor([&] { return sync.WaitingWriters() == 1; }));
  std::thread readerB([&] {
    sync.BeginRead();
    record("reader B");
    sync.EndRead();
  });
  // B must not get in beside A while the writer waits.
  EXPECT_FALSE(test::WaitFor([&] {
    std::lock_guard guard(lock);
    return !order.empty();
  }, std::chrono::milliseconds(50)));
  sync.EndRead();
  writer.join();
  readerB.join();
  // Once A ends, the waiting writer goes before B.
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader B"}));
}

}  // namespace
}  // namespace korva
