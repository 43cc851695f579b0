// The core's operation entry points (see qtcore.h).
#include "core/qtcore.h"

#include "common/vslassert.h"
#include "common/vslprint.h"
#include "common/vslversion.h"
#include "common/vslwide.h"
#include "core/qtalloc.h"
#include "core/qtcache.h"
#include "core/qtdev.h"
#include "core/qtdir.h"
#include "core/qtdisk.h"
#include "core/qticache.h"
#include "core/qtimapc.h"
#include "core/qtinode.h"
#include "core/qtmeta.h"
#include "core/qtname.h"
#include "core/qtpath.h"
#include "core/qtprealloc.h"
#include "core/qtresize.h"
#include "core/qtvolume.h"

namespace {

// Attribute bits a caller may give a new inode: archive, system, hidden and
// read-only. The directory bit follows from the operation, and the label,
// metadata and depth bits are the core's own.
constexpr uint16_t kCoreNewInodeFlags = kInodeArchive | kInodeSystem | kInodeHidden | kInodeReadOnly;

// The inode number a file lookup gives until it has found one.
constexpr uint32_t kCoreNoInode = 0xFFFFFFFF;

// Whether a changing entry point refuses to work in the error state.
enum QtCoreErrorRule { kCoreRefuseInError, kCoreWorkInError };

// The frame of every changing entry point: the exclusive lock (25, 57), the
// arguments (23), the volume check (6), the error state (9, no work and no
// write), then the work, the commit of event after successful work, one
// disk-full commit and one more run of the work after a 13, and the block
// reserve as it was, whatever the work set it to. The work is run as
// work(); it sees a retry only through state it keeps itself.
template <typename Work>
CoreStatus qtCoreChange(VolumeObject* vol, bool argumentsGiven, uint32_t event, Work&& work,
                        QtCoreErrorRule rule = kCoreRefuseInError) {
  const VolumeEntry entry(vol, VolumeEntry::kExclusive);
  if (entry.status() != ERR_NONE) {
    return entry.status();
  }
  if (!argumentsGiven) {
    return ERR_NULL_ARGUMENT;
  }
  CoreStatus st = qtVolumeCheck(vol);
  if (st != ERR_NONE) {
    return st;
  }
  if (rule == kCoreRefuseInError && vol->errorState != 0) {
    return ERR_READ_ONLY;
  }
  const uint32_t reserve = vol->reserve;
  for (uint32_t retried = 0;; retried = 1) {
    st = work();
    if (st == ERR_NONE) {
      st = qtTransactOnEvent(vol, event);
    }
    vol->reserve = reserve;
    if (st != ERR_DISK_FULL || retried != 0 || qtTransactOnDiskFull(vol) == 0) {
      return st;
    }
  }
}

// The frame of a reading entry point: the shared lock (25, 57), the
// arguments (23), the volume check (6), the work. No error-state test and
// no commit.
template <typename Work>
CoreStatus qtCoreRead(VolumeObject* vol, bool argumentsGiven, Work&& work) {
  const VolumeEntry entry(vol, VolumeEntry::kShared);
  if (entry.status() != ERR_NONE) {
    return entry.status();
  }
  if (!argumentsGiven) {
    return ERR_NULL_ARGUMENT;
  }
  const CoreStatus st = qtVolumeCheck(vol);
  return st != ERR_NONE ? st : work();
}

// An inode opened from the open-inode cache for one step of an operation and
// given back when the scope ends (a copy whose valid mark is gone is then
// forgotten by the cache).
class QtCoreInode {
 public:
  QtCoreInode() = default;
  QtCoreInode(const QtCoreInode&) = delete;
  QtCoreInode& operator=(const QtCoreInode&) = delete;
  ~QtCoreInode() {
    if (held_) {
      qtInodeHandlePut(&handle);
    }
  }
  CoreStatus Open(VolumeObject* vol, uint32_t number) {
    const CoreStatus st = qtInodeHandleGet(vol, number, &handle);
    held_ = st == ERR_NONE;
    return st;
  }
  InodeHandle handle{};

 private:
  bool held_ = false;
};

// Removes the entry a walk found (e) from its directory.
CoreStatus qtCoreRemoveEntry(VolumeObject* vol, const DirEntryInfo& e) {
  QtCoreInode dir;
  const CoreStatus st = dir.Open(vol, e.directory);
  if (st != ERR_NONE) {
    return st;
  }
  dir.handle.position = e.position;
  return qtDirRemoveEntry(&dir.handle, e.previous);
}

// A new inode with flags entered under path as kind; *number is set once
// the entry is made. When entering fails the inode is dropped again (an undo
// that fails leaves the volume in its error state with the undo's status).
CoreStatus qtCoreMakeEntry(VolumeObject* vol, const char16_t* path, uint16_t flags, uint32_t kind,
                           uint32_t* number) {
  uint32_t made = 0;
  CoreStatus st = qtInodeCreate(vol, flags, &made);
  if (st != ERR_NONE) {
    return st;
  }
  DirEntryInfo e{};
  st = qtFindPath(vol, path, made, kind, 1, kDirCreate, &e, 0, 0);
  if (st == ERR_NONE) {
    *number = made;
    return ERR_NONE;
  }
  QtCoreInode fresh;
  CoreStatus undo = fresh.Open(vol, made);
  if (undo == ERR_NONE) {
    undo = qtInodeDropLink(&fresh.handle);
  }
  return qtBlockUndoStatus(vol, st, undo);
}

// The inode's last step after its entry is gone: one link less (freeing it
// at the last). A failure leaves an inode no entry names: the error state.
CoreStatus qtCoreDropLink(VolumeObject* vol, InodeHandle* h) {
  const CoreStatus st = qtInodeDropLink(h);
  if (st != ERR_NONE) {
    vol->errorState = 1;
  }
  return st;
}

CoreStatus qtCoreRemoveDirWork(VolumeObject* vol, const char16_t* path) {
  vol->reserve = 0;  // removing must work on a full volume
  DirEntryInfo e{};
  CoreStatus st = qtFindPath(vol, path, 0, kDirKindDirectory, 1, kDirFind, &e, 0, 0);
  if (st != ERR_NONE) {
    return st;
  }
  if (e.inode == kDirRootInode) {
    return ERR_ROOT;
  }
  if (qtFileRefusesChange(e.inode) != 0) {
    return ERR_INVALID_PARAMETER;
  }
  QtCoreInode dir;
  st = dir.Open(vol, e.inode);
  if (st == ERR_NONE) {
    st = qtDirIsEmpty(&dir.handle);
  }
  if (st == ERR_NONE) {
    st = qtInodeBranch(&dir.handle);
  }
  if (st == ERR_NONE) {
    st = qtCoreRemoveEntry(vol, e);
  }
  return st == ERR_NONE ? qtCoreDropLink(vol, &dir.handle) : st;
}

CoreStatus qtCoreDeleteWork(VolumeObject* vol, const char16_t* path) {
  DirEntryInfo e{};
  CoreStatus st = qtFindPath(vol, path, 0, kDirKindFile, 1, kDirFind, &e, 0, 0);
  if (st != ERR_NONE) {
    return st;
  }
  if (qtFileRefusesChange(e.inode) != 0) {
    return ERR_INVALID_PARAMETER;
  }
  QtCoreInode file;
  st = file.Open(vol, e.inode);
  if (st != ERR_NONE) {
    return st;
  }
  vol->reserve = 0;  // deleting must work on a full volume
  if (file.handle.record.linkCount == 1) {
    st = qtInodeTruncate(&file.handle, 0);
  }
  if (st == ERR_NONE) {
    st = qtInodeBranch(&file.handle);
  }
  if (st == ERR_NONE) {
    st = qtCoreRemoveEntry(vol, e);
  }
  return st == ERR_NONE ? qtCoreDropLink(vol, &file.handle) : st;
}

CoreStatus qtCoreRenameWork(VolumeObject* vol, const char16_t* oldPath, const char16_t* newPath) {
  DirEntryInfo from{};
  CoreStatus st = qtFindPath(vol, oldPath, 0, kDirKindFile, 0, kDirFindAny, &from, 0, 0);
  if (st != ERR_NONE) {
    return st;
  }
  if (from.inode == kDirRootInode) {
    return ERR_ROOT;  // the root has no entry to move
  }
  if (qtFileRefusesChange(from.inode) != 0) {
    return ERR_INVALID_PARAMETER;
  }
  // The new entry names the same inode with the same kind; the walk refuses
  // a path through the directory being moved, so no directory moves below
  // itself.
  DirEntryInfo to{};
  st = qtFindPath(vol, newPath, from.inode, static_cast<uint32_t>(from.flags & ~kDirInUse), 1,
                  kDirCreateSameInode, &to, 1, from.inode);
  if (st != ERR_NONE) {
    return st;
  }
  st = qtCoreRemoveEntry(vol, from);
  if (st == ERR_NONE) {
    return ERR_NONE;
  }
  if (qtCoreRemoveEntry(vol, to) != ERR_NONE) {
    vol->errorState = 1;  // two entries name the inode now
    return ERR_CORRUPT;
  }
  return st;
}

// Grows the open file to size with zeros: one zero byte written at size - 1
// makes the write fill the gap before it with zeros, so no stale device
// content becomes part of the file; a failure leaves the old size.
CoreStatus qtCoreGrow(VolumeObject* vol, InodeHandle* h, uint32_t size) {
  static const uint8_t zero = 0;
  uint32_t one = 1;
  return qtFileWrite(vol, h, size - 1, &one, &zero);
}

CoreStatus qtCoreSetSizeWork(VolumeObject* vol, uint32_t inode, uint32_t size, uint32_t allowGrowth) {
  if (qtFileRefusesChange(inode) != 0) {
    return ERR_INVALID_PARAMETER;
  }
  if (size > vol->limit3) {
    return ERR_TOO_LARGE;
  }
  const uint32_t reserve = vol->reserve;
  vol->reserve = 0;  // shrinking must work on a full volume
  QtCoreInode file;
  CoreStatus st = file.Open(vol, inode);
  if (st != ERR_NONE) {
    return st;
  }
  if ((file.handle.record.flags & kInodeDirectory) != 0) {
    return ERR_ACCESS;  // a directory's size follows its entries alone
  }
  const uint32_t old = file.handle.record.size;
  if (size < old) {
    return qtInodeTruncate(&file.handle, size);
  }
  if (size == old) {
    return ERR_NONE;
  }
  vol->reserve = reserve;  // growth leaves the reserve free
  return allowGrowth != 0 ? qtCoreGrow(vol, &file.handle, size) : ERR_NO_GROWTH;
}

// What a write has done across the passes of its frame.
struct QtCoreWrite {
  uint32_t inode;
  uint32_t offset;
  const uint8_t* data;
  uint32_t want;
  uint32_t append;
  uint32_t done;  // bytes written by the passes so far
  uint32_t end;   // the position after the last pass's bytes
};

// One pass of a write: the rest of the data, from where the last pass
// stopped (or the end of the file when appending).
CoreStatus qtCoreWritePass(VolumeObject* vol, QtCoreWrite* w) {
  if (qtFileRefusesChange(w->inode) != 0) {
    return ERR_INVALID_PARAMETER;
  }
  QtCoreInode file;
  const CoreStatus st = file.Open(vol, w->inode);
  if (st != ERR_NONE) {
    return st;
  }
  const uint32_t position = w->append != 0 ? file.handle.record.size : w->offset + w->done;
  uint32_t count = w->want - w->done;
  const CoreStatus written = qtFileWrite(vol, &file.handle, position, &count, w->data + w->done);
  w->done += count;
  w->end = position + count;
  return written;
}

CoreStatus qtCoreSetInfoWork(VolumeObject* vol, uint32_t inode, uint32_t code, uint64_t value) {
  const CoreStatus refused = qtInodeSetInfoRefused(inode, code);
  if (refused != ERR_NONE) {
    return refused;
  }
  if (code < INFO_ATTRIBUTES || code > INFO_ACCESS_TIME) {
    return ERR_UNKNOWN_CODE;  // refused before the inode is made writable
  }
  QtCoreInode file;
  const CoreStatus st = file.Open(vol, inode);
  return st != ERR_NONE ? st : qtInodeSetInfo(&file.handle, code, value);
}

// The label's work: the current label entry is found, the new text (when it
// is not empty after the name rules) entered as the label entry for inode 4,
// and the current entry removed; when that removal fails the new entry is
// removed again (the error state when that fails too).
CoreStatus qtCoreSetLabelWork(VolumeObject* vol, const char16_t* label) {
  if (VslWideChr(label, kNameSeparator) != nullptr) {
    return ERR_BAD_PATH;  // the label lives in the root
  }
  char16_t name[kNameBufferUnits];
  uint16_t hash = 0;
  uint32_t bytes = 0;
  const char16_t* cursor = label;
  CoreStatus st = qtNameParseComponent(&cursor, name, kNameBufferUnits, &hash, &bytes, vol->maxName, vol->refused);
  if (st != ERR_NONE) {
    return st;
  }
  DirEntryInfo current{};
  st = qtFindPath(vol, u"", 0, kDirKindLabel, 1, kDirFindKind, &current, 0, 0);
  if (st != ERR_NONE && st != ERR_NOT_FOUND) {
    return st;
  }
  const bool hadLabel = st == ERR_NONE;
  DirEntryInfo made{};
  const bool setLabel = bytes != 0;
  if (setLabel) {
    st = qtFindPath(vol, label, kDirLabelInode, kDirKindLabel, 1, kDirCreateSameInode, &made, 0, 0);
    if (st != ERR_NONE) {
      return st;
    }
  }
  if (!hadLabel) {
    return ERR_NONE;
  }
  st = qtCoreRemoveEntry(vol, current);
  if (st != ERR_NONE && setLabel) {
    return qtBlockUndoStatus(vol, st, qtCoreRemoveEntry(vol, made));
  }
  return st;
}

CoreStatus qtCoreGetLabelWork(VolumeObject* vol, char16_t* buffer, uint32_t capacity) {
  DirEntryInfo e{};
  CoreStatus st = qtFindPath(vol, u"", 0, kDirKindLabel, 1, kDirFindKind, &e, 0, 0);
  if (st != ERR_NONE) {
    return st;
  }
  QtCoreInode root;
  st = root.Open(vol, e.directory);
  if (st != ERR_NONE) {
    return st;
  }
  root.handle.position = e.position;
  return qtDirReadEntryName(vol, &root.handle, e.nameLength, e.inode, buffer, capacity);
}

CoreStatus qtCoreGetInfoByPathWork(VolumeObject* vol, const char16_t* path, uint32_t* attributes,
                                   uint32_t* inode) {
  DirEntryInfo e{};
  CoreStatus st = qtFindPath(vol, path, 0, kDirKindFile, 0, kDirFindAny, &e, 0, 0);
  if (st != ERR_NONE) {
    return st;
  }
  *inode = e.inode;
  if (attributes == nullptr) {
    return ERR_NONE;
  }
  uint64_t value = 0;
  st = qtInodeGetInfo(vol, e.inode, INFO_ATTRIBUTES, &value);
  *attributes = static_cast<uint32_t>(value);
  return st;
}

CoreStatus qtCoreReadWork(VolumeObject* vol, uint32_t inode, uint32_t offset, void* buffer, uint32_t* count) {
  QtCoreInode file;
  const CoreStatus st = file.Open(vol, inode);
  if (st != ERR_NONE) {
    *count = 0;
    return st;
  }
  return qtFileRead(vol, &file.handle, offset, count, buffer);
}

void qtCoreStats(const VolumeObject* vol, VolumeStats* s) {
  *s = VolumeStats{};
  uint64_t blocks = qtLoad32(vol->metaroot, kMetaFreeCount);
  if ((vol->eventMask.load() & TX_EVENT_DISK_FULL) != 0) {
    blocks += vol->count1;  // a disk-full commit would free them
  }
  blocks = blocks > vol->reserve ? blocks - vol->reserve : 0;
  s->blockSize = vol->blockSize;
  s->totalBlocks = vol->totalBlocks;
  // The count comes from the medium: never more than the volume holds.
  s->freeBlocks = static_cast<uint32_t>(blocks < vol->totalBlocks ? blocks : vol->totalBlocks);
  s->usedBlocks = vol->totalBlocks - s->freeBlocks;
  s->formatTime = vol->formatTime;
  s->inlineCapacity = vol->inlineCapacity;
  s->limit1 = vol->limit1;
  s->limit2 = vol->limit2;
  s->limit3 = vol->limit3;
}

CoreStatus qtCoreVersion(VersionRecord* r) {
  r->productVersion = PRODUCT_VERSION_WORD;
  r->layoutVersion = kLayoutVersion;
  r->reserved = 0;
  VslStrNCopy(r->buildLabel, BUILD_LABEL, sizeof(r->buildLabel) - 1);
  r->buildLabel[sizeof(r->buildLabel) - 1] = 0;
  return ERR_NONE;
}

CoreStatus qtCoreCacheInfo(const VolumeObject* vol, CacheInfoRecord* r) {
  qtCacheInfo(vol->cache, &r->bufferSize, &r->bufferCount, &r->stagingKb, &r->areaKb);
  return ERR_NONE;
}

// Raw transfers: a range inside the volume, with a buffer.
CoreStatus qtCoreBlocks(VolumeObject* vol, uint32_t code, BlockTransferRecord* r) {
  if (r->count == 0 || r->buffer == nullptr ||
      static_cast<uint64_t>(r->first) + r->count > vol->totalBlocks) {
    return ERR_INVALID_PARAMETER;
  }
  if (code == VOLREQ_READ_BLOCKS) {
    return DevRead(vol->device, r->buffer, r->first, r->count);
  }
  return DevWrite(vol->device, r->buffer, r->first, r->count);
}

CoreStatus qtCorePreallocate(VolumeObject* vol, PreallocateRecord* r) {
  return qtInodePreallocate(vol, r->inode, r->size, &r->firstBlock, &r->blockCount, &r->word);
}

// The requests that need a mounted volume, after the volume check.
CoreStatus qtCoreMountedRequest(VolumeObject* vol, uint32_t code, void* record) {
  switch (code) {
    case VOLREQ_TRANSACTION_COUNT: {
      // The number of the committed state: the working one is not yet.
      const uint32_t sequence = qtLoad32(vol->metaroot, kMetaSequence);
      static_cast<TransactionCountRecord*>(record)->sequence = vol->dirty != 0 ? sequence - 1 : sequence;
      return ERR_NONE;
    }
    case VOLREQ_PATH_TO_INODE: {
      auto* r = static_cast<PathToInodeRecord*>(record);
      return qtPathToInode(vol, r->path, &r->inode);
    }
    case VOLREQ_PREALLOCATE:
      return qtCorePreallocate(vol, static_cast<PreallocateRecord*>(record));
    case VOLREQ_INODE_BLOCK: {
      auto* r = static_cast<InodeBlockRecord*>(record);
      uint32_t writable = 0;
      return qtImapLookup(vol->imapCache, r->inode, &r->block, &writable);
    }
    default:
      return qtCoreBlocks(vol, code, static_cast<BlockTransferRecord*>(record));
  }
}

}  // namespace

CoreStatus qtTransact(VolumeObject* vol) {
  const VolumeEntry entry(vol, VolumeEntry::kExclusive);
  if (entry.status() != ERR_NONE) {
    return entry.status();
  }
  const CoreStatus st = qtVolumeCheck(vol);
  return st != ERR_NONE ? st : qtTransactOnEvent(vol, 0);
}

CoreStatus qtVolumeRequest(VolumeObject* vol, uint32_t code, void* record) {
  const VolumeEntry entry(vol, VolumeEntry::kExclusive);
  if (entry.status() != ERR_NONE) {
    return entry.status();
  }
  if (record == nullptr) {
    return ERR_INVALID_PARAMETER;
  }
  switch (code) {
    case VOLREQ_VERSION:
      return qtCoreVersion(static_cast<VersionRecord*>(record));
    case VOLREQ_CACHE_INFO:
      return qtCoreCacheInfo(vol, static_cast<CacheInfoRecord*>(record));
    case VOLREQ_TRANSACTION_COUNT:
    case VOLREQ_PATH_TO_INODE:
    case VOLREQ_PREALLOCATE:
    case VOLREQ_READ_BLOCKS:
    case VOLREQ_WRITE_BLOCKS:
    case VOLREQ_INODE_BLOCK:
      break;
    default:
      return ERR_UNKNOWN_CODE;
  }
  const CoreStatus check = qtVolumeCheck(vol);
  if (check != ERR_NONE) {
    return check;
  }
  if ((code == VOLREQ_WRITE_BLOCKS || code == VOLREQ_PREALLOCATE) && vol->errorState != 0) {
    return ERR_READ_ONLY;
  }
  return qtCoreMountedRequest(vol, code, record);
}

CoreStatus qtVolumeStats(VolumeObject* vol, VolumeStats* stats) {
  return qtCoreRead(vol, stats != nullptr, [&] {
    qtCoreStats(vol, stats);
    return ERR_NONE;
  });
}

CoreStatus qtMakeDir(VolumeObject* vol, const char16_t* path, uint16_t flags) {
  const uint16_t kept = static_cast<uint16_t>((flags & kCoreNewInodeFlags) | kInodeDirectory);
  return qtCoreChange(vol, path != nullptr, TX_EVENT_MAKE_DIR, [&] {
    uint32_t number = 0;
    return qtCoreMakeEntry(vol, path, kept, kDirKindDirectory, &number);
  });
}

CoreStatus qtRemoveDir(VolumeObject* vol, const char16_t* path) {
  return qtCoreChange(vol, path != nullptr, TX_EVENT_REMOVE_DIR, [&] { return qtCoreRemoveDirWork(vol, path); });
}

CoreStatus qtReadDirEntry(DirEnumHandle* e) {
  if (e == nullptr) {
    return ERR_NULL_ARGUMENT;
  }
  if (e->signature != kSigOdir) {
    return ERR_BAD_HANDLE;  // its volume pointer cannot be trusted either
  }
  return qtCoreRead(e->volume, true, [&] { return qtDirEnumNext(e); });
}

CoreStatus qtCreateFile(VolumeObject* vol, const char16_t* path, uint16_t flags, uint32_t* inode) {
  const uint16_t kept = static_cast<uint16_t>(flags & kCoreNewInodeFlags);
  return qtCoreChange(vol, path != nullptr && inode != nullptr, TX_EVENT_CREATE,
                      [&] { return qtCoreMakeEntry(vol, path, kept, kDirKindFile, inode); });
}

CoreStatus qtDeleteFile(VolumeObject* vol, const char16_t* path) {
  return qtCoreChange(vol, path != nullptr, TX_EVENT_DELETE, [&] { return qtCoreDeleteWork(vol, path); });
}

CoreStatus qtRename(VolumeObject* vol, const char16_t* oldPath, const char16_t* newPath) {
  return qtCoreChange(vol, oldPath != nullptr && newPath != nullptr, TX_EVENT_RENAME,
                      [&] { return qtCoreRenameWork(vol, oldPath, newPath); });
}

CoreStatus qtRead(VolumeObject* vol, uint32_t inode, uint32_t offset, void* buffer, uint32_t* count) {
  return qtCoreRead(vol, buffer != nullptr && count != nullptr,
                    [&] { return qtCoreReadWork(vol, inode, offset, buffer, count); });
}

CoreStatus qtWrite(VolumeObject* vol, uint32_t inode, uint32_t offset, const void* buffer, uint32_t* count) {
  uint32_t end = 0;
  return qtWriteEx(vol, inode, offset, buffer, count, 0, &end);
}

CoreStatus qtWriteEx(VolumeObject* vol, uint32_t inode, uint32_t offset, const void* buffer, uint32_t* count,
                     uint32_t append, uint32_t* end) {
  const bool given = buffer != nullptr && count != nullptr && end != nullptr;
  QtCoreWrite w{inode, offset, static_cast<const uint8_t*>(buffer), given ? *count : 0, append, 0, 0};
  const CoreStatus st = qtCoreChange(vol, given, TX_EVENT_WRITE, [&] { return qtCoreWritePass(vol, &w); });
  if (given) {
    *count = w.done;
    *end = w.end;
  }
  return st;
}

CoreStatus qtSetSize(VolumeObject* vol, uint32_t inode, uint32_t size) {
  return qtSetSizeEx(vol, inode, size, 1);
}

CoreStatus qtSetSizeEx(VolumeObject* vol, uint32_t inode, uint32_t size, uint32_t allowGrowth) {
  return qtCoreChange(vol, true, TX_EVENT_SET_SIZE,
                      [&] { return qtCoreSetSizeWork(vol, inode, size, allowGrowth); });
}

CoreStatus qtSetInfo(VolumeObject* vol, uint32_t inode, uint32_t code, uint64_t value) {
  return qtCoreChange(vol, true, TX_EVENT_SET_INFO, [&] { return qtCoreSetInfoWork(vol, inode, code, value); });
}

CoreStatus qtGetInfo(VolumeObject* vol, uint32_t inode, uint32_t code, uint64_t* value) {
  VSL_ASSERT(value != nullptr, "qtcore", 3547);
  return qtCoreRead(vol, true, [&] { return qtInodeGetInfo(vol, inode, code, value); });
}

CoreStatus qtGetInfoByPath(VolumeObject* vol, const char16_t* path, uint32_t* attributes, uint32_t* inode) {
  return qtCoreRead(vol, path != nullptr && inode != nullptr,
                    [&] { return qtCoreGetInfoByPathWork(vol, path, attributes, inode); });
}

CoreStatus qtOpenFile(VolumeObject* vol, const char16_t* path, uint32_t* inode) {
  if (vol == nullptr || path == nullptr || inode == nullptr) {
    return ERR_NULL_ARGUMENT;
  }
  *inode = kCoreNoInode;
  return qtCoreRead(vol, true, [&] {
    DirEntryInfo e{};
    const CoreStatus st = qtFindPath(vol, path, 0, kDirKindFile, 1, kDirFind, &e, 0, 0);
    if (st == ERR_NONE) {
      *inode = e.inode;
    }
    return st;
  });
}

CoreStatus qtSetLabel(VolumeObject* vol, const char16_t* label) {
  if (vol == nullptr || label == nullptr) {
    return ERR_NULL_ARGUMENT;
  }
  return qtCoreChange(vol, true, TX_EVENT_LABEL, [&] { return qtCoreSetLabelWork(vol, label); },
                      kCoreWorkInError);
}

CoreStatus qtGetLabel(VolumeObject* vol, char16_t* buffer, uint32_t capacity) {
  if (vol == nullptr || buffer == nullptr) {
    return ERR_NULL_ARGUMENT;
  }
  if (capacity < kNameAliasMinCapacity) {
    return ERR_INVALID_PARAMETER;
  }
  buffer[0] = 0;
  const CoreStatus st = qtCoreRead(vol, true, [&] { return qtCoreGetLabelWork(vol, buffer, capacity); });
  if (st != ERR_NONE) {
    buffer[0] = 0;
  }
  return st;
}
