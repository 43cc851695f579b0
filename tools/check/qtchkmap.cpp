// The checker's allocation-map and stranded-block passes (see qtchkmap.h).
#include "tools/check/qtchkmap.h"

#include "common/vslprint.h"
#include "core/qtalloc.h"
#include "tools/check/qtchk.h"
#include "tools/check/qtchkcrit.h"
#include "tools/check/qtchkino.h"

namespace {

// CompareMapBlock's answer for a past-the-end allocation.
constexpr int32_t kChkPastEnd = static_cast<int32_t>(CHK_ERR_MAP);

// Keeps the first difference at two scopes: *first for the map block being compared, mapDifference
// for the whole run. Each is written only while it is 0, so later differences are still reported
// and flagged but do not change the result.
void ChkNoteDifference(CheckContext* context, int32_t kind, uint32_t block, int32_t* first) {
  if (kind == kChkDifferenceLost) {
    CheckVerbosePrint(context, "\n* Stranded Block (allocated in Imap but not in-use) @ Address = %lx.", block);
  } else {
    CheckVerbosePrint(context, "\n* Missing Allocation (block in use not allocated in Imap). Block @ Address = %lx.",
                      block);
  }
  context->metadataErrors |= CHK_MD_MAP_DIFFERS;
  if (*first == 0) {
    *first = kind;
  }
  if (context->mapDifference == 0) {
    context->mapDifference = kind;
  }
}

}  // namespace

// Needs the extent table complete, so it must follow the passes that enter blocks. The first
// non-zero comparison decides the status: if map block 0 gives 1 and map block 1 gives -1, the
// result is 211. The remaining map blocks are still compared so that their differences are
// reported too.
CoreStatus CheckAllocationMap(CheckContext* context) {
  CheckProgress(context, 0, 100, context->volumeMapBlocks, 0);
  uint32_t sequence = 0;
  CoreStatus st = CheckReadMetaroot(context->chosenBlock, context, &sequence);
  if (st != ERR_NONE) {
    return st;
  }
  int32_t first = 0;
  for (uint32_t i = 0; i < context->volumeMapBlocks; ++i) {
    st = CheckReadMapBlock(context->metarootRecord, i, context->buffer[1], context);
    if (st != ERR_NONE) {
      return st;
    }
    const int32_t result = CompareMapBlock(context, context->buffer[1], i);
    if (first == 0) {
      first = result;
    }
    CheckProgress(context, 0, 0, 0, 1);
  }
  if (first == 0) {
    return ERR_NONE;
  }
  CheckVerbosePrint(context, "\n");
  CheckVerbosePrint(context, "Results of check on allocation map............................");
  if (first == kChkPastEnd) {
    return CHK_ERR_MAP;
  }
  return first == kChkDifferenceLost ? CHK_ERR_LOST : CHK_ERR_MISSING;
}

int32_t CompareMapBlock(CheckContext* context, const uint8_t* buffer, uint32_t i) {
  // Positions covered by one map block. For a block size of 512, p is 4 * 512 - 32 = 2016, so map
  // block 1 starts at block 2016; in a volume of 3000 blocks its end is 3000, not 4032. The 64-bit
  // arithmetic keeps start + p from wrapping near the 32-bit limit.
  const uint64_t p = 4 * uint64_t{context->masterBlockSize} - 32;
  const uint64_t start = i * p;
  const uint64_t total = context->masterTotalBlocks;
  const uint64_t end = start + p < total ? start + p : total;
  int32_t first = 0;
  for (uint64_t block = start; block < end; ++block) {
    const auto b = static_cast<uint32_t>(block);
    const bool inUse = ExtentTableContains(context, b) != 0;
    const bool allocated = (qtAllocMapGet(buffer, static_cast<uint32_t>(block - start)) & 2u) != 0;
    if (inUse != allocated) {
      ChkNoteDifference(context, allocated ? kChkDifferenceLost : kChkDifferenceMissing, b, &first);
    }
  }
  // Only the last map block can have positions beyond the volume. In the example above these are
  // 984 to 2015, and an allocated one replaces any difference found earlier in this map block.
  if (i + 1 == context->volumeMapBlocks) {
    for (uint64_t k = end - start; k < p; ++k) {
      if ((qtAllocMapGet(buffer, static_cast<uint32_t>(k)) & 2u) != 0) {
        CheckVerbosePrint(context, "\nIllegal Imap entry. Allocation past end of volume.\n");
        context->metadataErrors |= CHK_MD_PAST_END;
        return kChkPastEnd;
      }
    }
  }
  return first;
}

CoreStatus CheckStrandedMetaBlocks(CheckContext* context) {
  uint32_t size = 0;
  CoreStatus st = CheckImapSize(context, &size);
  if (st != ERR_NONE) {
    return st;
  }
  // Entries are 4 bytes and the first two are not visited: a 40-byte map gives 8 steps. The test
  // keeps a shorter map from wrapping below zero.
  CheckProgress(context, 0, 100, size / 4 > 2 ? size / 4 - 2 : 0, 0);
  bool stranded = false;
  // The loop has no bound of its own; the end-of-file status from GetIndexEntry ends it and counts
  // as success. Unused entries are passed over, and other failures stop the loop.
  for (uint32_t number = 2;; ++number) {
    uint32_t block = 0;
    st = GetIndexEntry(number, &block, context);
    if (st == ERR_END_OF_FILE) {
      st = ERR_NONE;
      break;
    }
    if (st != ERR_NONE && st != CHK_ERR_UNUSED) {
      break;
    }
    if (st == ERR_NONE && ExtentTableContains(context, block) == 0) {
      context->metadataErrors |= CHK_MD_STRANDED_META;
      if (!stranded) {
        CheckVerbosePrint(context, "\nList of Stranded Meta Blocks:\n");
      }
      stranded = true;
      CheckVerbosePrint(context, "Index %lu contains stranded (lost) Meta Block (Addess = %lx)\n", number, block);
    }
    CheckProgress(context, 0, 0, 0, 1);
  }
  // A stranded block found earlier takes precedence over a read failure that ended the loop.
  if (stranded) {
    CheckVerbosePrint(context, "Results of check for stranded blocks..........................");
    return CHK_ERR_LOST;
  }
  return st;
}
