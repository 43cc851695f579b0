// Number and size text.
#include "tools/common/qtnumtxt.h"

namespace {

// Writes count digits (least significant first) as grouped text, most
// significant first, and terminates it. No digits give "0".
void NumDigitsToGroupedText(char16_t* text, const uint8_t* digits, uint32_t count) {
  // A product cut to its low digits may begin with zeros; they are not shown.
  while (count > 0 && digits[count - 1] == 0) {
    --count;
  }
  uint32_t n = 0;
  if (count == 0) {
    text[n++] = u'0';
  }
  for (uint32_t i = count; i > 0; --i) {
    text[n++] = static_cast<char16_t>(u'0' + digits[i - 1]);
    // A separator follows every digit whose position from the right is a
    // non-zero multiple of 3.
    if (i - 1 != 0 && (i - 1) % 3 == 0) {
      text[n++] = u',';
    }
  }
  text[n] = 0;
}

}  // namespace

void NumberToGroupedText(char16_t* text, uint32_t value) {
  DecimalNumber number;
  DecimalFromU32(value, &number);
  NumDigitsToGroupedText(text, number.digits, number.count);
}

void SizeToText(char16_t* text, uint32_t unitSize, uint32_t count) {
  static constexpr char16_t kLetters[] = u" KMGT";
  uint32_t v = count;
  bool pending = unitSize != 0;
  if (pending && v < 0xFFFF) {
    v *= unitSize;
    pending = false;
  }
  // The unit size is multiplied in only once the value has shrunk below
  // 10000, so that no step passes 32 bits.
  uint32_t steps = 0;
  while (v >= 10000 && steps < 4) {
    v /= 1024;
    if (pending && v < 10000) {
      v *= unitSize;
      pending = false;
    }
    ++steps;
  }
  NumberToGroupedText(text, v);
  if (steps != 0) {
    uint32_t n = 0;
    while (text[n] != 0) {
      ++n;
    }
    text[n] = kLetters[steps];
    text[n + 1] = 0;
  }
}

void ProductToGroupedText(char16_t* text, uint32_t first, uint32_t second) {
  DecimalNumber a;
  DecimalNumber b;
  DecimalNumber product;
  DecimalFromU32(first, &a);
  DecimalFromU32(second, &b);
  DecimalMultiply(&a, &b, &product);
  NumDigitsToGroupedText(text, product.digits, product.count);
}

void DecimalFromU32(uint32_t value, DecimalNumber* number) {
  *number = DecimalNumber{};
  while (value != 0 && number->count < DECIMAL_DIGITS) {
    number->digits[number->count++] = static_cast<uint8_t>(value % 10);
    value /= 10;
  }
}

void DecimalAdd(DecimalNumber* number, const DecimalNumber* addend) {
  const uint32_t n = number->count > addend->count ? number->count : addend->count;
  uint32_t carry = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t x = i < number->count ? number->digits[i] : 0;
    const uint32_t y = i < addend->count ? addend->digits[i] : 0;
    const uint32_t sum = x + y + carry;
    number->digits[i] = static_cast<uint8_t>(sum % 10);
    carry = sum / 10;
  }
  number->count = n;
  if (carry != 0 && n < DECIMAL_DIGITS) {
    number->digits[n] = static_cast<uint8_t>(carry);
    number->count = n + 1;
  }
}

void DecimalMultiply(const DecimalNumber* a, const DecimalNumber* b, DecimalNumber* product) {
  *product = DecimalNumber{};
  if (a->count == 0 || b->count == 0) {
    return;
  }
  for (uint32_t i = 0; i < b->count && i < DECIMAL_DIGITS; ++i) {
    // The partial product of a by digit i of b, from position i upward.
    DecimalNumber partial{};
    uint32_t carry = 0;
    uint32_t pos = i;
    for (uint32_t j = 0; j < a->count && pos < DECIMAL_DIGITS; ++j, ++pos) {
      const uint32_t digit = a->digits[j] * b->digits[i] + carry;
      partial.digits[pos] = static_cast<uint8_t>(digit % 10);
      carry = digit / 10;
    }
    if (carry != 0 && pos < DECIMAL_DIGITS) {
      partial.digits[pos++] = static_cast<uint8_t>(carry);
    }
    partial.count = pos;
    DecimalAdd(product, &partial);
  }
}
