// Formatted output and strings: the one formatting engine through which every
// message of the system is produced, the output hook it prints into, and the
// number and string routines it is built from. The engine keeps no state
// between calls; the hook is library-wide and set once (tests replace it).
//
// Conversions (arguments must be passed with exactly these types):
//   %c int          %s const char*      %W const char16_t*
//   %D %hd  int (low 16 bits signed)    %U %hu  unsigned (low 16 bits)
//   %X %hx  unsigned (low 16 bits, "0x" and 4 digits without a width)
//   %d %ld %lD int32_t    %u %lu %lU uint32_t    %x %lx %lX uint32_t
//   %lld %llD int64_t     %llu %llU uint64_t     %llx %llX uint64_t
//   %P  const void* ("0x" and 8 digits: on 64-bit hosts the low 32 bits)
// Pass uint32_t / uint64_t, never long or size_t: the slot sizes differ by host.
// %W hands the layer's converter at most the text's own 16-bit units (bounded
// by the space left); a character is never split, so a wide text cut by the
// end of the buffer leaves zero bytes after its last whole character.
#pragma once

#include <cstdarg>
#include <cstdint>

using VslOutputFn = void (*)(uint32_t context, const char* text);

struct VslOutputHookRecord {
  VslOutputFn fn;
  uint32_t context;
};

// Initially {OsOutput, 0}.
extern VslOutputHookRecord VslOutputHook;

// Formats into at most size bytes. Returns the characters written without the
// terminator, or -1 when the space ran out (then exactly size bytes are
// written and there is no terminator). size 0 (or a null buffer) gives -1 at
// once.
int32_t VslVSNPrintf(char* buffer, uint32_t size, const char* format, va_list args);
int32_t VslSNPrintf(char* buffer, uint32_t size, const char* format, ...);

// Format into a 1024-byte buffer and hand it to VslOutputString. A longer text
// is cut to 1023 characters, keeping a final '\n' when the format ends in one;
// the result is then 1023 (less only when a wide character at the cut left
// zero bytes, which the '\n' then follows).
int32_t VslVPrintf(const char* format, va_list args);
int32_t VslPrintf(const char* format, ...);

// Calls the output hook's function, when set, with its context word and text.
void VslOutputString(const char* text);

// Number routines sharing the engine's remaining-space counter: write fill
// characters up to width, then the digits (radix 10 or 16, upper case), each
// only while *remaining > 0 and decrementing it; then a terminator when room
// is left (not counted). Return the characters written.
uint32_t VslU64ToStr(char* out, uint32_t* remaining, const uint64_t* value, uint32_t radix,
                     uint32_t width, char fill);
uint32_t VslU32ToStr(char* out, uint32_t* remaining, uint32_t value, uint32_t radix,
                     uint32_t width, char fill);
uint32_t VslI32ToStr(char* out, uint32_t* remaining, int32_t value, uint32_t width, char fill);

// Optional sign, then decimal digits up to the first other character (modulo
// 2^32). No blanks are skipped; no digits gives 0.
int32_t VslStrToInt(const char* text);
// Bytes before the terminator.
uint32_t VslStrLen(const char* text);
// Copies into an n-byte field: stops after n bytes or after the terminator,
// zeroing the rest of the field. A source of n or more characters fills the
// field exactly with no terminator. Returns dest.
char* VslStrNCopy(char* dest, const char* src, uint32_t n);
