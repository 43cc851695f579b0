// The volume object: the first open's banner, limits, checks, the event mask,
// opens that fail part-way and closes that fail.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/qtcore.h"
#include "core/qtmeta.h"
#include "core/qtvolume.h"
#include "tests/support/testvolume.h"

namespace {

class VolumeObjectTest : public VolumeTest {};

// Must stay the first test of this program: the banner is printed once per
// process, at the first open that succeeds in getting past the OS check.
TEST_F(VolumeObjectTest, BannerOnceAfterOsBecomesReady) {
  tv_.Format(512, 200);
  TestOsSetReady(0);
  VolumeObject* vol = reinterpret_cast<VolumeObject*>(1);
  EXPECT_EQ(qtOpenVolume(&vol, tv_.dev().identity(), 260, 260, u":"), ERR_BAD_VOLUME);
  EXPECT_EQ(vol, nullptr);
  EXPECT_EQ(TestOsOutput(), "");
  EXPECT_EQ(TestOsAllocBalance(), 0);

  TestOsSetReady(1);
  ASSERT_EQ(tv_.Open(), ERR_NONE);
  const std::string banner = TestOsOutput();
  EXPECT_EQ(banner.rfind("Quintara File System Driver\n", 0), 0u) << banner;
  EXPECT_GT(banner.size(), std::strlen("Quintara File System Driver\n"));
  TestOsClearOutput();
  VolumeObject* second = nullptr;
  ASSERT_EQ(qtOpenVolume(&second, tv_.dev().identity(), 260, 260, u":"), ERR_NONE);
  EXPECT_EQ(TestOsOutput(), "");
  EXPECT_EQ(qtOpenVolumeCount(), 2u);
  EXPECT_EQ(qtCloseVolume(second), ERR_NONE);
  EXPECT_EQ(qtOpenVolumeCount(), 1u);
}

TEST_F(VolumeObjectTest, LimitsAreClampedAndRefusedCharactersCopied) {
  tv_.Format(512, 200);
  char16_t refused[] = u":*";
  VolumeObject* vol = nullptr;
  ASSERT_EQ(qtOpenVolume(&vol, tv_.dev().identity(), 1000, 100, refused), ERR_NONE);
  EXPECT_EQ(vol->maxPath, 260u);
  EXPECT_EQ(vol->maxName, 100u);
  refused[0] = u'x';  // the caller's text may go away
  EXPECT_EQ(vol->refused[0], u':');
  EXPECT_EQ(vol->refused[1], u'*');
  EXPECT_EQ(vol->refused[2], 0);
  EXPECT_EQ(qtCloseVolume(vol), ERR_NONE);

  ASSERT_EQ(qtOpenVolume(&vol, tv_.dev().identity(), 260, 260, nullptr), ERR_NONE);
  EXPECT_EQ(vol->refused[0], 0);
  EXPECT_EQ(qtCloseVolume(vol), ERR_NONE);

  std::u16string tooMany(kMaxRefusedChars + 1, u'a');
  EXPECT_EQ(qtOpenVolume(&vol, tv_.dev().identity(), 260, 260, tooMany.c_str()), ERR_INVALID_PARAMETER);
  EXPECT_EQ(vol, nullptr);
}

TEST_F(VolumeObjectTest, ChecksAndMask) {
  tv_.Format(512, 200);
  ASSERT_EQ(tv_.Open(), ERR_NONE);
  EXPECT_EQ(qtVolumeCheck(tv_.vol()), ERR_NOT_MOUNTED);
  EXPECT_EQ(qtVolumeCheck(nullptr), ERR_BAD_VOLUME);
  std::vector<uint8_t> foreign(sizeof(VolumeObject), 0);
  EXPECT_EQ(qtVolumeCheck(reinterpret_cast<VolumeObject*>(foreign.data())), ERR_BAD_VOLUME);
  EXPECT_EQ(qtSetTransactionMask(tv_.vol(), 0xFFFFFFFF), ERR_NONE);
  EXPECT_EQ(tv_.vol()->eventMask.load(), 0x1FFFFu);
  uint32_t mask = 0;
  EXPECT_EQ(qtGetTransactionMask(tv_.vol(), &mask), ERR_NONE);
  EXPECT_EQ(mask, 0x1FFFFu);
  ASSERT_EQ(qtSetTransactionMask(tv_.vol(), 0), ERR_NONE);
  EXPECT_EQ(qtGetTransactionMask(tv_.vol(), &mask), ERR_NONE);
  EXPECT_EQ(mask, 0u);
  EXPECT_EQ(qtGetTransactionMask(tv_.vol(), nullptr), ERR_NULL_ARGUMENT);
  ASSERT_EQ(tv_.Mount(), ERR_NONE);
  EXPECT_EQ(qtVolumeCheck(tv_.vol()), ERR_NONE);
}

// Every entry that takes a volume refuses a null or foreign pointer before it
// touches the volume lock (a foreign object has no lock to touch).
TEST_F(VolumeObjectTest, EntriesRefuseForeignObjectsBeforeTheLock) {
  std::vector<uint8_t> foreign(sizeof(VolumeObject), 0xA5);
  auto* bad = reinterpret_cast<VolumeObject*>(foreign.data());
  struct Row {
    const char* name;
    CoreStatus (*call)(VolumeObject*);
  };
  const Row rows[] = {
      {"qtMount", qtMount},
      {"qtUnmount", qtUnmount},
      {"qtTransact", qtTransact},
      {"qtCloseVolume", qtCloseVolume},
      {"qtSetTransactionMask", [](VolumeObject* v) { return qtSetTransactionMask(v, 1); }},
      {"qtGetTransactionMask",
       [](VolumeObject* v) {
         uint32_t mask = 7;
         const CoreStatus st = qtGetTransactionMask(v, &mask);
         EXPECT_EQ(mask, 7u);
         return st;
       }},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.call(bad), ERR_BAD_VOLUME) << row.name;
    if (std::string(row.name) != "qtCloseVolume") {
      EXPECT_EQ(row.call(nullptr), ERR_BAD_VOLUME) << row.name << " null";
    }
  }
  EXPECT_EQ(qtCloseVolume(nullptr), ERR_NONE);
}

// A failure at any allocation or lock object of an open leaves nothing
// behind: no handle, no memory, no lock object, no device handle, and the
// open count as before.
TEST_F(VolumeObjectTest, OpenFailingPartWayLeavesNothing) {
  tv_.Format(512, 200);
  struct Row {
    const char* name;
    TestOsOp op;
  };
  const Row rows[] = {
      {"memory", TestOsOp::kMemAlloc},
      {"mutex", TestOsOp::kMutexCreate},
#if !(defined(QT_BUILD_DRIVER) && QT_BUILD_DRIVER)
      {"semaphore", TestOsOp::kSemCreate},  // the console build's lock and cache
#endif
  };
  for (const Row& row : rows) {
    uint32_t failures = 0;
    for (uint32_t n = 1; n < 100; ++n) {
      SCOPED_TRACE(std::string(row.name) + " #" + std::to_string(n));
      TestOsReset();
      const int32_t handles = tv_.dev().openHandles();
      const uint32_t closes = tv_.dev().calls(DevOp::Close);
      const uint32_t opens = tv_.dev().calls(DevOp::Open);
      TestOsFailNth(row.op, n);
      VolumeObject* vol = reinterpret_cast<VolumeObject*>(1);
      const CoreStatus st = qtOpenVolume(&vol, tv_.dev().identity(), 260, 260, u":");
      if (st == ERR_NONE) {
        EXPECT_EQ(qtCloseVolume(vol), ERR_NONE);
        EXPECT_EQ(TestOsAllocBalance(), 0);
        break;
      }
      ++failures;
      EXPECT_TRUE(st == ERR_NO_MEMORY || st == ERR_LOCK || st == ERR_INODE_CACHE_LOCK ||
                  st == ERR_BUFFER_CACHE_LOCK)
          << st;
      EXPECT_EQ(vol, nullptr);
      EXPECT_EQ(TestOsAllocBalance(), 0);
      EXPECT_EQ(TestOsLiveObjects(), 0);
      EXPECT_EQ(tv_.dev().openHandles(), handles);
      // The device is closed exactly when this open had opened it.
      EXPECT_EQ(tv_.dev().calls(DevOp::Close) - closes, tv_.dev().calls(DevOp::Open) - opens);
      EXPECT_EQ(qtOpenVolumeCount(), 0u);
    }
    EXPECT_GT(failures, 0u) << row.name;
  }
}

TEST_F(VolumeObjectTest, DeviceOpenFailureNeverClosesTheDevice) {
  tv_.Format(512, 200);
  tv_.dev().failNext(DevOp::Open, ERR_DEVICE_READ);
  VolumeObject* vol = reinterpret_cast<VolumeObject*>(1);
  EXPECT_EQ(qtOpenVolume(&vol, tv_.dev().identity(), 260, 260, u":"), ERR_DEVICE_READ);
  EXPECT_EQ(vol, nullptr);
  EXPECT_EQ(tv_.dev().calls(DevOp::Close), 0u);
  EXPECT_EQ(tv_.dev().openHandles(), 0);
  EXPECT_EQ(TestOsAllocBalance(), 0);
  EXPECT_EQ(qtOpenVolumeCount(), 0u);
  ASSERT_EQ(tv_.Open(), ERR_NONE);
  EXPECT_EQ(qtOpenVolumeCount(), 1u);
}

TEST_F(VolumeObjectTest, CloseWhoseDeviceCloseFailsKeepsTheObject) {
  tv_.Format(512, 200);
  ASSERT_EQ(tv_.OpenAndMount(), ERR_NONE);
  ASSERT_EQ(tv_.Unmount(), ERR_NONE);
  tv_.dev().failNext(DevOp::Close, ERR_DEVICE_WRITE);
  EXPECT_EQ(qtCloseVolume(tv_.vol()), ERR_DEVICE_WRITE);
  EXPECT_EQ(qtVolumeCheck(tv_.vol()), ERR_NOT_MOUNTED);  // still a volume
  EXPECT_EQ(qtOpenVolumeCount(), 1u);
  tv_.Close();  // the retry succeeds
  EXPECT_EQ(qtOpenVolumeCount(), 0u);
  EXPECT_EQ(tv_.dev().openHandles(), 0);
  EXPECT_EQ(TestOsAllocBalance(), 0);
}

}  // namespace
