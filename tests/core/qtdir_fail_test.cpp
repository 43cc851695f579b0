// Failures at every step of a directory change, in both core builds: each
// row's insert, remove or emptiness test is run once to count the calls of
// every fail point it makes (block allocations, frees and branches, buffer
// gets and re-keys, inode-map operations), then again from the same state
// for each k with call k failing. Whatever fails, the outcome is one of:
// - a failed insert leaves the directory exactly as before, its size too,
//   both when the entry went inside and when it was appended;
// - a remove either did nothing (a failure before the entry was marked
//   free) or removed the entry, its runs still tiling the directory (a free
//   tail is left only where the cut failed part-way);
// - a failed emptiness test leaves free runs that still tile;
// - or the volume is in its error state and nothing more is committed;
// and after the commit every tree is sound and nothing was written over the
// committed state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/qtdir.h"
#include "core/qtinodcm.h"
#include "core/qtvolume.h"
#include "tests/support/testdir.h"
#include "tests/support/testfail.h"
#include "tests/support/testfile.h"
#include "tests/support/testguard.h"
#include "tests/support/testtree.h"
#include "tests/support/testvolume.h"

namespace {

using Units = std::u16string;

enum class Op { kInsert, kRemove, kEmpty };

struct FailRow {
  const char* name;
  Op op;
  uint32_t entries;             // 32-byte entries made first
  std::vector<uint32_t> removed;  // of them, removed before the operation
  uint32_t insertSize;          // insert: the new entry's size
  uint32_t target;              // remove: the entry removed
  uint32_t freeBytes;           // empty test: a directory of free runs this long instead
  bool committed;               // the directory committed before the operation
};

void PrintTo(const FailRow& row, std::ostream* os) { *os << row.name; }

Units EntryName(uint32_t i) {
  return u"e" + Units(1, static_cast<char16_t>(u'0' + i / 10)) + Units(1, static_cast<char16_t>(u'0' + i % 10));
}

// A name whose entry takes size bytes.
Units NewName(uint32_t size) { return Units((size / 16 - 1) * 7, u'n'); }

// A directory of free runs of 64 bytes (the last one shorter).
std::vector<uint8_t> FreeRuns(uint32_t bytes) {
  std::vector<uint8_t> out;
  while (out.size() < bytes) {
    const auto run = TestDirFreeBytes(std::min<uint32_t>(64, bytes - static_cast<uint32_t>(out.size())));
    out.insert(out.end(), run.begin(), run.end());
  }
  return out;
}

class DirFailTest : public TestOsTest, public ::testing::WithParamInterface<FailRow> {
 protected:
  void SetUp() override {
    TestOsTest::SetUp();
    if (GetParam().committed) {
      TestVolume base;
      ASSERT_NO_FATAL_FAILURE(Build(base));
      ASSERT_EQ(base.Commit(), ERR_NONE);
      ASSERT_EQ(base.Unmount(), ERR_NONE);
      image_ = base.dev().durableImage();
    }
  }

  void Build(TestVolume& tv) {
    const FailRow& row = GetParam();
    tv.Format(512, 4000);
    ASSERT_EQ(tv.OpenAndMount(), ERR_NONE);
    VolumeObject* vol = tv.vol();
    ASSERT_EQ(TestFileCreate(vol, &dir_, kInodeDirectory), ERR_NONE);
    ASSERT_EQ(TestFileCreate(vol, &inode_), ERR_NONE);
    if (row.freeBytes != 0) {
      ASSERT_EQ(TestDirInstall(vol, dir_, FreeRuns(row.freeBytes)), ERR_NONE);
    }
    DirEntryInfo e{};
    for (uint32_t i = 0; i < row.entries; ++i) {
      ASSERT_EQ(TestDirLookup(vol, dir_, EntryName(i), kDirCreate, kDirKindFile, 1, 100 + i, &e), ERR_NONE);
    }
    for (const uint32_t i : row.removed) {
      ASSERT_EQ(TestDirLookup(vol, dir_, EntryName(i), kDirFind, kDirKindFile, 1, 0, &e), ERR_NONE);
      ASSERT_EQ(TestDirRemove(vol, dir_, e.position, e.previous), ERR_NONE);
    }
  }

  void Prepare(TestVolume& tv) {
    if (GetParam().committed) {
      tv.UseImage(image_);
      ASSERT_EQ(tv.OpenAndMount(), ERR_NONE);
    } else {
      ASSERT_NO_FATAL_FAILURE(Build(tv));
    }
  }

  // The state before the operation, read the same way in every run so that
  // each makes the same calls: the runs, the size and, for a remove, the
  // lookup it needs, all outside the counted calls.
  void Start(VolumeObject* vol, std::vector<TestDirRun>* before, uint32_t* sizeBefore) {
    const FailRow& row = GetParam();
    if (row.op == Op::kRemove) {
      ASSERT_EQ(TestDirLookup(vol, dir_, EntryName(row.target), kDirFind, kDirKindFile, 1, 0, &target_), ERR_NONE);
    }
    ASSERT_TRUE(TestCheckDir(vol, dir_, before, true));
    ASSERT_EQ(TestFileSize(vol, dir_, sizeBefore), ERR_NONE);
  }

  CoreStatus Operate(VolumeObject* vol) {
    const FailRow& row = GetParam();
    DirEntryInfo e{};
    switch (row.op) {
      case Op::kInsert:
        return TestDirLookup(vol, dir_, NewName(row.insertSize), kDirCreate, kDirKindFile, 1, inode_, &e);
      case Op::kRemove:
        return TestDirRemove(vol, dir_, target_.position, target_.previous);
      default:
        return TestDirIsEmpty(vol, dir_);
    }
  }

  // Judges a run that returned st without entering the error state.
  void CheckOutcome(VolumeObject* vol, CoreStatus st, const std::vector<TestDirRun>& before, uint32_t sizeBefore) {
    const FailRow& row = GetParam();
    std::vector<TestDirRun> runs;
    uint32_t size = 0;
    ASSERT_EQ(TestFileSize(vol, dir_, &size), ERR_NONE);
    DirEntryInfo e{};
    if (row.op == Op::kInsert) {
      ASSERT_TRUE(TestCheckDir(vol, dir_, &runs));
      const CoreStatus found = TestDirLookup(vol, dir_, NewName(row.insertSize), kDirFind, kDirKindFile, 1, 0, &e);
      EXPECT_EQ(found, st == ERR_NONE ? ERR_NONE : ERR_NOT_FOUND);
      if (st != ERR_NONE) {
        EXPECT_EQ(size, sizeBefore) << "the size is restored";
        EXPECT_EQ(Positions(runs), Positions(before)) << "the runs are as before";
      }
      return;
    }
    ASSERT_TRUE(TestCheckDir(vol, dir_, &runs, true));
    if (row.op == Op::kEmpty) {
      EXPECT_TRUE(st == ERR_NONE ? size == 0 : InUse(runs).empty()) << "size " << size;
      return;
    }
    const CoreStatus found = TestDirLookup(vol, dir_, EntryName(row.target), kDirFind, kDirKindFile, 1, 0, &e);
    EXPECT_EQ(found, st == ERR_NONE ? ERR_NOT_FOUND : ERR_NONE);
    std::vector<std::vector<uint32_t>> kept = InUse(before);
    if (st == ERR_NONE) {
      std::erase_if(kept, [&](const auto& r) { return r[0] == target_.position; });
    } else {
      EXPECT_EQ(Positions(runs), Positions(before)) << "nothing changed";
    }
    EXPECT_EQ(InUse(runs), kept) << "every other entry stays where it was";
  }

  // The runs, and of the entries their flags and inodes (a free run keeps
  // whatever else its header held).
  static std::vector<std::vector<uint32_t>> Positions(const std::vector<TestDirRun>& runs) {
    std::vector<std::vector<uint32_t>> out;
    for (const TestDirRun& r : runs) {
      out.push_back({r.position, r.length, r.flags, r.inUse() ? r.inode : 0});
    }
    return out;
  }
  static std::vector<std::vector<uint32_t>> InUse(const std::vector<TestDirRun>& runs) {
    std::vector<std::vector<uint32_t>> out;
    for (const TestDirRun& r : runs) {
      if (r.inUse()) {
        out.push_back({r.position, r.length, r.inode});
      }
    }
    return out;
  }

  DevImage image_;
  uint32_t dir_ = 0;
  uint32_t inode_ = 0;
  DirEntryInfo target_{};
};

TEST_P(DirFailTest, EveryStepThatFailsIsUndoneOrLeftToTheErrorState) {
  uint32_t calls = 0;
  {
    TestVolume tv;
    ASSERT_NO_FATAL_FAILURE(Prepare(tv));
    std::vector<TestDirRun> before;
    uint32_t sizeBefore = 0;
    ASSERT_NO_FATAL_FAILURE(Start(tv.vol(), &before, &sizeBefore));
    TestFailPoints fail;
    ASSERT_EQ(Operate(tv.vol()), ERR_NONE);
    calls = fail.calls();
    ASSERT_TRUE(TestCheckDir(tv.vol(), dir_));
  }
  ASSERT_GT(calls, 0u);
  for (uint32_t k = 1; k <= calls; ++k) {
    SCOPED_TRACE("call " + std::to_string(k) + " of " + std::to_string(calls) + " fails");
    TestVolume tv;
    ASSERT_NO_FATAL_FAILURE(Prepare(tv));
    VolumeObject* vol = tv.vol();
    std::vector<TestDirRun> before;
    uint32_t sizeBefore = 0;
    ASSERT_NO_FATAL_FAILURE(Start(vol, &before, &sizeBefore));
    CommittedGuard guard(tv.dev());
    if (GetParam().committed) {
      guard.Arm();
    }
    TestFailPoints fail;
    fail.FailAt(k);
    const CoreStatus st = Operate(vol);
    fail.Disarm();
    ASSERT_TRUE(fail.fired());
    if (vol->errorState != 0) {
      EXPECT_EQ(tv.Commit(), ERR_READ_ONLY);
      EXPECT_EQ(guard.violations(), 0u);
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(CheckOutcome(vol, st, before, sizeBefore))
        << "status " << st << " at fail point " << fail.firedPoint();
    ASSERT_EQ(tv.Commit(), ERR_NONE);
    EXPECT_EQ(guard.violations(), 0u);
    ASSERT_TRUE(TestCheckCommittedTrees(tv.dev().durableImage()));
  }
  RecordProperty("calls", static_cast<int>(calls));
}

// 14 entries fill the inline capacity of 448 bytes; 31 end at 992, the
// last slot of the second block.
const FailRow kRows[] = {
    {"AppendInline", Op::kInsert, 2, {}, 48, 0, 0, true},
    {"AppendInlineSameTransaction", Op::kInsert, 2, {}, 48, 0, 0, false},
    {"AppendRaisesToDepth1", Op::kInsert, 14, {}, 32, 0, 0, true},
    {"AppendAtDepth1", Op::kInsert, 20, {}, 48, 0, 0, true},
    {"AppendIntoANewBlock", Op::kInsert, 31, {}, 48, 0, 0, true},
    {"InsideWithRemainder", Op::kInsert, 4, {1, 2}, 48, 0, 0, true},
    {"InsideExactFit", Op::kInsert, 4, {1}, 32, 0, 0, true},
    {"InsideAtDepth1", Op::kInsert, 20, {3, 4}, 48, 0, 0, true},
    {"InsideAtDepth1SameTransaction", Op::kInsert, 20, {3, 4}, 48, 0, 0, false},
    {"RemoveNoMerge", Op::kRemove, 5, {}, 0, 2, 0, true},
    {"RemoveMergeBothSides", Op::kRemove, 5, {1, 3}, 0, 2, 0, true},
    {"RemoveMergeAtDepth1", Op::kRemove, 20, {9, 11}, 0, 10, 0, true},
    {"RemoveTailCutInline", Op::kRemove, 5, {3}, 0, 4, 0, true},
    {"RemoveTailCutBackToInline", Op::kRemove, 20, {14, 15, 16, 17, 18}, 0, 19, 0, true},
    {"RemoveTailCutFreesABlock", Op::kRemove, 40, {32, 33, 34, 35, 36, 37, 38}, 0, 39, 0, true},
    {"RemoveTailCutSameTransaction", Op::kRemove, 40, {32, 33, 34, 35, 36, 37, 38}, 0, 39, 0, false},
    {"EmptyTestCutsInline", Op::kEmpty, 0, {}, 0, 0, 128, true},
    {"EmptyTestCutsFromDepth1", Op::kEmpty, 0, {}, 0, 0, 1088, true},
};

INSTANTIATE_TEST_SUITE_P(Rows, DirFailTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
