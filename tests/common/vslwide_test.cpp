// The 16-bit wide-text routines and the fixed case-folding table.
#include "common/vslwide.h"

#include <gtest/gtest.h>

namespace {

TEST(VslWideTest, ToUpperSamples) {
  const struct {
    const char* name;
    char16_t in;
    char16_t out;
  } cases[] = {
      {"AsciiLowerFirst", u'a', u'A'},
      {"AsciiLowerLast", u'z', u'Z'},
      {"BeforeLowerA", u'`', u'`'},
      {"AfterLowerZ", u'{', u'{'},
      {"UpperStaysUpper", u'A', u'A'},
      {"DigitUnchanged", u'0', u'0'},
      {"Terminator", 0, 0},
      {"Latin1Agrave", 0x00E0, 0x00C0},
      {"Latin1Eacute", 0x00E9, 0x00C9},
      {"DivisionSignUnchanged", 0x00F7, 0x00F7},
      {"Latin1Thorn", 0x00FE, 0x00DE},
      {"YDiaeresisLeavesLatin1", 0x00FF, 0x0178},
      {"SharpSHasNoOneUnitUpper", 0x00DF, 0x00DF},
      {"MicroSignToGreekMu", 0x00B5, 0x039C},
      {"Latin1UpperUnchanged", 0x00C0, 0x00C0},
      {"LatinExtendedAOddLower", 0x0101, 0x0100},
      {"LatinExtendedAEvenUpper", 0x0100, 0x0100},
      {"DotlessIFoldsIntoAscii", 0x0131, u'I'},
      {"LongSFoldsIntoAscii", 0x017F, u'S'},
      {"TitlecaseDzToUpper", 0x01C5, 0x01C4},
      {"CombiningYpogegrammeni", 0x0345, 0x0399},
      {"GreekFinalSigma", 0x03C2, 0x03A3},
      {"GreekAlpha", 0x03B1, 0x0391},
      {"CyrillicA", 0x0430, 0x0410},
      {"GeorgianToMtavruli", 0x10D0, 0x1C90},
      {"CherokeeSmallToLarge", 0xAB70, 0x13A0},
      {"GreekExtendedIotaSubscript", 0x1F80, 0x1F88},
      {"RomanNumeralSmallOne", 0x2170, 0x2160},
      {"CircledSmallA", 0x24D0, 0x24B6},
      {"KelvinSignIsUpper", 0x212A, 0x212A},
      {"CapitalSharpSUnchanged", 0x1E9E, 0x1E9E},
      {"LigatureFfHasNoOneUnitUpper", 0xFB00, 0xFB00},
      {"FullwidthSmallA", 0xFF41, 0xFF21},
      {"FullwidthPoundUnchanged", 0xFFE1, 0xFFE1},
      {"SurrogateUnchanged", 0xD801, 0xD801},
      {"LastUnit", 0xFFFF, 0xFFFF},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(VslWideToUpper(c.in)), static_cast<uint32_t>(c.out)) << c.name;
  }
}

// The table is part of the on-disk format: pin all of it, every unit, by the
// number of units it changes and a digest of its 65,536 results. A change to
// either means stored name hashes no longer match.
TEST(VslWideTest, ToUpperTableIsExactlyTheFixedOne) {
  uint32_t changed = 0;
  uint32_t digest = 0x811C9DC5;  // FNV-1a over each result, low byte first
  for (uint32_t u = 0; u <= 0xFFFF; ++u) {
    const char16_t c = static_cast<char16_t>(u);
    const char16_t upper = VslWideToUpper(c);
    changed += upper != c;
    for (const uint32_t byte : {upper & 0xFFu, static_cast<uint32_t>(upper) >> 8}) {
      digest = (digest ^ byte) * 0x01000193u;
    }
    // Upper-casing is idempotent, so the hash of a name equals that of its
    // upper-case form.
    ASSERT_EQ(VslWideToUpper(upper), upper) << std::hex << u;
  }
  EXPECT_EQ(changed, 1190u);
  EXPECT_EQ(digest, 0x4B82BE42u);
}

TEST(VslWideTest, Len) {
  EXPECT_EQ(VslWideLen(u""), 0u);
  EXPECT_EQ(VslWideLen(u"abc"), 3u);
  EXPECT_EQ(VslWideLen(u"\uFFFF\u00E9\U0001F600"), 4u);  // units, not characters
}

TEST(VslWideTest, CompareAndNCompare) {
  const struct {
    const char* name;
    const char16_t* a;
    const char16_t* b;
    uint32_t n;
    int sign;   // of VslWideCompare
    int nSign;  // of VslWideNCompare(a, b, n)
  } cases[] = {
      {"Equal", u"abc", u"abc", 3, 0, 0},
      {"BothEmpty", u"", u"", 5, 0, 0},
      {"PrefixSortsFirst", u"ab", u"abc", 3, -1, -1},
      {"LongerSortsAfter", u"abc", u"ab", 3, 1, 1},
      {"DifferenceBeyondN", u"abx", u"aby", 2, -1, 0},
      {"ZeroUnits", u"a", u"b", 0, -1, 0},
      {"UnitsAreUnsigned", u"\uFFFF", u"a", 1, 1, 1},
      {"CaseMatters", u"a", u"A", 1, 1, 1},
      {"NPastTerminator", u"ab", u"ab", 10, 0, 0},
  };
  auto sign = [](int32_t v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(VslWideCompare(c.a, c.b)), c.sign) << c.name;
    EXPECT_EQ(sign(VslWideNCompare(c.a, c.b, c.n)), c.nSign) << c.name;
  }
}

TEST(VslWideTest, Chr) {
  const char16_t text[] = u"a:b:\u00E9";
  EXPECT_EQ(VslWideChr(text, u':'), text + 1);
  EXPECT_EQ(VslWideChr(text, 0x00E9), text + 4);
  EXPECT_EQ(VslWideChr(text, u'z'), nullptr);
  EXPECT_EQ(VslWideChr(text, 0), text + 5);  // the terminator itself
  char16_t editable[] = u"x=y";
  char16_t* at = VslWideChr(editable, u'=');
  ASSERT_NE(at, nullptr);
  *at = 0;
  EXPECT_EQ(VslWideLen(editable), 1u);
}

}  // namespace
