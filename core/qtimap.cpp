// The inode map and its table-file access (see qtimap.h).
#include "core/qtimap.h"

#include <algorithm>
#include <cstring>

#include "common/vsllock.h"
#include "common/vslmem.h"
#include "core/qtalloc.h"
#include "core/qtcache.h"
#include "core/qtdisk.h"
#include "core/qtinodcm.h"
#include "core/qtvolume.h"

#if !(defined(QT_BUILD_DRIVER) && QT_BUILD_DRIVER)
// The header declares TableFile's mutex under the same condition, so each use of table->mutex has
// to stay inside a test of this macro.
#define QT_TABLE_MUTEX 1
#endif

// The table's own mutex, held by a VslMutexScope for the whole of alloc,
// free, get and set (console build); the driver's build has none.
static VslMutex* qtTableMutex(TableFile* table) {
#ifdef QT_TABLE_MUTEX
  return table->mutex;
#else
  (void)table;
  return nullptr;
#endif
}

CoreStatus qtTableOpen(VolumeObject* vol, TableFile** out) {
  *out = nullptr;
  auto* table = static_cast<TableFile*>(VslMemAllocZero(sizeof(TableFile)));
  if (table == nullptr) {
    return ERR_NO_MEMORY;
  }
#ifdef QT_TABLE_MUTEX
  table->mutex = VslMutexCreate("");
  // Nothing but the table exists yet, so freeing it undoes the whole open, and *out is still null.
  if (table->mutex == nullptr) {
    VslMemFree(table);
    return ERR_INODE_CACHE_LOCK;
  }
#endif
  // The cursor stays zeroed here. It describes a map only after qtTableLoad has filled it from the
  // metaroot.
  table->volume = vol;
  table->hint = kImapFirstFree;
  *out = table;
  return ERR_NONE;
}

void qtTableClose(TableFile* table) {
  if (table == nullptr) {
    return;
  }
#ifdef QT_TABLE_MUTEX
  VslMutexDestroy(table->mutex);
#endif
  VslMemFree(table);
}

// The layout is judged by the size alone, not by the depth bits. Whoever changes the cursor's size
// across the inline capacity must therefore convert the layout in the same step, as
// qtTableConvertToBlocks does.
static bool qtTableInline(const TableCursor* c) {
  return c->size <= c->volume->inlineCapacity;
}

static CoreStatus qtTableGet(TableFile* table, uint32_t block, uint32_t mode, uint32_t readFlag,
                             uint8_t** data) {
  return qtBufferGet(table->volume->cache, block, mode, readFlag, data);
}

static void qtTableRelease(TableFile* table, uint8_t** data) {
  qtBufferRelease(table->volume->cache, data);
}

// Entry index of the inode block of a depth-1 map: the block holding map
// bytes index x B onwards.
static CoreStatus qtTableReadInodeEntry(TableFile* table, uint32_t index, uint32_t* block) {
  uint8_t* data = nullptr;
  const CoreStatus st = qtTableGet(table, table->cursor.inodeBlock, kBufferRead, 1, &data);
  if (st != ERR_NONE) {
    return st;
  }
  const uint32_t value = qtLoad32(data, kInodeHeaderBytes + 4 * index);
  // The buffer is released before the value is judged, so neither return below leaves it held.
  qtTableRelease(table, &data);
  if (qtBlockIsUsable(table->volume, value) == 0) {
    return ERR_CORRUPT;
  }
  *block = value;
  return ERR_NONE;
}

// The map's inode header must describe a map the cursor can walk: anything
// else would index past the inode block.
static CoreStatus qtTableCheckHeader(const VolumeObject* vol, const uint8_t* inode) {
  const uint32_t size = qtLoad32(inode, kInodeSize);
  const uint32_t depth = qtLoad16(inode, kInodeFlags) & kInodeDepthMask;
  // A size that is a multiple of 4 keeps entries whole, and the limit keeps every block index of a
  // depth-1 map inside the inode block.
  if (qtInodeIsValid(inode) == 0 || qtLoad32(inode, kInodeNumber) != 1 || size % 4 != 0 ||
      size > vol->limit1) {
    return ERR_CORRUPT;
  }
  // The stored depth must agree with what qtTableInline will conclude from the size. If it did
  // not, map entries would be read as block numbers, or the reverse.
  const uint32_t expected = size <= vol->inlineCapacity ? 0u : 1u;
  return depth == expected ? ERR_NONE : ERR_CORRUPT;
}

CoreStatus qtTableLoad(TableFile* table) {
  VolumeObject* vol = table->volume;
  TableCursor* c = &table->cursor;
  *c = TableCursor{};
  c->volume = vol;
  c->inodeBlock = qtLoad32(vol->metaroot, kMetaImapBlock);
  table->hint = kImapFirstFree;
  uint8_t* data = nullptr;
  CoreStatus st = qtTableGet(table, c->inodeBlock, kBufferRead, 1, &data);
  if (st != ERR_NONE) {
    return st;
  }
  st = qtTableCheckHeader(vol, data);
  // Both words are read while the buffer is still held, but they are used only after the check's
  // status has been tested.
  const uint32_t size = qtLoad32(data, kInodeSize);
  const uint32_t first = qtLoad32(data, kInodeHeaderBytes);
  qtTableRelease(table, &data);
  if (st != ERR_NONE) {
    return st;
  }
  c->size = size;
  // The cleared cursor has position and mappedPosition 0, and qtTableMap returns at once when the
  // two are equal. Block and offset must therefore describe position 0 already when the load ends.
  if (qtTableInline(c)) {
    c->currentBlock = c->inodeBlock;
    c->offset = kInodeHeaderBytes;
  } else {
    if (qtBlockIsUsable(vol, first) == 0) {
      return ERR_CORRUPT;
    }
    c->currentBlock = first;
    c->offset = 0;
  }
  return ERR_NONE;
}

void qtTableEndTransaction(TableFile* table) {
  table->cursor.inodeWritable = 0;
  table->cursor.dataWritable = 0;
}

// Maps the cursor's position to a block and offset. 12 at or past the end.
static CoreStatus qtTableMap(TableFile* table) {
  TableCursor* c = &table->cursor;
  const uint32_t position = c->position;
  // On a match the block and offset are taken as they stand. Any step that moves the current block
  // must therefore update currentBlock itself, since mapping the same position again will not.
  if (position == c->mappedPosition) {
    return ERR_NONE;
  }
  if (position >= c->size) {
    return ERR_END_OF_FILE;
  }
  if (qtTableInline(c)) {
    c->currentBlock = c->inodeBlock;
    c->offset = position + kInodeHeaderBytes;
  } else {
    const uint32_t b = c->volume->blockSize;
    // With B = 4096, entry 1500 is at position 6000, which gives index 1 and offset 1904.
    const uint32_t index = position / b;
    c->offset = position % b;
    // Within the same data block the inode block is not read again and dataWritable keeps its
    // value. For another block the flag has to be cleared, because it speaks only of the current
    // one.
    if (index != c->blockIndex) {
      uint32_t block = 0;
      const CoreStatus st = qtTableReadInodeEntry(table, index, &block);
      if (st != ERR_NONE) {
        return st;
      }
      c->currentBlock = block;
      c->blockIndex = static_cast<uint16_t>(index);
      c->dataWritable = 0;
    }
  }
  c->mappedPosition = position;
  return ERR_NONE;
}

// Makes the map's inode block writable; metaroot word 8 and the cursor's
// copy of it move together.
static CoreStatus qtTableBranchInode(TableFile* table) {
  TableCursor* c = &table->cursor;
  if (c->inodeWritable != 0) {
    return ERR_NONE;
  }
  VolumeObject* vol = table->volume;
  uint32_t fresh = 0;
  const CoreStatus st = qtBlockBranch(vol, c->inodeBlock, &fresh, kAllocMetadata, 1);
  if (st != ERR_NONE) {
    return st;
  }
  c->inodeBlock = fresh;
  qtStore32(vol->metaroot, kMetaImapBlock, fresh);
  // An inline map's entries lie in the inode block itself, so the current block has moved along
  // with it. The offset within the block is unchanged.
  if (qtTableInline(c)) {
    c->currentBlock = fresh;
  }
  c->inodeWritable = 1;
  return ERR_NONE;
}

// Stores value at byte offset of the map's inode block.
static CoreStatus qtTableStoreInodeWord(TableFile* table, uint32_t offset, uint32_t value) {
  uint8_t* data = nullptr;
  const CoreStatus st = qtTableGet(table, table->cursor.inodeBlock, kBufferWrite, 1, &data);
  if (st != ERR_NONE) {
    return st;
  }
  qtStore32(data, offset, value);
  qtTableRelease(table, &data);
  return ERR_NONE;
}

// Maps the position and makes its block writable in this transaction.
static CoreStatus qtTableMakeWritable(TableFile* table) {
  TableCursor* c = &table->cursor;
  CoreStatus st = qtTableMap(table);
  if (st == ERR_NONE) {
    // The inode block is made writable before the data block, because a data block that moves must
    // have its new number stored there.
    st = qtTableBranchInode(table);
  }
  // An inline map is finished at this point, since its data is in the inode block.
  if (st != ERR_NONE || qtTableInline(c) || c->dataWritable != 0) {
    return st;
  }
  VolumeObject* vol = table->volume;
  uint32_t fresh = 0;
  st = qtBlockBranch(vol, c->currentBlock, &fresh, kAllocMetadata, 1);
  if (st != ERR_NONE) {
    return st;
  }
  // The branch returns the same block when it is already writable in this transaction. This
  // happens when the cursor left the block and came back, which cleared dataWritable. The inode
  // block then names it correctly already.
  if (fresh != c->currentBlock) {
    st = qtTableStoreInodeWord(table, kInodeHeaderBytes + 4u * c->blockIndex, fresh);
    if (st != ERR_NONE) {
      // The inode block could not take the new number, so the branch is undone. The cursor is
      // updated only further down and still names the old block.
      return qtBlockUndoStatus(vol, st, qtBlockBranchUndo(vol, c->currentBlock, fresh));
    }
  }
  c->currentBlock = fresh;
  c->dataWritable = 1;
  return ERR_NONE;
}

// Frees a block this step allocated, after the step failed with cause; a
// failure to free leaves a change half done (the volume's error state).
static CoreStatus qtTableDropBlock(TableFile* table, uint32_t block, CoreStatus cause) {
  // The status of qtBlockUndoStatus is not used: the call is made for its effect on the volume,
  // and the caller gets the original cause.
  qtBlockUndoStatus(table->volume, cause, qtBlockFree(table->volume, block, 1));
  return cause;
}

// The map grows to the end of its inode block in one step. With B = 4096 and a 64-byte header, a
// map of 20 bytes becomes 4032 bytes, and the 4012 new bytes are zeroed. The caller has already
// made the inode block writable.
static CoreStatus qtTableGrowInline(TableFile* table) {
  TableCursor* c = &table->cursor;
  const uint32_t b = table->volume->blockSize;
  uint8_t* data = nullptr;
  const CoreStatus st = qtTableGet(table, c->inodeBlock, kBufferWrite, 1, &data);
  if (st != ERR_NONE) {
    return st;
  }
  qtStore32(data, kInodeSize, b - kInodeHeaderBytes);
  // Zero marks an unused entry, so the added entries are free at once. The old c->size is needed
  // here and is replaced only after the buffer is released.
  std::memset(data + kInodeHeaderBytes + c->size, 0, b - kInodeHeaderBytes - c->size);
  qtTableRelease(table, &data);
  c->size = b - kInodeHeaderBytes;
  return ERR_NONE;
}

// Allocates a metadata block for the map and hands out its buffer for
// writing, unread: the caller fills all of it. On failure nothing is kept.
static CoreStatus qtTableNewBlock(TableFile* table, uint32_t* block, uint8_t** data) {
  CoreStatus st = qtBlockAllocOne(table->volume, block, kAllocMetadata);
  if (st != ERR_NONE) {
    return st;
  }
  st = qtTableGet(table, *block, kBufferWrite, 0, data);
  // The block number is of no use to the caller after a failed get, so the block is freed here.
  return st != ERR_NONE ? qtTableDropBlock(table, *block, st) : ERR_NONE;
}

// The inline map becomes data block 0 of a depth-1 map whose fresh inode
// block names it.
static CoreStatus qtTableConvertToBlocks(TableFile* table) {
  TableCursor* c = &table->cursor;
  VolumeObject* vol = table->volume;
  const uint32_t b = vol->blockSize;
  const uint32_t old = c->inodeBlock;
  uint32_t inode = 0;
  uint8_t* data = nullptr;
  // The new inode block is filled completely before the old block is touched. If the old one
  // cannot be had, dropping the new block is enough and the inline map is intact.
  CoreStatus st = qtTableNewBlock(table, &inode, &data);
  if (st != ERR_NONE) {
    return st;
  }
  InodeRecord rec{};
  rec.buffer = data;
  rec.data = data + kInodeHeaderBytes;
  rec.signature = kSigInod;
  rec.number = 1;
  // The size rises from B - 64 to B, because the data block has no header. With B = 4096 that adds
  // 16 free entries, numbers 1008 to 1023.
  rec.size = b;
  rec.flags = kInodeMetadata | 1;
  rec.linkCount = 0;
  rec.creationTime = vol->formatTime;
  rec.writeTime = vol->formatTime;
  rec.accessTime = vol->formatTime;
  qtInodeStore(&rec, 0);
  std::memset(rec.data, 0xFF, b - kInodeHeaderBytes);
  // Slot 0 names the former inode block, which now serves as data block 0.
  qtStore32(rec.data, 0, old);
  qtTableRelease(table, &data);
  st = qtTableGet(table, old, kBufferWrite, 1, &data);
  if (st != ERR_NONE) {
    return qtTableDropBlock(table, inode, st);
  }
  // The entries move down over the old header. Source and destination overlap, which memmove
  // permits and memcpy does not. The 64 bytes freed at the end are zeroed next, as unused entries.
  std::memmove(data, data + kInodeHeaderBytes, b - kInodeHeaderBytes);
  std::memset(data + b - kInodeHeaderBytes, 0, kInodeHeaderBytes);
  qtTableRelease(table, &data);
  c->size = b;
  c->blockIndex = 0;
  c->currentBlock = old;
  // The old block was made writable as the inode block by qtTableGrow, so it needs no further
  // branch as a data block. inodeWritable stays set too, since the new inode block was allocated
  // in this transaction.
  c->dataWritable = 1;
  // The mapped position lies in block 0, where the offset is the position itself, without the
  // header that was added while the map was inline.
  c->offset = c->mappedPosition;
  c->inodeBlock = inode;
  qtStore32(vol->metaroot, kMetaImapBlock, inode);
  return ERR_NONE;
}

// Completes a map whose size is not a multiple of B to the end of its block.
static CoreStatus qtTableFillBlock(TableFile* table) {
  TableCursor* c = &table->cursor;
  const uint32_t b = table->volume->blockSize;
  const uint32_t saved = c->position;
  // qtTableMakeWritable works on the cursor's position, so it is pointed at the start of the last,
  // partly used block for this one call. It is restored before the status is tested, so a failure
  // does not leave it changed.
  c->position = c->size / b * b;
  CoreStatus st = qtTableMakeWritable(table);
  c->position = saved;
  if (st != ERR_NONE) {
    return st;
  }
  uint8_t* data = nullptr;
  st = qtTableGet(table, c->currentBlock, kBufferWrite, 1, &data);
  if (st != ERR_NONE) {
    return st;
  }
  // With B = 4096 and a size of 5000, the last block is used up to offset 904. The remaining 3192
  // bytes are zeroed and the size becomes 8192.
  std::memset(data + c->size % b, 0, b - c->size % b);
  qtTableRelease(table, &data);
  const uint32_t grown = c->size + (b - c->size % b);
  // The new size is stored only after the tail has been zeroed, so it never covers entries with
  // leftover contents. The cursor's size follows once the store has succeeded.
  st = qtTableStoreInodeWord(table, kInodeSize, grown);
  if (st == ERR_NONE) {
    c->size = grown;
  }
  return st;
}

// Adds one zeroed block at the end of a depth-1 map.
static CoreStatus qtTableAddBlock(TableFile* table) {
  TableCursor* c = &table->cursor;
  VolumeObject* vol = table->volume;
  const uint32_t b = vol->blockSize;
  uint32_t block = 0;
  uint8_t* data = nullptr;
  CoreStatus st = qtTableNewBlock(table, &block, &data);
  if (st != ERR_NONE) {
    return st;
  }
  // All entries of the new block start as 0, which is unused. The block was handed out unread, so
  // it has to be filled whole.
  std::memset(data, 0, b);
  qtTableRelease(table, &data);
  const uint32_t oldSize = c->size;
  st = qtTableGet(table, c->inodeBlock, kBufferWrite, 1, &data);
  if (st != ERR_NONE) {
    // No entry names the new block yet, so freeing it restores the former state.
    return qtTableDropBlock(table, block, st);
  }
  qtStore32(data, kInodeSize, oldSize + b);
  // qtTableGrow comes here only when the size is a multiple of B, so the quotient is the first
  // slot not in use. With B = 4096 and an old size of 8192, that is slot 2.
  qtStore32(data, kInodeHeaderBytes + 4 * (oldSize / b), block);
  qtTableRelease(table, &data);
  c->size = oldSize + b;
  c->blockIndex = static_cast<uint16_t>(oldSize / b);
  c->currentBlock = block;
  c->dataWritable = 1;
  c->offset = 0;
  // The cursor is left mapped to the first new entry. A search that stopped at the old end goes on
  // there without reading the inode block for the number just stored.
  c->mappedPosition = oldSize;
  return ERR_NONE;
}

// Grows the map by one step.
static CoreStatus qtTableGrow(TableFile* table) {
  // Each of the steps below writes to the inode block, so it is made writable once for all of
  // them.
  const CoreStatus st = qtTableBranchInode(table);
  if (st != ERR_NONE) {
    return st;
  }
  const TableCursor* c = &table->cursor;
  const uint32_t capacity = table->volume->inlineCapacity;
  // The order of these tests sets the path of growth. With B = 4096 and an inline capacity of
  // 4032, a map of 20 bytes goes to 4032, then to 4096 as a depth-1 map, then to 8192 and on by
  // whole blocks.
  if (c->size < capacity) {
    return qtTableGrowInline(table);
  }
  if (c->size == capacity) {
    return qtTableConvertToBlocks(table);
  }
  // Converting and adding blocks give multiples of B, so this step serves a map that was loaded
  // with another size.
  if (c->size % table->volume->blockSize != 0) {
    return qtTableFillBlock(table);
  }
  return qtTableAddBlock(table);
}

// Looks for an unused entry from the cursor's position on, growing the map
// when the end is reached. Leaves the position on it.
static CoreStatus qtTableFindFree(TableFile* table) {
  TableCursor* c = &table->cursor;
  VolumeObject* vol = table->volume;
  for (;;) {
    CoreStatus st = qtTableMap(table);
    if (st == ERR_END_OF_FILE) {
      // The sum is formed in 64 bits so that it cannot wrap. The test comes before growing, so a
      // map at its limit is reported full instead of being extended past the inode block's slots.
      if (static_cast<uint64_t>(c->position) + 4 > vol->limit1) {
        return ERR_DISK_FULL;
      }
      st = qtTableGrow(table);
      if (st != ERR_NONE) {
        return st;
      }
      // Growing does not itself find an entry, so the position is mapped again, and it may need a
      // further step.
      continue;
    }
    if (st != ERR_NONE) {
      return st;
    }
    uint8_t* data = nullptr;
    st = qtTableGet(table, c->currentBlock, kBufferRead, 1, &data);
    if (st != ERR_NONE) {
      return st;
    }
    // The scan stops at the end of the map or of the block, whichever comes first. The offset
    // already includes the header of an inline map.
    const uint32_t count = std::min((c->size - c->position) / 4, (vol->blockSize - c->offset) / 4);
    uint32_t i = 0;
    while (i < count && qtLoad32(data, c->offset + 4 * i) != 0) {
      ++i;
    }
    qtTableRelease(table, &data);
    if (i < count) {
      // Only the position moves to the entry found. Block and offset still describe the start of
      // the scan until qtTableMakeWritable maps the position again.
      c->position += 4 * i;
      return ERR_NONE;
    }
    c->position += 4 * count;
  }
}

CoreStatus qtTableEntryAlloc(TableFile* table, uint32_t* value, uint32_t* number, uint32_t newBlock) {
  VslMutexScope guard(qtTableMutex(table));
  if (!guard.held()) {
    return ERR_INODE_CACHE_LOCK;
  }
  VolumeObject* vol = table->volume;
  TableCursor* c = &table->cursor;
  uint32_t allocated = 0;
  CoreStatus st = ERR_NONE;
  if (newBlock != 0) {
    // The block is taken before the map is touched, so a full volume fails here with no entry
    // changed. allocated stays 0 when the caller supplies the value, and then the failure path has
    // nothing to free.
    st = qtBlockAllocOne(vol, &allocated, kAllocMetadata);
    if (st != ERR_NONE) {
      return st;
    }
    *value = allocated;
  }
  // The search starts at the hint, below which no entry is free. A hint of 5 gives position 20.
  c->position = 4 * table->hint;
  st = qtTableFindFree(table);
  if (st == ERR_NONE) {
    st = qtTableMakeWritable(table);
  }
  uint8_t* data = nullptr;
  if (st == ERR_NONE) {
    st = qtTableGet(table, c->currentBlock, kBufferWrite, 1, &data);
  }
  if (st != ERR_NONE) {
    return allocated != 0 ? qtTableDropBlock(table, allocated, st) : st;
  }
  qtStore32(data, c->offset, *value);
  qtTableRelease(table, &data);
  *number = c->position / 4;
  // The search passed only used entries between the hint and this number, so the next free one can
  // be no lower than number + 1.
  table->hint = *number + 1;
  return ERR_NONE;
}

// The position of number's entry; 12 beyond the end of the map.
static CoreStatus qtTableSeek(TableFile* table, uint32_t number) {
  TableCursor* c = &table->cursor;
  // The position is set only for an entry inside the map. Mapping it to a block is left to the
  // call that follows.
  if (number >= c->size / 4) {
    return ERR_END_OF_FILE;
  }
  c->position = 4 * number;
  return ERR_NONE;
}

// Stores value in the entry at the cursor's position, made writable first.
static CoreStatus qtTableStoreEntry(TableFile* table, uint32_t value) {
  CoreStatus st = qtTableMakeWritable(table);
  uint8_t* data = nullptr;
  if (st == ERR_NONE) {
    // Block and offset are read from the cursor only after qtTableMakeWritable, which may have
    // moved the block.
    st = qtTableGet(table, table->cursor.currentBlock, kBufferWrite, 1, &data);
  }
  if (st == ERR_NONE) {
    qtStore32(data, table->cursor.offset, value);
    qtTableRelease(table, &data);
  }
  return st;
}

CoreStatus qtTableEntryFree(TableFile* table, uint32_t number, uint32_t oldBlock, uint32_t freeBlock) {
  VslMutexScope guard(qtTableMutex(table));
  if (!guard.held()) {
    return ERR_INODE_CACHE_LOCK;
  }
  if (number < kImapFirstFree) {
    return ERR_CORRUPT;
  }
  CoreStatus st = qtTableSeek(table, number);
  if (st == ERR_NONE) {
    st = qtTableStoreEntry(table, 0);
  }
  if (st != ERR_NONE) {
    return st;
  }
  // The hint must not pass a free entry, or that number would not be handed out again. Freeing 7
  // with a hint of 12 lowers it to 7, while freeing 15 leaves it at 12.
  table->hint = std::min(table->hint, number);
  // The block is freed last, when the entry no longer names it.
  return freeBlock != 0 ? qtBlockFree(table->volume, oldBlock, 1) : ERR_NONE;
}

CoreStatus qtTableEntryGet(TableFile* table, uint32_t number, uint32_t* block, uint32_t* writable) {
  VslMutexScope guard(qtTableMutex(table));
  if (!guard.held()) {
    return ERR_INODE_CACHE_LOCK;
  }
  if (writable != nullptr) {
    *writable = 0;
  }
  TableCursor* c = &table->cursor;
  // The map's own block comes from the cursor, which follows metaroot word 8, so a branch of the
  // inode block is seen here at once.
  if (number == 1) {
    *block = c->inodeBlock;
    return ERR_NONE;
  }
  if (number == 0) {
    return ERR_BAD_HANDLE;
  }
  CoreStatus st = qtTableSeek(table, number);
  if (st == ERR_NONE) {
    st = qtTableMap(table);
  }
  uint8_t* data = nullptr;
  if (st == ERR_NONE) {
    st = qtTableGet(table, c->currentBlock, kBufferRead, 1, &data);
  }
  if (st != ERR_NONE) {
    return st;
  }
  const uint32_t value = qtLoad32(data, c->offset);
  qtTableRelease(table, &data);
  // A zero entry is an unused number and is reported as a bad handle. A nonzero entry that names
  // no usable block means a damaged map, so it gets a different status.
  if (value == 0) {
    return ERR_BAD_HANDLE;
  }
  if (qtBlockIsUsable(table->volume, value) == 0) {
    return ERR_CORRUPT;
  }
  *block = value;
  return ERR_NONE;
}

CoreStatus qtTableEntrySet(TableFile* table, uint32_t number, uint32_t oldBlock, uint32_t newBlock,
                           uint32_t rekey) {
  VslMutexScope guard(qtTableMutex(table));
  if (!guard.held()) {
    return ERR_INODE_CACHE_LOCK;
  }
  if (number < 2) {
    return ERR_CORRUPT;  // entry 0 is the signature; inode 1 lives in the metaroot
  }
  CoreStatus st = qtTableSeek(table, number);
  if (st == ERR_NONE) {
    st = qtTableStoreEntry(table, newBlock);
  }
  // The buffer is moved to the new block number only once the entry names that block. If the store
  // fails, the cache still knows the buffer under the old number.
  if (st == ERR_NONE && rekey != 0) {
    st = qtBufferRebind(table->volume->cache, oldBlock, newBlock);
  }
  return st;
}

CoreStatus qtTableEntryBranch(TableFile* table, uint32_t number, uint32_t oldBlock, uint32_t* newBlock) {
  VolumeObject* vol = table->volume;
  uint32_t fresh = 0;
  CoreStatus st = qtBlockBranch(vol, oldBlock, &fresh, kAllocMetadata, 1);
  if (st != ERR_NONE) {
    return st;
  }
  // A block that stayed in place is already named by its entry, so the map is left untouched.
  // Otherwise qtTableEntrySet, which takes the table's mutex itself, records the new number.
  if (fresh != oldBlock) {
    st = qtTableEntrySet(table, number, oldBlock, fresh, 0);
    if (st != ERR_NONE) {
      return qtBlockUndoStatus(vol, st, qtBlockBranchUndo(vol, oldBlock, fresh));
    }
  }
  *newBlock = fresh;
  return ERR_NONE;
}
