// Inode depth changes (see qtdepth.h).
#include "core/qtdepth.h"

#include <cstring>

#include "core/qtalloc.h"
#include "core/qtcache.h"
#include "core/qtdisk.h"
#include "core/qtimapc.h"
#include "core/qtinode.h"
#include "core/qtvolume.h"

// Entries of a fresh inode block: entry 0 names first, the others unused.
static void qtDepthFillEntries(const VolumeObject* vol, uint8_t* data, uint32_t first) {
  std::memset(data + kInodeHeaderBytes, 0xFF, vol->blockSize - kInodeHeaderBytes);
  qtStore32(data, kInodeHeaderBytes, first);
}

static void qtDepthSet(InodeHandle* h, uint32_t depth) {
  qtInodeSetBits(&h->record.flags, static_cast<uint16_t>(depth), kInodeDepthMask);
}

// After a depth change that failed before anything could not be undone:
// the handle as it was, its header written back to its old block. A failed
// undo (the volume already in its error state, or this write-back) leaves
// the handle unlike the disk: the valid mark goes.
static CoreStatus qtDepthRestore(InodeHandle* h, const InodeHandle& before, CoreStatus cause) {
  *h = before;
  const CoreStatus undo = qtInodeWriteBack(h, 0);
  cause = qtBlockUndoStatus(h->volume, cause, undo);
  if (h->volume->errorState != 0) {
    h->validMark = 0;
  }
  return cause;
}

// Undoes the move of the inode's map entry from old to fresh and the
// allocation of fresh, after a step failed with cause.
static CoreStatus qtDepthUndoMove(InodeHandle* h, uint32_t old, uint32_t fresh, CoreStatus cause) {
  VolumeObject* vol = h->volume;
  const CoreStatus set = qtImapSet(vol->imapCache, h->number, fresh, old, 0);
  const CoreStatus freed = qtBlockFree(vol, fresh, 1);
  return qtBlockUndoStatus(vol, cause, set != ERR_NONE ? set : freed);
}

// An empty inode: a new data block D becomes entry 0; the inode keeps its
// block, written whole.
static CoreStatus qtDepthRaiseEmpty(InodeHandle* h, uint32_t* block0) {
  VolumeObject* vol = h->volume;
  uint32_t d = 0;
  CoreStatus st = qtBlockAllocOne(vol, &d, kAllocData);
  if (st != ERR_NONE) {
    return st;
  }
  uint8_t* data = nullptr;
  st = qtBufferGet(vol->cache, h->inodeBlock, kBufferWrite, 0, &data);
  if (st != ERR_NONE) {
    return qtBlockUndoStatus(vol, st, qtBlockFree(vol, d, 1));
  }
  qtDepthFillEntries(vol, data, d);
  h->record.size = vol->blockSize;
  qtInodeStoreHeader(h, data, 0);
  qtBufferRelease(vol->cache, &data);
  *block0 = d;
  return ERR_NONE;
}

// Inline bytes: the inode block O becomes data block 0 (its bytes moved down
// by 64) and the inode moves to a new metadata block N whose entry 0 is O.
static CoreStatus qtDepthRaiseInline(InodeHandle* h, uint32_t* block0) {
  VolumeObject* vol = h->volume;
  const uint32_t b = vol->blockSize;
  const uint32_t o = h->inodeBlock;
  uint32_t n = 0;
  CoreStatus st = qtBlockAllocOne(vol, &n, kAllocMetadata);
  if (st != ERR_NONE) {
    return st;
  }
  st = qtImapSet(vol->imapCache, h->number, o, n, 0);
  if (st != ERR_NONE) {
    return qtBlockUndoStatus(vol, st, qtBlockFree(vol, n, 1));
  }
  uint8_t* data = nullptr;
  st = qtBufferGet(vol->cache, n, kBufferWrite, 0, &data);
  if (st != ERR_NONE) {
    return qtDepthUndoMove(h, o, n, st);
  }
  qtDepthFillEntries(vol, data, o);
  h->record.size = b;
  qtInodeStoreHeader(h, data, 0);
  qtBufferRelease(vol->cache, &data);
  st = qtTreeGetBlock(vol, o, kBufferWrite, 1, kSigInod, h->number, &data);
  if (st != ERR_NONE) {
    return qtDepthUndoMove(h, o, n, st);
  }
  // The moves overlap: memmove, not memcpy.
  std::memmove(data, data + kInodeHeaderBytes, b - kInodeHeaderBytes);
  qtBufferRelease(vol->cache, &data);
  h->inodeBlock = n;
  *block0 = o;
  return ERR_NONE;
}

CoreStatus qtInodeRaiseToDirect(InodeHandle* h) {
  const InodeHandle before = *h;
  qtDepthSet(h, 1);
  uint32_t block0 = 0;
  const CoreStatus st = h->record.size == 0 ? qtDepthRaiseEmpty(h, &block0) : qtDepthRaiseInline(h, &block0);
  if (st != ERR_NONE) {
    return qtDepthRestore(h, before, st);
  }
  qtInodeWireLevels(h);
  TreeLevel* leaf = &h->level[kLevelLeaf];
  leaf->index = 0;
  leaf->childNumber = 0;
  leaf->childBlock = block0;
  leaf->childWritable = 1;
  h->inodeWritable = 1;
  h->currentBlock = block0;
  h->currentOffset = 0;
  h->mappedPosition = 0;
  h->walkFlags = kWalkValid;
  return ERR_NONE;
}

// Writes the new inode block N: the header of the deeper inode, entry 0 = k.
static CoreStatus qtDepthWriteRaisedInode(InodeHandle* h, uint32_t n, uint32_t k) {
  VolumeObject* vol = h->volume;
  uint8_t* data = nullptr;
  const CoreStatus st = qtBufferGet(vol->cache, n, kBufferWrite, 0, &data);
  if (st != ERR_NONE) {
    return st;
  }
  qtDepthFillEntries(vol, data, k);
  qtInodeStoreHeader(h, data, 0);
  qtBufferRelease(vol->cache, &data);
  return ERR_NONE;
}

// Turns block o, the inode's block until now, into node k: an indirect
// header over its first 64 bytes, its entries unchanged.
static CoreStatus qtDepthMakeNode(InodeHandle* h, uint32_t o, uint32_t k, uint32_t signature) {
  VolumeObject* vol = h->volume;
  uint8_t* data = nullptr;
  const CoreStatus st = qtTreeGetBlock(vol, o, kBufferWrite, 1, kSigInod, h->number, &data);
  if (st != ERR_NONE) {
    return st;
  }
  IndirectRecord node{};
  node.buffer = data;
  node.signature = signature;
  node.number = k;
  qtIndirectStore(&node);
  qtBufferRelease(vol->cache, &data);
  return ERR_NONE;
}

CoreStatus qtInodeRaiseDepth(InodeHandle* h, uint32_t signature) {
  VolumeObject* vol = h->volume;
  ImapCache* imap = vol->imapCache;
  const InodeHandle before = *h;
  const uint32_t o = h->inodeBlock;
  qtDepthSet(h, qtInodeDepth(h) + 1);
  uint32_t value = o;
  uint32_t k = 0;
  CoreStatus st = qtImapAlloc(imap, &value, &k, 0);
  if (st != ERR_NONE) {
    return qtDepthRestore(h, before, st);
  }
  uint32_t n = 0;
  st = qtBlockAllocOne(vol, &n, kAllocMetadata);
  const bool allocated = st == ERR_NONE;
  if (st == ERR_NONE) {
    st = qtDepthWriteRaisedInode(h, n, k);
  }
  bool moved = false;
  if (st == ERR_NONE) {
    st = qtImapSet(imap, h->number, o, n, 0);
    moved = st == ERR_NONE;
  }
  if (st == ERR_NONE) {
    st = qtDepthMakeNode(h, o, k, signature);
  }
  if (st != ERR_NONE) {
    // The old header back first, then the undo in reverse order; K's block
    // is the inode's and stays.
    st = qtDepthRestore(h, before, st);
    const CoreStatus set = moved ? qtImapSet(imap, h->number, n, o, 0) : ERR_NONE;
    const CoreStatus freed = allocated ? qtBlockFree(vol, n, 1) : ERR_NONE;
    const CoreStatus number = qtImapFree(imap, k, o, 0);
    const CoreStatus undo = set != ERR_NONE ? set : freed != ERR_NONE ? freed : number;
    st = qtBlockUndoStatus(vol, st, undo);
    if (vol->errorState != 0) {
      h->validMark = 0;
    }
    return st;
  }
  qtInodeWireLevels(h);
  TreeLevel* node = &h->level[signature == kSigDbli ? kLevelTop : kLevelMiddle];
  node->index = 0;
  node->childNumber = k;
  node->childBlock = o;
  node->childWritable = 1;
  h->inodeBlock = n;
  h->inodeWritable = 1;
  return ERR_NONE;
}

// Lowering step 6: the inode header over the node's first 64 bytes.
static CoreStatus qtDepthHeaderOverNode(InodeHandle* h, uint32_t p, uint32_t k, uint32_t signature) {
  VolumeObject* vol = h->volume;
  uint8_t* data = nullptr;
  const CoreStatus st = qtTreeGetBlock(vol, p, kBufferWrite, 1, signature, k, &data);
  if (st != ERR_NONE) {
    return st;
  }
  qtInodeStoreHeader(h, data, 0);
  qtBufferRelease(vol->cache, &data);
  return ERR_NONE;
}

// Lowering steps 2 and 3: the node K named by entry 0 and its block P, made
// writable, become the inode's map entry. Nothing else has changed when
// this fails.
static CoreStatus qtDepthTakeNode(InodeHandle* h, uint32_t* k, uint32_t* p) {
  VolumeObject* vol = h->volume;
  uint32_t writable = 0;
  CoreStatus st = qtNodeReadEntry(vol, h->number, &h->inodeBlock, &h->inodeWritable, 0, kSigInod, k);
  if (st == ERR_NONE) {
    st = qtNodeLookup(vol, *k, p, &writable);
  }
  if (st == ERR_NONE && writable == 0) {
    st = qtImapBranch(vol->imapCache, *k, *p, p);
  }
  if (st == ERR_NONE) {
    st = qtImapSet(vol->imapCache, h->number, h->inodeBlock, *p, 0);
  }
  return st;
}

CoreStatus qtInodeLowerDepth(InodeHandle* h, uint32_t signature) {
  VolumeObject* vol = h->volume;
  const uint32_t depth = qtInodeDepth(h);
  uint32_t k = 0;
  uint32_t p = 0;
  // Every failure leaves the inode's size at a limit with a depth that does
  // not hold it, or the tree half moved: the error state keeps it from ever
  // being committed.
  CoreStatus st = qtDepthTakeNode(h, &k, &p);
  if (st != ERR_NONE) {
    vol->errorState = 1;
    return st;
  }
  const uint32_t old = h->inodeBlock;
  st = qtImapFree(vol->imapCache, k, p, 0);
  if (st != ERR_NONE) {
    const CoreStatus undo = qtImapSet(vol->imapCache, h->number, p, old, 0);
    const CoreStatus written = undo == ERR_NONE ? qtInodeWriteBack(h, 0) : undo;
    if (written != ERR_NONE) {
      h->validMark = 0;
    }
    vol->errorState = 1;
    return st;
  }
  qtDepthSet(h, depth - 1);
  const CoreStatus freed = qtBlockFree(vol, old, 1);
  st = qtDepthHeaderOverNode(h, p, k, signature);
  if (st != ERR_NONE) {
    h->validMark = 0;
  }
  st = st != ERR_NONE ? st : freed;
  if (st != ERR_NONE) {
    vol->errorState = 1;
  }
  qtInodeWireLevels(h);
  h->walkFlags = 0;
  h->inodeBlock = p;
  h->inodeWritable = 1;
  return st;
}

// Lowering steps 4 to 7 of an inode with data: block 0 (branched as
// metadata) becomes the inode block, its first B - 64 bytes behind the
// header. *p is the new inode block; nothing is changed on failure.
static CoreStatus qtDepthMoveBlock0(InodeHandle* h, uint32_t block0, uint32_t* p) {
  VolumeObject* vol = h->volume;
  const uint32_t b = vol->blockSize;
  const uint32_t old = h->inodeBlock;
  CoreStatus st = qtBlockBranch(vol, block0, p, kAllocMetadata, 1);
  if (st != ERR_NONE) {
    return st;
  }
  st = qtImapSet(vol->imapCache, h->number, old, *p, 0);
  uint8_t* data = nullptr;
  if (st == ERR_NONE) {
    st = qtBufferGet(vol->cache, *p, kBufferWrite, 1, &data);
    if (st != ERR_NONE) {
      st = qtBlockUndoStatus(vol, st, qtImapSet(vol->imapCache, h->number, *p, old, 0));
    }
  }
  if (st != ERR_NONE) {
    // Only a branch that produced a new block has anything to undo: a block
    // already of this transaction is still the file's block 0.
    return *p != block0 ? qtBlockUndoStatus(vol, st, qtBlockBranchUndo(vol, block0, *p)) : st;
  }
  std::memmove(data + kInodeHeaderBytes, data, b - kInodeHeaderBytes);
  if (h->record.size > vol->inlineCapacity) {
    h->record.size = vol->inlineCapacity;
  }
  qtInodeStoreHeader(h, data, 0);
  qtBufferRelease(vol->cache, &data);
  return ERR_NONE;
}

CoreStatus qtInodeLowerToInline(InodeHandle* h) {
  VolumeObject* vol = h->volume;
  const InodeHandle before = *h;
  qtDepthSet(h, 0);
  if (h->record.size == 0) {
    // The tree holds no block any more: the header is the whole change. If
    // it cannot be stored, the depth on disk disagrees with the size.
    const CoreStatus st = qtInodeWriteBack(h, 0);
    if (st != ERR_NONE) {
      vol->errorState = 1;
      return st;
    }
    h->currentBlock = h->inodeBlock;
  } else {
    const TreeLevel& leaf = h->level[kLevelLeaf];
    uint32_t block0 = leaf.childBlock;
    CoreStatus st = ERR_NONE;
    if ((h->walkFlags & kWalkValid) == 0 || leaf.index != 0) {
      uint32_t writable = h->inodeWritable;
      st = qtNodeReadEntry(vol, h->number, &h->inodeBlock, &writable, 0, kSigInod, &block0);
    }
    const uint32_t old = h->inodeBlock;
    uint32_t p = 0;
    if (st == ERR_NONE) {
      st = qtDepthMoveBlock0(h, block0, &p);
    }
    if (st != ERR_NONE) {
      return qtDepthRestore(h, before, st);
    }
    h->inodeBlock = p;
    h->inodeWritable = 1;
    h->currentBlock = p;
    st = qtBlockFree(vol, old, 1);
    if (st != ERR_NONE) {
      vol->errorState = 1;
      h->walkFlags = 0;
      return st;
    }
  }
  h->mappedPosition = 0;
  h->currentOffset = kInodeHeaderBytes;
  h->walkFlags = kWalkValid;
  return ERR_NONE;
}
