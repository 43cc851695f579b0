// The extent list: a set of block numbers kept as sorted runs of consecutive
// blocks. Runs never overlap and never touch (a run that meets a neighbour
// merges with it), every run holds at least one block, and the total is the
// sum of the run lengths. The formatter keeps its bad blocks and the blocks it
// has handed out in two of these lists.
//
// State: each list is its own record, used by one thread; nothing is shared
// and nothing is locked.
#pragma once

#include <cstdint>

#include "core/qtstatus.h"
#include "tools/common/qtextrun.h"

constexpr uint32_t kSigExte = 0x45545845;  // "EXTE", written at creation, never tested

struct ExtentList {
  uint32_t tag;         // "EXTE"
  uint32_t runCount;    // runs in use
  uint32_t capacity;    // runs the array can hold
  uint32_t total;       // blocks in all runs
  uint32_t growBytes;   // bytes added to the array when it is full
  uint32_t growable;    // nonzero: a full list grows, else it refuses (54)
  ExtentRun* runs;      // runs[0 .. runCount-1], ascending by start
};

// Creates an empty list whose array holds bytes / 8 runs; a full list grows
// by that many bytes when growable is nonzero. Returns 0 with *out set; 25
// when out is null, when bytes / 8 is 0, or when memory runs out (then
// nothing stays allocated and *out, when given, is null).
CoreStatus ExtListCreate(ExtentList** out, uint32_t bytes, uint32_t growable);

// Frees the array and the record. A null list is accepted. Returns 0.
CoreStatus ExtListDestroy(ExtentList* list);

// The number of blocks in the list; 0 for a null list.
uint32_t ExtListTotal(const ExtentList* list);

// Adds the run [start, start + length). Returns 0; 10 for length 0, a run
// that wraps past 2^32, one that overlaps a run of the list, or one that
// would make the total pass 2^32 - 1; 54 when a new run is needed, the array
// is full and may not grow; 4 when growing fails. The list is unchanged on
// every failure.
CoreStatus ExtListInsert(ExtentList* list, uint32_t start, uint32_t length);

// 1 when some run holds block, else 0 (also for a null list).
uint32_t ExtListContains(const ExtentList* list, uint32_t block);

// Writes n block numbers in ascending order into out, starting with the
// block at position skip of the set. Returns 1; 0 without writing when the
// list is null, skip is not below the total, or fewer than n blocks follow
// skip. out holds at least n numbers.
uint32_t ExtListGetBlocks(const ExtentList* list, uint32_t* out, uint32_t skip, uint32_t n);
