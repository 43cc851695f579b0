// Directory entries (see qtdir.h).
#include "core/qtdir.h"

#include <cstring>

#include "core/qtcache.h"
#include "core/qtdisk.h"
#include "core/qticache.h"
#include "core/qtinode.h"
#include "core/qtinodcm.h"
#include "core/qtresize.h"
#include "core/qtvolume.h"

static constexpr uint32_t kDirNoRun = 0xFFFFFFFF;

// Name slots of a name of nameBytes bytes (64-bit: any u32 length counts).
static uint64_t qtDirNameSlots(uint64_t nameBytes) {
  return (nameBytes + kDirNameSlotBytes - 1) / kDirNameSlotBytes;
}

uint32_t qtDirEntrySize(uint32_t nameBytes) {
  return static_cast<uint32_t>(kDirSlotBytes * (qtDirNameSlots(nameBytes) + 1));
}

void qtDirEntryDecode(const uint8_t* block, uint32_t offset, DirEntryInfo* info) {
  const uint8_t* slot = block + offset;
  info->mark = slot[kDirMark];
  info->hash = qtLoad16(slot, kDirHash);
  info->runLength = qtLoad32(slot, kDirRunLength);
  info->nameLength = qtLoad16(slot, kDirNameLength);
  info->flags = slot[kDirFlags];
  info->spare = slot[kDirSpare];
  info->inode = qtLoad32(slot, kDirInode);
}

void qtDirEntryEncode(DirEntryInfo* info, uint8_t* block, uint32_t offset) {
  uint8_t* slot = block + offset;
  info->mark = kDirHeaderMark;
  slot[kDirMark] = info->mark;
  qtStore16(slot, kDirHash, info->hash);
  qtStore32(slot, kDirRunLength, info->runLength);
  qtStore16(slot, kDirNameLength, info->nameLength);
  slot[kDirFlags] = info->flags;
  slot[kDirSpare] = info->spare;
  qtStore32(slot, kDirInode, info->inode);
}

// Checks ---------------------------------------------------------------------

// A handle whose data may be read as runs: a directory of whole slots.
static CoreStatus qtDirCheckHandle(const InodeHandle* dir) {
  if ((dir->record.flags & kInodeDirectory) == 0 || dir->record.size % kDirSlotBytes != 0) {
    return ERR_CORRUPT;
  }
  return ERR_NONE;
}

// Whether the run of a header at p (< size) may be used: at least one slot,
// whole slots, inside the directory, and in use exactly its entry's size.
// The end is compared with what is left, never added, so no length wraps.
static bool qtDirRunValid(const DirEntryInfo* e, uint32_t p, uint32_t size) {
  const uint32_t length = e->runLength;
  if (length < kDirSlotBytes || length % kDirSlotBytes != 0 || length > size - p) {
    return false;
  }
  return (e->flags & kDirInUse) == 0 || length == qtDirEntrySize(e->nameLength);
}

static bool qtDirIsHeader(const uint8_t* slot) { return (slot[kDirMark] & kDirHeaderMark) != 0; }

// Inode numbers no entry may hand back: 0 names the map's signature entry,
// 0xFFFFFFFF no inode at all.
static bool qtDirInodeUsable(uint32_t inode) { return inode != 0 && inode != 0xFFFFFFFF; }

// Slot access ----------------------------------------------------------------

// Reads slots through one held buffer, kept while the reads stay in one
// block.
struct DirSlotReader {
  InodeHandle* dir;
  uint8_t* data;
  uint32_t block;
};

static void qtDirReaderRelease(DirSlotReader* r) {
  if (r->data != nullptr) {
    qtBufferRelease(r->dir->volume->cache, &r->data);
  }
}

// The slot at position p (whole slots, below the size). A slot never
// crosses a block: B and the inline start 64 are whole slots.
static CoreStatus qtDirReadSlot(DirSlotReader* r, uint32_t p, const uint8_t** slot) {
  InodeHandle* h = r->dir;
  h->position = p;
  CoreStatus st = qtInodeSeek(h);
  if (st == ERR_NONE && (r->data == nullptr || r->block != h->currentBlock)) {
    qtDirReaderRelease(r);
    st = qtBufferGet(h->volume->cache, h->currentBlock, kBufferRead, 1, &r->data);
    r->block = h->currentBlock;
  }
  if (st != ERR_NONE) {
    qtDirReaderRelease(r);
    return st;
  }
  *slot = r->data + h->currentOffset;
  return ERR_NONE;
}

// Reads the header of the run at p (whole slots, below the size) into *e,
// with its directory and position: 3 when the slot is no header or its run
// is not valid.
static CoreStatus qtDirReadHeader(DirSlotReader* r, uint32_t p, DirEntryInfo* e) {
  const uint8_t* slot = nullptr;
  const CoreStatus st = qtDirReadSlot(r, p, &slot);
  if (st != ERR_NONE) {
    return st;
  }
  qtDirEntryDecode(slot, 0, e);
  e->directory = r->dir->number;
  e->position = p;
  return qtDirIsHeader(slot) && qtDirRunValid(e, p, r->dir->record.size) ? ERR_NONE : ERR_CORRUPT;
}

// The slot at p made writable in this transaction, in a buffer held for
// writing (*data, released by the caller).
static CoreStatus qtDirSlotForWrite(InodeHandle* dir, uint32_t p, uint8_t** data, uint8_t** slot) {
  dir->position = p;
  CoreStatus st = qtInodeSeekForWrite(dir, 1);
  if (st == ERR_NONE) {
    st = qtBufferGet(dir->volume->cache, dir->currentBlock, kBufferWrite, 1, data);
  }
  if (st == ERR_NONE) {
    *slot = *data + dir->currentOffset;
  }
  return st;
}

// Makes the run at p a free run of length bytes: only its mark, run length
// and flags are written, the rest keeps what it held.
static CoreStatus qtDirWriteFreeHeader(InodeHandle* dir, uint32_t p, uint32_t length) {
  uint8_t* data = nullptr;
  uint8_t* slot = nullptr;
  const CoreStatus st = qtDirSlotForWrite(dir, p, &data, &slot);
  if (st != ERR_NONE) {
    return st;
  }
  slot[kDirMark] = kDirHeaderMark;
  qtStore32(slot, kDirRunLength, length);
  slot[kDirFlags] = 0;
  qtBufferRelease(dir->volume->cache, &data);
  return ERR_NONE;
}

static CoreStatus qtDirWriteHeader(InodeHandle* dir, DirEntryInfo* e) {
  uint8_t* data = nullptr;
  uint8_t* slot = nullptr;
  const CoreStatus st = qtDirSlotForWrite(dir, e->position, &data, &slot);
  if (st != ERR_NONE) {
    return st;
  }
  qtDirEntryEncode(e, slot, 0);
  qtBufferRelease(dir->volume->cache, &data);
  return ERR_NONE;
}

// Cuts the directory back to start, where a free run begins that reaches
// the end. When the cut stops part-way the free run is rewritten to end at
// the size reached, so the runs still tile the directory; *tiles is false
// when that fails too or the cut left the volume in its error state (set
// then). Returns the cut's status.
static CoreStatus qtDirCutFreeTail(InodeHandle* dir, uint32_t start, bool* tiles) {
  *tiles = true;
  const CoreStatus st = qtInodeTruncate(dir, start);
  if (st == ERR_NONE) {
    return st;
  }
  VolumeObject* vol = dir->volume;
  const uint32_t reached = dir->record.size;
  if (vol->errorState != 0 || dir->validMark != kInodeValidMark ||
      (reached > start && qtDirWriteFreeHeader(dir, start, reached - start) != ERR_NONE)) {
    vol->errorState = 1;
    *tiles = false;
  }
  return st;
}

// Names ----------------------------------------------------------------------

CoreStatus qtDirWriteNameSlots(InodeHandle* dir, const char16_t* name, uint32_t nameBytes) {
  const uint64_t slots = qtDirNameSlots(nameBytes);
  if (slots > kDirMaxNameSlots || nameBytes % 2 != 0) {
    return ERR_CORRUPT;
  }
  const uint32_t header = dir->position;
  const uint32_t units = nameBytes / 2;
  CoreStatus st = ERR_NONE;
  uint32_t done = 0;
  for (uint32_t i = 0; i < slots && st == ERR_NONE; ++i) {
    uint8_t* data = nullptr;
    uint8_t* slot = nullptr;
    st = qtDirSlotForWrite(dir, header + kDirSlotBytes * (i + 1), &data, &slot);
    if (st == ERR_NONE) {
      slot[kDirCountdown] = static_cast<uint8_t>(slots - i);
      const uint32_t take = units - done < kDirUnitsPerSlot ? units - done : kDirUnitsPerSlot;
      for (uint32_t k = 0; k < take; ++k) {
        qtStore16(slot, kDirNameUnits + 2 * k, static_cast<uint16_t>(name[done + k]));
      }
      done += take;
      qtBufferRelease(dir->volume->cache, &data);
    }
  }
  dir->position = header;
  return st;
}

// Copies the units of the name slots behind the header at the handle's
// position into units, checking each countdown: 3 on a break.
static CoreStatus qtDirCopyNameUnits(InodeHandle* dir, uint32_t nameBytes, char16_t* units) {
  const uint32_t header = dir->position;
  const uint32_t slots = static_cast<uint32_t>(qtDirNameSlots(nameBytes));
  const uint32_t count = nameBytes / 2;
  DirSlotReader r{dir, nullptr, 0};
  CoreStatus st = ERR_NONE;
  uint32_t done = 0;
  for (uint32_t i = 0; i < slots && st == ERR_NONE; ++i) {
    const uint8_t* slot = nullptr;
    st = qtDirReadSlot(&r, header + kDirSlotBytes * (i + 1), &slot);
    if (st == ERR_NONE && slot[kDirCountdown] != slots - i) {
      st = ERR_CORRUPT;
    }
    for (uint32_t k = 0; st == ERR_NONE && k < kDirUnitsPerSlot && done < count; ++k) {
      units[done++] = static_cast<char16_t>(qtLoad16(slot, kDirNameUnits + 2 * k));
    }
  }
  qtDirReaderRelease(&r);
  dir->position = header;
  return st;
}

CoreStatus qtDirReadEntryName(VolumeObject* vol, InodeHandle* dir, uint32_t nameBytes, uint32_t inode,
                              char16_t* shown, uint32_t capacity) {
  if (capacity < kNameAliasMinCapacity) {
    return ERR_INVALID_PARAMETER;
  }
  uint32_t longest = qtNameLongest(vol);
  longest = longest < kNameMaxUnits ? longest : kNameMaxUnits;
  // Bounded before a single unit is copied: the length comes from the disk.
  const uint32_t header = dir->position;
  const uint32_t size = dir->record.size;
  if (nameBytes % 2 != 0 || nameBytes > 2 * longest || header >= size ||
      qtDirEntrySize(nameBytes) > size - header) {
    return ERR_CORRUPT;
  }
  char16_t units[kNameMaxUnits];
  const CoreStatus st = qtDirCopyNameUnits(dir, nameBytes, units);
  if (st != ERR_NONE) {
    return st;
  }
  return qtNameMakeAlias(units, nameBytes, inode, shown, capacity, longest, vol->refused);
}

// Insert ---------------------------------------------------------------------

// The writes of an insert: the header, the name slots and, when the free
// run is longer than the entry, the free header of the remainder. *headerDone
// says whether anything reached the directory.
static CoreStatus qtDirInsertWrites(InodeHandle* dir, DirEntryInfo* e, uint32_t freeLength, const char16_t* name,
                                    bool* headerDone) {
  *headerDone = false;
  CoreStatus st = qtDirWriteHeader(dir, e);
  if (st != ERR_NONE) {
    return st;
  }
  *headerDone = true;
  dir->position = e->position;
  st = qtDirWriteNameSlots(dir, name, e->nameLength);
  if (st == ERR_NONE && freeLength > e->runLength) {
    st = qtDirWriteFreeHeader(dir, e->position + e->runLength, freeLength - e->runLength);
  }
  return st;
}

// Takes a failed insert back. An appended entry is cut off with the bytes
// the directory grew by; one inside turns back into the free run it was
// put in (when its header was written at all).
static CoreStatus qtDirInsertUndo(InodeHandle* dir, uint32_t p, uint32_t freeLength, bool headerDone,
                                  CoreStatus cause) {
  if (freeLength == 0) {
    bool tiles = true;
    const CoreStatus st = qtDirCutFreeTail(dir, p, &tiles);
    return tiles ? cause : st;
  }
  if (headerDone && qtDirWriteFreeHeader(dir, p, freeLength) != ERR_NONE) {
    dir->volume->errorState = 1;
    return ERR_CORRUPT;
  }
  return cause;
}

CoreStatus qtDirInsertEntry(InodeHandle* dir, uint32_t freeLength, DirEntryInfo* entry, const char16_t* name,
                            uint32_t previous) {
  CoreStatus st = qtDirCheckHandle(dir);
  if (st != ERR_NONE) {
    return st;
  }
  const uint32_t p = dir->position;
  const uint32_t size = dir->record.size;
  const uint32_t needed = qtDirEntrySize(entry->nameLength);
  const bool fits = freeLength == 0 ? p == size
                                    : p % kDirSlotBytes == 0 && p < size && freeLength % kDirSlotBytes == 0 &&
                                          freeLength >= needed && freeLength <= size - p;
  if (!fits) {
    return ERR_CORRUPT;
  }
  if (freeLength == 0) {
    // The size is at most the depth-3 limit, far enough below 2^32 for one
    // more entry; a size past the limit is refused by the extension (24).
    st = qtInodeExtend(dir, size + needed);
    if (st != ERR_NONE) {
      dir->position = p;
      return st;
    }
  }
  entry->runLength = needed;
  entry->flags = static_cast<uint8_t>(entry->flags | kDirInUse);
  entry->directory = dir->number;
  entry->position = p;
  entry->previous = previous;
  bool headerDone = false;
  st = qtDirInsertWrites(dir, entry, freeLength, name, &headerDone);
  if (st != ERR_NONE) {
    st = qtDirInsertUndo(dir, p, freeLength, headerDone, st);
  }
  dir->position = p;
  return st;
}

// Remove ---------------------------------------------------------------------

// The free run that the entry's run [*start, *start + *length) merges
// with: the run after it when free, and the run before it (found by
// walking from previous) when free. Reads only: 3 when a run on the way is
// damaged or previous leads past the entry.
static CoreStatus qtDirMergedRun(InodeHandle* dir, uint32_t previous, uint32_t* start, uint32_t* length) {
  const uint32_t p = *start;
  const uint32_t size = dir->record.size;
  DirSlotReader r{dir, nullptr, 0};
  DirEntryInfo e{};
  CoreStatus st = ERR_NONE;
  if (*length < size - p) {
    st = qtDirReadHeader(&r, p + *length, &e);
    if (st == ERR_NONE && (e.flags & kDirInUse) == 0) {
      *length += e.runLength;
    }
  }
  if (st == ERR_NONE && previous != p) {
    st = previous % kDirSlotBytes != 0 || previous > p ? ERR_CORRUPT : ERR_NONE;
    // Run by run up to the one that reaches the entry, which must end there.
    uint32_t q = previous;
    while (st == ERR_NONE) {
      st = qtDirReadHeader(&r, q, &e);
      if (st == ERR_NONE && e.runLength < p - q) {
        q += e.runLength;
        continue;
      }
      if (st == ERR_NONE && e.runLength > p - q) {
        st = ERR_CORRUPT;
      } else if (st == ERR_NONE && (e.flags & kDirInUse) == 0) {
        *start = q;
        *length += e.runLength;
      }
      break;
    }
  }
  qtDirReaderRelease(&r);
  return st;
}

CoreStatus qtDirRemoveEntry(InodeHandle* dir, uint32_t previous) {
  CoreStatus st = qtDirCheckHandle(dir);
  if (st != ERR_NONE) {
    return st;
  }
  const uint32_t p = dir->position;
  const uint32_t size = dir->record.size;
  if (p % kDirSlotBytes != 0 || p >= size) {
    return ERR_CORRUPT;
  }
  DirEntryInfo e{};
  DirSlotReader r{dir, nullptr, 0};
  st = qtDirReadHeader(&r, p, &e);
  qtDirReaderRelease(&r);
  if (st == ERR_NONE && (e.flags & kDirInUse) == 0) {
    st = ERR_CORRUPT;
  }
  uint32_t start = p;
  uint32_t length = e.runLength;
  if (st == ERR_NONE) {
    st = qtDirMergedRun(dir, previous, &start, &length);
  }
  // Everything is read and checked before the first write; once the entry
  // is marked free the removal is done.
  if (st == ERR_NONE) {
    st = qtDirWriteFreeHeader(dir, p, e.runLength);
  }
  if (st == ERR_NONE && length == size - start) {
    bool tiles = true;
    const CoreStatus cut = qtDirCutFreeTail(dir, start, &tiles);
    st = tiles ? ERR_NONE : cut;
  } else if (st == ERR_NONE && (start != p || length != e.runLength)) {
    // A failure leaves neighbouring free runs unmerged; they still tile.
    (void)qtDirWriteFreeHeader(dir, start, length);
  }
  dir->position = p;
  return st;
}

// Empty test -----------------------------------------------------------------

CoreStatus qtDirIsEmpty(InodeHandle* dir) {
  CoreStatus st = qtDirCheckHandle(dir);
  const uint32_t size = dir->record.size;
  DirSlotReader r{dir, nullptr, 0};
  for (uint32_t p = 0; st == ERR_NONE && p < size;) {
    DirEntryInfo e{};
    st = qtDirReadHeader(&r, p, &e);
    if (st == ERR_NONE && (e.flags & kDirInUse) != 0) {
      st = ERR_DIR_NOT_EMPTY;
    }
    p += e.runLength;
  }
  qtDirReaderRelease(&r);
  if (st != ERR_NONE || size == 0) {
    return st;
  }
  bool tiles = true;
  return qtDirCutFreeTail(dir, 0, &tiles);
}

// Enumeration ----------------------------------------------------------------

// The next header in use at or after p: name slots (a cursor inside an
// entry) and free runs are stepped over. Returns 0 with *e; 18 at the end;
// 10 with the error state for a damaged run.
static CoreStatus qtDirNextInUse(InodeHandle* dir, uint32_t p, DirEntryInfo* e) {
  const uint32_t size = dir->record.size;
  DirSlotReader r{dir, nullptr, 0};
  CoreStatus st = ERR_NO_MORE_ENTRIES;
  while (p < size) {
    const uint8_t* slot = nullptr;
    st = qtDirReadSlot(&r, p, &slot);
    if (st != ERR_NONE) {
      break;
    }
    if (!qtDirIsHeader(slot)) {
      p += kDirSlotBytes;
      st = ERR_NO_MORE_ENTRIES;
      continue;
    }
    qtDirEntryDecode(slot, 0, e);
    e->directory = dir->number;
    e->position = p;
    if (!qtDirRunValid(e, p, size)) {
      dir->volume->errorState = 1;
      st = ERR_ACCESS;
      break;
    }
    if ((e->flags & kDirInUse) != 0) {
      break;
    }
    p += e->runLength;
    st = ERR_NO_MORE_ENTRIES;
  }
  qtDirReaderRelease(&r);
  return st;
}

CoreStatus qtDirNextEntry(VolumeObject* vol, InodeHandle* dir, uint32_t* cursor, DirEntryInfo* header,
                          char16_t* name, uint32_t capacity) {
  CoreStatus st = qtDirCheckHandle(dir);
  if (st != ERR_NONE) {
    return st;
  }
  const uint32_t from = dir->position;
  if (from % kDirSlotBytes != 0) {
    return ERR_BAD_HANDLE;
  }
  dir->position = 0;
  st = qtInodeSeek(dir);
  if (st != ERR_NONE) {
    return st;
  }
  DirEntryInfo e{};
  st = qtDirNextInUse(dir, from, &e);
  if (st == ERR_NONE && !qtDirInodeUsable(e.inode)) {
    st = ERR_BAD_HANDLE;
  }
  if (st == ERR_NONE) {
    dir->position = e.position;
    st = qtDirReadEntryName(vol, dir, e.nameLength, e.inode, name, capacity);
  }
  if (st == ERR_NONE) {
    *header = e;
    *cursor = e.position + e.runLength;
  }
  dir->position = from;
  return st;
}

// Lookup ---------------------------------------------------------------------

// What a lookup asks for, and what its scan has found so far.
struct DirLookupScan {
  VolumeObject* vol;
  InodeHandle* dir;
  const char16_t* name;
  uint16_t hash;
  uint32_t inode;
  uint32_t kind;
  uint32_t kindCheck;
  uint32_t mode;
  uint32_t alias;    // the inode number an alias names, else 0
  uint32_t needed;   // create: the entry's size
  uint32_t bestPosition;
  uint32_t bestLength;
  uint32_t bestPrevious;
};

static bool qtDirCreating(uint32_t mode) { return mode == kDirCreate || mode == kDirCreateSameInode; }

static uint32_t qtDirKindOf(const DirEntryInfo* e) {
  return static_cast<uint32_t>(e->flags) & ~static_cast<uint32_t>(kDirInUse);
}

// The kind check of an entry found: 0, else 71 for a directory and 70 for
// anything else.
static CoreStatus qtDirKindResult(const DirLookupScan* s, const DirEntryInfo* e) {
  if (s->kindCheck == 0 || qtDirKindOf(e) == s->kind) {
    return qtDirInodeUsable(e->inode) ? ERR_NONE : ERR_BAD_HANDLE;
  }
  return (e->flags & kDirKindDirectory) != 0 ? ERR_IS_DIRECTORY : ERR_NOT_DIRECTORY;
}

// Whether the entry's shown name is the name asked for. Only a hash that
// agrees (or a hash of 0 on either side) makes the name worth reading.
static CoreStatus qtDirNameMatches(DirLookupScan* s, const DirEntryInfo* e, bool* match) {
  *match = false;
  if (e->hash != s->hash && e->hash != 0 && s->hash != 0) {
    return ERR_NONE;
  }
  char16_t shown[kNameBufferUnits];
  s->dir->position = e->position;
  const CoreStatus st = qtDirReadEntryName(s->vol, s->dir, e->nameLength, e->inode, shown, kNameBufferUnits);
  *match = st == ERR_NONE && qtNameCompare(s->name, shown);
  return st;
}

// Judges one entry in use. *decided is set when the scan ends here with the
// returned status; otherwise the entry is passed over.
static CoreStatus qtDirJudgeEntry(DirLookupScan* s, const DirEntryInfo* e, bool* decided) {
  *decided = false;
  if (s->mode == kDirFindKind) {
    *decided = qtDirKindOf(e) == s->kind;
    return *decided && !qtDirInodeUsable(e->inode) ? ERR_BAD_HANDLE : ERR_NONE;
  }
  // A plain lookup never reaches the label entry unless it asks for it; a
  // create still conflicts with its name.
  if (!qtDirCreating(s->mode) && (e->flags & kDirKindLabel) != 0 && s->kind != kDirKindLabel) {
    return ERR_NONE;
  }
  if (s->alias != 0) {
    *decided = e->inode == s->alias;
    return *decided ? qtDirKindResult(s, e) : ERR_NONE;
  }
  bool match = false;
  const CoreStatus st = qtDirNameMatches(s, e, &match);
  if (st != ERR_NONE || !match) {
    *decided = st != ERR_NONE;
    return st;
  }
  if (s->mode == kDirCreateSameInode && e->inode == s->inode) {
    return ERR_NONE;
  }
  *decided = true;
  if (s->mode == kDirCreateSameInode) {
    return ERR_EXISTS;
  }
  if (s->mode == kDirCreate) {
    return (e->flags & kDirKindDirectory) != 0 ? ERR_IS_DIRECTORY : ERR_NOT_DIRECTORY;
  }
  return qtDirKindResult(s, e);
}

// Walks every run of the directory. Returns with *decided set and the
// outcome for an entry that ends the lookup (*out that entry); otherwise
// 0 with the best free run recorded and *last the position of the last run.
static CoreStatus qtDirScan(DirLookupScan* s, DirEntryInfo* out, bool* decided, uint32_t* last) {
  InodeHandle* dir = s->dir;
  const uint32_t size = dir->record.size;
  DirSlotReader r{dir, nullptr, 0};
  uint32_t previous = 0;
  CoreStatus st = ERR_NONE;
  *decided = false;
  for (uint32_t p = 0; p < size && !*decided; p += out->runLength) {
    DirEntryInfo e{};
    st = qtDirReadHeader(&r, p, &e);
    if (st != ERR_NONE) {
      *decided = true;
      break;
    }
    e.previous = previous;
    if ((e.flags & kDirInUse) != 0) {
      // Names are read through buffers of their own.
      qtDirReaderRelease(&r);
      st = qtDirJudgeEntry(s, &e, decided);
    } else if (qtDirCreating(s->mode) && e.runLength >= s->needed && e.runLength < s->bestLength) {
      s->bestPosition = p;
      s->bestLength = e.runLength;
      s->bestPrevious = previous;
    }
    *out = e;
    previous = p;
  }
  qtDirReaderRelease(&r);
  *last = previous;
  return st;
}

// Enters the name after a scan that found no conflict: into the best free
// run, else at the end.
static CoreStatus qtDirCreateEntry(DirLookupScan* s, uint32_t nameBytes, uint32_t last, DirEntryInfo* out) {
  *out = DirEntryInfo{};
  out->hash = s->hash;
  out->nameLength = static_cast<uint16_t>(nameBytes);
  out->inode = s->inode;
  out->flags = static_cast<uint8_t>(s->kind);
  const bool append = s->bestLength == kDirNoRun;
  s->dir->position = append ? s->dir->record.size : s->bestPosition;
  return qtDirInsertEntry(s->dir, append ? 0 : s->bestLength, out, s->name, append ? last : s->bestPrevious);
}

// The lookup in the directory whose handle is dir.
static CoreStatus qtDirLookupIn(DirLookupScan* s, uint32_t nameBytes, DirEntryInfo* out) {
  CoreStatus st = qtDirCheckHandle(s->dir);
  if (st == ERR_NONE) {
    s->dir->position = 0;
    st = qtInodeSeek(s->dir);
  }
  if (st == ERR_NONE) {
    st = qtNameParseAlias(s->name, &s->alias);
  }
  if (st != ERR_NONE) {
    return st;
  }
  // No entry is made under an alias form or an empty name: neither could
  // be looked up again by its name.
  if (qtDirCreating(s->mode) && (s->alias != 0 || nameBytes == 0 || nameBytes > 0xFFFF)) {
    return ERR_BAD_PATH;
  }
  s->needed = qtDirEntrySize(nameBytes);
  bool decided = false;
  uint32_t last = 0;
  DirEntryInfo e{};
  st = qtDirScan(s, &e, &decided, &last);
  if (decided) {
    if (st == ERR_NONE || st == ERR_EXISTS || st == ERR_IS_DIRECTORY || st == ERR_NOT_DIRECTORY) {
      *out = e;
    }
    return st;
  }
  if (!qtDirCreating(s->mode)) {
    return ERR_NOT_FOUND;
  }
  st = qtDirCreateEntry(s, nameBytes, last, &e);
  if (st == ERR_NONE) {
    *out = e;
  }
  return st;
}

CoreStatus qtDirLookup(uint32_t dirInode, const char16_t* name, VolumeObject* vol, uint32_t nameBytes,
                       uint16_t hash, uint32_t inode, uint32_t kind, uint32_t kindCheck, uint32_t mode,
                       DirEntryInfo* out) {
  *out = DirEntryInfo{};
  if (!qtDirModeKnown(mode)) {
    return ERR_INVALID_PARAMETER;
  }
  InodeHandle dir{};
  CoreStatus st = qtInodeHandleGet(vol, dirInode, &dir);
  if (st != ERR_NONE) {
    return st;
  }
  DirLookupScan s{vol, &dir, name, hash, inode, kind, kindCheck, mode, 0, 0, 0, kDirNoRun, 0};
  st = qtDirLookupIn(&s, nameBytes, out);
  qtInodeHandlePut(&dir);
  return st;
}

// Enumeration records ----------------------------------------------------------

void qtDirEnumOpen(DirEnumHandle* e, VolumeObject* vol, uint32_t dirInode) {
  std::memset(e, 0, sizeof(*e));
  e->signature = kSigOdir;
  e->volume = vol;
  e->directory = dirInode;
  e->position = 0;
}

CoreStatus qtDirEnumNext(DirEnumHandle* e) {
  if (e->signature != kSigOdir) {
    return ERR_BAD_HANDLE;
  }
  VolumeObject* vol = e->volume;
  InodeHandle dir{};
  CoreStatus st = qtInodeHandleGet(vol, e->directory, &dir);
  if (st != ERR_NONE) {
    return st;
  }
  dir.position = e->position;
  uint32_t cursor = e->position;
  DirEntryInfo header{};
  // The record changes only on success: the name goes through a copy.
  char16_t name[kNameBufferUnits] = {};
  st = qtDirNextEntry(vol, &dir, &cursor, &header, name, kNameBufferUnits);
  qtInodeHandlePut(&dir);
  if (st != ERR_NONE) {
    return st;
  }
  std::memcpy(e->name, name, sizeof(name));
  e->position = cursor;
  e->isDirectory = (header.flags & kDirKindDirectory) != 0 ? 1 : 0;
  e->isLabel = (header.flags & kDirKindLabel) != 0 ? 1 : 0;
  e->inode = header.inode;
  return ERR_NONE;
}
