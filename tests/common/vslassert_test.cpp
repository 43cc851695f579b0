// The assertion path, version text and thread attributes over the test port.
#include "common/vslassert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/vslprint.h"
#include "tests/support/testos.h"

namespace {

class VslAssertTest : public TestOsTest {
 protected:
  // The hook is a global, so it is cleared here before the base teardown. Left set, it would still
  // be called by the next test that fails an assertion.
  void TearDown() override {
    VslAssertHook = nullptr;
    TestOsTest::TearDown();
  }
};

// Runs VslAssertFail and returns what the port's OsTerminate was given.
TestTerminated RunAssert(const char* module, uint32_t line) {
  // Under the test port OsTerminate throws instead of ending the process, which is how control
  // gets back here with the module and line it was given.
  try {
    VslAssertFail(module, line);
  } catch (const TestTerminated& t) {
    return t;
  }
  // Reached only if VslAssertFail comes back normally. The marker name matches no real module, so
  // the caller's comparison fails and shows what happened.
  return {"<returned>", 0};
}

TEST_F(VslAssertTest, PrintsTwoLinesThenSleepsAndTerminates) {
  // The thread ID is printed as eight hex digits with leading zeros, so 0x1A2B must come out as
  // 0x00001A2B.
  TestOsSetThreadId(0x1A2B);
  TestTerminated t = RunAssert("qtcore", 3547);
  EXPECT_EQ(t.module, "qtcore");
  EXPECT_EQ(t.line, 3547u);
  EXPECT_EQ(TestOsOutput(),
            "Quintara v1.0 Build 1 -- Thread ID 0x00001A2B\n"
            "Assertion failure in module qtcore line 3547\n");
  // The braces make a list holding the one value 1000, so this demands exactly one sleep of that
  // length.
  EXPECT_EQ(TestOsSleeps(), std::vector<uint32_t>{1000});
  EXPECT_EQ(TestOsTerminations(), std::vector<std::string>{"qtcore-3547"});
}

TEST_F(VslAssertTest, LinePrintsItsLow16Bits) {
  // 70000 is above 65535, and 70000 - 65536 = 4464, which is the number expected in the text.
  TestTerminated t = RunAssert("qtmeta", 70000);
  EXPECT_NE(TestOsOutput().find("Assertion failure in module qtmeta line 4464\n"),
            std::string::npos);
  EXPECT_EQ(t.line, 70000u);  // the port still gets the whole number
}

// The debugger: the timed offer when the layer has it, else a break at once
// when that is offered, else nothing.
TEST_F(VslAssertTest, OffersTheFirstDebuggerServiceTheLayerHas) {
  // The codes column lists queries and actions in call order. Query 0x80000004 goes first;
  // answered 0, it is followed by action 4 and the second query is never made. Otherwise
  // 0x80000001 is asked, and action 1 follows only if that is answered 0.
  const struct {
    const char* name;
    std::vector<uint32_t> offered;  // queries answered 0
    std::vector<uint32_t> codes;
  } cases[] = {
      {"TimedPromptOffered", {0x80000004}, {0x80000004, 4}},
      {"BothOffered", {0x80000004, 0x80000001}, {0x80000004, 4}},
      {"OnlyBreakOffered", {0x80000001}, {0x80000004, 0x80000001, 1}},
      {"NothingOffered", {}, {0x80000004, 0x80000001}},
  };
  for (const auto& c : cases) {
    TestOsReset();
    for (uint32_t code : c.offered) {
      TestOsSetDebugAnswer(code, 0);
    }
    RunAssert("qtinode", 4882);
    EXPECT_EQ(TestOsDebugCodes(), c.codes) << c.name;
    EXPECT_EQ(TestOsSleeps(), std::vector<uint32_t>{1000}) << c.name;
  }
}

TEST_F(VslAssertTest, HookIsCalledWithZeroBeforeTheSleep) {
  // The lambda captures nothing and reaches these through static storage. Statics outlive a run of
  // the test, so both are set again before use.
  static std::vector<uint32_t> hookArgs;
  static size_t sleepsAtHook;
  hookArgs.clear();
  // 99 is a count the test cannot produce, so a hook that never ran fails the check for 0 below.
  sleepsAtHook = 99;
  VslAssertHook = [](uint32_t arg) {
    hookArgs.push_back(arg);
    sleepsAtHook = TestOsSleeps().size();
  };
  RunAssert("qtinodcm", 414);
  EXPECT_EQ(hookArgs, std::vector<uint32_t>{0});
  EXPECT_EQ(sleepsAtHook, 0u);
  EXPECT_EQ(TestOsTerminations(), std::vector<std::string>{"qtinodcm-414"});
}

// ---- Version text ------------------------------------------------------------

TEST_F(VslAssertTest, VersionString) {
  // From the high byte down, the word holds major, minor, third number and stage. A byte of 0xFF
  // prints as x, and a third number of 0 is left out. A null label drops the Build part, while an
  // empty one still prints it. The size includes the terminating null: "4.5 (Beta)" has 10
  // characters, so 11 fits and 10 does not.
  const struct {
    const char* name;
    uint32_t word;
    const char* label;
    uint32_t size;
    const char* expected;  // null: does not fit
  } cases[] = {
      {"MajorMinor", 0x04050000, nullptr, 32, "4.5"},
      {"SubLabelBeta", 0x0405060B, "12AB", 32, "4.5.6 Build 12AB (Beta)"},
      {"UnsetNumbersAlpha", 0xFF00FF0A, nullptr, 32, "x.0.x (Alpha)"},
      {"UnsetMinor", 0x04FF0000, nullptr, 32, "4.x"},
      {"OtherStageIsARelease", 0x0102030C, nullptr, 32, "1.2.3"},
      {"LargestNumbers", 0xFEFEFE00, nullptr, 32, "254.254.254"},
      {"EmptyLabel", 0x01000000, "", 32, "1.0 Build "},
      {"ExactFit", 0x0405000B, nullptr, 11, "4.5 (Beta)"},
      {"NumbersDoNotFit", 0x04050000, nullptr, 3, nullptr},
      {"LabelDoesNotFit", 0x04050000, "12AB", 13, nullptr},
      {"StageDoesNotFit", 0x0405000B, nullptr, 10, nullptr},
      {"NoRoomAtAll", 0x04050000, nullptr, 0, nullptr},
  };
  for (const auto& c : cases) {
    // Larger than every size in the table, so the size argument sets the limit and not the array.
    char buffer[40];
    char* result = VslVersionString(buffer, c.size, c.word, c.label);
    if (c.expected == nullptr) {
      EXPECT_EQ(result, nullptr) << c.name;
    } else {
      // Stops the test on a null result, because the buffer may then hold no finished string to
      // compare.
      ASSERT_EQ(result, buffer) << c.name;
      EXPECT_STREQ(buffer, c.expected) << c.name;
    }
  }
}

TEST_F(VslAssertTest, ProductVersionIsARelease) {
  char buffer[32];
  EXPECT_STREQ(VslVersionString(buffer, sizeof buffer, PRODUCT_VERSION_WORD, BUILD_LABEL),
               "1.0 Build 1");
  EXPECT_NE(PRODUCT_VERSION_WORD, 0u);
  // The label starts with the decimal build number.
  EXPECT_EQ(VslStrToInt(BUILD_LABEL), BUILD_NUMBER);
  EXPECT_LE(VslStrLen(BUILD_LABEL), 15u);
}

// ---- Thread attributes ---------------------------------------------------------

TEST_F(VslAssertTest, ThreadAttributes) {
  // Classes 0 and 1 give 32 and 31, and 2 and 7 both give 16. From 8 up the tested classes are
  // refused, and the priority column of those rows is not compared.
  const struct {
    uint16_t priorityClass;
    uint32_t priority;
    uint32_t status;
  } cases[] = {
      {0, 32, 0}, {1, 31, 0}, {2, 16, 0}, {7, 16, 0},
      {8, 16, OS_ERR_THREAD_PRIORITY}, {0xFFFF, 16, OS_ERR_THREAD_PRIORITY},
  };
  for (const auto& c : cases) {
    VslThreadAttr* attr = VslThreadAttrCreate();
    ASSERT_NE(attr, nullptr);
    EXPECT_EQ(attr->stackSize, 0u);
    EXPECT_EQ(attr->priority, 16u);
    attr->priority = 16;
    // Class 1 sets 31, so a later 16 proves that the call stored it, and a refused class must
    // leave 31 in place.
    EXPECT_EQ(VslThreadAttrSetPriority(attr, 1), 0u);  // move away from 16 first
    EXPECT_EQ(VslThreadAttrSetPriority(attr, c.priorityClass), c.status) << c.priorityClass;
    EXPECT_EQ(attr->priority, c.status == 0 ? c.priority : 31u) << c.priorityClass;
    VslThreadAttrDestroy(attr);
  }
  EXPECT_EQ(TestOsAllocBalance(), 0);
  // The count starts at this call, so the next allocation fails even though earlier ones
  // succeeded.
  TestOsFailNth(TestOsOp::kMemAlloc, 1);
  EXPECT_EQ(VslThreadAttrCreate(), nullptr);
}

}  // namespace
