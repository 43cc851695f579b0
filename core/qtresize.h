// Growing and shrinking an inode's file. Extension adds data blocks in
// contiguous runs, adds "INDI" and "DBLI" blocks as the size crosses whole
// nodes and raises the depth exactly at the size limits; truncation frees
// them again and lowers the depth when the size comes back to a limit. Every
// change follows the copy-on-write rules of the tree (qtinode.h) and the
// depth changes of qtdepth.h, and both end by storing the header with touch.
// New data blocks are not cleared: their bytes are undefined until written.
//
// After success the depth is the smallest that holds the size, the entries
// in use in the inode and every node are a prefix (the rest 0xFFFFFFFF), a
// file larger than B - 64 has exactly ceil(size / B) data blocks, and every
// node is full except the last one on the path to the last data block.
//
// State: none of its own; both run on the caller's handle (the caller puts
// it back afterwards) under the exclusive volume lock.
#pragma once

#include <cstdint>

#include "core/qtstatus.h"

struct InodeHandle;

// Grows the file to newSize (not below its size). A growth that fails
// part-way is undone: the file is truncated back to its old size, so no
// uncleared block ever becomes part of it. Returns 0; 24 for a size beyond
// the depth-3 limit and 77 for one below the current size (nothing done);
// the growth's failure (13 when space or inode-map numbers ran out) with the
// file as before; when the header cannot be stored or the undo fails, that
// failure with the volume in its error state and the valid mark cleared.
CoreStatus qtInodeExtend(InodeHandle* h, uint32_t newSize);

// Shrinks the file to newSize (not above its size), freeing data and node
// blocks and lowering the depth at the limits. Returns 0; 77 for a size
// above the current one (nothing done); the first failure, which stops the
// shrinking: the file then keeps a consistent size between newSize and its
// old size (newSize or a multiple of B, the bytes below it unchanged), or,
// when the failure left a change half done, the volume is in its error
// state. A header that cannot be stored: error state, valid mark cleared.
CoreStatus qtInodeTruncate(InodeHandle* h, uint32_t newSize);
