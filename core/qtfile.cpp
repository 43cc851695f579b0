// File information and file data (see qtfile.h).
#include "core/qtfile.h"

#include <algorithm>
#include <cstring>

#include "core/qtcache.h"
#include "core/qtinodcm.h"
#include "core/qtinode.h"
#include "core/qtresize.h"
#include "core/qtvolume.h"

// The source of the zeros a gap is filled with: direct runs of a gap take
// at most this many bytes, so one block of the largest size always fits.
static constexpr uint32_t kFileZeroBytes = 65536;
static const uint8_t kFileZeros[kFileZeroBytes] = {};

uint32_t qtFileRefusesChange(uint32_t number) {
  return number == 0 || number == 1 || number == 3 || number == kLabelInodeNumber ? 1u : 0u;
}

// Information ---------------------------------------------------------------

static uint64_t qtFileInfoField(const InodeRecord& rec, uint32_t code) {
  switch (code) {
    case INFO_SIZE:
      return rec.size;
    case INFO_ATTRIBUTES:
      return rec.flags & kInodeAttributeMask;
    case INFO_CREATION_TIME:
      return rec.creationTime;
    case INFO_WRITE_TIME:
      return rec.writeTime;
    case INFO_ACCESS_TIME:
      return rec.accessTime;
    default:
      return rec.linkCount;
  }
}

// The label pseudo-inode's record: nothing of it is stored.
static InodeRecord qtFileLabelRecord(const VolumeObject* vol) {
  InodeRecord rec{};
  rec.flags = kInodeLabel;
  rec.creationTime = vol->formatTime;
  rec.writeTime = vol->lastTransaction;
  rec.accessTime = vol->lastTransaction;
  return rec;
}

CoreStatus qtInodeGetInfo(VolumeObject* vol, uint32_t number, uint32_t code, uint64_t* value) {
  if (code < INFO_SIZE || code > INFO_LINK_COUNT) {
    return ERR_INVALID_PARAMETER;
  }
  if (number == kLabelInodeNumber) {
    *value = qtFileInfoField(qtFileLabelRecord(vol), code);
    return ERR_NONE;
  }
  uint8_t* block = nullptr;
  const CoreStatus st = qtInodeGetBuffer(vol, number, &block);
  if (st != ERR_NONE) {
    return st;
  }
  InodeRecord rec{};
  rec.buffer = block;
  qtInodeLoad(&rec);
  *value = qtFileInfoField(rec, code);
  qtBufferRelease(vol->cache, &block);
  return ERR_NONE;
}

// Applies a set of the attribute bits to flags: only archive, system, hidden
// and read-only really change; the directory bit stays the inode's own.
static CoreStatus qtFileSetAttributes(uint16_t* flags, uint64_t value) {
  if ((value & ~static_cast<uint64_t>(kInodeAttributeMask)) != 0 || (*flags & kInodeMetadata) != 0 ||
      (value & kInodeLabel) != 0) {
    return ERR_INVALID_PARAMETER;
  }
  const uint16_t bits = static_cast<uint16_t>((value & ~kInodeDirectory) | (*flags & kInodeDirectory));
  *flags = static_cast<uint16_t>((*flags & ~kInodeAttributeMask) | bits);
  return ERR_NONE;
}

CoreStatus qtInodeSetInfoRefused(uint32_t number, uint32_t code) {
  const bool refused = code == INFO_SIZE || code == INFO_LINK_COUNT || qtFileRefusesChange(number) != 0;
  return refused ? ERR_INVALID_PARAMETER : ERR_NONE;
}

CoreStatus qtInodeSetInfo(InodeHandle* h, uint32_t code, uint64_t value) {
  CoreStatus st = qtInodeSetInfoRefused(h->number, code);
  if (st == ERR_NONE) {
    st = qtInodeBranch(h);
  }
  if (st != ERR_NONE) {
    return st;
  }
  const InodeRecord before = h->record;
  switch (code) {
    case INFO_ATTRIBUTES:
      st = qtFileSetAttributes(&h->record.flags, value);
      break;
    case INFO_CREATION_TIME:
      h->record.creationTime = value;
      break;
    case INFO_WRITE_TIME:
      h->record.writeTime = value;
      break;
    case INFO_ACCESS_TIME:
      h->record.accessTime = value;
      break;
    default:
      st = ERR_UNKNOWN_CODE;
      break;
  }
  if (st == ERR_NONE) {
    st = qtInodeWriteBack(h, 0);
  }
  if (st != ERR_NONE) {
    // The handle goes back to the cache: it must describe the block as
    // stored.
    h->record = before;
  }
  return st;
}

// Transfers -----------------------------------------------------------------

// A run of blocks about to go straight to or from the device must lie inside
// the volume, clear of block 0.
static CoreStatus qtFileCheckRun(const VolumeObject* vol, uint32_t first, uint32_t count) {
  return first >= 1 && static_cast<uint64_t>(first) + count <= vol->totalBlocks ? ERR_NONE : ERR_CORRUPT;
}

// Bytes up to x rounded up to a whole block (x at most the depth-3 limit,
// itself a whole number of blocks).
static uint32_t qtFileRoundUp(const VolumeObject* vol, uint32_t x) {
  const uint32_t b = vol->blockSize;
  return static_cast<uint32_t>((static_cast<uint64_t>(x) + b - 1) / b * b);
}

// One step of a read at position, remaining bytes (all inside the file)
// into out: a direct run when the position starts a block of a file with
// data blocks and a whole block is wanted, else one piece through the cache.
static CoreStatus qtFileReadStep(VolumeObject* vol, InodeHandle* h, uint32_t position, uint32_t remaining,
                                 uint8_t* out, uint32_t* moved) {
  const uint32_t b = vol->blockSize;
  h->position = position;
  if (position % b == 0 && qtInodeDepth(h) != 0 && remaining >= b) {
    uint32_t first = 0;
    uint32_t count = 0;
    CoreStatus st = qtInodeMapRun(h, remaining / b, &first, &count);
    if (st == ERR_NONE) {
      st = qtFileCheckRun(vol, first, count);
    }
    if (st == ERR_NONE) {
      st = qtCacheInvalidateRange(vol->cache, first, count, 1, 0);  // the device gets the newest bytes
    }
    if (st == ERR_NONE) {
      st = DevRead(vol->device, out, first, count);
    }
    if (st == ERR_NONE) {
      *moved = count * b;
    }
    return st;
  }
  CoreStatus st = qtInodeSeek(h);
  uint8_t* data = nullptr;
  if (st == ERR_NONE) {
    st = qtBufferGet(vol->cache, h->currentBlock, kBufferRead, 1, &data);
  }
  if (st != ERR_NONE) {
    return st;
  }
  const uint32_t n = std::min(b - h->currentOffset, remaining);
  std::memcpy(out, data + h->currentOffset, n);
  qtBufferRelease(vol->cache, &data);
  *moved = n;
  return ERR_NONE;
}

CoreStatus qtFileRead(VolumeObject* vol, InodeHandle* h, uint32_t offset, uint32_t* count, void* buffer) {
  const uint32_t wanted = *count;
  *count = 0;
  if ((h->record.flags & kInodeDirectory) != 0) {
    return ERR_ACCESS;
  }
  const uint32_t size = h->record.size;
  // Compared, never added: offset + wanted may pass 2^32.
  const uint32_t length = offset >= size ? 0 : std::min(wanted, size - offset);
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint32_t total = 0;
  CoreStatus st = ERR_NONE;
  while (st == ERR_NONE && total < length) {
    uint32_t moved = 0;
    st = qtFileReadStep(vol, h, offset + total, length - total, out + total, &moved);
    total += moved;
  }
  *count = total;
  if (st != ERR_NONE) {
    return st;
  }
  return total < wanted ? ERR_END_OF_FILE : ERR_NONE;
}

namespace {

// One stretch of a write, [position, end) of the file, from source (null:
// zeros). A block's old bytes must survive unless it starts inside
// [firstBoundary, lastBoundary), where the stretch covers it whole or reaches
// past the old end.
struct FileStretch {
  uint32_t position;  // the next byte to write
  uint32_t end;
  uint32_t firstBoundary;
  uint32_t lastBoundary;
  const uint8_t* source;  // the byte for position; null for zeros
  uint32_t oldSize;       // the file's size before the write
};

}  // namespace

// Moves the stretch on by moved bytes.
static void qtFileAdvance(FileStretch* s, uint32_t moved) {
  s->position += moved;
  if (s->source != nullptr) {
    s->source += moved;
  }
}

// The current block, made writable, starts a direct run: the next blocks are
// made writable (none of their bytes survive) while each follows the last
// one on the device; then the run goes to the device in one transfer, its
// cached copies dropped first. A block that cannot be made writable ends the
// run; the next step meets its failure again.
static CoreStatus qtFileWriteRun(VolumeObject* vol, InodeHandle* h, const FileStretch* s, uint32_t* moved) {
  const uint32_t b = vol->blockSize;
  uint32_t maximum = (s->end - s->position) / b;
  if (s->source == nullptr) {
    maximum = std::min(maximum, kFileZeroBytes / b);
  }
  const uint32_t first = h->currentBlock;
  uint32_t count = 1;
  while (count < maximum) {
    h->position = s->position + count * b;
    if (qtInodeSeekForWrite(h, 0) != ERR_NONE || h->currentBlock != first + count) {
      break;
    }
    ++count;
  }
  CoreStatus st = qtFileCheckRun(vol, first, count);
  if (st == ERR_NONE) {
    st = qtCacheInvalidateRange(vol->cache, first, count, 0, 1);
  }
  if (st == ERR_NONE) {
    st = DevWrite(vol->device, s->source != nullptr ? s->source : kFileZeros, first, count);
    if (st != ERR_NONE && s->position < s->oldSize) {
      // The run's blocks were moved without their old bytes, and inside the
      // old size the file keeps them: they now hold whatever the device had
      // there, perhaps another file's freed data. That must never be
      // committed, so the change counts as left half done.
      vol->errorState = 1;
    }
  }
  if (st == ERR_NONE) {
    *moved = count * b;
  }
  return st;
}

// One piece of the current block (made writable) through the cache, read
// from the device first only when some of its old bytes survive.
static CoreStatus qtFileWriteCached(VolumeObject* vol, InodeHandle* h, const FileStretch* s, uint32_t inBlock,
                                    uint32_t keep, uint32_t* moved) {
  uint8_t* data = nullptr;
  const CoreStatus st = qtBufferGet(vol->cache, h->currentBlock, kBufferWrite, keep, &data);
  if (st != ERR_NONE) {
    return st;
  }
  const uint32_t n = std::min(vol->blockSize - inBlock, s->end - s->position);
  if (s->source != nullptr) {
    std::memcpy(data + inBlock, s->source, n);
  } else {
    std::memset(data + inBlock, 0, n);
  }
  qtBufferRelease(vol->cache, &data);
  *moved = n;
  return ERR_NONE;
}

// One step of a write: the block at the stretch's position made writable,
// carrying its old bytes only where they survive, then a direct run or a
// cached piece.
static CoreStatus qtFileWriteStep(VolumeObject* vol, InodeHandle* h, const FileStretch* s, uint32_t* moved) {
  const uint32_t b = vol->blockSize;
  h->position = s->position;
  uint32_t inBlock = 0;
  qtInodeBlockOffset(h, &inBlock);
  const bool inlineFile = qtInodeDepth(h) == 0;
  const bool whole = !inlineFile && inBlock == 0 && s->end - s->position >= b;
  const uint32_t blockStart = s->position - s->position % b;
  const bool survives = inlineFile || blockStart < s->firstBoundary || blockStart >= s->lastBoundary;
  const uint32_t keep = !whole && survives ? 1u : 0u;
  const CoreStatus st = qtInodeSeekForWrite(h, keep);
  if (st != ERR_NONE) {
    return st;
  }
  return whole ? qtFileWriteRun(vol, h, s, moved) : qtFileWriteCached(vol, h, s, inBlock, keep, moved);
}

// Writes the whole stretch, or up to the first failure.
static CoreStatus qtFileWriteStretch(VolumeObject* vol, InodeHandle* h, FileStretch* s) {
  while (s->position < s->end) {
    uint32_t moved = 0;
    const CoreStatus st = qtFileWriteStep(vol, h, s, &moved);
    if (st != ERR_NONE) {
      return st;
    }
    qtFileAdvance(s, moved);
  }
  return ERR_NONE;
}

// After the transfer: a failed write gives up the blocks past what it wrote
// (their bytes were never the file's), and a write that moved any byte
// stores the header with touch. A failure of either leaves a change half
// done. Returns failure, or the status of that step.
static CoreStatus qtFileWriteFinish(InodeHandle* h, uint32_t oldSize, uint32_t reached, uint32_t total,
                                    CoreStatus failure) {
  if (failure != ERR_NONE && h->volume->errorState == 0) {
    const uint32_t keepSize = total == 0 ? oldSize : std::max(oldSize, reached);
    if (h->record.size > keepSize) {
      const CoreStatus st = qtInodeTruncate(h, keepSize);  // stores the header with touch
      return st != ERR_NONE ? qtInodeHalfDone(h, st) : failure;
    }
  }
  if (total == 0) {
    return failure;
  }
  const CoreStatus st = qtInodeWriteBack(h, 1);
  return st != ERR_NONE ? qtInodeHalfDone(h, st) : failure;
}

// What a write refuses before it changes anything.
static CoreStatus qtFileWriteRefused(const VolumeObject* vol, const InodeHandle* h, uint32_t offset) {
  if ((h->record.flags & kInodeDirectory) != 0) {
    return ERR_ACCESS;
  }
  return offset >= vol->limit3 ? ERR_TOO_LARGE : ERR_NONE;
}

CoreStatus qtFileWrite(VolumeObject* vol, InodeHandle* h, uint32_t offset, uint32_t* count, const void* source) {
  const uint32_t wanted = *count;
  *count = 0;
  if (qtFileRefusesChange(h->number) != 0) {
    return ERR_INVALID_PARAMETER;
  }
  if (wanted == 0) {
    return ERR_NONE;
  }
  CoreStatus st = qtFileWriteRefused(vol, h, offset);
  if (st == ERR_NONE) {
    st = qtInodeBranch(h);
  }
  if (st != ERR_NONE) {
    return st;
  }
  const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(offset) + wanted, vol->limit3));
  const uint32_t oldSize = h->record.size;
  h->position = offset;
  st = qtInodeSeek(h);
  if (st != ERR_NONE && st != ERR_END_OF_FILE) {
    return st;
  }
  // No old byte past the old end survives: those blocks are written whole
  // or lie beyond the bytes written.
  const uint32_t last = end < oldSize ? end - end % vol->blockSize : end;
  FileStretch gap{oldSize, offset, qtFileRoundUp(vol, oldSize), offset, nullptr, oldSize};
  FileStretch data{offset, end, qtFileRoundUp(vol, offset), last, static_cast<const uint8_t*>(source), oldSize};
  st = end > oldSize ? qtInodeExtend(h, end) : ERR_NONE;
  if (st == ERR_NONE && offset > oldSize) {
    st = qtFileWriteStretch(vol, h, &gap);
  }
  if (st == ERR_NONE) {
    st = qtFileWriteStretch(vol, h, &data);
  }
  const uint32_t total = data.position - offset;
  st = qtFileWriteFinish(h, oldSize, data.position, total, st);
  *count = total;
  if (st != ERR_NONE) {
    return st;
  }
  // Short without a failure only where the file reached the largest size.
  return total < wanted ? ERR_TOO_LARGE : ERR_NONE;
}
