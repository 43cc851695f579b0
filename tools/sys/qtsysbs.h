// The boot sector: block 0 built in a buffer from the volume's own block 0,
// with the boot code of the -s file laid around the master record (bytes
// 0..63 and 112..B-1), the loader's location (-a, -b, -c) and the -d values
// patched into that code, and the master record resealed. Bytes 64..111 are
// never patched, so the reseal gives them back exactly as they were read.
// Around the build: block 0 read raw, the boot file committed, block 0
// written raw as one block. No state; the volume is the in-process file
// API's (qtoefile.h) and the tool is single-threaded.
#pragma once

#include <cstdint>

#include "core/qtstatus.h"
#include "tools/sys/qtsysctx.h"

// Writes the boot sector of the mounted volume: reads block 0 raw, builds
// it (SysBuildBootSector), commits the volume (the boot file installed
// before), then writes block 0 raw. Every refusal comes before the commit,
// so a failure before it commits nothing and leaves block 0 as it was; the
// new block 0 only ever names a committed run. Returns 0; 10 after "Error
// insufficient memory\n" (the figures could not be read); 4 after the same
// line (no buffer); 45 after "Error reading boot sector\n"; the build's 10,
// 17 or 77; 10 after "Error performing a transaction point\n"; 44 after
// "Error writing boot sector\n".
CoreStatus SysWriteBootSector(const SysToolContext* context);

// Builds block 0 in place in the B-byte buffer, which holds block 0 as read
// from the volume (B its block size): the boot code (SysLoadBootCode), then
// the -a, -b and -c dwords in that order (a missing -b or -c prints its
// warning where its line would be; a missing -a prints nothing), then each
// -d value that has a length (SysPatchValue), then the reseal. Returns 0, or
// the first failure (10, 17 or 77) with the buffer part built and not
// resealed, so that it must not be written.
CoreStatus SysBuildBootSector(const SysToolContext* context, uint8_t* block0, uint32_t blockSize);

// Lays the boot code of the -s file into the B-byte buffer: its bytes 0..63
// into 0..63 and its bytes 112 and on into 112..B-1, the rest of both areas
// zero; bytes 64..111 of the buffer are not touched. The size is measured
// on the opened file and every read is bounded by the room it fills.
// Returns 0; 17 after "Unable to open %W\n" (see SysHostFileSize, or the
// opened file is not a regular file), after "Error opening file %W\n" or
// after "Error boot sector code is larger than the block size\n"; 10 after
// "Error reading file %W\n" for a file under 112 bytes (before any read) or
// a read that comes short.
CoreStatus SysLoadBootCode(const char16_t* path, uint8_t* block0, uint32_t blockSize);

// Stores one value of 1, 2 or 4 bytes at its offset in the B-byte buffer,
// big-endian when bigEndian is set, and prints its "Updated ..." line.
// Returns 0, or 77 after its "Option ignored." line for another length, a
// place not wholly inside the block or overlapping bytes 64..111, or a value
// wider than the length; the buffer is then unchanged. B is 512 or more.
CoreStatus SysPatchValue(const BootValuePatch* patch, uint32_t bigEndian, uint32_t blockSize,
                         uint8_t* block0);

// destination byte i := source byte n - 1 - i for i below n; with the
// little-endian bytes of a value as source it stores the value big-endian.
// The two must not overlap.
void CopyBytesReversed(uint8_t* destination, const uint8_t* source, uint16_t n);
