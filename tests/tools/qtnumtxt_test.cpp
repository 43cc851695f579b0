// Number and size text: grouped decimal text, exact products and scaled
// sizes, with a seeded property check over volume-sized products.
#include "tools/common/qtnumtxt.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// Each 16-bit unit is cut to its low byte, which loses nothing for the digits, commas and unit
// letters expected here.
std::string Narrow(const char16_t* text) {
  std::string out;
  for (; *text != 0; ++text) {
    out.push_back(static_cast<char>(*text));
  }
  return out;
}

// Grouped decimal text of any 64-bit value, computed independently.
std::string Grouped(uint64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in front of digit i when the digits still to come, i included, are a multiple
    // of three. For 1000 that is i = 1 with three left, giving "1,000"; i = 0 is excluded so that
    // 999 gets no leading comma.
    if (i != 0 && (digits.size() - i) % 3 == 0) {
      out.push_back(',');
    }
    out.push_back(digits[i]);
  }
  return out;
}

struct NumberCase {
  const char* name;
  uint32_t value;
  const char* text;
};

class GroupedNumberTest : public testing::TestWithParam<NumberCase> {};

TEST_P(GroupedNumberTest, Writes) {
  // The buffer must hold the widest 32-bit value, "4,294,967,295": 13 characters and a terminator.
  char16_t text[GROUPED_NUMBER_SIZE];
  NumberToGroupedText(text, GetParam().value);
  EXPECT_EQ(Narrow(text), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Numbers, GroupedNumberTest,
                         testing::Values(NumberCase{"Zero", 0, "0"},
                                         NumberCase{"ThreeDigits", 999, "999"},
                                         NumberCase{"FirstSeparator", 1000, "1,000"},
                                         NumberCase{"Million", 1000000, "1,000,000"},
                                         NumberCase{"Largest", 4294967295u, "4,294,967,295"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ProductCase {
  const char* name;
  uint32_t first;
  uint32_t second;
  const char* text;
};

class ProductTest : public testing::TestWithParam<ProductCase> {};

TEST_P(ProductTest, Writes) {
  const ProductCase& c = GetParam();
  char16_t text[GROUPED_PRODUCT_SIZE];
  ProductToGroupedText(text, c.first, c.second);
  EXPECT_EQ(Narrow(text), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Products, ProductTest,
    testing::Values(ProductCase{"ZeroCount", 512, 0, "0"},
                    ProductCase{"OneTimesCount", 1, 4294967295u, "4,294,967,295"},
                    ProductCase{"OneGibibyteVolume", 4096, 262144, "1,073,741,824"},
                    ProductCase{"PastThirteenDigits", 65536, 200000000, "13,107,200,000,000"},
                    // The largest volume: 65536-byte blocks, 2^32 - 1 of them.
                    ProductCase{"LargestVolume", 65536, 4294967295u, "281,474,976,645,120"},
                    // Beyond any volume only the low 15 digits are kept.
                    ProductCase{"BeyondFifteenDigitsKeepsLowDigits", 4294967295u, 4294967295u,
                                "744,065,119,617,025"}),
    [](const auto& info) { return std::string(info.param.name); });

// A unit of 0 means that count is shown as a plain number, not multiplied. Scaling starts at
// 10,000 and rounds down: 9999 stays "9,999", while 10000 / 1024 = 9.77 gives "9K". 512 x 1000000
// bytes is 488.28 mebibytes, hence "488M".
struct SizeCase {
  const char* name;
  uint32_t unit;
  uint32_t count;
  const char* text;
};

class SizeTextTest : public testing::TestWithParam<SizeCase> {};

TEST_P(SizeTextTest, Writes) {
  const SizeCase& c = GetParam();
  char16_t text[SIZE_TEXT_SIZE];
  SizeToText(text, c.unit, c.count);
  EXPECT_EQ(Narrow(text), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, SizeTextTest,
    testing::Values(SizeCase{"Megabytes", 512, 1000000, "488M"},
                    SizeCase{"Kilobytes", 512, 100, "50K"},
                    SizeCase{"BytesUnscaled", 0, 5000, "5,000"},
                    SizeCase{"LargestUnscaled", 0, 9999, "9,999"},
                    SizeCase{"FirstScaled", 0, 10000, "9K"},
                    SizeCase{"ZeroBlocks", 4096, 0, "0"},
                    SizeCase{"LargestVolume", 65536, 4294967295u, "255T"},
                    SizeCase{"LargestCountSmallUnit", 512, 4294967295u, "2,047G"}),
    [](const auto& info) { return std::string(info.param.name); });

// With nines in every position, adding 1 carries through the whole array. The last carry has no
// digit to go to, so the result is all zeros and the count stays at its maximum.
TEST(DecimalArithmetic, FinalCarryAtTheLastDigitIsDropped) {
  DecimalNumber number{DECIMAL_DIGITS, {}};
  for (uint8_t& d : number.digits) {
    d = 9;
  }
  DecimalNumber one;
  DecimalFromU32(1, &one);
  DecimalAdd(&number, &one);
  EXPECT_EQ(number.count, DECIMAL_DIGITS);
  for (uint8_t d : number.digits) {
    EXPECT_EQ(d, 0);
  }
}

// Zero is held as a count of 0, not as one digit 0, and a product with zero must come out in the
// same form.
TEST(DecimalArithmetic, ZeroHasNoDigits) {
  DecimalNumber zero;
  DecimalFromU32(0, &zero);
  EXPECT_EQ(zero.count, 0u);
  DecimalNumber seven;
  DecimalFromU32(7, &seven);
  DecimalNumber product;
  DecimalMultiply(&zero, &seven, &product);
  EXPECT_EQ(product.count, 0u);
}

// Every volume size: unit sizes 512..65536 and any 32-bit count. The product
// text is exact and fits its buffer; the scaled text fits its buffer and
// never claims more than the real size nor less than a 1024th of it.
TEST(NumberTextProperty, VolumeSizesAreExactAndBounded) {
  // The fixed seed repeats the same sequence on each run, so a failing pair can be reproduced.
  std::mt19937 random(20240611);
  std::uniform_int_distribution<uint32_t> counts;
  std::uniform_int_distribution<uint32_t> shifts(9, 16);
  for (int i = 0; i < 2000; ++i) {
    const uint32_t unit = 1u << shifts(random);
    // The first eight rounds take the counts from 2^32 - 1 downwards, since random draws would
    // seldom reach that edge.
    const uint32_t count = i < 8 ? 0xFFFFFFFFu - static_cast<uint32_t>(i) : counts(random);
    // Widening comes before the multiplication; in 32 bits the product would wrap.
    const uint64_t bytes = static_cast<uint64_t>(unit) * count;
    SCOPED_TRACE(testing::Message() << unit << " x " << count);

    char16_t product[GROUPED_PRODUCT_SIZE + 1];
    // A guard unit just past the stated size. If it changes, the writer has overrun its buffer.
    product[GROUPED_PRODUCT_SIZE] = u'#';
    ProductToGroupedText(product, unit, count);
    EXPECT_EQ(Narrow(product), Grouped(bytes));
    EXPECT_EQ(product[GROUPED_PRODUCT_SIZE], u'#');

    char16_t size[SIZE_TEXT_SIZE + 1];
    size[SIZE_TEXT_SIZE] = u'#';
    SizeToText(size, unit, count);
    EXPECT_EQ(size[SIZE_TEXT_SIZE], u'#');
    std::string text = Narrow(size);
    // The longest form is four digits, a comma and a letter, as in "9,999T".
    ASSERT_LE(text.size(), 6u);
    uint64_t scale = 1;
    const std::string letters = "KMGT";
    if (!text.empty() && letters.find(text.back()) != std::string::npos) {
      // The letter's index sets the power: K multiplies once, T four times.
      for (size_t k = 0; k <= letters.find(text.back()); ++k) {
        scale *= 1024;
      }
      text.pop_back();
    }
    uint64_t shown = 0;
    for (char c : text) {
      if (c != ',') {
        shown = shown * 10 + static_cast<uint64_t>(c - '0');
      }
    }
    EXPECT_LT(shown, 10000u);
    EXPECT_LE(shown * scale, bytes);
    // This bound is looser than rounding down needs: 488M would pass for anything below 489 x 1024
    // mebibytes. At 255T the right side is 2^58, which still fits 64 bits.
    EXPECT_LT(bytes, (shown + 1) * scale * 1024);
  }
}

}  // namespace
