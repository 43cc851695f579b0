// The formatting engine, the output hook and the number and string routines.
//
// Arguments are read by what each conversion names, not as raw 32-bit slots,
// so the same calls work where int, long and pointers have different sizes:
// 16- and 32-bit conversions read a 32-bit integer, the "ll" forms a 64-bit
// one, and %s, %W and %P a pointer. Every byte written goes through one
// remaining-space counter, so the engine never writes past size.
#include "common/vslprint.h"

#include "common/vslos.h"
#include "common/vslwide.h"

VslOutputHookRecord VslOutputHook = {OsOutput, 0};

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

// The output position of one formatting call.
struct VslPrintOut {
  char* buffer;
  uint32_t pos;
  uint32_t remaining;
};

void VslPrintPut(VslPrintOut& out, char c) {
  if (out.remaining > 0) {
    out.buffer[out.pos++] = c;
    --out.remaining;
  }
}

void VslPrintFill(VslPrintOut& out, char c, uint32_t count) {
  // Bounded by the space left, so a huge width costs nothing.
  while (count > 0 && out.remaining > 0) {
    VslPrintPut(out, c);
    --count;
  }
}

void VslPrintText(VslPrintOut& out, const char* text) {
  while (*text != 0 && out.remaining > 0) {
    VslPrintPut(out, *text++);
  }
}

// Length of text, but counting no further than limit (enough to compare it
// with a width without walking a long text twice).
uint32_t VslPrintBoundedLen(const char* text, uint32_t limit) {
  uint32_t n = 0;
  while (n < limit && text[n] != 0) {
    ++n;
  }
  return n;
}

bool VslPrintIsDigit(char c) { return c >= '0' && c <= '9'; }

uint32_t VslPrintDecimalDigits(uint64_t value) {
  uint32_t n = 1;
  while (value >= 10) {
    value /= 10;
    ++n;
  }
  return n;
}

// A signed decimal number given as sign and magnitude. The width counts the
// sign; space fill stands before the sign, zero fill after it.
uint32_t VslPrintSigned(char* out, uint32_t* remaining, bool negative, uint64_t magnitude,
                        uint32_t width, char fill) {
  if (!negative) {
    return VslU64ToStr(out, remaining, &magnitude, 10, width, fill);
  }
  uint32_t written = 0;
  if (fill != '0') {
    uint32_t total = VslPrintDecimalDigits(magnitude) + 1;
    for (uint32_t i = total; i < width && *remaining > 0; ++i) {
      out[written++] = fill;
      --*remaining;
    }
    width = 0;
  } else if (width > 0) {
    --width;
  }
  if (*remaining > 0) {
    out[written++] = '-';
    --*remaining;
  }
  return written + VslU64ToStr(out + written, remaining, &magnitude, 10, width, fill);
}

void VslPrintSigned64(VslPrintOut& out, int64_t value, uint32_t width, char fill) {
  bool negative = value < 0;
  // Unsigned negation keeps the most negative value whole.
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  uint32_t before = out.remaining;
  VslPrintSigned(out.buffer + out.pos, &out.remaining, negative, magnitude, width, fill);
  out.pos += before - out.remaining;
}

void VslPrintUnsigned64(VslPrintOut& out, uint64_t value, uint32_t radix, uint32_t width,
                        char fill) {
  uint32_t before = out.remaining;
  VslU64ToStr(out.buffer + out.pos, &out.remaining, &value, radix, width, fill);
  out.pos += before - out.remaining;
}

// Hexadecimal: with a width, just the digits filled to it; without one, "0x"
// and the argument's full number of digits.
void VslPrintHex(VslPrintOut& out, uint64_t value, uint32_t digits, uint32_t width, char fill) {
  if (width == 0) {
    VslPrintText(out, "0x");
    VslPrintUnsigned64(out, value, 16, digits, '0');
  } else {
    VslPrintUnsigned64(out, value, 16, width, fill);
  }
}

void VslPrintString(VslPrintOut& out, const char* text, bool left, uint32_t width, char fill) {
  if (text == nullptr) {
    text = "null";
  }
  uint32_t len = width > 0 ? VslPrintBoundedLen(text, width) : 0;
  if (!left && width > len) {
    VslPrintFill(out, fill, width - len);
  }
  VslPrintText(out, text);
  if (left && width > len) {
    VslPrintFill(out, ' ', width - len);
  }
}

// Wide text through the layer's converter. The count passed is the text's own
// length in 16-bit units, bounded by the space left, so the converter never
// reads past the terminator however many bytes a character needs. The
// converter never splits a character: when the text does not fit, the bytes
// left after its last whole character are zeroed, so the space counts as used
// and the call reports the cut (-1) like any other full buffer.
void VslPrintWide(VslPrintOut& out, const char16_t* text, bool left, uint32_t width, char fill) {
  if (text == nullptr) {
    return;
  }
  uint32_t need = OsWideToNarrow(nullptr, 0, text, -1);
  uint32_t narrowLen = need > 0 ? need - 1 : 0;
  if (!left && width > narrowLen) {
    VslPrintFill(out, fill, width - narrowLen);
  }
  uint32_t units = VslWideLen(text);
  uint32_t space = out.remaining;
  if (units > 0 && space > 0) {
    uint32_t count = units < space ? units : space;
    if (count > 0x7FFFFFFF) {
      count = 0x7FFFFFFF;
    }
    uint32_t wrote = OsWideToNarrow(out.buffer + out.pos, space, text, static_cast<int32_t>(count));
    if (wrote > space) {
      wrote = space;  // a port may not claim more than the room it was given
    }
    out.pos += wrote;
    out.remaining -= wrote;
    if (space < narrowLen) {
      VslPrintFill(out, 0, out.remaining);
    }
  }
  if (left && width > narrowLen) {
    VslPrintFill(out, ' ', width - narrowLen);
  }
}

enum class VslPrintSize { kNone, kShort, kLong, kLongLong };

// One conversion with its flags already read. Returns false when the letter
// is not a conversion of this size (then nothing was consumed or written).
bool VslPrintConvert(VslPrintOut& out, VslPrintSize size, char letter, bool left, uint32_t width,
                     char fill, va_list& ap) {
  // Map the size prefix and letter onto one of the argument kinds.
  enum { kChar, kStr, kWide, kS16, kU16, kX16, kS32, kU32, kX32, kS64, kU64, kX64, kPtr, kBad };
  int kind = kBad;
  switch (size) {
    case VslPrintSize::kNone:
      switch (letter) {
        case 'c': kind = kChar; break;
        case 's': kind = kStr; break;
        case 'W': kind = kWide; break;
        case 'D': kind = kS16; break;
        case 'U': kind = kU16; break;
        case 'X': kind = kX16; break;
        case 'd': kind = kS32; break;
        case 'u': kind = kU32; break;
        case 'x': kind = kX32; break;
        case 'P': kind = kPtr; break;
        default: break;
      }
      break;
    case VslPrintSize::kShort:
      switch (letter) {
        case 'd': kind = kS16; break;
        case 'u': kind = kU16; break;
        case 'x': kind = kX16; break;
        default: break;
      }
      break;
    case VslPrintSize::kLong:
    case VslPrintSize::kLongLong: {
      bool wide = size == VslPrintSize::kLongLong;
      switch (letter) {
        case 'd': case 'D': kind = wide ? kS64 : kS32; break;
        case 'u': case 'U': kind = wide ? kU64 : kU32; break;
        case 'x': case 'X': kind = wide ? kX64 : kX32; break;
        default: break;
      }
      break;
    }
  }

  switch (kind) {
    case kChar:
      VslPrintPut(out, static_cast<char>(va_arg(ap, int) & 0xFF));
      return true;
    case kStr:
      VslPrintString(out, va_arg(ap, const char*), left, width, fill);
      return true;
    case kWide:
      VslPrintWide(out, va_arg(ap, const char16_t*), left, width, fill);
      return true;
    case kS16:
      VslPrintSigned64(out, static_cast<int16_t>(va_arg(ap, uint32_t) & 0xFFFF), width, fill);
      return true;
    case kU16:
      VslPrintUnsigned64(out, va_arg(ap, uint32_t) & 0xFFFF, 10, width, fill);
      return true;
    case kX16:
      VslPrintHex(out, va_arg(ap, uint32_t) & 0xFFFF, 4, width, fill);
      return true;
    case kS32:
      VslPrintSigned64(out, va_arg(ap, int32_t), width, fill);
      return true;
    case kU32:
      VslPrintUnsigned64(out, va_arg(ap, uint32_t), 10, width, fill);
      return true;
    case kX32:
      VslPrintHex(out, va_arg(ap, uint32_t), 8, width, fill);
      return true;
    case kS64:
      VslPrintSigned64(out, va_arg(ap, int64_t), width, fill);
      return true;
    case kU64:
      VslPrintUnsigned64(out, va_arg(ap, uint64_t), 10, width, fill);
      return true;
    case kX64:
      VslPrintHex(out, va_arg(ap, uint64_t), 16, width, fill);
      return true;
    case kPtr: {
      // Always "0x" and 8 digits. On a 64-bit host these are the pointer's
      // low 32 bits; the form only serves diagnostics that compare addresses.
      uintptr_t address = reinterpret_cast<uintptr_t>(va_arg(ap, const void*));
      VslPrintHex(out, static_cast<uint32_t>(address & 0xFFFFFFFFu), 8, 0, '0');
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

int32_t VslVSNPrintf(char* buffer, uint32_t size, const char* format, va_list args) {
  if (size == 0 || buffer == nullptr) {
    return -1;
  }
  va_list ap;
  va_copy(ap, args);
  VslPrintOut out = {buffer, 0, size};
  const char* p = format;
  for (;;) {
    if (out.remaining == 0) {
      va_end(ap);
      return -1;
    }
    if (*p == 0) {
      break;
    }
    if (*p != '%') {
      VslPrintPut(out, *p++);
      continue;
    }
    const char* afterPercent = ++p;
    if (*p == '%') {
      VslPrintPut(out, '%');
      ++p;
      continue;
    }
    // Flags in this order only: '-', then '0', then '*' or a decimal width.
    bool left = false;
    char fill = ' ';
    uint32_t width = 0;
    if (*p == '-') {
      left = true;
      ++p;
    }
    if (*p == '0') {
      fill = '0';
      ++p;
    }
    if (*p == '*') {
      width = va_arg(ap, uint32_t);
      ++p;
    } else if (VslPrintIsDigit(*p)) {
      width = static_cast<uint32_t>(VslStrToInt(p));
      while (VslPrintIsDigit(*p)) {
        ++p;
      }
    }
    VslPrintSize sizePrefix = VslPrintSize::kNone;
    if (*p == 'h') {
      sizePrefix = VslPrintSize::kShort;
      ++p;
    } else if (*p == 'l') {
      ++p;
      sizePrefix = VslPrintSize::kLong;
      if (*p == 'l') {
        sizePrefix = VslPrintSize::kLongLong;
        ++p;
      }
    }
    if (*p != 0 && VslPrintConvert(out, sizePrefix, *p, left, width, fill, ap)) {
      ++p;
      continue;
    }
    // Unknown conversion: a lone '%', then the rest is read again as text.
    VslPrintPut(out, '%');
    p = afterPercent;
  }
  va_end(ap);
  buffer[out.pos] = 0;
  return static_cast<int32_t>(out.pos);
}

int32_t VslSNPrintf(char* buffer, uint32_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int32_t result = VslVSNPrintf(buffer, size, format, ap);
  va_end(ap);
  return result;
}

int32_t VslVPrintf(const char* format, va_list args) {
  constexpr uint32_t kLineSize = 1024;
  char line[kLineSize];
  int32_t result = VslVSNPrintf(line, kLineSize, format, args);
  if (result == -1) {
    // Cut to 1023 characters; a text meant to end a line still ends one.
    // (A wide text cut at the end leaves zero bytes before byte 1023; the
    // line feed then follows the text itself.)
    line[kLineSize - 1] = 0;
    uint32_t formatLen = VslStrLen(format);
    if (formatLen > 0 && format[formatLen - 1] == '\n') {
      uint32_t end = VslStrLen(line);
      line[end < kLineSize - 2 ? end : kLineSize - 2] = '\n';
    }
    result = static_cast<int32_t>(VslStrLen(line));
  }
  VslOutputString(line);
  return result;
}

int32_t VslPrintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int32_t result = VslVPrintf(format, ap);
  va_end(ap);
  return result;
}

void VslOutputString(const char* text) {
  if (VslOutputHook.fn != nullptr) {
    VslOutputHook.fn(VslOutputHook.context, text);
  }
}

uint32_t VslU64ToStr(char* out, uint32_t* remaining, const uint64_t* value, uint32_t radix,
                     uint32_t width, char fill) {
  if (radix < 2 || radix > 16) {
    radix = 10;
  }
  // Least significant first; 64 binary digits is the longest a value needs.
  char digits[64];
  uint32_t count = 0;
  uint64_t v = *value;
  do {
    digits[count++] = kDigits[v % radix];
    v /= radix;
  } while (v != 0);

  uint32_t written = 0;
  for (uint32_t i = count; i < width && *remaining > 0; ++i) {
    out[written++] = fill;
    --*remaining;
  }
  while (count > 0 && *remaining > 0) {
    out[written++] = digits[--count];
    --*remaining;
  }
  if (*remaining > 0) {
    out[written] = 0;
  }
  return written;
}

uint32_t VslU32ToStr(char* out, uint32_t* remaining, uint32_t value, uint32_t radix,
                     uint32_t width, char fill) {
  uint64_t wide = value;
  return VslU64ToStr(out, remaining, &wide, radix, width, fill);
}

uint32_t VslI32ToStr(char* out, uint32_t* remaining, int32_t value, uint32_t width, char fill) {
  bool negative = value < 0;
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(static_cast<int64_t>(value))
                                : static_cast<uint64_t>(value);
  return VslPrintSigned(out, remaining, negative, magnitude, width, fill);
}

int32_t VslStrToInt(const char* text) {
  bool negative = false;
  if (*text == '+' || *text == '-') {
    negative = *text == '-';
    ++text;
  }
  uint32_t value = 0;  // modulo 2^32 by design
  while (VslPrintIsDigit(*text)) {
    value = value * 10 + static_cast<uint32_t>(*text - '0');
    ++text;
  }
  return static_cast<int32_t>(negative ? 0 - value : value);
}

uint32_t VslStrLen(const char* text) {
  uint32_t n = 0;
  while (text[n] != 0) {
    ++n;
  }
  return n;
}

char* VslStrNCopy(char* dest, const char* src, uint32_t n) {
  uint32_t i = 0;
  for (; i < n && src[i] != 0; ++i) {
    dest[i] = src[i];
  }
  for (; i < n; ++i) {
    dest[i] = 0;
  }
  return dest;
}
