// Wide-text routines of the library: length, comparison, search and case
// folding of NUL-terminated 16-bit text. The parser and the core use these
// instead of the host's wide-character functions, whose unit is 32 bits on
// some hosts. No state.
//
// Case folding uses one fixed table, the same in every build: a-z, the
// Latin-1 lower-case letters U+00E0..U+00FE except U+00F7, and U+00FF, which
// maps to U+0178. Nothing else changes. Name hashes stored on volumes depend on
// it, so the table is fixed forever: never widen it to follow a locale or a
// newer character database.
#pragma once

#include <cstdint>

// Units before the terminator.
uint32_t VslWideLen(const char16_t* text);

// Compares unit by unit as unsigned 16-bit values. Returns <0, 0 or >0 as a
// sorts before, equal to, or after b.
int32_t VslWideCompare(const char16_t* a, const char16_t* b);

// As VslWideCompare over at most n units; n = 0 gives 0.
int32_t VslWideNCompare(const char16_t* a, const char16_t* b, uint32_t n);

// The first unit equal to c, or null. c = 0 finds the terminator.
const char16_t* VslWideChr(const char16_t* text, char16_t c);
inline char16_t* VslWideChr(char16_t* text, char16_t c) {
  return const_cast<char16_t*>(VslWideChr(static_cast<const char16_t*>(text), c));
}

// The upper-case form of c under the fixed table above; c itself otherwise.
char16_t VslWideToUpper(char16_t c);
