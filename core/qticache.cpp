// The open-inode cache (see qticache.h).
#include "core/qticache.h"

#include <cstddef>
#include <type_traits>

#include "common/vsllock.h"
#include "common/vslmem.h"
#include "core/qtcache.h"
#include "core/qtimapc.h"
#include "core/qtvolume.h"

#if !(defined(QT_BUILD_DRIVER) && QT_BUILD_DRIVER)
// The header declares the mutex member under the same condition, so every use of cache->mutex here
// has to stay inside a test of this macro.
#define QT_ICACHE_MUTEX 1
#endif

static_assert(std::is_standard_layout_v<InodeCacheEntry> && offsetof(InodeCacheEntry, link) == 0,
              "an entry is reached from its link");

// The cast holds only while link is the first member of a standard-layout entry, which the
// assertion above enforces.
static InodeCacheEntry* qtInodeCacheEntryOf(LruLink* link) {
  return reinterpret_cast<InodeCacheEntry*>(link);
}

static VslMutex* qtInodeCacheMutex(InodeCache* cache) {
#ifdef QT_ICACHE_MUTEX
  return cache->mutex;
#else
  (void)cache;
  return nullptr;
#endif
}

// This is also the cleanup path of a create that failed halfway. The cache starts as zeroed
// memory, so a member that was not reached is still null and is skipped.
void qtInodeCacheDestroy(VolumeObject* vol) {
  InodeCache* cache = vol->inodeCache;
  if (cache == nullptr) {
    return;
  }
#ifdef QT_ICACHE_MUTEX
  if (cache->mutex != nullptr) {
    VslMutexDestroy(cache->mutex);
  }
#endif
  if (cache->ring.index != nullptr) {
    VslMemFree(cache->ring.index);
  }
  if (cache->entries != nullptr) {
    VslMemFree(cache->entries);
  }
  VslMemFree(cache);
  vol->inodeCache = nullptr;
}

CoreStatus qtInodeCacheCreate(VolumeObject* vol) {
  auto* cache = static_cast<InodeCache*>(VslMemAllocZero(sizeof(InodeCache)));
  if (cache == nullptr) {
    return ERR_NO_MEMORY;
  }
  vol->inodeCache = cache;
  cache->entries = static_cast<InodeCacheEntry*>(VslMemAllocZero(kInodeCacheEntries * sizeof(InodeCacheEntry)));
  auto** index = static_cast<LruLink**>(VslMemAllocZero(kInodeCacheEntries * sizeof(LruLink*)));
  // The ring is set up before the two allocations are checked, because qtInodeCacheDestroy frees
  // the index through ring.index.
  qtLruInit(&cache->ring, index, kInodeCacheEntries);
  CoreStatus st = cache->entries == nullptr || index == nullptr ? ERR_NO_MEMORY : ERR_NONE;
#ifdef QT_ICACHE_MUTEX
  if (st == ERR_NONE) {
    cache->mutex = VslMutexCreate("");
    st = cache->mutex == nullptr ? ERR_INODE_CACHE_LOCK : ERR_NONE;
  }
#endif
  if (st != ERR_NONE) {
    qtInodeCacheDestroy(vol);
    return st;
  }
  for (uint32_t i = 0; i < kInodeCacheEntries; ++i) {
    qtLruMakeHead(&cache->ring, &cache->entries[i].link);
  }
  return ERR_NONE;
}

CoreStatus qtInodeHandleLoad(VolumeObject* vol, uint32_t number, InodeHandle* out) {
  *out = InodeHandle{};
  // The handle was cleared just before this, so any failure below leaves it without a valid mark.
  out->volume = vol;
  out->number = number;
  CoreStatus st = qtImapLookup(vol->imapCache, number, &out->inodeBlock, &out->inodeWritable);
  uint8_t* data = nullptr;
  if (st == ERR_NONE) {
    st = qtBufferGet(vol->cache, out->inodeBlock, kBufferRead, 1, &data);
  }
  if (st != ERR_NONE) {
    return st;
  }
  // What the block says is checked before anything relies on it: the walk
  // follows the depth bits, the copies follow the size.
  if (qtInodeCheckBlock(vol, number, data) == ERR_NONE) {
    out->record.buffer = data;
    qtInodeLoad(&out->record);
    // The decoded record outlives the block's buffer, which is released below. Both pointers into
    // that buffer are therefore cleared before the handle is marked valid.
    out->record.buffer = nullptr;
    out->record.data = nullptr;
    out->validMark = kInodeValidMark;
  } else {
    st = ERR_BAD_HANDLE;
  }
  qtBufferRelease(vol->cache, &data);
  return st;
}

// The get with the cache's mutex held: the cached handle of number, loaded
// into a recycled entry on a miss.
static CoreStatus qtInodeCacheGetLocked(VolumeObject* vol, InodeCache* cache, uint32_t number, InodeHandle* out) {
  LruRing* ring = &cache->ring;
  LruLink* link = qtLruFind(ring, number);
  if (link != nullptr) {
    qtLruUse(ring, link);
    *out = qtInodeCacheEntryOf(link)->handle;
    return ERR_NONE;
  }
  // The recycled entry is tied to number before its handle is loaded, so a failed load must drop
  // it again. Otherwise the next qtLruFind would return an entry with no valid handle.
  link = qtLruRecycle(ring, number);
  InodeHandle* cached = &qtInodeCacheEntryOf(link)->handle;
  const CoreStatus st = qtInodeHandleLoad(vol, number, cached);
  *out = *cached;
  if (st != ERR_NONE) {
    qtLruDrop(ring, link);
  }
  return st;
}

CoreStatus qtInodeHandleGet(VolumeObject* vol, uint32_t number, InodeHandle* out) {
  if (number == 0 || number == 0xFFFFFFFF) {
    return ERR_BAD_HANDLE;
  }
  CoreStatus st = ERR_NONE;
  // Inode 1 is loaded afresh on each get, without touching the cache or its mutex.
  // qtInodeHandlePut skips it in the same way.
  if (number == 1) {
    st = qtInodeHandleLoad(vol, number, out);
  } else {
    InodeCache* cache = vol->inodeCache;
    VslMutexScope guard(qtInodeCacheMutex(cache));
    if (!guard.held()) {
      return ERR_INODE_CACHE_LOCK;
    }
    st = qtInodeCacheGetLocked(vol, cache, number, out);
  }
  // Levels are wired on the caller's copy, after the copying. qtInodeHandlePut stores a handle
  // with the wiring of its last user, so a hit needs new wiring as much as a miss does.
  if (st == ERR_NONE) {
    qtInodeWireLevels(out);
  }
  return st;
}

void qtInodeHandlePut(const InodeHandle* h) {
  if (h->number == 1) {
    return;
  }
  InodeCache* cache = h->volume->inodeCache;
  VslMutexScope guard(qtInodeCacheMutex(cache));
  if (!guard.held()) {
    return;
  }
  LruLink* link = qtLruFind(&cache->ring, h->number);
  // The entry may have been recycled for another inode since the get, for example when more than
  // 20 other inodes were used in between. The copy is then not stored, and no other entry is
  // disturbed.
  if (link == nullptr) {
    return;
  }
  if (h->validMark == kInodeValidMark) {
    qtInodeCacheEntryOf(link)->handle = *h;
  } else {
    qtLruDrop(&cache->ring, link);
  }
}

void qtInodeCacheEndTransaction(VolumeObject* vol) {
  const LruRing* ring = &vol->inodeCache->ring;
  for (uint32_t i = 0; i < ring->count; ++i) {
    InodeHandle* h = &qtInodeCacheEntryOf(ring->index[i])->handle;
    // A set flag would let a later operation change a block in place although it now belongs to
    // the committed state. Clearing it makes the next change branch the block again.
    h->inodeWritable = 0;
    for (TreeLevel& level : h->level) {
      level.childWritable = 0;
    }
  }
}

void qtInodeCacheReset(VolumeObject* vol) {
  qtLruReset(&vol->inodeCache->ring);
}
