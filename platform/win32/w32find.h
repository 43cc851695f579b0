// Host files found by name in the Win32 stand-in (not for Windows targets;
// included by platform/win32/win32.h): FindFirstFileW and FindClose over
// stat, and the C runtime's _fileno and _filelengthi64 (on Windows in
// <stdio.h> and <io.h>) over fstat.
//
// FindFirstFileW never searches: the wide path is narrowed with
// WideCharToMultiByte(CP_ACP), and exactly those bytes go to stat(). Nothing
// is prefixed, joined, globbed or looked up in the drive mapping, so only the
// file the path itself names can be found. A find handle is a live entry of
// the stand-in's handle table; it holds no host resource.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr DWORD MAX_PATH = 260;

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;

// The Windows layout: 592 bytes on every host.
struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
};
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;

// Describes the file or directory that path names. The path must narrow
// exactly (every unit back to itself) and hold no '*' or '?': otherwise
// ERROR_INVALID_NAME. A missing file gives ERROR_FILE_NOT_FOUND, a path
// through something that is not a directory ERROR_PATH_NOT_FOUND, no
// permission ERROR_ACCESS_DENIED; a FIFO, socket or device is not found.
// On success *data holds: FILE_ATTRIBUTE_DIRECTORY or FILE_ATTRIBUTE_ARCHIVE,
// with FILE_ATTRIBUTE_READONLY when no write bit is set; the size (high and
// low words of st_size); the write and access times, and the creation time
// from the birth time where the host keeps one, else the write time, each in
// 100-nanosecond units since 1601-01-01; the last component of the path as
// cFileName (cut to MAX_PATH - 1 units). Returns a find handle, or
// INVALID_HANDLE_VALUE with the last error set (*data unchanged).
HANDLE FindFirstFileW(LPCWSTR path, LPWIN32_FIND_DATAW data);
// Ends a find handle; FALSE (ERROR_INVALID_HANDLE) for one that is not live.
BOOL FindClose(HANDLE find);

// The descriptor behind a C stream (fileno); -1 for a null stream.
int _fileno(FILE* stream);
// The length in bytes of the regular file open on descriptor fd, in 64 bits;
// -1 for anything else (a directory, FIFO, socket or device) or a bad
// descriptor.
int64_t _filelengthi64(int fd);
