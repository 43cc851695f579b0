// Failures at every step of growth, truncation and the depth changes they
// make: each row's operation is run once to count the calls of every fail
// point it makes (block allocations, frees and branches, buffer gets and
// re-keys, inode-map operations), then again from the same state for each
// k with call k failing. Whatever fails, the outcome is one of:
// - the operation undone: a growth leaves the file exactly as before; a
//   truncation leaves it at a size between the two that is the new size or
//   a whole number of blocks, with the blocks below it those it had;
// - the volume in its error state: nothing more can be committed, and a
//   remount shows the last commit;
// and after the commit no block is leaked or owned twice and nothing was
// written over the committed state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/qtdisk.h"
#include "core/qticache.h"
#include "core/qtinode.h"
#include "core/qtresize.h"
#include "core/qtvolume.h"
#include "tests/support/testfail.h"
#include "tests/support/testfile.h"
#include "tests/support/testguard.h"
#include "tests/support/testtree.h"
#include "tests/support/testvolume.h"

namespace {

constexpr uint32_t kL1 = 57344;
constexpr uint32_t kL2 = 6422528;

struct FailRow {
  const char* name;
  uint32_t blockCount;
  uint32_t start;   // the file's size before the operation
  uint32_t target;  // larger: an extension, smaller: a truncation
  bool committed;   // the file committed before the operation (else made in the same transaction)
  bool soakOnly = false;  // thousands of calls, each a step the other rows make too: QT_SOAK only
};

class ResizeFailTest : public TestOsTest, public ::testing::WithParamInterface<FailRow> {
 protected:
  void SetUp() override {
    TestOsTest::SetUp();
    const FailRow& row = GetParam();
    if (row.committed) {
      TestVolume base;
      ASSERT_NO_FATAL_FAILURE(Build(base));
      ASSERT_EQ(base.Commit(), ERR_NONE);
      ASSERT_EQ(base.Unmount(), ERR_NONE);
      image_ = base.dev().durableImage();
    }
  }

  // The file of the row's start size, its first and last bytes written.
  void Build(TestVolume& tv) {
    const FailRow& row = GetParam();
    tv.Format(512, row.blockCount);
    ASSERT_EQ(tv.OpenAndMount(), ERR_NONE);
    ASSERT_EQ(TestFileCreate(tv.vol(), &number_), ERR_NONE);
    if (row.start > 0) {
      ASSERT_EQ(TestFileExtend(tv.vol(), number_, row.start), ERR_NONE);
    }
    written_ = TestWrittenBytes();
    const uint32_t head = std::min<uint32_t>(row.start, 1024);
    std::vector<uint8_t> bytes = TestBytes(head, 1);
    ASSERT_EQ(TestFileWrite(tv.vol(), number_, 0, bytes), ERR_NONE);
    written_.Put(0, std::move(bytes));
    if (row.start > 2048) {
      bytes = TestBytes(1024, 2);
      ASSERT_EQ(TestFileWrite(tv.vol(), number_, row.start - 1024, bytes), ERR_NONE);
      written_.Put(row.start - 1024, std::move(bytes));
    }
  }

  // The state every run starts from: the committed image mounted, or the
  // file made again in a fresh transaction.
  void Prepare(TestVolume& tv) {
    if (GetParam().committed) {
      tv.UseImage(image_);
      ASSERT_EQ(tv.OpenAndMount(), ERR_NONE);
    } else {
      ASSERT_NO_FATAL_FAILURE(Build(tv));
    }
  }

  CoreStatus Operate(VolumeObject* vol) {
    const FailRow& row = GetParam();
    return row.target > row.start ? TestFileExtend(vol, number_, row.target)
                                  : TestFileTruncate(vol, number_, row.target);
  }

  // What a failed run may leave: the file as before (a growth), or a
  // consistent shorter file (a truncation).
  void CheckUndone(VolumeObject* vol, const TreeFile& before) {
    const FailRow& row = GetParam();
    TreeVolume v;
    ASSERT_TRUE(TestCheckWorkingTrees(vol, &v));
    const TreeFile& f = v.files[number_];
    if (row.target > row.start) {
      EXPECT_EQ(f.size, row.start);
      EXPECT_EQ(f.depth, before.depth);
      EXPECT_EQ(f.data, before.data);
    } else {
      EXPECT_GE(f.size, row.target);
      EXPECT_LE(f.size, row.start);
      EXPECT_TRUE(f.size == row.target || f.size == row.start || f.size % 512 == 0) << f.size;
      const std::vector<uint32_t> prefix(before.data.begin(), before.data.begin() + std::min(f.data.size(), before.data.size()));
      // A block 0 that became the inode block again is the one exception.
      if (f.depth > 0) {
        EXPECT_EQ(f.data, prefix);
      }
    }
    EXPECT_TRUE(written_.Check(vol, number_, f.size));
  }

  DevImage image_;
  uint32_t number_ = 0;
  TestWrittenBytes written_;
};

TEST_P(ResizeFailTest, EveryStepThatFailsIsUndoneOrLeftToTheErrorState) {
  const FailRow& row = GetParam();
  if (row.soakOnly && TestSoakFactor() == 1) {
    GTEST_SKIP() << "a long setting: QT_SOAK=2 or more";
  }
  TreeFile before;
  uint32_t calls = 0;
  {
    TestVolume tv;
    ASSERT_NO_FATAL_FAILURE(Prepare(tv));
    TreeVolume v;
    ASSERT_TRUE(TreeWalker::OfVolume(tv.vol()).Walk(&v));
    before = v.files[number_];
    TestFailPoints fail;
    ASSERT_EQ(Operate(tv.vol()), ERR_NONE);
    calls = fail.calls();
  }
  ASSERT_GT(calls, 0u);
  uint32_t undone = 0;
  uint32_t errorStates = 0;
  for (uint32_t k = 1; k <= calls; ++k) {
    SCOPED_TRACE("call " + std::to_string(k) + " of " + std::to_string(calls) + " fails");
    TestVolume tv;
    ASSERT_NO_FATAL_FAILURE(Prepare(tv));
    VolumeObject* vol = tv.vol();
    CommittedGuard guard(tv.dev());
    guard.Arm();
    TestFailPoints fail;
    fail.FailAt(k);
    const CoreStatus st = Operate(vol);
    fail.Disarm();
    ASSERT_TRUE(fail.fired());
    if (st == ERR_NONE) {
      // A failure the operation could pass over (a lookup answered again).
      uint32_t size = 0;
      ASSERT_EQ(TestFileSize(vol, number_, &size), ERR_NONE);
      EXPECT_EQ(size, row.target);
      EXPECT_EQ(vol->errorState, 0u);
    } else if (vol->errorState != 0) {
      ++errorStates;
      EXPECT_EQ(tv.Commit(), ERR_READ_ONLY);
      EXPECT_EQ(guard.violations(), 0u);
      ASSERT_EQ(tv.Remount(), ERR_NONE);
      if (row.committed) {
        TreeVolume v;
        ASSERT_TRUE(TestCheckWorkingTrees(vol, &v));
        EXPECT_EQ(v.files[number_].data, before.data) << "the last commit";
      }
      continue;
    } else {
      ++undone;
      ASSERT_NO_FATAL_FAILURE(CheckUndone(vol, before)) << "failed with " << st << " at fail point "
                                                         << fail.firedPoint();
    }
    ASSERT_EQ(tv.Commit(), ERR_NONE);
    EXPECT_EQ(guard.violations(), 0u);
    ASSERT_TRUE(TestCheckCommittedTrees(tv.dev().durableImage()));
  }
  RecordProperty("calls", static_cast<int>(calls));
  RecordProperty("undone", static_cast<int>(undone));
  RecordProperty("error_states", static_cast<int>(errorStates));
}

// Each raise and lowering, and extension and truncation within and across
// levels, from a committed file and from one of the same transaction.
const FailRow kRows[] = {
    {"RaiseEmptyToDepth1", 4000, 0, 1000, true},
    {"RaiseInlineToDepth1", 4000, 100, 1000, true},
    {"RaiseInlineToDepth1SameTransaction", 4000, 100, 1000, false},
    {"GrowWithinDepth1", 4000, 1000, 20000, true},
    {"RaiseToDepth2", 4000, kL1, kL1 + 600, true},
    {"RaiseToDepth2SameTransaction", 4000, kL1, kL1 + 600, false},
    {"GrowAcrossL1", 4000, kL1 - 1024, 2 * kL1 + 1024, true},
    {"RaiseToDepth3", 16000, kL2, kL2 + 600, true},
    {"GrowAcrossL2", 16000, kL2 - 1024, kL2 + kL1 + 1024, true},
    {"LowerToInlineFromOneBlock", 4000, 512, 100, true},
    {"LowerToInlineFromOneBlockSameTransaction", 4000, 512, 100, false},
    {"LowerToInlineFromThreeBlocks", 4000, 1536, 100, true},
    {"TruncateToNothing", 4000, 1536, 0, true},
    {"TrimWithinDepth1", 4000, 20000, 1000, true},
    {"LowerToDepth1", 4000, kL1 + 600, kL1, true},
    {"LowerToDepth1SameTransaction", 4000, kL1 + 600, kL1, false},
    {"ShrinkAcrossL1", 4000, 3 * kL1 + 1024, kL1 - 1024, true},
    {"LowerToDepth2", 16000, kL2 + 600, kL2, true},
    {"ShrinkAcrossL2", 16000, kL2 + kL1 + 1024, kL2 - 1024, true},
    {"LowerToDepth2SameTransaction", 16000, kL2 + 600, kL2, false},
    {"GrowEmptyToDepth2", 4000, 0, kL1 + 3000, true},
    {"TruncateDepth3ToNothing", 16000, kL2 + 600, 0, true, true},
};

INSTANTIATE_TEST_SUITE_P(Rows, ResizeFailTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<FailRow>& info) { return std::string(info.param.name); });

}  // namespace
