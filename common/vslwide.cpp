// Wide-text routines over 16-bit units.
#include "common/vslwide.h"

namespace {
#include "common/vslupper.inc"
}  // namespace

uint32_t VslWideLen(const char16_t* text) {
  uint32_t n = 0;
  while (text[n] != 0) {
    ++n;
  }
  return n;
}

int32_t VslWideCompare(const char16_t* a, const char16_t* b) {
  // Testing only a for the end suffices: if b ends first, the units differ and the loop stops.
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  return static_cast<int32_t>(*a) - static_cast<int32_t>(*b);
}

int32_t VslWideNCompare(const char16_t* a, const char16_t* b, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    // Equal zeros end the comparison here, so nothing past the terminators is read.
    if (a[i] != b[i] || a[i] == 0) {
      return static_cast<int32_t>(a[i]) - static_cast<int32_t>(b[i]);
    }
  }
  return 0;
}

const char16_t* VslWideChr(const char16_t* text, char16_t c) {
  for (;; ++text) {
    // Matching before the end test lets c = 0 return the terminator.
    if (*text == c) {
      return text;
    }
    if (*text == 0) {
      return nullptr;
    }
  }
}

char16_t VslWideToUpper(char16_t c) {
  // High bits of c select a delta block, low bits its entry; U+00FF needs delta 0x79 to reach
  // U+0178.
  const uint32_t block = kUpperIndex[c >> kUpperBlockShift];
  return static_cast<char16_t>(c + kUpperDelta[block][c & kUpperBlockMask]);
}
