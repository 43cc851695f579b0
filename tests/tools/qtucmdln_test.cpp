// The command-line parser against the option tables of the three console
// programs, the value parsers, and the test-category facility.
#include "tools/common/qtucmdln.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/tools/toolopts.h"
#include "tools/common/qtw32os.h"

namespace {

// A unit outside ASCII becomes '?', so unexpected text shows up as a mismatch instead of being cut
// down to some plausible character.
std::string Narrow(const char16_t* text) {
  std::string out;
  for (; *text != 0; ++text) {
    out.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
  }
  return out;
}

// Turns the buffer into a string object so that EXPECT_EQ compares characters, not pointers.
std::u16string Wide(const char16_t* text) { return text; }

struct ParseResult {
  CoreStatus status;
  std::string text;  // "(unchanged)" when the parser left it alone
};

// Runs the parser on the fixture's own table. The returned text can point into the arguments, so
// it is copied into the result while the wide arguments are still alive.
template <typename Fixture>
ParseResult Parse(Fixture& fixture, const std::vector<std::string>& args) {
  WideArgs wide(args);
  // The text pointer starts at this marker. A successful parse is expected to leave it there,
  // which the cases check by asking for "(unchanged)".
  static const char16_t kUnchanged[] = u"(unchanged)";
  const char16_t* text = kUnchanged;
  const CoreStatus status =
      ParseCommandLine(fixture.table.data(), wide.count(), wide.data(), &text);
  return {status, Narrow(text)};
}

// One row of a parser test: the arguments without a program name, the expected status and text,
// and an optional look at the options afterwards. A null check means that only status and text
// matter.
template <typename Options>
struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  CoreStatus status;
  std::string text;
  std::function<void(const Options&)> check;
};

// Names each generated test after its case. The test library needs these names to be unique within
// a suite and made of letters, digits or underscores.
template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

class ParserTest : public testing::Test {
 protected:
  // Help text must not carry over from one test to the next, because several cases expect the "No
  // help" default.
  void SetUp() override { ParseResetHelp(); }
};

// A table of cases against one fixture: a fresh fixture per case, then the
// status, the returned text and the case's own check of the options (Of
// picks them out of the fixture).
template <typename Fixture, typename Options, const Options& (*Of)(const Fixture&)>
class ParseTableTest : public testing::TestWithParam<ParseCase<Options>> {
 protected:
  // This class derives from the parameterized base and not from ParserTest, so it has to do the
  // same reset itself.
  void SetUp() override { ParseResetHelp(); }
  void ParseAndCheck() {
    // The base class depends on a template parameter, so GetParam is found only through "this".
    const ParseCase<Options>& c = this->GetParam();
    // Parsing writes into the fixture and can even change its table, as the alias row shows, so a
    // fixture must not be used for two cases.
    Fixture f;
    const ParseResult r = Parse(f, c.args);
    // These are EXPECT and not ASSERT, so a wrong status does not hide a wrong text or wrong
    // options in the same case.
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.text, c.text);
    // Calling an empty function object would throw, so cases built with nullptr are skipped here.
    if (c.check) {
      c.check(Of(f));
    }
  }
};

// Serves fixtures that hold their option fields directly, where there is no separate options
// member to pick out.
template <typename T>
const T& Itself(const T& fixture) {
  return fixture;
}

// ---- The formatter's table ----------------------------------------------

using FormatCase = ParseCase<FormatOptionsFixture>;
// A named function with internal state-free access is enough here, because the table test takes it
// as a template argument.
const FormatOptionsFixture& FormatOf(const FormatFixture& f) { return f.o; }
class FormatParseTest : public ParseTableTest<FormatFixture, FormatOptionsFixture, FormatOf> {};

TEST_P(FormatParseTest, Parses) { ParseAndCheck(); }

// Exactly as many characters as the device row accepts. The same text with one more character must
// give ERR_INVALID_VALUE.
const std::string k40(40, 'D');

// Numbers follow loose rules that these cases pin down. In "1F" the letter counts as 15 in a
// decimal number: 1 x 10 + 15 = 25. In "10x5" the "0x" acts as a prefix in mid-number: 1 x 16 + 5
// = 21. A refused argument is returned whole as the text, and a bare "-" or "/" is refused, not
// taken as a device.
INSTANTIATE_TEST_SUITE_P(
    FormatterTable, FormatParseTest,
    testing::Values(
        FormatCase{"NoArgumentsGivesHelp", {}, ERR_HELP, "No help\n", nullptr},
        FormatCase{"DeviceAndBlockSize", {"E:", "-b:4096"}, ERR_NONE, "(unchanged)",
                   [](const FormatOptionsFixture& o) {
                     // The colon between key and value is optional; the next case gives the same
                     // number as "-b4096".
                     EXPECT_EQ(Wide(o.device), u"E:");
                     EXPECT_EQ(o.blockSize, 4096u);
                   }},
        FormatCase{"SwitchBeforeDeviceStillFillsDevice", {"-b4096", "E:"}, ERR_NONE, "(unchanged)",
                   [](const FormatOptionsFixture& o) {
                     // Keyed arguments do not use up a position: "E:" comes second on the command
                     // line but still lands in the first positional row.
                     EXPECT_EQ(Wide(o.device), u"E:");
                     EXPECT_EQ(o.blockSize, 4096u);
                   }},
        FormatCase{"SlashIntroducesSwitch", {"E:", "/q"}, ERR_NONE, "(unchanged)",
                   [](const FormatOptionsFixture& o) { EXPECT_EQ(o.quiet, 1u); }},
        FormatCase{"TrailingDashClears", {"E:", "-q", "-q-"}, ERR_NONE, "(unchanged)",
                   [](const FormatOptionsFixture& o) { EXPECT_EQ(o.quiet, 0u); }},
        FormatCase{"GroupSetsEveryKey", {"E:", "-qpsk"}, ERR_NONE, "(unchanged)",
                   [](const FormatOptionsFixture& o) {
                     // The fields start at 0 and a switch stores 1, so a sum of 4 means that all
                     // four keys of the group took effect.
                     EXPECT_EQ(o.quiet + o.noProgress + o.noSummary + o.noScan, 4u);
                   }},
        FormatCase{"GroupWithDashClearsEveryKey", {"E:", "-q", "-p", "-qp-"}, ERR_NONE,
                   "(unchanged)",
                   [](const FormatOptionsFixture& o) {
                     // A dash at the end of a group applies to the whole group, so "-qp-" undoes
                     // both of the switches set just before it.
                     EXPECT_EQ(o.quiet, 0u);
                     EXPECT_EQ(o.noProgress, 0u);
                   }},
        FormatCase{"DashThenKeyTouchesOnlyTheFirst", {"E:", "-p", "-q-p"}, ERR_NONE,
                   "(unchanged)",
                   [](const FormatOptionsFixture& o) {
                     // Here the dash follows q in the middle of the argument. It clears q and ends
                     // the work on that argument, so p keeps the 1 it got from the earlier "-p".
                     EXPECT_EQ(o.quiet, 0u);
                     EXPECT_EQ(o.noProgress, 1u);
                   }},
        FormatCase{"UnknownKeyInGroupKeepsEarlierKeys", {"E:", "-qx"}, ERR_UNKNOWN_CODE, "-qx",
                   [](const FormatOptionsFixture& o) { EXPECT_EQ(o.quiet, 1u); }},
        FormatCase{"GroupNamingNumberRowIsRefused", {"E:", "-qb"}, ERR_UNKNOWN_CODE, "-qb",
                   [](const FormatOptionsFixture& o) {
                     // A group is worked through from left to right without undoing anything: q is
                     // already set when b turns out to be a row that needs a number, and the block
                     // size is not touched.
                     EXPECT_EQ(o.quiet, 1u);
                     EXPECT_EQ(o.blockSize, 0u);
                   }},
        FormatCase{"KeyMatchesEitherCase", {"E:", "-Q"}, ERR_NONE, "(unchanged)",
                   [](const FormatOptionsFixture& o) { EXPECT_EQ(o.quiet, 1u); }},
        FormatCase{"UnknownSwitch", {"E:", "-x"}, ERR_UNKNOWN_CODE, "-x", nullptr},
        FormatCase{"LoneDashIsRefused", {"E:", "-"}, ERR_UNKNOWN_CODE, "-", nullptr},
        FormatCase{"LoneSlashIsRefused", {"/"}, ERR_UNKNOWN_CODE, "/",
                   [](const FormatOptionsFixture& o) { EXPECT_EQ(Wide(o.device), u""); }},
        FormatCase{"SwitchMakesUpForMissingDevice", {"-q"}, ERR_NONE, "(unchanged)",
                   [](const FormatOptionsFixture& o) { EXPECT_EQ(Wide(o.device), u""); }},
        FormatCase{"SecondPositionalFillsSecondRow", {"E:", "0x200"}, ERR_NONE, "(unchanged)",
                   [](const FormatOptionsFixture& o) { EXPECT_EQ(o.blockSize, 512u); }},
        FormatCase{"PositionalBeyondAllRowsIsIgnored",
                   {"E:", "-b1", "-t2", "-q", "-p", "-s", "-k", "F:"}, ERR_NONE, "(unchanged)",
                   [](const FormatOptionsFixture& o) {
                     // By the time "F:" arrives each row has been used. It is dropped without an
                     // error and must not replace the first device.
                     EXPECT_EQ(Wide(o.device), u"E:");
                     EXPECT_EQ(o.noScan, 1u);
                   }},
        FormatCase{"DeviceOfExactlySizeCharacters", {k40}, ERR_NONE, "(unchanged)",
                   [](const FormatOptionsFixture& o) {
                     // All 40 characters have to come back, so the option's storage needs room for
                     // a terminator beyond them.
                     EXPECT_EQ(Wide(o.device), std::u16string(40, u'D'));
                   }},
        FormatCase{"DeviceOneCharacterTooLong", {k40 + "D"}, ERR_INVALID_VALUE,
                   (k40 + "D").c_str(), nullptr},
        FormatCase{"ArgumentOf255CharactersIsParsed", {"E:", "-b" + std::string(253, '1')},
                   ERR_NONE, "(unchanged)", nullptr},
        FormatCase{"HexNumber", {"E:", "-b:0x1000"}, ERR_NONE, "(unchanged)",
                   [](const FormatOptionsFixture& o) { EXPECT_EQ(o.blockSize, 4096u); }},
        FormatCase{"KiloSuffix", {"E:", "-b:4K"}, ERR_NONE, "(unchanged)",
                   [](const FormatOptionsFixture& o) { EXPECT_EQ(o.blockSize, 4096u); }},
        FormatCase{"HexLetterInDecimal", {"E:", "-b1F"}, ERR_NONE, "(unchanged)",
                   [](const FormatOptionsFixture& o) { EXPECT_EQ(o.blockSize, 25u); }},
        FormatCase{"RadixChangesMidNumber", {"E:", "-b10x5"}, ERR_NONE, "(unchanged)",
                   [](const FormatOptionsFixture& o) { EXPECT_EQ(o.blockSize, 21u); }},
        // "B" is a hexadecimal digit, not a unit: 64K times 10 plus 11.
        FormatCase{"TrailingBIsADigit", {"E:", "-b:64KB"}, ERR_NONE, "(unchanged)",
                   [](const FormatOptionsFixture& o) {
                     // K has already scaled 64 to 65536 when the B arrives, so the B adds a
                     // decimal place to the scaled value: 655,371 in all.
                     EXPECT_EQ(o.blockSize, 65536u * 10 + 0xB);
                   }},
        FormatCase{"ValuesBeforeAFailureStay", {"E:", "-b:4096", "-z"}, ERR_UNKNOWN_CODE, "-z",
                   [](const FormatOptionsFixture& o) { EXPECT_EQ(o.blockSize, 4096u); }}),
    CaseName<FormatCase>);

// Calls the parser directly because it checks which pointer comes back, and the Parse helper would
// have turned that into a copy.
TEST_F(ParserTest, ArgumentOf256CharactersReturnsTheCallersText) {
  FormatFixture f;
  // Two characters plus 254 digits make 256, one more than the longest argument that is parsed.
  const std::u16string longArg = u"-b" + std::u16string(254, u'1');
  const char16_t* args[] = {u"E:", longArg.c_str()};
  const char16_t* text = nullptr;
  EXPECT_EQ(ParseCommandLine(f.table.data(), 2, args, &text), ERR_UNKNOWN_CODE);
  // A pointer comparison on purpose: the text must be the caller's own argument, not a shortened
  // copy of it.
  EXPECT_EQ(text, longArg.c_str());
  // The overlong argument is refused before its digits have any effect on the option.
  EXPECT_EQ(f.o.blockSize, 0u);
}

// ---- The checker's table ------------------------------------------------

using CheckerCase = ParseCase<CheckerOptionsFixture>;
// Gives the table test the options inside the checker's fixture.
const CheckerOptionsFixture& CheckerOf(const CheckerFixture& f) { return f.o; }
class CheckerParseTest
    : public ParseTableTest<CheckerFixture, CheckerOptionsFixture, CheckerOf> {};

TEST_P(CheckerParseTest, Parses) { ParseAndCheck(); }

INSTANTIATE_TEST_SUITE_P(
    CheckerTable, CheckerParseTest,
    testing::Values(
        CheckerCase{"NoArgumentsGivesHelp", {}, ERR_HELP, "No help\n", nullptr},
        CheckerCase{"EverySwitchInOneGroup", {"E:", "-vyqrpi"}, ERR_NONE, "(unchanged)",
                    [](const CheckerOptionsFixture& o) {
                      // Six switches that each store 1 add up to 6 only if none of the letters in
                      // the group was passed over.
                      EXPECT_EQ(o.verbose + o.yes + o.quiet + o.rSwitch + o.indexReport +
                                    o.noProgress,
                                6u);
                    }},
        CheckerCase{"SeparateSwitches", {"-i", "E:", "-p"}, ERR_NONE, "(unchanged)",
                    [](const CheckerOptionsFixture& o) {
                      // The device is found between two switches, and a switch that was not named
                      // keeps its 0.
                      EXPECT_EQ(Wide(o.device), u"E:");
                      EXPECT_EQ(o.noProgress, 1u);
                      EXPECT_EQ(o.indexReport, 1u);
                      EXPECT_EQ(o.verbose, 0u);
                    }},
        CheckerCase{"DeviceTooLong", {std::string(41, 'E')}, ERR_INVALID_VALUE,
                    std::string(41, 'E').c_str(), nullptr},
        CheckerCase{"UnknownSwitch", {"E:", "-w"}, ERR_UNKNOWN_CODE, "-w", nullptr}),
    CaseName<CheckerCase>);

// ---- The sys tool's table -----------------------------------------------

using SysCase = ParseCase<SysOptionsFixture>;
// Gives the table test the options inside the sys tool's fixture.
const SysOptionsFixture& SysOf(const SysFixture& f) { return f.o; }
class SysParseTest : public ParseTableTest<SysFixture, SysOptionsFixture, SysOf> {};

TEST_P(SysParseTest, Parses) { ParseAndCheck(); }

// The parameters stand in the order of the argument text, "-d:length:offset=value", so a case can
// be read against its input from left to right.
bool SamePatch(const TripleValue& t, uint32_t length, uint32_t offset, uint32_t value) {
  return t.length == length && t.offset == offset && t.value == value;
}

// Values for the three required rows. Cases about optional rows start from these, because a
// command line of "E:" alone ends in ERR_NULL_ARGUMENT.
const std::vector<std::string> kSysBase = {"E:", "-i:loader.bin", "-s:sector.bin"};

// The required arguments go first, so the case's own arguments meet a table whose required rows
// are already filled.
std::vector<std::string> SysArgs(std::vector<std::string> more) {
  std::vector<std::string> args = kSysBase;
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// A triple argument of exactly 255 characters whose delimiters are missing
// or stand at the very end: nothing past its terminator may be read.
const std::string kTripleNoColon = "-d:" + std::string(252, '7');
// 4 + 250 + 1 = 255 characters. Nothing follows the colon, so the offset has to be read as an
// empty number.
const std::string kTripleColonLast = "-d:1" + std::string(250, '0') + ":";
// 5 + 249 + 1 = 255 characters. The value after "=" is empty and must come out as 0.
const std::string kTripleEqualsLast = "-d:1:" + std::string(249, '0') + "=";

INSTANTIATE_TEST_SUITE_P(
    SysToolTable, SysParseTest,
    testing::Values(
        SysCase{"NoArgumentsGivesHelp", {}, ERR_HELP, "No help\n", nullptr},
        SysCase{"RequiredRowsByKey", kSysBase, ERR_NONE, "(unchanged)",
                [](const SysOptionsFixture& o) {
                  // With a key, each path goes to the row of that key; the next case reaches the
                  // same rows by position alone.
                  EXPECT_EQ(Wide(o.device), u"E:");
                  EXPECT_EQ(Wide(o.loaderPath), u"loader.bin");
                  EXPECT_EQ(Wide(o.sectorPath), u"sector.bin");
                }},
        SysCase{"RequiredRowsByPosition", {"E:", "loader.bin", "sector.bin"}, ERR_NONE,
                "(unchanged)",
                [](const SysOptionsFixture& o) {
                  // Without keys the rows fill in table order: device, then loader, then sector.
                  EXPECT_EQ(Wide(o.loaderPath), u"loader.bin");
                  EXPECT_EQ(Wide(o.sectorPath), u"sector.bin");
                }},
        SysCase{"NotEnoughArguments", {"E:"}, ERR_NULL_ARGUMENT, "Not Enough Args", nullptr},
        SysCase{"SingleUseKeyTwiceIsRefused", SysArgs({"-e", "-e"}), ERR_UNKNOWN_CODE, "-e",
                nullptr},
        SysCase{"TripleWithAllFields", SysArgs({"-d:2:0x1FE=0xAA55"}), ERR_NONE, "(unchanged)",
                [](const SysOptionsFixture& o) {
                  // The fields of a triple may be decimal or prefixed hexadecimal: length 2,
                  // offset 0x1FE = 510, value 0xAA55.
                  EXPECT_TRUE(SamePatch(o.patches[0], 2, 0x1FE, 0xAA55));
                }},
        SysCase{"TripleWithoutEquals", SysArgs({"-d:2:0x1FE"}), ERR_NONE, "(unchanged)",
                [](const SysOptionsFixture& o) {
                  // Parts left out at the end of a triple read as 0 and are not an error; the next
                  // case leaves out the offset as well.
                  EXPECT_TRUE(SamePatch(o.patches[0], 2, 0x1FE, 0));
                }},
        SysCase{"TripleWithoutColon", SysArgs({"-d:4"}), ERR_NONE, "(unchanged)",
                [](const SysOptionsFixture& o) { EXPECT_TRUE(SamePatch(o.patches[0], 4, 0, 0)); }},
        SysCase{"FiveTriplesFillFiveRowsInOrder",
                SysArgs({"-d:1:1=1", "-d:2:2=2", "-d:4:3=3", "-d:1:4=4", "-d:2:5=5"}), ERR_NONE,
                "(unchanged)",
                [](const SysOptionsFixture& o) {
                  // The five rows share the key d, and each use takes the next row that is still
                  // free. The first, middle and last rows are checked to show that the order is
                  // kept.
                  EXPECT_TRUE(SamePatch(o.patches[0], 1, 1, 1));
                  EXPECT_TRUE(SamePatch(o.patches[2], 4, 3, 3));
                  EXPECT_TRUE(SamePatch(o.patches[4], 2, 5, 5));
                }},
        SysCase{"SixthTripleIsRefused",
                SysArgs({"-d:1:1=1", "-d:1:2=2", "-d:1:3=3", "-d:1:4=4", "-d:1:5=5", "-d:1:6=6"}),
                ERR_UNKNOWN_CODE, "-d:1:6=6",
                [](const SysOptionsFixture& o) {
                  // With all five rows taken the sixth triple is refused, and it must not
                  // overwrite the last row.
                  EXPECT_TRUE(SamePatch(o.patches[4], 1, 5, 5));
                }},
        SysCase{"LoneDashDoesNotReachPositionalRow", {"-", "E:"}, ERR_UNKNOWN_CODE, "-",
                [](const SysOptionsFixture& o) { EXPECT_EQ(Wide(o.device), u""); }},
        SysCase{"GroupNamingTripleRowIsRefused", SysArgs({"-ed"}), ERR_UNKNOWN_CODE, "-ed",
                [](const SysOptionsFixture& o) {
                  // A group can name only switches. The d row needs a value, so the argument is
                  // refused and the patch stays all zeros.
                  EXPECT_TRUE(SamePatch(o.patches[0], 0, 0, 0));
                }},
        SysCase{"GroupNamingStringRowIsRefused", {"E:", "-ei"}, ERR_UNKNOWN_CODE, "-ei",
                [](const SysOptionsFixture& o) { EXPECT_EQ(o.loaderPath[0], 0); }},
        SysCase{"TripleOf255CharsWithoutColon", SysArgs({kTripleNoColon}), ERR_NONE,
                "(unchanged)",
                [](const SysOptionsFixture& o) {
                  // The 252 digits are far more than 32 bits can hold, so the length is left
                  // unchecked; the point is that the missing fields read as 0.
                  EXPECT_EQ(o.patches[0].offset, 0u);
                  EXPECT_EQ(o.patches[0].value, 0u);
                }},
        SysCase{"TripleOf255CharsEndingInColon", SysArgs({kTripleColonLast}), ERR_NONE,
                "(unchanged)",
                [](const SysOptionsFixture& o) {
                  // The colon is the last character before the terminator. Any stray digits read
                  // beyond it would show up as a non-zero offset or value.
                  EXPECT_EQ(o.patches[0].offset, 0u);
                  EXPECT_EQ(o.patches[0].value, 0u);
                }},
        SysCase{"TripleOf255CharsEndingInEquals", SysArgs({kTripleEqualsLast}), ERR_NONE,
                "(unchanged)",
                [](const SysOptionsFixture& o) { EXPECT_EQ(o.patches[0].value, 0u); }}),
    CaseName<SysCase>);

// ---- Rows of the other types ---------------------------------------------

struct OtherRows {
  uint32_t power = 0;
  uint32_t ranged = 0;
  uint32_t alias = 0;
  // Two rows write here: the hexadecimal row h and the case-sensitive switch c.
  uint32_t hex = 0;
  uint64_t big = 0;
  uint64_t bigHex = 0;
  // The unit of 512 is an input to the size row, which divides by it: "-z:2K" gives 2048 / 512 =
  // 4.
  SizeValue size{512, 0};
  // Lowest and highest value accepted. Both this check and the power-of-two check must pass: 3000
  // lies inside the limits but is refused, and 256 is a power of two but too small.
  OptionLimits powerLimits{512, 65536};
  // Both ends are allowed, so 20 passes and 21 is refused.
  OptionLimits rangeLimits{10, 20};
  // The order matters for arguments without a key. In the case with eight of them, seven fill the
  // rows w to z and the eighth, "8", meets the help row, which cannot be filled by position.
  std::array<OptionEntry, 10> table{{
      {OPT_NUMBER, OPT_OPTIONAL | OPT_POWER_OF_TWO, u'w', &power, 0, &powerLimits},
      {OPT_NUMBER, OPT_OPTIONAL | OPT_RANGE, u'r', &ranged, 0, &rangeLimits},
      {OPT_NUMBER_ALIAS, OPT_OPTIONAL, u'n', &alias, 0, nullptr},
      {OPT_HEX, OPT_OPTIONAL, u'h', &hex, 0, nullptr},
      {OPT_NUMBER64, OPT_OPTIONAL, u'l', &big, 0, nullptr},
      {OPT_HEX64, OPT_OPTIONAL, u'g', &bigHex, 0, nullptr},
      {OPT_SIZE, OPT_OPTIONAL, u'z', &size, 0, nullptr},
      {OPT_HELP, 0, u'?', const_cast<char16_t*>(u"usage: try harder\n"), 0, nullptr},
      {OPT_SWITCH, OPT_OPTIONAL | OPT_CASE_SENSITIVE, u'c', &hex, 0, nullptr},
      {OPT_END, 0, 0, nullptr, 0, nullptr},
  }};
  // Declaring the copy constructor below suppresses the implicit default one, so it has to be
  // asked for.
  OtherRows() = default;
  // The table points at this object's own fields. A copy would carry those pointers along and have
  // its values written into the original.
  OtherRows(const OtherRows&) = delete;
};

using OtherCase = ParseCase<OtherRows>;
// The options are fields of the fixture itself, so the fixture is passed for both types.
class OtherRowsTest : public ParseTableTest<OtherRows, OtherRows, Itself<OtherRows>> {};

TEST_P(OtherRowsTest, Parses) { ParseAndCheck(); }

INSTANTIATE_TEST_SUITE_P(
    RowTypes, OtherRowsTest,
    testing::Values(
        OtherCase{"NoArgumentsWithoutRequiredRows", {}, ERR_NONE, "(unchanged)", nullptr},
        OtherCase{"PowerOfTwoWithinLimits", {"-w:4096"}, ERR_NONE, "(unchanged)",
                  [](const OtherRows& o) { EXPECT_EQ(o.power, 4096u); }},
        OtherCase{"NotAPowerOfTwo", {"-w:3000"}, ERR_INVALID_VALUE, "-w:3000", nullptr},
        OtherCase{"PowerOfTwoBelowMinimum", {"-w:256"}, ERR_INVALID_VALUE, "-w:256", nullptr},
        OtherCase{"PowerOfTwoAboveMaximum", {"-w:128K"}, ERR_INVALID_VALUE, "-w:128K", nullptr},
        OtherCase{"RangeUpperBoundIncluded", {"-r20"}, ERR_NONE, "(unchanged)", nullptr},
        OtherCase{"RangeAboveMaximum", {"-r21"}, ERR_INVALID_VALUE, "-r21", nullptr},
        OtherCase{"AliasRowBecomesNumberRow", {"-n:7"}, ERR_NONE, "(unchanged)",
                  [](const OtherRows& o) {
                    // Parsing rewrites the alias row, index 2, into a plain number row. An option
                    // table therefore has to be writable, and it is not the same after a parse as
                    // before it.
                    EXPECT_EQ(o.alias, 7u);
                    EXPECT_EQ(o.table[2].type, static_cast<uint32_t>(OPT_NUMBER));
                  }},
        OtherCase{"HexRowStopsAtX", {"-h:0x10"}, ERR_NONE, "(unchanged)",
                  [](const OtherRows& o) { EXPECT_EQ(o.hex, 0u); }},
        OtherCase{"HexRow", {"-h:ff"}, ERR_NONE, "(unchanged)",
                  [](const OtherRows& o) { EXPECT_EQ(o.hex, 255u); }},
        OtherCase{"Number64SkipsOtherCharacters", {"-l:5,000,000,000"}, ERR_NONE, "(unchanged)",
                  [](const OtherRows& o) { EXPECT_EQ(o.big, 5000000000ull); }},
        OtherCase{"Number64Gigabytes", {"-l:8G"}, ERR_NONE, "(unchanged)",
                  [](const OtherRows& o) { EXPECT_EQ(o.big, 8ull << 30); }},
        OtherCase{"Hex64", {"-g:123456789AB"}, ERR_NONE, "(unchanged)",
                  [](const OtherRows& o) { EXPECT_EQ(o.bigHex, 0x123456789ABull); }},
        OtherCase{"SizeRow", {"-z:2K"}, ERR_NONE, "(unchanged)",
                  [](const OtherRows& o) { EXPECT_EQ(o.size.count, 4u); }},
        OtherCase{"SizeRowRefused", {"-z:3T"}, ERR_INVALID_VALUE, "-z:3T", nullptr},
        OtherCase{"HelpRow", {"-?"}, ERR_HELP, "usage: try harder\n", nullptr},
        OtherCase{"HelpRowByPositionIsRefused",
                  {"512", "15", "1", "1", "1", "1", "1K", "8"}, ERR_UNKNOWN_CODE, "8", nullptr},
        OtherCase{"CaseSensitiveKey", {"-C"}, ERR_UNKNOWN_CODE, "-C", nullptr}),
    CaseName<OtherCase>);

// The table has a required row, so an empty command line asks for help. Of the two help rows the
// later one supplies the text.
TEST_F(ParserTest, NoArgumentsShowLastHelpRow) {
  const char16_t* kFirst = u"first\n";
  const char16_t* kLast = u"last\n";
  uint32_t device = 0;
  OptionEntry table[] = {
      {OPT_NUMBER, OPT_REQUIRED, 0, &device, 0, nullptr},
      {OPT_HELP, 0, u'h', const_cast<char16_t*>(kFirst), 0, nullptr},
      {OPT_HELP, 0, u'?', const_cast<char16_t*>(kLast), 0, nullptr},
      {OPT_END, 0, 0, nullptr, 0, nullptr},
  };
  const char16_t* text = nullptr;
  // With a count of 0 there are no arguments to read, so a null array is passed.
  EXPECT_EQ(ParseCommandLine(table, 0, nullptr, &text), ERR_HELP);
  // Compares pointers: the parser hands out the text that the row points to, not a copy.
  EXPECT_EQ(text, kLast);
}

// ---- Value parsers ---------------------------------------------------------

struct SizeCase {
  const char* name;
  const char16_t* text;
  uint32_t unit;
  // The parser's return value: 1 when the size was taken, 0 when it was refused. In the refused
  // cases count is not looked at.
  uint32_t accepted;
  uint32_t count;
};

class SizeValueTest : public testing::TestWithParam<SizeCase> {};

TEST_P(SizeValueTest, Parses) {
  const SizeCase& c = GetParam();
  // The count starts at a value that no case expects, so a write during a refused parse would be
  // noticed.
  SizeValue size{c.unit, 0xDEADBEEF};
  EXPECT_EQ(ParseSizeValue(c.text, &size), c.accepted);
  EXPECT_EQ(size.count, c.accepted != 0 ? c.count : 0xDEADBEEF);
}

// Counts are whole units, rounded down: 1,000,000 / 512 = 1953.1 gives 1953. One terabyte is 2^31
// units of 512, while two would be 2^32 and no longer fit. The guard acts before a digit is added:
// 429496728 can take a 9, but 429496729 refuses a 5 although 4294967295 fits 32 bits. A B suffix
// means that the number already counts units.
INSTANTIATE_TEST_SUITE_P(
    SizeValues, SizeValueTest,
    testing::Values(SizeCase{"BytesWithCommas", u"1,000,000", 512, 1, 1953},
                    SizeCase{"Kilobytes", u"2K", 512, 1, 4},
                    SizeCase{"AlreadyInUnits", u"3B", 512, 1, 3},
                    SizeCase{"LowerCaseUnitLetter", u"3b", 512, 1, 3},
                    SizeCase{"Megabytes", u"8M", 512, 1, 16384},
                    SizeCase{"Gigabytes", u"1G", 512, 1, 2097152},
                    SizeCase{"OneTerabyteDividesOnce", u"1T", 512, 1, 2147483648u},
                    SizeCase{"TwoTerabytesRefused", u"2T", 512, 0, 0},
                    SizeCase{"ThreeTerabytesRefused", u"3T", 512, 0, 0},
                    SizeCase{"FiveTerabytesRefused", u"5T", 512, 0, 0},
                    SizeCase{"LargeUnitDividesEarly", u"4G", 4096, 1, 1048576},
                    SizeCase{"LargestBytesAccepted", u"4294967289", 512, 1, 8388607},
                    SizeCase{"DigitGuardRefuses", u"4294967295", 512, 0, 0},
                    SizeCase{"GuardValueItself", u"429496729", 512, 1, 838860},
                    SizeCase{"TextAfterNumberIgnored", u"12x", 512, 1, 0},
                    SizeCase{"UnitTooSmall", u"1K", 256, 0, 0},
                    SizeCase{"UnitTooLarge", u"1K", 131072, 0, 0}),
    CaseName<SizeCase>);

TEST(SizeValueFault, UnitOfZeroEndsInTheAssertionPath) {
  // No keyboard: the assertion path offers no debugger and ends at once.
  OsConsoleHooks hooks{};
  // A lambda without captures, so that it can serve as a plain function pointer. It answers 0,
  // meaning no keyboard.
  hooks.keyboardPresent = [] { return 0u; };
  OsSetConsoleHooks(&hooks);
  SizeValue size{0, 0};
  // The statement runs in a child process, so the exit it ends in does not stop the other tests.
  // The hooks have to be set beforehand for the child to see them.
  EXPECT_EXIT(ParseSizeValue(u"1", &size),
              testing::ExitedWithCode(static_cast<int>(OsExitStatus(309))), "");
  // The hooks are a local variable, so they are taken out again before the test returns and later
  // tests run without them.
  OsSetConsoleHooks(nullptr);
}

// Each text goes through both parsers, because they differ on the same characters: "4096" is 4096
// for one and 0x4096 for the other.
struct NumberCase {
  const char* name;
  const char16_t* text;
  uint32_t number;
  uint32_t hex;
};

class NumberTest : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberTest, Parses) {
  const NumberCase& c = GetParam();
  // This parser takes a "0x" prefix and the suffixes K, M and G in either case.
  EXPECT_EQ(ParseNumber(c.text), c.number);
  // This one knows neither: it stops at the x of "0x1000" with 0 and at the K of "4K" with 4.
  EXPECT_EQ(ParseHex(c.text), c.hex);
}

// Neither parser reports overflow; both keep the low 32 bits. 4294967296 is 2^32 and becomes 0,
// and read as hexadecimal its ten digits lose the leading 42. Text that starts with no usable
// digit, or is empty, gives 0.
INSTANTIATE_TEST_SUITE_P(
    Numbers, NumberTest,
    testing::Values(NumberCase{"Decimal", u"4096", 4096, 0x4096},
                    NumberCase{"HexPrefix", u"0x1000", 4096, 0},
                    NumberCase{"UpperHexPrefix", u"0X1F", 31, 0},
                    NumberCase{"Kilo", u"4K", 4096, 4},
                    NumberCase{"Mega", u"1m", 1u << 20, 1},
                    NumberCase{"Giga", u"3G", 3u << 30, 3},
                    NumberCase{"WrapsModulo32Bits", u"4294967296", 0, 0x94967296},
                    NumberCase{"LetterInDecimal", u"1F", 25, 0x1F},
                    NumberCase{"RadixChangeMidNumber", u"10x5", 21, 0x10},
                    NumberCase{"StopsAtOtherCharacter", u"12:34", 12, 0x12},
                    NumberCase{"Empty", u"", 0, 0}),
    CaseName<NumberCase>);

// ---- Test categories ---------------------------------------------------------

// Two categories: disk (read; write with two values; slow, not a default
// test) and net (ping). Every enabled word starts at 7 so that a change to
// 0 or 1 shows.
struct CategoryFixture {
  uint32_t diskOn = 7, netOn = 7;
  uint32_t readOn = 7, writeOn = 7, slowOn = 7, pingOn = 7;
  // Filled from the value list of the write test, in this order.
  uint32_t writeCount = 0, writeSize = 0;
  // Rows for the values in parentheses. They have no keys and are matched by position, and a list
  // with fewer or more values than rows is refused.
  std::array<OptionEntry, 3> writeArgs{{
      {OPT_NUMBER, 0, 0, &writeCount, 0, nullptr},
      {OPT_NUMBER, 0, 0, &writeSize, 0, nullptr},
      {OPT_END, 0, 0, nullptr, 0, nullptr},
  }};
  // The entry with a null name ends the list. Only write takes values; slow is marked so that
  // naming the whole category does not enable it.
  std::array<TestEntry, 4> diskTests{{
      {u"read", &readOn, nullptr, 0},
      {u"write", &writeOn, writeArgs.data(), 0},
      {u"slow", &slowOn, nullptr, TEST_NOT_DEFAULT},
      {nullptr, nullptr, nullptr, 0},
  }};
  std::array<TestEntry, 2> netTests{{
      {u"ping", &pingOn, nullptr, 0},
      {nullptr, nullptr, nullptr, 0},
  }};
  // The net category has no help text of its own, which lets a case check that the current help
  // text is then returned unchanged.
  std::array<TestCategory, 3> categories{{
      {u"disk", &diskOn, diskTests.data(), u"disk help\n", 0},
      {u"net", &netOn, netTests.data(), nullptr, 0},
      {nullptr, nullptr, nullptr, nullptr, 0},
  }};
  // A single row leads to everything else: its value pointer is the category list, which points on
  // to the tests and their value rows.
  std::array<OptionEntry, 2> table{{
      {OPT_CATEGORY, OPT_OPTIONAL, u't', categories.data(), 0, nullptr},
      {OPT_END, 0, 0, nullptr, 0, nullptr},
  }};
  // Needed because the deleted copy constructor suppresses the implicit default one.
  CategoryFixture() = default;
  // The nested tables hold pointers into this object, and a copy would still point at the
  // original.
  CategoryFixture(const CategoryFixture&) = delete;
};

using CategoryCase = ParseCase<CategoryFixture>;
// The enabled words and values are members of the fixture, so it is handed to the checks whole.
class CategoryTest
    : public ParseTableTest<CategoryFixture, CategoryFixture, Itself<CategoryFixture>> {};

TEST_P(CategoryTest, Parses) { ParseAndCheck(); }

// An argument has the form -t, category, then optionally ":" and a test with its values; "-" at
// the end switches off and "?" asks for help. Names must match in full and in case, so "dis" and
// "DISK" are both unknown. When a value list is refused, the returned text stops after the first
// value, as in "-tdisk:write(3".
INSTANTIATE_TEST_SUITE_P(
    Categories, CategoryTest,
    testing::Values(
        CategoryCase{"AllEnablesEveryDefaultTest", {"-tall"}, ERR_NONE, "(unchanged)",
                     [](const CategoryFixture& f) {
                       // "all" switches on the category words as well as the default tests inside
                       // them.
                       EXPECT_EQ(f.diskOn, 1u);
                       EXPECT_EQ(f.netOn, 1u);
                       EXPECT_EQ(f.readOn, 1u);
                       EXPECT_EQ(f.pingOn, 1u);
                       // Default tests are named by "all", so the others go off.
                       EXPECT_EQ(f.slowOn, 0u);
                     }},
        CategoryCase{"AllHelp", {"-tall?"}, ERR_HELP,
                     "Category:\tAll\nDescription:\tRun all default tests for all categories\n"
                     "-tall\tEnable all default tests in all categories\n",
                     nullptr},
        CategoryCase{"CategoryNamedSwitchesOthersOff", {"-tdisk"}, ERR_NONE, "(unchanged)",
                     [](const CategoryFixture& f) {
                       // Naming one category turns it and its default tests on.
                       EXPECT_EQ(f.diskOn, 1u);
                       EXPECT_EQ(f.readOn, 1u);
                       // The other category is switched off by its own word alone.
                       EXPECT_EQ(f.netOn, 0u);
                       // Its tests are not visited, so ping still has the starting 7. Code that
                       // reads a test's word has to look at the category's word too.
                       EXPECT_EQ(f.pingOn, 7u);
                     }},
        CategoryCase{"CategoryHelp", {"-tdisk?"}, ERR_HELP, "disk help\n", nullptr},
        CategoryCase{"CategoryWithoutHelpKeepsHelpText", {"-tnet?"}, ERR_HELP, "No help\n",
                     nullptr},
        CategoryCase{"CategoryOff", {"-tdisk-"}, ERR_NONE, "(unchanged)",
                     [](const CategoryFixture& f) {
                       // Switching a category off also clears its tests.
                       EXPECT_EQ(f.diskOn, 0u);
                       EXPECT_EQ(f.readOn, 0u);
                       // Only switching something on turns the others off, so here net is left as
                       // it was.
                       EXPECT_EQ(f.netOn, 7u);
                     }},
        CategoryCase{"TestWithValues", {"-tdisk:write(3, 4096)"}, ERR_NONE, "(unchanged)",
                     [](const CategoryFixture& f) {
                       // The blank after the comma is skipped, so the second value is read as
                       // 4096.
                       EXPECT_EQ(f.writeOn, 1u);
                       EXPECT_EQ(f.writeCount, 3u);
                       EXPECT_EQ(f.writeSize, 4096u);
                       // Naming one test selects it alone: the other tests of its category go to
                       // 0, and so does the other category.
                       EXPECT_EQ(f.readOn, 0u);
                       EXPECT_EQ(f.slowOn, 0u);
                       EXPECT_EQ(f.netOn, 0u);
                     }},
        CategoryCase{"ListWithoutClosingParenthesis", {"-tdisk:write(3,8"}, ERR_NONE,
                     "(unchanged)",
                     [](const CategoryFixture& f) { EXPECT_EQ(f.writeSize, 8u); }},
        CategoryCase{"ListTooShort", {"-tdisk:write(3)"}, ERR_UNKNOWN_CODE, "-tdisk:write(3",
                     nullptr},
        CategoryCase{"ListTooLong", {"-tdisk:write(3,4,5)"}, ERR_UNKNOWN_CODE,
                     "-tdisk:write(3", nullptr},
        CategoryCase{"TextAfterList", {"-tdisk:write(3,4)x"}, ERR_UNKNOWN_CODE,
                     "-tdisk:write(3", nullptr},
        CategoryCase{"TestOff", {"-tdisk:read-"}, ERR_NONE, "(unchanged)",
                     [](const CategoryFixture& f) {
                       // Only the named test changes. The category keeps its 7, because switching
                       // one test off says nothing about the rest.
                       EXPECT_EQ(f.readOn, 0u);
                       EXPECT_EQ(f.diskOn, 7u);
                       EXPECT_EQ(f.netOn, 7u);
                     }},
        CategoryCase{"UnknownTest", {"-tdisk:nosuch"}, ERR_UNKNOWN_CODE, "-tdisk:nosuch",
                     nullptr},
        CategoryCase{"UnknownCategory", {"-tdis"}, ERR_UNKNOWN_CODE, "-tdis", nullptr},
        CategoryCase{"CategoryNameIsCaseSensitive", {"-tDISK"}, ERR_UNKNOWN_CODE, "-tDISK",
                     nullptr}),
    CaseName<CategoryCase>);

TEST_F(ParserTest, ListEndingAtTheBufferEndReadsNoFurther) {
  // A 255-character argument whose list has no ")": the last value ends at
  // the terminator, and the parse must stop there.
  CategoryFixture f;
  // 15 characters up to the comma and 240 digits fill the longest argument that is still parsed.
  const std::string arg = "-tdisk:write(1," + std::string(240, '2');
  // The test is meaningful only at exactly this length, so it stops here if the prefix is ever
  // changed.
  ASSERT_EQ(arg.size(), 255u);
  // A missing ")" is accepted when the text ends after the last value.
  EXPECT_EQ(Parse(f, {arg}).status, ERR_NONE);
  // The second value is far beyond 32 bits, so only the first is compared.
  EXPECT_EQ(f.writeCount, 1u);
}

}  // namespace
