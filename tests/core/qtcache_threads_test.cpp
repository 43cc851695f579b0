// The console build's cache under threads: more threads than buffers, so
// gets wait on the semaphore; each thread owns its own blocks (the volume
// lock would keep two writers of one block apart), and every content it
// wrote must come back, from the cache or from the device.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "core/qtcache.h"
#include "tests/support/testdev.h"
#include "tests/support/testos.h"

namespace {

constexpr uint32_t kBlockSize = 65536;  // 16 buffers
constexpr uint32_t kThreads = 24;
constexpr uint32_t kBlocksEach = 6;
constexpr uint32_t kRounds = 40;

// Content of a block: a 32-bit stamp repeated in its first and last words.
uint32_t StampOf(const uint8_t* data) {
  uint32_t head = 0;
  uint32_t tail = 0;
  std::memcpy(&head, data, 4);
  std::memcpy(&tail, data + kBlockSize - 4, 4);
  return head == tail ? head : 0xFFFFFFFF;
}

void Stamp(uint8_t* data, uint32_t stamp) {
  std::memcpy(data, &stamp, 4);
  std::memcpy(data + kBlockSize - 4, &stamp, 4);
}

// Holds a buffer a little while, so that more than 16 threads hold at once
// and the others have to wait for a unit.
void Linger() { std::this_thread::sleep_for(std::chrono::microseconds(300)); }

// One thread's work over its blocks. stamps[i] is what block first + i must
// hold; 0 means not known (its content moved away by a rebind).
void Work(BufferCache* cache, uint32_t thread, std::vector<uint32_t>* stamps, int* failures) {
  std::mt19937 random(thread + 1);
  const uint32_t first = thread * kBlocksEach;
  for (uint32_t round = 1; round <= kRounds; ++round) {
    uint32_t i = random() % kBlocksEach;
    uint32_t block = first + i;
    uint8_t* data = nullptr;
    switch (random() % 3) {
      case 0: {  // write a new stamp
        if (qtBufferGet(cache, block, kBufferWrite, 0, &data) != ERR_NONE) {
          ++*failures;
          break;
        }
        uint32_t stamp = (thread << 16) | round;
        Stamp(data, stamp);
        (*stamps)[i] = stamp;
        Linger();
        qtBufferRelease(cache, &data);
        break;
      }
      case 1: {  // read and check
        if (qtBufferGet(cache, block, kBufferRead, 1, &data) != ERR_NONE) {
          ++*failures;
          break;
        }
        if ((*stamps)[i] != 0 && StampOf(data) != (*stamps)[i]) {
          ++*failures;
        }
        Linger();
        qtBufferRelease(cache, &data);
        break;
      }
      default: {  // move the content to another of its blocks
        uint32_t j = (i + 1 + random() % (kBlocksEach - 1)) % kBlocksEach;
        if (qtBufferRebind(cache, block, first + j) != ERR_NONE) {
          ++*failures;
          break;
        }
        (*stamps)[j] = (*stamps)[i];
        (*stamps)[i] = 0;
        break;
      }
    }
  }
}

class CacheThreadsTest : public TestOsTest {};

TEST_F(CacheThreadsTest, ThreadsBeyondTheBufferCountWaitAndLoseNothing) {
  const uint32_t blocks = kThreads * kBlocksEach;
  TestDevice dev(512, blocks * (kBlockSize / 512));
  DevHandle handle = nullptr;
  ASSERT_EQ(DevOpen(dev.identity(), &handle), ERR_NONE);
  ASSERT_EQ(DevSetGeometry(handle, DevGeometry{kBlockSize, blocks}), ERR_NONE);
  BufferCache* cache = nullptr;
  ASSERT_EQ(qtCacheCreate(kCacheLargestBuffers, kCacheStagingKb, kCacheMinBufferSize, kCacheMaxBufferSize, handle,
                          &cache),
            ERR_NONE);
  ASSERT_EQ(qtCacheSetBlockSize(cache, kBlockSize, blocks), ERR_NONE);

  std::vector<std::vector<uint32_t>> stamps(kThreads, std::vector<uint32_t>(kBlocksEach, 0));
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back(Work, cache, t, &stamps[t], &failures[t]);
  }
  for (std::thread& t : threads) {
    t.join();
  }
  for (uint32_t t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0) << "thread " << t;
  }
  EXPECT_EQ(qtCacheUnitsAvailable(cache), 16u);
  ASSERT_EQ(qtCacheFlush(cache, 0), ERR_NONE);
  std::vector<uint8_t> data(kBlockSize);
  for (uint32_t t = 0; t < kThreads; ++t) {
    for (uint32_t i = 0; i < kBlocksEach; ++i) {
      uint32_t block = t * kBlocksEach + i;
      if (stamps[t][i] != 0) {
        ASSERT_TRUE(dev.peek(static_cast<uint64_t>(block) * kBlockSize, data));
        EXPECT_EQ(StampOf(data.data()), stamps[t][i]) << "block " << block;
      }
    }
  }
  qtCacheDestroy(&cache);
  DevClose(handle);
}

}  // namespace
