// Contiguous preallocation: the run and the file's blocks in it, the
// metadata outside it, the old data freed, the run switched off afterwards,
// the small sizes that need no run, the refused requests, and every failing
// step, after which the file is empty and no run block is lost or freed
// twice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/qtalloc.h"
#include "core/qtdisk.h"
#include "core/qtinodcm.h"
#include "core/qtprealloc.h"
#include "core/qtvolume.h"
#include "tests/support/testfail.h"
#include "tests/support/testfile.h"
#include "tests/support/testsweep.h"
#include "tests/support/testtree.h"
#include "tests/support/testvolume.h"

namespace {

constexpr uint32_t kSigInodWord = 0x444F4E49;  // "INOD"

struct Result {
  CoreStatus status = ERR_NONE;
  uint32_t first = 0xEEEEEEEE;
  uint32_t count = 0xEEEEEEEE;
  uint32_t word = 0xEEEEEEEE;
};

// The request under the exclusive lock, as the volume request makes it.
Result Preallocate(VolumeObject* vol, uint32_t number, uint32_t size) {
  Result r;
  const VolumeEntry entry(vol, VolumeEntry::kExclusive);
  r.status = entry.status();
  if (r.status == ERR_NONE) {
    r.status = qtInodePreallocate(vol, number, size, &r.first, &r.count, &r.word);
  }
  return r;
}

TreeFile Walk(VolumeObject* vol, uint32_t number) {
  TreeVolume v;
  EXPECT_TRUE(TestCheckWorkingTrees(vol, &v));
  return v.files[number];
}

class PreallocTest : public VolumeTest {
 protected:
  void Start(uint32_t blockCount = 4000) {
    tv_.Format(512, blockCount);
    ASSERT_EQ(tv_.OpenAndMount(), ERR_NONE);
  }
  VolumeObject* vol() { return tv_.vol(); }
  uint32_t NewFile(uint16_t flags = 0) {
    uint32_t n = 0;
    EXPECT_EQ(TestFileCreate(vol(), &n, flags), ERR_NONE);
    return n;
  }
  // The file's data blocks are the run, in order, and nothing else of the
  // file lies in it.
  void ExpectInRun(const TreeFile& f, const Result& r) {
    ASSERT_EQ(f.data.size(), r.count);
    for (uint32_t i = 0; i < r.count; ++i) {
      EXPECT_EQ(f.data[i], r.first + i) << "data block " << i;
    }
    auto inRun = [&](uint32_t block) { return block >= r.first && block - r.first < r.count; };
    EXPECT_FALSE(inRun(f.inodeBlock)) << "the inode block";
    for (uint32_t block : f.nodeBlocks) {
      EXPECT_FALSE(inRun(block)) << "node block " << block;
    }
  }
};

TEST_F(PreallocTest, TwoThousandBytesTakeARunOfFourBlocks) {
  Start();
  const uint32_t n = NewFile();
  const Result r = Preallocate(vol(), n, 2000);
  ASSERT_EQ(r.status, ERR_NONE);
  EXPECT_EQ(r.count, 4u);
  EXPECT_EQ(r.word, kSigInodWord);
  EXPECT_GE(r.first, vol()->dataZoneStart);
  const TreeFile f = Walk(vol(), n);
  EXPECT_EQ(f.size, 2000u);
  EXPECT_EQ(f.depth, 1u);
  ExpectInRun(f, r);
  EXPECT_EQ(vol()->preallocActive, 0u);
}

TEST_F(PreallocTest, A200000ByteFileIsOneRunWithItsNodesOutside) {
  Start();
  const uint32_t n = NewFile();
  const Result r = Preallocate(vol(), n, 200000);
  ASSERT_EQ(r.status, ERR_NONE);
  EXPECT_EQ(r.count, 391u);
  const TreeFile f = Walk(vol(), n);
  EXPECT_EQ(f.size, 200000u);
  EXPECT_EQ(f.depth, 2u);
  EXPECT_EQ(f.indi, 4u);
  ExpectInRun(f, r);
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  EXPECT_TRUE(TestCheckCommittedTrees(tv_.dev().durableImage()));
}

TEST_F(PreallocTest, AFileWithDataGivesUpAllOfItsBlocks) {
  Start();
  const uint32_t n = NewFile();
  ASSERT_EQ(TestFileWrite(vol(), n, 0, TestBytes(60000, 1)), ERR_NONE);  // depth 2
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  const TreeFile old = Walk(vol(), n);
  const Result r = Preallocate(vol(), n, 3000);
  ASSERT_EQ(r.status, ERR_NONE);
  const std::vector<uint8_t> states = TestWorkingStates(vol());
  for (uint32_t block : old.data) {
    EXPECT_EQ(states[block], kBlockFreedWorking) << "data block " << block;
  }
  for (uint32_t block : old.nodeBlocks) {
    EXPECT_EQ(states[block], kBlockFreedWorking) << "node block " << block;
  }
  ExpectInRun(Walk(vol(), n), r);
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  EXPECT_TRUE(TestCheckCommittedTrees(tv_.dev().durableImage()));
}

// Once the call returns, data allocations come from the zones again: the
// next file's blocks follow the data cursor, not a run.
TEST_F(PreallocTest, PreallocationIsOffAfterwards) {
  Start();
  const uint32_t n = NewFile();
  const Result r = Preallocate(vol(), n, 10 * 512);
  ASSERT_EQ(r.status, ERR_NONE);
  EXPECT_EQ(vol()->preallocActive, 0u);
  EXPECT_EQ(vol()->preallocRemaining, 0u);
  const uint32_t cursor = qtLoad32(vol()->metaroot, kMetaDataCursor);
  const uint32_t other = NewFile();
  ASSERT_EQ(TestFileExtend(vol(), other, 3 * 512), ERR_NONE);
  const TreeFile f = Walk(vol(), other);
  ASSERT_EQ(f.data.size(), 3u);
  EXPECT_EQ(f.data[0], cursor);
  // After a failed request too.
  const Result none = Preallocate(vol(), n, 3800 * 512);
  EXPECT_EQ(none.status, ERR_DISK_FULL);
  EXPECT_EQ(vol()->preallocActive, 0u);
  ASSERT_EQ(TestFileExtend(vol(), other, 4 * 512), ERR_NONE);
}

// Sizes that keep the file inline own no data block, so they take no run.
TEST_F(PreallocTest, SmallSizesTakeNoRun) {
  struct Row {
    const char* name;
    uint32_t size;
    uint32_t expectCount;
    uint32_t expectDepth;
  };
  const Row rows[] = {
      {"0 bytes", 0, 0, 0},
      {"100 bytes", 100, 0, 0},
      {"the inline capacity", 448, 0, 0},
      {"one byte more", 449, 1, 1},
  };
  Start();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const uint32_t n = NewFile();
    ASSERT_EQ(TestFileWrite(vol(), n, 0, TestBytes(1500, 1)), ERR_NONE);
    const uint32_t free0 = qtLoad32(vol()->metaroot, kMetaFreeCount);
    const Result r = Preallocate(vol(), n, row.size);
    ASSERT_EQ(r.status, ERR_NONE);
    EXPECT_EQ(r.count, row.expectCount);
    if (row.expectCount == 0) {
      EXPECT_EQ(r.first, 0u);
      EXPECT_EQ(qtLoad32(vol()->metaroot, kMetaFreeCount), free0 + 3) << "the three old blocks, nothing taken";
    }
    const TreeFile f = Walk(vol(), n);  // every allocated block is owned
    EXPECT_EQ(f.size, row.size);
    EXPECT_EQ(f.depth, row.expectDepth);
  }
}

TEST_F(PreallocTest, RefusedRequestsChangeNothing) {
  Start();
  const uint32_t file = NewFile();
  ASSERT_EQ(TestFileWrite(vol(), file, 0, TestBytes(1500, 1)), ERR_NONE);
  const uint32_t dir = NewFile(kInodeDirectory);
  const uint32_t metadata = NewFile(kInodeMetadata);
  const uint32_t freed = NewFile();
  ASSERT_EQ(TestFileDelete(vol(), freed), ERR_NONE);
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  struct Row {
    const char* name;
    uint32_t number;
    uint32_t size;
    CoreStatus expect;
  };
  const Row rows[] = {
      {"one byte beyond the largest size", file, vol()->limit3 + 1, ERR_TOO_LARGE},
      {"the largest count", file, 0xFFFFFFFF, ERR_TOO_LARGE},
      {"inode 0", 0, 2000, ERR_INVALID_PARAMETER},
      {"the inode map", 1, 2000, ERR_INVALID_PARAMETER},
      {"the root", 2, 2000, ERR_INVALID_PARAMETER},
      {"the bad-block file", 3, 2000, ERR_INVALID_PARAMETER},
      {"the label", 4, 2000, ERR_INVALID_PARAMETER},
      {"a directory", dir, 2000, ERR_INVALID_PARAMETER},
      {"a metadata inode", metadata, 2000, ERR_INVALID_PARAMETER},
      {"a freed number", freed, 2000, ERR_BAD_HANDLE},
  };
  const DevImage committed = tv_.dev().durableImage();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Result r = Preallocate(vol(), row.number, row.size);
    EXPECT_EQ(r.status, row.expect);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(vol()->dirty, 0u) << "nothing changed";
  }
  EXPECT_EQ(Walk(vol(), file).size, 1500u);
  EXPECT_TRUE(tv_.dev().durableImage() == committed);
}

// No free run is long enough: 13, and the file has been emptied.
TEST_F(PreallocTest, NoRunLongEnoughEmptiesTheFile) {
  Start(2000);
  const uint32_t n = NewFile();
  ASSERT_EQ(TestFileWrite(vol(), n, 0, TestBytes(1500, 1)), ERR_NONE);
  const Result r = Preallocate(vol(), n, 1990 * 512);
  EXPECT_EQ(r.status, ERR_DISK_FULL);
  EXPECT_EQ(Walk(vol(), n).size, 0u);
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  EXPECT_TRUE(TestCheckCommittedTrees(tv_.dev().durableImage()));
}

// Every failing step ------------------------------------------------------------

struct FailRow {
  const char* name;
  uint32_t start;  // the file's size before, committed
  uint32_t size;
};

class PreallocFailTest : public TestOsTest, public ::testing::WithParamInterface<FailRow> {
 protected:
  void SetUp() override {
    TestOsTest::SetUp();
    TestVolume base;
    base.Format(512, 4000);
    ASSERT_EQ(base.OpenAndMount(), ERR_NONE);
    ASSERT_EQ(TestFileCreate(base.vol(), &number_), ERR_NONE);
    ASSERT_EQ(TestFileWrite(base.vol(), number_, 0, TestBytes(GetParam().start, 1)), ERR_NONE);
    ASSERT_EQ(base.Commit(), ERR_NONE);
    ASSERT_EQ(base.Unmount(), ERR_NONE);
    image_ = base.dev().durableImage();
  }
  void Prepare(TestVolume& tv) {
    tv.UseImage(image_);
    ASSERT_EQ(tv.OpenAndMount(), ERR_NONE);
  }
  DevImage image_;
  uint32_t number_ = 0;
};

// Whatever step fails, either the volume is in its error state (nothing
// more commits), or the file is empty or as the truncation left it, its
// handle agrees with its block, no run block is left allocated to nobody or
// freed a second time, and the commit holds exactly the blocks reached.
TEST_P(PreallocFailTest, EveryFailingStepLeavesTheRunFree) {
  const FailRow& row = GetParam();
  Result r;
  uint32_t blocks = 0;
  std::vector<uint8_t> before;
  TestSweepSteps steps;
  steps.prepare = [&](TestVolume& tv) {
    Prepare(tv);
    before = TestWorkingStates(tv.vol());
  };
  steps.operate = [&](VolumeObject* vol) {
    r = Preallocate(vol, number_, row.size);
    EXPECT_EQ(vol->preallocActive, 0u);
    if (blocks == 0) {
      blocks = r.count;  // the fault-free run
    }
    return r.status;
  };
  steps.check = [&](TestVolume& tv, CoreStatus st, const TestFailPoints& fail) {
    VolumeObject* vol = tv.vol();
    TreeVolume v;
    ASSERT_TRUE(TestCheckWorkingTrees(vol, &v)) << "failed with " << st << " at " << fail.firedPoint();
    const TreeFile& f = v.files[number_];
    uint32_t cached = 0;
    ASSERT_EQ(TestFileSize(vol, number_, &cached), ERR_NONE);
    EXPECT_EQ(cached, f.size) << "the handle given back agrees with the block";
    if (st == ERR_NONE) {
      // A failure passed over (a lookup or scan answered again) may place
      // the run elsewhere.
      EXPECT_EQ(f.size, row.size);
      EXPECT_EQ(r.count, blocks);
      for (uint32_t i = 0; i < f.data.size(); ++i) {
        EXPECT_EQ(f.data[i], r.first + i) << "data block " << i;
      }
    } else {
      EXPECT_EQ(r.count, 0u);
      EXPECT_LE(f.size, row.start);
    }
    // A block free before that is now "freed in this transaction" was freed
    // twice; one allocated to nobody fails the walk above.
    const std::vector<uint8_t> after = TestWorkingStates(vol);
    for (uint32_t block = 0; block < after.size(); ++block) {
      if (before[block] == kBlockFree) {
        EXPECT_NE(after[block], kBlockFreedWorking)
            << "block " << block << "; failed with " << st << " at " << fail.firedPoint();
      }
    }
  };
  RecordProperty("calls", static_cast<int>(TestEachFailingCall(steps)));
}

const FailRow kFailRows[] = {
    {"EmptyToDepth1", 0, 20000},
    {"DataToDepth1", 3 * 512 + 5, 20000},
    {"EmptyToDepth2", 0, 60000},
    {"Depth2ToDepth2", 60000, 70000},
};

INSTANTIATE_TEST_SUITE_P(Rows, PreallocFailTest, ::testing::ValuesIn(kFailRows),
                         [](const ::testing::TestParamInfo<FailRow>& info) { return std::string(info.param.name); });

}  // namespace
