// Contiguous preallocation (see qtprealloc.h).
#include "core/qtprealloc.h"

#include "core/qtalloc.h"
#include "core/qtfile.h"
#include "core/qticache.h"
#include "core/qtinodcm.h"
#include "core/qtinode.h"
#include "core/qtresize.h"
#include "core/qtvolume.h"

// Grows the empty file to size into the run [first, first + count), then
// frees what of the run it did not take: the run blocks never handed out,
// [next, first + count). Blocks it took and gave back while undoing its
// growth are free already, so none is freed twice. After a failed growth
// the file is cut to 0 should it still hold anything. Returns 0, the
// growth's failure, or the clean-up's (with the volume in its error state).
static CoreStatus qtPreallocGrow(VolumeObject* vol, InodeHandle* h, uint32_t size, uint32_t first,
                                 uint32_t count) {
  vol->preallocActive = 1;
  vol->preallocNext = first;
  vol->preallocRemaining = count;
  const CoreStatus grown = qtInodeExtend(h, size);
  const uint32_t next = vol->preallocNext;
  const uint32_t left = vol->preallocRemaining;
  vol->preallocActive = 0;
  vol->preallocNext = 0;
  vol->preallocRemaining = 0;
  if (grown != ERR_NONE && vol->errorState != 0) {
    return grown;  // nothing of this transaction can be committed any more
  }
  CoreStatus undo = qtBlockFree(vol, next, left);
  if (undo == ERR_NONE && grown != ERR_NONE) {
    undo = qtInodeTruncate(h, 0);
  }
  return qtBlockUndoStatus(vol, grown, undo);
}

// The work on the open handle.
static CoreStatus qtPreallocHandle(VolumeObject* vol, InodeHandle* h, uint32_t size, uint32_t* first,
                                   uint32_t* count, uint32_t* word) {
  if ((h->record.flags & (kInodeMetadata | kInodeDirectory)) != 0) {
    return ERR_INVALID_PARAMETER;
  }
  CoreStatus st = h->record.size != 0 ? qtInodeTruncate(h, 0) : ERR_NONE;
  if (st != ERR_NONE) {
    return st;
  }
  if (size <= vol->inlineCapacity) {
    // An inline file owns no data block: a run would belong to nobody.
    st = size != 0 ? qtInodeExtend(h, size) : ERR_NONE;
    *word = st == ERR_NONE ? h->record.signature : 0;
    return st;
  }
  const uint32_t blocks =
      static_cast<uint32_t>((static_cast<uint64_t>(size) + vol->blockSize - 1) / vol->blockSize);
  uint32_t start = 0;
  st = qtBlockAllocRun(vol, blocks, &start);
  if (st == ERR_NONE) {
    st = qtPreallocGrow(vol, h, size, start, blocks);
  }
  if (st == ERR_NONE) {
    *first = start;
    *count = blocks;
    *word = h->record.signature;
  }
  return st;
}

CoreStatus qtInodePreallocate(VolumeObject* vol, uint32_t number, uint32_t size, uint32_t* first, uint32_t* count,
                              uint32_t* word) {
  *first = 0;
  *count = 0;
  *word = 0;
  if (size > vol->limit3) {
    return ERR_TOO_LARGE;
  }
  if (qtFileRefusesChange(number) != 0) {
    return ERR_INVALID_PARAMETER;
  }
  InodeHandle h{};
  const CoreStatus opened = qtInodeHandleGet(vol, number, &h);
  if (opened != ERR_NONE) {
    return opened;
  }
  const CoreStatus st = qtPreallocHandle(vol, &h, size, first, count, word);
  qtInodeHandlePut(&h);
  return st;
}
