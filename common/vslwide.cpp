// Wide-text routines over 16-bit units.
#include "common/vslwide.h"

uint32_t VslWideLen(const char16_t* text) {
  uint32_t n = 0;
  while (text[n] != 0) {
    ++n;
  }
  return n;
}

int32_t VslWideCompare(const char16_t* a, const char16_t* b) {
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  return static_cast<int32_t>(*a) - static_cast<int32_t>(*b);
}

int32_t VslWideNCompare(const char16_t* a, const char16_t* b, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    if (a[i] != b[i] || a[i] == 0) {
      return static_cast<int32_t>(a[i]) - static_cast<int32_t>(b[i]);
    }
  }
  return 0;
}

const char16_t* VslWideChr(const char16_t* text, char16_t c) {
  for (;; ++text) {
    if (*text == c) {
      return text;
    }
    if (*text == 0) {
      return nullptr;
    }
  }
}

char16_t VslWideToUpper(char16_t c) {
  // The fixed folding table, written out as its three ranges.
  if (c >= u'a' && c <= u'z') {
    return static_cast<char16_t>(c - 0x20);
  }
  if (c >= 0x00E0 && c <= 0x00FE && c != 0x00F7) {
    return static_cast<char16_t>(c - 0x20);
  }
  if (c == 0x00FF) {
    return 0x0178;
  }
  return c;
}
