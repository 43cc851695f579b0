// Host-file services of the sys tool: the size and attributes of a host file
// by name, and thin open, length, seek, read and close calls over the C
// library's streams (with 64-bit file offsets), for the boot loader (-i) and
// the boot-sector code (-s). Also the one checked conversion of a wide host
// path into the narrow bytes these services take, so that every use of a
// path names the same file. No state; the tool is single-threaded.
#pragma once

#include <cstdint>
#include <cstdio>

// A narrow host path: at most 260 bytes and a terminator.
constexpr uint32_t kHostPathBytes = 261;

// Attribute bits of HostFileInfo, as the host reports them.
constexpr uint16_t HOST_ATTR_READONLY = 0x01;
constexpr uint16_t HOST_ATTR_HIDDEN = 0x02;
constexpr uint16_t HOST_ATTR_SYSTEM = 0x04;
constexpr uint16_t HOST_ATTR_DIRECTORY = 0x10;
constexpr uint16_t HOST_ATTR_ARCHIVE = 0x20;

struct HostFileInfo {
  uint64_t creationTime;  // microseconds since 1970-01-01
  uint64_t accessTime;
  uint64_t writeTime;
  uint64_t size;          // bytes, all 64 bits
  uint16_t attributes;    // HOST_ATTR_* bits; other host attributes dropped
};

// Converts a wide host path into kHostPathBytes bytes at out, in the host's
// code page. False (out then the empty text) for a null or empty path, a
// path holding '*' or '?', one that does not fit, or one whose bytes do not
// convert back to exactly the same units (which would name another file).
// out is always terminated.
bool HostPathFromWide(const char16_t* wide, char* out);

// Fills *info (zeroed first) for the file or directory that path names:
// attributes, size and the three times. Returns 0, or -1 for a null
// argument or a name the host does not find (then *info is untouched).
int32_t HostStat(const char* path, HostFileInfo* info);

// The C library's open; null when it fails.
FILE* HostFileOpen(const char* path, const char* mode);
// The C library's close; -1 for a null stream.
int32_t HostFileClose(FILE* stream);
// The length of the regular file open on stream, in bytes; -1 for anything
// else (or a null stream).
int64_t HostFileLength(FILE* stream);
// The C library's seek with origin 0 (from the start), 1 (from the current
// place) or 2 (from the end); 0 on success. Any other origin gives -1 and
// nothing is called.
int32_t HostFileSeek(FILE* stream, int32_t offset, uint32_t origin);
// The C library's read: count elements of size bytes into buffer, which the
// caller guarantees holds them. Returns the elements read.
uint32_t HostFileRead(void* buffer, uint32_t size, uint32_t count, FILE* stream);

// A Windows file time (100-nanosecond units since 1601-01-01) as
// microseconds since 1970-01-01, in unsigned 64-bit arithmetic.
void FileTimeToMicroseconds(uint64_t* out, uint64_t fileTime);
