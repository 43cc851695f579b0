// The inode block tree: create and drop link, and write-back only into
// blocks of the transaction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/qtalloc.h"
#include "core/qtcache.h"
#include "core/qtdisk.h"
#include "core/qticache.h"
#include "core/qtimapc.h"
#include "core/qtinode.h"
#include "core/qtvolume.h"
#include "tests/support/testfail.h"
#include "tests/support/testfile.h"
#include "tests/support/testguard.h"
#include "tests/support/testtree.h"
#include "tests/support/testvolume.h"

namespace {

class InodeTreeTest : public VolumeTest {
 protected:
  void Start(uint32_t blockSize = 512, uint32_t blockCount = 4000) {
    TestOsSetTimeUs(1000000, 1000);
    tv_.Format(blockSize, blockCount);
    ASSERT_EQ(tv_.OpenAndMount(), ERR_NONE);
  }
  VolumeObject* vol() { return tv_.vol(); }
  uint32_t State(uint32_t block) { return TestBlockState(vol(), block); }
  InodeHandle Get(uint32_t number) {
    InodeHandle h{};
    EXPECT_EQ(qtInodeHandleGet(vol(), number, &h), ERR_NONE);
    return h;
  }
  uint32_t NewFile() {
    uint32_t n = 0;
    EXPECT_EQ(TestFileCreate(vol(), &n), ERR_NONE);
    return n;
  }
  TreeFile Walk(uint32_t number) {
    TreeVolume v;
    EXPECT_TRUE(TreeWalker::OfVolume(vol()).Walk(&v));
    return v.files[number];
  }
  // Stores value in entry index of block through the cache (crafting a tree
  // in the working state).
  void Poke(uint32_t block, uint32_t index, uint32_t value) {
    uint8_t* data = nullptr;
    ASSERT_EQ(qtBufferGet(vol()->cache, block, kBufferWrite, 1, &data), ERR_NONE);
    qtStore32(data, kInodeHeaderBytes + 4 * index, value);
    ASSERT_EQ(qtBufferRelease(vol()->cache, &data), ERR_NONE);
  }
};

// Create and drop link ---------------------------------------------------------

TEST_F(InodeTreeTest, CreateGivesAnEmptyInodeWithTheLowestNumber) {
  Start();
  const uint32_t a = NewFile();
  const uint32_t b = NewFile();
  EXPECT_EQ(a, 5u);
  EXPECT_EQ(b, 6u);
  InodeHandle h = Get(a);
  EXPECT_EQ(h.record.size, 0u);
  EXPECT_EQ(qtInodeDepth(&h), 0u);
  EXPECT_EQ(h.record.linkCount, 1u);
  EXPECT_EQ(h.record.creationTime, h.record.writeTime);
  EXPECT_EQ(h.record.writeTime, h.record.accessTime);
  EXPECT_LT(h.inodeBlock, vol()->metaZoneEnd) << "a metadata-zone block";
  EXPECT_EQ(State(h.inodeBlock), kBlockWorking);
  qtInodeHandlePut(&h);
}

TEST_F(InodeTreeTest, DropLinkCountsDownThenFreesTheNumberAndBlock) {
  Start();
  const uint32_t n = NewFile();
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  InodeHandle h = Get(n);
  h.record.linkCount = 2;
  ASSERT_EQ(qtInodeBranch(&h), ERR_NONE);
  ASSERT_EQ(qtInodeWriteBack(&h, 0), ERR_NONE);
  qtInodeHandlePut(&h);
  ASSERT_EQ(tv_.Commit(), ERR_NONE);

  h = Get(n);
  const uint64_t written = h.record.writeTime;
  const uint32_t committedBlock = h.inodeBlock;
  ASSERT_EQ(qtInodeDropLink(&h), ERR_NONE);
  EXPECT_EQ(h.record.linkCount, 1u);
  EXPECT_EQ(h.record.writeTime, written) << "no touch";
  EXPECT_EQ(State(committedBlock), kBlockFreedWorking) << "branched first";
  qtInodeHandlePut(&h);
  h = Get(n);
  EXPECT_EQ(h.record.linkCount, 1u);
  const uint32_t working = h.inodeBlock;
  ASSERT_EQ(qtInodeDropLink(&h), ERR_NONE);
  EXPECT_EQ(h.validMark, 0u);
  qtInodeHandlePut(&h);
  EXPECT_EQ(State(working), kBlockFree) << "allocated in this transaction: free at once";
  InodeHandle gone{};
  EXPECT_EQ(qtInodeHandleGet(vol(), n, &gone), ERR_BAD_HANDLE);
  EXPECT_EQ(NewFile(), n) << "the lowest free number comes back";

  // A committed inode's last link: its block is free after the commit.
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  h = Get(n);
  const uint32_t block = h.inodeBlock;
  ASSERT_EQ(qtInodeDropLink(&h), ERR_NONE);
  qtInodeHandlePut(&h);
  EXPECT_EQ(State(block), kBlockFreedWorking);
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  EXPECT_TRUE(TestCheckCommittedTrees(tv_.dev().durableImage()));
}

TEST_F(InodeTreeTest, WriteBackNeverWritesACommittedBlock) {
  Start();
  const uint32_t n = NewFile();
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  CommittedGuard guard(tv_.dev());
  guard.Arm();
  InodeHandle h = Get(n);
  ASSERT_EQ(h.inodeWritable, 0u);
  tv_.dev().clearLog();
  EXPECT_EQ(qtInodeWriteBack(&h, 1), ERR_CORRUPT);
  ASSERT_EQ(qtInodeBranch(&h), ERR_NONE);
  h.inodeWritable = 0;  // as a handle cached across the branch would hold it
  ASSERT_EQ(qtInodeWriteBack(&h, 1), ERR_NONE) << "the flag is refreshed from the map";
  EXPECT_EQ(h.inodeWritable, 1u);
  qtInodeHandlePut(&h);
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  EXPECT_EQ(guard.violations(), 0u);
}

TEST_F(InodeTreeTest, CreateThatFailsAtAnyStepLeavesNothingBehind) {
  Start();
  TestFailPoints fail;
  uint32_t n = 0;
  ASSERT_EQ(TestFileCreate(vol(), &n), ERR_NONE);
  const uint32_t calls = fail.calls();
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  uint32_t errorStates = 0;
  for (uint32_t k = 1; k <= calls; ++k) {
    SCOPED_TRACE("failing call " + std::to_string(k));
    ASSERT_EQ(tv_.Remount(), ERR_NONE);
    fail.Reset();
    fail.FailAt(k);
    uint32_t m = 0;
    const CoreStatus st = TestFileCreate(vol(), &m);
    fail.Disarm();
    if (vol()->errorState != 0) {
      ++errorStates;
      continue;
    }
    if (st == ERR_NONE) {
      EXPECT_EQ(m, 6u);
      continue;
    }
    EXPECT_TRUE(fail.fired()) << st;
    EXPECT_TRUE(TestCheckWorkingTrees(vol())) << "failed with " << st;
    ASSERT_EQ(tv_.Commit(), ERR_NONE);
    EXPECT_TRUE(TestCheckCommittedTrees(tv_.dev().durableImage()));
  }
  EXPECT_EQ(errorStates, 0u) << "nothing in a create is left half done when one step fails";
}

}  // namespace
