// The inode-map cache: answers from the cache or the table, the 110-entry
// ring of least-recent use, writable flags that end with the transaction,
// freed numbers reused first, and number 1 from metaroot word 8.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/qtalloc.h"
#include "core/qtdisk.h"
#include "core/qtimap.h"
#include "core/qtimapc.h"
#include "core/qtvolume.h"
#include "tests/support/testfail.h"
#include "tests/support/testvolume.h"

namespace {

// The tests call the cache's lookup, allocate, branch, set and free operations and compare the
// answers with the map and with the ring and index inside the cache. Most begin by creating
// numbers, committing and remounting, which leaves the map filled but the cache empty and no entry
// writable. From there a lookup loads an entry, a branch makes it writable, a commit ends that,
// and a free gives the entry up. The last and largest check runs random operations against a plain
// list kept in order of use.
class ImapCacheTest : public VolumeTest {
 protected:
  void Start(uint32_t blockSize = 512, uint32_t blockCount = 4000) {
    tv_.Format(blockSize, blockCount);
    ASSERT_EQ(tv_.OpenAndMount(), ERR_NONE);
  }
  VolumeObject* vol() { return tv_.vol(); }
  ImapCache* cache() { return vol()->imapCache; }
  uint32_t word8() { return qtLoad32(vol()->metaroot, kMetaImapBlock); }
  // Numbers 5 .. 5 + count - 1, each with a new metadata block, then a
  // commit and a remount so that nothing is cached or writable.
  std::vector<uint32_t> Numbers(uint32_t count) {
    // Five zeros come first so that the result can be indexed by number: blocks[6] is the block of
    // number 6.
    std::vector<uint32_t> blocks(5, 0);
    for (uint32_t n = 5; n < 5 + count; ++n) {
      uint32_t block = 0;
      uint32_t number = 0;
      EXPECT_EQ(qtImapAlloc(cache(), &block, &number, 1), ERR_NONE);
      EXPECT_EQ(number, n);
      blocks.push_back(block);
    }
    EXPECT_EQ(tv_.Commit(), ERR_NONE);
    EXPECT_EQ(tv_.Remount(), ERR_NONE);
    return blocks;
  }
  // This probe must not count as a use. The random test calls it for each cached number after
  // every step, most recent first, which would turn the order round if a find moved the entry to
  // the front.
  bool Cached(uint32_t number) { return qtLruFind(&cache()->ring, number) != nullptr; }
  // The ring holds every entry once, the index is sorted and unique, and an
  // entry is indexed exactly when it is in the index.
  ::testing::AssertionResult Consistent() {
    const LruRing& ring = cache()->ring;
    std::vector<const LruLink*> seen;
    const LruLink* link = ring.head;
    // Takes exactly 110 steps from the head, so a ring that never returns to the head cannot loop
    // for ever. The walk also checks that each forward link is matched by the backward one.
    for (uint32_t i = 0; i < kImapCacheEntries; ++i) {
      if (link == nullptr || link->next->prev != link) {
        return ::testing::AssertionFailure() << "ring broken at " << i;
      }
      seen.push_back(link);
      link = link->next;
    }
    if (link != ring.head) {
      return ::testing::AssertionFailure() << "the ring is not 110 entries long";
    }
    // Being back at the head after 110 steps does not prove 110 different entries: a ring of 55
    // would pass it by going round twice. Sorting the addresses puts repeats side by side, where
    // they are found.
    std::sort(seen.begin(), seen.end());
    if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) {
      return ::testing::AssertionFailure() << "an entry is in the ring twice";
    }
    uint32_t indexed = 0;
    for (const LruLink* l : seen) {
      indexed += l->indexed;
    }
    if (indexed != ring.count) {
      return ::testing::AssertionFailure() << indexed << " entries flagged, " << ring.count << " indexed";
    }
    // Strictly rising numbers mean no entry is indexed twice. As each indexed entry is flagged and
    // the flagged ones in the ring are as many as the index holds, the two sets are the same.
    // Number 1 must not appear, since its block comes from the metaroot.
    for (uint32_t i = 0; i < ring.count; ++i) {
      if (ring.index[i]->indexed == 0 || ring.index[i]->number == 1 ||
          (i > 0 && ring.index[i - 1]->number >= ring.index[i]->number)) {
        return ::testing::AssertionFailure() << "index position " << i << " wrong";
      }
    }
    return ::testing::AssertionSuccess();
  }
};

TEST_F(ImapCacheTest, NumberOneComesFromWord8AndIsNeverCached) {
  Start();
  uint32_t block = 0;
  uint32_t writable = 7;
  ASSERT_EQ(qtImapLookup(cache(), 1, &block, &writable), ERR_NONE);
  EXPECT_EQ(block, word8());
  // For number 1 the call does not write the flag at all, unlike for cached numbers. A caller that
  // reads it must set it beforehand.
  EXPECT_EQ(writable, 7u) << "the flag is left as it was";
  EXPECT_EQ(cache()->ring.count, 0u);
  uint32_t fresh = 0;
  // Number 1 is refused even with its correct current block, so its block cannot be changed
  // through these calls. The map's inode moves as a side effect of changes to other entries.
  EXPECT_EQ(qtImapBranch(cache(), 1, block, &fresh), ERR_CORRUPT);
  EXPECT_EQ(qtImapSet(cache(), 1, block, 99, 0), ERR_CORRUPT);
  EXPECT_EQ(qtImapBranch(cache(), 0, 0, &fresh), ERR_CORRUPT);
  EXPECT_EQ(qtImapFree(cache(), 1, block, 0), ERR_CORRUPT);
  EXPECT_EQ(block, word8());
}

TEST_F(ImapCacheTest, UnusedNumberGives16AndOccupiesNothing) {
  Start();
  Numbers(3);
  uint32_t block = 0;
  uint32_t writable = 0;
  EXPECT_EQ(qtImapLookup(cache(), 20, &block, &writable), ERR_BAD_HANDLE);
  EXPECT_EQ(qtImapLookup(cache(), 0, &block, &writable), ERR_BAD_HANDLE);
  // In 32 bits, 4 * 0x40000005 is 20, the offset of entry 5, which is in use here. The answer must
  // still be the end of the file and not entry 5.
  EXPECT_EQ(qtImapLookup(cache(), 0x40000005, &block, &writable), ERR_END_OF_FILE);
  EXPECT_EQ(cache()->ring.count, 0u);
  ASSERT_EQ(qtImapLookup(cache(), 6, &block, &writable), ERR_NONE);
  EXPECT_EQ(cache()->ring.count, 1u);
  EXPECT_TRUE(Consistent());
}

TEST_F(ImapCacheTest, The111thNumberEvictsTheLeastRecentlyUsed) {
  Start();
  const std::vector<uint32_t> blocks = Numbers(120);
  TestFailPoints fail;
  uint32_t block = 0;
  uint32_t writable = 0;
  // Numbers 5 to 114 fill the 110 entries exactly, with no eviction yet. Number 115 is then the
  // first that needs an entry taken from another number.
  for (uint32_t n = 5; n < 5 + 110; ++n) {
    ASSERT_EQ(qtImapLookup(cache(), n, &block, &writable), ERR_NONE);
    ASSERT_EQ(block, blocks[n]);
    if (n == 50) {
      ASSERT_EQ(qtImapLookup(cache(), 6, &block, &writable), ERR_NONE);  // 6 used again
    }
  }
  EXPECT_EQ(cache()->ring.count, 110u);
  ASSERT_EQ(qtImapLookup(cache(), 115, &block, &writable), ERR_NONE);
  EXPECT_FALSE(Cached(5)) << "the least recently used number went";
  EXPECT_TRUE(Cached(6)) << "a number used again stays";
  // Clears the call counts, so the zero below speaks for the single lookup in between.
  fail.Reset();
  ASSERT_EQ(qtImapLookup(cache(), 6, &block, &writable), ERR_NONE);
  EXPECT_EQ(fail.calls(kFailBufferGet), 0u) << "a hit reads nothing";
  // Bringing 5 back takes another entry in turn. Number 6 was used again, so 7 is now the oldest
  // and has to go.
  ASSERT_EQ(qtImapLookup(cache(), 5, &block, &writable), ERR_NONE);
  EXPECT_GT(fail.calls(kFailBufferGet), 0u) << "an evicted number is read from the map again";
  EXPECT_EQ(block, blocks[5]);
  EXPECT_TRUE(Consistent());
}

TEST_F(ImapCacheTest, BranchAfterACommitRelocatesAgain) {
  Start();
  const std::vector<uint32_t> blocks = Numbers(3);
  uint32_t first = 0;
  ASSERT_EQ(qtImapBranch(cache(), 6, blocks[6], &first), ERR_NONE);
  EXPECT_NE(first, blocks[6]);
  uint32_t again = 0;
  // The count is taken after the first branch. If the second one moved the block again, it would
  // rise, even though the caller asked for the same number.
  const uint32_t working = vol()->count3;
  ASSERT_EQ(qtImapBranch(cache(), 6, first, &again), ERR_NONE);
  EXPECT_EQ(again, first);
  EXPECT_EQ(vol()->count3, working) << "a writable entry answers at once";
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  uint32_t block = 0;
  // Preset to 1, so that the 0 expected below must have been written by the lookup.
  uint32_t writable = 1;
  ASSERT_EQ(qtImapLookup(cache(), 6, &block, &writable), ERR_NONE);
  EXPECT_EQ(block, first);
  EXPECT_EQ(writable, 0u) << "the commit cleared the flag";
  // If the flag had outlived the commit, this branch would hand back the committed block for
  // writing in place.
  ASSERT_EQ(qtImapBranch(cache(), 6, first, &again), ERR_NONE);
  EXPECT_NE(again, first) << "committed now: relocated again";
  ASSERT_EQ(qtImapLookup(cache(), 6, &block, &writable), ERR_NONE);
  EXPECT_EQ(block, again);
  EXPECT_EQ(writable, 1u);
}

TEST_F(ImapCacheTest, FreedNumbersEntryIsReusedFirst) {
  Start();
  Numbers(10);
  uint32_t block = 0;
  uint32_t writable = 0;
  for (uint32_t n = 5; n < 15; ++n) {
    ASSERT_EQ(qtImapLookup(cache(), n, &block, &writable), ERR_NONE);
  }
  const LruLink* entry9 = qtLruFind(&cache()->ring, 9);
  ASSERT_NE(entry9, nullptr);
  // Makes 9 the most recently used entry before it is freed. With 10 of 110 entries occupied, 100
  // empty ones are waiting, so its old entry serves the next number just when the free puts it
  // first in line for reuse.
  ASSERT_EQ(qtImapLookup(cache(), 9, &block, &writable), ERR_NONE);
  ASSERT_EQ(qtImapFree(cache(), 9, block, 1), ERR_NONE);
  EXPECT_FALSE(Cached(9));
  EXPECT_EQ(qtImapLookup(cache(), 9, &block, &writable), ERR_BAD_HANDLE);
  // Number 9 is the lowest free one again, and its old entry serves it.
  uint32_t number = 0;
  ASSERT_EQ(qtImapAlloc(cache(), &block, &number, 1), ERR_NONE);
  EXPECT_EQ(number, 9u);
  EXPECT_EQ(qtLruFind(&cache()->ring, 9), entry9);
  EXPECT_TRUE(Consistent());
}

TEST_F(ImapCacheTest, FailedOperationsLeaveTheCacheAsItWas) {
  Start();
  const std::vector<uint32_t> blocks = Numbers(4);
  uint32_t block = 0;
  uint32_t writable = 0;
  ASSERT_EQ(qtImapLookup(cache(), 7, &block, &writable), ERR_NONE);
  TestFailPoints fail;
  // The branch fails below the cache, after 7 has been loaded. The entry must keep the old block
  // and stay not writable, because the map still names that block.
  fail.FailAt(kFailBlockBranch, 1, ERR_DISK_FULL);
  uint32_t fresh = 0;
  EXPECT_EQ(qtImapBranch(cache(), 7, blocks[7], &fresh), ERR_DISK_FULL);
  fail.FailAt(kFailBufferGet, 1, ERR_DEVICE_READ);
  EXPECT_EQ(qtImapLookup(cache(), 8, &block, &writable), ERR_DEVICE_READ);
  EXPECT_FALSE(Cached(8)) << "a failed miss caches nothing";
  fail.Disarm();
  // Number 7 is looked up again without faults to show that neither failure left a trace in its
  // entry.
  ASSERT_EQ(qtImapLookup(cache(), 7, &block, &writable), ERR_NONE);
  EXPECT_EQ(block, blocks[7]);
  EXPECT_EQ(writable, 0u);
  EXPECT_TRUE(Consistent());
}

// Random operations against a reference: the map as a number -> block table
// and the cache as a list in order of use, most recent first. After every
// step the cache holds exactly the 110 most recently used live numbers
// (freed ones leave at once), every answer is the map's, and the ring and
// index are consistent. Commits, remounts and end-of-transaction clear the
// writable flags as the reference says.
TEST_F(ImapCacheTest, RandomOperationsMatchAReferenceLru) {
  Start(512, 6000);
  const uint32_t seed = 7;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::map<uint32_t, uint32_t> live;      // number -> block
  std::map<uint32_t, bool> writableRef;   // cached numbers' flags
  std::list<uint32_t> order;              // cached numbers, most recent first
  auto use = [&](uint32_t n, bool writable, bool setFlag) {
    order.remove(n);
    order.push_front(n);
    // A lookup of a cached number keeps the flag it has, and a number that comes in anew starts
    // with the value given. Allocation and branch pass setFlag, since they make the entry writable
    // in either case.
    if (setFlag || writableRef.count(n) == 0) {
      writableRef[n] = writable;
    }
    // Trimmed after the new number is put in front, so the number just used is not the one that
    // goes. Its flag leaves with it, as in the cache.
    while (order.size() > kImapCacheEntries) {
      writableRef.erase(order.back());
      order.pop_back();
    }
  };
  const uint32_t steps = 2500 * TestSoakFactor();
  for (uint32_t step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const uint32_t op = rng() % 100;
    // An empty map leads to an allocation whatever the draw, since the other operations pick a
    // live number and would take a remainder by zero.
    if (op < 30 || live.empty()) {
      uint32_t block = 0;
      uint32_t number = 0;
      ASSERT_EQ(qtImapAlloc(cache(), &block, &number, 1), ERR_NONE);
      live[number] = block;
      use(number, true, true);
    } else if (op < 70) {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      uint32_t block = 0;
      uint32_t writable = 9;
      ASSERT_EQ(qtImapLookup(cache(), it->first, &block, &writable), ERR_NONE);
      ASSERT_EQ(block, it->second);
      // Worked out before use() adds the number to the reference. A number that was writable, got
      // evicted and is loaded again must answer 0, even if its block is still a working one: the
      // flag lives in the cache entry alone.
      const bool expected = writableRef.count(it->first) != 0 && writableRef[it->first];
      ASSERT_EQ(writable, expected ? 1u : 0u);
      use(it->first, false, false);
    } else if (op < 85) {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      uint32_t fresh = 0;
      ASSERT_EQ(qtImapBranch(cache(), it->first, it->second, &fresh), ERR_NONE);
      it->second = fresh;
      use(it->first, true, true);
    } else if (op < 95) {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      ASSERT_EQ(qtImapFree(cache(), it->first, it->second, 1), ERR_NONE);
      // The reference lists are updated first, because erasing from live ends the iterator that
      // supplies the number.
      order.remove(it->first);
      writableRef.erase(it->first);
      live.erase(it);
    } else if (op < 98) {
      ASSERT_EQ(tv_.Commit(), ERR_NONE);
      for (auto& [n, flag] : writableRef) {
        flag = false;
      }
    } else {
      // Commits before the remount so that live stays true. Only the cache is lost, and the list
      // of use starts again from nothing.
      ASSERT_EQ(tv_.Commit(), ERR_NONE);
      ASSERT_EQ(tv_.Remount(), ERR_NONE);
      order.clear();
      writableRef.clear();
    }
    ASSERT_TRUE(Consistent());
    // Equal counts together with the loop below prove that both hold the same numbers, so an extra
    // entry in the cache would be noticed as well as a lost one.
    ASSERT_EQ(cache()->ring.count, order.size());
    for (uint32_t n : order) {
      ASSERT_TRUE(Cached(n)) << "number " << n;
    }
  }
}

#if !(defined(QT_BUILD_DRIVER) && QT_BUILD_DRIVER)
TEST_F(ImapCacheTest, ConsoleBuildGives58WhenTheCacheMutexCannotBeTaken) {
  Start();
  Numbers(2);
  uint32_t block = 0;
  uint32_t writable = 0;
  TestOsFailNth(TestOsOp::kMutexAcquire, 1);
  // The armed failure is still waiting after this call, which is how the test knows that no mutex
  // was asked for. The lookup of 5 then runs into it.
  ASSERT_EQ(qtImapLookup(cache(), 1, &block, &writable), ERR_NONE) << "number 1 takes no mutex";
  EXPECT_EQ(qtImapLookup(cache(), 5, &block, &writable), ERR_INODE_CACHE_LOCK);
  EXPECT_EQ(cache()->ring.count, 0u);
  ASSERT_EQ(qtImapLookup(cache(), 5, &block, &writable), ERR_NONE);
  uint32_t number = 0;
  TestOsFailNth(TestOsOp::kMutexAcquire, 1);
  EXPECT_EQ(qtImapAlloc(cache(), &block, &number, 1), ERR_INODE_CACHE_LOCK);
  TestOsFailNth(TestOsOp::kMutexAcquire, 1);
  EXPECT_EQ(qtImapFree(cache(), 5, block, 0), ERR_INODE_CACHE_LOCK);
  // The refused free must leave the entry in place, because the number is still in use in the map.
  EXPECT_TRUE(Cached(5));
}

TEST_F(ImapCacheTest, CreateFailsWith58WithoutLeaking) {
  TestOsFailNth(TestOsOp::kMutexCreate, 1);
  ImapCache* c = nullptr;
  // An empty volume object is enough here, so the balance covers the cache's own memory and no
  // mount adds to it.
  VolumeObject fake{};
  const int64_t before = TestOsAllocBalance();
  EXPECT_EQ(qtImapCacheCreate(&fake, &c), ERR_INODE_CACHE_LOCK);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(TestOsAllocBalance(), before);
}
#endif

TEST_F(ImapCacheTest, CreateFailsWith4WithoutLeaking) {
  // Fails the first allocation, then the second and so on, so each partly built state has to be
  // undone. Once n is beyond the number of allocations made, the create succeeds and the cache is
  // destroyed instead.
  for (uint32_t n = 1; n <= 6; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    const int64_t before = TestOsAllocBalance();
    TestOsFailNth(TestOsOp::kMemAlloc, n);
    ImapCache* c = nullptr;
    VolumeObject fake{};
    const CoreStatus st = qtImapCacheCreate(&fake, &c);
    // Switches the injection off before anything else runs. When the create made fewer than n
    // allocations, the failure would otherwise still be pending for later code.
    TestOsFailNth(TestOsOp::kMemAlloc, 0);
    if (st == ERR_NONE) {
      qtImapCacheDestroy(&c);
      continue;
    }
    // The console build's mutexes take memory too: their failure reads 58.
    EXPECT_TRUE(st == ERR_NO_MEMORY || st == ERR_INODE_CACHE_LOCK) << st;
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(TestOsAllocBalance(), before);
  }
}

}  // namespace
