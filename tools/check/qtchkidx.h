// The checker's index pass: reads the whole inode map through the core's
// file read, checks that every used entry names a block inside the volume
// that is no fixed block, enters each such block into the extent table (the
// only place where inode and indirect blocks enter it, so two entries naming
// one block are a duplicate) and ticks off every unused entry in the
// index-reference list, since nothing may refer to it.
//
// State: none of its own; the read buffer lives for one pass.
#pragma once

#include <cstdint>

#include "core/qtstatus.h"

struct CheckContext;

// Runs the pass. Returns 0 or its first failure (214, 15, 4, or the core's
// status of reading the map); entry failures are reported and the pass goes
// on to the end of the map. A map it cannot read, or whose size is not a
// whole number of entries, is reported and does not stop the run (0 for a
// bad size).
CoreStatus CheckIndices(CheckContext* context);

// Prints "Illegal " (when illegal is not 0), "Index entry %lx " with number
// and "contains %lx\n" with block.
void PrintIndexEntry(uint32_t illegal, uint32_t number, uint32_t block);
