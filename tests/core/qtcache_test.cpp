// The buffer cache, built and run once per core build (driver and console):
// creation, block sizes, gets and holds, gathered write-back, failed
// write-backs, re-keying, invalidation, held-buffer detection and, in the
// console build, the semaphore's unit accounting and lock failures.
#include "core/qtcache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/testdev.h"
#include "tests/support/testos.h"

namespace {

#if defined(QT_BUILD_DRIVER) && QT_BUILD_DRIVER
// A run-time constant beside the preprocessor test, so tables and expectations can choose per
// build inside one test body. Code under a plain if on it still compiles in both builds, so it may
// call only functions that both builds declare.
constexpr bool kDriverBuild = true;
#else
constexpr bool kDriverBuild = false;
#endif

using WriteRun = std::pair<uint32_t, uint32_t>;  // first block, block count
using WriteRuns = std::vector<WriteRun>;

// The content a test gives block b.
uint8_t Pattern(uint32_t block, uint8_t salt = 0) { return static_cast<uint8_t>(block * 7 + 1 + salt); }

// Owns one device, one open handle and one cache per test. Start fills all three, and the helpers
// below work on them. A test that loops over rows calls Start again for each row, and must first
// destroy the cache, close the handle and null it, because Start overwrites the old values.
class CacheTest : public TestOsTest {
 protected:
  // A device of blocks blocks of blockSize bytes (512-byte sectors of its
  // own) and a cache with the build's parameters serving that block size.
  void Start(uint32_t blockSize, uint32_t blocks = 4096) {
    // Set first because the content helpers size and place their bytes by it.
    blockSize_ = blockSize;
    // The product is taken in 64 bits so that only the sector count has to fit 32 bits. For
    // example, 4096 blocks of 4096 bytes are 16 MB, which is 32768 sectors.
    dev_ = std::make_unique<TestDevice>(512, static_cast<uint32_t>(static_cast<uint64_t>(blocks) * blockSize / 512));
    ASSERT_EQ(DevOpen(dev_->identity(), &handle_), ERR_NONE);
    ASSERT_EQ(DevSetGeometry(handle_, DevGeometry{blockSize, blocks}), ERR_NONE);
    ASSERT_EQ(qtCacheCreate(kCacheLargestBuffers, kCacheStagingKb, kCacheMinBufferSize, kCacheMaxBufferSize,
                            handle_, &cache_),
              ERR_NONE);
    // The block size is chosen before the first get because it decides how the area is divided
    // into buffers.
    ASSERT_EQ(qtCacheSetBlockSize(cache_, blockSize, blocks), ERR_NONE);
    // From here the log holds only the transfers the test itself causes, so Writes can be compared
    // exactly.
    dev_->clearLog();
  }

  // The cache goes before the handle it was created on. Both pointers are tested because some
  // tests use only local caches, and because a failed ASSERT in Start returns early with one or
  // both still null.
  void TearDown() override {
    if (cache_ != nullptr) {
      qtCacheDestroy(&cache_);
    }
    if (handle_ != nullptr) {
      DevClose(handle_);
    }
    EXPECT_EQ(TestOsAllocBalance(), 0) << "the cache gives back every block it took";
    EXPECT_EQ(TestOsLiveObjects(), 0) << "and every mutex and semaphore";
    TestOsTest::TearDown();
  }

  // Takes a hold that the caller must give back with Release. A failed get is reported but does
  // not stop the test, and the result is then null, so callers that write through the pointer
  // check it first. With read as 1, a block that is not cached gets its content from the device.
  uint8_t* Get(uint32_t block, uint32_t mode, uint32_t read) {
    uint8_t* data = nullptr;
    EXPECT_EQ(qtBufferGet(cache_, block, mode, read, &data), ERR_NONE) << "get " << block;
    return data;
  }

  // Takes the pointer by reference because a successful release sets it to null. A test that needs
  // the address afterwards must copy it first.
  void Release(uint8_t*& data) { EXPECT_EQ(qtBufferRelease(cache_, &data), ERR_NONE); }

  // Caches block dirty (and unheld) with Pattern(block, salt) in every byte.
  void Dirty(uint32_t block, uint8_t salt = 0) {
    // The get in write mode already marks the buffer dirty, and read is 0 because the whole block
    // is overwritten next. In a full cache this get can also evict another block and so cause a
    // device write.
    uint8_t* data = Get(block, kBufferWrite, 0);
    ASSERT_NE(data, nullptr);
    std::fill(data, data + blockSize_, Pattern(block, salt));
    Release(data);
  }

  // Writes Pattern(block, salt) onto the device directly (not logged).
  void OnDevice(uint32_t block, uint8_t salt = 0) {
    // The cache is not told about this, so a block already cached keeps its old content. Tests
    // therefore call it before the block is cached, or to give the device a content that differs
    // from the cached one.
    std::vector<uint8_t> bytes(blockSize_, Pattern(block, salt));
    ASSERT_TRUE(dev_->poke(static_cast<uint64_t>(block) * blockSize_, bytes));
  }

  // Whether the device holds Pattern(block, salt) in every byte of block.
  bool DeviceHolds(uint32_t block, uint8_t salt = 0) {
    std::vector<uint8_t> bytes(blockSize_);
    EXPECT_TRUE(dev_->peek(static_cast<uint64_t>(block) * blockSize_, bytes));
    return bytes == std::vector<uint8_t>(blockSize_, Pattern(block, salt));
  }

  // Asking takes no hold and does not bring the block in. A block that is not cached still answers
  // ERR_NONE, with kBufferValid clear, which is what IsCached relies on.
  uint32_t Flags(uint32_t block) {
    uint32_t flags = 0;
    uint32_t holds = 0;
    EXPECT_EQ(qtCacheBlockState(cache_, block, &flags, &holds), ERR_NONE);
    return flags;
  }

  uint32_t Holds(uint32_t block) {
    uint32_t flags = 0;
    uint32_t holds = 0;
    EXPECT_EQ(qtCacheBlockState(cache_, block, &flags, &holds), ERR_NONE);
    return holds;
  }

  bool IsDirty(uint32_t block) { return (Flags(block) & kBufferDirty) != 0; }
  bool IsCached(uint32_t block) { return (Flags(block) & kBufferValid) != 0; }

  // The device writes since the last clearLog, as (first, count).
  WriteRuns Writes() {
    // Runs are kept in the order the device saw them, so comparisons also check the order of
    // writing. A write that the device failed is listed too.
    WriteRuns runs;
    for (const DevLogEntry& e : dev_->writes()) {
      runs.emplace_back(e.first, e.count);
    }
    return runs;
  }

  uint32_t ReadsOf(uint32_t block) {
    uint32_t n = 0;
    for (const DevLogEntry& e : dev_->reads()) {
      // An entry counts once however many blocks it spans, so the result is the number of
      // transfers that touched the block.
      n += e.covers(block, blockSize_) ? 1 : 0;
    }
    return n;
  }

  uint32_t BufferCount() {
    uint32_t size = 0;
    uint32_t count = 0;
    // The staging and area sizes are not wanted here, and null is accepted for them.
    qtCacheInfo(cache_, &size, &count, nullptr, nullptr);
    return count;
  }

  // Console build: semaphore units a get may take without waiting (the
  // driver's build has none).
  uint32_t Units() {
#if defined(QT_BUILD_DRIVER) && QT_BUILD_DRIVER
    // The driver build still compiles the calls to Units that stand under a plain if on
    // kDriverBuild, so the function must exist there too.
    return 0;
#else
    return qtCacheUnitsAvailable(cache_);
#endif
  }

  // Blocks one write-back carries at most in this build.
  uint32_t GatherLimit() const { return kCacheStagingKb * 1024 / blockSize_; }

  // Stays 0 in a test that builds its cache without Start. Such a test must not use Dirty,
  // OnDevice, DeviceHolds, ReadsOf or GatherLimit.
  uint32_t blockSize_ = 0;
  std::unique_ptr<TestDevice> dev_;
  // DevClose takes the handle by value and cannot clear it, so a test that closes it early sets it
  // to null itself.
  DevHandle handle_ = nullptr;
  BufferCache* cache_ = nullptr;
};

// ---- Creation and block sizes ----------------------------------------------

TEST_F(CacheTest, CreateChecksAndAdjustsTheBufferSizes) {
  struct Row {
    const char* name;
    uint32_t minSize;
    uint32_t maxSize;
    CoreStatus status;
    uint32_t smallBlock;    // a block size at or below the effective minimum
    uint32_t bufferSize;    // what it gives
    uint32_t bufferCount;
  };
  // The area is 16 x 65536 bytes, 1048576 in all, so 128-byte buffers give 8192 and 512-byte
  // buffers give 2048. In the last row the maximum of 131072 is accepted at creation, yet a block
  // of that size is refused below, which shows the lowering.
  const Row rows[] = {
      {"minimum_not_power_of_two", 500, 65536, ERR_CACHE_PARAMS, 0, 0, 0},
      {"minimum_above_maximum", 1024, 512, ERR_CACHE_PARAMS, 0, 0, 0},
      {"maximum_zero", 512, 0, ERR_CACHE_PARAMS, 0, 0, 0},
      {"minimum_64_becomes_128", 64, 65536, ERR_NONE, 64, 128, 8192},
      {"standard", 512, 65536, ERR_NONE, 256, 512, 2048},
      {"maximum_lowered_to_65536", 512, 131072, ERR_NONE, 512, 512, 2048},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestDevice dev(512, 1024);
    // Starts as a non-null value so that the null check after a refused create proves the call
    // wrote the pointer.
    BufferCache* cache = reinterpret_cast<BufferCache*>(1);
    CoreStatus status = qtCacheCreate(16, 32, row.minSize, row.maxSize, &dev, &cache);
    EXPECT_EQ(status, row.status);
    if (status != ERR_NONE) {
      EXPECT_EQ(cache, nullptr);
      continue;
    }
    EXPECT_EQ(qtCacheSetBlockSize(cache, row.smallBlock, 0), ERR_NONE);
    uint32_t size = 0;
    uint32_t count = 0;
    qtCacheInfo(cache, &size, &count, nullptr, nullptr);
    EXPECT_EQ(size, row.bufferSize);
    EXPECT_EQ(count, row.bufferCount);
    EXPECT_EQ(qtCacheSetBlockSize(cache, 131072, 0), ERR_GEOMETRY) << "above the maximum";
    EXPECT_EQ(qtCacheDestroy(&cache), ERR_NONE);
    EXPECT_EQ(cache, nullptr);
  }
}

TEST_F(CacheTest, CreateFailureHandsBackARecordThatDestroyFrees) {
  struct Row {
    const char* name;
    TestOsOp op;
    uint32_t nth;
    CoreStatus status;
    bool consoleOnly;
  };
  // nth picks the allocation to fail: the record comes first, then the area, then the staging
  // buffer. The later the failure, the more there is for destroy to free, and in the semaphore row
  // that includes a mutex already made.
  const Row rows[] = {
      {"record", TestOsOp::kMemAlloc, 1, ERR_NO_MEMORY, false},
      {"area", TestOsOp::kMemAlloc, 2, ERR_NO_MEMORY, false},
      {"staging", TestOsOp::kMemAlloc, 3, ERR_NO_MEMORY, false},
      {"mutex", TestOsOp::kMutexCreate, 1, ERR_BUFFER_CACHE_LOCK, true},
      {"semaphore", TestOsOp::kSemCreate, 1, ERR_BUFFER_CACHE_LOCK, true},
  };
  for (const Row& row : rows) {
    if (row.consoleOnly && kDriverBuild) {
      continue;
    }
    SCOPED_TRACE(row.name);
    TestDevice dev(512, 1024);
    TestOsFailNth(row.op, row.nth);
    BufferCache* cache = nullptr;
    EXPECT_EQ(qtCacheCreate(16, kCacheStagingKb, 512, 65536, &dev, &cache), row.status);
    // Only the failure of the first allocation leaves nothing to hand back. In the other rows the
    // caller gets a partly built record and still has to destroy it.
    EXPECT_EQ(cache == nullptr, row.nth == 1 && row.op == TestOsOp::kMemAlloc) << "the record is handed back";
    // In the record row this passes a null cache, which destroy accepts.
    EXPECT_EQ(qtCacheDestroy(&cache), ERR_NONE);
    EXPECT_EQ(TestOsAllocBalance(), 0);
    EXPECT_EQ(TestOsLiveObjects(), 0);
  }
}

TEST_F(CacheTest, BlockSizeDividesTheSameArea) {
  struct Row {
    const char* name;
    uint32_t blockSize;
    CoreStatus status;
    uint32_t bufferSize;
    uint32_t bufferCount;
  };
  // Buffer count is 1048576 divided by the buffer size, so 4096 gives 256. The refused rows list
  // 512 and 2048 because a refusal must leave the earlier division in place.
  const Row rows[] = {
      {"b_65536", 65536, ERR_NONE, 65536, 16},
      {"b_4096", 4096, ERR_NONE, 4096, 256},
      {"b_512", 512, ERR_NONE, 512, 2048},
      {"b_256_uses_minimum", 256, ERR_NONE, 512, 2048},
      {"b_131072_above_maximum", 131072, ERR_GEOMETRY, 512, 2048},
      {"b_768_not_power_of_two", 768, ERR_GEOMETRY, 512, 2048},
      {"b_0", 0, ERR_GEOMETRY, 512, 2048},
  };
  Start(512);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Puts every row on the same starting division, so that the values expected after a refusal do
    // not depend on the row before.
    ASSERT_EQ(qtCacheSetBlockSize(cache_, 512, 0), ERR_NONE);
    EXPECT_EQ(qtCacheSetBlockSize(cache_, row.blockSize, 0), row.status);
    uint32_t size = 0;
    uint32_t count = 0;
    uint32_t staging = 0;
    uint32_t area = 0;
    qtCacheInfo(cache_, &size, &count, &staging, &area);
    EXPECT_EQ(size, row.bufferSize);
    EXPECT_EQ(count, row.bufferCount);
    // The staging size differs by build, and with it the number of blocks one write can gather: 8
    // or 4 at 4096 bytes.
    EXPECT_EQ(staging, kDriverBuild ? 32u : 16u);
    // 16 x 65536 bytes of data plus a header and an index pointer per
    // 512-byte slot, at the host's real sizes: 1080 KB with 32-bit pointers.
    EXPECT_EQ(area, sizeof(void*) == 4 ? 1080u : 1120u);
  }
}

// Holds all 2048 buffers at once and fills them completely. If two buffers overlapped, or one ran
// into the headers or the index, the counts, the releases or the content read back at the end
// would come out wrong.
TEST_F(CacheTest, EveryBufferAtTheSmallestBlockSizeFitsTheArea) {
  Start(512, 8192);
  ASSERT_EQ(BufferCount(), 2048u);
  std::vector<uint8_t*> held;
  for (uint32_t b = 0; b < 2048; ++b) {
    uint8_t* data = Get(b, kBufferWrite, 0);
    ASSERT_NE(data, nullptr);
    std::fill(data, data + 512, Pattern(b));  // every byte of every buffer
    held.push_back(data);
  }
  uint32_t heldCount = 0;
  ASSERT_EQ(qtCacheHeldCount(cache_, &heldCount), ERR_NONE);
  EXPECT_EQ(heldCount, 2048u);
  // Not tried in the console build, where a get with no unit left waits for a release and this
  // single thread would never return. Block 5000 lies within the 8192 blocks, so the refusal comes
  // from the lack of buffers.
  if (kDriverBuild) {
    uint8_t* none = reinterpret_cast<uint8_t*>(1);
    EXPECT_EQ(qtBufferGet(cache_, 5000, kBufferRead, 1, &none), ERR_NO_MEMORY) << "every buffer held";
    EXPECT_EQ(none, nullptr);
  }
  for (uint8_t*& data : held) {
    Release(data);
  }
  ASSERT_EQ(qtCacheFlush(cache_, 0), ERR_NONE);
  uint32_t written = 0;
  // How the blocks are split into runs is left open here. The runs must respect the limit, 64
  // blocks in the driver build and 32 in the console's, and add up to 2048.
  for (const WriteRun& run : Writes()) {
    EXPECT_LE(run.second, GatherLimit());
    written += run.second;
  }
  EXPECT_EQ(written, 2048u);
  // A sample of 22 blocks, from 0 to 2037 in steps of 97.
  for (uint32_t b = 0; b < 2048; b += 97) {
    EXPECT_TRUE(DeviceHolds(b)) << "block " << b;
  }
}

TEST_F(CacheTest, ChangedBlockSizeForgetsBlocksOfTheOldUnit) {
  // 256-byte device units: block 0 is cached as 256 bytes in a 512-byte
  // buffer, and must not be served as block 0 of 512 bytes afterwards.
  dev_ = std::make_unique<TestDevice>(256, 64);
  ASSERT_EQ(DevOpen(dev_->identity(), &handle_), ERR_NONE);
  ASSERT_EQ(qtCacheCreate(16, kCacheStagingKb, 512, 65536, handle_, &cache_), ERR_NONE);
  // 64 blocks of 256 bytes and 32 blocks of 512 bytes cover the same 16384 bytes. Both use
  // 512-byte buffers, so the buffer size and count do not change and only the block size itself
  // tells the cache to forget its blocks.
  ASSERT_EQ(qtCacheSetBlockSize(cache_, 256, 64), ERR_NONE);
  uint8_t* data = Get(0, kBufferRead, 1);
  Release(data);
  ASSERT_TRUE(IsCached(0));
  ASSERT_EQ(qtCacheSetBlockSize(cache_, 512, 32), ERR_NONE);
  EXPECT_FALSE(IsCached(0));
  ASSERT_EQ(qtCacheSetBlockSize(cache_, 512, 32), ERR_NONE);
  EXPECT_EQ(BufferCount(), 2048u);
}

// ---- Gets, holds and victims ---------------------------------------------

TEST_F(CacheTest, ReleasedDirtyBufferIsGotAgainStillDirty) {
  Start(4096);
  uint8_t* first = Get(7, kBufferWrite, 0);
  // Keeps the address for the comparison below, since Release clears first.
  uint8_t* same = first;
  first[0] = 0x3C;
  Release(first);
  EXPECT_EQ(first, nullptr);
  // A read-mode get with read set to 1 on a cached block must neither fetch the device's content
  // over the change nor clear the dirty flag.
  uint8_t* again = Get(7, kBufferRead, 1);
  EXPECT_EQ(again, same);
  EXPECT_EQ(again[0], 0x3C);
  EXPECT_TRUE(IsDirty(7));
  EXPECT_EQ(ReadsOf(7), 0u) << "a hit reads nothing";
  Release(again);
  EXPECT_EQ(Holds(7), 0u);
  EXPECT_TRUE(IsDirty(7)) << "release leaves the dirty flag";
}

TEST_F(CacheTest, FailedReadLeavesTheBlockUncached) {
  Start(4096);
  // Applies to the next read only, so the second get below succeeds without clearing anything.
  dev_->failNext(DevOp::Read, ERR_DEVICE_READ);
  uint8_t* data = reinterpret_cast<uint8_t*>(1);
  EXPECT_EQ(qtBufferGet(cache_, 3, kBufferRead, 1, &data), ERR_DEVICE_READ);
  EXPECT_EQ(data, nullptr);
  EXPECT_FALSE(IsCached(3));
  // Written after the failed get, so finding this content shows that the second get really went to
  // the device and did not reuse a leftover buffer.
  OnDevice(3);
  data = Get(3, kBufferRead, 1);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data[4095], Pattern(3));
  Release(data);
}

TEST_F(CacheTest, VictimsPassOverHeldBuffers) {
  Start(65536, 64);
  ASSERT_EQ(BufferCount(), 16u);
  OnDevice(0);
  uint8_t* pinned = Get(0, kBufferRead, 1);
  // With one of the 16 buffers pinned, 59 blocks pass through the other 15. Taking the coldest
  // first, blocks 45 to 59 remain cached at the end, so block 40 has been evicted and its content
  // must be on the device.
  for (uint32_t b = 1; b < 60; ++b) {
    uint8_t* data = Get(b, kBufferWrite, 0);
    ASSERT_NE(data, pinned) << "a held buffer is never reused, block " << b;
    std::fill(data, data + 65536, Pattern(b));
    Release(data);
  }
  EXPECT_EQ(Holds(0), 1u);
  // The last byte is checked because a reuse of the buffer, or a neighbour running into it, would
  // have overwritten it.
  EXPECT_EQ(pinned[65535], Pattern(0));
  EXPECT_TRUE(DeviceHolds(40)) << "evicted dirty blocks were written back";
  Release(pinned);
}

TEST_F(CacheTest, VictimWhoseWriteBackFailsIsPassedOverAndStaysDirty) {
  Start(65536, 64);
  // Fills all 16 buffers with dirty blocks, so the next get of a new block must write one back
  // before it can reuse its buffer.
  for (uint32_t b = 0; b < 16; ++b) {
    Dirty(b);
  }
  // A 65536-byte block is larger than the staging buffer, so it is written alone. The failure of
  // block 0 therefore does not touch block 1, the next coldest.
  dev_->failBlock(DevOp::Write, 0, 65536, ERR_DEVICE_WRITE);  // the coldest
  uint8_t* data = Get(40, kBufferWrite, 0);
  ASSERT_NE(data, nullptr);
  Release(data);
  EXPECT_TRUE(IsDirty(0));
  EXPECT_FALSE(IsCached(1)) << "the next victim was written back and reused";
  EXPECT_TRUE(DeviceHolds(1));
}

TEST_F(CacheTest, NoReusableBufferGivesTheFailingWriteBacksStatus) {
  Start(65536, 64);
  for (uint32_t b = 0; b < 16; ++b) {
    Dirty(b);
  }
  // With each candidate's write failing, the search runs out of victims. The get then reports the
  // write's status, although the caller asked for a read.
  for (uint32_t b = 0; b < 16; ++b) {
    dev_->failBlock(DevOp::Write, b, 65536, ERR_VERIFY_REQUIRED);
  }
  uint8_t* data = reinterpret_cast<uint8_t*>(1);
  EXPECT_EQ(qtBufferGet(cache_, 40, kBufferRead, 1, &data), ERR_VERIFY_REQUIRED);
  EXPECT_EQ(data, nullptr);
  for (uint32_t b = 0; b < 16; ++b) {
    EXPECT_TRUE(IsDirty(b)) << "no dirty buffer is dropped, block " << b;
  }
  dev_->clearFaults();
  // The same get succeeds once writes work again, so the failed attempt left the cache usable.
  data = Get(40, kBufferRead, 1);
  EXPECT_NE(data, nullptr);
  Release(data);
}

TEST_F(CacheTest, ReleaseRefusesWhatIsNotAHeldBuffer) {
  Start(4096);
  uint8_t* data = Get(2, kBufferRead, 1);
  // Release clears data, so the second release needs its own copy of the address.
  uint8_t* copy = data;
  Release(data);
  EXPECT_EQ(qtBufferRelease(cache_, &copy), ERR_CORRUPT) << "released twice";
  uint8_t local[16];
  uint8_t* foreign = local;
  EXPECT_EQ(qtBufferRelease(cache_, &foreign), ERR_CORRUPT);
  // The get's hold stays in force after the refused release below and is given back through start.
  uint8_t* inside = Get(2, kBufferRead, 1) + 8;
  EXPECT_EQ(qtBufferRelease(cache_, &inside), ERR_CORRUPT) << "not the start of a buffer";
  // Relies on a refused release leaving the caller's pointer as it was. Were it set to null, the
  // start could not be worked out from it.
  uint8_t* start = inside - 8;
  Release(start);
  uint8_t* none = nullptr;
  EXPECT_EQ(qtBufferRelease(cache_, &none), ERR_NONE);
  if (!kDriverBuild) {
    EXPECT_EQ(Units(), BufferCount()) << "refused releases give no unit back";
  }
}

// ---- Write-back -----------------------------------------------------------

TEST_F(CacheTest, WriteBackGathersContiguousDirtyUnheldNeighbours) {
  struct Row {
    const char* name;
    uint32_t blockSize;
    std::vector<uint32_t> dirty;
    std::vector<uint32_t> clean;  // cached, not dirty
    std::vector<uint32_t> held;   // dirty and held while the write-back runs
    uint32_t target;              // the block written back
    WriteRuns writes;                  // expected device writes
  };
  // At B = 4096 a run carries 8 blocks in the driver build, 4 in the console's.
  const uint32_t g = kDriverBuild ? 8 : 4;
  // One run carries 32 or 16 KB divided by 4096, so 8 or 4 blocks. In the long row the run grows
  // backwards from block 10 until it is full, giving blocks 3 to 10 in the driver build and 7 to
  // 10 in the console's, and nothing after the target. In the last row one block fills the staging
  // buffer, so dirty neighbours stay behind.
  const Row rows[] = {
      {"run_10_to_12_leaves_14", 4096, {10, 11, 12, 14}, {}, {}, 11, {{10, 3}}},
      {"clean_neighbour_ends_run", 4096, {10, 12, 13}, {11}, {}, 12, {{12, 2}}},
      {"held_neighbour_before_ends_run", 4096, {10, 11, 12}, {}, {10}, 11, {{11, 2}}},
      {"held_neighbour_after_ends_run", 4096, {10, 11, 12, 13}, {}, {12}, 11, {{10, 2}}},
      {"backwards_at_most_g", 4096, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, {}, {},
       10, {{10 - (g - 1), g}}},
      {"lone_block", 4096, {30}, {}, {}, 30, {{30, 1}}},
      {"block_as_large_as_staging_goes_alone", kCacheStagingKb * 1024, {4, 5, 6}, {}, {}, 5, {{5, 1}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Start(row.blockSize, 64);
    for (uint32_t b : row.clean) {
      OnDevice(b);
      uint8_t* data = Get(b, kBufferRead, 1);
      Release(data);
    }
    for (uint32_t b : row.dirty) {
      Dirty(b);
    }
    std::vector<uint8_t*> held;
    // A read-mode get leaves the dirty flag set, so these buffers are both dirty and held. Blocks
    // listed as held must therefore also be listed as dirty.
    for (uint32_t b : row.held) {
      held.push_back(Get(b, kBufferRead, 1));
    }
    dev_->clearLog();
    // Asks for a write-back of the target alone, without dropping it. Further blocks in the
    // expected runs got there by gathering.
    ASSERT_EQ(qtCacheInvalidateRange(cache_, row.target, 1, 1, 0), ERR_NONE);
    EXPECT_EQ(Writes(), row.writes);
    for (const WriteRun& run : row.writes) {
      for (uint32_t b = run.first; b < run.first + run.second; ++b) {
        EXPECT_FALSE(IsDirty(b)) << "written block " << b;
        EXPECT_TRUE(DeviceHolds(b)) << "content of block " << b;
      }
    }
    // The reverse check: a dirty block that no expected run covers must still be dirty, or its
    // content would be lost without having been written.
    for (uint32_t b : row.dirty) {
      bool written = false;
      for (const WriteRun& run : row.writes) {
        written = written || (b >= run.first && b < run.first + run.second);
      }
      EXPECT_EQ(IsDirty(b), !written) << "block " << b;
    }
    for (uint8_t*& data : held) {
      Release(data);
    }
    qtCacheDestroy(&cache_);
    DevClose(handle_);
    // Without this, a Start that fails early in the next row would leave TearDown closing the same
    // handle twice. The cache pointer needs no such line because destroy clears it.
    handle_ = nullptr;
  }
}

TEST_F(CacheTest, FlushWritesContiguousDirtyBlocksInRunsOfAtMostG) {
  Start(512);
  for (uint32_t b = 0; b < 100; ++b) {
    Dirty(b + 200);
  }
  ASSERT_EQ(qtCacheFlush(cache_, 0), ERR_NONE);
  // The 100 blocks from 200 to 299 split into 64 + 36 in the driver build and 32 + 32 + 32 + 4 in
  // the console's.
  const WriteRuns want = kDriverBuild ? WriteRuns{{200, 64}, {264, 36}} : WriteRuns{{200, 32}, {232, 32}, {264, 32}, {296, 4}};
  EXPECT_EQ(Writes(), want);
  for (uint32_t b = 200; b < 300; ++b) {
    ASSERT_TRUE(DeviceHolds(b)) << "block " << b;
    ASSERT_FALSE(IsDirty(b));
  }
}

TEST_F(CacheTest, FailedWriteBackLeavesEveryGatheredBufferDirty) {
  Start(4096);
  // Four contiguous blocks fit one run in both builds, so the failing write carries all of them.
  // Block 20 is apart and would need a second write.
  for (uint32_t b = 10; b < 14; ++b) {
    Dirty(b);
  }
  Dirty(20);
  dev_->failNext(DevOp::Write, ERR_DEVICE_WRITE);
  EXPECT_EQ(qtCacheFlush(cache_, 0), ERR_DEVICE_WRITE);
  for (uint32_t b : {10u, 11u, 12u, 13u, 20u}) {
    EXPECT_TRUE(IsDirty(b)) << "block " << b;
  }
  EXPECT_EQ(Writes(), (WriteRuns{{10, 4}})) << "the first failure stops the flush";
  dev_->clearLog();
  // Both runs appear again in the log, which shows that the failure lost no dirty flag, neither in
  // the failed run nor behind it.
  ASSERT_EQ(qtCacheFlush(cache_, 0), ERR_NONE);
  EXPECT_EQ(Writes(), (WriteRuns{{10, 4}, {20, 1}}));
  for (uint32_t b : {10u, 11u, 12u, 13u, 20u}) {
    EXPECT_FALSE(IsDirty(b));
    EXPECT_TRUE(DeviceHolds(b));
  }
}

TEST_F(CacheTest, FlushRefusesADirtyBufferThatIsStillHeld) {
  Start(4096);
  Dirty(3);
  // The write-mode get makes block 7 dirty at once, while its holder may still be changing it.
  // Flushing now could put half-finished content on the device.
  uint8_t* held = Get(7, kBufferWrite, 0);
  uint32_t count = 0;
  ASSERT_EQ(qtCacheHeldCount(cache_, &count), ERR_NONE);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(qtCacheFlush(cache_, 0), ERR_CORRUPT);
  EXPECT_TRUE(IsDirty(7));
  EXPECT_EQ(qtCacheInvalidateRange(cache_, 7, 1, 1, 0), ERR_CORRUPT);
  EXPECT_EQ(Writes(), (WriteRuns{{3, 1}})) << "blocks below it were written, the held one never";
  Release(held);
  ASSERT_EQ(qtCacheHeldCount(cache_, &count), ERR_NONE);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(qtCacheFlush(cache_, 0), ERR_NONE);
  EXPECT_FALSE(IsDirty(7));
}

TEST_F(CacheTest, HeldBufferBlocksABlockSizeChangeButNotAnUnchangedOne) {
  Start(4096);
  uint8_t* held = Get(5, kBufferRead, 1);
  // An unchanged size does not divide the area again, so the held pointer stays good and the call
  // may succeed. A different size would move the buffers under the holder, hence the refusal that
  // follows.
  EXPECT_EQ(qtCacheSetBlockSize(cache_, 4096, 0), ERR_NONE);
  EXPECT_EQ(qtCacheSetBlockSize(cache_, 512, 0), ERR_CORRUPT);
  EXPECT_EQ(BufferCount(), 256u);
  EXPECT_EQ(Holds(5), 1u);
  Release(held);
  EXPECT_EQ(qtCacheSetBlockSize(cache_, 512, 0), ERR_NONE);
  EXPECT_EQ(BufferCount(), 2048u);
}

TEST_F(CacheTest, FlushAskingTheDeviceDropsWhatItSaysToDrop) {
  Start(4096);
  Dirty(4);
  // The device is now set to say drop, but the flush consults it only when its last argument is 1,
  // as the two flushes below show.
  dev_->setDiscardAnswer(1);
  EXPECT_EQ(qtCacheFlush(cache_, 0), ERR_NONE) << "not asked: written";
  EXPECT_EQ(Writes().size(), 1u);
  Dirty(5);
  dev_->clearLog();
  EXPECT_EQ(qtCacheFlush(cache_, 1), ERR_NONE);
  EXPECT_TRUE(Writes().empty());
  EXPECT_FALSE(IsCached(5));
  dev_->failNext(DevOp::QueryDiscard, ERR_DEVICE_READ);
  Dirty(6);
  // If the question itself fails, the flush neither writes nor drops. The block stays dirty for a
  // later attempt.
  EXPECT_EQ(qtCacheFlush(cache_, 1), ERR_DEVICE_READ);
  EXPECT_TRUE(IsDirty(6));
}

// ---- Invalidate, discard, re-key ----------------------------------------------

TEST_F(CacheTest, InvalidateRangeWritesOrDropsExactlyTheRange) {
  struct Row {
    const char* name;
    uint32_t first;
    uint32_t count;
    uint32_t write;
    uint32_t drop;
    WriteRuns writes;
    std::vector<uint32_t> cachedAfter;  // of 4, 5, 6, 9
    std::vector<uint32_t> dirtyAfter;
  };
  // Writing gathers beyond the range while dropping keeps to it. In write_then_drop, blocks 4 to 6
  // are written as one run, but only 5 leaves the cache, and 4 and 6 stay cached and clean. In the
  // range to the top, 6 + 0xFFFFFFFF wraps to 5 in 32 bits, so a plain end value would lie below
  // the start; blocks 6 and 9 must still be dropped.
  const Row rows[] = {
      {"write_keeps_cached", 5, 2, 1, 0, {{4, 3}}, {4, 5, 6, 9}, {9}},
      {"drop_unwritten", 5, 2, 0, 1, {}, {4, 9}, {4, 9}},
      {"write_then_drop", 5, 1, 1, 1, {{4, 3}}, {4, 6, 9}, {9}},
      {"range_to_the_top_of_the_block_numbers", 6, 0xFFFFFFFF, 0, 1, {}, {4, 5}, {4, 5}},
      {"empty_range", 4, 0, 1, 1, {}, {4, 5, 6, 9}, {4, 5, 6, 9}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Start(4096, 64);
    for (uint32_t b : {4u, 5u, 6u, 9u}) {
      Dirty(b);
    }
    ASSERT_EQ(qtCacheInvalidateRange(cache_, row.first, row.count, row.write, row.drop), ERR_NONE);
    EXPECT_EQ(Writes(), row.writes);
    std::vector<uint32_t> cached;
    std::vector<uint32_t> dirty;
    for (uint32_t b : {4u, 5u, 6u, 9u}) {
      if (IsCached(b)) {
        cached.push_back(b);
      }
      if (IsDirty(b)) {
        dirty.push_back(b);
      }
    }
    EXPECT_EQ(cached, row.cachedAfter);
    EXPECT_EQ(dirty, row.dirtyAfter);
    qtCacheDestroy(&cache_);
    DevClose(handle_);
    handle_ = nullptr;
  }
}

TEST_F(CacheTest, DiscardAllDropsEverythingUnwritten) {
  Start(4096);
  Dirty(1);
  // Discarding ends this hold too, so the pointer must not be used or released afterwards. The
  // flush below would return ERR_CORRUPT if the held dirty buffer were still there.
  uint8_t* held = Get(2, kBufferWrite, 0);
  (void)held;
  ASSERT_EQ(qtCacheDiscardAll(cache_), ERR_NONE);
  EXPECT_FALSE(IsCached(1));
  EXPECT_FALSE(IsCached(2));
  EXPECT_EQ(qtCacheFlush(cache_, 0), ERR_NONE);
  EXPECT_TRUE(Writes().empty());
  if (!kDriverBuild) {
    EXPECT_EQ(Units(), BufferCount()) << "the dropped hold's unit is back";
  }
}

TEST_F(CacheTest, RebindMovesContentToTheNewBlock) {
  struct Row {
    const char* name;
    bool fromCached;  // dirty in the cache with salt 5, else on the device only
    bool fromHeld;    // held by the caller across the rebind
    bool toCached;    // an old dirty buffer of the target exists
    uint32_t readsOfFrom;
  };
  // Each possible source has its own byte value: block 5 holds 36 on the device and 41 in the
  // cache, block 9 holds 64 on the device and 73 in the cache. A mix-up of old and new content
  // therefore shows in one byte.
  const Row rows[] = {
      {"from_uncached_is_read_once", false, false, true, 1},
      {"from_uncached_no_old_target", false, false, false, 1},
      {"from_cached_dirty_not_read", true, false, true, 0},
      {"from_held_keeps_its_hold", true, true, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Start(4096, 64);
    OnDevice(5);  // salt 0 on the device
    OnDevice(9);
    uint8_t salt = 0;
    if (row.fromCached) {
      Dirty(5, 5);
      salt = 5;
    }
    // Taken after Dirty, so the held buffer carries salt 5.
    uint8_t* held = row.fromHeld ? Get(5, kBufferRead, 1) : nullptr;
    if (row.toCached) {
      Dirty(9, 9);
    }
    dev_->clearLog();
    ASSERT_EQ(qtBufferRebind(cache_, 5, 9), ERR_NONE);
    EXPECT_EQ(ReadsOf(5), row.readsOfFrom);
    EXPECT_FALSE(IsCached(5));
    // The moved buffer is dirty even when its content was just read unchanged from block 5,
    // because the device does not have that content at block 9 yet.
    EXPECT_EQ(Flags(9) & (kBufferValid | kBufferDirty), kBufferValid | kBufferDirty);
    EXPECT_EQ(Holds(9), row.fromHeld ? 1u : 0u);
    EXPECT_TRUE(Writes().empty()) << "nothing is written by a rebind";
    uint8_t* data = Get(9, kBufferRead, 1);
    EXPECT_EQ(data[0], Pattern(5, salt));
    EXPECT_EQ(data[4095], Pattern(5, salt));
    Release(data);
    if (held != nullptr) {
      // The pointer obtained for block 5 still releases its hold after the buffer has become block
      // 9, since the rebind changes the block number and not the address.
      Release(held);
    }
    ASSERT_EQ(qtCacheFlush(cache_, 0), ERR_NONE);
    // A single write shows that the old dirty content of block 9 was dropped by the rebind and did
    // not reach the device.
    EXPECT_EQ(Writes(), (WriteRuns{{9, 1}}));
    std::vector<uint8_t> onDevice(4096);
    ASSERT_TRUE(dev_->peek(9 * 4096, onDevice));
    EXPECT_EQ(onDevice[100], Pattern(5, salt));
    EXPECT_TRUE(DeviceHolds(5)) << "the old block is never written";
    qtCacheDestroy(&cache_);
    DevClose(handle_);
    handle_ = nullptr;
  }
}

TEST_F(CacheTest, RebindRefusesItsOwnBlockAndAHeldTarget) {
  Start(4096);
  Dirty(5, 1);
  EXPECT_EQ(qtBufferRebind(cache_, 5, 5), ERR_CORRUPT);
  EXPECT_TRUE(IsDirty(5)) << "nothing dropped";
  uint8_t* target = Get(9, kBufferWrite, 0);
  // Rebinding onto block 9 would drop its buffer while the caller still uses it. The refusal
  // leaves both source and target as they were.
  EXPECT_EQ(qtBufferRebind(cache_, 5, 9), ERR_CORRUPT);
  EXPECT_TRUE(IsCached(5));
  EXPECT_EQ(Holds(9), 1u);
  Release(target);
  // Block 20 is not cached, so the rebind has to read it first. When that fails, neither number
  // may end up cached, or later gets would return content that was never read.
  dev_->failNext(DevOp::Read, ERR_DEVICE_READ);
  EXPECT_EQ(qtBufferRebind(cache_, 20, 21), ERR_DEVICE_READ) << "the read of an uncached source fails";
  EXPECT_FALSE(IsCached(20));
  EXPECT_FALSE(IsCached(21));
}

TEST_F(CacheTest, ManyRebindsAndGetsAtTheLargestBlockSize) {
  Start(65536, 512);
  ASSERT_EQ(BufferCount(), 16u);
  const uint32_t rounds = 10 * 16 * 40;  // forty times ten passes over the buffers
  uint32_t block = 1;
  Dirty(block);
  for (uint32_t i = 0; i < rounds; ++i) {
    // Moves on by 38 within 1 to 500, so 1 goes to 39. The result never equals the current block,
    // which a rebind would refuse, and stays inside the 512 blocks of the device.
    uint32_t next = 1 + (block + 37) % 500;
    ASSERT_EQ(qtBufferRebind(cache_, block, next), ERR_NONE) << "round " << i;
    block = next;
    uint8_t* data = Get(block, kBufferRead, 1);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(data[65535], Pattern(1)) << "the content travels, round " << i;
    Release(data);
    // Runs through 500 blocks with only 16 buffers, so rebinds keep alternating with evictions. It
    // may meet the travelling block, which is then a plain hit.
    uint8_t* other = Get(1 + (i * 13) % 500, kBufferRead, 1);  // makes victims
    ASSERT_NE(other, nullptr);
    Release(other);
    if (!kDriverBuild) {
      // A leaked unit would make a later get wait for ever; catch it at once.
      ASSERT_EQ(Units(), 16u) << "round " << i;
    }
  }
  uint32_t held = 0;
  ASSERT_EQ(qtCacheHeldCount(cache_, &held), ERR_NONE);
  EXPECT_EQ(held, 0u);
}

// ---- Console build: units and lock failures -----------------------------------

#if !(defined(QT_BUILD_DRIVER) && QT_BUILD_DRIVER)

TEST_F(CacheTest, ExactlyBufferCountUnitsAfterEveryBlockSize) {
  Start(512);
  // The list shrinks, grows and repeats the count of units. 131072 is refused and its status
  // ignored on purpose: the units must still match the division that stays, the 2048 buffers of
  // the 512-byte size.
  for (uint32_t blockSize : {512u, 4096u, 65536u, 1024u, 65536u, 65536u, 512u, 131072u, 2048u}) {
    SCOPED_TRACE(blockSize);
    qtCacheSetBlockSize(cache_, blockSize, 0);
    EXPECT_EQ(Units(), BufferCount());
  }
  uint8_t* a = Get(1, kBufferRead, 1);
  uint8_t* b = Get(2, kBufferRead, 1);
  // A second hold on a buffer already held takes a unit of its own, so two buffers account for
  // three units.
  uint8_t* again = Get(1, kBufferRead, 1);
  EXPECT_EQ(Units(), BufferCount() - 3) << "one unit per hold";
  Release(a);
  Release(b);
  Release(again);
  EXPECT_EQ(Units(), BufferCount());
}

TEST_F(CacheTest, LockFailuresGive60AndChangeNothing) {
  struct Row {
    const char* name;
    TestOsOp op;
    uint32_t nth;
    int call;  // 0 get, 1 release, 2 rebind, 3 flush, 4 set block size, 5 discard, 6 invalidate
  };
  const Row rows[] = {
      {"get_semaphore", TestOsOp::kSemAcquire, 1, 0},
      {"get_mutex", TestOsOp::kMutexAcquire, 1, 0},
      {"release_mutex", TestOsOp::kMutexAcquire, 1, 1},
      {"rebind_semaphore", TestOsOp::kSemAcquire, 1, 2},
      {"rebind_mutex", TestOsOp::kMutexAcquire, 1, 2},
      {"flush_mutex", TestOsOp::kMutexAcquire, 1, 3},
      {"set_block_size_mutex", TestOsOp::kMutexAcquire, 1, 4},
      {"discard_mutex", TestOsOp::kMutexAcquire, 1, 5},
      {"invalidate_mutex", TestOsOp::kMutexAcquire, 1, 6},
  };
  // The setup and the unit count come before the failure is armed, so the failure hits the call
  // under test and not a helper. For the block size change, block 4 is held as well, and the
  // expected lock status shows that the lock is taken before holds are looked at.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Start(512, 64);
    Dirty(3);
    uint8_t* held = Get(4, kBufferRead, 1);
    const uint32_t units = Units();
    dev_->clearLog();
    TestOsFailNth(row.op, row.nth);
    uint8_t* data = nullptr;
    CoreStatus status = ERR_NONE;
    switch (row.call) {
      case 0: status = qtBufferGet(cache_, 8, kBufferRead, 1, &data); break;
      case 1: status = qtBufferRelease(cache_, &held); break;
      case 2: status = qtBufferRebind(cache_, 3, 12); break;
      case 3: status = qtCacheFlush(cache_, 0); break;
      case 4: status = qtCacheSetBlockSize(cache_, 65536, 0); break;
      case 5: status = qtCacheDiscardAll(cache_); break;
      case 6: status = qtCacheInvalidateRange(cache_, 3, 1, 1, 1); break;
    }
    // Disarms a failure that did not fire, so that the checks and the cleanup below can take the
    // locks.
    TestOsFailNth(row.op, 0);
    EXPECT_EQ(status, ERR_BUFFER_CACHE_LOCK);
    EXPECT_EQ(data, nullptr);
    // This matters most where the mutex fails in a get or a rebind: a unit already taken for the
    // call has to go back, or the cache would run one short from then on.
    EXPECT_EQ(Units(), units) << "no unit taken or lost";
    EXPECT_EQ(BufferCount(), 2048u);
    EXPECT_TRUE(IsDirty(3));
    EXPECT_FALSE(IsCached(8));
    EXPECT_FALSE(IsCached(12));
    EXPECT_EQ(Holds(4), 1u);
    EXPECT_TRUE(Writes().empty());
    // Works in the failed release row too, because that call left both the hold and the caller's
    // pointer in place.
    Release(held);
    qtCacheDestroy(&cache_);
    DevClose(handle_);
    handle_ = nullptr;
  }
}

TEST_F(CacheTest, FailureWhileWithholdingUnitsKeepsTheOldDivision) {
  Start(512);
  // Going from 2048 buffers to 16 means taking units out of use. At the 100th acquire, 99 have
  // already succeeded, and all of them must be returned for the count to read 2048 again.
  TestOsFailNth(TestOsOp::kSemAcquire, 100);
  EXPECT_EQ(qtCacheSetBlockSize(cache_, 65536, 0), ERR_BUFFER_CACHE_LOCK);
  EXPECT_EQ(BufferCount(), 2048u);
  EXPECT_EQ(Units(), 2048u);
  // Succeeds without disarming, since the armed failure fires once. The repeated call then leaves
  // 16 units for the 16 buffers.
  EXPECT_EQ(qtCacheSetBlockSize(cache_, 65536, 0), ERR_NONE);
  EXPECT_EQ(Units(), 16u);
}

#endif

}  // namespace
