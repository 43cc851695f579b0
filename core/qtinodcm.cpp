// Inode and indirect-block header codecs (see qtinodcm.h).
#include "core/qtinodcm.h"

#include <cstring>

#include "common/vslassert.h"
#include "common/vslos.h"
#include "core/qtdisk.h"

// Converts the 64-byte headers of inode and indirect blocks to and from in-memory records, field
// by field at fixed offsets. The two init functions fill a record and then finish through the
// store function of their kind, so each header layout is encoded in one place. Nothing is kept
// between calls, and the caller must set the record's buffer before a load, store or init.
static constexpr const char* kModule = "qtinodcm";
static constexpr uint32_t kAssertSetBitsNull = 414;

static uint64_t qtInodeClock() {
  uint64_t now = 0;
  OsGetTimeUs(&now);
  return now;
}

void qtInodeLoad(InodeRecord* rec) {
  const uint8_t* b = rec->buffer;
  rec->signature = qtLoad32(b, kInodeSignature);
  rec->number = qtLoad32(b, kInodeNumber);
  rec->size = qtLoad32(b, kInodeSize);
  rec->creationTime = qtLoad64(b, kInodeCreationTime);
  rec->writeTime = qtLoad64(b, kInodeWriteTime);
  rec->accessTime = qtLoad64(b, kInodeAccessTime);
  rec->flags = qtLoad16(b, kInodeFlags);
  rec->linkCount = qtLoad16(b, kInodeLinkCount);
  for (uint32_t i = 0; i < 5; ++i) {
    rec->reserved[i] = qtLoad32(b, kInodeReserved + 4 * i);
  }
  rec->data = rec->buffer + kInodeHeaderBytes;
}

void qtInodeStore(InodeRecord* rec, uint32_t touch) {
  if (touch != 0) {
    rec->writeTime = qtInodeClock();
    rec->accessTime = rec->writeTime;
    if ((rec->flags & kInodeDirectory) == 0) {
      rec->flags |= kInodeArchive;
    }
  }
  uint8_t* b = rec->buffer;
  qtStore32(b, kInodeSignature, rec->signature);
  qtStore32(b, kInodeNumber, rec->number);
  qtStore32(b, kInodeSize, rec->size);
  qtStore32(b, kInodeReserved12, 0);
  qtStore64(b, kInodeCreationTime, rec->creationTime);
  qtStore64(b, kInodeWriteTime, rec->writeTime);
  qtStore64(b, kInodeAccessTime, rec->accessTime);
  qtStore16(b, kInodeFlags, rec->flags);
  qtStore16(b, kInodeLinkCount, rec->linkCount);
  for (uint32_t i = 0; i < 5; ++i) {
    qtStore32(b, kInodeReserved + 4 * i, rec->reserved[i]);
  }
}

uint32_t qtInodeIsValid(const void* block) {
  return block != nullptr && qtLoad32(block, kInodeSignature) == kSigInod ? 1u : 0u;
}

// Bits of value outside mask are dropped. With mask 3, value 2 turns 0x0041 into 0x0042: clearing
// the mask leaves 0x0040, then 2 is added.
void qtInodeSetBits(uint16_t* word, uint16_t value, uint16_t mask) {
  VSL_ASSERT(word != nullptr, kModule, kAssertSetBitsNull);
  *word = static_cast<uint16_t>((*word & ~mask) | (value & mask));
}

void qtInodeInit(uint32_t byteCount, InodeRecord* rec, uint16_t flags, uint32_t number) {
  // Saved because the next line clears the whole record, the buffer pointer included.
  uint8_t* buffer = rec->buffer;
  *rec = InodeRecord{};
  rec->buffer = buffer;
  rec->data = buffer + kInodeHeaderBytes;
  std::memset(buffer, 0, byteCount);
  rec->flags = flags;
  rec->signature = kSigInod;
  rec->linkCount = 1;
  rec->number = number;
  const uint64_t now = qtInodeClock();
  rec->creationTime = now;
  rec->writeTime = now;
  rec->accessTime = now;
  // Touch is 0 because the times are already set; a touch would read the clock again and give a
  // new non-directory inode the archive bit.
  qtInodeStore(rec, 0);
}

uint8_t* qtIndirectStore(IndirectRecord* rec) {
  uint8_t* b = rec->buffer;
  qtStore32(b, kIndirectSignature, rec->signature);
  qtStore32(b, kIndirectNumber, rec->number);
  // Signature, number and these 14 words make 8 + 4 x 14 = 64 bytes, so no old header byte
  // survives.
  for (uint32_t i = 0; i < 14; ++i) {
    qtStore32(b, kIndirectReserved + 4 * i, rec->reserved[i]);
  }
  return b + kInodeHeaderBytes;
}

uint8_t* qtIndirectInit(uint32_t entryCount, IndirectRecord* rec, uint32_t signature,
                        uint32_t number) {
  uint8_t* buffer = rec->buffer;
  // Only the header is cleared. The entries are set below, and bytes beyond entryCount entries
  // keep what they held.
  std::memset(buffer, 0, kInodeHeaderBytes);
  *rec = IndirectRecord{};
  rec->buffer = buffer;
  rec->entries = buffer + kInodeHeaderBytes;
  rec->signature = signature;
  rec->number = number;
  for (uint32_t i = 0; i < entryCount; ++i) {
    qtStore32(rec->entries, 4 * i, kUnusedEntry);
  }
  return qtIndirectStore(rec);
}

// The limits must not decrease from one to the next, and each is inclusive: with an inline
// capacity of 960, size 960 gives 0 and 961 gives 1. Sizes beyond depth 3 are not refused here;
// qtInodeCheckBlock compares with limit3.
uint32_t qtInodeDepthFor(uint32_t size, uint32_t inlineCapacity, uint32_t limit1,
                         uint32_t limit2) {
  if (size <= inlineCapacity) {
    return 0;
  }
  if (size <= limit1) {
    return 1;
  }
  return size <= limit2 ? 2 : 3;
}
