// The allocation map: a two-bit state per block in two copies of M map
// blocks, and everything that hands out, frees and relocates blocks. Blocks
// are allocated in two zones (metadata [0, c), data [c + 1, N - 1)) with
// roving cursors in the working metaroot and a reserve R left free; a map
// block is made writable by moving it to its other copy (the selectors); a
// committed block is made writable by moving it to a new block.
//
// State: the map blocks (through the buffer cache), the counts of states 0
// and 2 in the working metaroot image and of states 1 and 3 in the volume,
// the cursors, the overflow flag and the preallocated run. Every operation
// runs under the volume lock its entry point holds; none takes a lock itself.
// Apart from qtAllocMapGet and qtAllocMapSet every operation needs a mounted
// volume. In the error state every change of the map is refused with 9: after
// a failed commit the map may be settled already, so that blocks of the
// committed state read as free.
#pragma once

#include <cstdint>

#include "core/qtstatus.h"

struct VolumeObject;

// Allocation kinds.
constexpr uint32_t kAllocData = 0;
constexpr uint32_t kAllocMetadata = 1;

// The state (0..3) of entry k of a map block.
uint32_t qtAllocMapGet(const uint8_t* mapBlock, uint32_t k);

// Sets entry k (< P) of a map block to state and moves one unit from the old
// state's count to the new state's: states 0 and 2 in words 24 and 28 of the
// metaroot image, states 1 and 3 in the volume. Entries k >= P are ignored.
// Works on a zeroed, never-opened volume object (the formatter's).
void qtAllocMapSet(VolumeObject* vol, uint8_t* image, uint32_t mapEntries, uint8_t* mapBlock, uint32_t k,
                   uint32_t state);

// Scans entries *entry .. end-1 of a map block for the first free entry and
// extends the run while the next entries are free, up to *run entries. Found:
// *entry is the first entry, *run the run length, returns 1. Else 0.
uint32_t qtMapScanBlock(const uint8_t* mapBlock, uint32_t* entry, uint32_t* run, uint32_t end);

// Finds a run of up to *count free blocks in [low, high), starting at
// *cursor and wrapping once. Returns 0 with *first, *count (the run found,
// within one map block) and *cursor (just past the run); 13 when none; a read
// status of a map block.
CoreStatus qtMapScanZone(VolumeObject* vol, uint32_t* first, uint32_t* count, uint32_t* cursor,
                         uint32_t low, uint32_t high);

// Makes map block i writable in this transaction (starting the transaction):
// the first time, its current content moves to its other copy and the
// selector becomes (other copy) | 2. Hands out the working copy held for
// writing. Returns 0; 9 in the error state; a cache status (*out null).
CoreStatus qtMapBlockBranch(VolumeObject* vol, uint32_t i, uint8_t** out);

// Allocates a run of up to *count blocks of kind (data 0, else metadata) and
// marks them state 3. Returns 0 with *first and *count (at most the free
// count above the reserve, and within one map block); 13 (count 0) when no
// block is free beyond the reserve; a cache status (count 0).
CoreStatus qtBlockAlloc(VolumeObject* vol, uint32_t* first, uint32_t* count, uint32_t kind);
// The same for one block, stored in *block.
CoreStatus qtBlockAllocOne(VolumeObject* vol, uint32_t* block, uint32_t kind);

// Allocates exactly count contiguous blocks, ignoring the reserve: first in
// the data zone, then among the low blocks. Returns 0 with *first; 13 when no
// such run exists (the data cursor as before); a cache status (nothing kept,
// or, when freeing what was marked fails too, the volume in its error state).
CoreStatus qtBlockAllocRun(VolumeObject* vol, uint32_t count, uint32_t* first);

// Frees blocks [first, first + count) (each in state 2 or 3): their cached
// buffers are dropped unwritten, state 3 becomes free at once, state 2 becomes
// 1 (free after the commit). Returns 0; 3 for a range that leaves [1, N) or
// touches block 0, a metaroot slot or a map copy, and 9 in the error state
// (nothing changed); a cache status (the blocks before it are freed).
CoreStatus qtBlockFree(VolumeObject* vol, uint32_t first, uint32_t count);

// Settles map block i at a commit: in its working copy state 1 becomes 0 and
// state 3 becomes 2, the counts move, the overflow flag clears. Returns 0 or
// a cache status.
CoreStatus qtMapSettleBlock(VolumeObject* vol, uint32_t i);

// Makes block writable in this transaction. State 3: *out = block. State 2:
// a new block of kind is allocated, the old one goes to state 1 and, with
// rebind, the old block's content moves to the new block in the cache; *out =
// the new block. Returns 0; 3 when the block is free, out of range or fixed;
// the allocation's, map's or rebind's failure (everything undone; when the
// undo fails too, its status with the volume in its error state).
CoreStatus qtBlockBranch(VolumeObject* vol, uint32_t block, uint32_t* out, uint32_t kind,
                         uint32_t rebind);

// Undoes a branch: keep goes back to state 2 and toFree is freed (its cached
// buffer dropped). Returns 0 or the first failure.
CoreStatus qtBlockBranchUndo(VolumeObject* vol, uint32_t keep, uint32_t toFree);

// The outcome of a step that failed with cause and was then undone with
// status undo. When the undo failed too, the change is left half done: the
// volume enters its error state (so nothing of it can be committed) and undo
// is returned; otherwise cause.
CoreStatus qtBlockUndoStatus(VolumeObject* vol, CoreStatus cause, CoreStatus undo);

// *flag = 1 when block is in state 3 (allocated in this transaction), else 0.
// Returns 0, 3 for a block out of range, or a cache status.
CoreStatus qtBlockIsWorking(VolumeObject* vol, uint32_t block, uint32_t* flag);

// Nonzero when block is one of the volume's fixed blocks: block 0, a metaroot
// slot, or a block of either map copy (from the working metaroot).
uint32_t qtBlockIsFixed(const VolumeObject* vol, uint32_t block);

// Nonzero when block may hold content the allocator hands out, frees or
// moves: below N and not a fixed block. A block number read from the medium
// is tested with it before it names a block.
uint32_t qtBlockIsUsable(const VolumeObject* vol, uint32_t block);
