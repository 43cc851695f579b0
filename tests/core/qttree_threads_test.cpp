// The inode caches under threads: readers under the shared volume lock (ten
// units and the caches' mutexes in the console build, one unit in the
// driver's) get, walk and put handles of more files than the open-inode
// cache holds while a writer grows, writes and shrinks other files under
// the exclusive lock; every reader sees the bytes its files hold.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/qtcache.h"
#include "core/qtcore.h"
#include "core/qticache.h"
#include "core/qtinode.h"
#include "core/qtvolume.h"
#include "tests/support/testfile.h"
#include "tests/support/testvolume.h"

namespace {

class TreeThreadsTest : public VolumeTest {};

// Reads block index of file number under the shared lock, as a read
// operation does, into out (B bytes).
CoreStatus SharedRead(VolumeObject* vol, uint32_t number, uint32_t index, std::vector<uint8_t>* out) {
  return TestWithHandle(vol, number, VolumeEntry::kShared, [&](InodeHandle* h) {
    h->position = index * vol->blockSize;
    CoreStatus st = qtInodeSeek(h);
    uint8_t* data = nullptr;
    if (st == ERR_NONE) {
      st = qtBufferGet(vol->cache, h->currentBlock, kBufferRead, 1, &data);
    }
    if (st == ERR_NONE) {
      out->assign(data, data + vol->blockSize);
      qtBufferRelease(vol->cache, &data);
    }
    return st;
  });
}

TEST_F(TreeThreadsTest, ReadersShareTheCachesWhileAWriterChangesOtherFiles) {
  tv_.Format(512, 20000);
  ASSERT_EQ(tv_.OpenAndMount(), ERR_NONE);
  VolumeObject* vol = tv_.vol();
  constexpr uint32_t kFiles = 30;  // more than the open-inode cache holds
  constexpr uint32_t kBlocks = 120;  // each at depth 2: more nodes than the map cache holds
  std::vector<uint32_t> files(kFiles);
  for (uint32_t i = 0; i < kFiles; ++i) {
    ASSERT_EQ(TestFileCreate(vol, &files[i]), ERR_NONE);
    std::vector<uint8_t> bytes;
    for (uint32_t b = 0; b < kBlocks; ++b) {
      const std::vector<uint8_t> block = TestPattern(512, files[i], b);
      bytes.insert(bytes.end(), block.begin(), block.end());
    }
    ASSERT_EQ(TestFileWrite(vol, files[i], 0, bytes), ERR_NONE);
  }
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  std::vector<uint32_t> scratch(4);
  for (uint32_t& n : scratch) {
    ASSERT_EQ(TestFileCreate(vol, &n), ERR_NONE);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<uint32_t> reads{0};
  std::thread writer([&] {
    // At least 60 changes, and on until the readers have read a while.
    for (uint32_t round = 0; round < 60 || reads.load() < 2000; ++round) {
      const uint32_t n = scratch[round % scratch.size()];
      const uint32_t size = (round * 7919u) % (3 * 57344);
      uint32_t now = 0;
      if (TestFileSize(vol, n, &now) != ERR_NONE ||
          (size > now ? TestFileExtend(vol, n, size) : TestFileTruncate(vol, n, size)) != ERR_NONE ||
          (size > 0 && TestFileWrite(vol, n, size - 1, std::vector<uint8_t>(1, 7)) != ERR_NONE)) {
        ++failures;
      }
      if (round % 10 == 9 && qtTransact(vol) != ERR_NONE) {
        ++failures;
      }
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  for (uint32_t t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      uint32_t k = t;
      while (!stop.load()) {
        const uint32_t i = k % kFiles;
        const uint32_t b = (k * 31u) % kBlocks;
        std::vector<uint8_t> got;
        if (SharedRead(vol, files[i], b, &got) != ERR_NONE || got != TestPattern(512, files[i], b)) {
          ++failures;
        }
        ++reads;
        k += 7;
      }
    });
  }
  writer.join();
  for (std::thread& r : readers) {
    r.join();
  }
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  EXPECT_EQ(TestHeldBuffers(vol), 0u);
}

}  // namespace
