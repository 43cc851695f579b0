// The checker's inode check (see qtchkino.h).
#include "tools/check/qtchkino.h"

#include "common/vslassert.h"
#include "core/qtchkadd.h"
#include "core/qtcore.h"
#include "core/qtdisk.h"
#include "core/qtvolume.h"
#include "tools/check/qtchk.h"

namespace {

// The inode-map numbers that may have no block: the bad-block file and the
// label pseudo-inode.
constexpr uint32_t kBadBlockNumber = 3;
constexpr uint32_t kLabelNumber = 4;

bool ChkMayHaveNoBlock(uint32_t number) { return number == kBadBlockNumber || number == kLabelNumber; }

// The levels of the positions: top, middle, leaf.
constexpr uint32_t kLeafLevel = 2;

// The position level of a node's entries: an inode of depth d keeps its own
// entries at level 3 - d, and each tree level lies one further down.
uint32_t ChkEntryLevel(const CheckContext* context, uint32_t treeLevel) {
  // Depends on depthBase, which CheckInode sets to depth - 1 before the walk. For depth 1, tree
  // level 0 gives 2, the leaf. For depth 3, tree levels 0, 1 and 2 give 0, 1 and 2.
  return 2 - context->depthBase + treeLevel;
}

// Reads a meta block into buffer (flag 0x1000 when it cannot be read).
CoreStatus ChkReadMetaBlock(CheckContext* context, uint32_t block, uint8_t* buffer) {
  const CoreStatus st = DevRead(context->volume->device, buffer, block, 1);
  if (st != ERR_NONE) {
    context->metadataErrors |= CHK_MD_INODE_READ;
  }
  return st;
}

// The signature and own number a meta block must carry.
CoreStatus ChkCheckIdentity(CheckContext* context, uint32_t signature, uint32_t expected, uint32_t number,
                            uint32_t wanted) {
  // The signature comes first, because the number means nothing in a block of another kind. The
  // number then catches a map entry that names the block of a different inode or indirect block.
  if (signature != expected) {
    context->metadataErrors |= CHK_MD_INODE_SIGNATURE;
    return CHK_ERR_SIGNATURE;
  }
  if (number != wanted) {
    context->metadataErrors |= CHK_MD_WRONG_NUMBER;
    return CHK_ERR_WRONG_NUMBER;
  }
  return ERR_NONE;
}

// Reads the inode block of number into buffer 1 and checks it; *rec is
// decoded from it.
CoreStatus ChkLoadInode(CheckContext* context, uint32_t number, uint32_t block, InodeRecord* rec) {
  const CoreStatus st = ChkReadMetaBlock(context, block, context->buffer[0]);
  if (st != ERR_NONE) {
    return st;
  }
  *rec = InodeRecord{};
  // The record refers to buffer 0 itself, so nothing else may be read into it while the inode is
  // walked. Indirect blocks are read into the buffers of their own records.
  rec->buffer = context->buffer[0];
  qtInodeLoad(rec);
  return ChkCheckIdentity(context, rec->signature, kSigInod, rec->number, number);
}

// Finds and loads inode number. Returns GetIndexEntry's status (12 for the
// numbers that may have no block, else 12 as 16 with flag 0x4000) or the
// load's; *block is 0 when the entry names no block.
CoreStatus ChkFindInode(CheckContext* context, uint32_t number, uint32_t* block, InodeRecord* rec) {
  CoreStatus st = GetIndexEntry(number, block, context);
  if (st == ERR_END_OF_FILE) {
    *block = 0;
    if (ChkMayHaveNoBlock(number)) {
      return st;
    }
    context->metadataErrors |= CHK_MD_INDEX_NUMBER;
    return ERR_BAD_HANDLE;
  }
  if (st == ERR_BAD_HANDLE) {
    *block = 0;
  }
  if (st != ERR_NONE) {
    return st;
  }
  // From here on *block is not 0, which is how CheckInode tells a failed load from a number
  // without a block.
  return ChkLoadInode(context, number, *block, rec);
}

// Counts the inode's blocks into the report and advances the progress.
void ChkCountInode(CheckContext* context, const InodeRecord& rec) {
  // The inode's own block is included, since CheckInode starts metaBlocks at 1.
  const uint32_t blocks = context->metaBlocks + context->dataBlocks;
  if ((rec.flags & kInodeDirectory) != 0) {
    context->directoryBlocks += blocks;
    context->directoryCount += 1;
  } else {
    context->fileBlocks += blocks;
    context->fileCount += 1;
  }
  CheckProgress(context, 0, 0, 0, blocks);
}

// The last positions of the inode's last data block, count data blocks.
void ChkSetLastPositions(CheckContext* context, uint32_t count, uint32_t entries) {
  // Splits the index of the last data block into digits of base entries. With 100 entries per node
  // and 12345 blocks, n is 12344 and the positions are 1, 23 and 44. count must be at least 1, as
  // 0 would wrap.
  const uint64_t n = static_cast<uint32_t>(count - 1);
  const uint64_t e = entries;
  context->lastPosition[0] = static_cast<uint32_t>(n / (e * e));
  context->lastPosition[1] = static_cast<uint32_t>((n % (e * e)) / e);
  context->lastPosition[2] = static_cast<uint32_t>(n % e);
  for (uint32_t& p : context->currentPosition) {
    p = 0;
  }
}

// A data block of the leaf level: inside the volume and used once.
CoreStatus ChkAddDataBlock(CheckContext* context, uint32_t block) {
  context->dataBlocks += 1;
  // Fixed blocks are not refused as such here. ReserveFixedBlocks has already entered them into
  // the table, so a data entry that names one is reported as a duplicate.
  return CheckEnterBlock(context, block, CHK_MD_DATA_ADDRESS, CHK_MD_DATA_DUPLICATE, false);
}

// Checks and walks the child that entry i of node names.
CoreStatus ChkWalkChild(CheckContext* context, TreeWalkNode* node, uint32_t i, uint32_t number) {
  const uint32_t level = node->level + 1;
  context->currentPosition[ChkEntryLevel(context, node->level)] = i;
  // Each tree level has its own record, so reading a child leaves the parent's entries intact for
  // the rest of the parent's loop.
  IndirectRecord* record = &context->indirect[level - 1];
  uint32_t block = 0;
  CoreStatus st = CheckIndirectBlock(level, &block, context, number, record);
  if (st != ERR_NONE) {
    return st;
  }
  const uint32_t last = context->lastPosition[ChkEntryLevel(context, node->level)];
  // The child lies on the path to the last data block only if its parent does and it is the
  // parent's last used entry. A child to the left of that path must be completely filled.
  TreeWalkNode child{node->inode, record, level, node->entries, node->onPath != 0 && i == last ? 1u : 0u};
  return WalkInodeTree(context, &child);
}

}  // namespace

bool CheckSizeFitsDepth(const VolumeObject* vol, uint32_t depth, uint32_t size) {
  // depth indexes this table, so it must be 0 to 3. The 64-bit type keeps the + 1 below from
  // wrapping at a limit of 4294967295.
  const uint64_t maximum[4] = {vol->inlineCapacity, vol->limit1, vol->limit2, vol->limit3};
  if (depth == 0) {
    return size <= maximum[0];
  }
  // Each depth starts one byte above what the depth before it can hold: with limits 400 and 50000,
  // a size of 401 needs depth 1. Where two neighbouring limits are equal, the lower bound is held
  // at the limit, so exactly that size passes.
  const uint64_t lower = maximum[depth - 1] + 1 < maximum[depth] ? maximum[depth - 1] + 1 : maximum[depth];
  return size >= lower && size <= maximum[depth];
}

CoreStatus CheckImapSize(CheckContext* context, uint32_t* size) {
  uint64_t value = 0;
  const CoreStatus st = qtGetInfo(context->volume, context->imapNumber, INFO_SIZE, &value);
  if (st == ERR_NONE) {
    *size = static_cast<uint32_t>(value);
  }
  return st;
}

CoreStatus CheckImapRead(CheckContext* context, uint32_t offset, void* buffer, uint32_t* count) {
  return qtRead(context->volume, context->imapNumber, offset, buffer, count);
}

CoreStatus GetIndexEntry(uint32_t number, uint32_t* block, CheckContext* context) {
  *block = 0;
  // The map's own block comes from the chosen metaroot, not from its entry in the map. Every other
  // number is looked up in the map, at bytes 40 to 43 for number 10.
  uint32_t value = context->imapBlock;
  if (number != context->imapNumber) {
    // Tested before 4 x number is formed, so no number wraps onto another.
    if (number >= context->imapSize / 4) {
      return ERR_END_OF_FILE;
    }
    uint8_t bytes[4] = {};
    uint32_t count = sizeof bytes;
    const CoreStatus st = CheckImapRead(context, 4 * number, bytes, &count);
    if (st == ERR_END_OF_FILE) {
      return st;
    }
    // A short read counts as a failure, since part of an entry gives no usable block number.
    if (st != ERR_NONE || count != sizeof bytes) {
      context->metadataErrors |= CHK_MD_INDEX_FILE;
      return ERR_BAD_HANDLE;
    }
    value = qtLoad32(bytes, 0);
  }
  // Sets no flag, because an unused entry is allowed for some numbers and the caller decides.
  // *block stays 0.
  if (value == 0) {
    return CHK_ERR_UNUSED;
  }
  if (value >= context->masterTotalBlocks || IsReservedBlock(value, context) != 0) {
    context->metadataErrors |= CHK_MD_INDEX_ADDRESS;
    return CHK_ERR_ADDRESS;
  }
  *block = value;
  return ERR_NONE;
}

CoreStatus CheckEnterBlock(CheckContext* context, uint32_t block, uint32_t outsideFlag, uint32_t duplicateFlag,
                           bool refuseReserved) {
  // The range test must come before the table is touched. With refuseReserved a fixed block gets
  // the address failure and outsideFlag; without it, the table reports that block as a duplicate.
  if (block >= context->masterTotalBlocks || (refuseReserved && IsReservedBlock(block, context) != 0)) {
    context->metadataErrors |= outsideFlag;
    return CHK_ERR_ADDRESS;
  }
  const CoreStatus st = ExtentTableAdd(context, block, 1);
  if (st == ERR_EXISTS) {
    context->metadataErrors |= duplicateFlag;
  }
  return st;
}

uint32_t IsReservedBlock(uint32_t block, const CheckContext* context) {
  if (block == 0 || block == context->slotBlock[0] || block == context->slotBlock[1]) {
    return 1;
  }
  for (uint32_t start : context->mapStart) {
    // Both map copies are reserved, whichever is current. A start of 10 with 3 blocks covers 10 to
    // 12, and the 64-bit sum keeps a start near the top of the range from wrapping.
    if (block >= start && uint64_t{block} < uint64_t{start} + context->volumeMapBlocks) {
      return 1;
    }
  }
  return 0;
}

CoreStatus CheckInode(CheckContext* context, uint32_t number) {
  // One for the inode block itself. CheckIndirectBlock and ChkAddDataBlock add the rest during the
  // walk.
  context->metaBlocks = 1;
  context->dataBlocks = 0;
  uint32_t block = 0;
  InodeRecord rec{};
  CoreStatus st = ChkFindInode(context, number, &block, &rec);
  // Separates a number without a block from a block that failed to load or lies at a bad address.
  // The bad-block file and the label may lack one and are just marked as referenced once; for
  // other numbers it is a failure.
  if (st != ERR_NONE && block == 0 && (st == ERR_END_OF_FILE || st == CHK_ERR_UNUSED || st == ERR_BAD_HANDLE)) {
    if (ChkMayHaveNoBlock(number)) {
      return CheckKeepIndexResult(context, IndexRefListMark(number, context, 1));
    }
    context->metadataErrors |= CHK_MD_ENTRY_NOT_UNUSED;
    return st;
  }
  if (st != ERR_NONE) {
    return st;
  }
  const VolumeObject* vol = context->volume;
  const uint32_t depth = rec.flags & kInodeDepthMask;
  // Must pass before the arithmetic below, which takes the block count from the size and the
  // tree's shape from the depth.
  if (!CheckSizeFitsDepth(vol, depth, rec.size)) {
    context->metadataErrors |= CHK_MD_FILE_SIZE;
    return CHK_ERR_SIZE;
  }
  if (depth == 0) {
    // At depth 0 there is no tree, so the link count is recorded here. For deeper inodes
    // WalkInodeTree does it at level 0.
    st = CheckKeepIndexResult(context, IndexRefListMark(number, context, rec.linkCount));
  } else {
    const uint32_t b = vol->blockSize;
    // Rounds up in 64 bits: 1000 bytes in blocks of 512 give 2, and a size close to 4294967295
    // does not wrap when b - 1 is added.
    const auto count = static_cast<uint32_t>((uint64_t{rec.size} + b - 1) / b);
    const auto entries = static_cast<uint16_t>((b - kInodeHeaderBytes) / 4);
    context->depthBase = depth - 1;
    ChkSetLastPositions(context, count, entries);
    TreeWalkNode node{&rec, nullptr, 0, entries, 1};
    st = WalkInodeTree(context, &node);
    if (st == ERR_NONE && context->dataBlocks != count) {
      context->metadataErrors |= CHK_MD_BLOCK_COUNT;
      st = CHK_ERR_SIZE;
    }
  }
  // Also reached when the walk failed, so the totals and the progress include the blocks visited
  // up to the failure.
  ChkCountInode(context, rec);
  return st;
}

CoreStatus WalkInodeTree(CheckContext* context, TreeWalkNode* node) {
  const uint8_t* entries = nullptr;
  if (node->level == 0) {
    // An inode may be named by several entries, so its stored link count is recorded, while an
    // indirect block below is recorded with exactly one reference. The result goes to
    // CheckKeepIndexResult and does not stop the walk.
    CheckKeepIndexResult(context, IndexRefListMark(node->inode->number, context, node->inode->linkCount));
    entries = node->inode->data;
  } else {
    CheckKeepIndexResult(context, IndexRefListMark(node->block->number, context, 1));
    entries = node->block->entries;
  }
  const uint32_t entryLevel = ChkEntryLevel(context, node->level);
  // With 100 entries per node and 250 data blocks at depth 2, the inode uses entries 0 to 2,
  // children 0 and 1 use all 100, and child 2 uses 0 to 49.
  const uint32_t last = node->onPath != 0 ? context->lastPosition[entryLevel] : node->entries - 1u;
  for (uint32_t i = 0; i < node->entries; ++i) {
    const uint32_t entry = qtLoad32(entries, 4 * i);
    CoreStatus st = ERR_NONE;
    if (i > last) {
      if (entry != kUnusedEntry) {
        context->metadataErrors |= CHK_MD_ENTRY_NOT_UNUSED;
        return ERR_CHECK_ENTRY_NOT_FREE;
      }
      continue;
    }
    // Only leaf entries are block addresses. Entries higher up are inode-map numbers, which
    // ChkWalkChild turns into blocks through the map before it recurses.
    st = entryLevel == kLeafLevel ? ChkAddDataBlock(context, entry) : ChkWalkChild(context, node, i, entry);
    if (st != ERR_NONE) {
      return st;
    }
  }
  return ERR_NONE;
}

CoreStatus CheckIndirectBlock(uint32_t level, uint32_t* block, CheckContext* context, uint32_t number,
                              IndirectRecord* record) {
  // Counted before the lookup, so an indirect block that fails its check is still part of the
  // inode's total.
  context->metaBlocks += 1;
  VSL_ASSERT(level == 1 || level == 2, kChkModule, kChkAssertTreeLevel);
  // Indirect blocks whose entries name data blocks carry kSigIndi: tree level 2, or level 1 when
  // the depth is 2. Level 1 of a depth 3 tree names further indirect blocks and carries kSigDbli.
  const uint32_t expected = level == 2 || context->depthBase == 1 ? kSigIndi : kSigDbli;
  CoreStatus st = GetIndexEntry(number, block, context);
  if (st == ERR_END_OF_FILE) {
    context->metadataErrors |= CHK_MD_INDEX_NUMBER;
    return ERR_BAD_HANDLE;
  }
  if (st != ERR_NONE) {
    return st;
  }
  st = ChkReadMetaBlock(context, *block, record->buffer);
  if (st != ERR_NONE) {
    return st;
  }
  qtIndirectLoad(record);
  return ChkCheckIdentity(context, record->signature, expected, record->number, number);
}

CoreStatus CountInodeBlocks(uint32_t number, CheckContext* context, uint32_t* count) {
  *count = 0;
  uint32_t block = 0;
  InodeRecord rec{};
  // Loads the inode into the same buffer 0 that CheckInode uses, so it must not be called during a
  // walk. A failed lookup leaves *count at 0 and may set error flags.
  const CoreStatus st = ChkFindInode(context, number, &block, &rec);
  if (st != ERR_NONE) {
    return st;
  }
  const uint64_t b = context->volume->blockSize;
  const uint64_t e = (b - kInodeHeaderBytes) / 4;
  const uint32_t depth = rec.flags & kInodeDepthMask;
  const uint64_t d = depth == 0 ? 0 : (rec.size + b - 1) / b;
  // The indirect blocks needed to name d data blocks, rounded up: 250 blocks at 100 entries each
  // need 3.
  const uint64_t middle = (d + e - 1) / e;
  uint64_t total = d + 1;
  if (depth == 2) {
    total = d + middle;
  } else if (depth == 3) {
    total = d + middle + (middle + e - 1) / e;
  }
  *count = static_cast<uint32_t>(total);
  return ERR_NONE;
}
