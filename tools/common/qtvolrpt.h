// The volume information report that the integrity checker prints after a
// clean check: the volume's space in bytes (all of it, in files, in
// directories, system overhead, bad blocks, free) and its block size and
// block counts, every number as grouped decimal text right-aligned in one
// field as wide as the volume's byte count. No state.
#pragma once

#include <cstdint>

// The figures of one report, in blocks and counts.
struct VolumeReport {
  uint32_t blockSize;  // bytes per block
  uint32_t totalBlocks;
  uint32_t freeBlocks;
  uint32_t fileBlocks;
  uint32_t directoryBlocks;
  uint32_t overheadBlocks;
  uint32_t badBlocks;
  uint32_t directoryCount;
  uint32_t fileCount;
};

// The narrowest number field of the report.
constexpr uint32_t kVolumeReportMinWidth = 13;

// Prints the report through VslPrintf: "\nVolume Information:\n", the byte
// lines (the bad-block line only when there are bad blocks), an empty line,
// then bytes per block, total blocks and blocks available. The field is as
// wide as the text of block size x total blocks (at most 19 characters), at
// least 13; the counts after "in" have no width. Returns the last print's
// result.
int32_t PrintVolumeInformation(const VolumeReport* report);
