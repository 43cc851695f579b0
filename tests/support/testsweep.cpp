// Every failing step of an operation (see testsweep.h).
#include "tests/support/testsweep.h"

#include <gtest/gtest.h>

#include <string>

#include "core/qtvolume.h"
#include "tests/support/testfail.h"
#include "tests/support/testguard.h"
#include "tests/support/testtree.h"
#include "tests/support/testvolume.h"

namespace {

// One run with call k failing.
void TestSweepOne(const TestSweepSteps& steps, uint32_t k, uint32_t calls) {
  SCOPED_TRACE("call " + std::to_string(k) + " of " + std::to_string(calls) + " fails");
  TestVolume tv;
  ASSERT_NO_FATAL_FAILURE(steps.prepare(tv));
  VolumeObject* vol = tv.vol();
  CommittedGuard guard(tv.dev());
  guard.Arm();
  TestFailPoints fail;
  fail.FailAt(k);
  const CoreStatus st = steps.operate(vol);
  // Disarmed before the checks and the commit, so that only operate can meet the planned failure.
  // The next assertion then proves call k was really reached.
  fail.Disarm();
  ASSERT_TRUE(fail.fired());
  if (vol->errorState != 0) {
    EXPECT_NE(st, ERR_NONE);
    EXPECT_EQ(tv.Commit(), ERR_READ_ONLY);
    EXPECT_EQ(guard.violations(), 0u);
    return;
  }
  ASSERT_NO_FATAL_FAILURE(steps.check(tv, st, fail));
  ASSERT_EQ(tv.Commit(), ERR_NONE);
  EXPECT_EQ(guard.violations(), 0u);
  ASSERT_TRUE(TestCheckCommittedTrees(tv.dev().durableImage()));
}

}  // namespace

uint32_t TestEachFailingCall(const TestSweepSteps& steps) {
  uint32_t calls = 0;
  {
    // The counting run has its own scope, so its volume is gone before the sweep starts. The fail
    // points are created after prepare, so the preparation's calls are not counted.
    TestVolume tv;
    steps.prepare(tv);
    if (::testing::Test::HasFatalFailure()) {
      return 0;
    }
    TestFailPoints fail;
    EXPECT_EQ(steps.operate(tv.vol()), ERR_NONE) << "the fault-free run";
    calls = fail.calls();
  }
  EXPECT_GT(calls, 0u);
  // Calls are numbered from 1: a count of 3 gives runs failing calls 1, 2 and 3. A fatal assertion
  // leaves only TestSweepOne, hence the test after it.
  for (uint32_t k = 1; k <= calls; ++k) {
    TestSweepOne(steps, k, calls);
    if (::testing::Test::HasFatalFailure()) {
      return 0;
    }
  }
  return calls;
}
