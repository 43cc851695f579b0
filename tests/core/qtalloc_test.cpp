// The allocation map: the reserve, zones and cursors, contiguous runs, free,
// branch and the copy-on-write of map blocks, and a randomised model test.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/qtalloc.h"
#include "core/qtcache.h"
#include "core/qtdisk.h"
#include "core/qtmeta.h"
#include "core/qtvolume.h"
#include "tests/support/testguard.h"
#include "tests/support/testmodel.h"
#include "tests/support/testvolume.h"

namespace {

class AllocTest : public VolumeTest {
 protected:
  void Start(uint32_t blockSize, uint32_t blockCount) {
    tv_.Format(blockSize, blockCount);
    ASSERT_EQ(tv_.OpenAndMount(), ERR_NONE);
    ASSERT_TRUE(model_.LoadImage(tv_.dev().durableImage()));
  }
  VolumeObject* vol() { return tv_.vol(); }
  uint32_t free0() { return qtLoad32(vol()->metaroot, kMetaFreeCount); }
  uint32_t dataCursor() { return qtLoad32(vol()->metaroot, kMetaDataCursor); }
  void SetDataCursor(uint32_t c) { qtStore32(vol()->metaroot, kMetaDataCursor, c); }
  // Allocates every block the zones and reserve give, one at a time.
  std::vector<uint32_t> AllocAll(uint32_t kind) {
    std::vector<uint32_t> got;
    for (;;) {
      uint32_t first = 0;
      uint32_t count = 0;
      const CoreStatus st = TestModelAlloc(vol(), model_, kind, 1, &first, &count);
      if (st != ERR_NONE) {
        EXPECT_EQ(st, ERR_DISK_FULL);
        EXPECT_EQ(count, 0u);
        return got;
      }
      got.push_back(first);
    }
  }
  AllocModel model_;
};

struct ReserveRow {
  const char* name;
  uint32_t freeAboveReserve;  // count0 - R, or 0 for count0 = R
  uint32_t wanted;
  CoreStatus status;
  uint32_t count;
};

TEST_F(AllocTest, ReserveLimitsOrdinaryAllocation) {
  const ReserveRow rows[] = {
      {"R + 5 free, 10 asked", 5, 10, ERR_NONE, 5},
      {"R + 5 free, 3 asked", 5, 3, ERR_NONE, 3},
      {"exactly R free", 0, 1, ERR_DISK_FULL, 0},
  };
  for (const ReserveRow& row : rows) {
    SCOPED_TRACE(row.name);
    TestVolume tv;
    tv.Format(512, 1000);
    ASSERT_EQ(tv.OpenAndMount(), ERR_NONE);
    VolumeObject* v = tv.vol();
    v->reserve = qtLoad32(v->metaroot, kMetaFreeCount) - row.freeAboveReserve;
    uint32_t first = 0;
    uint32_t count = row.wanted;
    EXPECT_EQ(qtBlockAlloc(v, &first, &count, kAllocData), row.status);
    EXPECT_EQ(count, row.count);
    uint32_t run = 0;
    EXPECT_EQ(qtBlockAllocRun(v, 3, &run), ERR_NONE) << "a contiguous run ignores the reserve";
  }
}

TEST_F(AllocTest, ShortFreeRunIsReturnedAsFound) {
  Start(512, 1000);  // data zone [201, 999)
  uint32_t first = 0;
  uint32_t count = 0;
  ASSERT_EQ(TestModelAlloc(vol(), model_, kAllocData, 10, &first, &count), ERR_NONE);
  ASSERT_EQ(first, 201u);
  ASSERT_EQ(count, 10u);
  ASSERT_EQ(TestModelFree(vol(), model_, 203, 2), ERR_NONE);  // never committed: free at once
  SetDataCursor(201);
  ASSERT_EQ(TestModelAlloc(vol(), model_, kAllocData, 4, &first, &count), ERR_NONE);
  EXPECT_EQ(first, 203u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(dataCursor(), 205u);
  EXPECT_TRUE(model_.MatchesVolume(vol()));
}

TEST_F(AllocTest, ZonesFallBackAndNeverHandOutTheirBounds) {
  Start(512, 100);  // c = 20: metadata [0, 20), data [21, 99)
  vol()->reserve = 0;
  // Data fills its zone, then falls back into the metadata zone.
  std::vector<uint32_t> data = AllocAll(kAllocData);
  std::set<uint32_t> got(data.begin(), data.end());
  EXPECT_EQ(got.size(), data.size());
  EXPECT_EQ(got.count(20), 0u) << "block c";
  EXPECT_EQ(got.count(99), 0u) << "block N - 1";
  uint32_t low = 0;
  for (uint32_t b : data) {
    low += b < 20 ? 1u : 0u;
  }
  EXPECT_EQ(low, 20u - 7u);  // the free metadata blocks 7..19
  EXPECT_EQ(data.size(), 78u + 13u);
  EXPECT_TRUE(model_.MatchesVolume(vol()));
}

TEST_F(AllocTest, MetadataOverflowStopsDataFallbackUntilSettle) {
  Start(512, 100);
  vol()->reserve = 0;
  std::vector<uint32_t> meta = AllocAll(kAllocMetadata);  // metadata zone, then the data zone
  EXPECT_EQ(vol()->metaOverflow, 1u);
  // Free one metadata-zone block and one data-zone block: a data allocation
  // may no longer fall back into the metadata zone.
  uint32_t lowBlock = 0;
  uint32_t highBlock = 0;
  for (uint32_t b : meta) {
    if (b < 20 && lowBlock == 0) {
      lowBlock = b;
    }
    if (b > 20) {
      highBlock = b;
    }
  }
  ASSERT_NE(lowBlock, 0u);
  ASSERT_NE(highBlock, 0u);
  ASSERT_EQ(TestModelFree(vol(), model_, lowBlock, 1), ERR_NONE);
  uint32_t first = 0;
  uint32_t count = 0;
  ASSERT_EQ(TestModelAlloc(vol(), model_, kAllocData, 1, &first, &count), ERR_DISK_FULL);
  ASSERT_EQ(TestModelFree(vol(), model_, highBlock, 1), ERR_NONE);
  ASSERT_EQ(TestModelAlloc(vol(), model_, kAllocData, 1, &first, &count), ERR_NONE);
  EXPECT_EQ(first, highBlock);
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  model_.Committed();
  EXPECT_EQ(vol()->metaOverflow, 0u);
  ASSERT_EQ(TestModelAlloc(vol(), model_, kAllocData, 1, &first, &count), ERR_NONE);
  EXPECT_EQ(first, lowBlock);  // the fallback works again
  EXPECT_TRUE(model_.MatchesVolume(vol()));
}

struct RunRow {
  const char* name;
  bool busyDataZone;                                 // the data zone is taken first ...
  std::vector<std::pair<uint32_t, uint32_t>> holes;  // ... except these runs
  uint32_t count;
  CoreStatus status;
  uint32_t first;
};

TEST_F(AllocTest, ContiguousRunTable) {
  // 512 x 200: c = 40, data zone [41, 199); blocks 0..6 are in use, 7..40
  // and 199 are free.
  const RunRow rows[] = {
      {"empty data zone", false, {}, 5, ERR_NONE, 41},
      {"the first hole long enough", true, {{44, 20}}, 5, ERR_NONE, 44},
      {"a hole too short is passed over", true, {{41, 2}, {50, 10}}, 4, ERR_NONE, 50},
      {"the whole data zone", false, {}, 158, ERR_NONE, 41},
      {"falls back to the low blocks and may take c", true, {}, 34, ERR_NONE, 7},
      {"joins the low blocks to the data zone", false, {}, 193, ERR_NONE, 7},
      {"larger than any free run", false, {}, 194, ERR_DISK_FULL, 0},
      {"a busy data zone and too few low blocks", true, {}, 40, ERR_DISK_FULL, 0},
  };
  for (const RunRow& row : rows) {
    SCOPED_TRACE(row.name);
    TestVolume tv;
    tv.Format(512, 200);
    ASSERT_EQ(tv.OpenAndMount(), ERR_NONE);
    VolumeObject* v = tv.vol();
    if (row.busyDataZone) {
      uint32_t first = 0;
      ASSERT_EQ(qtBlockAllocRun(v, 158, &first), ERR_NONE);
      ASSERT_EQ(first, 41u);
      for (auto [start, length] : row.holes) {
        ASSERT_EQ(qtBlockFree(v, start, length), ERR_NONE);
      }
    }
    const uint32_t cursor = qtLoad32(v->metaroot, kMetaDataCursor);
    uint32_t first = 0;
    EXPECT_EQ(qtBlockAllocRun(v, row.count, &first), row.status);
    if (row.status == ERR_NONE) {
      EXPECT_EQ(first, row.first);
      uint32_t working = 0;
      for (uint32_t j = first; j < first + row.count; ++j) {
        ASSERT_EQ(qtBlockIsWorking(v, j, &working), ERR_NONE);
        EXPECT_EQ(working, 1u) << "block " << j;
      }
    } else {
      EXPECT_EQ(qtLoad32(v->metaroot, kMetaDataCursor), cursor);
    }
  }
}

// A run longer than the free tail of the data zone, behind blocks in use,
// fails once the search wraps round to the run it has collected, instead of
// restarting on each block of that run and rescanning the rest of it (work
// quadratic in the tail: minutes for a few thousand blocks).
TEST_F(AllocTest, RunLongerThanTheFreeTailFailsInLinearWork) {
  struct Row {
    const char* name;
    uint32_t used;    // blocks in use at the start of the data zone
    uint32_t beyond;  // blocks asked beyond the free tail
  };
  const Row rows[] = {{"ten blocks in use, five too many", 10, 5}, {"one block in use, one too many", 1, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestVolume tv;
    tv.Format(512, 4000);  // c = 800: data zone [801, 3999)
    ASSERT_EQ(tv.OpenAndMount(), ERR_NONE);
    VolumeObject* v = tv.vol();
    AllocModel model;
    ASSERT_TRUE(model.LoadImage(tv.dev().durableImage()));
    uint32_t first = 0;
    ASSERT_EQ(TestModelAllocRun(v, model, row.used, &first), ERR_NONE);
    ASSERT_EQ(first, 801u);
    const uint32_t tail = 3999 - 801 - row.used;
    const uint32_t cursor = qtLoad32(v->metaroot, kMetaDataCursor);
    const uint32_t gets = TestOsCalls(TestOsOp::kSemAcquire);
    EXPECT_EQ(TestModelAllocRun(v, model, tail + row.beyond, &first), ERR_DISK_FULL);
#if !(defined(QT_BUILD_DRIVER) && QT_BUILD_DRIVER)
    // Every buffer get takes one unit of the console build's semaphore.
    EXPECT_LT(TestOsCalls(TestOsOp::kSemAcquire) - gets, 4u * 4000u) << "map reads";
#else
    (void)gets;
#endif
    EXPECT_EQ(qtLoad32(v->metaroot, kMetaDataCursor), cursor);
    EXPECT_TRUE(model.MatchesVolume(v));
    ASSERT_EQ(TestModelAllocRun(v, model, tail, &first), ERR_NONE) << "the tail itself fits";
    EXPECT_EQ(first, 801u + row.used);
    EXPECT_TRUE(model.MatchesVolume(v));
  }
}

// A commit that fails after settling the map leaves a working state in which
// the blocks it freed read as free although the committed state still uses
// them, and in which a map block switched again would move onto its
// committed copy. Every change of the map is refused there, so nothing
// reaches the committed state until a remount.
TEST_F(AllocTest, NoMapChangeAfterACommitThatFailedPastTheSettle) {
  struct Row {
    const char* name;
    std::function<CoreStatus(VolumeObject*, uint32_t first)> op;  // first..first+3 committed
  };
  const Row rows[] = {
      {"allocate a block freed in the failed transaction",
       [](VolumeObject* v, uint32_t first) {
         qtStore32(v->metaroot, kMetaDataCursor, first);
         uint32_t block = 0;
         return qtBlockAllocOne(v, &block, kAllocData);
       }},
      {"contiguous run over the freed blocks",
       [](VolumeObject* v, uint32_t) {
         uint32_t block = 0;
         return qtBlockAllocRun(v, 2, &block);
       }},
      {"free a committed block", [](VolumeObject* v, uint32_t first) { return qtBlockFree(v, first + 2, 1); }},
      {"branch a committed block",
       [](VolumeObject* v, uint32_t first) {
         uint32_t fresh = 0;
         return qtBlockBranch(v, first + 3, &fresh, kAllocData, 1);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestVolume tv;
    tv.Format(512, 1000);
    ASSERT_EQ(tv.OpenAndMount(), ERR_NONE);
    VolumeObject* v = tv.vol();
    uint32_t first = 0;
    uint32_t count = 4;
    ASSERT_EQ(qtBlockAlloc(v, &first, &count, kAllocData), ERR_NONE);
    ASSERT_EQ(first, 201u);
    ASSERT_EQ(tv.Commit(), ERR_NONE);
    AllocModel model;
    ASSERT_TRUE(model.LoadImage(tv.dev().durableImage()));
    CommittedGuard guard(tv.dev());
    guard.Arm();
    ASSERT_EQ(qtBlockFree(v, first, 2), ERR_NONE);
    tv.dev().failNext(DevOp::Flush, ERR_DEVICE_WRITE);  // settled and written back, not sealed
    ASSERT_EQ(tv.Commit(), ERR_DEVICE_WRITE);
    ASSERT_EQ(v->errorState, 1u);
    EXPECT_EQ(row.op(v, first), ERR_READ_ONLY);
    EXPECT_EQ(qtCacheFlush(v->cache, 0), ERR_NONE);
    EXPECT_EQ(guard.violations(), 0u);
    ASSERT_EQ(tv.Remount(), ERR_NONE);
    EXPECT_TRUE(model.MatchesVolume(v));
  }
}

#if !(defined(QT_BUILD_DRIVER) && QT_BUILD_DRIVER)
// A branch or a contiguous run that fails part-way is undone; when the undo
// fails too (here: the console build's semaphore and then its mutex refused
// at every pair of points), the change is left half done and the volume must
// be in its error state, so that it can never be committed. Without a
// failure, or with an undo that worked, the map is exactly as before.
TEST_F(AllocTest, FailedUndoLeavesTheVolumeInItsErrorState) {
  struct Row {
    const char* name;
    uint32_t blockCount;
    std::function<void(TestVolume&, uint32_t* arg)> prepare;  // committed before the runs
    std::function<CoreStatus(VolumeObject*, uint32_t arg)> op;
  };
  const Row rows[] = {
      {"branch of a committed block, rebind and undo failing", 1000,
       [](TestVolume& tv, uint32_t* block) {
         ASSERT_EQ(qtBlockAllocOne(tv.vol(), block, kAllocData), ERR_NONE);
         ASSERT_EQ(TestWriteBlock(tv.vol(), *block, 1), ERR_NONE);
       },
       [](VolumeObject* v, uint32_t block) {
         uint32_t fresh = 0;
         return qtBlockBranch(v, block, &fresh, kAllocData, 1);
       }},
      {"run across two map blocks, second marking and undo failing", 5000,
       [](TestVolume& tv, uint32_t*) {
         uint32_t first = 0;  // c = 1000: the data zone up to 2010 in use
         ASSERT_EQ(qtBlockAllocRun(tv.vol(), 1010, &first), ERR_NONE);
       },
       [](VolumeObject* v, uint32_t) {
         uint32_t first = 0;  // 2011..2022 crosses into map block 1
         return qtBlockAllocRun(v, 12, &first);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestVolume tv;
    tv.Format(512, row.blockCount);
    ASSERT_EQ(tv.OpenAndMount(), ERR_NONE);
    uint32_t arg = 0;
    ASSERT_NO_FATAL_FAILURE(row.prepare(tv, &arg));
    ASSERT_EQ(tv.Commit(), ERR_NONE);
    AllocModel model;
    ASSERT_TRUE(model.LoadImage(tv.dev().durableImage()));
    uint32_t errorStates = 0;
    TestEachLockFailurePair([&] { ASSERT_EQ(tv.Remount(), ERR_NONE); }, [&] { return row.op(tv.vol(), arg); },
                            [&](CoreStatus st) {
                              if (st == ERR_NONE) {
                                return;
                              }
                              if (tv.vol()->errorState != 0) {
                                ++errorStates;
                                return;
                              }
                              EXPECT_TRUE(model.MatchesVolume(tv.vol())) << "failed with " << st;
                            });
    EXPECT_GT(errorStates, 0u) << "no pair made the undo fail";
  }
}
#endif

TEST_F(AllocTest, FreeOfWorkingAndCommittedBlocks) {
  Start(512, 1000);
  uint32_t first = 0;
  uint32_t count = 0;
  ASSERT_EQ(TestModelAlloc(vol(), model_, kAllocData, 4, &first, &count), ERR_NONE);
  const uint32_t before = free0();
  ASSERT_EQ(TestModelFree(vol(), model_, first, 1), ERR_NONE);
  EXPECT_EQ(free0(), before + 1) << "never committed: free at once";
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  model_.Committed();
  const uint32_t afterCommit = free0();
  ASSERT_EQ(TestModelFree(vol(), model_, first + 1, 2), ERR_NONE);
  EXPECT_EQ(free0(), afterCommit) << "committed: free only after the commit";
  EXPECT_EQ(vol()->count1, 2u);
  EXPECT_TRUE(model_.MatchesVolume(vol()));
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  model_.Committed();
  EXPECT_EQ(free0(), afterCommit + 2);
  EXPECT_EQ(vol()->count1, 0u);
  EXPECT_TRUE(model_.MatchesVolume(vol()));
}

struct BadBlockRow {
  const char* name;
  uint32_t block;
};

TEST_F(AllocTest, FixedAndOutOfRangeBlocksAreRefused) {
  Start(512, 1000);  // maps at 1 and 3, slots 2 and 4
  const BadBlockRow rows[] = {{"block 0", 0}, {"map copy 0", 1}, {"slot 0", 2}, {"map copy 1", 3},
                              {"slot 1", 4},  {"N", 1000},     {"2^32-1", 0xFFFFFFFF}};
  for (const BadBlockRow& row : rows) {
    SCOPED_TRACE(row.name);
    uint32_t out = 0;
    EXPECT_EQ(qtBlockFree(vol(), row.block, 1), ERR_CORRUPT);
    EXPECT_EQ(qtBlockBranch(vol(), row.block, &out, kAllocData, 1), ERR_CORRUPT);
  }
  EXPECT_EQ(qtBlockFree(vol(), 998, 3), ERR_CORRUPT) << "a range running past N";
  EXPECT_EQ(qtBlockFree(vol(), 0xFFFFFFFF, 2), ERR_CORRUPT);
  uint32_t flag = 0;
  EXPECT_EQ(qtBlockIsWorking(vol(), 1000, &flag), ERR_CORRUPT);
  EXPECT_EQ(vol()->dirty, 0u);
  EXPECT_TRUE(model_.MatchesVolume(vol()));
}

TEST_F(AllocTest, BranchTable) {
  Start(512, 1000);
  uint32_t committed = 0;
  uint32_t count = 0;
  ASSERT_EQ(TestModelAlloc(vol(), model_, kAllocData, 2, &committed, &count), ERR_NONE);
  ASSERT_EQ(TestWriteBlock(vol(), committed, 7), ERR_NONE);
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  model_.Committed();

  uint32_t fresh = 0;
  ASSERT_EQ(TestModelBranch(vol(), model_, committed, kAllocData, &fresh), ERR_NONE);
  EXPECT_NE(fresh, committed);
  std::vector<uint8_t> data;
  ASSERT_EQ(TestReadBlock(vol(), fresh, &data), ERR_NONE);
  EXPECT_EQ(data, TestPattern(512, committed, 7)) << "the content moved with the branch";
  const uint32_t before = free0();
  uint32_t again = 0;
  ASSERT_EQ(TestModelBranch(vol(), model_, fresh, kAllocData, &again), ERR_NONE);
  EXPECT_EQ(again, fresh);
  EXPECT_EQ(free0(), before) << "a second branch allocates nothing";
  uint32_t out = 0;
  EXPECT_EQ(qtBlockBranch(vol(), 900, &out, kAllocData, 1), ERR_CORRUPT) << "free block";
  EXPECT_EQ(qtBlockBranch(vol(), committed, &out, kAllocData, 1), ERR_CORRUPT) << "freed in this transaction";
  EXPECT_TRUE(model_.MatchesVolume(vol()));
  // Undo puts the old block back and frees the new one.
  ASSERT_EQ(qtBlockBranchUndo(vol(), committed, fresh), ERR_NONE);
  model_.Dropped();  // the working state equals the committed one again
  EXPECT_TRUE(model_.MatchesVolume(vol()));
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  EXPECT_TRUE(model_.MatchesVolume(vol()));
  ASSERT_EQ(TestReadBlock(vol(), committed, &data), ERR_NONE);
  EXPECT_EQ(data, TestPattern(512, committed, 7));
}

// The first change of a map block moves its content to the other copy; the
// committed copy is never written, and the selector carries bit 1 until the
// commit settles it.
TEST_F(AllocTest, MapBlockCopyOnWrite) {
  Start(512, 5000);  // three map blocks
  CommittedGuard guard(tv_.dev());
  for (uint32_t round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    guard.Arm();
    const uint32_t before = qtMapSelectorGet(vol(), 1);
    EXPECT_EQ(before & 2u, 0u);
    uint32_t first = 0;
    ASSERT_EQ(TestModelAllocRun(vol(), model_, 3, &first), ERR_NONE);
    SetDataCursor(2016 + 10);
    uint32_t count = 0;
    ASSERT_EQ(TestModelAlloc(vol(), model_, kAllocData, 2, &first, &count), ERR_NONE);
    ASSERT_EQ(first / 2016, 1u);
    EXPECT_EQ(qtMapSelectorGet(vol(), 1), ((before & 1u) ^ 1u) | 2u);
    EXPECT_EQ(qtMapSelectorGet(vol(), 2) & 2u, 0u) << "untouched";
    ASSERT_EQ(tv_.Commit(), ERR_NONE);
    model_.Committed();
    EXPECT_EQ(qtMapSelectorGet(vol(), 1), (before & 1u) ^ 1u);
    TestCommittedView view;
    ASSERT_TRUE(TestCommittedOf(tv_.dev().durableImage(), &view));
    EXPECT_TRUE(TestCheckMapInvariants(tv_.dev().durableImage(), view));
    EXPECT_TRUE(model_.MatchesCommitted(view));
  }
  EXPECT_EQ(guard.violations(), 0u);
}

// Random allocations, frees, branches, commits and remounts against the
// model; after every commit and remount every map entry and the four counts
// agree, and the committed image keeps the map invariants.
void RunRandomModel(TestVolume& tv, uint32_t blockSize, uint32_t blockCount, uint32_t seed,
                    uint32_t steps) {
  tv.Format(blockSize, blockCount);
  ASSERT_EQ(tv.OpenAndMount(), ERR_NONE);
  CommittedGuard guard(tv.dev());
  guard.Arm();
  AllocModel model;
  ASSERT_TRUE(model.LoadImage(tv.dev().durableImage()));
  std::mt19937 rng(seed);
  std::vector<uint32_t> live;  // blocks the test allocated and has not freed
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  for (uint32_t step = 0; step < steps; ++step) {
    VolumeObject* v = tv.vol();
    const uint32_t op = pick(100);
    if (op < 35) {
      uint32_t first = 0;
      uint32_t count = 0;
      const uint32_t kind = pick(3) == 0 ? kAllocMetadata : kAllocData;
      const CoreStatus st = TestModelAlloc(v, model, kind, 1 + pick(12), &first, &count);
      ASSERT_TRUE(st == ERR_NONE || st == ERR_DISK_FULL) << st;
      for (uint32_t j = first; j < first + count; ++j) {
        live.push_back(j);
        if (pick(4) == 0) {
          ASSERT_EQ(TestWriteBlock(v, j, step), ERR_NONE);
        }
      }
    } else if (op < 40) {
      uint32_t first = 0;
      const uint32_t count = 1 + pick(20);
      const CoreStatus st = TestModelAllocRun(v, model, count, &first);
      ASSERT_TRUE(st == ERR_NONE || st == ERR_DISK_FULL) << st;
      for (uint32_t j = first; st == ERR_NONE && j < first + count; ++j) {
        live.push_back(j);
      }
    } else if (op < 65 && !live.empty()) {
      const uint32_t n = pick(static_cast<uint32_t>(live.size()));
      if (model.state(live[n]) == 2 || model.state(live[n]) == 3) {
        ASSERT_EQ(TestModelFree(v, model, live[n], 1), ERR_NONE);
      }
      live[n] = live.back();
      live.pop_back();
    } else if (op < 85 && !live.empty()) {
      uint32_t& b = live[pick(static_cast<uint32_t>(live.size()))];
      if (model.state(b) == 2 || model.state(b) == 3) {
        uint32_t fresh = 0;
        const CoreStatus st = TestModelBranch(v, model, b, pick(2), &fresh);
        ASSERT_TRUE(st == ERR_NONE || st == ERR_DISK_FULL) << st;
        if (st == ERR_NONE) {
          b = fresh;
        }
      }
    } else if (op < 95) {
      ASSERT_TRUE(model.MatchesVolume(v)) << "before commit at step " << step;
      ASSERT_EQ(tv.Commit(), ERR_NONE);
      model.Committed();
      ASSERT_TRUE(model.MatchesVolume(v)) << "after commit at step " << step;
      guard.Arm();
    } else {
      ASSERT_EQ(tv.Remount(), ERR_NONE);
      model.Dropped();
      ASSERT_TRUE(model.MatchesVolume(tv.vol())) << "after remount at step " << step;
      std::vector<uint32_t> kept;
      for (uint32_t b : live) {
        if (model.state(b) == 2) {
          kept.push_back(b);
        }
      }
      live = kept;
      TestCommittedView view;
      ASSERT_TRUE(TestCommittedOf(tv.dev().durableImage(), &view));
      ASSERT_TRUE(TestCheckMapInvariants(tv.dev().durableImage(), view));
      ASSERT_TRUE(model.MatchesCommitted(view));
      guard.Arm();
    }
  }
  EXPECT_EQ(guard.violations(), 0u);
}

TEST_F(AllocTest, RandomModel10k512) {
  RunRandomModel(tv_, 512, 6000, 12345, 10000 * TestSoakFactor());
}

TEST_F(AllocTest, RandomModel4096) {
  RunRandomModel(tv_, 4096, 40000, 777, 3000 * TestSoakFactor());
}

}  // namespace
