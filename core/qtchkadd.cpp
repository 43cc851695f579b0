// The core's additions for the integrity checker (see qtchkadd.h).
#include "core/qtchkadd.h"

#include "core/qtcache.h"
#include "core/qtdir.h"
#include "core/qtdisk.h"
#include "core/qtinodcm.h"
#include "core/qtinode.h"
#include "core/qtpath.h"
#include "core/qtvolume.h"

namespace {

constexpr uint32_t kChkImapNumber = 1;

// The volume check every enumeration operation makes once it holds the lock.
CoreStatus qtChkEnter(const VolumeEntry& entry, const VolumeObject* vol) {
  return entry.status() != ERR_NONE ? entry.status() : qtVolumeCheck(vol);
}

// Whether inode number names a directory: reads and checks its block (the
// volume lock held). 16 for the numbers no directory can have, one past the
// map or unused; 3 for a block that is no valid inode; 70 for a file.
CoreStatus qtChkIsDirectory(VolumeObject* vol, uint32_t number) {
  if (number == kChkImapNumber) {
    return ERR_BAD_HANDLE;
  }
  uint8_t* block = nullptr;
  CoreStatus st = qtInodeGetBuffer(vol, number, &block);
  if (st == ERR_END_OF_FILE) {
    return ERR_BAD_HANDLE;
  }
  if (st == ERR_UNUSABLE) {
    return ERR_CORRUPT;
  }
  if (st != ERR_NONE) {
    return st;
  }
  const uint16_t flags = qtLoad16(block, kInodeFlags);
  qtBufferRelease(vol->cache, &block);
  return (flags & kInodeDirectory) != 0 ? ERR_NONE : ERR_NOT_DIRECTORY;
}

}  // namespace

CoreStatus qtOpenDir(VolumeObject* vol, const char16_t* path, DirEnumHandle* handle) {
  // The pointers and the object are checked before the lock is touched.
  if (path == nullptr || handle == nullptr) {
    return ERR_NULL_ARGUMENT;
  }
  const VolumeEntry entry(vol, VolumeEntry::kShared);
  CoreStatus st = qtChkEnter(entry, vol);
  if (st != ERR_NONE) {
    return st;
  }
  DirEntryInfo found{};
  st = qtFindPath(vol, path, 0, kDirKindDirectory, 1, kDirFind, &found, 0, 0);
  if (st == ERR_NONE) {
    qtDirEnumOpen(handle, vol, found.inode);
  }
  return st;
}

CoreStatus qtOpenDirByInode(VolumeObject* vol, uint32_t inode, DirEnumHandle* handle) {
  if (handle == nullptr) {
    return ERR_NULL_ARGUMENT;
  }
  const VolumeEntry entry(vol, VolumeEntry::kShared);
  CoreStatus st = qtChkEnter(entry, vol);
  if (st != ERR_NONE) {
    return st;
  }
  st = qtChkIsDirectory(vol, inode);
  if (st == ERR_NONE) {
    qtDirEnumOpen(handle, vol, inode);
  }
  return st;
}

CoreStatus qtCloseDir(DirEnumHandle* handle) {
  if (handle == nullptr) {
    return ERR_NULL_ARGUMENT;
  }
  if (handle->signature != kSigOdir) {
    return ERR_BAD_HANDLE;
  }
  CoreStatus st = ERR_NONE;
  {
    const VolumeEntry entry(handle->volume, VolumeEntry::kShared);
    st = qtChkEnter(entry, handle->volume);
  }
  if (st == ERR_NONE) {
    *handle = DirEnumHandle{};
  }
  return st;
}

uint32_t qtIsAllocMapBlock(const uint8_t* block) {
  return block != nullptr && qtLoad32(block, kMapSignature) == kSigImap ? 1u : 0u;
}

uint8_t* qtIndirectLoad(IndirectRecord* rec) {
  const uint8_t* b = rec->buffer;
  rec->signature = qtLoad32(b, kIndirectSignature);
  rec->number = qtLoad32(b, kIndirectNumber);
  for (uint32_t i = 0; i < 14; ++i) {
    rec->reserved[i] = qtLoad32(b, kIndirectReserved + 4 * i);
  }
  rec->entries = rec->buffer + kInodeHeaderBytes;
  return rec->entries;
}
