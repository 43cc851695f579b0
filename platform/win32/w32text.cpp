// Code-page conversion of the Win32 stand-in: the host's "ANSI code page".
// Narrow bytes widen with sign extension, and exactly those units narrow back
// to the byte they came from, so host paths and drive names given on a
// command line round-trip. Units that only come from elsewhere (names stored
// on a volume) are written as UTF-8. No state.
#include <cstring>

#include "platform/win32/win32.h"

namespace {

// Writes the narrow form of the character that starts at wide[i] (one unit,
// or two for a surrogate pair wholly inside the first count units) into out
// and returns its bytes; *units receives the units it took.
int W32NarrowChar(const WCHAR* wide, int i, int count, char replacement, char* out, int* units,
                  bool* replaced) {
  const uint32_t u = wide[i];
  *units = 1;
  if (u < 0x80 || u >= 0xFF80) {
    out[0] = static_cast<char>(u & 0xFF);
    return 1;
  }
  if (u < 0x800) {
    out[0] = static_cast<char>(0xC0 | (u >> 6));
    out[1] = static_cast<char>(0x80 | (u & 0x3F));
    return 2;
  }
  if (u >= 0xD800 && u <= 0xDFFF) {
    const uint32_t next = i + 1 < count ? wide[i + 1] : 0;
    if (u <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      const uint32_t cp = 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00);
      out[0] = static_cast<char>(0xF0 | (cp >> 18));
      out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out[3] = static_cast<char>(0x80 | (cp & 0x3F));
      *units = 2;
      return 4;
    }
    out[0] = replacement;
    *replaced = true;
    return 1;
  }
  out[0] = static_cast<char>(0xE0 | (u >> 12));
  out[1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
  out[2] = static_cast<char>(0x80 | (u & 0x3F));
  return 3;
}

int W32WideLength(const WCHAR* wide) {
  int n = 0;
  while (wide[n] != 0) {
    ++n;
  }
  return n;
}

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD, LPCCH narrow, int narrowCount, LPWSTR wide,
                        int wideSize) {
  if (codePage != CP_ACP || narrow == nullptr || narrowCount == 0 || narrowCount < -1 ||
      wideSize < 0 || (wideSize > 0 && wide == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const int count = narrowCount == -1 ? static_cast<int>(strlen(narrow)) + 1 : narrowCount;
  if (wideSize == 0) {
    return count;
  }
  if (count > wideSize) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  for (int i = 0; i < count; ++i) {
    wide[i] = static_cast<WCHAR>(static_cast<int16_t>(static_cast<int8_t>(narrow[i])));
  }
  return count;
}

int WideCharToMultiByte(UINT codePage, DWORD, LPCWCH wide, int wideCount, LPSTR narrow,
                        int narrowSize, LPCCH defaultChar, LPBOOL usedDefaultChar) {
  if (codePage != CP_ACP || wide == nullptr || wideCount == 0 || wideCount < -1 ||
      narrowSize < 0 || (narrowSize > 0 && narrow == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const int count = wideCount == -1 ? W32WideLength(wide) + 1 : wideCount;
  const char replacement = defaultChar != nullptr ? defaultChar[0] : '?';
  bool replaced = false;
  int written = 0;
  for (int i = 0; i < count;) {
    char bytes[4];
    int units = 0;
    const int n = W32NarrowChar(wide, i, count, replacement, bytes, &units, &replaced);
    if (narrowSize > 0) {
      if (n > narrowSize - written) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
      }
      memcpy(narrow + written, bytes, static_cast<size_t>(n));
    }
    written += n;
    i += units;
  }
  if (usedDefaultChar != nullptr) {
    *usedDefaultChar = replaced ? TRUE : FALSE;
  }
  return written;
}
