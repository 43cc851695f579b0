// The console programs' operating-system port: ticks, clock, text
// conversion, exit status, semaphore failures, and the debugger offer with a
// scripted keyboard and tick source.
#include "tools/common/qtw32os.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "common/vslprint.h"

namespace {

// ---- Ticks and the clock ------------------------------------------------

uint32_t gScriptedTick = 0;
// The value stays put until a test changes gScriptedTick, so the elapsed time doesn't depend on
// how fast the test runs.
uint32_t ScriptedTick() { return gScriptedTick; }

// The elapsed time is now minus start modulo 2^32. From 0xFFFFFF00 there are 256 ticks to the wrap
// and 256 after it, which gives 512.
struct ElapsedCase {
  const char* name;
  uint32_t start;
  uint32_t now;
  uint64_t elapsed;
};

class ElapsedTest : public testing::TestWithParam<ElapsedCase> {
 protected:
  // The hooks are shared by the whole process, so they are taken out after each case. Left in
  // place, they would feed the scripted tick to later tests.
  void TearDown() override { OsSetConsoleHooks(nullptr); }
};

TEST_P(ElapsedTest, CountsMilliseconds) {
  OsConsoleHooks hooks{};
  hooks.tickCount = ScriptedTick;
  OsSetConsoleHooks(&hooks);
  // Only the current tick comes through the hook. The start is handed over as an argument, the way
  // a caller would keep it from an earlier reading.
  gScriptedTick = GetParam().now;
  EXPECT_EQ(OsElapsedMs(GetParam().start), GetParam().elapsed);
}

// From 1 to 0 is 0 - 1 modulo 2^32, or 0xFFFFFFFF, the longest span a 32-bit counter can tell. One
// more tick would read as no time at all.
INSTANTIATE_TEST_SUITE_P(Ticks, ElapsedTest,
                         testing::Values(ElapsedCase{"AcrossTheWrap", 0xFFFFFF00u, 256, 512},
                                         ElapsedCase{"NoTimePassed", 5, 5, 0},
                                         ElapsedCase{"WithoutWrap", 1000, 3500, 2500},
                                         ElapsedCase{"AlmostAWholeWrap", 1, 0, 0xFFFFFFFFu}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OsClock, TickPeriodIsOneMillisecond) { EXPECT_EQ(OsTickPeriodUs(), 1000u); }

// The return value is a success flag, not the time: 0 for a null pointer here, 1 in the next test,
// where the time lands in the argument.
TEST(OsClock, NullOutReadsNoClock) { EXPECT_EQ(OsGetTimeUs(nullptr), 0u); }

TEST(OsClock, AgreesWithTheHostClock) {
  uint64_t us = 0;
  ASSERT_EQ(OsGetTimeUs(&us), 1u);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // The seconds are widened before the multiplication, so the product can't overflow where time_t
  // has 32 bits.
  const int64_t hostUs = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  // The difference is signed because the two clocks are read one after the other and either may be
  // ahead. One second of slack absorbs a slow machine.
  EXPECT_LT(std::llabs(hostUs - static_cast<int64_t>(us)), 1000000);
}

// ---- Exit status --------------------------------------------------------

struct ExitCase {
  const char* name;
  uint32_t line;
  uint32_t status;
};

class ExitStatusTest : public testing::TestWithParam<ExitCase> {};

// A process passes only the low eight bits of its status to its parent, and 0 there means success.
// A failing line whose low byte is 0 must therefore become something else, here 255.
TEST_P(ExitStatusTest, NeverZero) { EXPECT_EQ(OsExitStatus(GetParam().line), GetParam().status); }

// 3547 is 13 * 256 + 219, so its status is 219. 70000 is 273 * 256 + 112, so it gives 112. 512
// leaves a low byte of 0 and is reported as 255.
INSTANTIATE_TEST_SUITE_P(Lines, ExitStatusTest,
                         testing::Values(ExitCase{"LowByte", 3547, 219},
                                         ExitCase{"SmallLine", 1, 1},
                                         ExitCase{"LargestLowByte", 255, 255},
                                         ExitCase{"MultipleOf256", 512, 255},
                                         ExitCase{"Exactly256", 256, 255},
                                         ExitCase{"LineZero", 0, 255},
                                         ExitCase{"PastSixteenBits", 70000, 112}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Wide to narrow -----------------------------------------------------

struct NarrowCase {
  const char* name;
  std::u16string wide;
  // Zero asks only for the number of bytes needed, and no buffer is passed.
  uint32_t size;
  // Counts UTF-16 units, not characters. With -1 the whole text is meant, its terminator included.
  int32_t count;
  std::string bytes;  // what lands in the buffer (terminator included when written)
  // When the whole text is written the terminator isn't counted: "abc" gives 3 although four bytes
  // land. Asked with size 0, the same text gives 4.
  uint32_t result;
};

class WideToNarrowTest : public testing::TestWithParam<NarrowCase> {};

TEST_P(WideToNarrowTest, Converts) {
  const NarrowCase& c = GetParam();
  if (c.size == 0) {
    EXPECT_EQ(OsWideToNarrow(nullptr, 0, c.wide.c_str(), c.count), c.result);
    return;
  }
  char out[32];
  // The filler makes a write past the size visible: the byte at out[size] must still be '#'
  // afterwards.
  memset(out, '#', sizeof out);
  // Strictly less, because the last check reads out[c.size], which has to lie inside the array.
  ASSERT_LT(c.size, sizeof out);
  EXPECT_EQ(OsWideToNarrow(out, c.size, c.wide.c_str(), c.count), c.result);
  // Compared by length rather than as a C string, so that an expected terminator is checked too.
  EXPECT_EQ(std::string(out, c.bytes.size()), c.bytes);
  // Nothing beyond what the conversion reports, and nothing past size.
  EXPECT_EQ(out[c.size], '#');
}

// These are the bytes 0x80 and 0xFF after widening through a signed char. Narrowing must give back
// the same single bytes, not the UTF-8 form of U+FF80 and U+FFFF.
const std::u16string kSignExtended{static_cast<char16_t>(0xFF80), static_cast<char16_t>(0xFFFF)};
// The two halves of U+1F600, which takes four bytes in UTF-8.
const std::u16string kPair{static_cast<char16_t>(0xD83D), static_cast<char16_t>(0xDE00)};
const std::u16string kLoneHigh{static_cast<char16_t>(0xD800), u'a'};

INSTANTIATE_TEST_SUITE_P(
    CodePage, WideToNarrowTest,
    testing::Values(
        NarrowCase{"SizeZeroCountsTheTerminator", u"abc", 0, -1, "", 4},
        NarrowCase{"SizeZeroCountsUtf8Bytes", u"a\u00e9", 0, -1, "", 4},
        NarrowCase{"SizeZeroCountsTheFirstUnits", u"abc", 0, 2, "", 2},
        // A count beyond the text: the size asked for stops at the terminator.
        NarrowCase{"SizeZeroCountStopsAtTheTerminator", u"ab", 0, 8, "", 2},
        NarrowCase{"Ascii", u"abc", 8, 3, "abc", 3},
        NarrowCase{"SignExtendedUnitsNarrowToTheirByte", kSignExtended, 8, 2, "\x80\xff", 2},
        NarrowCase{"OtherUnitsAsUtf8", u"\u00e9\u20ac", 8, 2, "\xc3\xa9\xe2\x82\xac", 5},
        NarrowCase{"SurrogatePairIsOneCharacter", kPair, 8, 2, "\xf0\x9f\x98\x80", 4},
        NarrowCase{"UnpairedSurrogateIsQuestionMark", kLoneHigh, 8, 2, "?a", 2},
        NarrowCase{"NeverSplitsACharacter", u"a\u00e9", 2, 2, "a", 1},
        NarrowCase{"NeverSplitsAPair", u"a" + kPair, 4, 3, "a", 1},
        NarrowCase{"StopsAtSize", u"abcdef", 3, 6, "abc", 3},
        NarrowCase{"StopsAtTheTerminator", u"ab", 8, 5, "ab", 2},
        NarrowCase{"WholeTextWithTerminator", u"abc", 8, -1, std::string("abc\0", 4), 3},
        NarrowCase{"WholeTextThatDoesNotFitGivesNothing", u"abcdef", 4, -1, "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Objects --------------------------------------------------------------

TEST(OsObjects, SizesForKindZeroOnly) {
  // 0xFFFFFFFF is the answer for a kind that doesn't exist, so a real size must differ from it.
  EXPECT_NE(OsMutexSize(0), 0xFFFFFFFFu);
  EXPECT_NE(OsSemSize(0), 0xFFFFFFFFu);
  EXPECT_EQ(OsMutexSize(1), 0xFFFFFFFFu);
  EXPECT_EQ(OsSemSize(7), 0xFFFFFFFFu);
}

TEST(OsObjects, SemaphoreFailuresHaveTheirOwnWords) {
  // The caller supplies the storage for the object, so its size is checked against OsSemSize
  // before anything is created in it.
  alignas(16) unsigned char sem[64];
  ASSERT_LE(OsSemSize(0), sizeof sem);
  EXPECT_EQ(OsSemCreate(sem, "", 0), OS_ERR_SEM_CREATE);
  ASSERT_EQ(OsSemCreate(sem, "a-long-name-that-never-reaches-the-system", 1), 0u);
  // Full at creation: a give-back beyond the maximum is refused.
  EXPECT_EQ(OsSemRelease(sem), OS_ERR_SEM_RELEASE);
  // Once the only unit is taken there is room for one to come back, so the release refused above
  // now succeeds.
  EXPECT_EQ(OsSemAcquire(sem), 0u);
  EXPECT_EQ(OsSemRelease(sem), 0u);
  EXPECT_EQ(OsSemDestroy(sem), 0u);
  // The handle is gone; a second destroy is refused rather than followed.
  EXPECT_EQ(OsSemDestroy(sem), OS_ERR_SEM_DESTROY);
  // A wait on a destroyed semaphore must return an error at once; blocking here would hang the
  // test.
  EXPECT_EQ(OsSemAcquire(sem), OS_ERR_SEM_WAIT);
}

TEST(OsObjects, MemoryIsAlignedToFour) {
  // Five is no multiple of four, so the alignment can't come from the requested size.
  void* block = OsMemAlloc(5);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 4, 0u);
  EXPECT_EQ(OsMemFree(block), 0u);
  EXPECT_EQ(OsIsReady(), 1u);
}

// ---- The debugger service ---------------------------------------------------

// A scripted keyboard. Keys in `before` are waiting when the service starts;
// keys in `after` arrive once the prompt has been shown. The keyboard is
// present while `presentBefore` (before the prompt) or `presentAfter`.
struct KeyScript {
  std::deque<int> keys;
  // ScriptOutput moves these into keys, which is what makes them arrive after the prompt.
  std::deque<int> after;
  bool presentBefore = true;
  bool presentAfter = true;
  bool prompted = false;
  uint32_t tick = 0;
  // Added at each reading of the tick, so time passes only as often as the service looks at it.
  // Zero stops the clock.
  uint32_t tickStep = 0;
  int breaks = 0;
  int emptyReads = 0;  // reads with no key waiting: a real keyboard waits there
  std::string output;
};

// The hook functions take no context argument, so they reach the running test's script through
// this pointer. It doesn't own the script and is null between tests.
KeyScript* gScript = nullptr;

// Returns the tick before the step, so the first reading is the starting value itself.
uint32_t ScriptTicks() {
  const uint32_t now = gScript->tick;
  gScript->tick += gScript->tickStep;
  return now;
}
uint32_t ScriptPresent() {
  return (gScript->prompted ? gScript->presentAfter : gScript->presentBefore) ? 1 : 0;
}
int ScriptWaiting() { return gScript->keys.empty() ? 0 : 1; }
// Returns -1 instead of waiting, so a read that would block a real keyboard shows up as a count
// rather than a hang.
int ScriptRead() {
  if (gScript->keys.empty()) {
    ++gScript->emptyReads;
    return -1;
  }
  const int key = gScript->keys.front();
  gScript->keys.pop_front();
  return key;
}
// Counting in place of trapping lets the test run on and check how often a break was asked for.
void ScriptBreak() { ++gScript->breaks; }
// Any output counts as the prompt. The later keys join behind those still unread, and the list is
// cleared so that a second output can't deliver them twice.
void ScriptOutput(uint32_t, const char* text) {
  gScript->output += text;
  gScript->prompted = true;
  gScript->keys.insert(gScript->keys.end(), gScript->after.begin(), gScript->after.end());
  gScript->after.clear();
}

class DebugServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    gScript = &script_;
    OsConsoleHooks hooks{ScriptTicks, ScriptPresent, ScriptWaiting, ScriptRead, ScriptBreak};
    OsSetConsoleHooks(&hooks);
    savedHook_ = VslOutputHook;
    VslOutputHook = {ScriptOutput, 0};
  }
  // The hooks go before gScript is cleared, because they dereference it without a check.
  void TearDown() override {
    VslOutputHook = savedHook_;
    OsSetConsoleHooks(nullptr);
    gScript = nullptr;
  }
  KeyScript script_;
  VslOutputHookRecord savedHook_{};
};

constexpr OsStatus kNotServed = 0xFFFFFFFF;
// Compared with the captured output character by character, so the wording and the newline are
// part of what is tested.
const char kTimedPrompt[] = "Press 'D' within 10 seconds to invoke the debugger...\n";
const char kOpenPrompt[] = "Press 'D' to invoke the debugger, or any other key to skip it...\n";

TEST_F(DebugServiceTest, UnknownCodesAreRefused) {
  // The services are 1, 2 and 4 and can't be combined: 3 would be 1 and 2 together. The same holds
  // with the top bit set.
  for (uint32_t code : {0u, 3u, 5u, 8u, 0x80000000u, 0x80000003u, 0x80000008u}) {
    EXPECT_EQ(OsDebugService(code), OS_ERR_DEBUG_CODE) << code;
  }
  // A bad code gets the same error with no keyboard, so the lack of one doesn't hide it.
  script_.presentBefore = false;
  EXPECT_EQ(OsDebugService(3), OS_ERR_DEBUG_CODE);
}

TEST_F(DebugServiceTest, OffersEveryServiceWithAKeyboard) {
  for (uint32_t code : {1u, 2u, 4u}) {
    EXPECT_EQ(OsDebugService(OS_DEBUG_QUERY | code), 0u) << code;
  }
}

TEST_F(DebugServiceTest, OffersNothingWithoutAKeyboard) {
  script_.presentBefore = false;
  for (uint32_t code : {1u, 2u, 4u}) {
    EXPECT_EQ(OsDebugService(OS_DEBUG_QUERY | code), kNotServed) << code;
  }
}

TEST_F(DebugServiceTest, BreakNowTraps) {
  EXPECT_EQ(OsDebugService(OS_DEBUG_BREAK), 0u);
  EXPECT_EQ(script_.breaks, 1);
}

struct PromptCase {
  const char* name;
  uint32_t code;
  std::deque<int> before;
  std::deque<int> after;
  bool presentBefore;
  bool presentAfter;
  OsStatus result;
  int breaks;
  std::string output;
};

// DebugServiceTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class PromptTest : public DebugServiceTest, public testing::WithParamInterface<PromptCase> {};

TEST_P(PromptTest, Answers) {
  const PromptCase& c = GetParam();
  script_.keys = c.before;
  script_.after = c.after;
  script_.presentBefore = c.presentBefore;
  script_.presentAfter = c.presentAfter;
  // Four steps make up the ten seconds, so a timed prompt runs out after a few readings without
  // real waiting.
  script_.tickStep = 2500;
  EXPECT_EQ(OsDebugService(c.code), c.result);
  EXPECT_EQ(script_.breaks, c.breaks);
  EXPECT_EQ(script_.output, c.output);
  // Leftover keys would reach whatever reads the keyboard next, so drained keys and both halves of
  // an extended key must be gone.
  EXPECT_TRUE(script_.keys.empty());
  // The prompt never reads a key that is not waiting: on a real keyboard the
  // read would wait without a limit.
  EXPECT_EQ(script_.emptyReads, 0);
}

// An extended key is 0 or 0xE0 followed by a second code. In {0xE0, 'D'} the 'D' is only that
// second half and must not break; in {'D', 0, 'D'} both come too early to count.
INSTANTIATE_TEST_SUITE_P(
    Prompts, PromptTest,
    testing::Values(
        PromptCase{"UpperDBreaks", 4, {}, {'D'}, true, true, 0, 1, kTimedPrompt},
        PromptCase{"LowerDBreaks", 2, {}, {'d'}, true, true, 0, 1, kOpenPrompt},
        PromptCase{"OtherKeySkips", 4, {}, {'x'}, true, true, kNotServed, 0, kTimedPrompt},
        PromptCase{"ExtendedKeyIsNotD", 2, {}, {0xE0, 'D'}, true, true, kNotServed, 0,
                   kOpenPrompt},
        // A terminal's end-of-file key arrives as a lone 0: no second half
        // is waited for, before the prompt or after it.
        PromptCase{"LoneFirstHalfAfterThePrompt", 4, {}, {0}, true, true, kNotServed, 0,
                   kTimedPrompt},
        PromptCase{"LoneFirstHalfBeforeThePrompt", 4, {0xE0}, {}, true, true, kNotServed, 0,
                   kTimedPrompt},
        PromptCase{"KeyTypedBeforeThePromptIsDrained", 4, {'D', 0, 'D'}, {}, true, true,
                   kNotServed, 0, kTimedPrompt},
        PromptCase{"NoKeyTimesOut", 4, {}, {}, true, true, kNotServed, 0, kTimedPrompt},
        PromptCase{"NoKeyboardNoPrompt", 4, {}, {'D'}, false, false, kNotServed, 0, ""},
        // The input ends while an unlimited prompt waits: it gives up.
        PromptCase{"KeyboardGoneWhileWaiting", 2, {}, {}, true, false, kNotServed, 0,
                   kOpenPrompt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DebugServiceTest, TimedPromptWaitsTenSecondsOfTicks) {
  script_.tick = 0xFFFFF000u;  // the limit runs across the wrap of the counter
  script_.tickStep = 1000;
  EXPECT_EQ(OsDebugService(OS_DEBUG_PROMPT_TIMED), kNotServed);
  // Unsigned subtraction stays right across the wrap, which comes 4096 ticks after the start. The
  // upper bound leaves room for two extra readings of 1000 each.
  const uint32_t waited = script_.tick - 0xFFFFF000u;
  EXPECT_GE(waited, 10000u);
  EXPECT_LE(waited, 12000u);
}

}  // namespace
