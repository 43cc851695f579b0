// The allocation map and copy-on-write of blocks (see qtalloc.h).
#include "core/qtalloc.h"

#include <algorithm>

#include "core/qtcache.h"
#include "core/qtdisk.h"
#include "core/qtfail.h"
#include "core/qtmeta.h"
#include "core/qtvolume.h"

uint32_t qtAllocMapGet(const uint8_t* mapBlock, uint32_t k) {
  return qtMapEntryGet(mapBlock, k);
}

// Adds delta (+1 or -1, as a wrapping u32) to the count of state.
static void qtAllocCountAdd(VolumeObject* vol, uint8_t* image, uint32_t state, uint32_t delta) {
  switch (state) {
    case kBlockFree:
      qtStore32(image, kMetaFreeCount, qtLoad32(image, kMetaFreeCount) + delta);
      break;
    case kBlockFreedWorking:
      vol->count1 += delta;
      break;
    case kBlockCommitted:
      qtStore32(image, kMetaUsedCount, qtLoad32(image, kMetaUsedCount) + delta);
      break;
    default:
      vol->count3 += delta;
      break;
  }
}

void qtAllocMapSet(VolumeObject* vol, uint8_t* image, uint32_t mapEntries, uint8_t* mapBlock, uint32_t k,
                   uint32_t state) {
  if (k >= mapEntries) {
    return;
  }
  const uint32_t old = qtMapEntryGet(mapBlock, k);
  qtMapEntryPut(mapBlock, k, state);
  qtAllocCountAdd(vol, image, old, 0xFFFFFFFFu);
  qtAllocCountAdd(vol, image, state & 3u, 1);
}

uint32_t qtBlockIsFixed(const VolumeObject* vol, uint32_t block) {
  if (block == 0 || block == vol->slotBlock[0] || block == vol->slotBlock[1]) {
    return 1;
  }
  for (uint32_t copy = 0; copy < 2; ++copy) {
    const uint64_t start = qtMapCopyBlock(vol, copy, 0);
    if (block >= start && block < start + vol->mapBlocks) {
      return 1;
    }
  }
  return 0;
}

uint32_t qtBlockIsUsable(const VolumeObject* vol, uint32_t block) {
  return block < vol->totalBlocks && qtBlockIsFixed(vol, block) == 0 ? 1u : 0u;
}

// Reads the current copy of map block i for reading.
static CoreStatus qtAllocReadMap(VolumeObject* vol, uint32_t i, uint8_t** data) {
  const uint32_t copy = qtMapSelectorGet(vol, i) & 1u;
  return qtBufferGet(vol->cache, qtMapCopyBlock(vol, copy, i), kBufferRead, 1, data);
}

uint32_t qtMapScanBlock(const uint8_t* mapBlock, uint32_t* entry, uint32_t* run, uint32_t end) {
  const uint32_t wanted = std::max<uint32_t>(*run, 1);
  uint32_t k = *entry;
  while (k < end) {
    if ((k & 3u) == 0 && k + 4 <= end) {
      const uint32_t b = mapBlock[kMapStates + k / 4];
      // Every pair nonzero: no free entry in this byte.
      if (((b | (b >> 1)) & 0x55u) == 0x55u) {
        k += 4;
        continue;
      }
    }
    if (qtMapEntryGet(mapBlock, k) == kBlockFree) {
      break;
    }
    ++k;
  }
  if (k >= end) {
    return 0;
  }
  uint32_t length = 1;
  while (length < wanted && k + length < end && qtMapEntryGet(mapBlock, k + length) == kBlockFree) {
    ++length;
  }
  *entry = k;
  *run = length;
  return 1;
}

// Scans [from, to) map block by map block for a run of up to wanted blocks.
// Returns 0 (found), 13 or a read status.
static CoreStatus qtAllocScanRange(VolumeObject* vol, uint32_t from, uint32_t to, uint32_t wanted,
                                   uint32_t* first, uint32_t* count) {
  const uint32_t p = vol->mapEntries;
  uint32_t pos = from;
  while (pos < to) {
    const uint32_t i = pos / p;
    const uint32_t base = i * p;
    const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(to, static_cast<uint64_t>(base) + p));
    uint8_t* data = nullptr;
    const CoreStatus st = qtAllocReadMap(vol, i, &data);
    if (st != ERR_NONE) {
      return st;
    }
    uint32_t entry = pos - base;
    uint32_t run = wanted;
    const uint32_t found = qtMapScanBlock(data, &entry, &run, end - base);
    qtBufferRelease(vol->cache, &data);
    if (found != 0) {
      *first = base + entry;
      *count = run;
      return ERR_NONE;
    }
    pos = end;
  }
  return ERR_DISK_FULL;
}

CoreStatus qtMapScanZone(VolumeObject* vol, uint32_t* first, uint32_t* count, uint32_t* cursor,
                         uint32_t low, uint32_t high) {
  high = std::min(high, vol->totalBlocks);
  if (*cursor >= high || *cursor < low) {
    *cursor = low;
  }
  const uint32_t wanted = std::max<uint32_t>(*count, 1);
  CoreStatus st = qtAllocScanRange(vol, *cursor, high, wanted, first, count);
  if (st == ERR_DISK_FULL) {
    st = qtAllocScanRange(vol, low, *cursor, wanted, first, count);
  }
  if (st == ERR_NONE) {
    *cursor = *first + *count;
  }
  return st;
}

CoreStatus qtMapBlockBranch(VolumeObject* vol, uint32_t i, uint8_t** out) {
  *out = nullptr;
  // After a commit that failed, the map may already be settled: blocks the
  // committed state still uses then read as free, and a map block switched
  // again would move onto its committed copy. Nothing changed now could be
  // committed anyway.
  if (vol->errorState != 0) {
    return ERR_READ_ONLY;
  }
  qtTransactionBegin(vol);
  uint32_t sel = qtMapSelectorGet(vol, i);
  if ((sel & 2u) == 0) {
    // The current content moves to the other copy; the committed copy is
    // never written in this transaction.
    const uint32_t current = sel & 1u;
    const uint32_t other = current ^ 1u;
    const CoreStatus st =
        qtBufferRebind(vol->cache, qtMapCopyBlock(vol, current, i), qtMapCopyBlock(vol, other, i));
    if (st != ERR_NONE) {
      return st;
    }
    sel = other | 2u;
    qtMapSelectorSet(vol, i, sel);
  }
  return qtBufferGet(vol->cache, qtMapCopyBlock(vol, sel & 1u, i), kBufferWrite, 1, out);
}

// Calls mark(mapBlock, firstEntry, entries) for each map block that
// [first, first + count) touches, with that map block branched and held.
// Returns 0 or the first branch failure; *done counts the blocks handled.
template <typename Mark>
static CoreStatus qtAllocForEachPiece(VolumeObject* vol, uint32_t first, uint32_t count, uint32_t* done,
                                      Mark mark) {
  const uint32_t p = vol->mapEntries;
  *done = 0;
  while (*done < count) {
    const uint32_t block = first + *done;
    const uint32_t i = block / p;
    const uint32_t k = block % p;
    const uint32_t n = std::min(count - *done, p - k);
    uint8_t* data = nullptr;
    const CoreStatus st = qtMapBlockBranch(vol, i, &data);
    if (st != ERR_NONE) {
      return st;
    }
    mark(data, k, n);
    qtBufferRelease(vol->cache, &data);
    *done += n;
  }
  return ERR_NONE;
}

// Sets every entry of [first, first + count) to state.
static CoreStatus qtAllocMarkRun(VolumeObject* vol, uint32_t first, uint32_t count, uint32_t state,
                                 uint32_t* done) {
  return qtAllocForEachPiece(vol, first, count, done, [&](uint8_t* data, uint32_t k, uint32_t n) {
    for (uint32_t j = 0; j < n; ++j) {
      qtAllocMapSet(vol, vol->metaroot, vol->mapEntries, data, k + j, state);
    }
  });
}

// One scan of a zone whose cursor lives at cursorOffset of the image.
static CoreStatus qtAllocScanCursor(VolumeObject* vol, uint32_t cursorOffset, uint32_t low, uint32_t high,
                                    uint32_t* first, uint32_t* count) {
  uint32_t cursor = qtLoad32(vol->metaroot, cursorOffset);
  const CoreStatus st = qtMapScanZone(vol, first, count, &cursor, low, high);
  qtStore32(vol->metaroot, cursorOffset, cursor);
  return st;
}

CoreStatus qtBlockAlloc(VolumeObject* vol, uint32_t* first, uint32_t* count, uint32_t kind) {
  if (*count == 0) {
    return ERR_INVALID_PARAMETER;
  }
  const CoreStatus failed = qtFailCheck(kFailBlockAlloc);
  if (failed != ERR_NONE) {
    *count = 0;
    return failed;
  }
  if (kind == kAllocData && vol->preallocActive != 0) {
    if (*count > vol->preallocRemaining) {
      *count = 0;
      return ERR_DISK_FULL;
    }
    *first = vol->preallocNext;
    vol->preallocNext += *count;
    vol->preallocRemaining -= *count;
    return ERR_NONE;
  }
  const uint32_t free0 = qtLoad32(vol->metaroot, kMetaFreeCount);
  if (free0 <= vol->reserve) {
    *count = 0;
    return ERR_DISK_FULL;
  }
  *count = std::min(*count, free0 - vol->reserve);
  const uint32_t wanted = *count;
  CoreStatus st = ERR_DISK_FULL;
  if (kind != kAllocData) {
    if (vol->metaOverflow == 0) {
      st = qtAllocScanCursor(vol, kMetaMetaCursor, vol->metaZoneStart, vol->metaZoneEnd, first, count);
    }
    if (st == ERR_DISK_FULL) {
      vol->metaOverflow = 1;
      *count = wanted;
      st = qtAllocScanCursor(vol, kMetaDataCursor, vol->dataZoneStart, vol->dataZoneEnd, first, count);
    }
  } else {
    st = qtAllocScanCursor(vol, kMetaDataCursor, vol->dataZoneStart, vol->dataZoneEnd, first, count);
    if (st == ERR_DISK_FULL && vol->metaOverflow == 0) {
      *count = wanted;
      st = qtAllocScanCursor(vol, kMetaMetaCursor, vol->metaZoneStart, vol->metaZoneEnd, first, count);
    }
  }
  if (st == ERR_NONE) {
    uint32_t done = 0;
    st = qtAllocMarkRun(vol, *first, *count, kBlockWorking, &done);
  }
  if (st != ERR_NONE) {
    *count = 0;
  }
  return st;
}

CoreStatus qtBlockAllocOne(VolumeObject* vol, uint32_t* block, uint32_t kind) {
  uint32_t count = 1;
  return qtBlockAlloc(vol, block, &count, kind);
}

// The search of a contiguous run: single free blocks are collected until
// count of them follow each other. Returns 0 with *start, or the failure.
static CoreStatus qtAllocFindRun(VolumeObject* vol, uint32_t count, uint32_t* start) {
  const uint32_t c = vol->metaZoneEnd;
  uint32_t low = c + 1;
  uint32_t high = vol->totalBlocks - 1;
  uint32_t runStart = 0;
  uint32_t runLength = 0;
  bool fallback = false;
  for (;;) {
    CoreStatus st = ERR_DISK_FULL;
    uint32_t found = 0;
    if (low < high) {
      uint32_t one = 1;
      st = qtAllocScanCursor(vol, kMetaDataCursor, low, high, &found, &one);
      // A block inside the run collected so far means the scan found nothing
      // after the run and wrapped round to it: every run starting there
      // ends where this one does, so restarting on it (once per block, each
      // time rescanning the run) would only fail more slowly.
      if (st == ERR_NONE && runLength > 1 && found >= runStart && found - runStart < runLength) {
        st = ERR_DISK_FULL;
      }
    }
    if (st != ERR_NONE) {
      if (fallback) {
        return st;
      }
      // Once more among the low blocks, keeping the run collected so far.
      fallback = true;
      low = 0;
      high = static_cast<uint32_t>(std::min<uint64_t>(vol->totalBlocks, static_cast<uint64_t>(c) + count));
      qtStore32(vol->metaroot, kMetaDataCursor, 0);
      continue;
    }
    if (runLength > 0 && found == runStart + runLength) {
      ++runLength;
    } else {
      runStart = found;
      runLength = 1;
      low = found + 1;
    }
    if (runLength == count) {
      *start = runStart;
      return ERR_NONE;
    }
    qtStore32(vol->metaroot, kMetaDataCursor, found + 1);
  }
}

CoreStatus qtBlockAllocRun(VolumeObject* vol, uint32_t count, uint32_t* first) {
  if (count == 0) {
    return ERR_INVALID_PARAMETER;
  }
  const uint32_t saved = qtLoad32(vol->metaroot, kMetaDataCursor);
  qtStore32(vol->metaroot, kMetaDataCursor, vol->metaZoneEnd + 1);
  uint32_t start = 0;
  CoreStatus st = qtAllocFindRun(vol, count, &start);
  if (st == ERR_NONE) {
    qtTransactionBegin(vol);
    uint32_t done = 0;
    st = qtAllocMarkRun(vol, start, count, kBlockWorking, &done);
    if (st != ERR_NONE && done > 0) {
      // Blocks marked before the failure were never handed out: free again.
      uint32_t undone = 0;
      qtBlockUndoStatus(vol, st, qtAllocMarkRun(vol, start, done, kBlockFree, &undone));
    }
  }
  if (st == ERR_NONE && start == saved) {
    qtStore32(vol->metaroot, kMetaDataCursor, start + count);
  } else {
    qtStore32(vol->metaroot, kMetaDataCursor, saved);
  }
  if (st == ERR_NONE) {
    *first = start;
  }
  return st;
}

CoreStatus qtBlockFree(VolumeObject* vol, uint32_t first, uint32_t count) {
  if (count == 0) {
    return ERR_NONE;
  }
  const CoreStatus failed = qtFailCheck(kFailBlockFree);
  if (failed != ERR_NONE) {
    return failed;
  }
  if (first == 0 || static_cast<uint64_t>(first) + count > vol->totalBlocks) {
    return ERR_CORRUPT;
  }
  for (uint32_t j = 0; j < count; ++j) {
    if (qtBlockIsFixed(vol, first + j) != 0) {
      return ERR_CORRUPT;
    }
  }
  if (vol->errorState != 0) {
    return ERR_READ_ONLY;  // before the buffers go: the map would refuse
  }
  CoreStatus st = qtCacheInvalidateRange(vol->cache, first, count, 0, 1);
  if (st != ERR_NONE) {
    return st;
  }
  uint32_t done = 0;
  return qtAllocForEachPiece(vol, first, count, &done, [&](uint8_t* data, uint32_t k, uint32_t n) {
    for (uint32_t j = 0; j < n; ++j) {
      // Never committed: free at once. Committed: free after the commit.
      const uint32_t next = qtMapEntryGet(data, k + j) == kBlockWorking ? kBlockFree : kBlockFreedWorking;
      qtAllocMapSet(vol, vol->metaroot, vol->mapEntries, data, k + j, next);
    }
  });
}

CoreStatus qtMapSettleBlock(VolumeObject* vol, uint32_t i) {
  const uint32_t copy = qtMapSelectorGet(vol, i) & 1u;
  uint8_t* data = nullptr;
  const CoreStatus st = qtBufferGet(vol->cache, qtMapCopyBlock(vol, copy, i), kBufferWrite, 1, &data);
  if (st != ERR_NONE) {
    return st;
  }
  uint32_t freed = 0;
  uint32_t added = 0;
  for (uint32_t off = kMapStates; off < vol->blockSize; ++off) {
    const uint32_t b = data[off];
    if ((b & 0x55u) == 0) {
      continue;
    }
    for (uint32_t shift = 0; shift < 8; shift += 2) {
      const uint32_t s = (b >> shift) & 3u;
      freed += s == kBlockFreedWorking ? 1u : 0u;
      added += s == kBlockWorking ? 1u : 0u;
    }
    data[off] = static_cast<uint8_t>(b & 0xAAu);
  }
  qtBufferRelease(vol->cache, &data);
  uint8_t* image = vol->metaroot;
  qtStore32(image, kMetaFreeCount, qtLoad32(image, kMetaFreeCount) + freed);
  vol->count1 -= freed;
  qtStore32(image, kMetaUsedCount, qtLoad32(image, kMetaUsedCount) + added);
  vol->count3 -= added;
  vol->metaOverflow = 0;
  return ERR_NONE;
}

// The state of block in the current copy of its map block.
static CoreStatus qtAllocStateOf(VolumeObject* vol, uint32_t block, uint32_t* state) {
  uint8_t* data = nullptr;
  const CoreStatus st = qtAllocReadMap(vol, block / vol->mapEntries, &data);
  if (st != ERR_NONE) {
    return st;
  }
  *state = qtMapEntryGet(data, block % vol->mapEntries);
  qtBufferRelease(vol->cache, &data);
  return ERR_NONE;
}

CoreStatus qtBlockBranch(VolumeObject* vol, uint32_t block, uint32_t* out, uint32_t kind,
                         uint32_t rebind) {
  if (qtBlockIsUsable(vol, block) == 0) {
    return ERR_CORRUPT;
  }
  const CoreStatus failed = qtFailCheck(kFailBlockBranch);
  if (failed != ERR_NONE) {
    return failed;
  }
  uint32_t state = 0;
  CoreStatus st = qtAllocStateOf(vol, block, &state);
  if (st != ERR_NONE) {
    return st;
  }
  if (state == kBlockWorking) {
    *out = block;
    return ERR_NONE;
  }
  if (state != kBlockCommitted) {
    return ERR_CORRUPT;
  }
  uint32_t fresh = 0;
  st = qtBlockAllocOne(vol, &fresh, kind);
  if (st != ERR_NONE) {
    return st;
  }
  uint32_t done = 0;
  st = qtAllocMarkRun(vol, block, 1, kBlockFreedWorking, &done);
  if (st != ERR_NONE) {
    return qtBlockUndoStatus(vol, st, qtBlockFree(vol, fresh, 1));
  }
  if (rebind != 0) {
    st = qtBufferRebind(vol->cache, block, fresh);
    if (st != ERR_NONE) {
      return qtBlockUndoStatus(vol, st, qtBlockBranchUndo(vol, block, fresh));
    }
  }
  *out = fresh;
  return ERR_NONE;
}

CoreStatus qtBlockUndoStatus(VolumeObject* vol, CoreStatus cause, CoreStatus undo) {
  if (undo == ERR_NONE) {
    return cause;
  }
  vol->errorState = 1;
  return undo;
}

CoreStatus qtBlockBranchUndo(VolumeObject* vol, uint32_t keep, uint32_t toFree) {
  // A branch that returned the same block produced nothing to undo.
  if (keep == toFree) {
    return ERR_NONE;
  }
  if (qtBlockIsUsable(vol, keep) == 0) {
    return ERR_CORRUPT;
  }
  uint32_t done = 0;
  const CoreStatus st = qtAllocMarkRun(vol, keep, 1, kBlockCommitted, &done);
  if (st != ERR_NONE) {
    return st;
  }
  return qtBlockFree(vol, toFree, 1);
}

CoreStatus qtBlockIsWorking(VolumeObject* vol, uint32_t block, uint32_t* flag) {
  if (block >= vol->totalBlocks) {
    return ERR_CORRUPT;
  }
  uint32_t state = 0;
  const CoreStatus st = qtAllocStateOf(vol, block, &state);
  if (st == ERR_NONE) {
    *flag = state == kBlockWorking ? 1u : 0u;
  }
  return st;
}
