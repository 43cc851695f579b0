// The checker's inode check: one inode given by its inode-map number is found
// through the inode map, its header checked (signature, own number, a size
// its depth can hold), its block tree walked level by level with every
// indirect block checked, every data block entered into the extent table
// (so a block used twice is caught) and every inode-map number met ticked
// off in the index-reference list; its blocks go to the file or directory
// counters of the volume report. Also the inode-map entry lookup and the
// reserved-block test the other passes use, and the two reads of the inode
// map through the core.
//
// State: none of its own; everything lives in the CheckContext (its three
// block buffers, the two indirect records, the positions of the inode being
// checked). Single-threaded; the core's calls take the volume lock.
#pragma once

#include <cstdint>

#include "core/qtinodcm.h"
#include "core/qtstatus.h"

struct CheckContext;
struct VolumeObject;

// One node of the walk: the inode itself (level 0) or an indirect block of
// level 1 or 2 below it.
struct TreeWalkNode {
  const InodeRecord* inode;
  IndirectRecord* block;  // null at level 0
  uint32_t level;
  uint16_t entries;  // E = (B - 64) / 4
  // The node lies on the path to the inode's last data block (the inode
  // itself, or every ancestor stands at its last position): only such a
  // node may leave entries unused.
  uint32_t onPath;
};

// Whether an inode of depth (0..3) may have size, by the volume's limits:
// depth 0 up to the inline capacity, each deeper one from the limit before
// it plus one (capped at its own limit) up to its own limit.
bool CheckSizeFitsDepth(const VolumeObject* vol, uint32_t depth, uint32_t size);

// The size of the inode map in bytes (inode 1, through the core). Returns 0
// with *size, or the core's status.
CoreStatus CheckImapSize(CheckContext* context, uint32_t* size);

// Reads up to *count bytes of the inode map at offset through the core's
// file read; *count becomes the bytes read. Returns the core's status (12 at
// the end of the map).
CoreStatus CheckImapRead(CheckContext* context, uint32_t offset, void* buffer, uint32_t* count);

// The block inode-map entry number names. Number 1 is the chosen metaroot's
// inode-map block. Returns 0 with *block; 12 for a number past the end of
// the map (tested before any position is computed); 16 with flag 0x200 when
// the map cannot be read; 213 for an unused entry (*block 0); 214 with flag
// 0x20000000 for a block at or past the volume's end or a reserved block.
CoreStatus GetIndexEntry(uint32_t number, uint32_t* block, CheckContext* context);

// Enters block, named by the volume's metadata, into the extent table. A
// block at or past the volume's end (or, with refuseReserved, a fixed block)
// sets outsideFlag and gives 214; one already there sets duplicateFlag and
// gives 15; a full table gives 4 (run flag 0x4).
CoreStatus CheckEnterBlock(CheckContext* context, uint32_t block, uint32_t outsideFlag, uint32_t duplicateFlag,
                           bool refuseReserved);

// 1 for block 0, either metaroot slot and every block of either map copy
// (from the metaroot read last), else 0.
uint32_t IsReservedBlock(uint32_t block, const CheckContext* context);

// Checks inode number and its whole tree, counting its blocks into the
// report and the progress display. An unused (or past-the-end) entry is
// allowed for numbers 3 and 4, which are then ticked off once. Returns 0 or
// the first failure with its error flag set: 16, 213, 214, a read status,
// 209, 203, 206, 8, 15, 214 for a data block past the volume, 4, or the
// reference list's 217 (also kept as the index result).
CoreStatus CheckInode(CheckContext* context, uint32_t number);

// Walks the entries of node: unused entries past the last one in use must be
// 0xFFFFFFFF, leaf entries are data blocks, the others name indirect blocks
// that are checked and walked in turn. Ticks the node off first; a failed
// tick only becomes the index result. Returns 0 or the first failure.
CoreStatus WalkInodeTree(CheckContext* context, TreeWalkNode* node);

// Reads and checks the indirect block that inode-map number names for tree
// level 1 or 2 into record (whose buffer is the level's): the signature the
// level and depth expect, and its own number. Counts one meta block. Returns
// 0, 16 (past the map, flag 0x4000), GetIndexEntry's failures, a read status
// (flag 0x1000), 209 (flag 0x2000) or 203 (flag 0x10000000). Another level
// is an internal error (assertion).
CoreStatus CheckIndirectBlock(uint32_t level, uint32_t* block, CheckContext* context, uint32_t number,
                              IndirectRecord* record);

// The count of blocks of inode number's tree (the inode, its indirect blocks
// and data blocks, as its size gives them) for the progress display.
// Returns 0 with *count, or the failure of finding or checking the inode
// block (with the flags CheckInode sets for it).
CoreStatus CountInodeBlocks(uint32_t number, CheckContext* context, uint32_t* count);
