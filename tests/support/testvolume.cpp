// A volume for core tests.
#include "tests/support/testvolume.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/qtcache.h"
#include "core/qtdisk.h"
#include "core/qtcore.h"
#include "core/qtmeta.h"
#include "core/qtvolume.h"

// Drives the core on a test device: Format or UseImage supplies the device, Open creates the
// volume object on its identity, and Mount, Commit and Unmount then act on that object. The free
// functions reach blocks through the volume's cache, pairing each successful get with a release,
// which is what the held-buffer count in Commit checks. The destructor closes a volume still open
// but ignores the status, whereas Close reports a failure to the test.
TestVolume::~TestVolume() {
  if (vol_ != nullptr) {
    qtCloseVolume(vol_);
  }
}

void TestVolume::Format(uint32_t blockSize, uint32_t blockCount) {
  dev_ = TestImageDevice(blockSize, blockCount, &layout_);
  ASSERT_NE(dev_, nullptr) << "no image for " << blockSize << " x " << blockCount;
}

// Leaves layout_ as it was, so layout() describes only a volume made by Format.
void TestVolume::UseImage(const DevImage& image) {
  dev_ = std::make_unique<TestDevice>(image, kTestSectorSize);
}

CoreStatus TestVolume::Open() {
  return qtOpenVolume(&vol_, dev_->identity(), 260, 260, u":");
}

CoreStatus TestVolume::Mount() {
  return qtMount(vol_);
}

CoreStatus TestVolume::OpenAndMount() {
  const CoreStatus st = Open();
  return st != ERR_NONE ? st : Mount();
}

CoreStatus TestVolume::Unmount() {
  return qtUnmount(vol_);
}

CoreStatus TestVolume::Remount() {
  const CoreStatus st = qtUnmount(vol_);
  if (st != ERR_NONE) {
    return st;
  }
  return qtMount(vol_);
}

void TestVolume::Close() {
  if (vol_ != nullptr) {
    EXPECT_EQ(qtCloseVolume(vol_), ERR_NONE);
    // Cleared even when the close failed, so the destructor does not close the same object again.
    vol_ = nullptr;
  }
}

CoreStatus TestVolume::Commit() {
  const CoreStatus st = qtTransact(vol_);
  // Checked after a failed commit too; the caller still gets the commit's own status.
  EXPECT_EQ(TestHeldBuffers(vol_), 0u) << "a buffer is held across a commit";
  return st;
}

uint32_t TestVolume::sequence() const {
  return qtLoad32(vol_->metaroot, kMetaSequence);
}

std::vector<uint8_t> TestPattern(uint32_t blockSize, uint32_t block, uint32_t tag) {
  std::vector<uint8_t> data(blockSize);
  uint8_t* p = data.data();
  const uint32_t seed = block * 2654435761u ^ (tag * 40503u + 0x9E3779B9u);
  for (uint32_t i = 0; i < blockSize; ++i) {
    // Byte i mixes seed byte i % 4 with 7 * i: byte 13 is seed byte 1 plus 91, modulo 256.
    p[i] = static_cast<uint8_t>((seed >> (i % 4 * 8)) + i * 7u);
  }
  // Overwrites the first eight bytes, so blockSize must be at least 8.
  qtStore32(data.data(), 0, block);
  qtStore32(data.data(), 4, tag);
  return data;
}

CoreStatus TestWriteBlock(VolumeObject* vol, uint32_t block, uint32_t tag) {
  uint8_t* data = nullptr;
  const CoreStatus st = qtBufferGet(vol->cache, block, kBufferWrite, 0, &data);
  if (st != ERR_NONE) {
    return st;
  }
  const std::vector<uint8_t> pattern = TestPattern(vol->blockSize, block, tag);
  std::memcpy(data, pattern.data(), pattern.size());
  return qtBufferRelease(vol->cache, &data);
}

CoreStatus TestReadBlock(VolumeObject* vol, uint32_t block, std::vector<uint8_t>* out) {
  uint8_t* data = nullptr;
  const CoreStatus st = qtBufferGet(vol->cache, block, kBufferRead, 1, &data);
  if (st != ERR_NONE) {
    return st;
  }
  // Copied before the release, while the buffer is still held.
  out->assign(data, data + vol->blockSize);
  return qtBufferRelease(vol->cache, &data);
}

uint32_t TestHeldBuffers(VolumeObject* vol) {
  uint32_t held = 0;
  qtCacheHeldCount(vol->cache, &held);
  return held;
}

uint32_t TestSoakFactor() {
  const char* soak = std::getenv("QT_SOAK");
  const int n = soak != nullptr ? std::atoi(soak) : 0;
  // Unset, non-numeric, zero and negative values all give 1.
  return n > 1 ? static_cast<uint32_t>(n) : 1u;
}

void TestEachLockFailurePair(const std::function<void()>& reset, const std::function<CoreStatus()>& op,
                             const std::function<void(CoreStatus)>& check) {
  reset();
  // Read after reset() so that its own acquisitions are not counted.
  const uint32_t units = TestOsCalls(TestOsOp::kSemAcquire);
  const uint32_t mutexes = TestOsCalls(TestOsOp::kMutexAcquire);
  EXPECT_EQ(op(), ERR_NONE) << "the fault-free run";
  const uint32_t unitCalls = TestOsCalls(TestOsOp::kSemAcquire) - units;
  const uint32_t mutexCalls = TestOsCalls(TestOsOp::kMutexAcquire) - mutexes;
  // Two units and three mutexes give 3 * 4 = 12 runs, including 0, 0 without a failure.
  for (uint32_t k = 0; k <= unitCalls; ++k) {
    for (uint32_t m = 0; m <= mutexCalls; ++m) {
      SCOPED_TRACE("unit " + std::to_string(k) + ", mutex " + std::to_string(m));
      reset();
      TestOsFailNth(TestOsOp::kSemAcquire, k);
      TestOsFailNth(TestOsOp::kMutexAcquire, m);
      const CoreStatus st = op();
      // Disarmed before check(): an early failure can end op before the other one fires, and it
      // would then hit check() instead.
      TestOsFailNth(TestOsOp::kSemAcquire, 0);
      TestOsFailNth(TestOsOp::kMutexAcquire, 0);
      check(st);
      if (::testing::Test::HasFatalFailure()) {
        return;
      }
    }
  }
}

void VolumeTest::TearDown() {
  // Closed before the base teardown, while the test's OS port is still in place.
  tv_.Close();
  TestOsTest::TearDown();
}
