// The inode-map cache (see qtimapc.h).
#include "core/qtimapc.h"

#include <cstddef>
#include <type_traits>

#include "common/vsllock.h"
#include "common/vslmem.h"
#include "core/qtdisk.h"
#include "core/qtfail.h"
#include "core/qtimap.h"
#include "core/qtvolume.h"

#if !(defined(QT_BUILD_DRIVER) && QT_BUILD_DRIVER)
// Keeps a fixed set of inode-map entries in memory and puts the table behind them. An operation
// passes qtImapGuarded, searches the ring by number, asks the table on a miss or for a change, and
// gives the result to qtImapRemember only when the table succeeded. Free works the other way round
// and drops the cached entry before it calls the table. Writable flags are good for one
// transaction, so qtImapEndTransaction has to run before the next one starts.
#define QT_IMAPC_MUTEX 1
#endif

// qtImapEntryOf casts a link straight to its entry, which holds only while the struct is
// standard-layout and link sits at offset 0. A field placed before link would shift every address
// the cast yields.
static_assert(std::is_standard_layout_v<ImapCacheEntry> && offsetof(ImapCacheEntry, link) == 0,
              "an entry is reached from its link");

static ImapCacheEntry* qtImapEntryOf(LruLink* link) {
  return reinterpret_cast<ImapCacheEntry*>(link);
}

// Lets qtImapGuarded be written once for both builds: where the mutex field does not exist, the
// guard is given a null pointer.
static VslMutex* qtImapMutex(ImapCache* cache) {
#ifdef QT_IMAPC_MUTEX
  return cache->mutex;
#else
  (void)cache;
  return nullptr;
#endif
}

void qtImapCacheDestroy(ImapCache** cache) {
  ImapCache* c = *cache;
  if (c == nullptr) {
    return;
  }
  // Also runs on a cache that qtImapCacheCreate gave up half-way. The allocation was zeroed, so
  // whatever was not reached yet is still null.
  qtTableClose(c->table);
#ifdef QT_IMAPC_MUTEX
  if (c->mutex != nullptr) {
    VslMutexDestroy(c->mutex);
  }
#endif
  if (c->ring.index != nullptr) {
    VslMemFree(c->ring.index);
  }
  if (c->entries != nullptr) {
    VslMemFree(c->entries);
  }
  VslMemFree(c);
  *cache = nullptr;
}

CoreStatus qtImapCacheCreate(VolumeObject* vol, ImapCache** out) {
  *out = nullptr;
  auto* cache = static_cast<ImapCache*>(VslMemAllocZero(sizeof(ImapCache)));
  if (cache == nullptr) {
    return ERR_NO_MEMORY;
  }
  cache->volume = vol;
  cache->entries = static_cast<ImapCacheEntry*>(VslMemAllocZero(kImapCacheEntries * sizeof(ImapCacheEntry)));
  auto** index = static_cast<LruLink**>(VslMemAllocZero(kImapCacheEntries * sizeof(LruLink*)));
  // Runs before the allocations are judged, so that index is already in the ring, where
  // qtImapCacheDestroy finds and frees it if only the entries failed.
  qtLruInit(&cache->ring, index, kImapCacheEntries);
  CoreStatus st = cache->entries == nullptr || index == nullptr ? ERR_NO_MEMORY : ERR_NONE;
#ifdef QT_IMAPC_MUTEX
  if (st == ERR_NONE) {
    cache->mutex = VslMutexCreate("");
    st = cache->mutex == nullptr ? ERR_INODE_CACHE_LOCK : ERR_NONE;
  }
#endif
  if (st == ERR_NONE) {
    st = qtTableOpen(vol, &cache->table);
  }
  if (st != ERR_NONE) {
    qtImapCacheDestroy(&cache);
    return st;
  }
  // qtImapRemember takes an entry out of the ring when a number is new, so all entries must be
  // linked before the cache is handed out.
  for (uint32_t i = 0; i < kImapCacheEntries; ++i) {
    qtLruMakeHead(&cache->ring, &cache->entries[i].link);
  }
  *out = cache;
  return ERR_NONE;
}

CoreStatus qtImapReset(ImapCache* cache) {
  // The entries go first, so a failed load leaves no number from an earlier mount to be answered
  // from the cache.
  qtLruReset(&cache->ring);
  return qtTableLoad(cache->table);
}

void qtImapEndTransaction(ImapCache* cache) {
  const LruRing* ring = &cache->ring;
  // Visiting the indexed entries is enough: the others cannot be found by number, and
  // qtImapRemember sets their flag when it fills them.
  for (uint32_t i = 0; i < ring->count; ++i) {
    qtImapEntryOf(ring->index[i])->writable = 0;
  }
  qtTableEndTransaction(cache->table);
}

// Caches number -> block with the writable flag: the entry already there is
// updated (and used), else the least recently used entry takes the number.
static void qtImapRemember(ImapCache* cache, uint32_t number, uint32_t block, uint32_t writable) {
  // The search is needed even right after a caller's own: recycling an entry for a number that is
  // already indexed would hold it twice.
  LruLink* link = qtLruFind(&cache->ring, number);
  if (link != nullptr) {
    qtLruUse(&cache->ring, link);
  } else {
    link = qtLruRecycle(&cache->ring, number);
  }
  ImapCacheEntry* entry = qtImapEntryOf(link);
  entry->block = block;
  entry->writable = writable;
}

// What every operation starts with: the fail point, then (console build)
// the cache's mutex, held while op runs.
template <typename Op>
static CoreStatus qtImapGuarded(ImapCache* cache, QtFailPoint point, Op op) {
  // Tested before the mutex is taken, so a failure from the fail point returns without locking.
  const CoreStatus st = qtFailCheck(point);
  if (st != ERR_NONE) {
    return st;
  }
  VslMutexScope guard(qtImapMutex(cache));
  return guard.held() ? op() : ERR_INODE_CACHE_LOCK;
}

CoreStatus qtImapLookup(ImapCache* cache, uint32_t number, uint32_t* block, uint32_t* writable) {
  // Answered ahead of qtImapGuarded, so this path takes no mutex and leaves the ring alone, and
  // the fail point has to be tested here separately.
  if (number == 1) {
    const CoreStatus st = qtFailCheck(kFailImapLookup);
    if (st == ERR_NONE) {
      *block = qtLoad32(cache->volume->metaroot, kMetaImapBlock);
    }
    return st;
  }
  return qtImapGuarded(cache, kFailImapLookup, [&] {
    LruLink* link = qtLruFind(&cache->ring, number);
    if (link != nullptr) {
      qtLruUse(&cache->ring, link);
      *block = qtImapEntryOf(link)->block;
      *writable = qtImapEntryOf(link)->writable;
      return ERR_NONE;
    }
    // Locals receive the table's answer, so a failure leaves the caller's two values as they were.
    uint32_t found = 0;
    uint32_t flag = 0;
    const CoreStatus st = qtTableEntryGet(cache->table, number, &found, &flag);
    if (st == ERR_NONE) {
      qtImapRemember(cache, number, found, flag);
      *block = found;
      *writable = flag;
    }
    return st;
  });
}

// Entry 0 is the map's signature, and the map's own inode moves only with
// metaroot word 8, which the table alone keeps: neither is changed here.
static bool qtImapChangeable(uint32_t number) {
  return number >= 2;
}

CoreStatus qtImapBranch(ImapCache* cache, uint32_t number, uint32_t block, uint32_t* newBlock) {
  return qtImapGuarded(cache, kFailImapBranch, [&] {
    if (!qtImapChangeable(number)) {
      return ERR_CORRUPT;
    }
    LruLink* link = qtLruFind(&cache->ring, number);
    if (link != nullptr) {
      qtLruUse(&cache->ring, link);
      // A writable entry ends the work here and block is not looked at. With the flag at 0,
      // knowing the location is no permission to write there, so the table decides.
      if (qtImapEntryOf(link)->writable != 0) {
        *newBlock = qtImapEntryOf(link)->block;
        return ERR_NONE;
      }
    }
    uint32_t fresh = 0;
    const CoreStatus st = qtTableEntryBranch(cache->table, number, block, &fresh);
    if (st == ERR_NONE) {
      qtImapRemember(cache, number, fresh, 1);
      *newBlock = fresh;
    }
    return st;
  });
}

CoreStatus qtImapSet(ImapCache* cache, uint32_t number, uint32_t oldBlock, uint32_t newBlock,
                     uint32_t rekey) {
  return qtImapGuarded(cache, kFailImapSet, [&] {
    if (!qtImapChangeable(number)) {
      return ERR_CORRUPT;
    }
    LruLink* link = qtLruFind(&cache->ring, number);
    // Only the entry's place in the ring changes here. Its block waits for the table's success, or
    // a failure would leave a location the table never took.
    if (link != nullptr) {
      qtLruUse(&cache->ring, link);
    }
    const CoreStatus st = qtTableEntrySet(cache->table, number, oldBlock, newBlock, rekey);
    if (st == ERR_NONE) {
      qtImapRemember(cache, number, newBlock, 1);
    }
    return st;
  });
}

CoreStatus qtImapAlloc(ImapCache* cache, uint32_t* block, uint32_t* number, uint32_t newBlock) {
  return qtImapGuarded(cache, kFailImapAlloc, [&] {
    const CoreStatus st = qtTableEntryAlloc(cache->table, block, number, newBlock);
    if (st == ERR_NONE) {
      // Caches the outputs: by now the table has filled *number and, with newBlock, *block too.
      qtImapRemember(cache, *number, *block, 1);
    }
    return st;
  });
}

CoreStatus qtImapFree(ImapCache* cache, uint32_t number, uint32_t block, uint32_t freeBlock) {
  return qtImapGuarded(cache, kFailImapFree, [&] {
    LruLink* link = qtLruFind(&cache->ring, number);
    if (link != nullptr) {
      // Dropped before the table is asked, so if the table fails, the next lookup misses and reads
      // the table instead of an outdated entry.
      qtLruDrop(&cache->ring, link);
    }
    return qtTableEntryFree(cache->table, number, block, freeBlock);
  });
}
