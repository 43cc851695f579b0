// The sys tool's run record: the settings its command line fills and the
// three values the boot-image step finds for the boot sector (the block of
// the loader file's inode, its first block and its length in blocks). One
// record per run, allocated zeroed by the program and freed at its end; the
// tool is single-threaded and nothing here is locked.
#pragma once

#include <cstdint>

#include "tools/common/qtucmdln.h"

// The longest device argument, in characters (only its first two name the
// volume).
constexpr uint32_t kSysDeviceMax = 42;
// The longest -i or -s argument, in characters.
constexpr uint32_t kSysPathMax = 562;
// How many -d values one run takes.
constexpr uint32_t kSysPatchCount = 5;

// One -d value for block 0: offset, value, and length in bytes (1, 2 or 4;
// 0 when not given). The parser fills it as the triple "-d:length:offset=value".
using BootValuePatch = TripleValue;

struct SysToolContext {
  char16_t device[kSysDeviceMax + 1];
  uint32_t bigEndian;  // -e: values are stored big-endian
  // For -a, -b and -c: the byte offset in block 0 (0 = not given) and the
  // value stored there: the loader's inode block, first block, block count.
  uint32_t aOffset;
  uint32_t aValue;
  uint32_t bOffset;
  uint32_t bValue;
  uint32_t cOffset;
  uint32_t cValue;
  char16_t loaderPath[kSysPathMax + 1];  // -i: the boot loader on the host
  char16_t sectorPath[kSysPathMax + 1];  // -s: the boot-sector code on the host
  BootValuePatch patches[kSysPatchCount];
};
