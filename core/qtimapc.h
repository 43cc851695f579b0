// The inode-map cache: the 110 most recently used inode-map entries (number
// -> block, and whether that block was already made writable in the running
// transaction) in front of the inode map's table file, which this cache is
// the only caller of. Every read and change of an inode-map entry by the rest
// of the core goes through its five operations; the map itself is always up
// to date, since every change reaches the table first, so dropping an entry
// needs no write. Number 1 (the map's own inode) is answered from metaroot
// word 8 and never cached, and the map's own inode is never changed here.
//
// State: one ImapCache per volume (the table, the entries, their ring of
// least-recent use and their sorted index), guarded by the volume lock. The
// console build adds a mutex that lookup, branch, set, alloc and free hold
// for their whole duration (58 when it cannot be had); the transaction and
// mount hooks take none.
#pragma once

#include <cstdint>

#include "core/qtlru.h"
#include "core/qtstatus.h"

struct VolumeObject;
struct TableFile;
struct VslMutex;

constexpr uint32_t kImapCacheEntries = 110;

struct ImapCacheEntry {
  LruLink link;  // first: the ring and index hold the entry through it
  uint32_t block;
  uint32_t writable;  // the block was allocated in the running transaction
};

struct ImapCache {
#if !(defined(QT_BUILD_DRIVER) && QT_BUILD_DRIVER)
  VslMutex* mutex;
#endif
  TableFile* table;
  ImapCacheEntry* entries;  // kImapCacheEntries, one allocation
  LruRing ring;
  VolumeObject* volume;
};

// Creates the volume's cache with its table file, every entry in the ring
// and none indexed. Returns 0, 4, or 58 (console build: a mutex); on failure
// nothing is left allocated and *out is null.
CoreStatus qtImapCacheCreate(VolumeObject* vol, ImapCache** out);

// Frees the cache and its table and clears *cache; a null cache is fine.
void qtImapCacheDestroy(ImapCache** cache);

// At mount: forgets every entry, then loads the table from the working
// metaroot. Returns the load's status (3 for a damaged map).
CoreStatus qtImapReset(ImapCache* cache);

// After every transaction: no cached block counts as writable any more, in
// the cache or in the table, so the next change relocates it again.
void qtImapEndTransaction(ImapCache* cache);

// The block of number and whether it is writable in this transaction. Number
// 1 gives metaroot word 8 and leaves *writable as it was. A miss asks the
// table and caches the answer (not writable). Returns 0; 16 for number 0 or
// an unused entry, 12 beyond the end of the map, 3 for an entry naming no
// usable block, a read status (then nothing is cached); 58.
CoreStatus qtImapLookup(ImapCache* cache, uint32_t number, uint32_t* block, uint32_t* writable);

// Makes the block of number (now block) writable in this transaction: a
// cached writable entry answers at once, else the table relocates it when it
// is committed. Returns 0 with *newBlock (cached, writable); 3 for numbers 0
// and 1; the table's failure (the cached entry as it was); 58.
CoreStatus qtImapBranch(ImapCache* cache, uint32_t number, uint32_t block, uint32_t* newBlock);

// Points the entry of number at newBlock; with rekey the cached buffer of
// oldBlock moves along. Returns 0 (newBlock cached as writable); 3 for numbers
// 0 and 1; the table's failure (the cached entry as it was); 58.
CoreStatus qtImapSet(ImapCache* cache, uint32_t number, uint32_t oldBlock, uint32_t newBlock,
                     uint32_t rekey);

// Hands out the lowest unused number at or above the table's hint and stores
// *block in its entry; with newBlock a metadata block is allocated first and
// returned in *block. Returns 0 with *number (cached, writable); the table's
// failure (13 when the map is full or no block is free); 58.
CoreStatus qtImapAlloc(ImapCache* cache, uint32_t* block, uint32_t* number, uint32_t newBlock);

// Frees number: its cached entry is forgotten (and reused first), then the
// table clears the entry and, with freeBlock, frees block. Returns the
// table's status (3 for a fixed number, below 5); 58.
CoreStatus qtImapFree(ImapCache* cache, uint32_t number, uint32_t block, uint32_t freeBlock);
