// The formatting engine, VslPrintf's cut, the number routines and the string
// routines.
#include "common/vslprint.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/testos.h"

namespace {

using Formatter = std::function<int32_t(char* buffer, uint32_t size)>;

// The format and arguments are fixed inside call, which takes only a buffer and a size. The same
// row can therefore be replayed at any buffer size, as the bounds test does.
struct PrintCase {
  const char* name;
  // Its length doubles as the return value expected when the text and its terminator fit.
  std::string expected;
  Formatter call;
};

// One row: its name, the full text expected, then the format and arguments.
#define PRINT_CASE(name, expected, ...) \
  PrintCase { name, expected, [](char* b, uint32_t n) { return VslSNPrintf(b, n, __VA_ARGS__); } }

// The lambdas that PRINT_CASE builds capture nothing, so any variable a row names must have static
// storage, as these constants do.
const char16_t kWideAbc[] = u"abc";
const char16_t kWideAbcd[] = u"abcd";
// Typed null pointers make a row pass a null text as a pointer argument, which a plain 0 would not
// do in a variable argument list.
const char16_t* const kNullWide = nullptr;
const char* const kNullText = nullptr;

// Rows pin the narrowing of arguments: %U of 70000 keeps the low 16 bits, 70000 - 65536 = 4464; %D
// of 0x18000 keeps 0x8000, which is -32768; %c of 0x141 keeps 0x41, 'A'. Hex without a width gets
// 0x and all its digits, while a width drops the prefix and acts as a minimum length.
const std::vector<PrintCase>& PrintCases() {
  // Unknown conversions come out as written and take no argument, except that a star still uses up
  // its own: "%*q|%d" with 6 and 42 gives "%*q|42". Zero fill goes after the sign, so -12 in width
  // 5 is "-0012", but space fill goes before it, "  -12". A null %s prints "null"; a null %W
  // prints nothing, even with a width, yet still takes its argument, or the %d after it would read
  // the wrong one.
  static const std::vector<PrintCase> cases = {
      PRINT_CASE("PlainText", "abcde", "abcde"),
      PRINT_CASE("EmptyFormat", "", ""),
      PRINT_CASE("PercentPercent", "%", "%%"),
      PRINT_CASE("PercentAfterWidthIsUnknown", "%5%", "%5%"),
      PRINT_CASE("StringLeftAligned", "ab      |", "%-8s|", "ab"),
      PRINT_CASE("StringRightAligned", "      ab|", "%8s|", "ab"),
      PRINT_CASE("StringLongerThanWidth", "abcdef|", "%3s|", "abcdef"),
      PRINT_CASE("StringLongerThanWidthLeft", "abcdef|", "%-3s|", "abcdef"),
      PRINT_CASE("StringZeroFill", "000ab", "%05s", "ab"),
      PRINT_CASE("StringLeftAlwaysSpaces", "ab   |", "%-05s|", "ab"),
      PRINT_CASE("StringAsLongAsWidth", "abc|", "%3s|", "abc"),
      PRINT_CASE("StringEmptyWidth", "    |", "%4s|", ""),
      PRINT_CASE("StringNull", "null", "%s", kNullText),
      PRINT_CASE("StringNullWidth", "  null", "%6s", kNullText),
      PRINT_CASE("Char", "aA", "%c%c", 'a', 0x141),
      PRINT_CASE("CharIgnoresWidth", "z|", "%5c|", 'z'),
      PRINT_CASE("Hex16KeepsLow16Bits", "0x2345", "%X", 0x12345u),
      PRINT_CASE("Hex16NoWidth", "0x00FF", "%X", 255u),
      PRINT_CASE("HexShortForm", "0x2345", "%hx", 0x12345u),
      PRINT_CASE("HexShortUpperIsUnknown", "%hX", "%hX", 0x12345u),
      PRINT_CASE("Hex32Long", "0x00012345", "%lX", 0x12345u),
      PRINT_CASE("Hex32NoWidth", "0x000000FF", "%x", 255u),
      PRINT_CASE("Hex32LowerStillUpperDigits", "0xDEADBEEF", "%x", 0xDEADBEEFu),
      PRINT_CASE("Hex32ZeroFlagNoWidth", "0x000000FF", "%0x", 255u),
      PRINT_CASE("Hex32WidthZeroFill", "0000ABCD", "%08x", 0xABCDu),
      PRINT_CASE("Hex32WidthSpaceFill", " 5", "%2x", 5u),
      PRINT_CASE("Hex32WidthShorterThanNumber", "1F", "%1lX", 31u),
      PRINT_CASE("Hex16Width", "  2345", "%6X", 0x12345u),
      PRINT_CASE("Hex64NoWidth", "0x0000000000000001", "%llx", uint64_t{1}),
      PRINT_CASE("Hex64Upper", "0xDEADBEEFCAFEF00D", "%llX", uint64_t{0xDEADBEEFCAFEF00D}),
      PRINT_CASE("Hex64Width", "100000000", "%3llx", uint64_t{0x100000000}),
      PRINT_CASE("PointerLow32Bits", "0x00012345", "%P", reinterpret_cast<const void*>(0x12345)),
      PRINT_CASE("PointerIgnoresWidth", "0x0000000A|", "%12P|", reinterpret_cast<const void*>(10)),
      PRINT_CASE("Unsigned16Wraps", "4464", "%U", 70000u),
      PRINT_CASE("Unsigned16Short", "4464", "%hu", 70000u),
      PRINT_CASE("Signed16Negative", "-1", "%hd", 0xFFFF),
      PRINT_CASE("Signed16MostNegative", "-32768", "%D", 0x18000),
      PRINT_CASE("Signed16ZeroFill", "-0012", "%05D", -12),
      PRINT_CASE("Decimal", "42", "%d", 42),
      PRINT_CASE("DecimalZero", "0", "%d", 0),
      PRINT_CASE("DecimalSpaceFillNegative", "  -12", "%5d", -12),
      PRINT_CASE("DecimalZeroFillNegative", "-0012", "%05d", -12),
      PRINT_CASE("DecimalMostNegative", "-2147483648", "%d", std::numeric_limits<int32_t>::min()),
      PRINT_CASE("DecimalLeftFlagIgnoredOnNumbers", "00042", "%-05d", 42),
      PRINT_CASE("ZeroThenMinusIsUnknown", "%0-5d|42", "%0-5d|%d", 42),
      PRINT_CASE("ZeroFlagWithoutWidth", "5", "%0d", 5),
      PRINT_CASE("NegativeWiderThanWidth", "-123", "%2d", -123),
      PRINT_CASE("LongDecimalForms", "-7 -7 7 7", "%ld %lD %lu %lU", -7, -7, 7u, 7u),
      PRINT_CASE("Unsigned32Max", "4294967295", "%u", 0xFFFFFFFFu),
      PRINT_CASE("Decimal64MinusOne", "-1", "%lld", int64_t{-1}),
      PRINT_CASE("Decimal64UpperD", "-5", "%llD", int64_t{-5}),
      PRINT_CASE("Decimal64MostNegative", "-9223372036854775808", "%lld",
                 std::numeric_limits<int64_t>::min()),
      PRINT_CASE("Decimal64SpaceFill", "    -5", "%6lld", int64_t{-5}),
      PRINT_CASE("Decimal64ZeroFill", "-00005", "%06lld", int64_t{-5}),
      PRINT_CASE("Unsigned64Max", "18446744073709551615", "%llu",
                 std::numeric_limits<uint64_t>::max()),
      PRINT_CASE("Unsigned64UpperU", "4294967296", "%llU", uint64_t{0x100000000}),
      PRINT_CASE("ArgumentsStayInStep", "1|0x0000000000000002|3", "%d|%llx|%u", 1, uint64_t{2}, 3u),
      PRINT_CASE("StarWidth", "    42", "%*d", 6u, 42),
      PRINT_CASE("StarWidthZeroFill", "000042", "%0*d", 6u, 42),
      PRINT_CASE("StarConsumedByUnknown", "%*q|42", "%*q|%d", 6u, 42),
      PRINT_CASE("UnknownLetter", "%q", "%q"),
      PRINT_CASE("UnknownWithWidth", "%5q", "%5q"),
      PRINT_CASE("UnknownTakesNoSlot", "%q7", "%q%d", 7),
      PRINT_CASE("PercentAtEnd", "ab%", "ab%"),
      PRINT_CASE("FlagAtEnd", "%-", "%-"),
      PRINT_CASE("LongPrefixAtEnd", "%l", "%l"),
      PRINT_CASE("LongChar", "%lc", "%lc", 'a'),
      PRINT_CASE("LongLongUnknown", "%llq", "%llq"),
      PRINT_CASE("LongString", "%ls", "%ls", "x"),
      PRINT_CASE("Wide", "abc", "%W", kWideAbc),
      PRINT_CASE("WideRightAligned", "   abc|", "%6W|", kWideAbc),
      PRINT_CASE("WideLeftAligned", "abc   |", "%-6W|", kWideAbc),
      PRINT_CASE("WideZeroFill", "000abc", "%06W", kWideAbc),
      PRINT_CASE("WideLongerThanWidth", "abcd", "%2W", kWideAbcd),
      PRINT_CASE("WideNullTakesSlot", "|7", "%W|%d", kNullWide, 7),
      PRINT_CASE("WideNullWithWidth", "|7", "%5W|%d", kNullWide, 7),
      PRINT_CASE("WideEmpty", "[]", "[%W]", u""),
  };
  // Built on the first call and then shared by reference, so callers must treat the rows as
  // read-only.
  return cases;
}

class VslPrintTest : public TestOsTest {};

TEST_F(VslPrintTest, FormatsEveryCaseInFull) {
  for (const PrintCase& c : PrintCases()) {
    char buffer[128];
    // The fill leaves no stray zero byte, so a terminator found right after the text was written
    // by the call itself.
    std::memset(buffer, 'Z', sizeof buffer);
    int32_t result = c.call(buffer, sizeof buffer);
    // The count leaves out the terminator.
    EXPECT_EQ(result, static_cast<int32_t>(c.expected.size())) << c.name;
    EXPECT_EQ(std::string(buffer), c.expected) << c.name;
  }
}

// For every size from 0 to one past the text: exactly the first min(n, len)
// bytes are written, byte n is never touched, and -1 comes exactly when the
// terminator does not fit.
TEST_F(VslPrintTest, NeverWritesPastSizeOnAnyPath) {
  // This is the letter 'Z', which occurs in no row's text, so a text byte written at the guarded
  // index cannot pass for the canary.
  constexpr char kCanary = '\x5A';
  for (const PrintCase& c : PrintCases()) {
    uint32_t len = static_cast<uint32_t>(c.expected.size());
    // The last size, len + 1, is the first with room for the terminator. For "abcde" the sizes run
    // from 0 to 6: 5 holds all the letters and still gives -1, 6 gives 5.
    for (uint32_t n = 0; n <= len + 1; ++n) {
      // A fresh buffer for each size keeps bytes of the previous call out of the checks. The 8
      // spare bytes keep buffer[n] in bounds, as n reaches at most len + 1.
      std::vector<char> buffer(len + 8, kCanary);
      int32_t result = c.call(buffer.data(), n);
      uint32_t kept = n < len ? n : len;
      // The length is given explicitly because a cut text has no terminator to stop at.
      EXPECT_EQ(std::string(buffer.data(), kept), c.expected.substr(0, kept))
          << c.name << " n=" << n;
      EXPECT_EQ(buffer[n], kCanary) << c.name << " n=" << n;
      if (n <= len) {
        EXPECT_EQ(result, -1) << c.name << " n=" << n;
      } else {
        EXPECT_EQ(result, static_cast<int32_t>(len)) << c.name << " n=" << n;
        EXPECT_EQ(buffer[len], '\0') << c.name << " n=" << n;
      }
    }
  }
}

TEST_F(VslPrintTest, SizeBoundExamples) {
  char buffer[8];
  std::memset(buffer, 'Z', sizeof buffer);
  EXPECT_EQ(VslSNPrintf(buffer, 6, "abcde"), 5);
  EXPECT_STREQ(buffer, "abcde");
  // Filled again because the first call left a terminator at index 5, the very byte that must
  // still be 'Z' after the shorter call.
  std::memset(buffer, 'Z', sizeof buffer);
  EXPECT_EQ(VslSNPrintf(buffer, 5, "abcde"), -1);
  EXPECT_EQ(std::string(buffer, 6), "abcdeZ");
  // With size 0 nothing may be written, so even a null buffer is accepted and the result is the
  // ordinary -1 of a text that does not fit.
  EXPECT_EQ(VslSNPrintf(nullptr, 0, "abc"), -1);
}

// Wide text: the converter is asked for at most the text's own units, bounded
// by the space left, and a character that does not fit is never split.
struct WideCase {
  const char* name;
  const char16_t* text;
  // The size passed to the formatter; the real buffer is 4 bytes longer so that the byte after it
  // can be checked.
  uint32_t size;
  int32_t result;
  std::string bytes;      // the first bytes of the buffer afterwards
  int32_t lastCount;      // count of the converting call
};

TEST_F(VslPrintTest, WideCountIsTheTextsOwnUnits) {
  // The expected count is the smaller of the text's units and the space: six letters into 3 bytes
  // ask for 3, one euro sign into 2 bytes asks for 1, and a surrogate pair counts as 2. With three
  // 2-byte characters, size 4 holds exactly two, while size 5 leaves one byte too few for the
  // third, and that byte is set to zero.
  const std::vector<WideCase> cases = {
      {"TwoByteCharsFit", u"\u00E9\u00E9\u00E9", 64, 6, "\xC3\xA9\xC3\xA9\xC3\xA9", 3},
      {"ThreeByteChars", u"\u20AC\u20AC", 64, 6, "\xE2\x82\xAC\xE2\x82\xAC", 2},
      {"SurrogatePair", u"\U0001F600", 64, 4, "\xF0\x9F\x98\x80", 2},
      {"CutBySpaceAsciiCountBounded", u"abcdef", 3, -1, "abc", 3},
      {"CutOnCharacterBoundary", u"\u00E9\u00E9\u00E9", 4, -1, "\xC3\xA9\xC3\xA9", 3},
      {"CutInsideCharacterZeroesRest", u"\u00E9\u00E9\u00E9", 5, -1,
       std::string("\xC3\xA9\xC3\xA9\0", 5), 3},
      {"FirstCharacterDoesNotFit", u"\u20AC", 2, -1, std::string("\0\0", 2), 1},
  };
  for (const WideCase& c : cases) {
    // Clears the recorded conversions, so that the last call looked at below belongs to this row.
    TestOsReset();
    std::vector<char> buffer(c.size + 4, 'Z');
    int32_t result = VslSNPrintf(buffer.data(), c.size, "%W", c.text);
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(std::string(buffer.data(), c.bytes.size()), c.bytes) << c.name;
    EXPECT_EQ(buffer[c.size], 'Z') << c.name;
    std::vector<TestOsWideCall> calls = TestOsWideCalls();
    // Must stop the test here, since back() on an empty vector is undefined.
    ASSERT_FALSE(calls.empty()) << c.name;
    EXPECT_EQ(calls.back().count, c.lastCount) << c.name;
    // The whole size is still free because %W is the first thing in the format.
    EXPECT_EQ(calls.back().size, c.size) << c.name;
  }
}

TEST_F(VslPrintTest, WideWidthCountsNarrowBytes) {
  char buffer[32];
  // The character is one unit but two bytes in UTF-8, so width 4 leaves room for two spaces; with
  // the bar the result is 5.
  EXPECT_EQ(VslSNPrintf(buffer, sizeof buffer, "%4W|", u"\u00E9"), 5);
  EXPECT_STREQ(buffer, "  \xC3\xA9|");
  EXPECT_EQ(VslSNPrintf(buffer, sizeof buffer, "%-4W|", u"\u00E9"), 5);
  EXPECT_STREQ(buffer, "\xC3\xA9  |");
}

// ---- VslPrintf and the output hook ----------------------------------------------

struct CutCase {
  const char* name;
  uint32_t textLength;  // characters of 'a' before the optional line feed
  bool lineFeed;
  std::string expected;
  // The length of the text after the cut; unlike VslSNPrintf, a cut is not reported as -1.
  int32_t result;
};

TEST_F(VslPrintTest, PrintfCutsAt1023KeepingTheFinalLineFeed) {
  // Keeping the line feed costs one more letter: 1023 letters and a line feed make 1024 bytes, so
  // the output is 1022 letters and the line feed. Without a line feed all 1023 places go to
  // letters.
  const std::vector<CutCase> cases = {
      {"LongLine", 2000, true, std::string(1022, 'a') + "\n", 1023},
      {"LongTextNoLineFeed", 2000, false, std::string(1023, 'a'), 1023},
      {"ExactlyFits", 1022, true, std::string(1022, 'a') + "\n", 1023},
      {"OneTooMany", 1023, true, std::string(1022, 'a') + "\n", 1023},
      {"Short", 3, true, "aaa\n", 4},
  };
  for (const CutCase& c : cases) {
    TestOsClearOutput();
    std::string text(c.textLength, 'a');
    // The line feed stands in the format after the long text, so in the long rows it lies beyond
    // the cut and has to be put back.
    int32_t result = VslPrintf(c.lineFeed ? "%s\n" : "%s", text.c_str());
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(TestOsOutput(), c.expected) << c.name;
  }
}

// A wide character never reaches the output in part, wherever the cut falls,
// and the line feed still ends the line.
TEST_F(VslPrintTest, PrintfCutNeverLeavesPartOfAWideCharacter) {
  // Byte positions in the rows count from 0. Dropping a whole character can leave the output below
  // the limit: in the second row 1021 letters and the line feed give 1022, with nothing filled in
  // for the missing character.
  const struct {
    const char* name;
    uint32_t lead;  // characters of 'a' first
    const char16_t* wide;
    std::string expected;
    int32_t result;
  } cases[] = {
      // Bytes 1022-1023 hold the character; the line feed replaces it.
      {"AcrossByte1023", 1022, u"\u00E9", std::string(1022, 'a') + "\n", 1023},
      // The character would need bytes 1021-1024: none of it is written.
      {"BeforeTheEnd", 1021, u"\U0001F600", std::string(1021, 'a') + "\n", 1022},
  };
  for (const auto& c : cases) {
    TestOsClearOutput();
    std::string text(c.lead, 'a');
    EXPECT_EQ(VslPrintf("%s%W\n", text.c_str(), c.wide), c.result) << c.name;
    EXPECT_EQ(TestOsOutput(), c.expected) << c.name;
  }
}

TEST_F(VslPrintTest, OutputHookGetsContextAndMayBeUnset) {
  // Static, so that the hook's lambda can use them without a capture; a capturing lambda would not
  // convert to a plain function pointer.
  static uint32_t seenContext;
  static std::string seenText;
  // Statics outlive one run of the test, so they are reset in case it is repeated in the same
  // process.
  seenContext = 0;
  seenText.clear();
  VslOutputHook = {[](uint32_t context, const char* text) {
                     seenContext = context;
                     // Appending, rather than assigning, makes an unexpected extra call show up in
                     // the text.
                     seenText += text;
                   },
                   0x1234};
  EXPECT_EQ(VslPrintf("x=%d\n", 5), 4);
  EXPECT_EQ(seenContext, 0x1234u);
  EXPECT_EQ(seenText, "x=5\n");
  VslOutputHook = {nullptr, 0};
  VslOutputString("dropped");
  // Without a hook the text goes nowhere, but the formatted length, 12, is still returned.
  EXPECT_EQ(VslPrintf("also dropped"), 12);
  EXPECT_EQ(seenText, "x=5\n");
  // Stays empty because the hook set above took the place of the port's own.
  EXPECT_EQ(TestOsOutput(), "");
}

// ---- Number routines ------------------------------------------------------------

struct NumberCase {
  const char* name;
  // Takes the output and a pointer to the room left, which the routine lowers; returns the number
  // of characters written.
  std::function<uint32_t(char*, uint32_t*)> call;
  uint32_t remaining;
  std::string expected;  // the characters written
  // True when room is left after the last character; a zero byte is then written but counted in
  // neither the result nor the counter.
  bool terminated;
};

TEST_F(VslPrintTest, NumberRoutines) {
  // The arguments after the counter are value, base, width and fill; the signed routine has no
  // base. When room runs out the leading characters are kept: 255 in hex, width 4, is "00FF", and
  // with 3 bytes "00F".
  const std::vector<NumberCase> cases = {
      {"U32Hex", [](char* o, uint32_t* r) { return VslU32ToStr(o, r, 255, 16, 4, '0'); }, 10,
       "00FF", true},
      {"U32Zero", [](char* o, uint32_t* r) { return VslU32ToStr(o, r, 0, 10, 0, ' '); }, 10, "0",
       true},
      {"U32Wider", [](char* o, uint32_t* r) { return VslU32ToStr(o, r, 12345, 10, 2, ' '); }, 10,
       "12345", true},
      {"U32StopsAtCounter",
       [](char* o, uint32_t* r) { return VslU32ToStr(o, r, 255, 16, 4, '0'); }, 3, "00F", false},
      {"U32ExactFitNoTerminator",
       [](char* o, uint32_t* r) { return VslU32ToStr(o, r, 42, 10, 0, ' '); }, 2, "42", false},
      {"U32NoRoom", [](char* o, uint32_t* r) { return VslU32ToStr(o, r, 42, 10, 0, ' '); }, 0, "",
       false},
      {"U64Max",
       [](char* o, uint32_t* r) {
         uint64_t v = std::numeric_limits<uint64_t>::max();
         return VslU64ToStr(o, r, &v, 10, 0, ' ');
       },
       30, "18446744073709551615", true},
      {"U64Binary64Digits",
       [](char* o, uint32_t* r) {
         // The largest value in base 2 gives 64 digits, the longest a 64-bit number can need
         // without padding.
         uint64_t v = std::numeric_limits<uint64_t>::max();
         return VslU64ToStr(o, r, &v, 2, 0, ' ');
       },
       80, std::string(64, '1'), true},
      {"U64HugeWidthBoundedByCounter",
       [](char* o, uint32_t* r) {
         // The padding alone uses up the 5 bytes, so the digit 7 is never reached. Filling must
         // stop at the counter, not at the width.
         uint64_t v = 7;
         return VslU64ToStr(o, r, &v, 10, 0xFFFFFFFF, '0');
       },
       5, "00000", false},
      {"I32SpaceFill", [](char* o, uint32_t* r) { return VslI32ToStr(o, r, -12, 5, ' '); }, 10,
       "  -12", true},
      {"I32ZeroFill", [](char* o, uint32_t* r) { return VslI32ToStr(o, r, -12, 5, '0'); }, 10,
       "-0012", true},
      {"I32Min",
       [](char* o, uint32_t* r) {
         // The magnitude, 2147483648, does not fit in int32_t, so a plain signed negation would
         // overflow.
         return VslI32ToStr(o, r, std::numeric_limits<int32_t>::min(), 0, ' ');
       },
       20, "-2147483648", true},
      {"I32Positive", [](char* o, uint32_t* r) { return VslI32ToStr(o, r, 9, 3, '0'); }, 10, "009",
       true},
      {"I32SignUsesLastByte", [](char* o, uint32_t* r) { return VslI32ToStr(o, r, -5, 0, ' '); },
       1, "-", false},
  };
  for (const NumberCase& c : cases) {
    // Larger than the biggest counter in the table, 80, so out[written] is in bounds.
    char out[96];
    std::memset(out, 'Z', sizeof out);
    uint32_t remaining = c.remaining;
    uint32_t written = c.call(out, &remaining);
    EXPECT_EQ(written, c.expected.size()) << c.name;
    // For "00FF" with room for 10, 4 are written and 6 remain, although a terminator was stored as
    // well.
    EXPECT_EQ(remaining, c.remaining - written) << c.name;
    EXPECT_EQ(std::string(out, written), c.expected) << c.name;
    EXPECT_EQ(out[written], c.terminated ? '\0' : 'Z') << c.name;
  }
}

// ---- String routines ----------------------------------------------------------

TEST_F(VslPrintTest, StrToInt) {
  // Parsing stops at the first character that is not a digit, so "0x10" gives 0, and leading
  // spaces are not skipped. Large values wrap modulo 2^32: 4294967296 becomes 0, 4294967295
  // becomes -1 and 2147483648 the most negative value.
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {
      {"-42abc", -42}, {"+7", 7},   {" 7", 0},         {"", 0},
      {"-", 0},        {"12", 12},  {"4294967296", 0}, {"2147483648", std::numeric_limits<int32_t>::min()},
      {"4294967295", -1}, {"0x10", 0},
  };
  for (const auto& c : cases) {
    // The quotes make an empty text or a leading space visible in a failure message.
    EXPECT_EQ(VslStrToInt(c.text), c.value) << '"' << c.text << '"';
  }
}

TEST_F(VslPrintTest, StrLen) {
  EXPECT_EQ(VslStrLen(""), 0u);
  EXPECT_EQ(VslStrLen("abc"), 3u);
}

TEST_F(VslPrintTest, StrNCopy) {
  // A source shorter than n has the rest of the field zeroed, while one of n or more characters
  // leaves no terminator, so the result is not always a C string.
  const struct {
    const char* name;
    const char* src;
    uint32_t n;
    std::string field;  // the n bytes afterwards; the byte after stays 'Z'
  } cases[] = {
      {"ShortSourceZeroesRest", "ab", 6, std::string("ab\0\0\0\0", 6)},
      {"LongSourceNoTerminator", "abcdef", 4, "abcd"},
      {"ExactLengthNoTerminator", "abc", 3, "abc"},
      {"RoomForTerminator", "abc", 4, std::string("abc\0", 4)},
      {"ZeroLengthCopiesNothing", "abc", 0, ""},
      {"EmptySource", "", 3, std::string("\0\0\0", 3)},
  };
  for (const auto& c : cases) {
    char field[16];
    std::memset(field, 'Z', sizeof field);
    // The return value is the destination pointer.
    EXPECT_EQ(VslStrNCopy(field, c.src, c.n), field) << c.name;
    // Compared by length so that the zero bytes count too.
    EXPECT_EQ(std::string(field, c.n), c.field) << c.name;
    EXPECT_EQ(field[c.n], 'Z') << c.name;
  }
}

}  // namespace
