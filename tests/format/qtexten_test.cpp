// The extent list: insert sequences with the runs and statuses they leave,
// the list's invariants after every step, a differential run against a plain
// set, growth and its refusal, and expansion into block numbers.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/testos.h"
#include "tools/format/qtexten.h"

namespace {

// Holds the one list a test works on. The fixture owns it: the pointer Make returns is borrowed
// and dies at the next Make or at TearDown, so a test must not destroy it itself.
class ExtentListTest : public TestOsTest {
 protected:
  void TearDown() override {
    ExtListDestroy(list_);
    list_ = nullptr;
    TestOsTest::TearDown();
  }
  // Replaces the previous list, so a loop can ask for a fresh one on each pass. A run takes 8
  // bytes, so the default 160 bytes give a capacity of 20 runs.
  ExtentList* Make(uint32_t bytes = 160, uint32_t growable = 1) {
    ExtListDestroy(list_);
    list_ = nullptr;
    // A fatal ASSERT needs a function returning void, so this is an EXPECT. Because list_ was
    // nulled first, a failed create can't hand back the destroyed list.
    EXPECT_EQ(ExtListCreate(&list_, bytes, growable), ERR_NONE);
    return list_;
  }
  ExtentList* list_ = nullptr;
};

struct Span {
  uint32_t start;
  uint32_t length;
  bool operator==(const Span&) const = default;
};

// Copies the runs in use, so a snapshot taken before an insert stays comparable after the list has
// changed or grown. Slots from runCount up to capacity are not read.
std::vector<Span> Runs(const ExtentList* list) {
  std::vector<Span> runs;
  for (uint32_t i = 0; i < list->runCount; ++i) {
    runs.push_back({list->runs[i].start, list->runs[i].length});
  }
  return runs;
}

// Sorted, non-overlapping, non-touching, every run at least one block, total
// the sum of the lengths, within capacity.
std::string Invariants(const ExtentList* list) {
  // Summed in 64 bits, so lengths adding up past 2^32 can't wrap round to a matching total.
  uint64_t sum = 0;
  // Checked before the loop, which would otherwise read runs beyond the capacity.
  if (list->runCount > list->capacity) {
    return "more runs than capacity";
  }
  for (uint32_t i = 0; i < list->runCount; ++i) {
    const ExtentRun& r = list->runs[i];
    if (r.length == 0) {
      return "empty run " + std::to_string(i);
    }
    if (i > 0) {
      const ExtentRun& p = list->runs[i - 1];
      // The end is computed in 64 bits: a run of 16 at 0xFFFFFFF0 ends at 2^32, which would wrap
      // to 0 and pass as lying before its successor. Equality fails too, since {10, 5} followed by
      // {15, 5} should have become {10, 10}.
      if (uint64_t{p.start} + p.length >= r.start) {
        return "runs " + std::to_string(i - 1) + " and " + std::to_string(i) + " overlap or touch";
      }
    }
    sum += r.length;
  }
  // An empty string means every rule holds; otherwise the text names the first one broken.
  return sum == list->total ? "" : "total " + std::to_string(list->total) + " != " + std::to_string(sum);
}

struct InsertStep {
  uint32_t start;
  uint32_t length;
  CoreStatus status;
};

// runs is the state after the last step. Where that step is refused, it equals the state before
// it, which shows that a refusal changes nothing.
struct InsertCase {
  const char* name;
  std::vector<InsertStep> steps;
  std::vector<Span> runs;
};

TEST_F(ExtentListTest, InsertSequencesLeaveTheseRuns) {
  // The overlap rows miss by a single block: {14, 3} shares only block 14 with {10, 5}, and {8, 3}
  // only block 10. In the last row block 0xFFFFFFFF is free, but taking it would bring the total
  // to 2^32, one more than 32 bits hold.
  const std::vector<InsertCase> cases = {
      {"AdjacentAfterMerges", {{10, 5, ERR_NONE}, {15, 5, ERR_NONE}}, {{10, 10}}},
      {"AdjacentBeforeMergesToo", {{10, 5, ERR_NONE}, {15, 5, ERR_NONE}, {5, 5, ERR_NONE}}, {{5, 15}}},
      {"InsideAnExistingRunIs10", {{10, 5, ERR_NONE}, {12, 1, ERR_ACCESS}}, {{10, 5}}},
      {"SeparateRunsStaySorted", {{20, 1, ERR_NONE}, {10, 1, ERR_NONE}, {15, 1, ERR_NONE}},
       {{10, 1}, {15, 1}, {20, 1}}},
      {"FillingAGapMergesBothSides",
       {{20, 1, ERR_NONE}, {10, 1, ERR_NONE}, {15, 1, ERR_NONE}, {11, 4, ERR_NONE}},
       {{10, 6}, {20, 1}}},
      {"ExactGapMergesThreeIntoOne", {{0, 3, ERR_NONE}, {5, 3, ERR_NONE}, {3, 2, ERR_NONE}}, {{0, 8}}},
      {"BeforeTheFirstRun", {{100, 5, ERR_NONE}, {1, 2, ERR_NONE}}, {{1, 2}, {100, 5}}},
      {"AfterTheLastRun", {{100, 5, ERR_NONE}, {200, 2, ERR_NONE}}, {{100, 5}, {200, 2}}},
      {"ExactDuplicateIs10", {{7, 3, ERR_NONE}, {7, 3, ERR_ACCESS}}, {{7, 3}}},
      {"SameStartLongerIs10", {{7, 3, ERR_NONE}, {7, 1, ERR_ACCESS}}, {{7, 3}}},
      {"OverlapsTheStartOfTheNextIs10", {{10, 5, ERR_NONE}, {8, 3, ERR_ACCESS}}, {{10, 5}}},
      {"OverlapsTheEndOfThePreviousIs10", {{10, 5, ERR_NONE}, {14, 3, ERR_ACCESS}}, {{10, 5}}},
      {"SpansAWholeRunIs10", {{10, 5, ERR_NONE}, {9, 7, ERR_ACCESS}}, {{10, 5}}},
      {"ZeroLengthIs10", {{4, 0, ERR_ACCESS}}, {}},
      {"WrapPast2To32Is10", {{0xFFFFFFFF, 2, ERR_ACCESS}}, {}},
      {"LastBlockOfTheSpaceIsFine", {{0xFFFFFFFF, 1, ERR_NONE}}, {{0xFFFFFFFF, 1}}},
      {"MergeUpToTheLastBlock", {{0xFFFFFFF0, 15, ERR_NONE}, {0xFFFFFFFF, 1, ERR_NONE}},
       {{0xFFFFFFF0, 16}}},
      {"TotalPast2To32Minus1Is10", {{0, 0xFFFFFFFF, ERR_NONE}, {0xFFFFFFFF, 1, ERR_ACCESS}},
       {{0, 0xFFFFFFFF}}},
  };
  for (const InsertCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExtentList* list = Make();
    for (const InsertStep& s : c.steps) {
      EXPECT_EQ(ExtListInsert(list, s.start, s.length), s.status) << "{" << s.start << ", " << s.length << "}";
      // Checked after refused steps as well as accepted ones.
      EXPECT_EQ(Invariants(list), "");
    }
    EXPECT_EQ(Runs(list), c.runs);
    EXPECT_EQ(list->tag, kSigExte);
  }
}

TEST_F(ExtentListTest, CreateRefusesWith25) {
  // A local list, not the fixture's, because this test checks the allocation balance and destroys
  // the list itself.
  ExtentList* list = nullptr;
  EXPECT_EQ(ExtListCreate(nullptr, 160, 1), ERR_BAD_VOLUME);
  // 7 bytes are one short of a single run.
  EXPECT_EQ(ExtListCreate(&list, 7, 1), ERR_BAD_VOLUME);
  EXPECT_EQ(list, nullptr);
  TestOsFailNth(TestOsOp::kMemAlloc, 1);
  EXPECT_EQ(ExtListCreate(&list, 160, 1), ERR_BAD_VOLUME);
  // Creating takes more than one allocation. When the second fails the first must be given back,
  // which the zero balance below confirms.
  TestOsFailNth(TestOsOp::kMemAlloc, 2);
  EXPECT_EQ(ExtListCreate(&list, 160, 1), ERR_BAD_VOLUME);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(TestOsAllocBalance(), 0);
  // Sizes are whole runs: 15 bytes hold one.
  ASSERT_EQ(ExtListCreate(&list, 15, 0), ERR_NONE);
  EXPECT_EQ(list->capacity, 1u);
  EXPECT_EQ(ExtListDestroy(list), ERR_NONE);
  EXPECT_EQ(ExtListDestroy(nullptr), ERR_NONE);
}

TEST_F(ExtentListTest, TheTwentyFirstRunGrowsTheListOrIsRefused) {
  for (const uint32_t growable : {1u, 0u}) {
    SCOPED_TRACE(growable != 0 ? "growable" : "fixed");
    ExtentList* list = Make(160, growable);
    EXPECT_EQ(list->capacity, 20u);
    // Starts 0, 10, up to 190 never touch, so each insert takes a run of its own and the list ends
    // exactly full.
    for (uint32_t i = 0; i < 20; ++i) {
      ASSERT_EQ(ExtListInsert(list, 10 * i, 1), ERR_NONE);
    }
    // A merge needs no new run, even when the list is full.
    EXPECT_EQ(ExtListInsert(list, 1, 1), ERR_NONE);
    const std::vector<Span> before = Runs(list);
    EXPECT_EQ(ExtListInsert(list, 500, 1), growable != 0 ? ERR_NONE : ERR_EXTENTS_FULL);
    // Growth adds the initial capacity again: 20 becomes 40.
    EXPECT_EQ(list->capacity, growable != 0 ? 40u : 20u);
    EXPECT_EQ(list->runCount, growable != 0 ? 21u : 20u);
    if (growable == 0) {
      EXPECT_EQ(Runs(list), before);
    }
    EXPECT_EQ(Invariants(list), "");
  }
}

TEST_F(ExtentListTest, GrowthInTheMiddleKeepsOrderAndAFailedGrowthChangesNothing) {
  ExtentList* list = Make(16, 1);  // two runs, growing by two
  ASSERT_EQ(ExtListInsert(list, 10, 1), ERR_NONE);
  ASSERT_EQ(ExtListInsert(list, 30, 1), ERR_NONE);
  const std::vector<Span> before = Runs(list);
  // Both runs are taken and 20 touches neither 10 nor 30, so the insert has to allocate. The same
  // insert succeeds below once the injected failure is spent.
  TestOsFailNth(TestOsOp::kMemAlloc, 1);
  EXPECT_EQ(ExtListInsert(list, 20, 1), ERR_NO_MEMORY);
  EXPECT_EQ(Runs(list), before);
  EXPECT_EQ(list->capacity, 2u);
  EXPECT_EQ(list->total, 2u);
  EXPECT_EQ(ExtListInsert(list, 20, 1), ERR_NONE);
  EXPECT_EQ(Runs(list), (std::vector<Span>{{10, 1}, {20, 1}, {30, 1}}));
  EXPECT_EQ(list->capacity, 4u);
}

TEST_F(ExtentListTest, GetBlocksWritesFromSkip) {
  ExtentList* list = Make();
  ASSERT_EQ(ExtListInsert(list, 3, 2), ERR_NONE);
  ASSERT_EQ(ExtListInsert(list, 10, 3), ERR_NONE);
  struct Case {
    const char* name;
    uint32_t skip;
    uint32_t n;
    uint32_t result;
    std::vector<uint32_t> blocks;
  };
  // skip counts blocks, not runs: over 3, 4, 10, 11, 12, a skip of 1 drops block 3. A request
  // beyond the total is refused whole: skip 3 leaves two blocks, so asking for three answers 0 and
  // writes nothing.
  const std::vector<Case> cases = {
      {"AcrossTwoRuns", 1, 3, 1, {4, 10, 11}},
      {"All", 0, 5, 1, {3, 4, 10, 11, 12}},
      {"LastOne", 4, 1, 1, {12}},
      {"InsideTheSecondRun", 3, 2, 1, {11, 12}},
      {"NoneFromInside", 2, 0, 1, {}},
      {"SkipAtTheTotal", 5, 1, 0, {}},
      {"MoreThanFollow", 3, 3, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Eight slots for at most five blocks, so the slot after the expected ones exists in every
    // case and shows a stray write.
    std::vector<uint32_t> out(8, 0xEEEEEEEE);
    EXPECT_EQ(ExtListGetBlocks(list, out.data(), c.skip, c.n), c.result);
    const std::vector<uint32_t> written(out.begin(), out.begin() + c.blocks.size());
    EXPECT_EQ(written, c.blocks);
    EXPECT_EQ(out[c.blocks.size()], 0xEEEEEEEEu) << "written past n";
  }
  uint32_t one = 0;
  EXPECT_EQ(ExtListGetBlocks(nullptr, &one, 0, 1), 0u);
}

TEST_F(ExtentListTest, NullListAnswersEmpty) {
  EXPECT_EQ(ExtListTotal(nullptr), 0u);
  EXPECT_EQ(ExtListContains(nullptr, 0), 0u);
}

// Random inserts against a plain set: every accepted or refused insert, every
// membership and every expansion must agree.
TEST_F(ExtentListTest, AgreesWithAPlainSet) {
  // Fixed seeds make a failing sequence repeatable.
  for (const uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // Only three runs to start with, so the inserts soon force growth.
    ExtentList* list = Make(24, 1);
    std::set<uint32_t> model;
    const uint32_t space = 600;
    for (int step = 0; step < 400; ++step) {
      const uint32_t start = rng() % space;
      const uint32_t length = 1 + rng() % 6;
      bool free = true;
      for (uint32_t b = start; b < start + length; ++b) {
        // One shared block is enough to refuse the whole insert, and the model then stays as it
        // was.
        free = free && model.count(b) == 0;
      }
      const CoreStatus st = ExtListInsert(list, start, length);
      ASSERT_EQ(st, free ? ERR_NONE : ERR_ACCESS) << "{" << start << ", " << length << "}";
      if (free) {
        for (uint32_t b = start; b < start + length; ++b) {
          model.insert(b);
        }
      }
      ASSERT_EQ(Invariants(list), "");
      ASSERT_EQ(ExtListTotal(list), model.size());
    }
    // The highest block an insert can reach is 599 + 5 = 604, so going up to 609 also asks about
    // blocks never inserted.
    for (uint32_t b = 0; b < space + 10; ++b) {
      ASSERT_EQ(ExtListContains(list, b), model.count(b)) << b;
    }
    // The set iterates in ascending order, the order in which the list expands its runs.
    const std::vector<uint32_t> all(model.begin(), model.end());
    for (int probe = 0; probe < 200; ++probe) {
      // The first insert meets an empty list and is accepted, so all is not empty and the modulo
      // is valid. n runs from 0 to exactly what follows skip, so each request can be met.
      const auto skip = static_cast<uint32_t>(rng() % all.size());
      const auto n = static_cast<uint32_t>(rng() % (all.size() - skip + 1));
      // The extra element gives the call a real buffer even when n is 0; resize drops it before
      // the comparison.
      std::vector<uint32_t> out(n + 1, 0);
      ASSERT_EQ(ExtListGetBlocks(list, out.data(), skip, n), 1u);
      out.resize(n);
      ASSERT_EQ(out, std::vector<uint32_t>(all.begin() + skip, all.begin() + skip + n));
    }
  }
}

}  // namespace
