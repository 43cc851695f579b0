// The checker's two proofs about a volume, kept in the CheckContext for one
// run. The extent table is the checker's own set of blocks in use: one flat
// array of runs sorted by first block, no two runs overlapping or touching,
// ended by the sentinel {0, 0xFFFFFFFF}; it is sized once from the device
// and the allocation map, and a block entered twice is a duplicate. The
// index-reference list holds the inode-map numbers that still wait for
// references: a doubly linked list of runs in ascending order, each number
// ticked off as often as its link count says; a number that is not there is
// a bad reference, and what is left at the end was never reached.
//
// State: both belong to their CheckContext (single-threaded, no lock).
#pragma once

#include <cstdint>

#include "core/qtstatus.h"
#include "tools/common/qtextrun.h"

struct CheckContext;

// The run that ends the table: first 0, count 0xFFFFFFFF.
constexpr ExtentRun kExtentSentinel = {0, 0xFFFFFFFF};

struct ExtentTable {
  ExtentRun* runs;     // runs[0 .. count-1], then the sentinel at runs[count]
  uint32_t limit;      // the array's capacity minus one: the most runs it holds
  uint32_t count;      // runs before the sentinel
  uint32_t lastBlock;  // the device's last block number
  // Runs of allocated blocks the allocation-map scan counted: a consistent
  // volume needs exactly as many, so the table is never sized below that.
  uint32_t mapRuns;
  uint32_t lastAttemptBytes;  // bytes of the last allocation attempt
};

struct IndexRefRun {
  uint32_t first;      // first inode-map number of the run
  uint32_t count;      // numbers in the run
  uint32_t expected;   // references each number expects (1 when count > 1)
  uint32_t remaining;  // references still to come (1 when count > 1)
  IndexRefRun* next;
  IndexRefRun* prev;
};

struct IndexRefList {
  IndexRefRun* head;    // the lowest run; null once every number was reached
  IndexRefRun* cursor;  // where the last mark worked: the next search starts there
};

// Sizes and allocates the table from the device's block count and
// extents.mapRuns: half the block count to begin with, a tenth less after
// each failed allocation, never fewer runs than the map holds plus the
// sentinel. Returns 0 with an empty table; the status of DevGetGeometry; 4
// when nothing could be allocated, after printing the size of the last
// attempt, with run error 0x4 set. A table that exists already is an
// internal error (assertion).
CoreStatus ExtentTableCreate(CheckContext* context);

// Adds the blocks [first, first + count). A run touching its neighbours
// merges with them. Returns 0; 15 when a block is in the table already; 214
// for count 0 or a run past the device's last block; 4 with run error 0x4
// when a new run is needed and the table is full. The table is unchanged on
// every failure.
CoreStatus ExtentTableAdd(CheckContext* context, uint32_t first, uint32_t count);

// 1 when the table holds block, else 0 (also while there is no table).
uint32_t ExtentTableContains(const CheckContext* context, uint32_t block);

// Frees the table's array and clears the table; nothing happens without one.
void ExtentTableDestroy(CheckContext* context);

// Creates the list of the numbers 1 .. max(numberCount, 5) - 1 (numberCount
// counts the inode map's entries, entry 0 included), each expecting one
// reference. Returns 0; 4 with run error 0x2 when memory ran out (nothing
// kept). A list that exists already is an internal error (assertion).
CoreStatus IndexRefListCreate(uint32_t numberCount, CheckContext* context);

// Ticks off one reference to number, whose link count is expected: a number
// seen with another expectation than before takes the new one. Expected 0 is
// accepted only for number 1, as 1. Returns 0; 217 with run error 0x200 for
// a number not in the list (never in it, or all its references seen) or an
// expectation of 0; 4 with run error 0x2 when memory ran out (the list
// unchanged).
CoreStatus IndexRefListMark(uint32_t number, CheckContext* context, uint32_t expected);

// Frees every run and the list and clears *list; a null list is fine.
void IndexRefListDestroy(IndexRefList** list);
