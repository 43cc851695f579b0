// The inode map (the data of inode 1: one u32 per inode-map number naming
// the block of that inode or indirect block) and the core's only access to
// it: a cursor over the map's bytes and five entry operations. Entries 0..4
// are fixed ("INDX", the map itself, the root, the bad-block file, the label
// pseudo-inode); numbers from 5 up are handed out lowest first. The map is
// inline or a depth-1 file, grows in steps and never shrinks; its inode block
// is the one metaroot word 8 names, and the cursor keeps a copy of it that
// changes together with word 8.
//
// State: one TableFile per volume (free-entry hint and cursor), guarded by
// the volume lock; the console build adds a mutex of its own that alloc,
// free, get and set hold for their whole duration (58 when it cannot be had).
#pragma once

#include <cstdint>

#include "core/qtstatus.h"

struct VolumeObject;
struct VslMutex;

constexpr uint32_t kImapFirstFree = 5;  // the first number that is not fixed
constexpr uint32_t kImapLabelNumber = 4;

struct TableCursor {
  VolumeObject* volume;
  uint32_t size;            // bytes of the map
  uint32_t inodeWritable;   // the inode block is allocated in this transaction
  uint32_t inodeBlock;      // always equal to metaroot word 8
  uint32_t position;        // byte offset of the entry worked on
  uint32_t mappedPosition;  // the position the fields below describe
  uint16_t blockIndex;      // position / B of a depth-1 map
  uint32_t dataWritable;    // the current block is allocated in this transaction
  uint32_t currentBlock;    // the block holding the mapped position
  uint32_t offset;          // its offset in that block (position + 64 inline)
};

struct TableFile {
#if !(defined(QT_BUILD_DRIVER) && QT_BUILD_DRIVER)
  VslMutex* mutex;
#endif
  VolumeObject* volume;
  uint32_t hint;  // the lowest number that may be free
  TableCursor cursor;
};

// Allocates the table of vol zeroed, with a hint of 5. Returns 0, 4, or 58
// (console build: mutex); *out is null on failure.
CoreStatus qtTableOpen(VolumeObject* vol, TableFile** out);

// Frees the table (and its mutex). A null table is fine.
void qtTableClose(TableFile* table);

// At mount: loads the cursor from the inode block that metaroot word 8 names
// and checks the map's header ("INOD", number 1, size a multiple of 4 and at
// most the depth-1 limit, depth 0 exactly when inline). Returns 0, a read
// status, or 3 for a damaged header or first data block.
CoreStatus qtTableLoad(TableFile* table);

// After every transaction: the inode and data blocks count as committed
// again, so the next change relocates them. The mapping stays.
void qtTableEndTransaction(TableFile* table);

// Hands out the lowest unused number at or above the hint, growing the map
// when needed, and stores *value in its entry; with newBlock a metadata block
// is allocated first and becomes *value. Returns 0 with *number; 13 when the
// map is full or no block is free; a cache or allocation status. On failure
// the block allocated here is freed again (when that fails too, the volume
// enters its error state).
CoreStatus qtTableEntryAlloc(TableFile* table, uint32_t* value, uint32_t* number, uint32_t newBlock);

// Stores 0 in the entry of number, lowers the hint to it, and with freeBlock
// frees oldBlock. Returns 0; 3 for a fixed number (below 5); 12 beyond the
// end of the map; a cache or allocation status.
CoreStatus qtTableEntryFree(TableFile* table, uint32_t number, uint32_t oldBlock, uint32_t freeBlock);

// The block of number: number 1 gives the inode map's own block, without
// reading the map. *writable is always 0. Returns 0; 16 for number 0 or an
// unused entry; 12 beyond the end of the map; 3 for an entry naming a block
// outside the volume or a fixed block; a read status.
CoreStatus qtTableEntryGet(TableFile* table, uint32_t number, uint32_t* block, uint32_t* writable);

// Stores newBlock in the entry of number; with rekey the cached buffer of
// oldBlock moves to newBlock. Returns 0; 3 for numbers 0 and 1; 12 beyond the
// end; a cache, branch or rebind status.
CoreStatus qtTableEntrySet(TableFile* table, uint32_t number, uint32_t oldBlock, uint32_t newBlock,
                           uint32_t rekey);

// Makes the block of number writable in this transaction (moving it when
// committed) and updates the entry. Returns 0 with *newBlock (the same block
// when already writable, with nothing written); a branch or set failure, the
// branch undone (when the undo fails too the volume enters its error state).
CoreStatus qtTableEntryBranch(TableFile* table, uint32_t number, uint32_t oldBlock, uint32_t* newBlock);
