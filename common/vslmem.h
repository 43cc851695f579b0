// The library's allocator: every allocation of the core, the driver and the
// console programs' own code goes through it. Sizes are rounded up to a
// multiple of 4 and the block comes from the operating-system layer. No state.
#pragma once

#include <cstdint>

// A block of at least size bytes aligned to 4 and to a pointer, or null
// (memory exhausted, a block from the layer aligned less than that, or a size
// above 0xFFFFFFFC, whose rounding would wrap).
void* VslMemAlloc(uint32_t size);
// As VslMemAlloc, with the first size bytes zeroed.
void* VslMemAllocZero(uint32_t size);
// Gives a block back; returns the layer's result (0).
uint32_t VslMemFree(void* block);
