// The 16-bit wide-text routines and the fixed case-folding table.
#include "common/vslwide.h"

#include <gtest/gtest.h>

namespace {

TEST(VslWideTest, ToUpperSamples) {
  const struct {
    char16_t in;
    char16_t out;
  } cases[] = {
      {u'a', u'A'},      {u'z', u'Z'},      {u'`', u'`'},      {u'{', u'{'},
      {u'A', u'A'},      {u'0', u'0'},      {0x00E0, 0x00C0},  {0x00E9, 0x00C9},
      {0x00F6, 0x00D6},  {0x00F7, 0x00F7},  {0x00F8, 0x00D8},  {0x00FE, 0x00DE},
      {0x00FF, 0x0178},  {0x00DF, 0x00DF},  {0x00B5, 0x00B5},  {0x00C0, 0x00C0},
      {0x0101, 0x0101},  {0x03B1, 0x03B1},  {0x0430, 0x0430},  {0xFF41, 0xFF41},
      {0xFFE1, 0xFFE1},  {0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(VslWideToUpper(c.in)), static_cast<uint32_t>(c.out))
        << std::hex << static_cast<uint32_t>(c.in);
  }
}

// The table is part of the on-disk format: pin all of it, every unit.
TEST(VslWideTest, ToUpperTableIsExactlyTheFixedOne) {
  uint32_t changed = 0;
  for (uint32_t u = 0; u <= 0xFFFF; ++u) {
    char16_t c = static_cast<char16_t>(u);
    char16_t expected = c;
    if ((u >= 'a' && u <= 'z') || (u >= 0xE0 && u <= 0xFE && u != 0xF7)) {
      expected = static_cast<char16_t>(u - 0x20);
    } else if (u == 0xFF) {
      expected = 0x0178;
    }
    ASSERT_EQ(static_cast<uint32_t>(VslWideToUpper(c)), static_cast<uint32_t>(expected))
        << std::hex << u;
    changed += expected != c;
  }
  EXPECT_EQ(changed, 26u + 30u + 1u);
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
