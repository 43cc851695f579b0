// Growth and truncation: the size limits crossed up and down at three block
// sizes (the shape the walker finds and the bytes written must follow the
// size exactly), the examples of the tree's own steps with the very blocks
// they move, disk full, and a file of the largest size on a sparse device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/qtalloc.h"
#include "core/qtdisk.h"
#include "core/qticache.h"
#include "core/qtimapc.h"
#include "core/qtinode.h"
#include "core/qtresize.h"
#include "core/qtvolume.h"
#include "tests/support/testfail.h"
#include "tests/support/testfile.h"
#include "tests/support/testguard.h"
#include "tests/support/testmodel.h"
#include "tests/support/testtree.h"
#include "tests/support/testvolume.h"

namespace {

std::vector<uint8_t> Bytes(uint32_t count, uint32_t seed) {
  return TestBytes(count, seed);
}

struct BoundaryRow {
  const char* name;
  uint32_t blockSize;
  uint32_t blockCount;  // enough for a file of L3 bytes: a sparse device
  bool commitEachStep;
};

class BoundaryTest : public TestOsTest, public ::testing::WithParamInterface<BoundaryRow> {
 protected:
  // Takes one new file through sizes (each a step up or down) on a fresh
  // volume of blockCount blocks, and back to 0. After each step the walker
  // finds exactly the shape the size needs and the bytes written below the
  // size are intact; from a committed state each step is committed under
  // the committed-state guard and the committed image is checked, inside
  // one transaction the working state is.
  void Steps(uint32_t blockCount, const std::vector<uint32_t>& sizes) {
    const BoundaryRow& row = GetParam();
    const TreeLimits lim(row.blockSize);
    TestVolume tv;
    tv.Format(row.blockSize, blockCount);
    ASSERT_EQ(tv.OpenAndMount(), ERR_NONE);
    VolumeObject* vol = tv.vol();
    CommittedGuard guard(tv.dev());
    guard.Arm();
    uint32_t n = 0;
    ASSERT_EQ(TestFileCreate(vol, &n), ERR_NONE);
    const uint32_t free0 = qtLoad32(vol->metaroot, kMetaFreeCount) + vol->count1;
    std::vector<uint32_t> steps = sizes;
    for (auto it = sizes.rbegin() + 1; it != sizes.rend(); ++it) {
      steps.push_back(*it);
    }
    steps.push_back(0);
    TestWrittenBytes written;
    uint32_t size = 0;
    for (uint32_t s : steps) {
      SCOPED_TRACE(std::string(row.name) + ": " + std::to_string(size) + " -> " + std::to_string(s));
      if (s > size) {
        ASSERT_EQ(TestFileExtend(vol, n, s), ERR_NONE);
        const uint32_t tail = std::min<uint32_t>(s - size, 16);
        std::vector<uint8_t> bytes = Bytes(tail, s);
        ASSERT_EQ(TestFileWrite(vol, n, s - tail, bytes), ERR_NONE);
        written.Put(s - tail, std::move(bytes));
      } else {
        ASSERT_EQ(TestFileTruncate(vol, n, s), ERR_NONE);
        written.Cut(s);
      }
      size = s;
      uint32_t got = 0;
      ASSERT_EQ(TestFileSize(vol, n, &got), ERR_NONE);
      ASSERT_EQ(got, s);
      TreeVolume v;
      if (row.commitEachStep) {
        ASSERT_EQ(tv.Commit(), ERR_NONE);
        ASSERT_EQ(guard.violations(), 0u);
        const DevImage image = tv.dev().durableImage();
        TestCommittedView view;
        ASSERT_TRUE(TestCommittedOf(image, &view));
        ASSERT_TRUE(TestCheckCommittedTrees(image, view, &v));
        guard.Arm(view);
      } else {
        ASSERT_TRUE(TestCheckWorkingTrees(vol, &v));
      }
      const TreeFile& f = v.files[n];
      const uint64_t d = lim.DataBlocks(s);
      const uint64_t e = lim.entries;
      EXPECT_EQ(f.depth, lim.DepthFor(s));
      EXPECT_EQ(f.data.size(), d);
      EXPECT_EQ(f.indi, f.depth >= 2 ? (d + e - 1) / e : 0);
      EXPECT_EQ(f.dbli, f.depth == 3 ? (d + e * e - 1) / (e * e) : 0);
      ASSERT_TRUE(written.Check(vol, n));
    }
    ASSERT_EQ(tv.Commit(), ERR_NONE);
    EXPECT_EQ(guard.violations(), 0u);
    TreeVolume v;
    ASSERT_TRUE(TestCheckCommittedTrees(tv.dev().durableImage(), &v));
    // Every block of the file is free again; the map keeps the blocks it
    // grew by (its numbers are free, its size never shrinks).
    EXPECT_EQ(qtLoad32(vol->metaroot, kMetaFreeCount) + (v.mapBlocks.size() - 1), free0);
  }
};

// Every size limit and one byte either side of it, up and down: the small
// ones on a small volume, L2 and L3 on a sparse one.
TEST_P(BoundaryTest, EveryLimitAndOneByteEitherSide) {
  const BoundaryRow& row = GetParam();
  const TreeLimits lim(row.blockSize);
  const uint32_t b = row.blockSize;
  ASSERT_NO_FATAL_FAILURE(Steps(4 * (lim.limit1 / b) + 2000,
                                {1, lim.inlineCapacity - 1, lim.inlineCapacity, lim.inlineCapacity + 1, b - 1, b,
                                 b + 1, lim.limit1 - 1, lim.limit1, lim.limit1 + 1, 3 * lim.limit1 + 1}));
  ASSERT_NO_FATAL_FAILURE(
      Steps(row.blockCount, {lim.limit2 - 1, lim.limit2, lim.limit2 + 1, lim.limit3 - 1, lim.limit3}));
}

// Sparse devices: L3 needs 1.4 M blocks at 512, 4.2 M at 1024 and 1.05 M at
// 4096; the data blocks are allocated, never written.
INSTANTIATE_TEST_SUITE_P(
    Limits, BoundaryTest,
    ::testing::Values(BoundaryRow{"B512InOneTransaction", 512, 1460000, false},
                      BoundaryRow{"B512FromCommitted", 512, 1460000, true},
                      BoundaryRow{"B1024InOneTransaction", 1024, 4230000, false},
                      BoundaryRow{"B1024FromCommitted", 1024, 4230000, true},
                      BoundaryRow{"B4096InOneTransaction", 4096, 1060000, false},
                      BoundaryRow{"B4096FromCommitted", 4096, 1060000, true}),
    [](const ::testing::TestParamInfo<BoundaryRow>& info) { return std::string(info.param.name); });

class ResizeTest : public VolumeTest {
 protected:
  void Start(uint32_t blockSize = 512, uint32_t blockCount = 4000) {
    tv_.Format(blockSize, blockCount);
    ASSERT_EQ(tv_.OpenAndMount(), ERR_NONE);
  }
  VolumeObject* vol() { return tv_.vol(); }
  uint32_t NewFile() {
    uint32_t n = 0;
    EXPECT_EQ(TestFileCreate(vol(), &n), ERR_NONE);
    return n;
  }
  TreeFile Walk(uint32_t n) {
    TreeVolume v;
    EXPECT_TRUE(TestCheckWorkingTrees(vol(), &v));
    return v.files[n];
  }
  uint32_t MapEntry(uint32_t number) { return TestMapEntry(vol(), number); }
  uint32_t State(uint32_t block) { return TestBlockState(vol(), block); }
};

TEST_F(ResizeTest, InlineCapacityIsTheLastInlineSize) {
  Start();
  const uint32_t a = NewFile();
  ASSERT_EQ(TestFileExtend(vol(), a, 448), ERR_NONE);
  TreeFile f = Walk(a);
  EXPECT_EQ(f.depth, 0u);
  EXPECT_EQ(f.size, 448u);
  const uint32_t b = NewFile();
  const uint32_t block = MapEntry(b);
  ASSERT_EQ(TestFileExtend(vol(), b, 449), ERR_NONE);
  f = Walk(b);
  EXPECT_EQ(f.depth, 1u);
  ASSERT_EQ(f.data.size(), 1u);
  EXPECT_GE(f.data[0], vol()->dataZoneStart);
  EXPECT_EQ(f.inodeBlock, block) << "an empty inode raised keeps its block";
}

TEST_F(ResizeTest, GrowingInlineBytesMovesTheInodeAndKeepsTheBytes) {
  Start();
  const uint32_t n = NewFile();
  const std::vector<uint8_t> bytes = Bytes(100, 1);
  ASSERT_EQ(TestFileWrite(vol(), n, 0, bytes), ERR_NONE);
  const uint32_t old = MapEntry(n);
  ASSERT_EQ(TestFileExtend(vol(), n, 1000), ERR_NONE);
  const TreeFile f = Walk(n);
  EXPECT_EQ(f.size, 1000u);
  ASSERT_EQ(f.data.size(), 2u);
  EXPECT_EQ(f.data[0], old) << "the old inode block is data block 0";
  EXPECT_NE(f.inodeBlock, old);
  EXPECT_LT(f.inodeBlock, vol()->metaZoneEnd);
  std::vector<uint8_t> got;
  ASSERT_EQ(TestFileRead(vol(), n, 0, 100, &got), ERR_NONE);
  EXPECT_EQ(got, bytes);
}

TEST_F(ResizeTest, CrossingL1MakesTheInodeBlockTheFirstIndi) {
  Start();
  const uint32_t n = NewFile();
  ASSERT_EQ(TestFileExtend(vol(), n, 57344), ERR_NONE);
  TreeFile f = Walk(n);
  EXPECT_EQ(f.depth, 1u);
  EXPECT_EQ(f.data.size(), 112u);
  const uint32_t depth1Block = f.inodeBlock;
  const std::vector<uint32_t> data1 = f.data;
  ASSERT_EQ(TestFileExtend(vol(), n, 57345), ERR_NONE);
  f = Walk(n);
  EXPECT_EQ(f.depth, 2u);
  ASSERT_EQ(f.indi, 2u);
  EXPECT_EQ(f.nodeBlocks[0], depth1Block) << "node K is the old inode block";
  EXPECT_EQ(f.data.size(), 113u);
  EXPECT_EQ(std::vector<uint32_t>(f.data.begin(), f.data.begin() + 112), data1);
  const uint32_t secondIndi = f.nodeBlocks[1];
  const uint32_t lastData = f.data.back();
  const uint32_t raisedInode = f.inodeBlock;

  ASSERT_EQ(TestFileTruncate(vol(), n, 57344), ERR_NONE);
  f = Walk(n);
  EXPECT_EQ(f.depth, 1u);
  EXPECT_EQ(f.inodeBlock, depth1Block) << "K's block is the inode block again";
  EXPECT_EQ(f.data, data1);
  EXPECT_EQ(State(secondIndi), kBlockFree);
  EXPECT_EQ(State(lastData), kBlockFree);
  EXPECT_EQ(State(raisedInode), kBlockFree);
}

TEST_F(ResizeTest, TruncatingThreeBlocksToInlineOrToNothing) {
  struct Row {
    const char* name;
    uint32_t newSize;
  };
  for (const Row& row : {Row{"to 100 bytes", 100}, Row{"to 0 bytes", 0}}) {
    SCOPED_TRACE(row.name);
    TestVolume tv;
    uint32_t n = 0;
    ASSERT_NO_FATAL_FAILURE(TestFreshFile(tv, 512, 2000, 0, &n));
    VolumeObject* v = tv.vol();
    const std::vector<uint8_t> bytes = Bytes(1536, 3);
    ASSERT_EQ(TestFileWrite(v, n, 0, bytes), ERR_NONE);
    TreeVolume before;
    ASSERT_TRUE(TestCheckWorkingTrees(v, &before));
    const TreeFile f = before.files[n];
    ASSERT_EQ(f.data.size(), 3u);
    ASSERT_EQ(TestFileTruncate(v, n, row.newSize), ERR_NONE);
    TreeVolume after;
    ASSERT_TRUE(TestCheckWorkingTrees(v, &after));
    const TreeFile& g = after.files[n];
    EXPECT_EQ(g.depth, 0u);
    EXPECT_EQ(g.size, row.newSize);
    const std::vector<uint8_t> states = TestWorkingStates(v);
    EXPECT_EQ(states[f.data[1]], kBlockFree);
    EXPECT_EQ(states[f.data[2]], kBlockFree);
    if (row.newSize == 100) {
      EXPECT_EQ(g.inodeBlock, f.data[0]) << "block 0 is the inode block";
      EXPECT_EQ(states[f.inodeBlock], kBlockFree);
      std::vector<uint8_t> got;
      ASSERT_EQ(TestFileRead(v, n, 0, 100, &got), ERR_NONE);
      EXPECT_EQ(got, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 100));
    } else {
      EXPECT_EQ(g.inodeBlock, f.inodeBlock) << "the inode stays in its block";
      EXPECT_EQ(states[f.data[0]], kBlockFree);
    }
  }
}

// A growth that runs out of space is undone, whether the blocks ran out
// before the depth changed or after it (each row is run with every count of
// free blocks from 0 up): the old size, the old blocks and bytes, nothing
// left allocated.
TEST_F(ResizeTest, GrowthThatRunsOutOfSpaceLeavesTheFileAsItWas) {
  struct Row {
    const char* name;
    uint32_t start;
    uint32_t target;
  };
  const Row rows[] = {
      {"within depth 1", 2000, 40000},
      {"across L1", 57344 - 512 * 3, 57344 * 2 + 100},
      {"from L1", 57344, 57345 + 4096},
      {"inline bytes", 100, 20000},
      {"empty", 0, 20000},
  };
  for (const Row& row : rows) {
    for (uint32_t left = 0; left <= 12; ++left) {
      SCOPED_TRACE(std::string(row.name) + ", " + std::to_string(left) + " blocks free");
      TestVolume tv;
      uint32_t n = 0;
      ASSERT_NO_FATAL_FAILURE(TestFreshFile(tv, 512, 3000, 0, &n));
      VolumeObject* v = tv.vol();
      const std::vector<uint8_t> bytes = Bytes(row.start, 9);
      ASSERT_EQ(TestFileWrite(v, n, 0, bytes), ERR_NONE);
      ASSERT_EQ(tv.Commit(), ERR_NONE);
      CommittedGuard guard(tv.dev());
      guard.Arm();
      TreeVolume before;
      ASSERT_TRUE(TreeWalker::OfVolume(v).Walk(&before));
      // Everything but left blocks taken outside any file.
      v->reserve = 0;
      std::vector<std::pair<uint32_t, uint32_t>> taken;
      // (The two blocks between and after the zones are never handed out.)
      while (qtLoad32(v->metaroot, kMetaFreeCount) > left + 2) {
        uint32_t first = 0;
        uint32_t count = qtLoad32(v->metaroot, kMetaFreeCount) - left - 2;
        ASSERT_EQ(qtBlockAlloc(v, &first, &count, kAllocData), ERR_NONE);
        taken.emplace_back(first, count);
      }
      EXPECT_EQ(TestFileExtend(v, n, row.target), ERR_DISK_FULL);
      EXPECT_EQ(v->errorState, 0u);
      for (const auto& [first, count] : taken) {
        ASSERT_EQ(qtBlockFree(v, first, count), ERR_NONE);
      }
      TreeVolume after;
      ASSERT_TRUE(TestCheckWorkingTrees(v, &after));
      EXPECT_EQ(after.files[n].size, row.start);
      EXPECT_EQ(after.files[n].depth, before.files[n].depth);
      EXPECT_EQ(after.files[n].data, before.files[n].data);
      std::vector<uint8_t> got;
      ASSERT_EQ(TestFileRead(v, n, 0, row.start, &got), ERR_NONE);
      EXPECT_EQ(got, bytes);
      ASSERT_EQ(tv.Commit(), ERR_NONE);
      EXPECT_EQ(guard.violations(), 0u);
      EXPECT_TRUE(TestCheckCommittedTrees(tv.dev().durableImage()));
    }
  }
}

TEST_F(ResizeTest, SizesOutsideTheFileAreRefusedBeforeAnyWork) {
  Start();
  const uint32_t n = NewFile();
  ASSERT_EQ(TestFileExtend(vol(), n, 1000), ERR_NONE);
  EXPECT_EQ(TestFileExtend(vol(), n, 999), ERR_INVALID_PARAMETER);
  EXPECT_EQ(TestFileTruncate(vol(), n, 1001), ERR_INVALID_PARAMETER);
  EXPECT_EQ(TestFileExtend(vol(), n, 719323137), ERR_TOO_LARGE);
  EXPECT_EQ(TestFileTruncate(vol(), n, 1000), ERR_NONE) << "the same size: nothing to do";
  uint32_t size = 0;
  ASSERT_EQ(TestFileSize(vol(), n, &size), ERR_NONE);
  EXPECT_EQ(size, 1000u);
}

// A truncation that meets a full volume or a failing device stops; the
// position the caller set is what it gets back.
TEST_F(ResizeTest, TruncateKeepsTheCallersPosition) {
  Start();
  const uint32_t n = NewFile();
  ASSERT_EQ(TestFileExtend(vol(), n, 5000), ERR_NONE);
  InodeHandle h{};
  ASSERT_EQ(qtInodeHandleGet(vol(), n, &h), ERR_NONE);
  h.position = 1234;
  ASSERT_EQ(qtInodeTruncate(&h, 5000), ERR_NONE);
  EXPECT_EQ(h.position, 1234u);
  ASSERT_EQ(qtInodeTruncate(&h, 3000), ERR_NONE);
  EXPECT_EQ(h.position, 1234u);
  ASSERT_EQ(qtInodeExtend(&h, 4000), ERR_NONE);
  EXPECT_EQ(h.position, 1234u);
  qtInodeHandlePut(&h);
}

// A seek that failed part-way leaves the walk invalid with levels from two
// positions: here the top level in the last "DBLI" block and the middle
// level still naming "INDI" 2 of the first. A truncation starts from the
// nodes on the path to the last block, so it walks there first.
TEST_F(ResizeTest, TruncateAfterAFailedSeekUsesTheLastBlocksPath) {
  Start(512, 16000);
  const uint32_t l2 = 6422528;
  const uint32_t n = NewFile();
  ASSERT_EQ(TestFileExtend(vol(), n, l2 + 3 * 57344), ERR_NONE);
  const TreeFile before = Walk(n);
  InodeHandle h{};
  ASSERT_EQ(qtInodeHandleGet(vol(), n, &h), ERR_NONE);
  h.position = 2 * 57344;
  ASSERT_EQ(qtInodeSeek(&h), ERR_NONE);
  TestFailPoints fail;
  fail.FailAt(kFailBufferGet, 2, ERR_DEVICE_READ);  // the inode's entry, then the DBLI block
  h.position = l2 + 57344;
  EXPECT_EQ(qtInodeSeek(&h), ERR_DEVICE_READ);
  fail.Disarm();
  ASSERT_EQ(h.level[kLevelTop].index, 1u);
  ASSERT_EQ(h.level[kLevelMiddle].index, 2u);
  ASSERT_EQ(qtInodeTruncate(&h, l2 + 2 * 57344 + 5), ERR_NONE);
  qtInodeHandlePut(&h);
  const TreeFile after = Walk(n);
  EXPECT_EQ(after.size, l2 + 2 * 57344 + 5);
  ASSERT_EQ(after.data.size(), (l2 + 2 * 57344) / 512 + 1);
  EXPECT_EQ(after.data, std::vector<uint32_t>(before.data.begin(), before.data.begin() + after.data.size()));
}

// The largest file at B = 4096 on a sparse device: every data block
// allocated and none written, the first and last written and read back,
// then all of it freed again.
TEST_F(ResizeTest, LargestFileAt4096IsAllocatedNotWrittenAndFreedAgain) {
  Start(4096, 1060000);
  const uint32_t l3 = 0xFFFE0000;
  const uint32_t n = NewFile();
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  const uint32_t free0 = qtLoad32(vol()->metaroot, kMetaFreeCount);
  CommittedGuard guard(tv_.dev());
  guard.Arm();
  tv_.dev().clearLog();
  ASSERT_EQ(TestFileExtend(vol(), n, l3), ERR_NONE);
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  guard.Arm();
  TreeVolume v;
  ASSERT_TRUE(TestCheckCommittedTrees(tv_.dev().durableImage(), &v));
  const TreeFile& f = v.files[n];
  EXPECT_EQ(f.size, l3);
  EXPECT_EQ(f.depth, 3u);
  EXPECT_EQ(f.data.size(), l3 / 4096u);
  EXPECT_EQ(f.indi, 1041u);
  EXPECT_EQ(f.dbli, 2u);
  std::vector<uint8_t> isData(vol()->totalBlocks, 0);
  for (uint32_t block : f.data) {
    isData[block] = 1;
  }
  uint64_t written = 0;
  for (const DevLogEntry& w : tv_.dev().writes()) {
    for (uint32_t j = 0; j < w.count * w.unitSize / 4096; ++j) {
      written += isData[w.first * w.unitSize / 4096 + j];
    }
  }
  EXPECT_EQ(written, 0u) << "no data block written by the growth";
  const std::vector<uint8_t> first = Bytes(4096, 1);
  const std::vector<uint8_t> last = Bytes(4096, 2);
  ASSERT_EQ(TestFileWrite(vol(), n, 0, first), ERR_NONE);
  ASSERT_EQ(TestFileWrite(vol(), n, l3 - 4096, last), ERR_NONE);
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  guard.Arm();
  ASSERT_EQ(tv_.Remount(), ERR_NONE);
  std::vector<uint8_t> got;
  ASSERT_EQ(TestFileRead(vol(), n, 0, 4096, &got), ERR_NONE);
  EXPECT_EQ(got, first);
  ASSERT_EQ(TestFileRead(vol(), n, l3 - 4096, 8192, &got), ERR_NONE);
  EXPECT_EQ(got, last) << "the read stops at the end of the file";
  guard.Arm();
  ASSERT_EQ(TestFileTruncate(vol(), n, 0), ERR_NONE);
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  EXPECT_EQ(guard.violations(), 0u);
  ASSERT_TRUE(TestCheckCommittedTrees(tv_.dev().durableImage(), &v));
  EXPECT_TRUE(v.files[n].data.empty());
  // The file's blocks are free again; what stays allocated is the map's own
  // growth (its numbers are freed, its blocks stay).
  EXPECT_EQ(qtLoad32(vol()->metaroot, kMetaFreeCount) + (v.mapBlocks.size() - 1), free0);
}

}  // namespace
