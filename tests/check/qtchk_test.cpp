// The checker's run record and shared services: every line of the error
// summary alone and all of them in order, the lines that carry values, the
// percentage display through its phases and at the threshold where its
// arithmetic changes, the verbose print, and freeing a context that still
// holds everything a run allocates.
#include "tools/check/qtchk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/vslmem.h"
#include "tests/support/testos.h"

namespace {

// Makes the context on first use and frees it after the test, so a test that stops at a failed
// assertion does not leave it behind.
class CheckContextTest : public TestOsTest {
 protected:
  // The context is released while the base fixture is still set up. A test that never asked for
  // one passes null, which CheckContextFree accepts.
  void TearDown() override {
    CheckContextFree(context_);
    context_ = nullptr;
    TestOsTest::TearDown();
  }
  // Repeated calls within a test give the same context, so its state carries over from one check
  // to the next unless the test resets it.
  CheckContext* Context() {
    if (context_ == nullptr) {
      context_ = CheckContextCreate();
    }
    return context_;
  }
  CheckContext* context_ = nullptr;
};

// Names the error word a row's bit belongs to: kMd is metadataErrors, kRun is runErrors. The same
// bit value occurs in both, for example 0x1, so a bit alone does not identify a line.
enum Word { kMd, kRun };

struct SummaryRow {
  const char* name;
  Word word;
  uint32_t bit;
  const char* line;
};

// Every flag and its line, in the order the summary prints them. The lines
// with values are written for: found layout 268, block size 131072, and a
// lost block as the first difference of the allocation map.
const std::vector<SummaryRow>& SummaryRows() {
  // The order of the rows is itself under test and is not the numeric order of the bits: 0x800000
  // comes first, and rows of the two words are mixed. A new line of the summary has to be inserted
  // where it is printed.
  static const std::vector<SummaryRow> rows = {
      {"Layout", kMd, 0x800000,
       "Incompatible volume layout version. Found v0x00000001.0C. Expected v0x00000001.0B.\n"},
      {"VersionRequest", kRun, 0x1, "Unable to access volume.  qntcheck not installed.\n"},
      {"Memory", kRun, 0x2, "Unable to allocate memory.\n"},
      {"ExtentTable", kRun, 0x4, "Unable to allocate in-memory allocation map.\n"},
      {"Transaction", kRun, 0x10, "Failure attempting transaction point.\n"},
      {"Unreached", kRun, 0x100, "Stranded Index blocks.\n"},
      {"BadReference", kRun, 0x200, "Duplicate/Invalid Index references.\n"},
      {"StrandedMeta", kMd, 0x40000000, "Located Stranded Meta Block(s) in Index.\n"},
      {"MasterRead", kMd, 0x1, "Unable to read Master Block.\n"},
      {"Master", kMd, 0x2, "Invalid Master Block Encountered.\n"},
      {"MetarootRead", kMd, 0x4, "Unable to read Meta Root.\n"},
      {"Metaroot", kMd, 0x8, "Invalid Meta Root Encountered.\n"},
      {"MapRead", kMd, 0x10, "Unable to read Allocation Map.\n"},
      {"Map", kMd, 0x20, "Invalid Allocation Map Encountered.\n"},
      {"IndexFile", kMd, 0x200, "Invalid Index File Handle (unable to access) Encountered.\n"},
      {"InodeRead", kMd, 0x1000, "Unable to read Inode Meta Block.\n"},
      {"InodeSignature", kMd, 0x2000, "Invalid Inode Meta Block Encountered.\n"},
      {"IndexNumber", kMd, 0x4000, "Invalid Meta Block Index Number Encountered.\n"},
      {"FileSize", kMd, 0x8000, "Invalid File size Encountered.\n"},
      {"EntryNotUnused", kMd, 0x10000, "Invalid Entry (Expected Unused) in Inode Meta Block Encountered.\n"},
      {"IndexAddress", kMd, 0x20000000, "Invalid Block Address in Index Encountered.\n"},
      {"Geometry", kMd, 0x20000, "Invalid volume geometry Encountered.\n"},
      {"DataDuplicate", kMd, 0x80000, "Invalid Data Block Duplicate Address Encountered.\n"},
      {"DataAddress", kMd, 0x40000, "Invalid Data Block Address Encountered.\n"},
      {"Nesting", kMd, 0x80, "Invalid Directory Nesting Encountered.\n"},
      {"MetaDuplicate", kMd, 0x100000, "Invalid Meta Block Duplicate Address Encountered.\n"},
      {"BlockCount", kMd, 0x400000, "Invalid Inode Data Block Count Encountered.\n"},
      {"MapDiffers", kMd, 0x1000000, "Lost Block(s) found in allocation map.\n"},
      {"PastEnd", kMd, 0x8000000, "Invalid allocation in last Imap (beyond end of volume) Encountered.\n"},
      {"BlockSizeSmall", kMd, 0x2000000, "Invalid Block Size Encountered.\n"},
      {"WrongNumber", kMd, 0x10000000, "Invalid Inode Meta Block with wrong index reference Encountered.\n"},
      {"BlockSizeLarge", kMd, 0x4000000,
       "Block size reported is 131072. Checker built for 65536 byte blocks or smaller.\n"},
  };
  return rows;
}

// The values the lines with values print.
void SetSummaryValues(CheckContext* c) {
  // 268 is 0x010C. The line prints the part above the low byte as eight digits and the low byte as
  // two, which gives 00000001.0C.
  c->foundLayoutVersion = 268;
  // Twice the 65536 the line names as the largest block size.
  c->geometry.unitSize = 131072;
  c->mapDifference = kChkDifferenceLost;
}

// Both words are overwritten and the output is cleared, so calls on one context do not mix. The
// values behind the lines are left alone and must be set before.
std::string Summary(CheckContext* c, uint32_t metadata, uint32_t run) {
  c->metadataErrors = metadata;
  c->runErrors = run;
  TestOsClearOutput();
  PrintErrorSummary(c);
  return TestOsOutput();
}

TEST_F(CheckContextTest, EachFlagPrintsItsLine) {
  CheckContext* c = Context();
  SetSummaryValues(c);
  for (const SummaryRow& row : SummaryRows()) {
    SCOPED_TRACE(row.name);
    // The word the row does not belong to is zero, so a line printed from the wrong word shows up
    // as an extra or a missing one.
    const std::string out = Summary(c, row.word == kMd ? row.bit : 0, row.word == kRun ? row.bit : 0);
    EXPECT_EQ(out, std::string("\nErrors Detected:\n") + row.line);
  }
}

TEST_F(CheckContextTest, AllFlagsPrintEveryLineInOrder) {
  CheckContext* c = Context();
  SetSummaryValues(c);
  uint32_t metadata = 0;
  uint32_t run = 0;
  std::string expected = "\nErrors Detected:\n";
  for (const SummaryRow& row : SummaryRows()) {
    (row.word == kMd ? metadata : run) |= row.bit;
    // The expected text grows in table order while the bits are gathered without any order, so the
    // comparison shows that the printing order is the summary's own.
    expected += row.line;
  }
  // Guards the table itself: the comparison with all bits set below would otherwise be the only
  // sign of a row left out.
  ASSERT_EQ(SummaryRows().size(), 32u);
  EXPECT_EQ(Summary(c, metadata, run), expected);
  // Bits without a line add nothing: every other bit of both words set too.
  EXPECT_EQ(Summary(c, 0xFFFFFFFF, 0xFFFFFFFF), expected);
}

// The lines whose text depends on the run.
TEST_F(CheckContextTest, LinesWithValues) {
  struct Case {
    const char* name;
    uint32_t layout;
    uint32_t blockSize;
    int32_t difference;
    uint32_t metadata;
    const char* line;
  };
  // 0x0312 has different high and low bytes, so swapping them would show: 3 goes before the dot
  // and 12 after it. The two difference cases share one bit and differ only in the value that
  // selects the text.
  const Case cases[] = {
      {"LayoutHighAndLowByte", 0x0312, 0, 0, 0x800000,
       "Incompatible volume layout version. Found v0x00000003.12. Expected v0x00000001.0B.\n"},
      {"LayoutZero", 0, 0, 0, 0x800000,
       "Incompatible volume layout version. Found v0x00000000.00. Expected v0x00000001.0B.\n"},
      {"FirstDifferenceMissing", 0, 0, kChkDifferenceMissing, 0x1000000,
       "Block(s) in use not in allocation map.\n"},
      {"FirstDifferenceLost", 0, 0, kChkDifferenceLost, 0x1000000,
       "Lost Block(s) found in allocation map.\n"},
      {"BlockSizeLargest", 0, 0xFFFFFFFF, 0, 0x4000000,
       "Block size reported is 4294967295. Checker built for 65536 byte blocks or smaller.\n"},
  };
  CheckContext* c = Context();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // All three values are set for every case, also those its line does not use, so nothing is
    // left over from the case before.
    c->foundLayoutVersion = k.layout;
    c->geometry.unitSize = k.blockSize;
    c->mapDifference = k.difference;
    EXPECT_EQ(Summary(c, k.metadata, 0), std::string("\nErrors Detected:\n") + k.line);
  }
}

// In the cases below, the call that opens a phase gives its start, end and total. The calls after
// it pass zeros for these and only a step.
struct ProgressCall {
  uint32_t start;
  uint32_t end;
  uint32_t total;
  uint32_t step;
  const char* printed;  // what this call prints
};

// The calls of one case share the progress state and must run in order.
struct ProgressCase {
  const char* name;
  std::vector<ProgressCall> calls;
};

TEST_F(CheckContextTest, ProgressPrintsPercentThenBackspaces) {
  // The percentage is the start plus the span times units done over the total, rounded down, and
  // prints only when it changes. In a span of 80 to 90 with 10 units, 5 done give 85 and 9 give
  // 89. At a total of 42949672 the expected values follow from dividing by a hundredth of the
  // total: 42949671 / 429496 is 100, where the exact quotient would be 99. As many backspaces
  // follow as there are digits, so the next number overwrites the last.
  const std::vector<ProgressCase> cases = {
      {"PhaseWithoutUnitsPrintsItsStart", {{0, 4, 0, 0, "0\b"}, {0, 0, 0, 0, "0\b"}}},
      {"UnitsMoveThePercent",
       {{0, 100, 200, 0, "0\b"},
        {0, 0, 0, 1, ""},
        {0, 0, 0, 1, "1\b"},
        {0, 0, 0, 98, "50\b\b"},
        {0, 0, 0, 0, ""},
        {0, 0, 0, 100, "100\b\b\b"}}},
      {"PercentWithinTheSpan", {{80, 90, 10, 0, "80\b\b"}, {0, 0, 0, 5, "85\b\b"}, {0, 0, 0, 4, "89\b\b"}}},
      {"StepPastTheTotalEndsThePhase",
       {{5, 79, 6, 0, "5\b"}, {0, 0, 0, 0xFFFFFFFF, "79\b\b"}, {0, 0, 0, 1, ""}}},
      {"ExactArithmeticBelowTheThreshold", {{0, 100, 42949671, 0, "0\b"}, {0, 0, 0, 42949670, "99\b\b"}}},
      {"ScaledArithmeticFromTheThreshold", {{0, 100, 42949672, 0, "0\b"}, {0, 0, 0, 42949671, "100\b\b\b"}}},
      {"LargestTotal",
       {{0, 100, 0xFFFFFFFF, 0, "0\b"}, {0, 0, 0, 2147483599, "49\b\b"}, {0, 0, 0, 1, "50\b\b"}}},
      {"StartAboveEndPrintsNothing", {{60, 40, 10, 0, ""}, {0, 0, 0, 5, ""}}},
      {"NewPhaseRestarts",
       {{0, 100, 4, 0, "0\b"}, {0, 0, 0, 4, "100\b\b\b"}, {91, 100, 2, 0, "91\b\b"}, {0, 0, 0, 1, "95\b\b"}}},
  };
  CheckContext* c = Context();
  for (const ProgressCase& k : cases) {
    SCOPED_TRACE(k.name);
    // Without the reset, a case would start with the units and the last printed percentage of the
    // one before.
    c->progress = CheckProgressState{};
    c->progressOn = 1;
    for (size_t i = 0; i < k.calls.size(); ++i) {
      const ProgressCall& call = k.calls[i];
      TestOsClearOutput();
      CheckProgress(c, call.start, call.end, call.total, call.step);
      EXPECT_EQ(TestOsOutput(), call.printed) << "call " << i;
    }
  }
}

TEST_F(CheckContextTest, ProgressOffPrintsNothing) {
  // The context is used as created, so this also shows that the display is off until it is
  // switched on.
  CheckContext* c = Context();
  CheckProgress(c, 0, 100, 10, 0);
  CheckProgress(c, 0, 0, 0, 5);
  CheckProgress(c, 101, 0, 0, 0);  // not even the start is checked
  EXPECT_EQ(TestOsOutput(), "");
}

TEST_F(CheckContextTest, ProgressStartAbove100IsAssertion) {
  CheckContext* c = Context();
  c->progressOn = 1;
  // In these tests an assertion ends in a TestTerminated exception that carries the module and
  // line, so the process lives on to check them. FAIL is reached only when the call returns
  // normally.
  try {
    CheckProgress(c, 101, 110, 0, 0);
    FAIL() << "no assertion";
  } catch (const TestTerminated& t) {
    EXPECT_EQ(t.module, "qtchk");
    EXPECT_EQ(t.line, kChkAssertProgressStart);
  }
}

TEST_F(CheckContextTest, AssertionLinesEndProgramsDistinctly) {
  const uint32_t lines[] = {kChkAssertProgressStart, kChkAssertTableExists, kChkAssertNoTable,
                            kChkAssertListExists,    kChkAssertNoList,      kChkAssertTreeLevel};
  std::vector<uint32_t> seen;
  for (uint32_t line : lines) {
    const uint32_t status = line & 0xFF;
    EXPECT_NE(status, 0u) << line;
    // Not a status the checker ends with for a reason of its own.
    EXPECT_TRUE(status > 217 && status != 255) << line;
    for (uint32_t other : seen) {
      EXPECT_NE(status, other) << line;
    }
    seen.push_back(status);
  }
}

TEST_F(CheckContextTest, VerbosePrintOnlyWithTheVerboseFlag) {
  CheckContext* c = Context();
  // Another flag is set first, to show that the verbose bit decides and not merely that some flag
  // is present.
  c->runFlags = CHK_FLAG_INDEX_REPORT;
  EXPECT_EQ(CheckVerbosePrint(c, "Reserved: Master Block @ %lX.\n", 0u), 0);
  EXPECT_EQ(TestOsOutput(), "");
  c->runFlags = CHK_FLAG_VERBOSE;
  const std::string line = "Reserved: Master Block @ 0x00000000.\n";
  // The return value is the number of characters printed, and 0 when the flag is off. The
  // library's %lX writes "0x" and eight digits, which the expected line has to include.
  EXPECT_EQ(CheckVerbosePrint(c, "Reserved: Master Block @ %lX.\n", 0u), static_cast<int32_t>(line.size()));
  EXPECT_EQ(TestOsOutput(), line);
}

// Each call returns the status it was given, whether or not it is kept. The success passed first
// does not take the place, the reference error does, and the memory error after it no longer
// replaces it.
TEST_F(CheckContextTest, IndexResultKeepsTheFirstFailure) {
  CheckContext* c = Context();
  EXPECT_EQ(CheckKeepIndexResult(c, ERR_NONE), ERR_NONE);
  EXPECT_EQ(CheckKeepIndexResult(c, CHK_ERR_REFERENCE), CHK_ERR_REFERENCE);
  EXPECT_EQ(CheckKeepIndexResult(c, ERR_NO_MEMORY), ERR_NO_MEMORY);
  EXPECT_EQ(c->results.index, CHK_ERR_REFERENCE);
}

// A run that ends early leaves its buffers, the extent table and the
// reference list behind; freeing the context releases every one.
TEST_F(CheckContextTest, FreeReleasesWhatTheRunStillHolds) {
  // Made directly and not through Context(), because the test frees it itself; the fixture would
  // otherwise free it a second time in TearDown.
  CheckContext* c = CheckContextCreate();
  ASSERT_NE(c, nullptr);
  // The loop variable is a reference to the pointer, so the allocation is stored in the context. A
  // plain copy would lose it, and the balance at the end would not return to 0.
  for (uint8_t*& buffer : c->buffer) {
    buffer = static_cast<uint8_t*>(VslMemAlloc(512));
  }
  c->metarootBlock = static_cast<uint8_t*>(VslMemAlloc(512));
  c->metarootRecord = static_cast<uint8_t*>(VslMemAlloc(516));
  c->path = static_cast<char16_t*>(VslMemAlloc(kChkPathUnits * sizeof(char16_t)));
  c->extents.runs = static_cast<ExtentRun*>(VslMemAlloc(64));
  ASSERT_EQ(IndexRefListCreate(20, c), ERR_NONE);
  ASSERT_EQ(IndexRefListMark(7, c, 2), ERR_NONE);  // three runs now, 7 awaiting one more
  // Shows that the balance does count these allocations; without it, the 0 expected after the free
  // would prove nothing.
  EXPECT_GT(TestOsAllocBalance(), 0);
  CheckContextFree(c);
  EXPECT_EQ(TestOsAllocBalance(), 0);
  CheckContextFree(nullptr);
}

}  // namespace
