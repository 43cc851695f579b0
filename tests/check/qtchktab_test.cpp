// The checker's extent table and index-reference list: add sequences with
// the runs and statuses they leave (merges with neighbours, duplicates that
// change nothing, runs outside the device), the table's invariants and its
// sentinel after every step, a full table, its sizing under allocation
// failure, a seeded comparison with a plain set; and the reference list's
// creation, ticking off, splits, bad references, leftovers and memory
// failures, with a seeded comparison with a plain map.
#include "tools/check/qtchktab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/qtdev.h"
#include "core/qtvolume.h"
#include "tests/support/testdev.h"
#include "tests/support/testos.h"
#include "tools/check/qtchk.h"

namespace {

// A context whose volume object holds only an open test device of the given
// block count: all the extent table asks of the volume.
class CheckTableTest : public TestOsTest {
 protected:
  // The context and device are released before the base class tears down, in the reverse of the
  // order they were built.
  void TearDown() override {
    Release();
    TestOsTest::TearDown();
  }
  // Builds a fresh device and context and drops the previous pair, so a test may call it once for
  // each case. The fixture keeps ownership: a pointer from an earlier call is dangling after the
  // next one.
  CheckContext* Context(uint32_t blocks = 2048) {
    Release();
    dev_ = std::make_unique<TestDevice>(512, blocks);
    EXPECT_EQ(DevOpen(dev_->identity(), &vol_.device), ERR_NONE);
    context_ = CheckContextCreate();
    // The context only borrows vol_, a member of the fixture, so vol_ must outlive it.
    context_->volume = &vol_;
    return context_;
  }
  // A context with a table created for a map of mapRuns runs.
  CheckContext* WithTable(uint32_t blocks = 2048, uint32_t mapRuns = 1) {
    CheckContext* c = Context(blocks);
    // mapRuns has to be set before the table is created, because creation fails when it cannot
    // provide room for that many runs plus the sentinel.
    c->extents.mapRuns = mapRuns;
    EXPECT_EQ(ExtentTableCreate(c), ERR_NONE);
    return c;
  }
  // May be called with nothing set up, or twice in a row: context_ is cleared after the free and
  // dev_ guards the close. The context goes first because its volume pointer leads to the device
  // handle closed next.
  void Release() {
    CheckContextFree(context_);
    context_ = nullptr;
    if (dev_ != nullptr) {
      // The handle was opened on the device object, so it is closed while that object still
      // exists.
      DevClose(vol_.device);
      dev_.reset();
    }
  }
  TestDevice& dev() { return *dev_; }

  VolumeObject vol_{};
  std::unique_ptr<TestDevice> dev_;
  CheckContext* context_ = nullptr;
};

struct Span {
  uint32_t start;
  uint32_t length;
  bool operator==(const Span&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Span& s) {
  return os << "{" << s.start << ", " << s.length << "}";
}

// Copies the counted runs only; the sentinel at index count is left out, so expected lists need
// not mention it.
std::vector<Span> Runs(const CheckContext* c) {
  std::vector<Span> runs;
  for (uint32_t i = 0; i < c->extents.count; ++i) {
    runs.push_back({c->extents.runs[i].start, c->extents.runs[i].length});
  }
  return runs;
}

// Sorted, no run empty, none overlapping or touching, every block within the
// device, at most limit runs, and the sentinel right after the last run.
std::string TableInvariants(const CheckContext* c) {
  const ExtentTable& t = c->extents;
  // Checked first because the rest indexes up to runs[count], and the array has just limit + 1
  // slots, the last one for the sentinel.
  if (t.count > t.limit) {
    return "more runs than the limit";
  }
  for (uint32_t i = 0; i < t.count; ++i) {
    const ExtentRun& r = t.runs[i];
    // ExtentRunEnd is one past the run's last block, so {2047, 1} ends at 2048 and 2048 - 1 is
    // still within a device of 2048 blocks. The zero length is tested first, before 1 is
    // subtracted from the end.
    if (r.length == 0 || ExtentRunEnd(r) - 1 > t.lastBlock) {
      return "run " + std::to_string(i) + " empty or past the device";
    }
    // Equality counts as a breach too: {10, 5} ends at 15, so a neighbour starting at 15 should
    // have been merged, while one starting at 16 is rightly separate.
    if (i > 0 && ExtentRunEnd(t.runs[i - 1]) >= r.start) {
      return "runs " + std::to_string(i - 1) + " and " + std::to_string(i) + " overlap or touch";
    }
  }
  const ExtentRun& s = t.runs[t.count];
  return s.start == kExtentSentinel.start && s.length == kExtentSentinel.length ? "" : "no sentinel";
}

struct AddStep {
  uint32_t first;
  uint32_t count;
  CoreStatus status;
};

// The steps run in order on one table, and runs is what that table holds after the last of them.
struct AddCase {
  const char* name;
  std::vector<AddStep> steps;
  std::vector<Span> runs;
};

// Device of 2048 blocks: the last block is 2047.
TEST_F(CheckTableTest, AddSequencesLeaveTheseRuns) {
  const CoreStatus dup = ERR_EXISTS;
  const CoreStatus bad = CHK_ERR_ADDRESS;
  // A refused add must leave the runs alone even where part of it could merge. With {10, 5} and
  // {20, 5} held, {15, 6} covers blocks 15 to 20: it touches the first run's end, but block 20 is
  // already taken, so both runs stay as they were.
  const std::vector<AddCase> cases = {
      {"TouchingAfterMerges", {{10, 5, ERR_NONE}, {15, 3, ERR_NONE}}, {{10, 8}}},
      {"BlockInsideAfterMergeIs15", {{10, 5, ERR_NONE}, {15, 3, ERR_NONE}, {12, 1, dup}}, {{10, 8}}},
      {"TouchingBeforeMerges", {{20, 1, ERR_NONE}, {18, 2, ERR_NONE}}, {{18, 3}}},
      {"TouchingBothNeighboursJoinsThree",
       {{10, 2, ERR_NONE}, {14, 2, ERR_NONE}, {12, 2, ERR_NONE}},
       {{10, 6}}},
      {"OneBlockClosesAGap", {{10, 1, ERR_NONE}, {12, 1, ERR_NONE}, {11, 1, ERR_NONE}}, {{10, 3}}},
      {"SeparateRunsStaySorted",
       {{30, 1, ERR_NONE}, {10, 1, ERR_NONE}, {20, 1, ERR_NONE}},
       {{10, 1}, {20, 1}, {30, 1}}},
      {"DuplicatesChangeNothing",
       {{10, 5, ERR_NONE}, {10, 5, dup}, {14, 3, dup}, {8, 3, dup}, {9, 7, dup}, {12, 1, dup}},
       {{10, 5}}},
      {"TouchesOneAndOverlapsTheNextIs15",
       {{10, 5, ERR_NONE}, {20, 5, ERR_NONE}, {15, 6, dup}},
       {{10, 5}, {20, 5}}},
      {"OverlapsTheNextFromAGapIs15",
       {{10, 5, ERR_NONE}, {20, 5, ERR_NONE}, {16, 5, dup}},
       {{10, 5}, {20, 5}}},
      {"FillsAGapExactly", {{10, 5, ERR_NONE}, {20, 5, ERR_NONE}, {15, 5, ERR_NONE}}, {{10, 15}}},
      {"BlockZeroAndTheLastBlock", {{0, 1, ERR_NONE}, {2047, 1, ERR_NONE}}, {{0, 1}, {2047, 1}}},
      {"CountZeroIs214", {{5, 0, bad}}, {}},
      {"PastTheLastBlockIs214", {{2047, 2, bad}, {2048, 1, bad}, {0xFFFFFFFF, 1, bad}}, {}},
      {"WrapPast2To32Is214", {{0xFFFFFFF0, 0x20, bad}, {1, 0xFFFFFFFF, bad}}, {}},
      {"WholeDeviceThenAnyBlockIs15", {{0, 2048, ERR_NONE}, {2047, 1, dup}}, {{0, 2048}}},
  };
  for (const AddCase& k : cases) {
    SCOPED_TRACE(k.name);
    CheckContext* c = WithTable();
    for (const AddStep& s : k.steps) {
      EXPECT_EQ(ExtentTableAdd(c, s.first, s.count), s.status) << "{" << s.first << ", " << s.count << "}";
      // Checked after refused steps as well, since a refusal must not disturb the order or the
      // sentinel.
      EXPECT_EQ(TableInvariants(c), "");
    }
    EXPECT_EQ(Runs(c), k.runs);
    // Duplicates and bad addresses are reported through the status alone; a full table, by
    // contrast, also sets a run error.
    EXPECT_EQ(c->runErrors, 0u);
  }
}

TEST_F(CheckTableTest, ContainsAnswersForEveryBlock) {
  CheckContext* c = WithTable();
  EXPECT_EQ(ExtentTableContains(c, 0), 0u);  // an empty table
  // The spans cover the edges of the search: block 0 alone, a short run 3 to 6, a lone block
  // between wide gaps, and 2040 to 2047, which ends on the last block.
  const Span spans[] = {{0, 1}, {3, 4}, {100, 1}, {2040, 8}};
  std::set<uint32_t> model;
  for (const Span& s : spans) {
    ASSERT_EQ(ExtentTableAdd(c, s.start, s.length), ERR_NONE);
    for (uint32_t b = s.start; b < s.start + s.length; ++b) {
      model.insert(b);
    }
  }
  for (uint32_t b = 0; b < 2048; ++b) {
    // A set's count is 0 or 1, so the answer must be exactly 1 for a held block, not merely
    // non-zero.
    EXPECT_EQ(ExtentTableContains(c, b), model.count(b)) << b;
  }
  // Beyond the device, the sentinel's range included, nothing is held.
  EXPECT_EQ(ExtentTableContains(c, 2048), 0u);
  EXPECT_EQ(ExtentTableContains(c, 0xFFFFFFFF), 0u);
}

// Asking is allowed before any table exists, whereas adding without one is an assertion.
TEST_F(CheckTableTest, ContainsWithoutATableIsNo) {
  CheckContext* c = Context();
  EXPECT_EQ(ExtentTableContains(c, 0), 0u);
}

// Random adds of short runs, compared with a plain set: a run is refused
// with 15 exactly when it shares a block, and the table holds the set.
TEST_F(CheckTableTest, AgreesWithASetUnderRandomAdds) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    CheckContext* c = WithTable(512);
    std::mt19937 rng(seed);
    std::set<uint32_t> model;
    for (int i = 0; i < 400; ++i) {
      // The start is at most 509 and the length at most 3, so the furthest block is 511, the
      // device's last, and no add is refused for its address. Separate runs start at least two
      // blocks apart, so at most 255 fit in 0 to 509. That is also the limit for 512 blocks, so
      // the table cannot fill up either.
      const uint32_t first = rng() % 510;
      const uint32_t count = 1 + rng() % 3;
      bool shared = false;
      // The overlap is worked out from the model before the add, while the model still holds the
      // earlier blocks only.
      for (uint32_t b = first; b < first + count; ++b) {
        shared = shared || model.count(b) != 0;
      }
      const CoreStatus status = ExtentTableAdd(c, first, count);
      ASSERT_EQ(status, shared ? ERR_EXISTS : ERR_NONE) << "{" << first << ", " << count << "}";
      if (!shared) {
        for (uint32_t b = first; b < first + count; ++b) {
          model.insert(b);
        }
      }
      ASSERT_EQ(TableInvariants(c), "");
    }
    for (uint32_t b = 0; b < 512; ++b) {
      ASSERT_EQ(ExtentTableContains(c, b), model.count(b)) << b;
    }
  }
}

// A device of 20 blocks gives a table of 10 runs, one of them the sentinel.
TEST_F(CheckTableTest, FullTableRefusesNewRunsOnly) {
  CheckContext* c = WithTable(20);
  ASSERT_EQ(c->extents.limit, 9u);
  // Blocks 0, 2, up to 16 are nine runs with a gap after each, so none merge and the limit of 9 is
  // reached.
  for (uint32_t b = 0; b < 18; b += 2) {
    ASSERT_EQ(ExtentTableAdd(c, b, 1), ERR_NONE) << b;
  }
  const std::vector<Span> full = Runs(c);
  // Block 18 touches nothing, as the last run ends with block 16, so it would need a tenth run.
  EXPECT_EQ(ExtentTableAdd(c, 18, 1), ERR_NO_MEMORY);
  EXPECT_EQ(c->runErrors, CHK_RUN_EXTENT_TABLE);
  EXPECT_EQ(Runs(c), full);
  EXPECT_EQ(TableInvariants(c), "");
  // A duplicate is still a duplicate, and blocks that widen a run need no room.
  EXPECT_EQ(ExtentTableAdd(c, 4, 1), ERR_EXISTS);
  // Block 1 joins the runs at 0 and 2 into {0, 3}, which takes the count from 9 to 8 and frees one
  // slot.
  EXPECT_EQ(ExtentTableAdd(c, 1, 1), ERR_NONE);
  EXPECT_EQ(c->extents.count, 8u);
  // The freed slot now takes blocks 18 and 19, the latter being the last block of the device.
  EXPECT_EQ(ExtentTableAdd(c, 18, 2), ERR_NONE);
  EXPECT_EQ(TableInvariants(c), "");
  EXPECT_EQ(c->extents.count, 9u);
}

// One creation on a fresh context. The limit is compared only when creation succeeds; the attempts
// must match the requested sizes exactly, in order.
struct CreateCase {
  const char* name;
  uint32_t blocks;
  uint32_t mapRuns;
  uint32_t failAllocation;  // the allocation that fails (0: none)
  CoreStatus status;
  uint32_t limit;                  // with a table
  std::vector<uint32_t> attempts;  // bytes asked for, in order
  const char* printed;
};

TEST_F(CheckTableTest, CreateSizesTheTable) {
  // The table has one 8-byte slot for every two blocks, one of them for the sentinel: 2048 blocks
  // give 1024 slots, 8192 bytes and a limit of 1023. After a failure nine tenths are tried: 1024 x
  // 9 / 10 = 921 slots, 7368 bytes, limit 920. With 1000 map runs, 1001 slots are needed, so 921
  // is too few and no second attempt follows. Two blocks give a single slot, which leaves no room
  // for a run.
  const std::vector<CreateCase> cases = {
      {"HalfTheBlocks", 2048, 1, 0, ERR_NONE, 1023, {8192}, ""},
      {"ATenthLessAfterAFailure", 2048, 1, 1, ERR_NONE, 920, {8192, 7368}, ""},
      {"AsManyRunsAsTheMapPlusTheSentinel", 2048, 1023, 0, ERR_NONE, 1023, {8192}, ""},
      {"EmptyMapStillGetsATable", 2048, 0, 0, ERR_NONE, 1023, {8192}, ""},
      {"FailureWhenTheShrunkTableIsTooSmall",
       2048,
       1000,
       1,
       ERR_NO_MEMORY,
       0,
       {8192},
       "\nFailure allocating minimal extent table, 8192 Bytes.\n"},
      {"NoAttemptWhenTheMapHasMoreRuns",
       2048,
       1024,
       0,
       ERR_NO_MEMORY,
       0,
       {},
       "\nFailure allocating minimal extent table, 0 Bytes.\n"},
      {"TwoBlocksAreTooFew",
       2,
       0,
       0,
       ERR_NO_MEMORY,
       0,
       {},
       "\nFailure allocating minimal extent table, 0 Bytes.\n"},
      {"FourBlocksHoldOneRun", 4, 0, 0, ERR_NONE, 1, {16}, ""},
  };
  for (const CreateCase& k : cases) {
    SCOPED_TRACE(k.name);
    CheckContext* c = Context(k.blocks);
    c->extents.mapRuns = k.mapRuns;
    TestOsClearOutput();
    // Allocations made while setting up the context are already on record, so only the sizes after
    // this point belong to the creation.
    const size_t before = TestOsAllocSizes().size();
    // Armed only now, so that the count starts with the table's own first allocation; 0 arms
    // nothing.
    TestOsFailNth(TestOsOp::kMemAlloc, k.failAllocation);
    EXPECT_EQ(ExtentTableCreate(c), k.status);
    TestOsFailNth(TestOsOp::kMemAlloc, 0);
    const std::vector<uint32_t> sizes = TestOsAllocSizes();
    EXPECT_EQ(std::vector<uint32_t>(sizes.begin() + static_cast<std::ptrdiff_t>(before), sizes.end()),
              k.attempts);
    EXPECT_EQ(TestOsOutput(), k.printed);
    // The last block is recorded even when no table can be had.
    EXPECT_EQ(c->extents.lastBlock, k.blocks - 1);
    // This is the size the failure message prints: the last one asked for, or 0 when no attempt
    // was made.
    EXPECT_EQ(c->extents.lastAttemptBytes, k.attempts.empty() ? 0u : k.attempts.back());
    if (k.status == ERR_NONE) {
      EXPECT_EQ(c->extents.limit, k.limit);
      EXPECT_EQ(c->extents.count, 0u);
      EXPECT_EQ(TableInvariants(c), "");
      EXPECT_EQ(c->runErrors, 0u);
    } else {
      EXPECT_EQ(c->extents.runs, nullptr);
      EXPECT_EQ(c->runErrors, CHK_RUN_EXTENT_TABLE);
    }
  }
}

TEST_F(CheckTableTest, CreatePassesOnTheDeviceStatus) {
  CheckContext* c = Context();
  // A failed geometry query is passed on as it is: unlike a shortage of memory, it prints nothing
  // and sets no run error.
  dev().failNext(DevOp::GetGeometry, ERR_DEVICE_READ);
  EXPECT_EQ(ExtentTableCreate(c), ERR_DEVICE_READ);
  EXPECT_EQ(c->extents.runs, nullptr);
  EXPECT_EQ(c->runErrors, 0u);
  EXPECT_EQ(TestOsOutput(), "");
}

// A device of 2^32 - 1 blocks would want a table of 16 GiB: the first
// attempt is the largest size the allocator can be asked for.
TEST_F(CheckTableTest, CreateAsksNoMoreThanTheAllocatorTakes) {
  CheckContext* c = Context(0xFFFFFFFF);
  c->extents.mapRuns = 0x1FFFFFFE;  // so that a single attempt is made
  // The largest request is 4294967288 bytes, which is 0x1FFFFFFF slots of 8 bytes. The map's
  // 0x1FFFFFFE runs plus the sentinel need exactly that many, so a table a tenth smaller would not
  // do and the first failure is final.
  TestOsFailNth(TestOsOp::kMemAlloc, 1);
  EXPECT_EQ(ExtentTableCreate(c), ERR_NO_MEMORY);
  EXPECT_EQ(TestOsOutput(), "\nFailure allocating minimal extent table, 4294967288 Bytes.\n");
  EXPECT_EQ(c->extents.lastBlock, 0xFFFFFFFEu);
}

TEST_F(CheckTableTest, MisuseIsAssertion) {
  // The operations are lambdas without captures, so they convert to plain function pointers and
  // get their context as an argument.
  struct Case {
    const char* name;
    bool withTable;
    uint32_t line;
    void (*op)(CheckContext*);
  };
  const Case cases[] = {
      {"SecondTable", true, kChkAssertTableExists, [](CheckContext* c) { ExtentTableCreate(c); }},
      {"AddWithoutTable", false, kChkAssertNoTable, [](CheckContext* c) { ExtentTableAdd(c, 1, 1); }},
      {"MarkWithoutList", false, kChkAssertNoList, [](CheckContext* c) { IndexRefListMark(1, c, 1); }},
      {"SecondList", false, kChkAssertListExists,
       [](CheckContext* c) {
         IndexRefListCreate(2, c);
         // The first call succeeds on a context without a list; the second is the one that must
         // assert.
         IndexRefListCreate(2, c);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CheckContext* c = k.withTable ? WithTable() : Context();
    // The simulated system turns an assertion into a thrown TestTerminated, so the line after the
    // operation is reached only if nothing asserted. The line value tells which assertion it was.
    try {
      k.op(c);
      ADD_FAILURE() << "no assertion";
    } catch (const TestTerminated& t) {
      EXPECT_EQ(t.module, "qtchk");
      EXPECT_EQ(t.line, k.line);
    }
  }
}

TEST_F(CheckTableTest, DestroyReleasesTheTable) {
  CheckContext* c = WithTable();
  ASSERT_EQ(ExtentTableAdd(c, 5, 1), ERR_NONE);
  ExtentTableDestroy(c);
  EXPECT_EQ(c->extents.runs, nullptr);
  EXPECT_EQ(ExtentTableContains(c, 5), 0u);
  // Destroying again with no table left must be harmless.
  ExtentTableDestroy(c);
  // A new run may create its table again.
  EXPECT_EQ(ExtentTableCreate(c), ERR_NONE);
}

// The reference list as runs {first, count, expected, remaining}.
struct RefRun {
  uint32_t first;
  uint32_t count;
  // The link count given by the latest mark, or 1 for a number not yet marked; remaining counts
  // the references still to come out of it.
  uint32_t expected;
  uint32_t remaining;
  bool operator==(const RefRun&) const = default;
};

std::ostream& operator<<(std::ostream& os, const RefRun& r) {
  return os << "{" << r.first << ", " << r.count << ", " << r.expected << ", " << r.remaining << "}";
}

// A missing list and an emptied one both give no runs here; ListInvariants tells them apart by
// reporting a missing list.
std::vector<RefRun> RefRuns(const CheckContext* c) {
  std::vector<RefRun> runs;
  if (c->references != nullptr) {
    for (const IndexRefRun* r = c->references->head; r != nullptr; r = r->next) {
      runs.push_back({r->first, r->count, r->expected, r->remaining});
    }
  }
  return runs;
}

// Ascending and disjoint, linked both ways, no empty run, a run of several
// numbers expecting one reference each, the cursor on a run of the list.
std::string ListInvariants(const CheckContext* c) {
  const IndexRefList* list = c->references;
  if (list == nullptr) {
    return "no list";
  }
  // A null cursor is accepted; any other must turn up during the walk, or it points at a run that
  // has left the list.
  bool cursorFound = list->cursor == nullptr;
  const IndexRefRun* prev = nullptr;
  for (const IndexRefRun* r = list->head; r != nullptr; prev = r, r = r->next) {
    if (r->prev != prev) {
      return "run " + std::to_string(r->first) + " badly linked back";
    }
    // A run with nothing remaining should have been unlinked. Numbers share a run only while each
    // awaits a single reference, so a number with a higher link count stands alone.
    if (r->count == 0 || r->remaining == 0 || (r->count > 1 && (r->expected != 1 || r->remaining != 1))) {
      return "run " + std::to_string(r->first) + " malformed";
    }
    // Added in 64 bits so that the end cannot wrap. Unlike extents, runs may touch: {7, 1, 2, 1}
    // is followed directly by {8, 12, 1, 1}.
    if (prev != nullptr && uint64_t{prev->first} + prev->count > r->first) {
      return "run " + std::to_string(r->first) + " out of order";
    }
    cursorFound = cursorFound || r == list->cursor;
  }
  return cursorFound ? "" : "cursor not in the list";
}

TEST_F(CheckTableTest, ListCreateAwaitsNumbersOneToTheEnd) {
  struct Case {
    const char* name;
    uint32_t numbers;
    uint32_t count;
  };
  // The list ends at the map's number of entries minus 1, but not below 4: six entries give 1 to
  // 5, while five, two or none give 1 to 4.
  const Case cases[] = {
      {"EmptyMapStillAwaitsOneToFour", 0, 4},
      {"TwoEntryMapAwaitsOneToFour", 2, 4},
      {"FiveEntries", 5, 4},
      {"SixEntries", 6, 5},
      {"LargeMap", 100000, 99999},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CheckContext* c = Context();
    ASSERT_EQ(IndexRefListCreate(k.numbers, c), ERR_NONE);
    EXPECT_EQ(RefRuns(c), (std::vector<RefRun>{{1, k.count, 1, 1}}));
  }
}

struct MarkStep {
  uint32_t number;
  uint32_t expected;
  CoreStatus status;
};

// The marks are applied in order to one list; left and runErrors describe the state after the last
// of them.
struct MarkCase {
  const char* name;
  std::vector<MarkStep> marks;
  std::vector<RefRun> left;
  uint32_t runErrors;
};

// A map of 20 entries: the list awaits numbers 1 to 19.
TEST_F(CheckTableTest, MarksLeaveTheseRuns) {
  const CoreStatus bad = CHK_ERR_REFERENCE;
  // A mark takes its number out of its run, splitting the run if needed, and counts one reference
  // off. A link count of 2 for 7 leaves {7, 1, 2, 1} between 1 to 6 and 8 to 19. A different link
  // count starts over: 3 leaves two to come, then 2 resets to two and takes one off, leaving one.
  // A link count of 0 is accepted for number 1 alone, where it stands for one reference.
  const std::vector<MarkCase> cases = {
      {"MapInodeWithNoLinkCountOnce",
       {{1, 0, ERR_NONE}, {1, 0, bad}},
       {{2, 18, 1, 1}},
       CHK_RUN_BAD_REFERENCE},
      {"NoLinkCountForAnyOtherIs217", {{7, 0, bad}}, {{1, 19, 1, 1}}, CHK_RUN_BAD_REFERENCE},
      {"SplitInTheMiddle", {{10, 1, ERR_NONE}}, {{1, 9, 1, 1}, {11, 9, 1, 1}}, 0},
      {"FirstOfTheRun", {{1, 1, ERR_NONE}}, {{2, 18, 1, 1}}, 0},
      {"LastOfTheRun", {{19, 1, ERR_NONE}}, {{1, 18, 1, 1}}, 0},
      {"SecondReferenceOfALinkCountOfOneIs217",
       {{5, 1, ERR_NONE}, {5, 1, bad}},
       {{1, 4, 1, 1}, {6, 14, 1, 1}},
       CHK_RUN_BAD_REFERENCE},
      {"LinkCountTwoWaitsForTheSecond", {{7, 2, ERR_NONE}}, {{1, 6, 1, 1}, {7, 1, 2, 1}, {8, 12, 1, 1}}, 0},
      {"LinkCountTwoThirdIs217",
       {{7, 2, ERR_NONE}, {7, 2, ERR_NONE}, {7, 2, bad}},
       {{1, 6, 1, 1}, {8, 12, 1, 1}},
       CHK_RUN_BAD_REFERENCE},
      {"ANewLinkCountRestartsTheCount",
       {{7, 3, ERR_NONE}, {7, 2, ERR_NONE}},
       {{1, 6, 1, 1}, {7, 1, 2, 1}, {8, 12, 1, 1}},
       0},
      {"NeighboursSplitAgain",
       {{7, 1, ERR_NONE}, {8, 1, ERR_NONE}, {6, 1, ERR_NONE}, {12, 1, ERR_NONE}},
       {{1, 5, 1, 1}, {9, 3, 1, 1}, {13, 7, 1, 1}},
       0},
      {"OutsideTheListIs217",
       {{0, 1, bad}, {20, 1, bad}, {0xFFFFFFFF, 1, bad}},
       {{1, 19, 1, 1}},
       CHK_RUN_BAD_REFERENCE},
      {"EveryNumberDownwardsEmptiesTheList",
       {{19, 1, ERR_NONE},
        {18, 1, ERR_NONE},
        {17, 1, ERR_NONE},
        {16, 1, ERR_NONE},
        {15, 1, ERR_NONE},
        {14, 1, ERR_NONE},
        {13, 1, ERR_NONE},
        {12, 1, ERR_NONE},
        {11, 1, ERR_NONE},
        {10, 1, ERR_NONE},
        {9, 1, ERR_NONE},
        {8, 1, ERR_NONE},
        {7, 1, ERR_NONE},
        {6, 1, ERR_NONE},
        {5, 1, ERR_NONE},
        {4, 1, ERR_NONE},
        {3, 1, ERR_NONE},
        {2, 1, ERR_NONE},
        {1, 0, ERR_NONE}},
       {},
       0},
  };
  for (const MarkCase& k : cases) {
    SCOPED_TRACE(k.name);
    CheckContext* c = Context();
    ASSERT_EQ(IndexRefListCreate(20, c), ERR_NONE);
    for (const MarkStep& m : k.marks) {
      EXPECT_EQ(IndexRefListMark(m.number, c, m.expected), m.status) << m.number << " x" << m.expected;
      // A refused mark must also leave the links, the order and the cursor intact.
      EXPECT_EQ(ListInvariants(c), "");
    }
    EXPECT_EQ(RefRuns(c), k.left);
    EXPECT_EQ(c->runErrors, k.runErrors);
  }
}

// Marks in a random order with random link counts, compared with a plain map
// of the references each number still awaits.
TEST_F(CheckTableTest, ListAgreesWithAMapUnderRandomMarks) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    CheckContext* c = Context();
    constexpr uint32_t kNumbers = 200;
    ASSERT_EQ(IndexRefListCreate(kNumbers, c), ERR_NONE);
    std::map<uint32_t, uint32_t> awaiting;  // number -> {expected, remaining} as expected * 1000 + remaining
    for (uint32_t n = 1; n < kNumbers; ++n) {
      // Encodes one expected and one remaining reference, the state of a number in a new list.
      awaiting[n] = 1001;
    }
    std::mt19937 rng(seed);
    for (int i = 0; i < 600; ++i) {
      // Draws 0 to 201 while the list holds 1 to 199, so numbers on both sides of it are tried
      // too.
      const uint32_t number = rng() % (kNumbers + 2);
      // Stays within 1 to 3, because a link count of 0 has a rule of its own for number 1.
      const uint32_t expected = 1 + rng() % 3;
      const auto it = awaiting.find(number);
      const CoreStatus status = IndexRefListMark(number, c, expected);
      // Numbers outside the list and numbers already ticked off are both absent from the model,
      // and the list refuses both in the same way.
      if (it == awaiting.end()) {
        ASSERT_EQ(status, CHK_ERR_REFERENCE) << number;
        continue;
      }
      ASSERT_EQ(status, ERR_NONE) << number;
      uint32_t have = it->second / 1000;
      uint32_t remaining = it->second % 1000;
      // A changed link count restarts the count before this reference is taken off: a new number
      // marked with 3 goes from 1001 to 3002.
      if (have != expected) {
        have = expected;
        remaining = expected;
      }
      if (--remaining == 0) {
        awaiting.erase(it);
      } else {
        it->second = have * 1000 + remaining;
      }
      ASSERT_EQ(ListInvariants(c), "");
    }
    std::map<uint32_t, uint32_t> listed;
    // Runs are spread out to single numbers, so the comparison does not depend on how the list
    // groups them.
    for (const RefRun& r : RefRuns(c)) {
      for (uint32_t n = r.first; n < r.first + r.count; ++n) {
        listed[n] = r.expected * 1000 + r.remaining;
      }
    }
    EXPECT_EQ(listed, awaiting);
  }
}

TEST_F(CheckTableTest, MarkOutOfMemoryChangesNothing) {
  // When the second allocation fails the first has already succeeded, so the unchanged balance
  // shows that it was given back.
  for (uint32_t failing = 1; failing <= 2; ++failing) {
    SCOPED_TRACE("allocation " + std::to_string(failing));
    CheckContext* c = Context();
    ASSERT_EQ(IndexRefListCreate(20, c), ERR_NONE);
    const int64_t balance = TestOsAllocBalance();
    TestOsFailNth(TestOsOp::kMemAlloc, failing);
    // The middle of a run needs two new runs.
    EXPECT_EQ(IndexRefListMark(10, c, 1), ERR_NO_MEMORY);
    TestOsFailNth(TestOsOp::kMemAlloc, 0);
    EXPECT_EQ(TestOsAllocBalance(), balance);
    EXPECT_EQ(RefRuns(c), (std::vector<RefRun>{{1, 19, 1, 1}}));
    EXPECT_EQ(c->runErrors, CHK_RUN_MEMORY);
    // The same mark succeeds once memory is available, so the failed try left the list usable.
    EXPECT_EQ(IndexRefListMark(10, c, 1), ERR_NONE);
  }
}

TEST_F(CheckTableTest, ListCreateOutOfMemoryKeepsNothing) {
  // Creation needs more than one allocation; failing the second checks that the first is released
  // and that no half-built list stays in the context.
  for (uint32_t failing = 1; failing <= 2; ++failing) {
    SCOPED_TRACE("allocation " + std::to_string(failing));
    CheckContext* c = Context();
    const int64_t balance = TestOsAllocBalance();
    TestOsFailNth(TestOsOp::kMemAlloc, failing);
    EXPECT_EQ(IndexRefListCreate(20, c), ERR_NO_MEMORY);
    TestOsFailNth(TestOsOp::kMemAlloc, 0);
    EXPECT_EQ(c->references, nullptr);
    EXPECT_EQ(c->runErrors, CHK_RUN_MEMORY);
    EXPECT_EQ(TestOsAllocBalance(), balance);
  }
}

TEST_F(CheckTableTest, ListDestroyFreesEveryRunAndClearsThePointer) {
  CheckContext* c = Context();
  const int64_t balance = TestOsAllocBalance();
  ASSERT_EQ(IndexRefListCreate(20, c), ERR_NONE);
  ASSERT_EQ(IndexRefListMark(10, c, 2), ERR_NONE);  // three runs
  // Takes the address of the pointer so that it can clear it, which makes the second call below
  // harmless.
  IndexRefListDestroy(&c->references);
  EXPECT_EQ(c->references, nullptr);
  EXPECT_EQ(TestOsAllocBalance(), balance);
  IndexRefListDestroy(&c->references);
}

}  // namespace
