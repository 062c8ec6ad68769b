#include "common/ReadWriteSync.h"

#include <gtest/gtest.h>

#include <atomic>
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
  EXPECT_FALSE(test::WaitFor([&] { return wrote.load(); }, std::chrono::milliseconds(20)));
  sync.EndRead();
  sync.EndRead();
  writer.join();
  EXPECT_TRUE(wrote);
}

TEST(ReadWriteSyncTest, AWaitingWriterIsNotStarvedByReadersThatKeepComing) {
  TReadWriteSync sync;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        sync.BeginRead();
        std::this_thread::yield();
        sync.EndRead();
      }
    });
  // With overlapping readers a reader-preferring lock would rarely let this through.
  for (int i = 0; i < 200; ++i) {
    sync.BeginWrite();
    sync.EndWrite();
  }
  stop = true;
  for (auto& reader : readers) reader.join();
}

}  // namespace
}  // namespace korva
