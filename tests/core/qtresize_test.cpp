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

// What the tests below share: a volume and the files made on it.
class ResizeFiles {
 protected:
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

  TestVolume tv_;
};

class ResizeTest : public TestOsTest, protected ResizeFiles {
 protected:
  void Start(uint32_t blockSize = 512, uint32_t blockCount = 4000) {
    tv_.Format(blockSize, blockCount);
    ASSERT_EQ(tv_.OpenAndMount(), ERR_NONE);
  }
  void TearDown() override {
    tv_.Close();
    TestOsTest::TearDown();
  }
};

// The examples of growth and truncation at B = 512, each run inside one
// transaction (where the very blocks named move) and from a committed state
// (where their branched copies do: shape and bytes are the same, and what
// the step frees was committed, so it is free after the commit).
class StepExampleTest : public TestOsTest, public ::testing::WithParamInterface<bool>, protected ResizeFiles {
 protected:
  void SetUp() override {
    TestOsTest::SetUp();
    tv_.Format(512, 4000);
    ASSERT_EQ(tv_.OpenAndMount(), ERR_NONE);
  }
  void TearDown() override {
    if (!HasFailure()) {
      EXPECT_EQ(tv_.Commit(), ERR_NONE);
      EXPECT_TRUE(TestCheckCommittedTrees(tv_.dev().durableImage()));
    }
    tv_.Close();
    TestOsTest::TearDown();
  }
  bool committed() const { return GetParam(); }
  void Settle() {
    if (committed()) {
      ASSERT_EQ(tv_.Commit(), ERR_NONE);
    }
  }
  // The state of a block the step freed.
  uint32_t Freed() const { return committed() ? kBlockFreedWorking : kBlockFree; }
  std::vector<uint8_t> Read(uint32_t n, uint32_t count) {
    std::vector<uint8_t> got;
    EXPECT_EQ(TestFileRead(vol(), n, 0, count, &got), ERR_NONE);
    return got;
  }
};

TEST_P(StepExampleTest, InlineCapacityIsTheLastInlineSize) {
  const uint32_t a = NewFile();
  const uint32_t b = NewFile();
  ASSERT_NO_FATAL_FAILURE(Settle());
  ASSERT_EQ(TestFileExtend(vol(), a, 448), ERR_NONE);
  TreeFile f = Walk(a);
  EXPECT_EQ(f.depth, 0u);
  EXPECT_EQ(f.size, 448u);
  const uint32_t block = TestMapEntry(vol(), b);
  ASSERT_EQ(TestFileExtend(vol(), b, 449), ERR_NONE);
  f = Walk(b);
  EXPECT_EQ(f.depth, 1u);
  ASSERT_EQ(f.data.size(), 1u);
  EXPECT_GE(f.data[0], vol()->dataZoneStart) << "a data-zone block";
  if (!committed()) {
    EXPECT_EQ(f.inodeBlock, block) << "an empty inode raised keeps its block";
  }
}

TEST_P(StepExampleTest, GrowingInlineBytesMovesTheInodeAndKeepsTheBytes) {
  const uint32_t n = NewFile();
  const std::vector<uint8_t> bytes = Bytes(100, 1);
  ASSERT_EQ(TestFileWrite(vol(), n, 0, bytes), ERR_NONE);
  ASSERT_NO_FATAL_FAILURE(Settle());
  const uint32_t old = TestMapEntry(vol(), n);
  ASSERT_EQ(TestFileExtend(vol(), n, 1000), ERR_NONE);
  const TreeFile f = Walk(n);
  EXPECT_EQ(f.size, 1000u);
  ASSERT_EQ(f.data.size(), 2u);
  EXPECT_LT(f.inodeBlock, vol()->metaZoneEnd) << "the inode moves to the metadata zone";
  if (!committed()) {
    EXPECT_EQ(f.data[0], old) << "the old inode block is data block 0";
  } else {
    EXPECT_EQ(TestBlockState(vol(), old), kBlockFreedWorking) << "branched, then data block 0";
  }
  EXPECT_EQ(Read(n, 100), bytes);
}

TEST_P(StepExampleTest, CrossingL1MakesTheInodeBlockTheFirstIndiAndBack) {
  const uint32_t n = NewFile();
  ASSERT_EQ(TestFileExtend(vol(), n, 57344), ERR_NONE);
  const std::vector<uint8_t> bytes = Bytes(512, 2);
  ASSERT_EQ(TestFileWrite(vol(), n, 57344 - 512, bytes), ERR_NONE);
  ASSERT_NO_FATAL_FAILURE(Settle());
  TreeFile f = Walk(n);
  EXPECT_EQ(f.depth, 1u);
  EXPECT_EQ(f.data.size(), 112u);
  const uint32_t depth1Block = f.inodeBlock;
  const std::vector<uint32_t> data1 = f.data;
  ASSERT_EQ(TestFileExtend(vol(), n, 57345), ERR_NONE);
  f = Walk(n);
  EXPECT_EQ(f.depth, 2u);
  ASSERT_EQ(f.indi, 2u);
  if (!committed()) {
    EXPECT_EQ(f.nodeBlocks[0], depth1Block) << "node K is the old inode block";
  }
  EXPECT_EQ(f.data.size(), 113u);
  EXPECT_EQ(std::vector<uint32_t>(f.data.begin(), f.data.begin() + 112), data1) << "no data block moves";
  const uint32_t nodeK = f.nodeBlocks[0];
  const uint32_t secondIndi = f.nodeBlocks[1];
  const uint32_t lastData = f.data.back();
  const uint32_t raisedInode = f.inodeBlock;
  ASSERT_NO_FATAL_FAILURE(Settle());

  ASSERT_EQ(TestFileTruncate(vol(), n, 57344), ERR_NONE);
  f = Walk(n);
  EXPECT_EQ(f.depth, 1u);
  if (!committed()) {
    EXPECT_EQ(f.inodeBlock, nodeK) << "K's block is the inode block again";
  }
  EXPECT_EQ(f.data, data1);
  EXPECT_EQ(TestBlockState(vol(), secondIndi), Freed());
  EXPECT_EQ(TestBlockState(vol(), lastData), Freed());
  EXPECT_EQ(TestBlockState(vol(), raisedInode), Freed());
  std::vector<uint8_t> got;
  ASSERT_EQ(TestFileRead(vol(), n, 57344 - 512, 512, &got), ERR_NONE);
  EXPECT_EQ(got, bytes);
}

TEST_P(StepExampleTest, TruncatingThreeBlocksToInlineOrToNothing) {
  const std::vector<uint8_t> bytes = Bytes(1536, 3);
  const uint32_t a = NewFile();
  const uint32_t b = NewFile();
  ASSERT_EQ(TestFileWrite(vol(), a, 0, bytes), ERR_NONE);
  ASSERT_EQ(TestFileWrite(vol(), b, 0, bytes), ERR_NONE);
  ASSERT_NO_FATAL_FAILURE(Settle());
  const TreeFile fa = Walk(a);
  const TreeFile fb = Walk(b);
  ASSERT_EQ(fa.data.size(), 3u);

  ASSERT_EQ(TestFileTruncate(vol(), a, 100), ERR_NONE);
  const TreeFile ga = Walk(a);
  EXPECT_EQ(ga.depth, 0u);
  EXPECT_EQ(ga.size, 100u);
  EXPECT_EQ(TestBlockState(vol(), fa.data[1]), Freed());
  EXPECT_EQ(TestBlockState(vol(), fa.data[2]), Freed());
  EXPECT_EQ(TestBlockState(vol(), fa.inodeBlock), Freed());
  if (!committed()) {
    EXPECT_EQ(ga.inodeBlock, fa.data[0]) << "block 0 is the inode block";
  } else {
    EXPECT_EQ(TestBlockState(vol(), fa.data[0]), kBlockFreedWorking) << "branched as metadata first";
  }
  EXPECT_EQ(Read(a, 100), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 100));

  ASSERT_EQ(TestFileTruncate(vol(), b, 0), ERR_NONE);
  const TreeFile gb = Walk(b);
  EXPECT_EQ(gb.depth, 0u);
  EXPECT_EQ(gb.size, 0u);
  for (uint32_t block : fb.data) {
    EXPECT_EQ(TestBlockState(vol(), block), Freed());
  }
  if (!committed()) {
    EXPECT_EQ(gb.inodeBlock, fb.inodeBlock) << "the inode stays in its block";
  }
}

INSTANTIATE_TEST_SUITE_P(Start, StepExampleTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "FromACommittedState" : "InOneTransaction";
                         });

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
