// The checker's index pass (see qtchkidx.h).
#include "tools/check/qtchkidx.h"

#include "common/vslmem.h"
#include "common/vslprint.h"
#include "core/qtdisk.h"
#include "tools/check/qtchk.h"
#include "tools/check/qtchkino.h"

namespace {

// The largest piece of the map read at once.
constexpr uint32_t kChkIndexPiece = 65536;
// Numbers whose unused entry is no unused inode: the map itself, the
// bad-block file and the label, ticked off elsewhere.
bool ChkTickedElsewhere(uint32_t number) { return number == 1 || number == 3 || number == 4; }

struct ChkIndexPass {
  CoreStatus result = ERR_NONE;
  bool failed = false;  // an entry failed already
};

void ChkIndexUnreadable(CheckContext* context) {
  VslPrintf("\n");
  VslPrintf("Index file could not be read. ");
  VslPrintf("Continuing.\n");
  context->indexUnreadable = 1;
}

// Checks the used entry number naming block. Returns 0 or its failure.
CoreStatus ChkIndexUsedEntry(CheckContext* context, uint32_t number, uint32_t block) {
  CheckVerbosePrint(context, "IndexFile: Meta Block @ %lX from Index entry %lX.\n", block, number);
  return CheckEnterBlock(context, block, CHK_MD_INDEX_ADDRESS, CHK_MD_META_DUPLICATE, true);
}

// One entry: unused ones are ticked off, used ones checked; a failure is
// reported on its own line with -v or -p.
void ChkIndexEntry(CheckContext* context, ChkIndexPass* pass, uint32_t number, uint32_t block) {
  if (block == 0) {
    if (!ChkTickedElsewhere(number)) {
      IndexRefListMark(number, context, 1);
    }
    CheckProgress(context, 0, 0, 0, 4);
    return;
  }
  const CoreStatus st = ChkIndexUsedEntry(context, number, block);
  if (st == ERR_NONE) {
    CheckProgress(context, 0, 0, 0, 4);
    return;
  }
  if ((context->runFlags & (CHK_FLAG_VERBOSE | CHK_FLAG_INDEX_REPORT)) != 0) {
    if (!pass->failed) {
      VslPrintf("\n");
    }
    PrintIndexEntry(1, number, block);
  } else {
    CheckProgress(context, 0, 0, 0, 4);
  }
  if (!pass->failed) {
    pass->result = st;
    pass->failed = true;
  }
}

// Reads the map from entry 1 to its end in pieces and checks every entry.
void ChkIndexScan(CheckContext* context, ChkIndexPass* pass, uint8_t* buffer, uint32_t capacity) {
  const uint32_t size = context->imapSize;
  for (uint32_t offset = 4; offset < size;) {
    uint32_t count = size - offset < capacity ? size - offset : capacity;
    const CoreStatus st = CheckImapRead(context, offset, buffer, &count);
    if (st != ERR_NONE || count == 0 || count % 4 != 0) {
      ChkIndexUnreadable(context);
      if (pass->result == ERR_NONE) {
        pass->result = st;
      }
      return;
    }
    if (offset == 4) {
      // The map's own entry is not kept up to date: its block is the one the
      // chosen metaroot names.
      qtStore32(buffer, 0, context->imapBlock);
    }
    for (uint32_t at = 0; at < count; at += 4) {
      ChkIndexEntry(context, pass, (offset + at) / 4, qtLoad32(buffer, at));
    }
    offset += count;
  }
}

}  // namespace

CoreStatus CheckIndices(CheckContext* context) {
  ChkIndexPass pass;
  context->indexUnreadable = 0;
  uint32_t size = 0;
  const CoreStatus sized = CheckImapSize(context, &size);
  if (sized != ERR_NONE || size == 0 || size % 4 != 0) {
    ChkIndexUnreadable(context);
    pass.result = sized;
  } else {
    CheckProgress(context, 0, 100, size, 0);
    const uint32_t capacity = size < kChkIndexPiece ? size : kChkIndexPiece;
    auto* buffer = static_cast<uint8_t*>(VslMemAlloc(capacity));
    if (buffer == nullptr) {
      pass.result = ERR_NO_MEMORY;
    } else {
      context->imapSize = size;
      ChkIndexScan(context, &pass, buffer, capacity);
      VslMemFree(buffer);
    }
  }
  const bool verbose = (context->runFlags & CHK_FLAG_VERBOSE) != 0;
  if ((context->runFlags & CHK_FLAG_INDEX_REPORT) != 0 || (pass.result != ERR_NONE && verbose) ||
      context->indexUnreadable != 0) {
    VslPrintf("Results of check on indices...................................");
  }
  return pass.result;
}

void PrintIndexEntry(uint32_t illegal, uint32_t number, uint32_t block) {
  if (illegal != 0) {
    VslPrintf("Illegal ");
  }
  VslPrintf("Index entry %lx ", number);
  VslPrintf("contains %lx\n", block);
}
