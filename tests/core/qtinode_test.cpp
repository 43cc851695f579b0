// The inode block tree: create and drop link, write-back only into blocks
// of the transaction, seek and its cached walk, seek-for-write's
// copy-on-write, contiguous runs, and trees a damaged volume may hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/qtalloc.h"
#include "core/qtcache.h"
#include "core/qtdisk.h"
#include "core/qticache.h"
#include "core/qtimapc.h"
#include "core/qtinode.h"
#include "core/qtresize.h"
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
  uint32_t NewFile(uint32_t size = 0) {
    uint32_t n = 0;
    EXPECT_EQ(TestFileCreate(vol(), &n), ERR_NONE);
    if (size != 0) {
      EXPECT_EQ(TestFileExtend(vol(), n, size), ERR_NONE);
    }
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

// Seek ---------------------------------------------------------------------------

TEST_F(InodeTreeTest, SeekMapsInlineAndEndOfFile) {
  Start();
  const uint32_t n = NewFile();
  InodeHandle h = Get(n);
  h.position = 0;
  ASSERT_EQ(qtInodeSeek(&h), ERR_NONE) << "position 0 of an empty file";
  EXPECT_EQ(h.currentBlock, h.inodeBlock);
  EXPECT_EQ(h.currentOffset, 64u);
  qtInodeHandlePut(&h);
  ASSERT_EQ(TestFileExtend(vol(), n, 100), ERR_NONE);
  h = Get(n);
  h.position = 99;
  ASSERT_EQ(qtInodeSeek(&h), ERR_NONE);
  EXPECT_EQ(h.currentOffset, 163u);
  uint32_t offset = 0;
  EXPECT_EQ(qtInodeBlockOffset(&h, &offset), ERR_NONE);
  EXPECT_EQ(offset, 163u);
  h.position = 100;
  EXPECT_EQ(qtInodeSeek(&h), ERR_END_OF_FILE);
  qtInodeHandlePut(&h);
  ASSERT_EQ(TestFileExtend(vol(), n, 1000), ERR_NONE);
  h = Get(n);
  h.position = 1000;
  EXPECT_EQ(qtInodeSeek(&h), ERR_END_OF_FILE);
  h.position = 999;
  ASSERT_EQ(qtInodeSeek(&h), ERR_NONE);
  EXPECT_EQ(h.currentOffset, 999u % 512);
  EXPECT_EQ(h.currentBlock, Walk(n).data[1]);
  qtInodeHandlePut(&h);
}

// The cached walk: a repeated seek reads nothing, a seek within a leaf reads
// the leaf only, a seek into the next "INDI" block reads the middle level
// and the leaf.
TEST_F(InodeTreeTest, SeekReadsOnlyTheLevelsWhoseIndexChanges) {
  Start(512, 4000);
  const uint32_t n = NewFile(57344 + 1000);
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  ASSERT_EQ(tv_.Remount(), ERR_NONE);
  const TreeFile f = Walk(n);
  ASSERT_EQ(f.depth, 2u);
  InodeHandle h = Get(n);
  // Both "INDI" numbers looked up once, so that the counts below are reads
  // of the tree's own blocks.
  for (uint32_t p : {57344u, 0u}) {
    h.position = p;
    ASSERT_EQ(qtInodeSeek(&h), ERR_NONE);
  }
  h.walkFlags = 0;
  TestFailPoints fail;
  struct Step {
    uint32_t position;
    uint32_t reads;  // node and leaf blocks read (buffer gets)
    const char* name;
  };
  const Step steps[] = {{0, 2, "first seek: inode and INDI 0"},
                        {0, 0, "the same position"},
                        {512, 1, "next block: the leaf only"},
                        {57343, 1, "last block of INDI 0"},
                        {57344, 2, "first block of INDI 1: the inode's entry, then the leaf"},
                        {57345, 0, "same block: nothing read"}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    fail.Reset();
    h.position = s.position;
    ASSERT_EQ(qtInodeSeek(&h), ERR_NONE);
    EXPECT_EQ(h.mappedPosition, s.position);
    EXPECT_EQ(fail.calls(kFailBufferGet), s.reads);
    EXPECT_EQ(h.currentBlock, f.data[s.position / 512]);
    EXPECT_EQ(h.currentOffset, s.position % 512);
  }
  EXPECT_EQ(h.level[kLevelMiddle].index, 1u);
  EXPECT_EQ(h.level[kLevelMiddle].childNumber, f.nodes[1]);
  EXPECT_EQ(h.level[kLevelLeaf].index, 0u);
  qtInodeHandlePut(&h);
}

// Seek for write ---------------------------------------------------------------

// A committed data block moves to a new data-zone block; the leaf ("INDI"
// at depth 3) is relocated through the inode map only, so neither its parent
// "DBLI" block nor the inode's entry changes.
TEST_F(InodeTreeTest, SeekForWriteMovesACommittedBlockAndItsLeafOnly) {
  Start(512, 16000);
  const uint32_t size = 6422528 + 3 * 512;
  const uint32_t n = NewFile(size);
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  const TreeFile before = Walk(n);
  ASSERT_EQ(before.depth, 3u);
  InodeHandle h = Get(n);
  h.position = size - 1;
  tv_.dev().clearLog();
  const uint32_t working = vol()->count3;
  ASSERT_EQ(qtInodeSeekForWrite(&h, 0), ERR_NONE);
  const uint32_t old = before.data.back();
  const uint32_t fresh = h.currentBlock;
  EXPECT_NE(fresh, old);
  EXPECT_GE(fresh, vol()->dataZoneStart);
  EXPECT_EQ(State(old), kBlockFreedWorking);
  EXPECT_EQ(State(fresh), kBlockWorking);
  for (const DevLogEntry& r : tv_.dev().reads()) {
    EXPECT_FALSE(r.covers(old, 512)) << "keep = 0 reads nothing of the old block";
  }
  qtInodeHandlePut(&h);
  const TreeFile after = Walk(n);
  EXPECT_EQ(after.data.back(), fresh);
  EXPECT_EQ(after.inodeBlock, before.inodeBlock) << "the inode is not touched";
  EXPECT_EQ(after.nodes, before.nodes);
  // In walk order the last node is the "INDI" block of the last data block:
  // only it moved.
  ASSERT_EQ(after.nodeBlocks.size(), before.nodeBlocks.size());
  for (size_t i = 0; i + 1 < after.nodeBlocks.size(); ++i) {
    EXPECT_EQ(after.nodeBlocks[i], before.nodeBlocks[i]) << "node " << i;
  }
  EXPECT_NE(after.nodeBlocks.back(), before.nodeBlocks.back());
  const uint32_t moved = vol()->count3 - working;
  h = Get(n);
  h.position = size - 1;
  ASSERT_EQ(qtInodeSeekForWrite(&h, 1), ERR_NONE);
  EXPECT_EQ(h.currentBlock, fresh);
  EXPECT_EQ(vol()->count3 - working, moved) << "a second call allocates nothing";
  qtInodeHandlePut(&h);
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  EXPECT_TRUE(TestCheckCommittedTrees(tv_.dev().durableImage()));
}

TEST_F(InodeTreeTest, SeekForWriteOnABlockOfThisTransactionOnlyMarksIt) {
  Start();
  const uint32_t n = NewFile(3000);
  InodeHandle h = Get(n);
  h.position = 2000;
  const uint32_t working = vol()->count3;
  h.level[kLevelLeaf].childWritable = 0;
  h.walkFlags = 0;
  ASSERT_EQ(qtInodeSeekForWrite(&h, 1), ERR_NONE);
  EXPECT_EQ(vol()->count3, working);
  EXPECT_EQ(h.level[kLevelLeaf].childWritable, 1u);
  EXPECT_EQ(h.currentBlock, Walk(n).data[3]);
  qtInodeHandlePut(&h);
}

// A failure after the data block moved undoes the move: the old block is
// committed again, the new one free, the leaf's entry unchanged.
TEST_F(InodeTreeTest, SeekForWriteUndoesTheMoveWhenTheLeafCannotChange) {
  Start();
  const uint32_t n = NewFile(3000);
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  const TreeFile before = Walk(n);
  InodeHandle h = Get(n);
  h.position = 1024;
  ASSERT_EQ(qtInodeSeek(&h), ERR_NONE);
  TestFailPoints fail;
  fail.FailAt(kFailImapBranch, 1, ERR_DISK_FULL);  // the leaf (the inode) cannot move
  const uint32_t free0 = qtLoad32(vol()->metaroot, kMetaFreeCount);
  EXPECT_EQ(qtInodeSeekForWrite(&h, 1), ERR_DISK_FULL);
  fail.Disarm();
  EXPECT_EQ(qtLoad32(vol()->metaroot, kMetaFreeCount), free0);
  EXPECT_EQ(vol()->count3, 0u);
  EXPECT_EQ(State(before.data[2]), kBlockCommitted);
  EXPECT_EQ(vol()->errorState, 0u);
  qtInodeHandlePut(&h);
  EXPECT_EQ(Walk(n).data, before.data);
  EXPECT_TRUE(TestCheckWorkingTrees(vol()));
}

// The write of one block of a committed file in a fresh transaction
// relocates exactly: the data block, the inode block (the write stores its
// times), the "INDI" leaf at depth 2 or more (never a "DBLI"), the map's
// inode block, and each distinct map data block holding the entries of the
// inode and of that leaf. A second write of the same block relocates nothing.
TEST_F(InodeTreeTest, OneBlockOverwriteRelocatesExactlyItsPath) {
  struct Row {
    const char* name;
    uint32_t size;
    uint32_t fillerFiles;  // files created first, so the map is inline or not
  };
  const Row rows[] = {
      {"depth 0, inline map", 300, 0},
      {"depth 1, inline map", 20000, 0},
      {"depth 2, inline map", 200000, 0},
      {"depth 3, inline map", 6422528 + 5000, 0},
      {"depth 1, depth-1 map", 20000, 140},
      {"depth 2, depth-1 map", 200000, 140},
      {"depth 3, depth-1 map", 6422528 + 5000, 140},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestVolume tv;
    tv.Format(512, 16000);
    ASSERT_EQ(tv.OpenAndMount(), ERR_NONE);
    VolumeObject* v = tv.vol();
    for (uint32_t i = 0; i < row.fillerFiles; ++i) {
      uint32_t m = 0;
      ASSERT_EQ(TestFileCreate(v, &m), ERR_NONE);
    }
    uint32_t n = 0;
    ASSERT_EQ(TestFileCreate(v, &n), ERR_NONE);
    ASSERT_EQ(TestFileExtend(v, n, row.size), ERR_NONE);
    ASSERT_EQ(tv.Commit(), ERR_NONE);
    TreeVolume walked;
    ASSERT_TRUE(TreeWalker::OfVolume(v).Walk(&walked));
    const TreeFile& f = walked.files[n];
    const bool mapInline = walked.mapBlocks.size() == 1;
    const uint32_t position = row.size / 2;
    uint32_t expected = f.depth == 0 ? 2 : 3;  // (data,) inode, map inode
    std::vector<uint32_t> mapped = {n};
    if (f.depth >= 2) {
      ++expected;
      // The leaf of the position. In walk order each "DBLI" block comes
      // before its 112 "INDI" blocks.
      const uint32_t indi = position / 57344;
      mapped.push_back(f.nodes[f.depth == 3 ? indi / 112 + 1 + indi : indi]);
    }
    if (!mapInline) {
      expected += mapped.size() == 2 && mapped[0] * 4 / 512 != mapped[1] * 4 / 512 ? 2 : 1;
    }
    const std::vector<uint8_t> data(10, 0x5A);
    ASSERT_EQ(TestFileWrite(v, n, position, data), ERR_NONE);
    EXPECT_EQ(v->count3, expected);
    EXPECT_EQ(v->count1, expected);
    ASSERT_EQ(TestFileWrite(v, n, position + 1, data), ERR_NONE);
    EXPECT_EQ(v->count3, expected) << "the second write relocates nothing";
    ASSERT_EQ(tv.Commit(), ERR_NONE);
    EXPECT_TRUE(TestCheckCommittedTrees(tv.dev().durableImage()));
  }
}

// Runs -------------------------------------------------------------------------

TEST_F(InodeTreeTest, MapRunStopsWhereBlocksStopFollowingEachOther) {
  Start();
  const uint32_t n = NewFile(4 * 512);
  const TreeFile f = Walk(n);
  ASSERT_EQ(f.data[1], f.data[0] + 1);
  ASSERT_EQ(f.data[3], f.data[0] + 3);
  Poke(f.inodeBlock, 3, f.data[0] + 20);  // entries d, d+1, d+2, d+20
  InodeHandle h = Get(n);
  h.walkFlags = 0;
  h.position = 0;
  uint32_t first = 0;
  uint32_t count = 0;
  ASSERT_EQ(qtInodeMapRun(&h, 10, &first, &count), ERR_NONE);
  EXPECT_EQ(first, f.data[0]);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(h.mappedPosition, 2u * 512);
  EXPECT_EQ(h.currentBlock, f.data[2]);
  EXPECT_EQ(h.currentOffset, 0u);
  h.validMark = 0;  // the crafted entry is not the file's
  qtInodeHandlePut(&h);
}

TEST_F(InodeTreeTest, MapRunNeverTakesTheFinalPartialBlock) {
  Start();
  const uint32_t n = NewFile(2 * 512 + 256);
  InodeHandle h = Get(n);
  h.position = 0;
  uint32_t first = 0;
  uint32_t count = 0;
  ASSERT_EQ(qtInodeMapRun(&h, 10, &first, &count), ERR_NONE);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(first, Walk(n).data[0]);
  h.position = 3 * 512;
  EXPECT_EQ(qtInodeMapRun(&h, 10, &first, &count), ERR_END_OF_FILE);
  qtInodeHandlePut(&h);
}

// A run that crosses into the next "INDI" block and ends at its first entry
// leaves the walk describing the last block taken with the levels above it,
// so that a change through that walk reaches the right leaf.
TEST_F(InodeTreeTest, MapRunEndingAtANewLeafKeepsTheWalkConsistent) {
  Start(512, 4000);
  const uint32_t n = NewFile(57344 + 2 * 512);
  const TreeFile f = Walk(n);
  ASSERT_EQ(f.depth, 2u);
  Poke(f.nodeBlocks[1], 0, f.data[112] + 50);
  InodeHandle h = Get(n);
  h.position = 110 * 512;
  uint32_t first = 0;
  uint32_t count = 0;
  ASSERT_EQ(qtInodeMapRun(&h, 10, &first, &count), ERR_NONE);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(h.mappedPosition, 111u * 512);
  EXPECT_EQ(h.level[kLevelMiddle].index, 0u);
  EXPECT_EQ(h.level[kLevelMiddle].childNumber, f.nodes[0]);
  EXPECT_EQ(h.level[kLevelMiddle].childBlock, f.nodeBlocks[0]);
  EXPECT_EQ(h.level[kLevelLeaf].index, 111u);
  h.position = 111 * 512;
  ASSERT_EQ(qtInodeSeek(&h), ERR_NONE);
  EXPECT_EQ(h.currentBlock, f.data[111]);
  h.validMark = 0;
  qtInodeHandlePut(&h);
}

TEST_F(InodeTreeTest, MapRunPreconditionsAreInternalErrors) {
  Start();
  const uint32_t n = NewFile(3 * 512);
  struct Row {
    const char* name;
    uint32_t position;
    uint32_t maximum;
    uint32_t size;
    uint16_t depth;
    uint32_t line;
  };
  const Row rows[] = {
      {"maximum 0", 0, 0, 3 * 512, 1, 4882},
      {"position not a block multiple", 100, 4, 3 * 512, 1, 4883},
      {"no whole block left", 0, 4, 300, 1, 4905},
      {"an inline inode", 0, 4, 3 * 512, 0, 4950},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    InodeHandle h = Get(n);
    h.position = row.position;
    h.record.size = row.size;
    h.record.flags = static_cast<uint16_t>((h.record.flags & ~kInodeDepthMask) | row.depth);
    uint32_t first = 0;
    uint32_t count = 0;
    try {
      qtInodeMapRun(&h, row.maximum, &first, &count);
      ADD_FAILURE() << "no assertion";
    } catch (const TestTerminated& t) {
      EXPECT_EQ(t.module, "qtinode");
      EXPECT_EQ(t.line, row.line);
    }
  }
}

// Trees a damaged volume may hold --------------------------------------------

// Entries that name what a tree cannot hold: a seek refuses them with 3
// (invalidating the walk) before any block they name is read or changed.
TEST_F(InodeTreeTest, SeekRefusesEntriesTheTreeCannotHold) {
  struct Row {
    const char* name;
    bool inInode;    // the inode's entry 0, else entry 0 of node 0
    uint32_t value;  // a number, or what stands in for one
  };
  const Row rows[] = {
      {"an INDI entry naming an inode", true, 2},
      {"an INDI entry naming the map", true, 1},
      {"an INDI entry naming nothing", true, 0xFFFFFFFF},
      {"an INDI entry far past the map", true, 0x40000006},
      {"a data entry unused inside the prefix", false, 0xFFFFFFFF},
      {"a data entry naming block 0", false, 0},
      {"a data entry naming a metaroot slot", false, 0},
      {"a data entry past the volume", false, 4000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestVolume tv;
    uint32_t n = 0;
    ASSERT_NO_FATAL_FAILURE(TestFreshFile(tv, 512, 4000, 57344 + 512, &n));
    VolumeObject* v = tv.vol();
    TreeVolume walked;
    ASSERT_TRUE(TreeWalker::OfVolume(v).Walk(&walked));
    const TreeFile& f = walked.files[n];
    const uint32_t value = std::string(row.name).find("slot") != std::string::npos ? v->slotBlock[1] : row.value;
    uint8_t* data = nullptr;
    ASSERT_EQ(qtBufferGet(v->cache, row.inInode ? f.inodeBlock : f.nodeBlocks[0], kBufferWrite, 1, &data),
              ERR_NONE);
    qtStore32(data, kInodeHeaderBytes, value);
    ASSERT_EQ(qtBufferRelease(v->cache, &data), ERR_NONE);
    InodeHandle h{};
    ASSERT_EQ(qtInodeHandleGet(v, n, &h), ERR_NONE);
    h.walkFlags = 0;
    h.position = 0;
    tv.dev().clearLog();
    EXPECT_EQ(qtInodeSeek(&h), ERR_CORRUPT);
    EXPECT_EQ(h.walkFlags, 0u);
    EXPECT_EQ(qtInodeSeekForWrite(&h, 1), ERR_CORRUPT);
    for (const DevLogEntry& w : tv.dev().writes()) {
      ADD_FAILURE() << "a write to block " << w.first;
    }
    qtInodeHandlePut(&h);
  }
}

TEST_F(InodeTreeTest, GetBufferOfANodeNumberIs128) {
  Start();
  const uint32_t n = NewFile(57344 + 512);
  const TreeFile f = Walk(n);
  ASSERT_FALSE(f.nodes.empty());
  uint8_t* buffer = reinterpret_cast<uint8_t*>(8);
  EXPECT_EQ(qtInodeGetBuffer(vol(), f.nodes[0], &buffer), ERR_UNUSABLE);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(TestHeldBuffers(vol()), 0u);
}

}  // namespace
