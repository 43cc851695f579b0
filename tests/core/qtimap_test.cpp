// The inode map and its table-file access: growth from inline to blocks,
// lowest-number allocation, the map's own inode kept in step with metaroot
// word 8, copy-on-write of its blocks, and the limits.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/qtalloc.h"
#include "core/qtcache.h"
#include "core/qtdisk.h"
#include "core/qtimapc.h"
#include "core/qtimap.h"
#include "core/qtinodcm.h"
#include "core/qtmeta.h"
#include "core/qtvolume.h"
#include "tests/support/testguard.h"
#include "tests/support/testmodel.h"
#include "tests/support/testvolume.h"

namespace {

// Each test formats a small volume, mounts it and drives the table calls directly on the map
// behind the inode cache. The fixture reads the result from three sides: the cursor in memory, the
// metaroot word that names the map's inode block, and the raw blocks. Numbers are predictable
// because allocation gives the lowest free one from 5 up, so most tests fill the map in a loop and
// then look at the step where it changes shape. Commit makes the current blocks untouchable for
// later changes, and a remount without a commit falls back to the last committed map, so the order
// of those two calls decides what a test proves.
class InodeMapTest : public VolumeTest {
 protected:
  void Start(uint32_t blockSize, uint32_t blockCount) {
    // The clock is set before Format because the conversion test compares the map inode's three
    // times with this exact value, also after the inode has moved to another block.
    TestOsSetTimeUs(5000000);  // the format time
    tv_.Format(blockSize, blockCount);
    ASSERT_EQ(tv_.OpenAndMount(), ERR_NONE);
  }
  VolumeObject* vol() { return tv_.vol(); }
  // Fetched through the volume on each call, so a test that remounts goes on with the current
  // table instead of a pointer kept from before.
  TableFile* table() { return vol()->imapCache->table; }
  const TableCursor& cursor() { return table()->cursor; }
  uint32_t word8() { return qtLoad32(vol()->metaroot, kMetaImapBlock); }
  std::vector<uint8_t> Block(uint32_t block) {
    std::vector<uint8_t> data;
    EXPECT_EQ(TestReadBlock(vol(), block, &data), ERR_NONE);
    return data;
  }
  // Allocates a number whose entry holds value; expects success.
  uint32_t Alloc(uint32_t value) {
    // With a last argument of 0 the value is stored as given and no block is allocated for it, so
    // tests can use arbitrary numbers such as 300 as entries. The cursor check makes every
    // allocation made here also prove that the cursor followed the map's inode block when it
    // moved.
    uint32_t number = 0;
    EXPECT_EQ(qtTableEntryAlloc(table(), &value, &number, 0), ERR_NONE);
    EXPECT_EQ(cursor().inodeBlock, word8());
    return number;
  }
};

TEST_F(InodeMapTest, FirstAllocationGrowsTheInlineMap) {
  Start(512, 1000);
  const uint32_t formatted = word8();
  // 16 bytes are four entries, 0 to 3, so number 5 lies past the end and the first allocation has
  // to grow the map. Growth takes all the inline room at once: 512 - 64 header bytes = 448 bytes,
  // or 112 entries.
  EXPECT_EQ(cursor().size, 16u);
  EXPECT_EQ(table()->hint, 5u);
  EXPECT_EQ(Alloc(300), 5u);
  EXPECT_EQ(cursor().size, 448u);
  EXPECT_NE(word8(), formatted) << "the committed inode block was not written in place";
  const std::vector<uint8_t> inode = Block(word8());
  EXPECT_EQ(qtLoad32(inode.data(), kInodeSize), 448u);
  EXPECT_EQ(qtLoad32(inode.data(), 64 + 0), kSigIndx);
  // Entry 1 keeps the block from the format although the inode has just moved. The map's current
  // place is in metaroot word 8, so this entry must not be used to find it.
  EXPECT_EQ(qtLoad32(inode.data(), 64 + 4), formatted);
  EXPECT_EQ(qtLoad32(inode.data(), 64 + 16), 0u) << "entry 4 is never handed out";
  EXPECT_EQ(qtLoad32(inode.data(), 64 + 20), 300u);
  // Zero marks a free entry. Room added by growth must therefore be cleared, or leftover bytes
  // would read as numbers in use.
  for (uint32_t off = 64 + 24; off < 512; ++off) {
    ASSERT_EQ(inode[off], 0) << "byte " << off;
  }
  EXPECT_EQ(Alloc(301), 6u);
}

TEST_F(InodeMapTest, FreedNumberIsReusedFirst) {
  Start(512, 1000);
  for (uint32_t n = 5; n < 12; ++n) {
    EXPECT_EQ(Alloc(100 + n), n);
  }
  ASSERT_EQ(qtTableEntryFree(table(), 7, 107, 0), ERR_NONE);
  // Freeing 7 must bring the search start back down to it. Once 7 is taken again, 8 to 11 are
  // still in use, so the next number is 12.
  EXPECT_EQ(Alloc(200), 7u);
  EXPECT_EQ(Alloc(201), 12u);
  uint32_t block = 0;
  ASSERT_EQ(qtTableEntryGet(table(), 7, &block, nullptr), ERR_NONE);
  EXPECT_EQ(block, 200u);
}

TEST_F(InodeMapTest, Number112ConvertsTheMapAt512) {
  Start(512, 2000);
  const uint32_t formatted = word8();
  // Fills the inline map to its last entry: number 111 sits at byte 64 + 4 * 111 = 508, the last
  // word of the inode block. Number 112 has no inline room left and forces the conversion.
  for (uint32_t n = 5; n < 112; ++n) {
    ASSERT_EQ(Alloc(1000 + n), n);
  }
  const uint32_t old = word8();
  EXPECT_EQ(cursor().size, 448u);
  ASSERT_EQ(Alloc(1500), 112u);
  const uint32_t fresh = word8();
  EXPECT_NE(fresh, old);
  EXPECT_EQ(cursor().size, 512u);

  // The old inode block is now data block 0: entries 0..111 in its first 448
  // bytes, zeros after, and entry 112 in the block's new room.
  const std::vector<uint8_t> data = Block(old);
  EXPECT_EQ(qtLoad32(data.data(), 0), kSigIndx);
  EXPECT_EQ(qtLoad32(data.data(), 4), formatted);
  EXPECT_EQ(qtLoad32(data.data(), 8), tv_.layout().rootBlock);
  EXPECT_EQ(qtLoad32(data.data(), 12), 0u);
  EXPECT_EQ(qtLoad32(data.data(), 16), 0u);
  for (uint32_t n = 5; n < 112; ++n) {
    ASSERT_EQ(qtLoad32(data.data(), 4 * n), 1000 + n) << "entry " << n;
  }
  // Entry 112 belongs at byte 4 * 112 = 448. The entries moved down by the 64 header bytes when
  // the old inode block became a data block, which opened exactly 16 new entries, 112 to 127.
  EXPECT_EQ(qtLoad32(data.data(), 448), 1500u);
  for (uint32_t off = 452; off < 512; ++off) {
    EXPECT_EQ(data[off], 0) << "byte " << off;
  }

  const std::vector<uint8_t> inode = Block(fresh);
  EXPECT_EQ(qtLoad32(inode.data(), kInodeSignature), kSigInod);
  EXPECT_EQ(qtLoad32(inode.data(), kInodeNumber), 1u);
  EXPECT_EQ(qtLoad32(inode.data(), kInodeSize), 512u);
  EXPECT_EQ(qtLoad16(inode.data(), kInodeFlags), 0x41u);
  EXPECT_EQ(qtLoad16(inode.data(), kInodeLinkCount), 0u);
  EXPECT_EQ(qtLoad64(inode.data(), kInodeCreationTime), 5000000u);
  EXPECT_EQ(qtLoad64(inode.data(), kInodeWriteTime), 5000000u);
  EXPECT_EQ(qtLoad64(inode.data(), kInodeAccessTime), 5000000u);
  EXPECT_EQ(qtLoad32(inode.data(), 64), old);
  // Unused block pointers in the inode hold kUnusedEntry, while free entries in a data block hold
  // zero. The two fillers must not be mixed up when a block changes its role.
  for (uint32_t off = 68; off < 512; off += 4) {
    ASSERT_EQ(qtLoad32(inode.data(), off), kUnusedEntry) << "offset " << off;
  }
  for (uint32_t off = 44; off < 64; ++off) {
    EXPECT_EQ(inode[off], 0) << "byte " << off;
  }

  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  // Looks at the durable image instead of the mounted state, to prove that the commit carried the
  // new inode block into the metaroot on the device.
  TestCommittedView view;
  ASSERT_TRUE(TestCommittedOf(tv_.dev().durableImage(), &view));
  EXPECT_EQ(qtLoad32(view.metaroot.data(), kMetaImapBlock), fresh);

  ASSERT_EQ(tv_.Remount(), ERR_NONE);
  EXPECT_EQ(cursor().size, 512u);
  uint32_t block = 0;
  ASSERT_EQ(qtTableEntryGet(table(), 112, &block, nullptr), ERR_NONE);
  EXPECT_EQ(block, 1500u);
  ASSERT_EQ(qtTableEntryGet(table(), 50, &block, nullptr), ERR_NONE);
  EXPECT_EQ(block, 1050u);
  EXPECT_EQ(Alloc(1600), 113u);
  // Beyond the first data block the map grows by one block.
  for (uint32_t n = 114; n < 128; ++n) {
    ASSERT_EQ(Alloc(1600), n);
  }
  // A 512-byte data block holds 128 entries, so number 128 is the first entry of a second block
  // and the size goes from 512 to 1024.
  ASSERT_EQ(Alloc(1700), 128u);
  EXPECT_EQ(cursor().size, 1024u);
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  ASSERT_EQ(tv_.Remount(), ERR_NONE);
  ASSERT_EQ(qtTableEntryGet(table(), 128, &block, nullptr), ERR_NONE);
  EXPECT_EQ(block, 1700u);
}

TEST_F(InodeMapTest, FullMapGives13AndFreesTheNewBlock) {
  Start(512, 20000);
  vol()->reserve = 0;
  // The limit at this block size is 112 pointers in the inode times 128 entries per block = 14336
  // entries, or 57344 bytes. All entries share the value 150, so the loop uses up blocks for the
  // map alone and not one per number.
  for (uint32_t n = 5; n < 14336; ++n) {
    uint32_t value = 150;
    uint32_t number = 0;
    ASSERT_EQ(qtTableEntryAlloc(table(), &value, &number, 0), ERR_NONE);
    ASSERT_EQ(number, n);
  }
  EXPECT_EQ(cursor().size, 57344u);
  const uint32_t before = qtLoad32(vol()->metaroot, kMetaFreeCount);
  const uint32_t working = vol()->count3;
  uint32_t value = 0;
  uint32_t number = 0;
  // Asks for a new block along with the number. The number cannot be had, so both counters must
  // read as before: a block taken for the entry and not given back would show in them.
  EXPECT_EQ(qtTableEntryAlloc(table(), &value, &number, 1), ERR_DISK_FULL);
  EXPECT_EQ(qtLoad32(vol()->metaroot, kMetaFreeCount), before);
  EXPECT_EQ(vol()->count3, working);
  // A full map is not a dead end: a freed number in the middle is found again without any growth.
  ASSERT_EQ(qtTableEntryFree(table(), 9000, 150, 0), ERR_NONE);
  EXPECT_EQ(Alloc(151), 9000u);
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  ASSERT_EQ(tv_.Remount(), ERR_NONE);
  uint32_t block = 0;
  ASSERT_EQ(qtTableEntryGet(table(), 14335, &block, nullptr), ERR_NONE);
  EXPECT_EQ(block, 150u);
}

// A depth-1 map whose size stops inside its last block (as another writer
// may leave it) is completed to the block's end before it grows further, the
// stale bytes past the old end cleared.
TEST_F(InodeMapTest, OddSizedDepth1MapIsFilledToItsBlockEnd) {
  Start(512, 2000);
  for (uint32_t n = 5; n <= 128; ++n) {
    ASSERT_EQ(Alloc(1000 + n), n);
  }
  ASSERT_EQ(cursor().size, 1024u);
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  const uint32_t inode = word8();
  uint8_t* data = nullptr;
  ASSERT_EQ(qtBufferGet(vol()->cache, inode, kBufferRead, 1, &data), ERR_NONE);
  // Pointer 1 in the inode names the second data block, which holds entries 128 to 255. The loop
  // above filled just its first entry.
  const uint32_t second = qtLoad32(data, 64 + 4);
  ASSERT_EQ(qtBufferRelease(vol()->cache, &data), ERR_NONE);
  ASSERT_EQ(tv_.Unmount(), ERR_NONE);
  DevImage image = tv_.dev().durableImage();
  // 768 bytes are 192 entries, so the map now ends halfway through the second block. Entry 192
  // starts at byte 256 of that block, which is where the stale bytes are planted.
  TestEditBlock(image, 512, inode, [](uint8_t* p) { qtStore32(p, kInodeSize, 768); });
  TestEditBlock(image, 512, second, [](uint8_t* p) {
    for (uint32_t off = 256; off < 512; ++off) {
      p[off] = 0xAB;
    }
  });
  // The edited image replaces the device contents, so the volume is closed first and then opened
  // and mounted afresh, which makes the cursor take the edited size from the inode.
  tv_.Close();
  tv_.UseImage(image);
  ASSERT_EQ(tv_.OpenAndMount(), ERR_NONE);
  EXPECT_EQ(cursor().size, 768u);
  uint32_t block = 0;
  EXPECT_EQ(qtTableEntryGet(table(), 192, &block, nullptr), ERR_END_OF_FILE);
  for (uint32_t n = 129; n < 192; ++n) {
    ASSERT_EQ(Alloc(1200 + n), n);
  }
  ASSERT_EQ(Alloc(1392), 192u);
  EXPECT_EQ(cursor().size, 1024u);
  EXPECT_EQ(Alloc(1393), 193u) << "the stale bytes were cleared, not taken as used";
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  ASSERT_EQ(tv_.Remount(), ERR_NONE);
  EXPECT_EQ(cursor().size, 1024u);
  ASSERT_EQ(qtTableEntryGet(table(), 193, &block, nullptr), ERR_NONE);
  EXPECT_EQ(block, 1393u);
  // Entry 200 was 0xAB bytes before the map was completed. It now reads as an unused number, which
  // shows that the clearing reached the durable block and not just the entries handed out since.
  EXPECT_EQ(qtTableEntryGet(table(), 200, &block, nullptr), ERR_BAD_HANDLE);
}

struct GetRow {
  const char* name;
  uint32_t number;
  CoreStatus status;
};

TEST_F(InodeMapTest, GetTable) {
  Start(512, 1000);
  Alloc(300);  // number 5; the map's inode block moves
  uint32_t number = 0;
  uint32_t bad = 0xFFFFFFFF;
  // Alloc stores the value unchecked when no new block is asked for. That lets the test plant
  // entries that the lookup has to reject later.
  ASSERT_EQ(qtTableEntryAlloc(table(), &bad, &number, 0), ERR_NONE);  // 6 names no block
  uint32_t slot = vol()->slotBlock[0];
  ASSERT_EQ(qtTableEntryAlloc(table(), &slot, &number, 0), ERR_NONE);  // 7 names a slot
  const GetRow rows[] = {
      {"number 0", 0, ERR_BAD_HANDLE},
      {"label pseudo-inode 4", 4, ERR_BAD_HANDLE},
      {"bad-block inode absent", 3, ERR_BAD_HANDLE},
      {"an unused number", 9, ERR_BAD_HANDLE},
      {"past the end", 112, ERR_END_OF_FILE},
      {"far past the end", 0x40000001, ERR_END_OF_FILE},
      {"entry naming no block", 6, ERR_CORRUPT},
      {"entry naming a slot", 7, ERR_CORRUPT},
      {"root", 2, ERR_NONE},
      {"number 5", 5, ERR_NONE},
  };
  for (const GetRow& row : rows) {
    uint32_t block = 0;
    // Starts at a value the call would not give by itself, so the check for 0 proves that the flag
    // is written on the failing rows too.
    uint32_t writable = 7;
    EXPECT_EQ(qtTableEntryGet(table(), row.number, &block, &writable), row.status) << row.name;
    EXPECT_EQ(writable, 0u) << row.name;
  }
  // Number 1 is the map's own block as metaroot word 8 names it, not entry 1.
  uint32_t block = 0;
  ASSERT_EQ(qtTableEntryGet(table(), 1, &block, nullptr), ERR_NONE);
  EXPECT_EQ(block, word8());
  EXPECT_NE(block, tv_.layout().imapBlock);
}

TEST_F(InodeMapTest, FixedAndOutOfRangeNumbersAreRefused) {
  Start(512, 1000);
  Alloc(300);
  // These numbers lie inside the map, whose 448 bytes reach entry 111, so the refusal comes from
  // their being fixed and not from the range check. Number 112 below is the first to fail on
  // range.
  for (uint32_t n : {0u, 1u, 2u, 3u, 4u}) {
    EXPECT_EQ(qtTableEntryFree(table(), n, 0, 0), ERR_CORRUPT) << n;
  }
  EXPECT_EQ(qtTableEntryFree(table(), 112, 0, 0), ERR_END_OF_FILE);
  EXPECT_EQ(qtTableEntryFree(table(), 0x40000005, 0, 0), ERR_END_OF_FILE);
  EXPECT_EQ(qtTableEntrySet(table(), 0, 0, 5, 0), ERR_CORRUPT);
  EXPECT_EQ(qtTableEntrySet(table(), 1, 0, 5, 0), ERR_CORRUPT);
  EXPECT_EQ(qtTableEntrySet(table(), 0x40000002, 0, 5, 0), ERR_END_OF_FILE);
  uint32_t block = 0;
  // Reads the root entry back to show that the refused calls changed nothing on their way to the
  // error.
  ASSERT_EQ(qtTableEntryGet(table(), 2, &block, nullptr), ERR_NONE);
  EXPECT_EQ(block, tv_.layout().rootBlock);
}

TEST_F(InodeMapTest, BranchOfAWorkingBlockWritesNothing) {
  Start(512, 1000);
  uint32_t value = 0;
  uint32_t number = 0;
  ASSERT_EQ(qtTableEntryAlloc(table(), &value, &number, 1), ERR_NONE);
  const uint32_t free0 = qtLoad32(vol()->metaroot, kMetaFreeCount);
  // The log is emptied after the allocation, so whatever it holds at the check was written by the
  // branch call alone.
  tv_.dev().clearLog();
  uint32_t fresh = 0;
  ASSERT_EQ(qtTableEntryBranch(table(), number, value, &fresh), ERR_NONE);
  EXPECT_EQ(fresh, value);
  EXPECT_EQ(qtLoad32(vol()->metaroot, kMetaFreeCount), free0);
  EXPECT_TRUE(tv_.dev().log().empty());

  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  // The same call now has to move the block, because the commit made it part of the committed
  // state. The entry must then name the new block, which the lookup below confirms.
  ASSERT_EQ(qtTableEntryBranch(table(), number, value, &fresh), ERR_NONE);
  EXPECT_NE(fresh, value) << "committed: moved";
  uint32_t block = 0;
  ASSERT_EQ(qtTableEntryGet(table(), number, &block, nullptr), ERR_NONE);
  EXPECT_EQ(block, fresh);
}

// After a commit the first change relocates the map's inode block (and, at
// depth 1, its data block) once; later changes in the same transaction
// relocate nothing more.
TEST_F(InodeMapTest, FirstSetAfterCommitBranchesEachMapBlockOnce) {
  struct Row {
    const char* name;
    uint32_t numbers;   // numbers allocated before the commit
    uint32_t branches;  // map blocks the first set relocates
  };
  // Twenty numbers end at 24 and stay inline, so just the inode block moves. With 150 the map
  // reaches number 154 and has two data blocks, but entries 10 to 12 share the first one: inode
  // plus one data block makes 2, not 3.
  const Row rows[] = {{"inline map", 20, 1}, {"depth-1 map", 150, 2}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestVolume tv;
    tv.Format(512, 3000);
    ASSERT_EQ(tv.OpenAndMount(), ERR_NONE);
    VolumeObject* v = tv.vol();
    TableFile* t = v->imapCache->table;
    for (uint32_t n = 5; n < 5 + row.numbers; ++n) {
      uint32_t value = 0;
      uint32_t number = 0;
      ASSERT_EQ(qtTableEntryAlloc(t, &value, &number, 1), ERR_NONE);
    }
    ASSERT_EQ(tv.Commit(), ERR_NONE);
    CommittedGuard guard(tv.dev());
    // Armed on the freshly committed state, so the sets and the commit that follow must all leave
    // the committed blocks alone for the violation count to stay at zero.
    guard.Arm();
    const uint32_t inodeBefore = qtLoad32(v->metaroot, kMetaImapBlock);
    ASSERT_EQ(qtTableEntrySet(t, 10, 0, 2500, 0), ERR_NONE);
    EXPECT_EQ(v->count3, row.branches);
    EXPECT_EQ(v->count1, row.branches);
    EXPECT_NE(qtLoad32(v->metaroot, kMetaImapBlock), inodeBefore);
    EXPECT_EQ(t->cursor.inodeBlock, qtLoad32(v->metaroot, kMetaImapBlock));
    ASSERT_EQ(qtTableEntrySet(t, 11, 0, 2501, 0), ERR_NONE);
    ASSERT_EQ(qtTableEntrySet(t, 12, 0, 2502, 0), ERR_NONE);
    EXPECT_EQ(v->count3, row.branches);
    ASSERT_EQ(tv.Commit(), ERR_NONE);
    EXPECT_EQ(guard.violations(), 0u);
    ASSERT_EQ(tv.Remount(), ERR_NONE);
    uint32_t block = 0;
    ASSERT_EQ(qtTableEntryGet(v->imapCache->table, 12, &block, nullptr), ERR_NONE);
    EXPECT_EQ(block, 2502u);
  }
}

// Random allocations and frees against a set: every number in [5, hint) is
// in use, an allocation gives the lowest free number, and the cursor's inode
// block always equals metaroot word 8, also across commits and remounts.
TEST_F(InodeMapTest, RandomAllocFreeKeepsLowestNumberInvariant) {
  Start(512, 6000);
  CommittedGuard guard(tv_.dev());
  guard.Arm();
  std::mt19937 rng(99);
  std::set<uint32_t> used;
  std::set<uint32_t> committedUsed;
  for (uint32_t step = 0; step < 3000; ++step) {
    const uint32_t op = rng() % 100;
    // About 60% allocations, 35% frees, 3% commits and 2% remounts, so the map grows on balance.
    // When nothing is in use, a draw meant for a free falls through to the commit branch, which
    // avoids a remainder by zero.
    if (op < 60) {
      uint32_t lowest = 5;
      while (used.count(lowest) != 0) {
        ++lowest;
      }
      ASSERT_EQ(Alloc(2000 + lowest), lowest) << "step " << step;
      used.insert(lowest);
    } else if (op < 95 && !used.empty()) {
      auto it = used.begin();
      std::advance(it, rng() % used.size());
      // The entry's value follows from its number, so a free can name the value it expects and the
      // final loop can check each entry without a second table.
      ASSERT_EQ(qtTableEntryFree(table(), *it, 2000 + *it, 0), ERR_NONE);
      used.erase(it);
    } else if (op < 98) {
      ASSERT_EQ(tv_.Commit(), ERR_NONE);
      committedUsed = used;
      guard.Arm();
    } else {
      ASSERT_EQ(tv_.Remount(), ERR_NONE);
      // A remount without a commit drops the changes since the last commit, so the reference goes
      // back as well. Before the first commit that means an empty set, which matches the fresh
      // format.
      used = committedUsed;
      guard.Arm();
    }
    ASSERT_EQ(cursor().inodeBlock, word8()) << "step " << step;
    // The hint may lie below the lowest free number but not above it. If it did, the search would
    // start past a free number and the allocation would not give the lowest.
    for (uint32_t n = 5; n < table()->hint; ++n) {
      ASSERT_EQ(used.count(n), 1u) << "number " << n << " below the hint is free at step " << step;
    }
  }
  for (uint32_t n : used) {
    uint32_t block = 0;
    ASSERT_EQ(qtTableEntryGet(table(), n, &block, nullptr), ERR_NONE);
    EXPECT_EQ(block, 2000 + n);
  }
  EXPECT_EQ(guard.violations(), 0u);
}

#if !(defined(QT_BUILD_DRIVER) && QT_BUILD_DRIVER)
// An allocation with a new block that fails part-way frees that block again;
// when the free fails too (the console build's semaphore and mutex refused
// at every pair of points) the volume must be in its error state. Otherwise
// the only block left allocated in the transaction is the map's own
// relocated inode block.
TEST_F(InodeMapTest, FailedAllocationFreesItsNewBlockOrEntersTheErrorState) {
  Start(512, 1000);
  uint32_t errorStates = 0;
  TestEachLockFailurePair(
      [&] { ASSERT_EQ(tv_.Remount(), ERR_NONE); },
      [&] {
        uint32_t value = 0;
        uint32_t number = 0;
        return qtTableEntryAlloc(table(), &value, &number, 1);
      },
      [&](CoreStatus st) {
        if (st == ERR_NONE) {
          return;
        }
        if (vol()->errorState != 0) {
          ++errorStates;
          return;
        }
        // Outside the error state, the working count may be 1 if the map's inode block has already
        // moved, or 0 if the failure came earlier. A new block that was not given back would add
        // one to either.
        uint32_t inodeWorking = 0;
        ASSERT_EQ(qtBlockIsWorking(vol(), word8(), &inodeWorking), ERR_NONE);
        EXPECT_EQ(vol()->count3, inodeWorking) << "failed with " << st;
      });
  // Guards the test itself: without a pair that reaches the error state, the branch above would
  // pass without having been tried.
  EXPECT_GT(errorStates, 0u) << "no pair made the free fail";
}

TEST_F(InodeMapTest, ConsoleBuildRefusesWhenTheTableMutexCannotBeTaken) {
  Start(512, 1000);
  TestOsFailNth(TestOsOp::kMutexAcquire, 1);
  uint32_t block = 0;
  EXPECT_EQ(qtTableEntryGet(table(), 2, &block, nullptr), ERR_INODE_CACHE_LOCK);
  // The injected failure covers one acquire, so the same call must now succeed. The refused call
  // must not have left anything held.
  ASSERT_EQ(qtTableEntryGet(table(), 2, &block, nullptr), ERR_NONE);
}
#endif

}  // namespace
