// The entry points of this layer: the explicit commit point and the volume
// requests, with their checks of object, lock, mount, error state and range.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/vslversion.h"
#include "core/qtalloc.h"
#include "core/qtcore.h"
#include "core/qtdisk.h"
#include "core/qtmeta.h"
#include "core/qtvolume.h"
#include "tests/support/testguard.h"
#include "tests/support/testvolume.h"

namespace {

class VolumeRequestTest : public VolumeTest {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    tv_.Format(512, 1000);
    ASSERT_EQ(tv_.Open(), ERR_NONE);
  }
  VolumeObject* vol() { return tv_.vol(); }
};

struct UnmountedRow {
  const char* name;
  uint32_t code;
  CoreStatus status;
};

TEST_F(VolumeRequestTest, UnmountedVolumeServesOnlyVersionAndCacheInfo) {
  std::vector<uint8_t> buffer(512);
  BlockTransferRecord blocks{0, 1, buffer.data()};
  uint8_t any[64] = {};
  const UnmountedRow rows[] = {
      {"version", VOLREQ_VERSION, ERR_NONE},
      {"cache info", VOLREQ_CACHE_INFO, ERR_NONE},
      {"transaction count", VOLREQ_TRANSACTION_COUNT, ERR_NOT_MOUNTED},
      {"read blocks", VOLREQ_READ_BLOCKS, ERR_NOT_MOUNTED},
      {"write blocks", VOLREQ_WRITE_BLOCKS, ERR_NOT_MOUNTED},
      {"inode block", VOLREQ_INODE_BLOCK, ERR_NOT_MOUNTED},
      {"unknown code 1", 49, ERR_UNKNOWN_CODE},
      {"code 52", 52, ERR_UNKNOWN_CODE},
  };
  for (const UnmountedRow& row : rows) {
    void* record = row.code == VOLREQ_READ_BLOCKS || row.code == VOLREQ_WRITE_BLOCKS
                       ? static_cast<void*>(&blocks)
                       : static_cast<void*>(any);
    EXPECT_EQ(qtVolumeRequest(vol(), row.code, record), row.status) << row.name;
  }
  EXPECT_TRUE(tv_.dev().writes().empty());
}

TEST_F(VolumeRequestTest, NullRecordAndForeignObject) {
  for (uint32_t code : {48u, 49u, 55u, 65u}) {
    EXPECT_EQ(qtVolumeRequest(vol(), code, nullptr), ERR_INVALID_PARAMETER) << code;
  }
  std::vector<uint8_t> foreign(sizeof(VolumeObject), 0x5A);
  VersionRecord version{};
  EXPECT_EQ(qtVolumeRequest(reinterpret_cast<VolumeObject*>(foreign.data()), VOLREQ_VERSION, &version),
            ERR_BAD_VOLUME);
  EXPECT_EQ(qtVolumeRequest(nullptr, VOLREQ_VERSION, &version), ERR_BAD_VOLUME);
}

TEST_F(VolumeRequestTest, LockFailureIs57) {
  VersionRecord version{};
  TestOsFailNth(TestOsOp::kMutexAcquire, 1);
  EXPECT_EQ(qtVolumeRequest(vol(), VOLREQ_VERSION, &version), ERR_LOCK);
  TestOsFailNth(TestOsOp::kMutexAcquire, 1);
  EXPECT_EQ(qtTransact(vol()), ERR_LOCK);
  EXPECT_EQ(qtVolumeRequest(vol(), VOLREQ_VERSION, &version), ERR_NONE);
}

TEST_F(VolumeRequestTest, VersionRecordLayout) {
  VersionRecord version;
  std::memset(&version, 0xEE, sizeof(version));
  ASSERT_EQ(qtVolumeRequest(vol(), VOLREQ_VERSION, &version), ERR_NONE);
  EXPECT_EQ(sizeof(VersionRecord), 28u);
  EXPECT_EQ(version.productVersion, PRODUCT_VERSION_WORD);
  EXPECT_EQ(version.layoutVersion, 267u);
  EXPECT_EQ(version.reserved, 0u);
  EXPECT_EQ(std::string(version.buildLabel), std::string(BUILD_LABEL).substr(0, 15));
  EXPECT_EQ(version.buildLabel[15], 0);
  for (size_t i = std::strlen(version.buildLabel); i < 16; ++i) {
    EXPECT_EQ(version.buildLabel[i], 0) << "byte " << i;
  }
}

TEST_F(VolumeRequestTest, CacheInfoReportsTheRealArea) {
  ASSERT_EQ(tv_.Mount(), ERR_NONE);
  CacheInfoRecord info{};
  ASSERT_EQ(qtVolumeRequest(vol(), VOLREQ_CACHE_INFO, &info), ERR_NONE);
  EXPECT_EQ(info.bufferSize, 512u);
  EXPECT_EQ(info.bufferCount, 2048u);
#if defined(QT_BUILD_DRIVER) && QT_BUILD_DRIVER
  EXPECT_EQ(info.stagingKb, 32u);
#else
  EXPECT_EQ(info.stagingKb, 16u);
#endif
  // At least the data of 16 largest buffers plus, for each of the 2048
  // smallest ones, an index pointer and a header of three pointers and three
  // words on this host: 1080 KB with 4-byte pointers, more with 8-byte ones.
  const uint32_t slot = 4 * static_cast<uint32_t>(sizeof(void*)) + 12;
  EXPECT_GE(info.areaKb, (16u * 65536u + 2048u * slot + 1023u) / 1024u);
}

TEST_F(VolumeRequestTest, TransactionCountIsTheCommittedState) {
  ASSERT_EQ(tv_.Mount(), ERR_NONE);
  TransactionCountRecord count{};
  ASSERT_EQ(qtVolumeRequest(vol(), VOLREQ_TRANSACTION_COUNT, &count), ERR_NONE);
  EXPECT_EQ(count.sequence, 0u);
  uint32_t block = 0;
  ASSERT_EQ(qtBlockAllocOne(vol(), &block, kAllocData), ERR_NONE);
  ASSERT_EQ(qtVolumeRequest(vol(), VOLREQ_TRANSACTION_COUNT, &count), ERR_NONE);
  EXPECT_EQ(count.sequence, 0u) << "dirty: the working state is sequence 1";
  ASSERT_EQ(qtTransact(vol()), ERR_NONE);
  ASSERT_EQ(qtVolumeRequest(vol(), VOLREQ_TRANSACTION_COUNT, &count), ERR_NONE);
  EXPECT_EQ(count.sequence, 1u);
}

struct RangeRow {
  const char* name;
  uint32_t first;
  uint32_t count;
  bool buffer;
  CoreStatus status;
};

TEST_F(VolumeRequestTest, RawBlockRangesAreBoundedByTheVolume) {
  ASSERT_EQ(tv_.Mount(), ERR_NONE);
  std::vector<uint8_t> buffer(4 * 512, 0);
  const RangeRow rows[] = {
      {"first blocks", 0, 2, true, ERR_NONE},
      {"last block", 999, 1, true, ERR_NONE},
      {"past the end", 999, 2, true, ERR_INVALID_PARAMETER},
      {"at N", 1000, 1, true, ERR_INVALID_PARAMETER},
      {"wrapping range", 0xFFFFFFFF, 2, true, ERR_INVALID_PARAMETER},
      {"no blocks", 5, 0, true, ERR_INVALID_PARAMETER},
      {"no buffer", 5, 1, false, ERR_INVALID_PARAMETER},
  };
  for (const RangeRow& row : rows) {
    BlockTransferRecord r{row.first, row.count, row.buffer ? buffer.data() : nullptr};
    EXPECT_EQ(qtVolumeRequest(vol(), VOLREQ_READ_BLOCKS, &r), row.status) << row.name << " read";
    EXPECT_EQ(qtVolumeRequest(vol(), VOLREQ_WRITE_BLOCKS, &r), row.status) << row.name << " write";
  }
  BlockTransferRecord r{0, 1, buffer.data()};
  ASSERT_EQ(qtVolumeRequest(vol(), VOLREQ_READ_BLOCKS, &r), ERR_NONE);
  EXPECT_EQ(qtLoad32(buffer.data(), kMasterSignature), kSigMast);
}

TEST_F(VolumeRequestTest, RawWriteReachesTheDeviceAndIsRefusedInTheErrorState) {
  ASSERT_EQ(tv_.Mount(), ERR_NONE);
  std::vector<uint8_t> block0(512);
  BlockTransferRecord r{0, 1, block0.data()};
  ASSERT_EQ(qtVolumeRequest(vol(), VOLREQ_READ_BLOCKS, &r), ERR_NONE);
  block0[10] = 0xEB;  // boot code around the master record
  tv_.dev().setRawWrites(true);
  CommittedGuard guard(tv_.dev());
  guard.Arm();
  ASSERT_EQ(qtVolumeRequest(vol(), VOLREQ_WRITE_BLOCKS, &r), ERR_NONE);
  tv_.dev().setRawWrites(false);
  EXPECT_EQ(guard.violations(), 0u) << "raw writes are outside the promise";
  EXPECT_EQ(TestImageBlock(tv_.dev().durableImage(), 512, 0), block0);
  vol()->errorState = 1;
  EXPECT_EQ(qtVolumeRequest(vol(), VOLREQ_WRITE_BLOCKS, &r), ERR_READ_ONLY);
  EXPECT_EQ(qtVolumeRequest(vol(), VOLREQ_READ_BLOCKS, &r), ERR_NONE) << "reads go on";
  ASSERT_EQ(tv_.Remount(), ERR_NONE) << "the boot code did not disturb the master record";
}

TEST_F(VolumeRequestTest, InodeBlockComesFromTheInodeMap) {
  ASSERT_EQ(tv_.Mount(), ERR_NONE);
  struct Row {
    const char* name;
    uint32_t inode;
    CoreStatus status;
    uint32_t block;
  };
  const Row rows[] = {
      {"root", 2, ERR_NONE, tv_.layout().rootBlock},
      {"the map itself", 1, ERR_NONE, tv_.layout().imapBlock},
      {"no bad-block file", 3, ERR_BAD_HANDLE, 0},
      {"label pseudo-inode, beyond a fresh map", 4, ERR_END_OF_FILE, 0},
      {"past the end of the map", 5, ERR_END_OF_FILE, 0},
      {"a number that would wrap", 0x40000002, ERR_END_OF_FILE, 0},
  };
  for (const Row& row : rows) {
    InodeBlockRecord r{row.inode, 0};
    EXPECT_EQ(qtVolumeRequest(vol(), VOLREQ_INODE_BLOCK, &r), row.status) << row.name;
    if (row.status == ERR_NONE) {
      EXPECT_EQ(r.block, row.block) << row.name;
    }
  }
}

}  // namespace
