// CoreStatus: the small non-negative status number that every core operation,
// every block-device operation and the console tools' shared code return.
// 0 is success; the console programs exit with the number.
#pragma once

#include <cstdint>

enum CoreStatus : uint32_t {
  ERR_NONE = 0,
  ERR_HELP = 1,                  // command line: help requested
  ERR_CORRUPT = 3,               // metadata inconsistent or an impossible state
  ERR_NO_MEMORY = 4,
  ERR_CACHE_PARAMS = 5,          // buffer-cache sizes not usable
  ERR_NOT_MOUNTED = 6,
  ERR_CHECK_ENTRY_NOT_FREE = 8,  // checker: an entry past the used prefix is not free
  ERR_READ_ONLY = 9,             // the volume is in its error state
  ERR_ACCESS = 10,
  ERR_NOT_FOUND = 11,
  ERR_END_OF_FILE = 12,
  ERR_DISK_FULL = 13,
  ERR_EXISTS = 15,
  ERR_BAD_HANDLE = 16,
  ERR_BAD_PATH = 17,
  ERR_NO_MORE_ENTRIES = 18,
  ERR_UNKNOWN_CODE = 21,         // also: command-line argument not valid
  ERR_INVALID_VALUE = 22,        // command line: a value not valid
  ERR_NULL_ARGUMENT = 23,        // also: command line, not enough arguments
  ERR_TOO_LARGE = 24,
  ERR_BAD_VOLUME = 25,
  ERR_BAD_MASTER = 30,
  ERR_LAYOUT_VERSION = 31,
  ERR_GEOMETRY = 34,
  ERR_TOO_MANY_BAD_BLOCKS = 38,
  ERR_VERSION_MISMATCH = 39,
  ERR_VERSION_QUERY = 40,
  ERR_VERIFY_REQUIRED = 42,
  ERR_DEVICE_WRITE = 44,
  ERR_DEVICE_READ = 45,
  ERR_DEVICE_VERIFY = 46,
  ERR_EXTENTS_FULL = 54,
  ERR_DIR_NOT_EMPTY = 56,
  ERR_LOCK = 57,
  ERR_INODE_CACHE_LOCK = 58,
  ERR_BUFFER_CACHE_LOCK = 60,
  ERR_NO_METAROOT = 61,
  ERR_NOT_DIRECTORY = 70,
  ERR_IS_DIRECTORY = 71,
  ERR_ROOT = 75,
  ERR_INVALID_PARAMETER = 77,
  ERR_NO_GROWTH = 83,
  ERR_UNUSABLE = 128,            // a tool gave up; an inode block without its signature
};
