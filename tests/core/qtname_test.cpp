// Names and alias names: the hash, the component cut with its limits, the
// case-insensitive compare, and how stored names are shown (copied, or as an
// alias that leads back to the same inode), in both core builds.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/qtname.h"
#include "core/qtvolume.h"
#include "tests/support/testdir.h"
#include "tests/support/testvolume.h"

namespace {

using Units = std::u16string;

Units Repeat(char16_t c, size_t n) { return Units(n, c); }

// The shown form of a stored name, with the usual buffer and limit.
Units Shown(const Units& stored, uint32_t inode, const char16_t* refused, uint32_t maxName = 259,
            uint32_t capacity = kNameBufferUnits) {
  // The fill is nonzero, so the string returned below ends only where the call wrote its
  // terminator.
  std::vector<char16_t> out(capacity, 0xCCCC);
  // The length goes in as bytes, two for each unit, unlike qtNameBuildAlias and qtNameHash, which
  // take a count of units. A failed call is recorded without ending the calling test.
  EXPECT_EQ(qtNameMakeAlias(stored.data(), static_cast<uint32_t>(2 * stored.size()), inode,
                            out.data(), capacity, maxName, refused),
            ERR_NONE);
  return Units(out.data());
}

// One component cut from cursor into a full-size buffer.
struct Cut {
  CoreStatus status;
  // Empty after a failed cut, because the parser then leaves a terminator in the first unit.
  Units name;
  uint16_t hash;
  // The length of the name in bytes without the terminator. Zero together with ERR_NONE is the
  // empty component, which the loops below take as the end of the path.
  uint32_t bytes;
  // Points into the caller's string, so that string must outlive the Cut.
  const char16_t* cursor;  // after the cut
};

// The cursor comes in by value, so the caller's own pointer stays put. A caller walking a path has
// to take over cut.cursor itself, and can still compare the old position with the new one.
Cut CutComponent(const char16_t* cursor, uint32_t maxName, const char16_t* refused) {
  char16_t name[kNameBufferUnits];
  Cut cut{};
  cut.status = qtNameParseComponent(&cursor, name, kNameBufferUnits, &cut.hash, &cut.bytes,
                                    maxName, refused);
  cut.name = name;
  cut.cursor = cursor;
  return cut;
}

// The vectors fix the arithmetic: for each unit the 16-bit value is rotated left by one, then the
// upper-cased unit is added if it is an ASCII letter or digit. For "ab", 0x41 rotates to 0x82, and
// adding 0x42 gives 0xC4. In "a.b" the dot adds nothing but still rotates: 0x41, 0x82, then 0x104
// + 0x42 = 0x146. The carry out of the addition is dropped: sixteen Z give 0xFFFF, which rotates
// to itself, and adding 0x5A leaves 0x0059.
TEST(NameTest, HashVectors) {
  const struct {
    const char* name;
    Units text;
    uint16_t hash;
  } cases[] = {
      {"Lower", u"abc", 0x01CB},
      {"Upper", u"ABC", 0x01CB},
      {"OneLetter", u"a", 0x0041},
      {"OrderMatters", u"ab", 0x00C4},
      {"Reversed", u"ba", 0x00C5},
      {"DotOnlyRotates", u"a.b", 0x0146},
      {"BlankOnlyRotates", u"a b", 0x0146},
      {"FileName", u"README.TXT", 0x2AC5},
      {"FileNameLower", u"readme.txt", 0x2AC5},
      {"BootFile", u"boot.bin", 0x45C8},
      {"RefusedUnitRotates", u"x:y", 0x01B9},
      {"Digit", u"0", 0x0030},
      {"Dash", u"-", 0x0000},
      {"Underscore", u"_", 0x0000},
      {"Empty", u"", 0x0000},
      {"LatinSmallEAcuteFoldsOutsideAscii", u"\u00E9", 0x0000},
      {"LatinCapitalEAcute", u"\u00C9", 0x0000},
      {"RotationWrapsAfterSixteen", Repeat(u'Z', 17), 0x0059},
      // The two units whose upper case is an ASCII letter add that letter.
      {"DotlessIAddsI", u"\u0131", 0x0049},
      {"DotlessIEqualsI", u"I", 0x0049},
      {"LongSAddsS", u"\u017F", 0x0053},
      // Fullwidth digits are not digits: they only rotate.
      {"FullwidthDigitRotates", u"\uFF10", 0x0000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qtNameHash(c.text.data(), static_cast<uint32_t>(c.text.size())), c.hash) << c.name;
  }
}

// Equality has to agree with the hash in one direction: names that compare equal must hash alike,
// which is why the dotless i and the long s appear in both tables. The reverse does not hold.
// "a.b" and "a b" share the hash 0x0146 yet differ here, so a hash match alone does not settle a
// lookup.
TEST(NameTest, Compare) {
  const struct {
    const char* name;
    Units a;
    Units b;
    bool equal;
  } cases[] = {
      {"Same", u"abc", u"abc", true},
      {"AsciiCase", u"abc", u"ABC", true},
      {"MixedCase", u"ReadMe.Txt", u"README.txt", true},
      {"BothEmpty", u"", u"", true},
      {"Prefix", u"ab", u"abc", false},
      {"Longer", u"abc", u"ab", false},
      {"EmptyAgainstName", u"", u"a", false},
      {"DifferentLetter", u"abc", u"abd", false},
      {"LatinOneCase", u"caf\u00E9", u"CAF\u00C9", true},
      {"GreekCase", u"\u03B1\u03B2", u"\u0391\u0392", true},
      {"CyrillicCase", u"\u0430", u"\u0410", true},
      {"FullwidthCase", u"\uFF41", u"\uFF21", true},
      {"DotlessIMatchesI", u"\u0131", u"i", true},
      {"LongSMatchesS", u"\u017F", u"s", true},
      {"SharpSIsNotCapitalSharpS", u"\u00DF", u"\u1E9E", false},
      {"NoAccentFolding", u"e", u"\u00E9", false},
      {"FinalSigmaMatchesSigma", u"\u03C2", u"\u03C3", true},
      {"DotAndBlankDiffer", u"a.b", u"a b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qtNameCompare(c.a.c_str(), c.b.c_str()), c.equal) << c.name;
    // Swapping the operands catches a compare that stops at the end of its first argument: "ab"
    // against "abc" must be unequal from either side.
    EXPECT_EQ(qtNameCompare(c.b.c_str(), c.a.c_str()), c.equal) << c.name << " (swapped)";
  }
}

// Negative, so it cannot collide with a real 16-bit hash. That is also why the table's hash field
// is an int.
constexpr int kNameHash = -1;  // expect the hash of the expected name

TEST(NameTest, ParseComponent) {
  const struct {
    const char* name;
    Units path;
    uint32_t maxName;
    const char16_t* refused;
    // Counts the terminator: "abc" fits in 4 units and "abcd" does not. One unit is enough for an
    // empty component, and zero is a parameter error instead of a bad path.
    uint32_t capacity;
    CoreStatus status;
    Units component;  // expected on 0
    int hash;         // expected on 0, or kNameHash
    // Includes what was skipped or trimmed, so it can exceed the length of the component: "abc..."
    // gives three units but moves six.
    size_t advance;   // units the cursor moves on 0 (it stays on failure)
  } cases[] = {
      {"Plain", u"abc", 260, u":", 261, ERR_NONE, u"abc", 0x01CB, 3},
      {"TrailingDots", u"abc...", 260, u":", 261, ERR_NONE, u"abc", 0x01CB, 6},
      {"TrailingBlanks", u"abc  ", 260, u":", 261, ERR_NONE, u"abc", 0x01CB, 5},
      {"TrailingMixedRun", u"abc .\t", 260, u":", 261, ERR_NONE, u"abc", 0x01CB, 6},
      {"InnerDotAndBlankKept", u"a. b", 260, u":", 261, ERR_NONE, u"a. b", kNameHash, 4},
      {"RunClosedByLetterKept", u"a. b.", 260, u":", 261, ERR_NONE, u"a. b", kNameHash, 5},
      {"LeadingBlanksDropped", u"  abc", 260, u":", 261, ERR_NONE, u"abc", 0x01CB, 5},
      {"InnerTabKept", u"a\tb", 260, u":", 261, ERR_NONE, u"a\tb", kNameHash, 3},
      {"StopsAfterOneSeparator", u"ab\\cd", 260, u":", 261, ERR_NONE, u"ab", kNameHash, 3},
      {"LeadingSeparatorAndBlanks", u"\\ \tabc\\d", 260, u":", 261, ERR_NONE, u"abc", 0x01CB, 7},
      {"EmptyPath", u"", 260, u":", 261, ERR_NONE, u"", 0, 0},
      {"OnlySeparator", u"\\", 260, u":", 261, ERR_NONE, u"", 0, 1},
      {"SeparatorThenBlanks", u"\\  ", 260, u":", 261, ERR_NONE, u"", 0, 3},
      {"Dot", u".", 260, u":", 261, ERR_BAD_PATH, u"", 0, 0},
      {"DotDot", u"..", 260, u":", 261, ERR_BAD_PATH, u"", 0, 0},
      {"DotsAndBlanks", u". .", 260, u":", 261, ERR_BAD_PATH, u"", 0, 0},
      {"DotDotBeforeSeparator", u"..\\a", 260, u":", 261, ERR_BAD_PATH, u"", 0, 0},
      {"DoubleLeadingSeparator", u"\\\\abc", 260, u":", 261, ERR_BAD_PATH, u"", 0, 0},
      {"RefusedUnit", u"a:b", 260, u":", 261, ERR_BAD_PATH, u"", 0, 0},
      {"RefusedInTrailingRun", u"ab.:", 260, u":", 261, ERR_BAD_PATH, u"", 0, 0},
      {"ColonWithEmptySet", u"a:b", 260, u"", 261, ERR_NONE, u"a:b", kNameHash, 3},
      {"ColonWithNullSet", u"a:b", 260, nullptr, 261, ERR_NONE, u"a:b", kNameHash, 3},
      {"SecondRefusedUnit", u"a*b", 260, u":*", 261, ERR_BAD_PATH, u"", 0, 0},
      {"ExactlyMaxName", Repeat(u'x', 260), 260, u":", 261, ERR_NONE, Repeat(u'x', 260), kNameHash,
       260},
      {"OneOverMaxName", Repeat(u'x', 261), 260, u":", 261, ERR_BAD_PATH, u"", 0, 0},
      {"MaxNameThenDot", Repeat(u'x', 260) + u".", 260, u":", 261, ERR_BAD_PATH, u"", 0, 0},
      {"CountedBeforeTheCut", u"x" + Repeat(u' ', 259), 260, u":", 261, ERR_NONE, u"x", 0x0058,
       260},
      {"CountedBeforeTheCutOneOver", u"x" + Repeat(u' ', 260), 260, u":", 261, ERR_BAD_PATH, u"",
       0, 0},
      {"LeadingBlanksNotCounted", Repeat(u' ', 10) + Repeat(u'x', 260), 260, u":", 261, ERR_NONE,
       Repeat(u'x', 260), kNameHash, 270},
      {"SmallMaxName", u"abcd", 3, u":", 261, ERR_BAD_PATH, u"", 0, 0},
      {"SmallMaxNameFits", u"abc", 3, u":", 261, ERR_NONE, u"abc", 0x01CB, 3},
      {"CapacityBoundsTheName", u"abcd", 260, u":", 4, ERR_BAD_PATH, u"", 0, 0},
      {"CapacityJustFits", u"abc", 260, u":", 4, ERR_NONE, u"abc", 0x01CB, 3},
      {"CapacityOneEmptyPath", u"\\", 260, u":", 1, ERR_NONE, u"", 0, 1},
      {"CapacityZero", u"abc", 260, u":", 0, ERR_INVALID_PARAMETER, u"", 0, 0},
      {"UnitsAboveAsciiKept", u"\u00E9t\u00E9", 260, u":", 261, ERR_NONE, u"\u00E9t\u00E9",
       kNameHash, 3},
      {"AliasFormIsOrdinaryHere", u".tfs0005.txt", 260, u":", 261, ERR_NONE, u".tfs0005.txt",
       kNameHash, 12},
  };
  for (const auto& c : cases) {
    std::vector<char16_t> name(c.capacity + 1, 0xCCCC);  // one guard unit past the capacity
    const char16_t* cursor = c.path.c_str();
    // Both outputs start with a value no case expects, so a result that was left unwritten shows
    // up, also where zero is expected.
    uint16_t hash = 0xBEEF;
    uint32_t bytes = 0xBEEF;
    const CoreStatus st = qtNameParseComponent(&cursor, name.data(), c.capacity, &hash, &bytes,
                                               c.maxName, c.refused);
    EXPECT_EQ(st, c.status) << c.name;
    EXPECT_EQ(name[c.capacity], 0xCCCC) << c.name << ": wrote past the capacity";
    if (st != ERR_NONE) {
      // Pointers are compared here, not text: a failed cut must leave the cursor exactly where it
      // was.
      EXPECT_EQ(cursor, c.path.c_str()) << c.name;
      EXPECT_EQ(hash, 0) << c.name;
      EXPECT_EQ(bytes, 0u) << c.name;
      // With capacity zero the first unit is the guard itself, which must keep its fill, so there
      // is no terminator to look for.
      if (c.capacity != 0) {
        EXPECT_EQ(name[0], 0) << c.name;
      }
      continue;
    }
    EXPECT_EQ(Units(name.data()), c.component) << c.name;
    // The count is in bytes and covers the trimmed name only: "abc  " gives 6, not 10.
    EXPECT_EQ(bytes, 2 * c.component.size()) << c.name;
    // The hash must be that of the trimmed name. Had the dropped dots and blanks been fed in, each
    // would have rotated the value once more, and "abc." would no longer be found under the hash
    // of "abc".
    const uint16_t expectedHash =
        c.hash == kNameHash
            ? qtNameHash(c.component.data(), static_cast<uint32_t>(c.component.size()))
            : static_cast<uint16_t>(c.hash);
    EXPECT_EQ(hash, expectedHash) << c.name;
    EXPECT_EQ(static_cast<size_t>(cursor - c.path.c_str()), c.advance) << c.name;
  }
}

// Cutting a whole path component by component, as the path walk does.
TEST(NameTest, ParseComponentsOfAPath) {
  const struct {
    const char* name;
    Units path;
    // Components cut before a failure stay in the list, so "a\..\b" yields "a" and then
    // ERR_BAD_PATH.
    std::vector<Units> components;  // before the end (or the failure)
    CoreStatus last;                // ERR_NONE: the path ends in the empty component
  } cases[] = {
      {"Relative", u"a\\b", {u"a", u"b"}, ERR_NONE},
      {"Absolute", u"\\a\\b", {u"a", u"b"}, ERR_NONE},
      {"TrailingSeparator", u"\\a\\b\\", {u"a", u"b"}, ERR_NONE},
      {"DoubledSeparatorAccepted", u"\\a\\\\b", {u"a", u"b"}, ERR_NONE},
      {"TripledSeparatorRefused", u"a\\\\\\b", {u"a"}, ERR_BAD_PATH},
      {"BlankLastComponentIsEmpty", u"a\\ ", {u"a"}, ERR_NONE},
      {"TrimmedInnerComponent", u" a. \\ b ", {u"a", u"b"}, ERR_NONE},
      {"DotDotInside", u"a\\..\\b", {u"a"}, ERR_BAD_PATH},
      {"Root", u"\\", {}, ERR_NONE},
  };
  for (const auto& c : cases) {
    const char16_t* cursor = c.path.c_str();
    std::vector<Units> got;
    CoreStatus st = ERR_NONE;
    // A nonempty component uses up at least one unit, so a path of n units needs at most n + 1
    // cuts including the final empty one. The bound keeps a cursor that fails to advance from
    // looping forever.
    for (size_t guard = 0; guard <= c.path.size(); ++guard) {
      const Cut cut = CutComponent(cursor, 260, u":");
      st = cut.status;
      if (st != ERR_NONE) {
        break;
      }
      cursor = cut.cursor;
      // The empty component is success, not an error, so it has to be told apart by its length
      // before it is added to the list.
      if (cut.bytes == 0) {
        break;
      }
      got.push_back(cut.name);
    }
    EXPECT_EQ(st, c.last) << c.name;
    EXPECT_EQ(got, c.components) << c.name;
    if (st == ERR_NONE) {
      // If an empty component could come up in the middle, a walk would stop early and take a
      // parent directory for the target.
      EXPECT_EQ(*cursor, 0) << c.name << ": the empty component comes only at the end";
    }
  }
}

// The alias is ".tfs", the inode in decimal padded to at least four digits, then the extension
// from the last dot on. The extension is kept whole or left out whole, never shortened: one
// refused unit, NUL, separator or unit above ASCII, a final dot or blank, or too little room drops
// it. For inode 5, ".tfs0005" takes 8 units, so a dot and 250 letters just reach the limit of 259.
TEST(NameTest, BuildAlias) {
  // 260 units in all, of which the extension is 259. Behind the 14 units of ".tfs4294967295" that
  // passes even a limit of 260.
  const Units longExtension = u":." + Repeat(u'e', 258);
  const struct {
    const char* name;
    uint32_t inode;
    // Names holding a NUL are built with an explicit length, since a plain literal would end at
    // the NUL and the case would test a shorter name.
    Units stored;
    const char16_t* refused;
    uint32_t maxName;
    // The least capacity is 15 units: four for the prefix, ten for the largest 32-bit number and
    // one for the terminator. With exactly 15, inode 5 leaves room for ".text1" but not for
    // ".text12".
    uint32_t capacity;
    Units alias;
  } cases[] = {
      {"ExtensionShown", 5, u"a:b.txt", u":", 259, 261, u".tfs0005.txt"},
      {"NoExtension", 123456, u"x:y", u":", 259, 261, u".tfs123456"},
      {"ExtensionWithRefusedLeftOutWhole", 42, u"r:s.t:u", u":", 259, 261, u".tfs0042"},
      {"ExtensionAboveAsciiLeftOutWhole", 7, u"a:b.tx\u00E9", u":", 259, 261, u".tfs0007"},
      {"NulBeforeTheExtension", 9, Units(u"a\0b.c", 5), u":", 259, 261, u".tfs0009.c"},
      {"NulInTheExtension", 9, Units(u"a:b.c\0d", 7), u":", 259, 261, u".tfs0009"},
      {"ExtensionWithSeparatorLeftOut", 5, u"a:b.c\\d", u":", 259, 261, u".tfs0005"},
      {"ExtensionEndingInDotLeftOut", 5, u"a:b.", u":", 259, 261, u".tfs0005"},
      {"ExtensionEndingInBlankLeftOut", 5, u"a:b.c ", u":", 259, 261, u".tfs0005"},
      {"LastDotCounts", 5, u"a.b:c.d", u":", 259, 261, u".tfs0005.d"},
      {"OneDigit", 1, u":", u":", 259, 261, u".tfs0001"},
      {"FourDigitsNoPadding", 9999, u":", u":", 259, 261, u".tfs9999"},
      {"FiveDigits", 10000, u":", u":", 259, 261, u".tfs10000"},
      {"TenDigits", 4294967295u, u":", u":", 259, 261, u".tfs4294967295"},
      {"LongExtensionDropped", 4294967295u, longExtension, u":", 260, 261, u".tfs4294967295"},
      {"ExtensionFillsTheLimit", 5, u":." + Repeat(u'e', 250), u":", 259, 261,
       u".tfs0005." + Repeat(u'e', 250)},
      {"ExtensionOneOverTheLimit", 5, u":." + Repeat(u'e', 251), u":", 259, 261, u".tfs0005"},
      {"ExtensionFillsTheCapacity", 5, u"a:b.text1", u":", 259, 15, u".tfs0005.text1"},
      {"ExtensionOverTheCapacity", 5, u"a:b.text12", u":", 259, 15, u".tfs0005"},
      {"CapacityBelowTheLeast", 5, u"a:b.txt", u":", 259, 14, u""},  // and 77
  };
  for (const auto& c : cases) {
    std::vector<char16_t> out(c.capacity + 1, 0xCCCC);
    const CoreStatus st =
        qtNameBuildAlias(c.stored.data(), static_cast<uint32_t>(c.stored.size()), c.inode,
                         out.data(), c.capacity, c.maxName, c.refused);
    // The expected status follows from the capacity alone. An extension that does not fit is still
    // a success, with the shorter alias as the result.
    EXPECT_EQ(st, c.capacity < kNameAliasMinCapacity ? ERR_INVALID_PARAMETER : ERR_NONE)
        << c.name;
    EXPECT_EQ(Units(out.data()), c.alias) << c.name;
    EXPECT_EQ(out[c.capacity], 0xCCCC) << c.name << ": wrote past the capacity";
  }
}

// A name is copied only if cutting it as a path component would return it unchanged and it does
// not start with ".tfs". A stored ".tfs5" shown as it is would be read as inode 5, so it appears
// as ".tfs0007.tfs5", its own text serving as the extension. The prefix test is case-sensitive, so
// ".TFS0005" stays an ordinary name.
TEST(NameTest, MakeAliasShowsOnlyNamesThatReadBack) {
  const struct {
    const char* name;
    Units stored;
    const char16_t* refused;
    Units shown;
  } cases[] = {
      {"PlainCopied", u"abc", u":", u"abc"},
      {"InnerDotAndBlankCopied", u"a. b", u":", u"a. b"},
      {"AboveAsciiCopied", u"caf\u00E9", u":", u"caf\u00E9"},
      {"UpperTfsIsOrdinary", u".TFS0005", u":", u".TFS0005"},
      {"TfsWithoutDotIsOrdinary", u"tfs0005", u":", u"tfs0005"},
      {"MaxLengthCopied", Repeat(u'n', 259), u":", Repeat(u'n', 259)},
      {"RefusedUnit", u"a:b.txt", u":", u".tfs0007.txt"},
      {"ColonWithEmptySet", u"a:b", u"", u"a:b"},
      {"NulWithEmptySet", Units(u"a\0b", 3), u"", u".tfs0007"},
      {"NulWithExtension", Units(u"a\0b.c", 5), u":", u".tfs0007.c"},
      {"Separator", u"a\\b", u":", u".tfs0007"},
      {"SeparatorBeforeExtension", u"a\\b.txt", u":", u".tfs0007.txt"},
      {"LeadingBlank", u" a", u":", u".tfs0007"},
      {"LeadingTab", u"\ta.txt", u":", u".tfs0007.txt"},
      {"TrailingDot", u"a.", u":", u".tfs0007"},
      {"TrailingBlank", u"a.txt ", u":", u".tfs0007"},
      {"Dot", u".", u":", u".tfs0007"},
      {"DotDot", u"..", u":", u".tfs0007"},
      {"Empty", u"", u":", u".tfs0007"},
      {"AliasForm", u".tfs5", u":", u".tfs0007.tfs5"},
      {"AliasPrefixOnly", u".tfs", u":", u".tfs0007.tfs"},
      {"OverTheLongestName", Repeat(u'n', 260), u":", u".tfs0007"},
  };
  for (const auto& c : cases) {
    // The inode is 7 throughout, so every alias in the table begins with ".tfs0007".
    EXPECT_EQ(Shown(c.stored, 7, c.refused), c.shown) << c.name;
  }
}

TEST(NameTest, MakeAliasBounds) {
  // An odd byte count: the half unit is not part of the name.
  char16_t out[kNameBufferUnits];
  const Units abc = u"abc";
  // Five bytes make two whole units, so the result is "ab" and not "abc".
  ASSERT_EQ(qtNameMakeAlias(abc.data(), 5, 7, out, kNameBufferUnits, 259, u":"), ERR_NONE);
  EXPECT_EQ(Units(out), u"ab");
  // The limit is the smaller of the longest name and the capacity.
  EXPECT_EQ(Shown(u"abcdefghijklmnop", 7, u":", 259, 16), u".tfs0007");
  // Fifteen units and a terminator fill the 16 exactly; the sixteenth letter in the case above
  // forces the alias.
  EXPECT_EQ(Shown(u"abcdefghijklmno", 7, u":", 259, 16), u"abcdefghijklmno");
  // The alias of 8 units is longer than the limit of 5. The limit decides whether a name is copied
  // and whether an extension is added, but the prefix and number are written regardless, as the
  // capacity check has already made room for them.
  EXPECT_EQ(Shown(u"abcdef", 7, u":", 5), u".tfs0007");
  // Below the least capacity nothing but the terminator is written.
  std::vector<char16_t> small(kNameAliasMinCapacity, 0xCCCC);
  // The buffer is really one unit larger than the call is told, so looking at its contents
  // afterwards stays within bounds.
  EXPECT_EQ(qtNameMakeAlias(abc.data(), 6, 7, small.data(), kNameAliasMinCapacity - 1, 259, u":"),
            ERR_INVALID_PARAMETER);
  EXPECT_EQ(small[0], 0);
  EXPECT_EQ(small[1], 0xCCCC);
  // With capacity zero there is no room even for a terminator, so the null buffer must not be
  // touched.
  EXPECT_EQ(qtNameMakeAlias(abc.data(), 6, 7, nullptr, 0, 259, u":"), ERR_INVALID_PARAMETER);
}

// There are three outcomes: an alias gives ERR_NONE and its inode, an ordinary name gives ERR_NONE
// and zero, and a name with the prefix but no usable number gives ERR_BAD_PATH and zero. A caller
// therefore needs both the status and the number. Overflow is judged by value and not by digit
// count: forty zeros before a 5 are fine, while 4294967301, which is 2^32 + 5, must not wrap round
// to inode 5.
TEST(NameTest, ParseAlias) {
  const struct {
    const char* name;
    Units text;
    CoreStatus status;
    uint32_t inode;
  } cases[] = {
      {"FiveDigits", u".tfs12345", ERR_NONE, 12345},
      {"WithExtension", u".tfs0007.txt", ERR_NONE, 7},
      {"Padded", u".tfs0007", ERR_NONE, 7},
      {"Unpadded", u".tfs7", ERR_NONE, 7},
      {"StopsAtFirstNonDigit", u".tfs5abc", ERR_NONE, 5},
      {"ManyLeadingZeros", u".tfs" + Repeat(u'0', 40) + u"5", ERR_NONE, 5},
      {"Largest", u".tfs4294967295", ERR_NONE, 4294967295u},
      {"OnePastLargest", u".tfs4294967296", ERR_BAD_PATH, 0},
      {"WouldWrapToFive", u".tfs4294967301", ERR_BAD_PATH, 0},
      {"FarPastLargest", u".tfs" + Repeat(u'9', 30), ERR_BAD_PATH, 0},
      {"NoDigit", u".tfsx", ERR_BAD_PATH, 0},
      {"ZeroNumber", u".tfs0000", ERR_BAD_PATH, 0},
      {"PrefixOnly", u".tfs", ERR_BAD_PATH, 0},
      {"BlankBeforeDigits", u".tfs 5", ERR_BAD_PATH, 0},
      {"SignBeforeDigits", u".tfs-5", ERR_BAD_PATH, 0},
      {"PlusBeforeDigits", u".tfs+5", ERR_BAD_PATH, 0},
      {"FullwidthDigitIsNoDigit", u".tfs\uFF15", ERR_BAD_PATH, 0},
      {"UpperCasePrefixIsNoAlias", u".TFS0005", ERR_NONE, 0},
      {"NoDotIsNoAlias", u"tfs0005", ERR_NONE, 0},
      {"ShorterThanPrefix", u".tf", ERR_NONE, 0},
      {"Empty", u"", ERR_NONE, 0},
      {"Ordinary", u"readme.txt", ERR_NONE, 0},
  };
  for (const auto& c : cases) {
    // A nonzero start proves that zero is written for ordinary and malformed names too.
    uint32_t inode = 0xDEAD;
    EXPECT_EQ(qtNameParseAlias(c.text.c_str(), &inode), c.status) << c.name;
    EXPECT_EQ(inode, c.inode) << c.name;
  }
}

// A shown alias names its inode again, and reads back as itself.
TEST(NameTest, AliasRoundTrips) {
  const struct {
    const char* name;
    uint32_t inode;
    Units stored;
  } cases[] = {
      {"Smallest", 1, u"a:b"},
      {"WithExtension", 7, u"a:b.txt"},
      {"LongNumber", 123456, u"x:y"},
      {"Largest", 4294967295u, u":." + Repeat(u'e', 258)},
      {"NotReadingBack", 42, u"a\\b.c"},
      {"Nul", 9, Units(u"a\0b.c", 5)},
  };
  for (const auto& c : cases) {
    // The limit of 259 is used for building and again for cutting below; a smaller one for the cut
    // could refuse an alias that was just shown.
    const Units shown = Shown(c.stored, c.inode, u":", 259);
    uint32_t inode = 0;
    EXPECT_EQ(qtNameParseAlias(shown.c_str(), &inode), ERR_NONE) << c.name;
    EXPECT_EQ(inode, c.inode) << c.name;
    const Cut cut = CutComponent(shown.c_str(), 259, u":");
    EXPECT_EQ(cut.status, ERR_NONE) << c.name;
    EXPECT_EQ(cut.name, shown) << c.name;
    // Nothing may remain behind the cut, or the alias would be read as a directory with something
    // below it.
    EXPECT_EQ(*cut.cursor, 0) << c.name;
  }
}

// The result is the smaller of maxName and maxPath - 1, the one unit being left for the
// terminator: 260 and 260 give 259. A maxPath of zero must give zero, where a plain unsigned
// subtraction would wrap to a huge limit.
TEST(NameTest, LongestNameOfAVolume) {
  const struct {
    const char* name;
    uint32_t maxPath;
    uint32_t maxName;
    uint32_t longest;
  } cases[] = {
      {"StandardLimits", 260, 260, 259},
      {"NameShorterThanPath", 260, 100, 100},
      {"PathShorterThanName", 50, 260, 49},
      {"NoPath", 0, 260, 0},
  };
  for (const auto& c : cases) {
    VolumeObject vol{};
    vol.maxPath = c.maxPath;
    vol.maxName = c.maxName;
    EXPECT_EQ(qtNameLongest(&vol), c.longest) << c.name;
  }
}

// Random stored names from an alphabet of the units that matter: the shown
// form always fits, never holds a refused unit, NUL or separator, reads back
// as itself, is a copy exactly when the name itself reads back unchanged and
// is no alias form, and otherwise names the inode again.
TEST(NameTest, ShownNamesAlwaysReadBack) {
  // A fixed seed makes each run draw the same names, and the trace prints it with a failure.
  const uint32_t seed = 20240611;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // An array and not a string, because NUL is one of the units to draw.
  const char16_t alphabet[] = {u'a', u'B', u'7', u'.', u' ', u'\t', u'\\', u':', 0, 0x00E9,
                               0xFF80, u't', u'f', u's'};
  const uint32_t rounds = 20000 * TestSoakFactor();
  for (uint32_t round = 0; round < rounds; ++round) {
    const bool emptySet = (rng() & 1) != 0;
    const char16_t* refused = emptySet ? u"" : u":";
    Units stored;
    // Letters drawn singly would seldom spell the prefix, so about a quarter of the names are
    // given it outright.
    if (rng() % 4 == 0) {
      stored = u".tfs";
    }
    // About one name in eight draws 240 to 279 units, on both sides of the 259 limit; the others
    // draw 0 to 11, where dots, blanks and separators often land at the ends.
    const size_t length = rng() % 8 == 0 ? 240 + rng() % 40 : rng() % 12;
    for (size_t i = 0; i < length; ++i) {
      stored += alphabet[rng() % (sizeof alphabet / sizeof alphabet[0])];
    }
    // The range starts at 1 because zero is not a valid alias number: an alias built from it could
    // not be read back.
    const uint32_t inode = 1 + static_cast<uint32_t>(rng() % 0xFFFFFFFEu);
    const Units shown = Shown(stored, inode, refused, 259);
    const std::string what = "round " + std::to_string(round) + ": " + TestUnitsText(stored);

    // The assertions here are fatal, so a broken rule stops at its first round and does not repeat
    // for thousands of names.
    ASSERT_LE(shown.size(), 259u) << what;
    for (const char16_t c : shown) {
      ASSERT_NE(c, 0) << what;
      ASSERT_NE(c, u'\\') << what;
      ASSERT_FALSE(!emptySet && c == u':') << what;
    }
    // The stored name read as a path of its own; an empty component names
    // the directory, not an entry.
    const Units terminated = stored.substr(0, stored.find(char16_t{0}));
    const Cut own = CutComponent(terminated.c_str(), 259, refused);
    // The cut alone is not enough: " a" cuts well but gives "a", and "a\b" stops with "b" still
    // ahead. The empty name would even match its own empty cut, so it is excluded by hand.
    const bool readsBack = own.status == ERR_NONE && *own.cursor == 0 && !stored.empty() &&
                           terminated == stored && own.name == stored;
    const bool aliasForm = stored.compare(0, 4, u".tfs") == 0;
    // Checks both directions at once: a name that could have been copied must not be aliased, and
    // one that does not read back must not be copied.
    ASSERT_EQ(shown == stored, readsBack && !aliasForm) << what << " -> " << TestUnitsText(shown);

    const Cut again = CutComponent(shown.c_str(), 259, refused);
    ASSERT_EQ(again.status, ERR_NONE) << what;
    ASSERT_EQ(again.name, shown) << what;
    ASSERT_EQ(again.hash, qtNameHash(shown.data(), static_cast<uint32_t>(shown.size()))) << what;
    // A shown name that differs from the stored one can only be an alias, so its number has to
    // lead back to the inode it was built from.
    if (shown != stored) {
      uint32_t number = 0;
      ASSERT_EQ(qtNameParseAlias(shown.c_str(), &number), ERR_NONE) << what;
      ASSERT_EQ(number, inode) << what;
    }
  }
}

// Cutting a component again gives the same name and hash.
TEST(NameTest, ParseIsIdempotent) {
  const uint32_t seed = 77;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const char16_t alphabet[] = {u'a', u'Z', u'0', u'.', u' ', u'\t', u'\\', u':', 0x0131, 0x00E9};
  const uint32_t rounds = 20000 * TestSoakFactor();
  for (uint32_t round = 0; round < rounds; ++round) {
    Units path;
    const size_t length = rng() % 16;
    for (size_t i = 0; i < length; ++i) {
      path += alphabet[rng() % (sizeof alphabet / sizeof alphabet[0])];
    }
    // Limits of 1 to 8 against paths of up to 15 units make the length refusal come up often,
    // alongside successful cuts.
    const uint32_t maxName = 1 + rng() % 8;
    const char16_t* cursor = path.c_str();
    for (size_t guard = 0; guard <= path.size(); ++guard) {
      const Cut once = CutComponent(cursor, maxName, u":");
      // A refused cut or the end of the path both finish the round; only nonempty components have
      // something to cut again.
      if (once.status != ERR_NONE || once.bytes == 0) {
        break;
      }
      // Progress is checked on the old cursor before it is replaced, so a cut that returns a name
      // without moving fails here.
      ASSERT_GT(once.cursor, cursor) << TestUnitsText(path);
      cursor = once.cursor;
      // The second cut starts from the trimmed name under the same limit. It cannot be too long,
      // because the first cut counted at least as many units, and with no outer blanks or final
      // dots left there is nothing more to trim: " a. " gives "a", and "a" gives "a" again.
      const Cut twice = CutComponent(once.name.c_str(), maxName, u":");
      ASSERT_EQ(twice.status, ERR_NONE) << TestUnitsText(path);
      EXPECT_EQ(twice.name, once.name) << TestUnitsText(path);
      EXPECT_EQ(twice.hash, once.hash) << TestUnitsText(path);
      EXPECT_EQ(twice.bytes, once.bytes) << TestUnitsText(path);
    }
  }
}

}  // namespace
