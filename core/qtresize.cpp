// Growing and shrinking an inode's file (see qtresize.h).
#include "core/qtresize.h"

#include <algorithm>

#include "core/qtalloc.h"
#include "core/qtcache.h"
#include "core/qtdepth.h"
#include "core/qtdisk.h"
#include "core/qtimapc.h"
#include "core/qtinode.h"
#include "core/qtvolume.h"

// size rounded up to a multiple of B (sizes up to the depth-3 limit, itself
// a multiple of B, never wrap).
static uint32_t qtResizeRoundUp(const VolumeObject* vol, uint32_t size) {
  const uint32_t b = vol->blockSize;
  return static_cast<uint32_t>((static_cast<uint64_t>(size) + b - 1) / b * b);
}

// The start of the range of whole units of unit bytes that holds the last
// byte below size: size rounded down, or one unit less when it is a multiple.
static uint32_t qtResizeLastUnit(uint32_t size, uint32_t unit) {
  return size % unit == 0 ? size - unit : size - size % unit;
}

// Primitives ----------------------------------------------------------------

// A new indirect block as the child of level at the level's index. With
// freshParent and index 0 the parent itself was added just before and never
// written: it is made here, whole, as a node of parentSignature.
static CoreStatus qtNodeAdd(InodeHandle* h, uint32_t level, uint32_t parentSignature, bool freshParent) {
  VolumeObject* vol = h->volume;
  CoreStatus st = qtTreeBranchParent(h, level);
  if (st != ERR_NONE) {
    return st;
  }
  uint32_t block = 0;
  uint32_t number = 0;
  st = qtImapAlloc(vol->imapCache, &block, &number, 1);
  if (st != ERR_NONE) {
    return st;
  }
  TreeLevel* l = &h->level[level];
  const TreeNodeRef p = qtTreeParent(h, level);
  const bool fresh = freshParent && l->index == 0;
  uint8_t* data = nullptr;
  st = qtTreeGetBlock(vol, *p.block, kBufferWrite, fresh ? 0u : 1u, qtTreeParentSignature(h, level), *p.number,
                      &data);
  if (st != ERR_NONE) {
    return qtBlockUndoStatus(vol, st, qtImapFree(vol->imapCache, number, block, 1));
  }
  if (fresh) {
    IndirectRecord rec{};
    rec.buffer = data;
    qtIndirectInit(vol->indirectEntries, &rec, parentSignature, *p.number);
  }
  qtStore32(data, kInodeHeaderBytes + 4u * l->index, number);
  qtBufferRelease(vol->cache, &data);
  l->childNumber = number;
  l->childBlock = block;
  l->childWritable = 1;
  return ERR_NONE;
}

// Frees the child of level and marks its entry unused. Used only to undo a
// node just added: any failure is a change left half done.
static CoreStatus qtNodeRemove(InodeHandle* h, uint32_t level) {
  VolumeObject* vol = h->volume;
  TreeLevel* l = &h->level[level];
  CoreStatus st = qtTreeBranchParent(h, level);
  if (st == ERR_NONE) {
    st = qtImapFree(vol->imapCache, l->childNumber, l->childBlock, 1);
  }
  const TreeNodeRef p = qtTreeParent(h, level);
  uint8_t* data = nullptr;
  if (st == ERR_NONE) {
    st = qtTreeGetBlock(vol, *p.block, kBufferWrite, 1, qtTreeParentSignature(h, level), *p.number, &data);
  }
  if (st != ERR_NONE) {
    vol->errorState = 1;
    return st;
  }
  qtStore32(data, kInodeHeaderBytes + 4u * l->index, kUnusedEntry);
  qtBufferRelease(vol->cache, &data);
  return ERR_NONE;
}

// Data blocks into entries first .. first + count - 1 of the leaf (the leaf
// level's parent), in contiguous runs. A leaf of leafSignature "INDI" whose
// first entry is being filled is a fresh node, made here. Blocks of passes
// that completed stay in the file, the size counting them.
static CoreStatus qtLeafAddBlocks(InodeHandle* h, uint16_t first, uint16_t count, uint32_t leafSignature) {
  VolumeObject* vol = h->volume;
  const uint32_t b = vol->blockSize;
  CoreStatus st = qtTreeBranchParent(h, kLevelLeaf);
  TreeLevel* leaf = &h->level[kLevelLeaf];
  while (st == ERR_NONE && count > 0) {
    uint32_t run = 0;
    uint32_t n = count;
    st = qtBlockAlloc(vol, &run, &n, kAllocData);
    if (st != ERR_NONE) {
      break;
    }
    const TreeNodeRef p = qtTreeParent(h, kLevelLeaf);
    const bool fresh = first == 0 && leafSignature == kSigIndi;
    uint8_t* data = nullptr;
    st = qtTreeGetBlock(vol, *p.block, kBufferWrite, fresh ? 0u : 1u, qtTreeParentSignature(h, kLevelLeaf),
                        *p.number, &data);
    if (st != ERR_NONE) {
      st = qtBlockUndoStatus(vol, st, qtBlockFree(vol, run, n));
      break;
    }
    if (fresh) {
      IndirectRecord rec{};
      rec.buffer = data;
      qtIndirectInit(vol->indirectEntries, &rec, kSigIndi, *p.number);
    }
    for (uint32_t j = 0; j < n; ++j) {
      qtStore32(data, kInodeHeaderBytes + 4 * (first + j), run + j);
    }
    qtBufferRelease(vol->cache, &data);
    h->record.size += n * b;
    h->mappedPosition = h->record.size - 1;
    leaf->index = static_cast<uint16_t>(first + n - 1);
    leaf->childBlock = run + n - 1;
    leaf->childWritable = 1;
    h->currentBlock = leaf->childBlock;
    h->currentOffset = (h->record.size - 1) % b;
    h->walkFlags = kWalkValid;
    first = static_cast<uint16_t>(first + n);
    count = static_cast<uint16_t>(count - n);
  }
  return st;
}

// Collects, from entry at on, a run of at most left entries naming blocks
// that follow each other, marking them unused. Returns the run's length.
static uint32_t qtLeafTakeRun(uint8_t* data, uint32_t at, uint32_t left, uint32_t* runFirst) {
  *runFirst = qtLoad32(data, kInodeHeaderBytes + 4 * at);
  uint32_t length = 0;
  while (length < left &&
         qtLoad32(data, kInodeHeaderBytes + 4 * (at + length)) == static_cast<uint64_t>(*runFirst) + length) {
    qtStore32(data, kInodeHeaderBytes + 4 * (at + length), kUnusedEntry);
    ++length;
  }
  return length;
}

// Frees the data blocks of entries first .. first + count - 1 of the leaf,
// one contiguous run per pass. A failure after the first entry was cleared
// leaves the leaf naming fewer blocks than the size says: the error state.
static CoreStatus qtLeafFreeBlocks(InodeHandle* h, uint32_t first, uint32_t count) {
  VolumeObject* vol = h->volume;
  CoreStatus st = qtTreeBranchParent(h, kLevelLeaf);
  h->walkFlags = 0;
  uint32_t done = 0;
  while (st == ERR_NONE && done < count) {
    const TreeNodeRef p = qtTreeParent(h, kLevelLeaf);
    uint8_t* data = nullptr;
    st = qtTreeGetBlock(vol, *p.block, kBufferWrite, 1, qtTreeParentSignature(h, kLevelLeaf), *p.number, &data);
    if (st != ERR_NONE) {
      break;
    }
    uint32_t runFirst = 0;
    const uint32_t length = qtLeafTakeRun(data, first + done, count - done, &runFirst);
    qtBufferRelease(vol->cache, &data);
    done += length;
    st = qtBlockFree(vol, runFirst, length);
  }
  if (st != ERR_NONE) {
    if (done > 0) {
      vol->errorState = 1;
    }
    return st;
  }
  h->record.size -= count * vol->blockSize;
  return ERR_NONE;
}

// Frees the data blocks of the last leaf from newSize (a multiple of B) on.
static CoreStatus qtLeafTrim(InodeHandle* h, uint32_t newSize) {
  VolumeObject* vol = h->volume;
  const uint32_t size = h->record.size;
  h->level[kLevelLeaf].parent = size > vol->limit1 ? kParentMiddle : kParentInode;
  const CoreStatus st = qtTreeBranchParent(h, kLevelLeaf);
  if (st != ERR_NONE || qtInodeDepth(h) == 0) {
    return st;
  }
  const uint32_t firstIndex = newSize % vol->limit1 / vol->blockSize;
  const uint32_t lastIndex = size % vol->limit1 == 0 ? vol->inodeEntries : size % vol->limit1 / vol->blockSize;
  return qtLeafFreeBlocks(h, firstIndex, lastIndex - firstIndex);
}

// Growth ----------------------------------------------------------------------

// Grows within the current leaf towards min(target, limit); an inline inode
// is raised to depth 1 first.
static CoreStatus qtInodeGrowLeaf(InodeHandle* h, uint32_t target, uint32_t limit, uint32_t leafSignature) {
  VolumeObject* vol = h->volume;
  const uint32_t b = vol->blockSize;
  if (qtInodeDepth(h) == 0) {
    const CoreStatus st = qtInodeRaiseToDirect(h);
    if (st != ERR_NONE) {
      return st;
    }
  }
  const uint32_t goal = std::min(target, limit);
  const uint32_t size = h->record.size;
  if (size >= goal) {
    return ERR_NONE;
  }
  const uint32_t e = vol->inodeEntries;
  const uint32_t start = size / b % e;
  const uint32_t n = std::min(e - start, goal / b - size / b);
  return qtLeafAddBlocks(h, static_cast<uint16_t>(start), static_cast<uint16_t>(n), leafSignature);
}

// The end of the next whole unit above size when it lies below nodes x unit
// and goal reaches it, else goal.
static uint32_t qtResizeChunk(uint32_t size, uint32_t unit, uint32_t nodes, uint32_t goal) {
  const uint64_t units = size / unit;
  const uint64_t end = (units + 1) * unit;
  return units < nodes && goal >= end ? static_cast<uint32_t>(end) : goal;
}

// Undoes a node a growth pass added when that pass added no block. The
// undo's failure replaces cause and is a change left half done.
static CoreStatus qtResizeDropNode(InodeHandle* h, uint32_t level, const TreeLevel& saved, CoreStatus cause) {
  const CoreStatus undo = qtNodeRemove(h, level);
  h->level[level] = saved;
  return qtBlockUndoStatus(h->volume, cause, undo);
}

static CoreStatus qtInodeGrowIndirect(InodeHandle* h, uint32_t target, uint32_t limit, uint32_t parentSignature);

// Grows through the nodes of a level towards min(target, limit): the "INDI"
// blocks of the middle level (below the inode or a "DBLI" block of
// parentSignature), or the "DBLI" blocks of the top level. The depth is
// raised when the size is at the level's unit (L1 or L2) and lowered again
// when nothing could be added after that raise.
static CoreStatus qtInodeGrowNodes(InodeHandle* h, uint32_t level, uint32_t target, uint32_t limit,
                                   uint32_t parentSignature) {
  VolumeObject* vol = h->volume;
  const bool indi = level == kLevelMiddle;
  const uint32_t unit = indi ? vol->limit1 : vol->limit2;
  const uint32_t signature = indi ? kSigIndi : kSigDbli;
  CoreStatus st = ERR_NONE;
  if (h->record.size == unit) {
    st = qtInodeRaiseDepth(h, signature);
    if (st != ERR_NONE) {
      return st;
    }
  }
  const uint32_t nodes = vol->limit3 / unit;
  const uint32_t goal = std::min(target, limit);
  TreeLevel* l = &h->level[level];
  while (h->record.size < goal) {
    const TreeLevel saved = *l;
    const uint32_t before = h->record.size;
    const bool add = before % unit == 0;
    if (add) {
      // An "INDI" block is the first entry of a "DBLI" block added just
      // before, which it then makes; a "DBLI" block hangs from the inode.
      l->index = static_cast<uint16_t>(indi ? before % vol->limit2 / unit : before / unit);
      st = qtNodeAdd(h, level, indi ? parentSignature : 0, indi);
      if (st != ERR_NONE) {
        *l = saved;
        break;
      }
    }
    const uint32_t chunk = qtResizeChunk(before, unit, nodes, goal);
    st = indi ? qtInodeGrowLeaf(h, chunk, goal, kSigIndi) : qtInodeGrowIndirect(h, chunk, goal, kSigDbli);
    if (st != ERR_NONE) {
      if (add && h->record.size == before) {
        st = qtResizeDropNode(h, level, saved, st);
      }
      break;
    }
  }
  if (h->record.size == unit) {
    const CoreStatus lowered = qtInodeLowerDepth(h, signature);
    st = lowered != ERR_NONE ? lowered : st;
  }
  return st;
}

// Grows through the "INDI" level, raising the depth to 2 at L1.
static CoreStatus qtInodeGrowIndirect(InodeHandle* h, uint32_t target, uint32_t limit, uint32_t parentSignature) {
  return qtInodeGrowNodes(h, kLevelMiddle, target, limit, parentSignature);
}

// Grows through the "DBLI" level towards min(limit, L3), raising the depth
// to 3 at L2.
static CoreStatus qtInodeGrowDoubleIndirect(InodeHandle* h, uint32_t limit) {
  return qtInodeGrowNodes(h, kLevelTop, limit, h->volume->limit3, 0);
}

// The growth itself, from a size rounded up to a block (unless inline).
static CoreStatus qtResizeGrow(InodeHandle* h, uint32_t newSize) {
  VolumeObject* vol = h->volume;
  if (newSize <= vol->inlineCapacity) {
    h->record.size = newSize;
    return ERR_NONE;
  }
  if (qtInodeDepth(h) != 0) {
    h->record.size = qtResizeRoundUp(vol, h->record.size);
  }
  const uint32_t t = qtResizeRoundUp(vol, newSize);
  CoreStatus st = ERR_NONE;
  if (h->record.size < t && h->record.size < vol->limit1) {
    st = qtInodeGrowLeaf(h, std::min(vol->limit1, t), t, kSigInod);
  }
  if (st == ERR_NONE && h->record.size < t && h->record.size < vol->limit2) {
    st = qtInodeGrowIndirect(h, std::min(vol->limit2, t), t, kSigInod);
  }
  if (st == ERR_NONE && h->record.size < t) {
    st = qtInodeGrowDoubleIndirect(h, t);
  }
  return st;
}

// The start of a growth or a truncation: the walk describes the last
// block (both work from the nodes on its path) and the inode is writable.
// A failure is returned with the position back at savedPosition.
static CoreStatus qtResizeStart(InodeHandle* h, uint32_t savedPosition) {
  h->position = h->record.size == 0 ? 0 : h->record.size - 1;
  CoreStatus st = qtInodeSeek(h);
  if (st == ERR_NONE) {
    st = qtInodeBranch(h);
  }
  if (st != ERR_NONE) {
    h->position = savedPosition;
  }
  return st;
}

CoreStatus qtInodeExtend(InodeHandle* h, uint32_t newSize) {
  VolumeObject* vol = h->volume;
  if (newSize > vol->limit3) {
    return ERR_TOO_LARGE;
  }
  const uint32_t oldSize = h->record.size;
  if (newSize < oldSize) {
    return ERR_INVALID_PARAMETER;
  }
  const uint32_t savedPosition = h->position;
  CoreStatus st = qtResizeStart(h, savedPosition);
  if (st != ERR_NONE) {
    return st;
  }
  const CoreStatus growth = qtResizeGrow(h, newSize);
  h->record.size = std::min(h->record.size, newSize);
  st = qtInodeWriteBack(h, 1);
  if (st != ERR_NONE) {
    h->position = savedPosition;
    return qtInodeHalfDone(h, st);
  }
  if (growth != ERR_NONE && h->record.size != oldSize) {
    // The blocks added hold stale bytes of earlier files: they never stay.
    st = vol->errorState != 0 ? growth : qtInodeTruncate(h, oldSize);
    if (st != ERR_NONE || vol->errorState != 0) {
      h->position = savedPosition;
      return qtInodeHalfDone(h, st);
    }
  }
  h->position = savedPosition;
  return growth;
}

// Shrinking -------------------------------------------------------------------

// Forgets a level's child: its next use reads it again.
static void qtResizeForget(TreeLevel* level) {
  level->index = kLevelIndexNone;
  level->childNumber = kUnusedEntry;
  level->childBlock = kUnusedEntry;
  level->childWritable = 0;
}

// Makes level's child the node named by entry index of its parent, which the
// caller has wired.
static CoreStatus qtResizeReadChild(InodeHandle* h, uint32_t level, uint16_t index) {
  VolumeObject* vol = h->volume;
  TreeLevel* l = &h->level[level];
  const TreeNodeRef p = qtTreeParent(h, level);
  uint32_t number = 0;
  CoreStatus st =
      qtNodeReadEntry(vol, *p.number, p.block, p.writable, index, qtTreeParentSignature(h, level), &number);
  if (st == ERR_NONE) {
    st = qtNodeLookup(vol, number, &l->childBlock, &l->childWritable);
  }
  if (st != ERR_NONE) {
    qtResizeForget(l);
    return st;
  }
  l->index = index;
  l->childNumber = number;
  return ERR_NONE;
}

// Frees the emptied child of level, marks its entry unused and steps the
// level back to the entry before (when there is one). Every failure here is
// a change left half done.
static CoreStatus qtResizeFreeChild(InodeHandle* h, uint32_t level) {
  VolumeObject* vol = h->volume;
  TreeLevel* l = &h->level[level];
  CoreStatus st = qtImapFree(vol->imapCache, l->childNumber, l->childBlock, 1);
  const TreeNodeRef p = qtTreeParent(h, level);
  uint8_t* data = nullptr;
  if (st == ERR_NONE) {
    st = qtTreeGetBlock(vol, *p.block, kBufferWrite, 1, qtTreeParentSignature(h, level), *p.number, &data);
  }
  if (st == ERR_NONE) {
    qtStore32(data, kInodeHeaderBytes + 4u * l->index, kUnusedEntry);
    qtBufferRelease(vol->cache, &data);
    if (l->index > 0) {
      st = qtResizeReadChild(h, level, static_cast<uint16_t>(l->index - 1));
    }
  }
  return st != ERR_NONE ? qtInodeHalfDone(h, st) : ERR_NONE;
}

static CoreStatus qtInodeShrinkIndirect(InodeHandle* h, uint32_t target);

// Shrinks through the nodes of a level towards target (a multiple of B):
// the "INDI" blocks of the middle level, never below the start of the
// current "DBLI" block's range or of the inode's, or the "DBLI" blocks of
// the top level, never below L2. Each node emptied is freed; the depth is
// lowered when the size comes back to the level's unit (L1 or L2).
static CoreStatus qtInodeShrinkNodes(InodeHandle* h, uint32_t level, uint32_t target) {
  VolumeObject* vol = h->volume;
  const bool indi = level == kLevelMiddle;
  const uint32_t unit = indi ? vol->limit1 : vol->limit2;
  const bool deep = h->record.size > vol->limit2;
  TreeLevel* l = &h->level[level];
  CoreStatus st = ERR_NONE;
  // The node of the last block, read again when the walk names another.
  const uint16_t last = static_cast<uint16_t>(indi ? (h->record.size - 1) / unit % vol->indirectEntries
                                                   : (h->record.size - 1) / unit);
  if (l->index != last) {
    l->parent = indi && deep ? kParentTop : kParentInode;
    for (uint32_t below = level + 1; below < kLevelCount; ++below) {
      h->level[below].index = kLevelIndexNone;
    }
    st = qtResizeReadChild(h, level, last);
  }
  if (st == ERR_NONE && !indi) {
    st = qtInodeBranch(h);
  }
  target = std::max(target, indi && !deep ? unit : vol->limit2);
  uint32_t chunk = qtResizeLastUnit(h->record.size, unit);
  while (st == ERR_NONE && h->record.size > target) {
    chunk = std::max(chunk, target);
    // A node that goes entirely has its entry cleared in its parent.
    if (indi && chunk % unit == 0) {
      st = qtTreeBranchParent(h, level);
    }
    if (st == ERR_NONE) {
      st = indi ? qtLeafTrim(h, chunk) : qtInodeShrinkIndirect(h, chunk);
    }
    if (st == ERR_NONE && h->record.size % unit == 0) {
      st = qtResizeFreeChild(h, level);
      if (st != ERR_NONE) {
        return st;
      }
    }
    chunk -= unit;
  }
  if (st == ERR_NONE && h->record.size == unit) {
    st = qtInodeLowerDepth(h, indi ? kSigIndi : kSigDbli);
  }
  qtResizeForget(l);
  return st;
}

// Shrinks through the "INDI" level, lowering the depth to 1 at L1.
static CoreStatus qtInodeShrinkIndirect(InodeHandle* h, uint32_t target) {
  return qtInodeShrinkNodes(h, kLevelMiddle, target);
}

// Shrinks through the "DBLI" level, lowering the depth to 2 at L2.
static CoreStatus qtInodeShrinkDoubleIndirect(InodeHandle* h, uint32_t target) {
  return qtInodeShrinkNodes(h, kLevelTop, target);
}

// The shrinking itself, from a size rounded up to a block (unless inline).
// The first failure stops it, the size where it got to.
static CoreStatus qtResizeShrink(InodeHandle* h, uint32_t newSize) {
  VolumeObject* vol = h->volume;
  if (qtInodeDepth(h) == 0) {
    h->record.size = newSize;
    return ERR_NONE;
  }
  h->record.size = qtResizeRoundUp(vol, h->record.size);
  const uint32_t t = qtResizeRoundUp(vol, newSize);
  CoreStatus st = ERR_NONE;
  if (h->record.size > t && h->record.size > vol->limit2) {
    st = qtInodeShrinkDoubleIndirect(h, t);
  }
  if (st == ERR_NONE && h->record.size > t && h->record.size > vol->limit1) {
    st = qtInodeShrinkIndirect(h, t);
  }
  if (st == ERR_NONE && h->record.size > t && h->record.size > vol->blockSize) {
    st = qtLeafTrim(h, t);
  }
  if (st == ERR_NONE && h->record.size >= newSize && newSize <= vol->inlineCapacity) {
    st = qtInodeLowerToInline(h);
  }
  if (st == ERR_NONE) {
    h->record.size = newSize;
  }
  return st;
}

CoreStatus qtInodeTruncate(InodeHandle* h, uint32_t newSize) {
  const uint32_t oldSize = h->record.size;
  if (newSize > oldSize) {
    return ERR_INVALID_PARAMETER;
  }
  if (newSize == oldSize) {
    return ERR_NONE;
  }
  const uint32_t savedPosition = h->position;
  CoreStatus st = qtResizeStart(h, savedPosition);
  if (st != ERR_NONE) {
    return st;
  }
  const CoreStatus shrink = qtResizeShrink(h, newSize);
  h->record.size = std::min(h->record.size, oldSize);
  st = qtInodeWriteBack(h, 1);
  h->walkFlags = 0;
  h->position = savedPosition;
  return st != ERR_NONE ? qtInodeHalfDone(h, st) : shrink;
}
