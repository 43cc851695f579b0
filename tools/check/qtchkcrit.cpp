// The checker's critical metadata pass (see qtchkcrit.h).
#include "tools/check/qtchkcrit.h"

#include "common/vslprint.h"
#include "core/qtalloc.h"
#include "core/qtchkadd.h"
#include "core/qtdisk.h"
#include "core/qtmeta.h"
#include "core/qtvolume.h"
#include "tools/check/qtchk.h"
#include "tools/check/qtchkino.h"

namespace {

// The smallest block size the checker's own arithmetic allows.
constexpr uint32_t kChkMinBlockSize = 64;

// Map entries per map block at block size b.
uint32_t ChkMapEntries(uint32_t b) { return 4 * b - 32; }

// Takes slot s, whose metaroot the record now holds.
void ChkTakeSlot(CheckContext* context, uint32_t s, uint32_t sequence) {
  // Works only right after CheckReadMetaroot has succeeded for slot s, because metarootRecord is
  // shared by both slots and the next read overwrites it. Everything later steps need from the
  // chosen slot is therefore copied out here.
  const uint8_t* record = context->metarootRecord;
  context->chosenBlock = context->slotBlock[s];
  context->chosenSlot = s;
  context->chosenSequence = sequence;
  context->imapBlock = qtLoad32(record, kMetaImapBlock);
  context->volumeMapBlocks = context->volume->mapBlocks;
  context->allocatedCount = qtLoad32(record, kMetaUsedCount);
  context->badCount = qtLoad32(record, kMetaBadCount);
}

// Whether the metaroot can describe the volume: the selectors fit into its
// block, the map count fits the selector area, and the map blocks cover the
// total (the product in 64 bits).
bool ChkMetarootGeometryFits(const CheckContext* context) {
  // Two bits per selector make (m + 3) / 4 bytes, so m = 5 needs 2 bytes after the first 64. With
  // b = 512, at most 4 * 512 - 256 = 1792 map blocks fit, each describing 2016 units, so up to
  // 3612672 units can be covered.
  const uint64_t b = context->volume->blockSize;
  const uint64_t m = context->volumeMapBlocks;
  return b >= kChkMinBlockSize + (m + 3) / 4 && m + 256 <= 4 * b &&
         (4 * b - 32) * (4 * b - 256) >= context->geometry.unitCount;
}

// Adds a fixed block to the table; a duplicate prints its line at once
// (block 0, entered first, can have none).
CoreStatus ChkReserve(CheckContext* context, uint32_t block, const char* duplicate, const char* verbose) {
  // The extent table itself detects the duplicate. A null duplicate text suppresses the flag as
  // well as the line, and the status goes back to the caller either way. Other failures of the
  // table set no flag here.
  const CoreStatus st = ExtentTableAdd(context, block, 1);
  if (st == ERR_EXISTS && duplicate != nullptr) {
    VslPrintf(duplicate, block);
    context->metadataErrors |= CHK_MD_META_DUPLICATE;
  }
  if (st == ERR_NONE) {
    CheckVerbosePrint(context, verbose, block);
  }
  return st;
}

// Steps 9 to 11: the trees of the inode map and the root directory. The
// inode map's blocks are overhead; the counters start again for the root.
CoreStatus ChkCheckFixedTrees(CheckContext* context) {
  uint32_t count = 0;
  // The count only sizes the progress display, so its status is ignored. A failed lookup leaves
  // count at 0, and CheckInode below repeats the same lookup and returns the failure.
  CountInodeBlocks(context->imapNumber, context, &count);
  CheckProgress(context, 80, 90, count, 0);
  CoreStatus st = CheckInode(context, context->imapNumber);
  if (st != ERR_NONE) {
    return st;
  }
  // CheckInode leaves the block counts of the last inode in metaBlocks and dataBlocks and resets
  // them on its next call, so they must be added before the root is checked.
  context->overheadBlocks += context->metaBlocks + context->dataBlocks;
  count = 0;
  CountInodeBlocks(2, context, &count);
  CheckProgress(context, 91, 100, count, 0);
  // Checking the inode map has already counted it as a file or directory. Clearing the totals here
  // keeps it out of the report, and the root is then the first inode counted.
  context->directoryBlocks = 0;
  context->directoryCount = 0;
  context->fileBlocks = 0;
  context->fileCount = 0;
  return CheckInode(context, 2);
}

}  // namespace

// Each step runs only if the ones before it succeeded, because each uses their results: the slot
// blocks come from the master record, the map starts from a metaroot, and the reservations need
// the table. imapSize must be set before any tree is checked, since GetIndexEntry uses it as its
// bound.
CoreStatus CheckCriticalMetadata(CheckContext* context) {
  CheckProgress(context, 0, 4, 0, 0);
  CoreStatus st = CheckMasterBlock(context);
  if (st == ERR_NONE) {
    st = CheckMetaroots(context);
  }
  CheckProgress(context, 5, 79, 3 * context->masterMapBlocks, 0);
  if (st == ERR_NONE) {
    st = ScanAllocationMap(context);
  }
  if (st == ERR_NONE) {
    st = ExtentTableCreate(context);
  }
  if (st == ERR_NONE) {
    context->overheadBlocks = 0;
    st = ReserveFixedBlocks(context);
  }
  if (st == ERR_NONE) {
    st = CheckImapSize(context, &context->imapSize);
  }
  if (st == ERR_NONE) {
    // One list entry per 4-byte map entry. The list must exist before the trees are checked,
    // because CheckInode and WalkInodeTree mark numbers in it.
    st = IndexRefListCreate(context->imapSize / 4, context);
  }
  return st == ERR_NONE ? ChkCheckFixedTrees(context) : st;
}

CoreStatus CheckMasterBlock(CheckContext* context) {
  const CoreStatus st = DevRead(context->volume->device, context->buffer[0], 0, 1);
  if (st != ERR_NONE) {
    context->metadataErrors |= CHK_MD_MASTER_READ;
    return st;
  }
  MasterRecord master{};
  master.block0 = context->buffer[0];
  qtMasterLoad(&master);
  const CoreStatus verified = qtMasterVerify(&master);
  // A foreign layout version keeps its own status and the version found, while all other
  // verification failures become CHK_ERR_MASTER.
  if (verified == ERR_LAYOUT_VERSION) {
    context->metadataErrors |= CHK_MD_LAYOUT;
    context->foundLayoutVersion = master.version;
    return ERR_LAYOUT_VERSION;
  }
  if (verified != ERR_NONE) {
    context->metadataErrors |= CHK_MD_MASTER;
    return CHK_ERR_MASTER;
  }
  // Stored before the comparison, so the values found on disk stay in the context even when they
  // do not match the geometry.
  context->masterBlockSize = master.blockSize;
  context->masterTotalBlocks = master.totalBlocks;
  if (master.blockSize != context->geometry.unitSize || master.totalBlocks != context->geometry.unitCount) {
    context->metadataErrors |= CHK_MD_MASTER;
    return CHK_ERR_MASTER;
  }
  // Must come before ChkMapEntries: 4 * b - 32 is 224 at b = 64, but it is 0 at b = 8 and wraps
  // below that.
  if (master.blockSize < kChkMinBlockSize) {
    context->metadataErrors |= CHK_MD_BLOCK_SIZE_SMALL;
    return CHK_ERR_MASTER;
  }
  context->slotBlock[0] = master.slot0;
  context->slotBlock[1] = master.slot1;
  context->masterMapBlocks = qtMapBlocksFor(master.totalBlocks, ChkMapEntries(master.blockSize));
  return ERR_NONE;
}

CoreStatus CheckMetaroots(CheckContext* context) {
  bool taken = false;
  for (uint32_t s = 0; s < 2; ++s) {
    uint32_t sequence = 0;
    // A failing slot is skipped rather than ending the loop, so one good slot is enough. Both
    // reads share the record and mapStart, so after the loop these may describe slot 1 although
    // slot 0 was chosen.
    if (CheckReadMetaroot(context->slotBlock[s], context, &sequence) != ERR_NONE) {
      continue;
    }
    if (!taken || qtMetarootIsNewer(context->chosenSequence, sequence) != 0) {
      ChkTakeSlot(context, s, sequence);
      taken = true;
    }
  }
  if (!taken) {
    context->metadataErrors |= CHK_MD_METAROOT;
    return CHK_ERR_METAROOT;
  }
  // Uses volumeMapBlocks, which ChkTakeSlot sets, so it must follow the test that a slot was
  // taken.
  if (!ChkMetarootGeometryFits(context)) {
    context->metadataErrors |= CHK_MD_GEOMETRY;
    return CHK_ERR_METAROOT;
  }
  return ERR_NONE;
}

CoreStatus CheckReadMetaroot(uint32_t block, CheckContext* context, uint32_t* sequence) {
  const VolumeObject* vol = context->volume;
  if (DevRead(vol->device, context->metarootBlock, block, 1) != ERR_NONE) {
    context->metadataErrors |= CHK_MD_METAROOT_READ;
    return CHK_ERR_METAROOT_READ;
  }
  if (qtMetarootVerify(vol->blockSize, context->metarootBlock, sequence) != ERR_NONE ||
      qtMetarootLayoutValid(vol, context->metarootBlock) == 0) {
    context->metadataErrors |= CHK_MD_METAROOT;
    return CHK_ERR_METAROOT;
  }
  qtMetarootLoad(context->metarootRecord, context->metarootBlock, vol->blockSize);
  context->mapStart[0] = qtLoad32(context->metarootRecord, kMetaMapStart0);
  context->mapStart[1] = qtLoad32(context->metarootRecord, kMetaMapStart1);
  // The scan loops over the volume's map count but stops at the master's total, so the two counts
  // must agree before a slot may be used.
  if (vol->mapBlocks != context->masterMapBlocks) {
    context->metadataErrors |= CHK_MD_METAROOT;
    return CHK_ERR_METAROOT;
  }
  return ERR_NONE;
}

CoreStatus ScanAllocationMap(CheckContext* context) {
  uint32_t sequence = 0;
  // Reading the chosen slot again puts its selectors and map starts back in the context, whichever
  // slot CheckMetaroots read last.
  CoreStatus st = CheckReadMetaroot(context->chosenBlock, context, &sequence);
  if (st != ERR_NONE) {
    return st;
  }
  context->extents.mapRuns = 0;
  // Starting from "not allocated" makes a run that begins at block 0 count. The map blocks must
  // then be visited in ascending order, because this bit passes from one to the next.
  context->previousAllocated = 0;
  for (uint32_t i = 0; i < context->volumeMapBlocks; ++i) {
    st = CheckReadMapBlock(context->metarootRecord, i, context->buffer[1], context);
    if (st != ERR_NONE) {
      return st;
    }
    CountMapRuns(context, context->buffer[1], i);
    CheckProgress(context, 0, 0, 0, 1);
  }
  return ERR_NONE;
}

CoreStatus CheckReadMapBlock(const uint8_t* metaroot, uint32_t i, uint8_t* buffer, CheckContext* context) {
  const uint32_t selector = qtSelectorGet(metaroot, i);
  if ((selector & 2u) != 0) {
    return CHK_ERR_SELECTOR;
  }
  // Bit 0 of the selector picks the copy. With map starts 10 and 20, i = 3 and selector 1, the
  // block read is 23.
  const uint32_t block = context->mapStart[selector & 1u] + i;
  if (DevRead(context->volume->device, buffer, block, 1) != ERR_NONE) {
    context->metadataErrors |= CHK_MD_MAP_READ;
    return CHK_ERR_MAP_READ;
  }
  if (qtIsAllocMapBlock(buffer) == 0) {
    context->metadataErrors |= CHK_MD_MAP;
    return CHK_ERR_MAP;
  }
  return ERR_NONE;
}

void CountMapRuns(CheckContext* context, const uint8_t* buffer, uint32_t i) {
  const uint64_t p = ChkMapEntries(context->masterBlockSize);
  const uint64_t first = i * p;
  // The last map block may describe more blocks than exist. With 224 entries per block and a total
  // of 300, map block 1 covers 224 to 299 only.
  const uint64_t end = first + p < context->masterTotalBlocks ? first + p : context->masterTotalBlocks;
  for (uint64_t block = first; block < end; ++block) {
    const uint32_t allocated = qtAllocMapGet(buffer, static_cast<uint32_t>(block - first)) & 2u;
    // A run is counted at its first block. States 0, 2, 3, 1, 2 give two runs, and a run that
    // crosses into the next map block is counted once.
    if (allocated != 0 && context->previousAllocated == 0) {
      context->extents.mapRuns += 1;
    }
    context->previousAllocated = allocated;
  }
}

CoreStatus ReserveFixedBlocks(CheckContext* context) {
  CoreStatus st = ChkReserve(context, 0, nullptr, "Reserved: Master Block @ %lX.\n");
  if (st != ERR_NONE) {
    return st;
  }
  // With 3 map blocks per copy the overhead ends at 1 + 2 * (3 + 1) = 9. The first failure, a
  // duplicate included, ends the reservation.
  context->overheadBlocks += 1;
  for (uint32_t copy = 0; copy < 2; ++copy) {
    for (uint32_t k = 0; k < context->volumeMapBlocks; ++k) {
      st = ChkReserve(context, context->mapStart[copy] + k, "\nDuplicate block allocation on Imap Block (# %lu).\n",
                      "Reserved: IMap Block @ %lX.\n");
      if (st != ERR_NONE) {
        return st;
      }
    }
    context->overheadBlocks += context->volumeMapBlocks;
    st = ChkReserve(context, context->slotBlock[copy], "Duplicate block allocation on Meta Root Block (# %lu).\n",
                    "Reserved: Meta Root Block @ %lX.\n");
    if (st != ERR_NONE) {
      return st;
    }
    context->overheadBlocks += 1;
  }
  return ERR_NONE;
}
