// The open-inode cache: copies out and back, the 20-entry ring, what a load
// refuses, wiring from the depth bits, writable flags that end with the
// transaction, and the map's own inode handed out but never cached.
#include <gtest/gtest.h>

#include <functional>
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
#include "tests/support/testtree.h"
#include "tests/support/testvolume.h"

namespace {

// Fixture for tests that need one volume, mounted through tv_. The helpers look up the volume
// again on each call, so a test can remount or swap the medium without keeping an old pointer.
class InodeCacheTest : public VolumeTest {
 protected:
  // Has to run before any other helper, since those work on the mounted volume. The ASSERT inside
  // only leaves Start itself; the test body carries on after a failure.
  void Start(uint32_t blockSize = 512, uint32_t blockCount = 4000) {
    tv_.Format(blockSize, blockCount);
    ASSERT_EQ(tv_.OpenAndMount(), ERR_NONE);
  }
  VolumeObject* vol() { return tv_.vol(); }
  LruRing& ring() { return vol()->inodeCache->ring; }
  // Looks in the ring directly instead of doing a get, because a get would load the inode and so
  // change the answer.
  bool Cached(uint32_t number) { return qtLruFind(&ring(), number) != nullptr; }
  // count new files, committed, remounted: nothing cached.
  std::vector<uint32_t> Files(uint32_t count) {
    // EXPECT is used throughout because gtest's ASSERT macros return without a value and can't be
    // used in a function that returns a vector.
    std::vector<uint32_t> numbers;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t n = 0;
      EXPECT_EQ(TestFileCreate(vol(), &n), ERR_NONE);
      numbers.push_back(n);
    }
    EXPECT_EQ(tv_.Commit(), ERR_NONE);
    EXPECT_EQ(tv_.Remount(), ERR_NONE);
    return numbers;
  }
  uint32_t BlockOf(uint32_t number) { return TestMapEntry(vol(), number); }
  // Rewrites the committed inode block of number on the medium, then
  // mounts again.
  void Craft(uint32_t number, const std::function<void(uint8_t*)>& edit) {
    // The block number comes from the map, so it has to be fetched while the volume is still
    // mounted. The edit is made on a copy of the medium, and the volume's block size is still read
    // for it, so Close comes after the edit.
    const uint32_t block = BlockOf(number);
    ASSERT_EQ(tv_.Unmount(), ERR_NONE);
    DevImage image = tv_.dev().durableImage();
    TestEditBlock(image, vol()->blockSize, block, edit);
    tv_.Close();
    tv_.UseImage(image);
    ASSERT_EQ(tv_.OpenAndMount(), ERR_NONE);
  }
};

TEST_F(InodeCacheTest, CopiesAreEqualAndAPutCopyIsWhatTheNextGetSees) {
  Start();
  const uint32_t n = Files(1)[0];
  InodeHandle a{};
  InodeHandle b{};
  ASSERT_EQ(qtInodeHandleGet(vol(), n, &a), ERR_NONE);
  ASSERT_EQ(qtInodeHandleGet(vol(), n, &b), ERR_NONE);
  EXPECT_EQ(a.number, n);
  EXPECT_EQ(a.validMark, kInodeValidMark);
  EXPECT_EQ(a.inodeBlock, b.inodeBlock);
  EXPECT_EQ(a.record.creationTime, b.record.creationTime);
  EXPECT_EQ(a.record.buffer, nullptr) << "no pointer into a released buffer";
  // The handle is a private copy, so these edits reach the cache only through the put. The
  // following get must then return 4242 and 77 in b.
  a.record.creationTime = 4242;
  a.position = 77;
  qtInodeHandlePut(&a);
  ASSERT_EQ(qtInodeHandleGet(vol(), n, &b), ERR_NONE);
  EXPECT_EQ(b.record.creationTime, 4242u);
  EXPECT_EQ(b.position, 77u);
  // Copying b keeps its valid mark, so this put asks to store an inode and not to forget one. With
  // no entry for 999 it must not create one.
  InodeHandle stranger = b;
  stranger.number = 999;
  qtInodeHandlePut(&stranger);  // not cached: nothing happens
  EXPECT_FALSE(Cached(999));
}

TEST_F(InodeCacheTest, The21stInodeEvictsTheFirst) {
  Start();
  const std::vector<uint32_t> files = Files(21);
  TestFailPoints fail;
  InodeHandle h{};
  // Fills all 20 entries, leaving files[0] as the oldest.
  for (uint32_t i = 0; i < 20; ++i) {
    ASSERT_EQ(qtInodeHandleGet(vol(), files[i], &h), ERR_NONE);
  }
  fail.Reset();
  // Besides proving the hit, this get makes files[0] the most recently used. That leaves files[1]
  // as the oldest, so files[1] is the one that makes room for files[20].
  ASSERT_EQ(qtInodeHandleGet(vol(), files[0], &h), ERR_NONE);
  EXPECT_EQ(fail.calls(kFailBufferGet), 0u) << "cached: nothing read";
  ASSERT_EQ(qtInodeHandleGet(vol(), files[20], &h), ERR_NONE);
  EXPECT_FALSE(Cached(files[1])) << "the least recently used went";
  EXPECT_TRUE(Cached(files[0]));
  fail.Reset();
  // Loading files[1] again pushes out another entry, so the count stays at 20. The single buffer
  // call also shows that finding the block through the map adds none of its own.
  ASSERT_EQ(qtInodeHandleGet(vol(), files[1], &h), ERR_NONE);
  EXPECT_EQ(fail.calls(kFailBufferGet), 1u) << "the inode block is read again";
  EXPECT_EQ(ring().count, 20u);
}

TEST_F(InodeCacheTest, FailedLoadCachesNothingAndItsEntryIsReusedFirst) {
  Start();
  const std::vector<uint32_t> files = Files(3);
  // Gives the block a different signature, so the map still leads to it but the load must refuse
  // it.
  Craft(files[1], [](uint8_t* p) { qtStore32(p, kInodeSignature, kSigIndi); });
  InodeHandle h{};
  ASSERT_EQ(qtInodeHandleGet(vol(), files[0], &h), ERR_NONE);
  EXPECT_EQ(qtInodeHandleGet(vol(), files[1], &h), ERR_BAD_HANDLE);
  EXPECT_FALSE(Cached(files[1]));
  EXPECT_EQ(ring().count, 1u);
  // The ring is circular, so the link before the head is the least recently used one. After the
  // refusal, the unused entry must sit there, and comparing addresses shows that the next load
  // takes that very entry.
  const LruLink* lru = ring().head->prev;
  ASSERT_EQ(qtInodeHandleGet(vol(), files[2], &h), ERR_NONE);
  EXPECT_EQ(qtLruFind(&ring(), files[2]), lru) << "the refused inode's entry serves the next one";
}

TEST_F(InodeCacheTest, PutWithoutValidMarkForgetsTheInode) {
  Start();
  const uint32_t n = Files(1)[0];
  InodeHandle h{};
  ASSERT_EQ(qtInodeHandleGet(vol(), n, &h), ERR_NONE);
  ASSERT_TRUE(Cached(n));
  // A put with the mark cleared is how a caller drops an inode: the cached entry goes away and the
  // handle's contents are not stored.
  h.validMark = 0;
  qtInodeHandlePut(&h);
  EXPECT_FALSE(Cached(n));
  EXPECT_EQ(ring().count, 0u);
  ASSERT_EQ(qtInodeHandleGet(vol(), n, &h), ERR_NONE) << "loaded again from its block";
  EXPECT_EQ(h.validMark, kInodeValidMark);
}

TEST_F(InodeCacheTest, FixedNumbersAndTheMapItself) {
  Start();
  InodeHandle h{};
  EXPECT_EQ(qtInodeHandleGet(vol(), 0, &h), ERR_BAD_HANDLE);
  EXPECT_EQ(qtInodeHandleGet(vol(), 0xFFFFFFFF, &h), ERR_BAD_HANDLE);
  // Multiplied by 4 or 8 in 32 bits, 0x40000002 wraps to the same result as 2 (8 or 16). Without a
  // range check before the multiplication, such a number could land on the root's map entry.
  EXPECT_EQ(qtInodeHandleGet(vol(), 0x40000002, &h), ERR_END_OF_FILE) << "no alias of the root";
  EXPECT_EQ(qtInodeHandleGet(vol(), 3, &h), ERR_BAD_HANDLE) << "no bad-block file on this volume";
  ASSERT_EQ(qtInodeHandleGet(vol(), 2, &h), ERR_NONE);
  EXPECT_EQ(h.inodeBlock, tv_.layout().rootBlock);
  // The map is handed out for reading, never cached, and never changed
  // through a handle.
  ASSERT_EQ(qtInodeHandleGet(vol(), 1, &h), ERR_NONE);
  // The map's own inode block is found through the metaroot, not through a map entry.
  EXPECT_EQ(h.inodeBlock, qtLoad32(vol()->metaroot, kMetaImapBlock));
  EXPECT_NE(h.record.flags & kInodeMetadata, 0u);
  EXPECT_FALSE(Cached(1));
  EXPECT_EQ(qtInodeBranch(&h), ERR_CORRUPT);
  EXPECT_EQ(qtInodeDropLink(&h), ERR_CORRUPT);
  // The handle still carries its valid mark here, yet the put must not bring inode 1 into the
  // ring.
  qtInodeHandlePut(&h);
  EXPECT_FALSE(Cached(1));
}

// Headers a damaged or crafted volume may hold: the load refuses each with
// 16 and caches nothing; the buffer read by number refuses them with 3 (128
// without "INOD").
TEST_F(InodeCacheTest, LoadRefusesHeadersTheTreeCannotUse) {
  struct Row {
    const char* name;
    std::function<void(uint8_t*)> edit;
    // Status expected from qtInodeGetBuffer; the handle get gives the same status for every row.
    CoreStatus buffer;
  };
  // Size limits for 512-byte blocks: 448 is 512 - 64, then 112 * 512, 112 * 112 * 512 and 112 *
  // 112 * 112 * 512. They hold only for this block size, so the volumes below must be formatted
  // with 512.
  const uint32_t cap = 448;
  const uint32_t l1 = 57344;
  const uint32_t l2 = 6422528;
  const uint32_t l3 = 719323136;
  auto sizeDepth = [](uint32_t size, uint16_t depth, uint16_t flags = 0) {
    // Captures by value because the returned function runs long after sizeDepth has returned. The
    // depth goes into the low bits of the flags word, and the other flags are replaced.
    return [=](uint8_t* p) {
      qtStore32(p, kInodeSize, size);
      qtStore16(p, kInodeFlags, static_cast<uint16_t>(flags | depth));
    };
  };
  // Most size rows sit right at a limit. For example, 57344 bytes still fit depth 1, so depth 2 is
  // refused, while 57345 bytes no longer fit, so depth 1 is refused. The 17-byte row has a correct
  // depth of 0, which leaves the directory flag as the reason for its refusal.
  const Row rows[] = {
      {"no signature", [](uint8_t* p) { qtStore32(p, kInodeSignature, 0); }, ERR_UNUSABLE},
      {"another inode's number", [](uint8_t* p) { qtStore32(p, kInodeNumber, 2); }, ERR_CORRUPT},
      {"inline size past the block", sizeDepth(cap + 1, 0), ERR_CORRUPT},
      {"depth 1 for an inline size", sizeDepth(cap, 1), ERR_CORRUPT},
      {"depth 2 at L1", sizeDepth(l1, 2), ERR_CORRUPT},
      {"depth 1 past L1", sizeDepth(l1 + 1, 1), ERR_CORRUPT},
      {"depth 3 at L2", sizeDepth(l2, 3), ERR_CORRUPT},
      {"size past L3", sizeDepth(l3 + 1, 3), ERR_CORRUPT},
      {"size 4 GiB - 1", sizeDepth(0xFFFFFFFF, 3), ERR_CORRUPT},
      {"no link", [](uint8_t* p) { qtStore16(p, kInodeLinkCount, 0); }, ERR_CORRUPT},
      {"directory of 17 bytes", sizeDepth(17, 0, kInodeDirectory), ERR_CORRUPT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets fresh volumes, so one damaged header can't affect the next row.
    TestVolume tv;
    tv.Format(512, 2000);
    ASSERT_EQ(tv.OpenAndMount(), ERR_NONE);
    uint32_t n = 0;
    ASSERT_EQ(TestFileCreate(tv.vol(), &n), ERR_NONE);
    ASSERT_EQ(tv.Commit(), ERR_NONE);
    uint32_t block = 0;
    uint32_t writable = 0;
    ASSERT_EQ(qtImapLookup(tv.vol()->imapCache, n, &block, &writable), ERR_NONE);
    ASSERT_EQ(tv.Unmount(), ERR_NONE);
    DevImage image = tv.dev().durableImage();
    TestEditBlock(image, 512, block, row.edit);
    TestVolume crafted;
    crafted.UseImage(image);
    // The mount must succeed in spite of the bad inode; the refusal belongs to the load.
    ASSERT_EQ(crafted.OpenAndMount(), ERR_NONE);
    InodeHandle h{};
    EXPECT_EQ(qtInodeHandleGet(crafted.vol(), n, &h), ERR_BAD_HANDLE);
    EXPECT_EQ(crafted.vol()->inodeCache->ring.count, 0u);
    // Starts as a non-null value so that the null check below proves the failing call cleared it.
    uint8_t* buffer = reinterpret_cast<uint8_t*>(1);
    EXPECT_EQ(qtInodeGetBuffer(crafted.vol(), n, &buffer), row.buffer);
    EXPECT_EQ(buffer, nullptr);
    // Covers both calls above: a refused header must not leave its block held.
    EXPECT_EQ(TestHeldBuffers(crafted.vol()), 0u);
  }
}

TEST_F(InodeCacheTest, GetBufferHandsOutAHeldInodeBlock) {
  Start();
  const uint32_t n = Files(1)[0];
  uint8_t* buffer = nullptr;
  ASSERT_EQ(qtInodeGetBuffer(vol(), n, &buffer), ERR_NONE);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(qtLoad32(buffer, kInodeNumber), n);
  EXPECT_EQ(TestHeldBuffers(vol()), 1u);
  ASSERT_EQ(qtBufferRelease(vol()->cache, &buffer), ERR_NONE);
  EXPECT_EQ(qtInodeGetBuffer(vol(), 0, &buffer), ERR_BAD_HANDLE);
  EXPECT_EQ(qtInodeGetBuffer(vol(), 0xFFFFFFFF, &buffer), ERR_BAD_HANDLE);
  // The number after the only file created has no inode, which is a different failure from being
  // out of range.
  EXPECT_EQ(qtInodeGetBuffer(vol(), n + 1, &buffer), ERR_BAD_HANDLE);
  EXPECT_EQ(qtInodeGetBuffer(vol(), 0x40000002, &buffer), ERR_END_OF_FILE);
  ASSERT_EQ(qtInodeGetBuffer(vol(), 1, &buffer), ERR_NONE) << "the map reads as an inode";
  ASSERT_EQ(qtBufferRelease(vol()->cache, &buffer), ERR_NONE);
}

// The copy handed out has its levels wired from its depth bits, whatever the
// stored copy held.
TEST_F(InodeCacheTest, CopiesAreWiredFromTheDepthBits) {
  struct Row {
    const char* name;
    uint32_t size;
    // Levels are named from the top down. At 57345 bytes the depth is 2: the middle level hangs
    // from the inode, the leaf from the middle, and the top is not in use.
    uint32_t top, middle, leaf;  // expected parents of the levels in use (9: unused)
  };
  const uint32_t unused = 9;
  const Row rows[] = {
      {"inline, B - 64", 448, unused, unused, unused},
      {"depth 1, B - 63", 449, unused, unused, kParentInode},
      {"depth 1, L1", 57344, unused, unused, kParentInode},
      {"depth 2, L1 + 1", 57345, unused, kParentInode, kParentMiddle},
      {"depth 2, L2", 6422528, unused, kParentInode, kParentMiddle},
      {"depth 3, L2 + 1", 6422529, kParentInode, kParentTop, kParentMiddle},
  };
  Start();
  const std::vector<uint32_t> files = Files(static_cast<uint32_t>(std::size(rows)));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    InodeHandle h{};
    ASSERT_EQ(qtInodeHandleGet(vol(), files[i], &h), ERR_NONE);
    // Only the header matters to the wiring: size and depth bits as a file
    // of that size has them.
    h.record.size = row.size;
    // Leaves only the depth bits in the flags, computed from the same limits a 512-byte block
    // gives.
    h.record.flags = static_cast<uint16_t>(qtInodeDepthFor(row.size, 448, 57344, 6422528));
    for (TreeLevel& level : h.level) {
      level.parent = 7;  // nonsense the next get must not hand out
    }
    // Stores the nonsense parents in the cache, so correct ones in the next copy can only come
    // from wiring done during the get.
    qtInodeHandlePut(&h);
    InodeHandle copy{};
    ASSERT_EQ(qtInodeHandleGet(vol(), files[i], &copy), ERR_NONE);
    const uint32_t expected[3] = {row.top, row.middle, row.leaf};
    for (uint32_t l = 0; l < kLevelCount; ++l) {
      if (expected[l] != unused) {
        EXPECT_EQ(copy.level[l].parent, expected[l]) << "level " << l;
        // The parent reference must point into the caller's own handle. A pointer into the cached
        // entry or an earlier handle would make tree changes land in the wrong copy.
        const TreeNodeRef p = qtTreeParent(&copy, l);
        if (expected[l] == kParentInode) {
          EXPECT_EQ(p.block, &copy.inodeBlock) << "level " << l << " reaches into this copy";
        } else {
          EXPECT_EQ(p.block, &copy.level[expected[l]].childBlock) << "level " << l << " reaches into this copy";
        }
      }
    }
    copy.validMark = 0;
    qtInodeHandlePut(&copy);  // the header above is not the disk's
  }
}

TEST_F(InodeCacheTest, ACommitClearsEveryCachedWritableFlag) {
  Start();
  const std::vector<uint32_t> files = Files(3);
  for (uint32_t n : files) {
    InodeHandle h{};
    ASSERT_EQ(qtInodeHandleGet(vol(), n, &h), ERR_NONE);
    ASSERT_EQ(qtInodeBranch(&h), ERR_NONE);
    // Set by hand, so a flag below the inode is also there for the commit to clear.
    h.level[kLevelLeaf].childWritable = 1;
    qtInodeHandlePut(&h);
  }
  // No handle is open here; the commit has to reach the copies inside the cache itself.
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  for (uint32_t n : files) {
    InodeHandle h{};
    ASSERT_EQ(qtInodeHandleGet(vol(), n, &h), ERR_NONE);
    EXPECT_EQ(h.inodeWritable, 0u);
    for (const TreeLevel& level : h.level) {
      EXPECT_EQ(level.childWritable, 0u);
    }
    // The block just committed must stay as it is, so a branch has to move the inode elsewhere. A
    // writable flag left over from the old transaction would keep it in place.
    const uint32_t before = h.inodeBlock;
    ASSERT_EQ(qtInodeBranch(&h), ERR_NONE);
    EXPECT_NE(h.inodeBlock, before) << "committed again: the next change relocates";
    qtInodeHandlePut(&h);
  }
}

TEST_F(InodeCacheTest, MountForgetsEveryHandle) {
  Start();
  const std::vector<uint32_t> files = Files(4);
  InodeHandle h{};
  for (uint32_t n : files) {
    ASSERT_EQ(qtInodeHandleGet(vol(), n, &h), ERR_NONE);
  }
  EXPECT_EQ(ring().count, 4u);
  ASSERT_EQ(tv_.Remount(), ERR_NONE);
  EXPECT_EQ(ring().count, 0u);
}

#if !(defined(QT_BUILD_DRIVER) && QT_BUILD_DRIVER)
TEST_F(InodeCacheTest, ConsoleBuildGives58AndAPutThatCannotLockStoresNothing) {
  Start();
  const uint32_t n = Files(1)[0];
  InodeHandle h{};
  // Fails only the next mutex acquire, so the second get below succeeds and shows that the failed
  // one left the cache usable.
  TestOsFailNth(TestOsOp::kMutexAcquire, 1);
  EXPECT_EQ(qtInodeHandleGet(vol(), n, &h), ERR_INODE_CACHE_LOCK);
  ASSERT_EQ(qtInodeHandleGet(vol(), n, &h), ERR_NONE);
  h.record.creationTime = 99;
  TestOsFailNth(TestOsOp::kMutexAcquire, 1);
  // The put reports no status, so the lost update can only be seen by getting the inode again.
  qtInodeHandlePut(&h);
  InodeHandle again{};
  ASSERT_EQ(qtInodeHandleGet(vol(), n, &again), ERR_NONE);
  EXPECT_NE(again.record.creationTime, 99u);
}
#endif

}  // namespace
