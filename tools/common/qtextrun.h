// A run of consecutive block numbers, the element of the sorted run arrays
// the console programs keep: the formatter's extent list and the checker's
// extent table. No state.
#pragma once

#include <cstdint>

struct ExtentRun {
  uint32_t start;   // first block of the run
  uint32_t length;  // blocks in the run
};

// The block after the run's last one; 2^32 for a run that ends the space.
inline uint64_t ExtentRunEnd(const ExtentRun& run) { return uint64_t{run.start} + run.length; }
