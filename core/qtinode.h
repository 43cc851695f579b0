// The inode block tree: how a byte position of a file leads to its block
// through the entries below the inode, and how that tree stays
// copy-on-write. A file of depth 0 keeps its bytes in the inode block behind
// the header; at depth 1 the inode's entries name the data blocks; at depth 2
// they name "INDI" blocks whose entries name the data blocks; at depth 3 they
// name "DBLI" blocks whose entries name "INDI" blocks. Inodes, "INDI" and
// "DBLI" blocks are named by inode-map number, so moving one changes one
// inode-map entry and nothing above it; data blocks are named by block number
// in their leaf, so moving one rewrites the leaf's entry.
//
// The working object is the InodeHandle: an inode's decoded header and a
// cached walk from the inode down to the block of one position. Each level of
// the walk names its parent as "the inode" or "the child of the level above",
// so a handle is a plain value that copies without rewiring. Handles live in
// the open-inode cache (qticache.h); operations work on the caller's copy.
//
// State: none of its own; everything is in the caller's handle, the caches
// and the volume, all guarded by the volume lock the caller holds (exclusive
// for changes; seek and run mapping also run under a shared lock, changing
// only the caller's copy). A position is split into a top index
// a = p / L2, a middle index b = (p mod L2) / L1, a leaf index
// c = (p mod L1) / B and an offset o = p mod B.
#pragma once

#include <cstdint>

#include "core/qtinodcm.h"
#include "core/qtstatus.h"

struct VolumeObject;

constexpr uint32_t kInodeValidMark = 0x12345678;
constexpr uint32_t kWalkValid = 0x2;  // walk flags: the cached walk describes the mapped position
constexpr uint16_t kLevelIndexNone = 0xFFFF;

// The levels of the walk, from the top. Each child kind follows from the
// level: the top level's child is a "DBLI" block, the middle level's an
// "INDI" block, the leaf level's a data block.
enum TreeLevelId : uint32_t { kLevelTop = 0, kLevelMiddle = 1, kLevelLeaf = 2, kLevelCount = 3 };
// A level's parent: the inode, or the child of the top or middle level.
enum TreeParent : uint32_t { kParentTop = kLevelTop, kParentMiddle = kLevelMiddle, kParentInode = 3 };

struct TreeLevel {
  uint32_t parent;         // a TreeParent
  uint32_t childNumber;    // inode-map number of the child node (0 at the leaf level)
  uint32_t childBlock;
  uint32_t childWritable;  // the child block was allocated in this transaction
  uint16_t index;          // the child's entry among the parent's
};

struct InodeHandle {
  InodeRecord record;  // its buffer pointers are null between operations
  uint32_t validMark;  // kInodeValidMark while the handle describes a live inode
  uint32_t walkFlags;
  VolumeObject* volume;
  uint32_t number;
  uint32_t inodeBlock;
  uint32_t inodeWritable;
  uint32_t position;        // the byte offset the next seek maps
  uint32_t mappedPosition;  // the byte offset the cached walk describes
  TreeLevel level[kLevelCount];
  uint32_t currentBlock;   // the block of the mapped position (the inode block inline)
  uint32_t currentOffset;  // its offset there (mapped position mod B, or + 64 inline)
};

// Where a level's parent keeps its number, block and writable flag: the
// handle's own inode fields or the child fields of the level above.
struct TreeNodeRef {
  uint32_t* number;
  uint32_t* block;
  uint32_t* writable;
};

// The depth bits of the handle's inode (0..3).
uint32_t qtInodeDepth(const InodeHandle* h);

// Wires the levels from the depth bits: depth 1 the leaf level's parent is
// the inode; depth 2 the middle level's, the leaf level hanging from the
// middle level's child; depth 3 the top level's, the middle level hanging
// from the top level's child and the leaf level from the middle level's.
void qtInodeWireLevels(InodeHandle* h);

// The parent of a level, as its wiring says.
TreeNodeRef qtTreeParent(InodeHandle* h, uint32_t level);

// The signature a level's parent block carries: "INOD" for the inode, "DBLI"
// for the top level's child, "INDI" for the middle level's child.
uint32_t qtTreeParentSignature(const InodeHandle* h, uint32_t level);

// Makes a level's parent writable in this transaction (the inode through
// qtInodeBranch, a node through the inode-map cache). Returns 0 or the
// branch's failure (nothing changed).
CoreStatus qtTreeBranchParent(InodeHandle* h, uint32_t level);

// Gets block for mode (kBufferRead or kBufferWrite). With readFlag the block
// is read and, for a nonzero signature, must carry it with own number number
// (else 3, nothing held). Returns 0 with *data held, or the cache's failure.
CoreStatus qtTreeGetBlock(VolumeObject* vol, uint32_t block, uint32_t mode, uint32_t readFlag,
                          uint32_t signature, uint32_t number, uint8_t** data);

// The block and writable flag of a node or inode reached by number through
// the tree. A number the map does not hold (12 or 16 from the cache) is
// damage here: 3. Other failures are returned.
CoreStatus qtNodeLookup(VolumeObject* vol, uint32_t number, uint32_t* block, uint32_t* writable);

// Encodes the handle's record into the B-byte block buffer data (bytes 0..63
// only), touching the times when asked; the record keeps no pointer to data.
void qtInodeStoreHeader(InodeHandle* h, uint8_t* data, uint32_t touch);

// A change left half done: the volume enters its error state (every later
// change is refused with 9) and the handle's valid mark is cleared, so the
// open-inode cache drops it. Returns status.
CoreStatus qtInodeHalfDone(InodeHandle* h, CoreStatus status);

// Whether the inode block data may be used as inode number: 0; 128 without
// "INOD"; 3 when its own number differs, its size exceeds the depth-3 limit,
// its depth bits are not the depth its size needs, it has no link (inode 1,
// the map, excepted) or it is a directory whose size is not a multiple of 16.
CoreStatus qtInodeCheckBlock(const VolumeObject* vol, uint32_t number, const uint8_t* data);

// A new empty inode (depth 0, size 0, one link, flags, all three times now)
// with the lowest free inode-map number and a new metadata block. Returns 0
// with *number; the inode-map cache's failure (13 when full); a cache
// failure (number and block freed again, or the volume in its error state
// when that fails).
CoreStatus qtInodeCreate(VolumeObject* vol, uint16_t flags, uint32_t* number);

// A held read buffer of the block of inode number, for the caller to decode
// and release. Returns 0; 16 for numbers 0 and 0xFFFFFFFF or an unused
// entry; 12 beyond the end of the map; 128 when the block lacks "INOD"; 3 for
// an inode block qtInodeCheckBlock refuses; a read status. *buffer is null on
// failure.
CoreStatus qtInodeGetBuffer(VolumeObject* vol, uint32_t number, uint8_t** buffer);

// Makes the inode's own block writable in this transaction (an inline
// inode's current block follows it). Returns 0 or the inode-map cache's
// failure (3 for the map's own inode, number 1), the handle as it was.
CoreStatus qtInodeBranch(InodeHandle* h);

// Encodes the record into the inode block, touching the times when asked.
// The block must belong to this transaction (allocation state 3): the flag is
// refreshed from the map first, and a committed block is never written: 3.
// Returns 0, 3, or a map or cache failure.
CoreStatus qtInodeWriteBack(InodeHandle* h, uint32_t touch);

// Maps the handle's position; afterwards the current block and offset
// describe it. Returns 0; 12 for a position at or past the end (position 0
// of an empty file is mapped); 3 for a node or entry the tree cannot have; a
// lookup or read failure. On any failure but 12 the walk is invalid.
CoreStatus qtInodeSeek(InodeHandle* h);

// Seeks, then makes the current block writable: an inline inode's block is
// branched; a committed data block moves to a new block of the data zone,
// its old contents carried only when keep is nonzero (the caller overwrites
// all of it otherwise), and the leaf's entry follows. Returns 0; a seek
// failure; a branch or leaf failure with the data block's move undone (when
// the undo fails too, the volume is in its error state).
CoreStatus qtInodeSeekForWrite(InodeHandle* h, uint32_t keep);

// *offset := position mod B, or position + 64 inline. Returns 0.
CoreStatus qtInodeBlockOffset(const InodeHandle* h, uint32_t* offset);

// From the handle's position (a multiple of B with at least one whole block
// before the end, at depth 1 or more, maximum at least 1: breaking one of
// these is an internal error), the longest run of physically contiguous data
// blocks, at most maximum and never the final partial block. Returns 0 with
// *first and *count and the walk describing the run's last block; 12 for a
// position at or past the end; failures as seek.
CoreStatus qtInodeMapRun(InodeHandle* h, uint32_t maximum, uint32_t* first, uint32_t* count);

// Removes one link. Above one link the inode is branched and stored with one
// link less (no touch); the last link frees the inode's number and block and
// clears the valid mark (the size is 0 by then: callers truncate first).
// Returns 0; a branch, write-back or inode-map failure (the link count as it
// was; 3 for the fixed inodes 0..4).
CoreStatus qtInodeDropLink(InodeHandle* h);

// Looks number up in the inode-map cache, refreshing *block and *writable,
// and reads the u32 entry at byte 64 + 4 x index of that block, which must
// carry signature and its own number number. Returns 0 with *entry; 3 for an
// index not below e, a block of another kind or number, or a number the map
// does not hold; a lookup or read failure.
CoreStatus qtNodeReadEntry(VolumeObject* vol, uint32_t number, uint32_t* block, uint32_t* writable,
                           uint32_t index, uint32_t signature, uint32_t* entry);
