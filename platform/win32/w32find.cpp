// Host files found by name, and the C runtime's descriptor calls, of the
// Win32 stand-in (see w32find.h): FindFirstFileW over stat, _filelengthi64
// over fstat, both with 64-bit sizes on every host.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "platform/win32/w32handle.h"

static_assert(sizeof(off_t) == 8, "file sizes need a 64-bit off_t");
static_assert(sizeof(WIN32_FIND_DATAW) == 592, "WIN32_FIND_DATAW keeps its Win32 size");

namespace {

// 100-nanosecond intervals from 1601-01-01 to 1970-01-01.
constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL;

// A find handle holds nothing but its place in the handle table.
struct W32Find : W32Object {};

BOOL W32FindCloseObject(W32Object* object) {
  delete static_cast<W32Find*>(object);
  return TRUE;
}

// What stat tells about a name, with the birth time where the host has one.
struct W32FindFacts {
  mode_t mode = 0;
  uint64_t size = 0;
  int64_t accessSec = 0, accessNsec = 0;
  int64_t writeSec = 0, writeNsec = 0;
  bool hasBirth = false;
  int64_t birthSec = 0, birthNsec = 0;
};

// Narrows path with the code page and keeps the bytes only when they widen
// back to exactly the same units: a unit the code page cannot hold would
// otherwise name some other file. False for such a path.
bool W32FindNarrow(LPCWSTR path, std::string* out) {
  int units = 0;
  while (path[units] != 0) {
    ++units;
  }
  const int bytes = WideCharToMultiByte(CP_ACP, 0, path, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) {
    return false;
  }
  std::string narrow(static_cast<size_t>(bytes), '\0');
  BOOL replaced = FALSE;
  if (WideCharToMultiByte(CP_ACP, 0, path, -1, narrow.data(), bytes, nullptr, &replaced) != bytes ||
      replaced) {
    return false;
  }
  std::u16string back(static_cast<size_t>(bytes), u'\0');
  const int widened = MultiByteToWideChar(CP_ACP, 0, narrow.data(), bytes, back.data(), bytes);
  if (widened != units + 1 || memcmp(back.data(), path, sizeof(WCHAR) * (units + 1)) != 0) {
    return false;
  }
  narrow.resize(static_cast<size_t>(bytes - 1));
  *out = std::move(narrow);
  return true;
}

// stat of the name itself (links followed, as a Windows open follows them).
// Returns 0, or the errno.
int W32FindStat(const std::string& name, W32FindFacts* facts) {
  struct statx x {};
  if (statx(AT_FDCWD, name.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &x) == 0) {
    facts->mode = x.stx_mode;
    facts->size = x.stx_size;
    facts->accessSec = x.stx_atime.tv_sec;
    facts->accessNsec = x.stx_atime.tv_nsec;
    facts->writeSec = x.stx_mtime.tv_sec;
    facts->writeNsec = x.stx_mtime.tv_nsec;
    facts->hasBirth = (x.stx_mask & STATX_BTIME) != 0;
    facts->birthSec = x.stx_btime.tv_sec;
    facts->birthNsec = x.stx_btime.tv_nsec;
    return 0;
  }
  if (errno != ENOSYS) {
    return errno;
  }
  // A host kernel without statx: the same facts without a birth time.
  struct stat st {};
  if (stat(name.c_str(), &st) != 0) {
    return errno;
  }
  facts->mode = st.st_mode;
  facts->size = static_cast<uint64_t>(st.st_size);
  facts->accessSec = st.st_atim.tv_sec;
  facts->accessNsec = st.st_atim.tv_nsec;
  facts->writeSec = st.st_mtim.tv_sec;
  facts->writeNsec = st.st_mtim.tv_nsec;
  return 0;
}

DWORD W32FindError(int error) {
  switch (error) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG:
    case ELOOP:
      return ERROR_INVALID_NAME;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// A host time as 100-nanosecond units since 1601; times before 1601 become
// 0 and times past the 64-bit range its end.
FILETIME W32FindFileTime(int64_t sec, int64_t nsec) {
  int64_t ticks = 0;
  if (__builtin_mul_overflow(sec, int64_t{10000000}, &ticks) ||
      __builtin_add_overflow(ticks, nsec / 100 + kFileTimeUnixEpoch, &ticks)) {
    ticks = sec < 0 ? 0 : std::numeric_limits<int64_t>::max();
  }
  const uint64_t value = ticks < 0 ? 0 : static_cast<uint64_t>(ticks);
  return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

// The last component of name (trailing slashes passed over), as wide text.
void W32FindLastComponent(const std::string& name, WCHAR* out) {
  size_t end = name.size();
  while (end > 1 && name[end - 1] == '/') {
    --end;
  }
  const size_t slash = name.rfind('/', end - 1);
  const size_t start = slash == std::string::npos || end == 1 ? 0 : slash + 1;
  size_t length = end - start;
  if (length > MAX_PATH - 1) {
    length = MAX_PATH - 1;
  }
  int units = 0;
  if (length > 0) {
    units = MultiByteToWideChar(CP_ACP, 0, name.data() + start, static_cast<int>(length), out,
                                MAX_PATH - 1);
  }
  out[units > 0 ? units : 0] = 0;
}

void W32FindDescribe(const std::string& name, const W32FindFacts& facts, WIN32_FIND_DATAW* data) {
  *data = WIN32_FIND_DATAW{};
  data->dwFileAttributes = S_ISDIR(facts.mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  if ((facts.mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    data->dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
  }
  data->nFileSizeHigh = static_cast<DWORD>(facts.size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(facts.size);
  data->ftLastWriteTime = W32FindFileTime(facts.writeSec, facts.writeNsec);
  data->ftLastAccessTime = W32FindFileTime(facts.accessSec, facts.accessNsec);
  data->ftCreationTime = facts.hasBirth ? W32FindFileTime(facts.birthSec, facts.birthNsec)
                                        : data->ftLastWriteTime;
  W32FindLastComponent(name, data->cFileName);
}

HANDLE W32FindFail(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

}  // namespace

HANDLE FindFirstFileW(LPCWSTR path, LPWIN32_FIND_DATAW data) {
  if (path == nullptr || data == nullptr) {
    return W32FindFail(ERROR_INVALID_PARAMETER);
  }
  std::string name;
  if (!W32FindNarrow(path, &name) || name.find_first_of("*?") != std::string::npos) {
    return W32FindFail(ERROR_INVALID_NAME);
  }
  W32FindFacts facts;
  const int error = W32FindStat(name, &facts);
  if (error != 0) {
    return W32FindFail(W32FindError(error));
  }
  // Only files and directories are found: a FIFO, socket or device is
  // nothing a Windows search by name would report.
  if (!S_ISREG(facts.mode) && !S_ISDIR(facts.mode)) {
    return W32FindFail(ERROR_FILE_NOT_FOUND);
  }
  auto* find = new (std::nothrow) W32Find{};
  if (find == nullptr) {
    return W32FindFail(ERROR_NOT_ENOUGH_MEMORY);
  }
  find->kind = W32_KIND_FIND;
  find->close = W32FindCloseObject;
  W32FindDescribe(name, facts, data);
  return W32HandleOpen(find);
}

BOOL FindClose(HANDLE find) {
  if (W32HandleFind(find, W32_KIND_FIND) == nullptr) {
    return FALSE;
  }
  W32Object* object = W32HandleTake(find);
  return object != nullptr ? object->close(object) : FALSE;
}

int _fileno(FILE* stream) { return stream != nullptr ? fileno(stream) : -1; }

int64_t _filelengthi64(int fd) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return -1;
  }
  return static_cast<int64_t>(st.st_size);
}
