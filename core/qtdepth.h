// Inode depth changes: one level more or less below an inode, without
// copying entries. A raise turns the inode's block into the new level and
// moves the inode to a fresh block whose only entry names it; a lowering
// turns the block of the single remaining child into the inode's block and
// frees the old one. Between depths 0 and 1 the same move carries the inline
// bytes: the inode block becomes data block 0 (its bytes shifted down by 64),
// and back. Extension and truncation (qtresize.h) call these exactly at the
// size limits.
//
// Each works on the caller's handle, whose inode is writable in this
// transaction, and rewires its levels. A failed raise restores the depth,
// size and inode block and writes the old header back. A failed lowering is
// a change left half done: the volume enters its error state (so the header
// the caller stores afterwards, with a size at the limit, is never
// committed); the handle keeps its depth, and its valid mark is cleared once
// the inode's map entry has moved.
//
// State: none of its own; runs under the exclusive volume lock.
#pragma once

#include <cstdint>

#include "core/qtstatus.h"

struct InodeHandle;

// Depth 0 to 1 (size at most B - 64). An empty inode gets a new data-zone
// block as entry 0 and keeps its block; otherwise the inode block becomes
// data block 0 and the inode moves to a new metadata block. The size becomes
// B. Returns 0, or an allocation, map or cache failure with the handle and
// the disk as before (when an undo fails too, the volume is in its error
// state and the valid mark is cleared).
CoreStatus qtInodeRaiseToDirect(InodeHandle* h);

// Depth 1 to 2 with "INDI" (size exactly L1) or 2 to 3 with "DBLI" (size
// exactly L2): the inode block becomes node K, a new inode-map number, and
// the inode moves to a new block whose entry 0 is K. Returns 0 or a failure
// with the handle and the disk as before (an undo that fails: error state).
CoreStatus qtInodeRaiseDepth(InodeHandle* h, uint32_t signature);

// Depth 3 to 2 with "DBLI" (size exactly L2) or 2 to 1 with "INDI" (size
// exactly L1, only entry 0 used): node K's block, branched when committed,
// becomes the inode block; K's number and the old inode block are freed.
// Returns 0, or a failure with the volume in its error state.
CoreStatus qtInodeLowerDepth(InodeHandle* h, uint32_t signature);

// Depth 1 to 0 (size at most B, the caller's new size at most B - 64): data
// block 0, branched as metadata when committed, becomes the inode block with
// its first B - 64 bytes behind the header, the old inode block is freed and
// the size is at most B - 64. An empty inode keeps its block. Returns 0; a
// failure before the data moved with the handle and the disk as before (an
// undo that fails: error state); the free's failure after it moved, with the
// lowering complete and the volume in its error state.
CoreStatus qtInodeLowerToInline(InodeHandle* h);
