// Stand-in hooks of the inode-map cache and the open-inode cache (see
// qthooks.h).
#include "core/qthooks.h"

#include "common/vslmem.h"
#include "core/qtimap.h"

CoreStatus qtImapCacheCreate(VolumeObject* vol, ImapCache** out) {
  *out = nullptr;
  auto* cache = static_cast<ImapCache*>(VslMemAllocZero(sizeof(ImapCache)));
  if (cache == nullptr) {
    return ERR_NO_MEMORY;
  }
  const CoreStatus st = qtTableOpen(vol, &cache->table);
  if (st != ERR_NONE) {
    VslMemFree(cache);
    return st;
  }
  cache->volume = vol;
  *out = cache;
  return ERR_NONE;
}

void qtImapCacheDestroy(ImapCache** cache) {
  if (*cache == nullptr) {
    return;
  }
  qtTableClose((*cache)->table);
  VslMemFree(*cache);
  *cache = nullptr;
}

CoreStatus qtImapReset(ImapCache* cache) {
  return qtTableLoad(cache->table);
}

void qtImapEndTransaction(ImapCache* cache) {
  qtTableEndTransaction(cache->table);
}

CoreStatus qtImapLookup(ImapCache* cache, uint32_t number, uint32_t* block, uint32_t* writable) {
  return qtTableEntryGet(cache->table, number, block, writable);
}

CoreStatus qtInodeCacheCreate(VolumeObject*) {
  return ERR_NONE;
}

void qtInodeCacheDestroy(VolumeObject*) {}

void qtInodeCacheReset(VolumeObject*) {}

void qtInodeCacheEndTransaction(VolumeObject*) {}
