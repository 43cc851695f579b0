// Host-file services (see qthostio.h). The same source builds against the
// system's headers on Windows and against our stand-in (platform/win32)
// elsewhere; the C library's streams are used with 64-bit file offsets.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include "tools/sys/qthostio.h"

#include <cstring>

#include "common/vslos.h"
#include "platform/win32/win32.h"

#if defined(_WIN32)
#include <io.h>
#endif

static_assert(sizeof(WCHAR) == sizeof(char16_t), "wide text is 16-bit on every target");

namespace {

// 100-nanosecond intervals from 1601-01-01 to 1970-01-01.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;
// The most units a narrow path widens into for the host's search by name.
constexpr int kHostWideUnits = 520;
constexpr uint16_t kHostAttributes = HOST_ATTR_READONLY | HOST_ATTR_HIDDEN | HOST_ATTR_SYSTEM |
                                     HOST_ATTR_DIRECTORY | HOST_ATTR_ARCHIVE;

uint64_t HostFileTimeValue(const FILETIME& t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// Whether narrow (terminated) widens back to exactly the units of wide,
// terminator included.
bool HostPathRoundTrips(const char* narrow, const char16_t* wide, uint32_t units) {
  WCHAR back[kHostPathBytes + 1];
  const int widened = MultiByteToWideChar(CP_ACP, 0, narrow, -1, back, kHostPathBytes + 1);
  return widened == static_cast<int>(units) + 1 &&
         memcmp(back, wide, sizeof(char16_t) * (units + 1)) == 0;
}

}  // namespace

bool HostPathFromWide(const char16_t* wide, char* out) {
  out[0] = '\0';
  if (wide == nullptr) {
    return false;
  }
  // A unit becomes at least one byte, so a longer path cannot fit; '*' and
  // '?' would make the host's search by name a pattern.
  uint32_t units = 0;
  for (; wide[units] != 0; ++units) {
    if (wide[units] == u'*' || wide[units] == u'?' || units >= kHostPathBytes - 1) {
      return false;
    }
  }
  const uint32_t bytes = OsWideToNarrow(out, kHostPathBytes, wide, -1);
  if (bytes == 0 || bytes >= kHostPathBytes) {
    out[0] = '\0';
    return false;
  }
  out[bytes] = '\0';
  if (!HostPathRoundTrips(out, wide, units)) {
    out[0] = '\0';
    return false;
  }
  return true;
}

int32_t HostStat(const char* path, HostFileInfo* info) {
  if (path == nullptr || info == nullptr) {
    return -1;
  }
  WCHAR wide[kHostWideUnits];
  if (MultiByteToWideChar(CP_ACP, 0, path, -1, wide, kHostWideUnits) == 0) {
    return -1;
  }
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(wide, &data);
  if (find == INVALID_HANDLE_VALUE) {
    return -1;
  }
  FindClose(find);
  *info = HostFileInfo{};
  info->attributes = static_cast<uint16_t>(data.dwFileAttributes & kHostAttributes);
  info->size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  FileTimeToMicroseconds(&info->creationTime, HostFileTimeValue(data.ftCreationTime));
  FileTimeToMicroseconds(&info->accessTime, HostFileTimeValue(data.ftLastAccessTime));
  FileTimeToMicroseconds(&info->writeTime, HostFileTimeValue(data.ftLastWriteTime));
  return 0;
}

FILE* HostFileOpen(const char* path, const char* mode) {
  return path != nullptr && mode != nullptr ? fopen(path, mode) : nullptr;
}

int32_t HostFileClose(FILE* stream) { return stream != nullptr ? fclose(stream) : -1; }

int64_t HostFileLength(FILE* stream) {
  if (stream == nullptr) {
    return -1;
  }
  const int64_t length = _filelengthi64(_fileno(stream));
  return length >= 0 ? length : -1;
}

int32_t HostFileSeek(FILE* stream, int32_t offset, uint32_t origin) {
  static constexpr int kOrigins[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  if (stream == nullptr || origin > 2) {
    return -1;
  }
  return fseek(stream, offset, kOrigins[origin]) == 0 ? 0 : -1;
}

uint32_t HostFileRead(void* buffer, uint32_t size, uint32_t count, FILE* stream) {
  if (stream == nullptr) {
    return 0;
  }
  return static_cast<uint32_t>(fread(buffer, size, count, stream));
}

void FileTimeToMicroseconds(uint64_t* out, uint64_t fileTime) {
  *out = (fileTime - kFileTimeUnixEpoch) / 10;
}
