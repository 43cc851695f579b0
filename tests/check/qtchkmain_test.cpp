// The checker program's own part in-process: the run refuses at once when
// its option record cannot be had, and a refused command line prints the
// usage whatever -q says.
#include "tools/check/qtchkmain.h"

#include <gtest/gtest.h>

#include <string>

#include "common/vslassert.h"
#include "tests/support/testos.h"

namespace {

// Calls the checker's entry point and its argument parser directly, and judges them by status,
// printed text and allocation balance from the simulated system layer. The parser tests pass their
// own zeroed option record.
class CheckerMainTest : public TestOsTest {};

TEST_F(CheckerMainTest, NoMemoryForTheOptionsIs4) {
  const char16_t* args[] = {u"E:"};
  // The first allocation of the run fails; empty output and a zero balance show that it stops
  // before printing anything.
  TestOsFailNth(TestOsOp::kMemAlloc, 1);
  EXPECT_EQ(CheckerRun(u"qntcheck.exe", 1, args), ERR_NO_MEMORY);
  EXPECT_EQ(TestOsOutput(), "");
  EXPECT_EQ(TestOsAllocBalance(), 0);
}

TEST_F(CheckerMainTest, ARefusedCommandLinePrintsTheUsageEvenWhenQuiet) {
  // The sign-on text is captured from its own function, so the expected usage below follows it if
  // it changes.
  VslSignOn();
  const std::string signOn = TestOsOutput();
  TestOsClearOutput();
  const char16_t* args[] = {u"-q", u"-z"};
  CheckerOptions options{};
  EXPECT_EQ(CheckerParseArgs(&options, u"qntcheck.exe", 2, args), ERR_UNKNOWN_CODE);
  EXPECT_EQ(TestOsOutput(),
            "Invalid argument '-z'\nQuintara File System Integrity Checker\n" + signOn +
                "qntcheck.exe {device}\n-v       Check verbosely\n-y       Don't ask for confirmation; answer yes "
                "automatically\n-p       Don't show progress\n-q       Quiet mode (displays nothing)\n\n");
}

TEST_F(CheckerMainTest, EverySwitchFillsItsField) {
  const char16_t* args[] = {u"e:", u"-v", u"-y", u"-q", u"-r", u"-p", u"-i"};
  CheckerOptions options{};
  ASSERT_EQ(CheckerParseArgs(&options, u"qntcheck.exe", 7, args), ERR_NONE);
  EXPECT_EQ(std::u16string(options.device), u"e:");
  // The record starts zeroed, so the six switches add up to 6 when each sets its flag to 1.
  EXPECT_EQ(options.verbose + options.yes + options.quiet + options.rSwitch + options.indexReport +
                options.noProgress,
            6u);
  EXPECT_EQ(TestOsOutput(), "");
}

}  // namespace
