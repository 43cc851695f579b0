// The hooks through which the volume object, the mount and the commit reach
// the inode-map cache and the open-inode cache. Until those caches exist this
// module stands in for them: its ImapCache owns only the inode map's
// TableFile (so the map is loaded and checked at every mount and its
// writable flags clear after every transaction), and the open-inode cache
// hooks do nothing. The caches replace this module under the same names.
//
// State: the stand-in ImapCache of a volume, guarded by the volume lock.
#pragma once

#include <cstdint>

#include "core/qtstatus.h"

struct VolumeObject;
struct TableFile;

struct ImapCache {
  TableFile* table;
  VolumeObject* volume;
};

// Creates the volume's inode-map cache with its TableFile. Returns 0, 4 or
// 58 (console build: the table's mutex); *out is null on failure.
CoreStatus qtImapCacheCreate(VolumeObject* vol, ImapCache** out);

// Frees the cache and its table and clears *cache; a null cache is fine.
void qtImapCacheDestroy(ImapCache** cache);

// At mount: forgets every cached entry and loads the inode map's table from
// the working metaroot. Returns the load's status (3 for a damaged map).
CoreStatus qtImapReset(ImapCache* cache);

// After every transaction: clears the writable flags of the cache and table.
void qtImapEndTransaction(ImapCache* cache);

// The block that holds inode-map number n and whether it is writable in this
// transaction (always 0 here). Returns the table's status: 16 for an unused
// number, 12 past the end of the map, 3 for an entry naming no usable block.
CoreStatus qtImapLookup(ImapCache* cache, uint32_t number, uint32_t* block, uint32_t* writable);

// The open-inode cache: created with the volume, emptied at mount, told
// about every transaction. Create returns 0 or 4.
CoreStatus qtInodeCacheCreate(VolumeObject* vol);
void qtInodeCacheDestroy(VolumeObject* vol);
void qtInodeCacheReset(VolumeObject* vol);
void qtInodeCacheEndTransaction(VolumeObject* vol);
