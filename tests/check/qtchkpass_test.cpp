// The checker's passes one at a time, for what no damaged image reaches
// through the program (the core's mount refuses first, or a sound core never
// gives it): the slot choice against the mount's own, the size ranges of
// each depth, the block sizes the checker refuses, a metaroot that cannot
// describe the volume, the set-up's run errors, an inode map that cannot be
// read, stranded meta blocks, a two-entry inode map, the display paths; and
// that after a clean run the extent table is exactly the allocated set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/qtcache.h"
#include "core/qtdisk.h"
#include "core/qtinodcm.h"
#include "core/qtmeta.h"
#include "core/qtvolume.h"
#include "tests/support/testcheck.h"
#include "tests/support/testimage.h"
#include "tests/support/testos.h"
#include "tests/support/testtree.h"
#include "tests/support/testvolume.h"
#include "tools/check/qtchk.h"
#include "tools/check/qtchkcrit.h"
#include "tools/check/qtchkdir.h"
#include "tools/check/qtchkidx.h"
#include "tools/check/qtchkino.h"
#include "tools/check/qtchkmap.h"
#include "tools/check/qtchkrun.h"

namespace {

// A check run held open between passes: the volume mounted in a TestVolume
// and a context set up on it.
class PassTest : public VolumeTest {
 protected:
  void TearDown() override {
    CheckContextFree(c_);
    c_ = nullptr;
    VolumeTest::TearDown();
  }
  // Mounts image and sets a context up on it (verbose when asked).
  void Start(const DevImage& image, uint32_t runFlags = 0) {
    tv_.UseImage(image);
    ASSERT_EQ(tv_.OpenAndMount(), ERR_NONE);
    c_ = CheckContextCreate();
    ASSERT_NE(c_, nullptr);
    c_->volume = tv_.vol();
    c_->runFlags = runFlags;
    ASSERT_EQ(CheckSetUp(c_), ERR_NONE);
  }
  // A fresh V0 image, or one filled with a sample.
  static DevImage Fresh(uint32_t blocks = 2048) {
    return TestImageDevice(512, blocks)->durableImage();
  }
  static DevImage Sample(TestSample sample, uint32_t blocks) {
    std::unique_ptr<TestDevice> dev = TestImageDevice(512, blocks);
    VolumeObject* vol = nullptr;
    EXPECT_EQ(qtOpenVolume(&vol, dev->identity(), 260, 260, u":"), ERR_NONE);
    EXPECT_EQ(qtMount(vol), ERR_NONE);
    EXPECT_EQ(TestFillSample(vol, sample), ERR_NONE);
    EXPECT_EQ(qtUnmount(vol), ERR_NONE);
    EXPECT_EQ(qtCloseVolume(vol), ERR_NONE);
    return dev->durableImage();
  }
  // The critical pass's steps up to the extent table.
  void ThroughTheMap() {
    ASSERT_EQ(CheckMasterBlock(c_), ERR_NONE);
    ASSERT_EQ(CheckMetaroots(c_), ERR_NONE);
    ASSERT_EQ(ScanAllocationMap(c_), ERR_NONE);
    ASSERT_EQ(ExtentTableCreate(c_), ERR_NONE);
    ASSERT_EQ(ReserveFixedBlocks(c_), ERR_NONE);
  }
  CheckContext* c_ = nullptr;
};

struct SlotRow {
  const char* name;
  uint32_t sequence[2];
  bool broken[2];     // checksum broken
  bool badLayout[2];  // copy 1 laid over copy 0, resealed
};

TEST_F(PassTest, TheSlotChosenIsTheSlotMounted) {
  const SlotRow rows[] = {
      {"5 then 6", {5, 6}, {}, {}},
      {"6 then 5", {6, 5}, {}, {}},
      {"0 then 0xFFFFFFFF", {0, 0xFFFFFFFF}, {}, {}},
      {"0xFFFFFFFF then 0", {0xFFFFFFFF, 0}, {}, {}},
      {"0xFFFFFFFE then 0xFFFFFFFF", {0xFFFFFFFE, 0xFFFFFFFF}, {}, {}},
      {"equal", {9, 9}, {}, {}},
      {"slot 0 invalid", {9, 3}, {true, false}, {}},
      {"slot 1 invalid", {3, 9}, {false, true}, {}},
      {"slot 1 fails the layout test", {3, 9}, {}, {false, true}},
      {"slot 0 fails the layout test", {9, 3}, {}, {true, false}},
  };
  for (const SlotRow& row : rows) {
    SCOPED_TRACE(row.name);
    DevImage image = Fresh();
    TestCommittedView view;
    std::string why;
    ASSERT_TRUE(TestReadCommitted(image, &view, &why));
    for (uint32_t s = 0; s < 2; ++s) {
      TestEditMetaroot(image, 512, view.slot[s], [&](uint8_t* m) {
        qtStore32(m, kMetaSequence, row.sequence[s]);
        if (row.badLayout[s]) {
          qtStore32(m, kMetaMapStart1, qtLoad32(m, kMetaMapStart0));
        }
      });
      if (row.broken[s]) {
        TestEditBlock(image, 512, view.slot[s], [](uint8_t* d) { d[kMetaChecksum] ^= 1; });
      }
    }
    Start(image);
    ASSERT_EQ(CheckMasterBlock(c_), ERR_NONE);
    ASSERT_EQ(CheckMetaroots(c_), ERR_NONE);
    EXPECT_EQ(c_->chosenSlot, tv_.vol()->workingSlot);
    EXPECT_EQ(c_->chosenSequence, tv_.sequence());
    const bool invalid = row.broken[0] || row.broken[1] || row.badLayout[0] || row.badLayout[1];
    EXPECT_EQ(c_->metadataErrors, invalid ? CHK_MD_METAROOT : 0u);
    CheckContextFree(c_);
    c_ = nullptr;
    tv_.Close();
  }
}

struct SizeRow {
  uint32_t depth;
  uint32_t size;
  bool fits;
};

TEST(CheckSizes, EachDepthHoldsItsRangeOfSizes) {
  struct Case {
    uint32_t blockSize;
    std::vector<SizeRow> rows;
  };
  const Case cases[] = {
      {512,
       {{0, 0, true}, {0, 448, true}, {0, 449, false}, {1, 448, false}, {1, 449, true}, {1, 57344, true},
        {1, 57345, false}, {2, 57344, false}, {2, 57345, true}, {2, 6422528, true}, {2, 6422529, false},
        {3, 6422528, false}, {3, 6422529, true}, {3, 719323136, true}, {3, 719323137, false}}},
      // At 65536 the depth-2 maximum is already 0xFFFE0000: depth 3 holds
      // only that size, its lower bound capped at its own maximum.
      {65536,
       {{0, 65472, true}, {0, 65473, false}, {1, 65473, true}, {1, 16368u * 65536u, true},
        {1, 16368u * 65536u + 1, false}, {2, 16368u * 65536u + 1, true}, {2, 0xFFFE0000, true},
        {2, 0xFFFE0001, false}, {3, 0xFFFE0000, true}, {3, 0xFFFDFFFF, false}, {3, 0xFFFE0001, false}}},
  };
  for (const Case& c : cases) {
    VolumeObject vol{};
    ASSERT_EQ(qtGeometryCompute(&vol, QtBlockGeometry{c.blockSize, 1000}), ERR_NONE);
    for (const SizeRow& row : c.rows) {
      EXPECT_EQ(CheckSizeFitsDepth(&vol, row.depth, row.size), row.fits)
          << "B " << c.blockSize << ", depth " << row.depth << ", size " << row.size;
    }
  }
}

// The master's block size equals the device's but is below 64: no mount
// gets that far, the pass refuses it on its own.
TEST_F(PassTest, AMasterBlockSizeBelow64Is200) {
  TestDevice dev(512, 200);
  std::vector<uint8_t> block0(512, 0);
  MasterRecord master{};
  master.block0 = block0.data();
  master.signature = kSigMast;
  master.version = kLayoutVersion;
  master.blockSize = 32;
  master.totalBlocks = 3200;
  qtMasterStore(&master);
  ASSERT_TRUE(dev.poke(0, block0));
  DevHandle handle = nullptr;
  ASSERT_EQ(DevOpen(dev.identity(), &handle), ERR_NONE);
  VolumeObject vol{};
  vol.device = handle;
  c_ = CheckContextCreate();
  c_->volume = &vol;
  c_->geometry = DevGeometry{32, 3200};
  c_->buffer[0] = static_cast<uint8_t*>(std::calloc(512, 1));
  EXPECT_EQ(CheckMasterBlock(c_), CHK_ERR_MASTER);
  EXPECT_EQ(c_->metadataErrors, CHK_MD_BLOCK_SIZE_SMALL);
  std::free(c_->buffer[0]);
  c_->buffer[0] = nullptr;
  EXPECT_EQ(DevClose(handle), ERR_NONE);
}

TEST_F(PassTest, ADeviceBlockSizeAbove65536Is216) {
  TestDevice dev(512, 1024);
  VolumeObject* vol = nullptr;
  ASSERT_EQ(qtOpenVolume(&vol, dev.identity(), 260, 260, u":"), ERR_NONE);
  ASSERT_EQ(DevSetGeometry(vol->device, DevGeometry{131072, 4}), ERR_NONE);
  c_ = CheckContextCreate();
  c_->volume = vol;
  EXPECT_EQ(CheckSetUp(c_), CHK_ERR_BLOCK_SIZE);
  EXPECT_EQ(c_->metadataErrors, CHK_MD_BLOCK_SIZE_LARGE);
  EXPECT_EQ(c_->geometry.unitSize, 131072u);
  EXPECT_EQ(qtCloseVolume(vol), ERR_NONE);
}

// A volume larger than the metaroot's map blocks can describe.
TEST_F(PassTest, AMetarootThatCannotDescribeTheVolumeIs202) {
  Start(Fresh());
  ASSERT_EQ(CheckMasterBlock(c_), ERR_NONE);
  c_->geometry.unitCount = 4000000;  // above 2016 x 1792 map entries
  EXPECT_EQ(CheckMetaroots(c_), CHK_ERR_METAROOT);
  EXPECT_EQ(c_->metadataErrors, CHK_MD_GEOMETRY);
}

TEST_F(PassTest, AFailedVersionRequestIsRunError1) {
  tv_.UseImage(Fresh());
  ASSERT_EQ(tv_.OpenAndMount(), ERR_NONE);
  c_ = CheckContextCreate();
  c_->volume = tv_.vol();
  // The request's exclusive lock cannot be had.
  TestOsFailNth(TestOsOp::kSemAcquire, 1);
  EXPECT_EQ(CheckSetUp(c_), ERR_BAD_VOLUME);
  EXPECT_EQ(c_->runErrors, CHK_RUN_VERSION);
}

TEST_F(PassTest, AFailedOpeningTransactionIsRunError16) {
  tv_.UseImage(Fresh());
  ASSERT_EQ(tv_.OpenAndMount(), ERR_NONE);
  c_ = CheckContextCreate();
  c_->volume = tv_.vol();
  tv_.vol()->dirty = 1;
  tv_.vol()->errorState = 1;
  EXPECT_EQ(CheckSetUp(c_), ERR_BAD_VOLUME);
  EXPECT_EQ(c_->runErrors, CHK_RUN_TRANSACTION);
  tv_.vol()->dirty = 0;
}

// The inode map's first data block unreadable when the index pass reads it:
// the pass says so, goes on, and returns the read's status.
TEST_F(PassTest, AnInodeMapThatCannotBeReadIsReportedAndTheRunGoesOn) {
  Start(Sample(TestSample::kDeep, 16384));
  ASSERT_EQ(CheckCriticalMetadata(c_), ERR_NONE);
  uint32_t first = 0;
  uint32_t count = 4;
  ASSERT_EQ(CheckImapRead(c_, 0, &first, &count), ERR_NONE);
  std::vector<uint8_t> inode1(512);
  ASSERT_TRUE(tv_.dev().peek(uint64_t{c_->imapBlock} * 512, inode1));
  ASSERT_EQ(qtCacheDiscardAll(tv_.vol()->cache), ERR_NONE);
  tv_.dev().failBlock(DevOp::Read, qtLoad32(inode1.data(), kInodeHeaderBytes), 512, ERR_DEVICE_READ);
  TestOsClearOutput();
  EXPECT_EQ(CheckIndices(c_), ERR_DEVICE_READ);
  EXPECT_EQ(TestOsOutput(),
            "\nIndex file could not be read. Continuing.\nResults of check on indices...................................");
  EXPECT_EQ(c_->indexUnreadable, 1u);
  tv_.dev().clearFaults();
}

// Without the index pass no inode or indirect block is in the table, so
// every used entry from number 2 on is stranded.
TEST_F(PassTest, MetaBlocksNoPassEnteredAreStranded) {
  Start(Sample(TestSample::kTree, 2048), CHK_FLAG_VERBOSE);
  ASSERT_EQ(CheckCriticalMetadata(c_), ERR_NONE);
  TestOsClearOutput();
  EXPECT_EQ(CheckStrandedMetaBlocks(c_), CHK_ERR_LOST);
  EXPECT_EQ(c_->metadataErrors, CHK_MD_STRANDED_META);
  const std::string out = TestOsOutput();
  EXPECT_EQ(out.find("\nList of Stranded Meta Blocks:\nIndex 2 contains stranded (lost) Meta Block (Addess = "), 0u)
      << out;
  EXPECT_NE(out.find("Results of check for stranded blocks.........................."), std::string::npos);
}

TEST_F(PassTest, ATwoEntryInodeMapEndsTheStrandedPassAtOnce) {
  DevImage image = Fresh();
  TestCommittedView view;
  std::string why;
  ASSERT_TRUE(TestReadCommitted(image, &view, &why));
  TestEditBlock(image, 512, qtLoad32(view.metaroot.data(), kMetaImapBlock),
                [](uint8_t* d) { qtStore32(d, kInodeSize, 8); });
  Start(image);
  ASSERT_NO_FATAL_FAILURE(ThroughTheMap());
  ASSERT_EQ(CheckImapSize(c_, &c_->imapSize), ERR_NONE);
  ASSERT_EQ(c_->imapSize, 8u);
  EXPECT_EQ(CheckStrandedMetaBlocks(c_), ERR_NONE);
  EXPECT_EQ(c_->metadataErrors, 0u);
}

// After the passes of a clean volume the table holds exactly the allocated
// blocks, in as many runs as the map has.
TEST_F(PassTest, AfterACleanRunTheTableIsTheAllocatedSet) {
  Start(Sample(TestSample::kTree, 2048));
  ASSERT_EQ(CheckCriticalMetadata(c_), ERR_NONE);
  ASSERT_EQ(CheckIndices(c_), ERR_NONE);
  ASSERT_EQ(CheckInode(c_, 3), ERR_NONE);
  ASSERT_EQ(CheckAllDirectories(c_), ERR_NONE);
  const std::vector<uint8_t> states = TestWorkingStates(tv_.vol());
  for (uint32_t b = 0; b < states.size(); ++b) {
    ASSERT_EQ(ExtentTableContains(c_, b) != 0, (states[b] & 2u) != 0) << "block " << b;
  }
  EXPECT_EQ(c_->extents.count, c_->extents.mapRuns);
  EXPECT_EQ(CheckAllocationMap(c_), ERR_NONE);
  EXPECT_EQ(c_->metadataErrors, 0u);
}

TEST(CheckPaths, LongPathsShowTheirStartAndComeBackWhole) {
  CheckPath path{};
  path.units[0] = u'\\';
  path.length = 1;
  char16_t shown[kChkPathUnits];
  const std::u16string part = u"abcdefghi";  // 10 units with its separator
  std::u16string expected = u"\\abcdefghi";
  CheckPathAppend(&path, part.c_str());
  for (int i = 1; i < 26; ++i) {
    CheckPathAppend(&path, part.c_str());
    expected += u"\\" + part;
  }
  ASSERT_EQ(path.length, 260u);
  CheckShowPath(path, shown);
  EXPECT_EQ(std::u16string(shown), expected) << "260 units show whole";
  const uint32_t at260 = path.length;
  CheckPathAppend(&path, u"x");
  EXPECT_EQ(path.length, 262u);
  CheckShowPath(path, shown);
  EXPECT_EQ(std::u16string(shown), expected.substr(0, 257) + u"...");
  path.length = at260;
  CheckShowPath(path, shown);
  EXPECT_EQ(std::u16string(shown), expected) << "cut back, the path is whole again";
}

}  // namespace
