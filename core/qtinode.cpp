// The inode block tree (see qtinode.h).
#include "core/qtinode.h"

#include <algorithm>

#include "common/vslassert.h"
#include "core/qtalloc.h"
#include "core/qtcache.h"
#include "core/qtdisk.h"
#include "core/qtimapc.h"
#include "core/qtvolume.h"

// Maps positions in an inode to blocks, and relocates those blocks before they are changed. Below
// the inode block hangs a tree of up to three levels, and the handle remembers the last walk
// through it, so qtInodeSeek and qtInodeMapRun read again only what a new position changes. Inode
// and indirect blocks are named by number and located through the inode-map cache, while data
// blocks are named directly. qtInodeSeekForWrite builds on a seek: it branches the data block and,
// if that moved, updates the parent's entry. A failed walk clears walkFlags, which makes the next
// one start from the inode.
static constexpr const char* kModule = "qtinode";
static constexpr uint32_t kAssertRunMaximum = 4882;
static constexpr uint32_t kAssertRunAligned = 4883;
static constexpr uint32_t kAssertRunWholeBlock = 4905;
static constexpr uint32_t kAssertRunDepth = 4950;

uint32_t qtInodeDepth(const InodeHandle* h) {
  return h->record.flags & kInodeDepthMask;
}

// The highest level in use hangs below the inode and each further one below its predecessor.
// Levels the depth does not use keep their old parent and are not visited.
void qtInodeWireLevels(InodeHandle* h) {
  const uint32_t depth = qtInodeDepth(h);
  TreeLevel* l = h->level;
  if (depth == 3) {
    l[kLevelTop].parent = kParentInode;
    l[kLevelMiddle].parent = kParentTop;
    l[kLevelLeaf].parent = kParentMiddle;
  } else if (depth == 2) {
    l[kLevelMiddle].parent = kParentInode;
    l[kLevelLeaf].parent = kParentMiddle;
  } else if (depth == 1) {
    l[kLevelLeaf].parent = kParentInode;
  }
}

// A node's number, block and flag are stored as the child of the level above, or in the handle for
// the inode itself. The result points at those fields, so writing through it updates the walk.
// kParentTop and kParentMiddle serve as indexes into h->level here.
TreeNodeRef qtTreeParent(InodeHandle* h, uint32_t level) {
  const uint32_t parent = h->level[level].parent;
  if (parent == kParentTop || parent == kParentMiddle) {
    TreeLevel* above = &h->level[parent];
    return TreeNodeRef{&above->childNumber, &above->childBlock, &above->childWritable};
  }
  return TreeNodeRef{&h->number, &h->inodeBlock, &h->inodeWritable};
}

// The signature follows from what the node's entries name, not from the depth: a node reached
// through the middle level lists data blocks and carries kSigIndi at depth 2 and depth 3 alike.
uint32_t qtTreeParentSignature(const InodeHandle* h, uint32_t level) {
  switch (h->level[level].parent) {
    case kParentTop:
      return kSigDbli;
    case kParentMiddle:
      return kSigIndi;
    default:
      return kSigInod;
  }
}

CoreStatus qtTreeBranchParent(InodeHandle* h, uint32_t level) {
  if (h->level[level].parent == kParentInode) {
    return qtInodeBranch(h);
  }
  const TreeNodeRef p = qtTreeParent(h, level);
  if (*p.writable != 0) {
    return ERR_NONE;
  }
  uint32_t fresh = 0;
  // The entry above this node needs no change when the node moves, because it holds the node's
  // number and the inode map takes the new block. A relocation therefore does not spread up the
  // tree.
  const CoreStatus st = qtImapBranch(h->volume->imapCache, *p.number, *p.block, &fresh);
  if (st == ERR_NONE) {
    *p.block = fresh;
    *p.writable = 1;
  }
  return st;
}

CoreStatus qtTreeGetBlock(VolumeObject* vol, uint32_t block, uint32_t mode, uint32_t readFlag,
                          uint32_t signature, uint32_t number, uint8_t** data) {
  const CoreStatus st = qtBufferGet(vol->cache, block, mode, readFlag, data);
  // Without a read the buffer holds nothing to check yet, and a signature of 0 asks for no check.
  if (st != ERR_NONE || readFlag == 0 || signature == 0) {
    return st;
  }
  // Signature and number lie at bytes 0 and 4 in inode and indirect blocks alike, so one test
  // serves both. On a mismatch the buffer is released, and the caller has one to release only
  // after ERR_NONE.
  if (qtLoad32(*data, kIndirectSignature) != signature || qtLoad32(*data, kIndirectNumber) != number) {
    qtBufferRelease(vol->cache, data);
    return ERR_CORRUPT;
  }
  return ERR_NONE;
}

// The number comes from inside a tree, so one the map does not know means a damaged tree rather
// than a bad request. qtInodeGetBuffer, whose number comes from its caller, uses qtImapLookup
// directly and keeps those statuses.
CoreStatus qtNodeLookup(VolumeObject* vol, uint32_t number, uint32_t* block, uint32_t* writable) {
  const CoreStatus st = qtImapLookup(vol->imapCache, number, block, writable);
  return st == ERR_END_OF_FILE || st == ERR_BAD_HANDLE ? ERR_CORRUPT : st;
}

void qtInodeStoreHeader(InodeHandle* h, uint8_t* data, uint32_t touch) {
  h->record.buffer = data;
  h->record.data = data + kInodeHeaderBytes;
  qtInodeStore(&h->record, touch);
  // The caller releases the buffer after this, so the record must not keep pointers into it.
  h->record.buffer = nullptr;
  h->record.data = nullptr;
}

// Hands status back unchanged, so a caller can put the volume into its error state, unmark the
// handle and return in one statement.
CoreStatus qtInodeHalfDone(InodeHandle* h, CoreStatus status) {
  h->volume->errorState = 1;
  h->validMark = 0;
  return status;
}

CoreStatus qtInodeCheckBlock(const VolumeObject* vol, uint32_t number, const uint8_t* data) {
  if (qtInodeIsValid(data) == 0) {
    return ERR_UNUSABLE;
  }
  const uint32_t size = qtLoad32(data, kInodeSize);
  const uint16_t flags = qtLoad16(data, kInodeFlags);
  // The depth is computed anew from the size and must equal the flag bits, because a walk picks
  // its levels by those bits alone. Link count 0 passes only for number 1, and a directory's size
  // must be a multiple of 16: 48 passes, 40 does not.
  const uint32_t depth = qtInodeDepthFor(size, vol->inlineCapacity, vol->limit1, vol->limit2);
  const bool linked = qtLoad16(data, kInodeLinkCount) != 0 || number == 1;
  const bool directoryOk = (flags & kInodeDirectory) == 0 || size % 16 == 0;
  if (qtLoad32(data, kInodeNumber) != number || size > vol->limit3 || (flags & kInodeDepthMask) != depth ||
      !linked || !directoryOk) {
    return ERR_CORRUPT;
  }
  return ERR_NONE;
}

CoreStatus qtNodeReadEntry(VolumeObject* vol, uint32_t number, uint32_t* block, uint32_t* writable,
                           uint32_t index, uint32_t signature, uint32_t* entry) {
  // The entry is read at byte 64 + 4 x index (index 3 at byte 76), so a larger index would read
  // past the node's entries.
  if (index >= vol->inodeEntries) {
    return ERR_CORRUPT;
  }
  // In a walk, block and writable point into the handle. Refreshing them from the map on each read
  // finds a node that has moved since the last walk.
  CoreStatus st = qtNodeLookup(vol, number, block, writable);
  uint8_t* data = nullptr;
  if (st == ERR_NONE) {
    st = qtTreeGetBlock(vol, *block, kBufferRead, 1, signature, number, &data);
  }
  if (st != ERR_NONE) {
    return st;
  }
  *entry = qtLoad32(data, kInodeHeaderBytes + 4 * index);
  qtBufferRelease(vol->cache, &data);
  return ERR_NONE;
}

// The index a position has at a level.
static uint16_t qtInodeIndexAt(const VolumeObject* vol, uint32_t position, uint32_t level) {
  // For example, with 1024-byte blocks of 240 entries, limit1 is 245760. Position 500000 then has
  // middle index 2, which leaves 8480 bytes, and leaf index 8480 / 1024 = 8.
  switch (level) {
    case kLevelTop:
      return static_cast<uint16_t>(position / vol->limit2);
    case kLevelMiddle:
      return static_cast<uint16_t>(position % vol->limit2 / vol->limit1);
    default:
      return static_cast<uint16_t>(position % vol->limit1 / vol->blockSize);
  }
}

// The highest level a depth uses.
static uint32_t qtInodeTopLevel(uint32_t depth) {
  return depth == 3 ? kLevelTop : depth == 2 ? kLevelMiddle : kLevelLeaf;
}

// Reads the child at index of a level from its parent. A data-block entry
// must name a block the file may own.
static CoreStatus qtInodeReadLevel(InodeHandle* h, uint32_t level, uint16_t index) {
  VolumeObject* vol = h->volume;
  const TreeNodeRef p = qtTreeParent(h, level);
  uint32_t entry = 0;
  const CoreStatus st =
      qtNodeReadEntry(vol, *p.number, p.block, p.writable, index, qtTreeParentSignature(h, level), &entry);
  if (st != ERR_NONE) {
    return st;
  }
  TreeLevel* l = &h->level[level];
  if (level == kLevelLeaf) {
    if (qtBlockIsUsable(vol, entry) == 0) {
      return ERR_CORRUPT;
    }
    l->childNumber = 0;
    l->childBlock = entry;
    // Data blocks have no inode-map entry to take a flag from. Starting at 0 makes
    // qtInodeSeekForWrite ask qtBlockBranch.
    l->childWritable = 0;
  } else {
    // The child's block and flag are refreshed when the next level reads
    // through it.
    l->childNumber = entry;
  }
  l->index = index;
  return ERR_NONE;
}

// Brings the levels from the top down to lastLevel in line with position:
// a level is read again when the walk is invalid, a level above it was read
// again, or its index differs.
static CoreStatus qtInodeWalkLevels(InodeHandle* h, uint32_t position, uint32_t lastLevel) {
  qtInodeWireLevels(h);
  bool reread = (h->walkFlags & kWalkValid) == 0;
  // At depth 1 the leaf is the only level, so a call with kLevelMiddle as lastLevel reads nothing.
  for (uint32_t level = qtInodeTopLevel(qtInodeDepth(h)); level <= lastLevel; ++level) {
    const uint16_t index = qtInodeIndexAt(h->volume, position, level);
    if (reread || h->level[level].index != index) {
      const CoreStatus st = qtInodeReadLevel(h, level, index);
      if (st != ERR_NONE) {
        return st;
      }
      // Everything below must be read again even where the index is equal: leaf index 8 under
      // middle index 2 and under middle index 3 are entries of different nodes.
      reread = true;
    }
  }
  return ERR_NONE;
}

CoreStatus qtInodeSeek(InodeHandle* h) {
  const uint32_t position = h->position;
  if ((h->walkFlags & kWalkValid) != 0 && position == h->mappedPosition) {
    return ERR_NONE;
  }
  // Position 0 passes even when the size is 0, and at depth 0 it maps to byte 64 of the inode
  // block. Any other position equal to the size is already past the end.
  if (position != 0 && position >= h->record.size) {
    return ERR_END_OF_FILE;
  }
  if (qtInodeDepth(h) == 0) {
    h->currentBlock = h->inodeBlock;
    h->currentOffset = position + kInodeHeaderBytes;
  } else {
    const CoreStatus st = qtInodeWalkLevels(h, position, kLevelLeaf);
    if (st != ERR_NONE) {
      // Some levels may already describe the new position and others the old one, so none may be
      // reused.
      h->walkFlags = 0;
      return st;
    }
    h->currentBlock = h->level[kLevelLeaf].childBlock;
    h->currentOffset = position % h->volume->blockSize;
  }
  h->mappedPosition = position;
  h->walkFlags = kWalkValid;
  return ERR_NONE;
}

CoreStatus qtInodeBranch(InodeHandle* h) {
  if (h->inodeWritable != 0) {
    return ERR_NONE;
  }
  uint32_t fresh = 0;
  const CoreStatus st = qtImapBranch(h->volume->imapCache, h->number, h->inodeBlock, &fresh);
  if (st != ERR_NONE) {
    return st;
  }
  h->inodeBlock = fresh;
  // At depth 0 the data lies in the inode block itself, so the current block moves with it. At
  // other depths it names a data block, which stays.
  if (qtInodeDepth(h) == 0) {
    h->currentBlock = fresh;
  }
  h->inodeWritable = 1;
  return ERR_NONE;
}

// Stores block in entry index of the leaf level's parent (made writable
// first).
static CoreStatus qtInodeSetLeafEntry(InodeHandle* h, uint16_t index, uint32_t block) {
  // Must come before the buffer is fetched: it updates the parent's block in the handle, so the
  // entry is written into the relocated block and not into the one it replaces.
  CoreStatus st = qtTreeBranchParent(h, kLevelLeaf);
  if (st != ERR_NONE) {
    return st;
  }
  const TreeNodeRef p = qtTreeParent(h, kLevelLeaf);
  uint8_t* data = nullptr;
  st = qtTreeGetBlock(h->volume, *p.block, kBufferWrite, 1, qtTreeParentSignature(h, kLevelLeaf), *p.number,
                      &data);
  if (st != ERR_NONE) {
    return st;
  }
  qtStore32(data, kInodeHeaderBytes + 4u * index, block);
  qtBufferRelease(h->volume->cache, &data);
  return ERR_NONE;
}

CoreStatus qtInodeSeekForWrite(InodeHandle* h, uint32_t keep) {
  CoreStatus st = qtInodeSeek(h);
  if (st != ERR_NONE) {
    return st;
  }
  if (qtInodeDepth(h) == 0) {
    st = qtInodeBranch(h);
    h->currentBlock = h->inodeBlock;
    return st;
  }
  TreeLevel* leaf = &h->level[kLevelLeaf];
  if (leaf->childWritable != 0) {
    h->currentBlock = leaf->childBlock;
    return ERR_NONE;
  }
  VolumeObject* vol = h->volume;
  const uint32_t old = leaf->childBlock;
  uint32_t fresh = 0;
  st = qtBlockBranch(vol, old, &fresh, kAllocData, keep != 0 ? 1u : 0u);
  if (st != ERR_NONE) {
    return st;
  }
  // A block handed back in place is already named by its parent, so only a moved one needs a new
  // entry.
  if (fresh != old) {
    st = qtInodeSetLeafEntry(h, leaf->index, fresh);
    if (st != ERR_NONE) {
      // qtInodeSetLeafEntry fails only before it stores, so the parent still names old. The
      // relocation is undone, and the handle, updated only below, still describes old as well.
      return qtBlockUndoStatus(vol, st, qtBlockBranchUndo(vol, old, fresh));
    }
  }
  leaf->childBlock = fresh;
  leaf->childWritable = 1;
  h->currentBlock = fresh;
  return ERR_NONE;
}

// Worked out from the position alone, without a seek or a range check. With 1024-byte blocks,
// position 2500 gives 2500 - 2048 = 452; at depth 0, position 100 gives 164.
CoreStatus qtInodeBlockOffset(const InodeHandle* h, uint32_t* offset) {
  *offset = qtInodeDepth(h) == 0 ? h->position + kInodeHeaderBytes : h->position % h->volume->blockSize;
  return ERR_NONE;
}

namespace {

// The run being gathered by qtInodeMapRun.
struct InodeRun {
  uint32_t first;
  uint32_t count;
  uint32_t maximum;
  uint32_t next;  // the position of the next block wanted
};

}  // namespace

// Takes entries of the leaf for run->next onwards while they continue the
// run. *ended when an entry broke it. The walk follows each entry taken.
static CoreStatus qtInodeRunLeaf(InodeHandle* h, InodeRun* run, bool* ended) {
  VolumeObject* vol = h->volume;
  const TreeNodeRef p = qtTreeParent(h, kLevelLeaf);
  // As a node read does: the leaf's block and flag come fresh from the map.
  CoreStatus st = qtNodeLookup(vol, *p.number, p.block, p.writable);
  uint8_t* data = nullptr;
  if (st == ERR_NONE) {
    st = qtTreeGetBlock(vol, *p.block, kBufferRead, 1, qtTreeParentSignature(h, kLevelLeaf), *p.number, &data);
  }
  if (st != ERR_NONE) {
    return st;
  }
  TreeLevel* leaf = &h->level[kLevelLeaf];
  uint32_t c = qtInodeIndexAt(vol, run->next, kLevelLeaf);
  CoreStatus result = ERR_NONE;
  *ended = false;
  // Reaching the leaf's last entry leaves *ended false, which tells qtInodeRunGather to go on with
  // the next leaf.
  while (run->count < run->maximum && c < vol->inodeEntries) {
    const uint32_t entry = qtLoad32(data, kInodeHeaderBytes + 4 * c);
    if (qtBlockIsUsable(vol, entry) == 0) {
      result = ERR_CORRUPT;
      break;
    }
    // Blocks must follow one another: with first 700 and count 3, only 703 continues the run.
    // Usability is tested before this, so an unusable entry fails the call instead of just ending
    // the run.
    if (run->count > 0 && entry != run->first + run->count) {
      *ended = true;
      break;
    }
    if (run->count == 0) {
      run->first = entry;
    }
    run->count++;
    // The handle advances only for an entry that was taken, so a block that breaks the run does
    // not show up in the walk.
    leaf->index = static_cast<uint16_t>(c);
    leaf->childBlock = entry;
    leaf->childWritable = 0;
    h->mappedPosition = run->next;
    run->next += vol->blockSize;
    ++c;
  }
  qtBufferRelease(vol->cache, &data);
  return result;
}

// Gathers the run leaf by leaf. Before the walk moves to another leaf its
// upper levels are kept, so that a run ending at that leaf's first entry
// leaves the walk describing its last block with the levels above it.
static CoreStatus qtInodeRunGather(InodeHandle* h, InodeRun* run) {
  while (run->count < run->maximum) {
    const TreeLevel top = h->level[kLevelTop];
    const TreeLevel middle = h->level[kLevelMiddle];
    const uint32_t taken = run->count;
    // Stops above the leaf, because qtInodeRunLeaf takes many entries from one buffer instead of
    // fetching the node for each block.
    CoreStatus st = qtInodeWalkLevels(h, run->next, kLevelMiddle);
    bool ended = false;
    if (st == ERR_NONE) {
      st = qtInodeRunLeaf(h, run, &ended);
    }
    if (st != ERR_NONE) {
      return st;
    }
    // The count is at least 1 here, since an empty run accepts whichever usable entry comes first.
    if (run->count == taken) {
      h->level[kLevelTop] = top;
      h->level[kLevelMiddle] = middle;
    }
    // The levels now describe the last block taken: the next leaf need only
    // read what its position changes.
    h->walkFlags = kWalkValid;
    if (ended) {
      break;
    }
  }
  return ERR_NONE;
}

CoreStatus qtInodeMapRun(InodeHandle* h, uint32_t maximum, uint32_t* first, uint32_t* count) {
  VolumeObject* vol = h->volume;
  const uint32_t b = vol->blockSize;
  VSL_ASSERT(maximum >= 1, kModule, kAssertRunMaximum);
  VSL_ASSERT(h->position % b == 0, kModule, kAssertRunAligned);
  const uint32_t size = h->record.size;
  if (h->position != 0 && h->position >= size) {
    return ERR_END_OF_FILE;
  }
  // Only whole blocks count. With size 2500 and 1024-byte blocks, position 1024 leaves 2 - 1 = 1,
  // while position 2048 leaves 0 and fails the assertion.
  const uint32_t whole = size / b - h->position / b;
  VSL_ASSERT(whole >= 1, kModule, kAssertRunWholeBlock);
  InodeRun run{0xFFFFFFFF, 0, std::min(maximum, whole), h->position};
  VSL_ASSERT(qtInodeDepth(h) >= 1, kModule, kAssertRunDepth);
  // A walk already standing at the position supplies the first block, so gathering starts one
  // block further on. With a maximum of 1, no node is read at all.
  if ((h->walkFlags & kWalkValid) != 0 && h->mappedPosition == h->position) {
    run.first = h->currentBlock;
    run.count = 1;
    run.next += b;
  }
  const CoreStatus st = qtInodeRunGather(h, &run);
  if (st != ERR_NONE) {
    h->walkFlags = 0;
    return st;
  }
  h->walkFlags = kWalkValid;
  // The walk now stands on the run's last block while h->position still names its start. After a
  // longer run, a seek to that position therefore walks again.
  h->currentBlock = h->level[kLevelLeaf].childBlock;
  h->currentOffset = 0;
  *first = run.first;
  *count = run.count;
  return ERR_NONE;
}

CoreStatus qtInodeCreate(VolumeObject* vol, uint16_t flags, uint32_t* number) {
  uint32_t block = 0;
  uint32_t n = 0;
  CoreStatus st = qtImapAlloc(vol->imapCache, &block, &n, 1);
  if (st != ERR_NONE) {
    return st;
  }
  uint8_t* data = nullptr;
  // Nothing is read, since the block is new and qtInodeInit clears all of it.
  st = qtBufferGet(vol->cache, block, kBufferWrite, 0, &data);
  if (st != ERR_NONE) {
    // Gives back both the number and its block, as qtImapAlloc handed out the two together.
    return qtBlockUndoStatus(vol, st, qtImapFree(vol->imapCache, n, block, 1));
  }
  InodeRecord rec{};
  rec.buffer = data;
  qtInodeInit(vol->blockSize, &rec, flags, n);
  qtBufferRelease(vol->cache, &data);
  *number = n;
  return ERR_NONE;
}

CoreStatus qtInodeGetBuffer(VolumeObject* vol, uint32_t number, uint8_t** buffer) {
  *buffer = nullptr;
  // 0xFFFFFFFF is the value of an unused entry, so a number copied from one is refused before the
  // map is asked.
  if (number == 0 || number == 0xFFFFFFFF) {
    return ERR_BAD_HANDLE;
  }
  uint32_t block = 0;
  uint32_t writable = 0;
  CoreStatus st = qtImapLookup(vol->imapCache, number, &block, &writable);
  if (st == ERR_NONE) {
    st = qtBufferGet(vol->cache, block, kBufferRead, 1, buffer);
  }
  if (st != ERR_NONE) {
    return st;
  }
  st = qtInodeCheckBlock(vol, number, *buffer);
  if (st != ERR_NONE) {
    // After success the buffer stays held and the caller must release it; a block that fails the
    // check is released here.
    qtBufferRelease(vol->cache, buffer);
  }
  return st;
}

CoreStatus qtInodeWriteBack(InodeHandle* h, uint32_t touch) {
  VolumeObject* vol = h->volume;
  CoreStatus st = ERR_NONE;
  // A flag of 0 may only mean that this handle did not branch the block itself, so the block's own
  // state is asked before the write is refused.
  if (h->inodeWritable == 0) {
    uint32_t flag = 0;
    st = qtBlockIsWorking(vol, h->inodeBlock, &flag);
    if (st != ERR_NONE) {
      return st;
    }
    h->inodeWritable = flag;
  }
  // A committed inode block is never written in place: a crash before the
  // next commit would show the change in the committed state.
  if (h->inodeWritable == 0) {
    return ERR_CORRUPT;
  }
  uint8_t* data = nullptr;
  // The old content is read because only the 64 header bytes are replaced and the rest of the
  // block must survive.
  st = qtBufferGet(vol->cache, h->inodeBlock, kBufferWrite, 1, &data);
  if (st != ERR_NONE) {
    return st;
  }
  qtInodeStoreHeader(h, data, touch);
  qtBufferRelease(vol->cache, &data);
  return ERR_NONE;
}

CoreStatus qtInodeDropLink(InodeHandle* h) {
  if (h->record.linkCount > 1) {
    // Must precede the write-back, which refuses an inode block that is not writable.
    CoreStatus st = qtInodeBranch(h);
    if (st != ERR_NONE) {
      return st;
    }
    h->record.linkCount--;
    st = qtInodeWriteBack(h, 0);
    if (st != ERR_NONE) {
      // The block still holds the old count, so the handle returns to it.
      h->record.linkCount++;
    }
    return st;
  }
  // The last link takes the number and the inode block with it; the tree below is not walked here.
  // The handle loses its mark only once this has succeeded.
  const CoreStatus st = qtImapFree(h->volume->imapCache, h->number, h->inodeBlock, 1);
  if (st == ERR_NONE) {
    h->validMark = 0;
  }
  return st;
}
