// Depth changes: each raise and lowering moves blocks, not entries, and
// leaves the bytes of the file where a reader finds them; inside one
// transaction the very blocks move, from a committed state their branched
// copies do. A lowering that fails is left to the error state; a raise
// that fails leaves the inode as it was.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/qtalloc.h"
#include "core/qtcache.h"
#include "core/qtdepth.h"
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

// Builds a file of known bytes, takes a writable inode handle, changes the depth once or there and
// back, and checks the result through the handle, the raw blocks, the inode map and a walk of the
// trees. The DepthTest cases share a fixture whose guard watches the committed blocks, and most of
// them end in a commit that must show no violation and leave sound trees on the device. The
// depth-3 case and the failing lowerings to depth 1 build volumes of their own. In DepthTest a
// handle is put back before the trees are walked again or the volume is committed.
constexpr uint32_t kB = 512;
// The most a depth-1 file can hold: a 512-byte inode block keeps 64 bytes for its header, the
// other 448 hold 112 four-byte entries, and 112 blocks of 512 bytes make 57344.
constexpr uint32_t kL1 = 57344;

// The cast keeps the low 8 bits: with seed 5, byte 0 is 36, byte 1 is 67 and byte 8 is 284 - 256 =
// 28. A byte depends only on its position and the seed, so a shorter pattern is a prefix of a
// longer one, which lets a file cut to 448 bytes be checked without its old content.
std::vector<uint8_t> Bytes(uint32_t count, uint32_t seed) {
  std::vector<uint8_t> v(count);
  for (uint32_t i = 0; i < count; ++i) {
    v[i] = static_cast<uint8_t>(i * 31 + seed * 7 + 1);
  }
  return v;
}

// The examples run twice: with the file made in the same transaction
// (parameter false) and from a committed state (true).
class DepthTest : public TestOsTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    TestOsTest::SetUp();
    tv_.Format(kB, 4000);
    ASSERT_EQ(tv_.OpenAndMount(), ERR_NONE);
    guard_ = std::make_unique<CommittedGuard>(tv_.dev());
    // Armed on the freshly mounted volume, so the runs that stay in one transaction are watched
    // too.
    guard_->Arm();
  }
  void TearDown() override {
    // The guard was built on the volume's device, so it goes before the volume is closed.
    guard_.reset();
    tv_.Close();
    TestOsTest::TearDown();
  }
  VolumeObject* vol() { return tv_.vol(); }
  bool committed() const { return GetParam(); }
  // A file of size bytes whose first written bytes hold Bytes(written, n).
  uint32_t File(uint32_t size, uint32_t written) {
    uint32_t n = 0;
    EXPECT_EQ(TestFileCreate(vol(), &n), ERR_NONE);
    if (size > 0) {
      EXPECT_EQ(TestFileExtend(vol(), n, size), ERR_NONE);
    }
    if (written > 0) {
      EXPECT_EQ(TestFileWrite(vol(), n, 0, Bytes(written, n)), ERR_NONE);
    }
    if (committed()) {
      EXPECT_EQ(tv_.Commit(), ERR_NONE);
      // Armed again because the commit has just made this file's blocks part of the committed
      // state that must not be overwritten.
      guard_->Arm();
    }
    return n;
  }
  TreeFile Walk(uint32_t n) {
    TreeVolume v;
    EXPECT_TRUE(TreeWalker::OfVolume(vol()).Walk(&v));
    return v.files[n];
  }
  std::vector<uint8_t> Block(uint32_t block) {
    std::vector<uint8_t> data;
    EXPECT_EQ(TestReadBlock(vol(), block, &data), ERR_NONE);
    return data;
  }
  uint32_t MapEntry(uint32_t number) { return TestMapEntry(vol(), number); }
  uint32_t State(uint32_t block) { return TestBlockState(vol(), block); }
  // The handle, writable as every depth change expects it.
  InodeHandle Writable(uint32_t n) {
    // In a committed run the branch moves the inode to a new block, so an inodeBlock read from the
    // returned handle is the working copy, not the committed block. The caller has to put the
    // handle back.
    InodeHandle h{};
    EXPECT_EQ(qtInodeHandleGet(vol(), n, &h), ERR_NONE);
    EXPECT_EQ(qtInodeBranch(&h), ERR_NONE);
    return h;
  }
  void ExpectContent(uint32_t n, uint32_t count) {
    std::vector<uint8_t> got;
    ASSERT_EQ(TestFileRead(vol(), n, 0, count, &got), ERR_NONE);
    EXPECT_EQ(got, Bytes(count, n));
  }
  void CommitAndCheck() {
    ASSERT_EQ(tv_.Commit(), ERR_NONE);
    EXPECT_EQ(guard_->violations(), 0u);
    EXPECT_TRUE(TestCheckCommittedTrees(tv_.dev().durableImage()));
  }

  TestVolume tv_;
  std::unique_ptr<CommittedGuard> guard_;
};

// An empty inode has no inline bytes to hand on, so its block can stay the inode block while block
// 0 is newly allocated; the size goes from 0 to a whole block of 512.
TEST_P(DepthTest, RaisingAnEmptyInodeTakesADataBlockAndKeepsItsBlock) {
  const uint32_t n = File(0, 0);
  InodeHandle h = Writable(n);
  const uint32_t inodeBlock = h.inodeBlock;
  ASSERT_EQ(qtInodeRaiseToDirect(&h), ERR_NONE);
  EXPECT_EQ(h.inodeBlock, inodeBlock);
  EXPECT_EQ(h.record.size, kB);
  EXPECT_EQ(qtInodeDepth(&h), 1u);
  qtInodeHandlePut(&h);
  const TreeFile f = Walk(n);
  ASSERT_EQ(f.data.size(), 1u);
  EXPECT_GE(f.data[0], vol()->dataZoneStart) << "a data-zone block";
  EXPECT_EQ(MapEntry(n), inodeBlock);
  CommitAndCheck();
}

TEST_P(DepthTest, RaisingInlineBytesMakesTheInodeBlockDataBlock0) {
  const uint32_t n = File(100, 100);
  InodeHandle h = Writable(n);
  const uint32_t old = h.inodeBlock;
  ASSERT_EQ(qtInodeRaiseToDirect(&h), ERR_NONE);
  EXPECT_NE(h.inodeBlock, old);
  EXPECT_LT(h.inodeBlock, vol()->metaZoneEnd) << "the inode moves to the metadata zone";
  EXPECT_EQ(MapEntry(n), h.inodeBlock);
  qtInodeHandlePut(&h);
  const TreeFile f = Walk(n);
  ASSERT_EQ(f.data.size(), 1u);
  EXPECT_EQ(f.data[0], old) << "the old inode block (branched before, when it was committed)";
  const std::vector<uint8_t> block0 = Block(old);
  // Inline bytes lie behind the 64-byte inode header, but a data block starts with the file's byte
  // 0, so the raise has to move them 64 bytes forward to the front of the block.
  EXPECT_EQ(std::vector<uint8_t>(block0.begin(), block0.begin() + 100), Bytes(100, n));
  ExpectContent(n, 100);
  CommitAndCheck();
}

// The raise to depth 2 and the lowering back, checked block by block
// between the two (the raise alone leaves a depth-2 inode of L1 bytes, which
// only the growth after it makes whole).
TEST_P(DepthTest, RaisingAtL1MakesTheInodeBlockAnIndiAndLoweringUndoesIt) {
  const uint32_t n = File(kL1, kL1);
  const TreeFile before = Walk(n);
  InodeHandle h = Writable(n);
  const uint32_t o = h.inodeBlock;
  ASSERT_EQ(qtInodeRaiseDepth(&h, kSigIndi), ERR_NONE);
  // The node gets a number of its own in the inode map. That number now leads to the old inode
  // block, while the file's number leads to the block the raise took for the inode.
  const uint32_t k = h.level[kLevelMiddle].childNumber;
  EXPECT_EQ(h.level[kLevelMiddle].childBlock, o);
  EXPECT_GE(k, 5u);
  EXPECT_EQ(MapEntry(k), o);
  EXPECT_EQ(MapEntry(n), h.inodeBlock);
  const std::vector<uint8_t> node = Block(o);
  EXPECT_EQ(qtLoad32(node.data(), kIndirectSignature), kSigIndi);
  EXPECT_EQ(qtLoad32(node.data(), kIndirectNumber), k);
  // This block was an inode until the raise, so old header fields would still show here if only
  // the signature and number were rewritten; the 14 words from 8 to 60 must be zero.
  for (uint32_t w = 8; w < 64; w += 4) {
    EXPECT_EQ(qtLoad32(node.data(), w), 0u) << "reserved word at " << w;
  }
  for (uint32_t i = 0; i < 112; ++i) {
    ASSERT_EQ(qtLoad32(node.data(), 64 + 4 * i), before.data[i]) << "entry " << i << " unchanged";
  }
  const std::vector<uint8_t> inode = Block(h.inodeBlock);
  EXPECT_EQ(qtLoad32(inode.data(), kInodeNumber), n);
  EXPECT_EQ(qtLoad16(inode.data(), kInodeFlags) & kInodeDepthMask, 2u);
  // Entry 0 names the node by its map number, not by its block; the other 111 entries are unused.
  EXPECT_EQ(qtLoad32(inode.data(), 64), k);
  for (uint32_t i = 1; i < 112; ++i) {
    ASSERT_EQ(qtLoad32(inode.data(), 64 + 4 * i), kUnusedEntry);
  }

  const uint32_t raisedInode = h.inodeBlock;
  ASSERT_EQ(qtInodeLowerDepth(&h, kSigIndi), ERR_NONE);
  EXPECT_EQ(qtInodeDepth(&h), 1u);
  EXPECT_EQ(h.inodeBlock, o) << "node K's block, already of this transaction, is the inode block again";
  // The block was never part of a committed state, so it becomes free at once instead of waiting
  // for a commit.
  EXPECT_EQ(State(raisedInode), kBlockFree) << "the raise's inode block is freed";
  uint32_t block = 0;
  uint32_t writable = 0;
  EXPECT_EQ(qtImapLookup(vol()->imapCache, k, &block, &writable), ERR_BAD_HANDLE) << "K's number is freed";
  qtInodeHandlePut(&h);
  const TreeFile after = Walk(n);
  EXPECT_EQ(after.data, before.data);
  EXPECT_EQ(after.depth, 1u);
  ExpectContent(n, kL1);
  CommitAndCheck();
}

TEST_P(DepthTest, RaisingAtL2MakesTheInodeBlockADbli) {
  // This is 112 x 112 x 512, the most that depth 2 holds. It takes 12544 data blocks and 112 INDI
  // nodes, more than the fixture's 4000 blocks, hence a volume of its own.
  const uint32_t l2 = 6422528;
  TestVolume big;
  uint32_t n = 0;
  ASSERT_NO_FATAL_FAILURE(TestFreshFile(big, kB, 16000, l2, &n));
  VolumeObject* v = big.vol();
  if (committed()) {
    ASSERT_EQ(big.Commit(), ERR_NONE);
  }
  TreeVolume walked;
  ASSERT_TRUE(TreeWalker::OfVolume(v).Walk(&walked));
  const std::vector<uint32_t> indis = walked.files[n].nodes;
  InodeHandle h{};
  ASSERT_EQ(qtInodeHandleGet(v, n, &h), ERR_NONE);
  ASSERT_EQ(qtInodeBranch(&h), ERR_NONE);
  const uint32_t o = h.inodeBlock;
  ASSERT_EQ(qtInodeRaiseDepth(&h, kSigDbli), ERR_NONE);
  EXPECT_EQ(h.level[kLevelTop].childBlock, o);
  std::vector<uint8_t> node;
  ASSERT_EQ(TestReadBlock(v, o, &node), ERR_NONE);
  EXPECT_EQ(qtLoad32(node.data(), kIndirectSignature), kSigDbli);
  EXPECT_EQ(qtLoad32(node.data(), kIndirectNumber), h.level[kLevelTop].childNumber);
  // The inode's entries were already INDI map numbers and sit at the same offset in a node, so the
  // conversion leaves all 112 in place.
  for (uint32_t i = 0; i < 112; ++i) {
    ASSERT_EQ(qtLoad32(node.data(), 64 + 4 * i), indis[i]) << "the INDI numbers stay as they were";
  }
  ASSERT_EQ(qtInodeLowerDepth(&h, kSigDbli), ERR_NONE);
  EXPECT_EQ(qtInodeDepth(&h), 2u);
  qtInodeHandlePut(&h);
  ASSERT_TRUE(TreeWalker::OfVolume(v).Walk(&walked));
  EXPECT_EQ(walked.files[n].nodes, indis);
  ASSERT_EQ(big.Commit(), ERR_NONE);
  EXPECT_TRUE(TestCheckCommittedTrees(big.dev().durableImage()));
}

TEST_P(DepthTest, LoweringOneBlockToInlineKeepsItsFirst448Bytes) {
  const uint32_t n = File(kB, kB);
  const uint32_t block0 = Walk(n).data[0];
  InodeHandle h = Writable(n);
  const uint32_t oldInode = h.inodeBlock;
  ASSERT_EQ(qtInodeLowerToInline(&h), ERR_NONE);
  EXPECT_EQ(qtInodeDepth(&h), 0u);
  EXPECT_EQ(h.record.size, 448u);
  if (!committed()) {
    EXPECT_EQ(h.inodeBlock, block0) << "data block 0 itself becomes the inode block";
  } else {
    EXPECT_NE(h.inodeBlock, block0) << "a committed block 0 is branched first";
    // The committed state still refers to this block, so it is freed only in the working state and
    // cannot yet be plainly free.
    EXPECT_EQ(State(block0), kBlockFreedWorking);
  }
  EXPECT_NE(State(oldInode), kBlockCommitted);
  qtInodeHandlePut(&h);
  const std::vector<uint8_t> inode = Block(MapEntry(n));
  EXPECT_EQ(qtLoad32(inode.data(), kInodeSignature), kSigInod);
  EXPECT_EQ(std::vector<uint8_t>(inode.begin() + 64, inode.end()), Bytes(448, n));
  ExpectContent(n, 448);
  CommitAndCheck();
}

// The lowering to inline undoes its branch of block 0 only when that branch
// made a new block: a block 0 of this transaction is still the file's.
TEST_P(DepthTest, FailedLoweringToInlineKeepsBlock0) {
  const uint32_t n = File(kB, kB);
  const uint32_t block0 = Walk(n).data[0];
  InodeHandle h = Writable(n);
  const uint32_t inodeBlock = h.inodeBlock;
  TestFailPoints fail;
  fail.FailAt(kFailImapSet, 1, ERR_DEVICE_READ);
  EXPECT_EQ(qtInodeLowerToInline(&h), ERR_DEVICE_READ);
  // Disarmed before the checks, so that their own map and buffer calls cannot meet the fail point.
  fail.Disarm();
  // The failure was fully undone, so the volume stays usable and the commit at the end must still
  // succeed.
  EXPECT_EQ(vol()->errorState, 0u);
  EXPECT_EQ(qtInodeDepth(&h), 1u);
  EXPECT_EQ(h.record.size, kB);
  EXPECT_EQ(h.inodeBlock, inodeBlock);
  qtInodeHandlePut(&h);
  EXPECT_EQ(Walk(n).data[0], block0);
  EXPECT_EQ(State(block0), committed() ? kBlockCommitted : kBlockWorking);
  EXPECT_TRUE(TestCheckWorkingTrees(vol()));
  ExpectContent(n, kB);
  CommitAndCheck();
}

// Every failure of a lowering to depth 1 leaves a size at L1 with a depth
// that does not hold it (or the tree half moved): the error state keeps it
// from ever being committed.
class LowerFailureTest : public TestOsTest {};

TEST_F(LowerFailureTest, FailedLoweringEntersTheErrorState) {
  for (QtFailPoint point : {kFailImapLookup, kFailImapBranch, kFailImapSet, kFailImapFree, kFailBlockFree,
                            kFailBufferGet}) {
    SCOPED_TRACE("fail point " + std::to_string(point));
    TestVolume t;
    uint32_t n = 0;
    ASSERT_NO_FATAL_FAILURE(TestFreshFile(t, kB, 4000, kL1, &n));
    VolumeObject* v = t.vol();
    InodeHandle h{};
    ASSERT_EQ(qtInodeHandleGet(v, n, &h), ERR_NONE);
    ASSERT_EQ(qtInodeBranch(&h), ERR_NONE);
    // The raise runs before the fail point is armed, so call 1 is counted from the start of the
    // lowering.
    ASSERT_EQ(qtInodeRaiseDepth(&h, kSigIndi), ERR_NONE);
    TestFailPoints fail;
    fail.FailAt(point, 1, TestFailPoints::DefaultStatus(point));
    const CoreStatus st = qtInodeLowerDepth(&h, kSigIndi);
    fail.Disarm();
    // A point the lowering never calls cannot fail it, so the lowering must then succeed and there
    // is no error state to check.
    if (!fail.fired()) {
      EXPECT_EQ(st, ERR_NONE);
      continue;
    }
    EXPECT_NE(st, ERR_NONE);
    EXPECT_NE(v->errorState, 0u);
    EXPECT_EQ(t.Commit(), ERR_READ_ONLY);
  }
}

// Bool() yields false and then true, so each DepthTest case runs once per start state, while
// LowerFailureTest takes no parameter and runs once.
INSTANTIATE_TEST_SUITE_P(Start, DepthTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "FromACommittedState" : "InOneTransaction";
                         });

}  // namespace
