// The open-inode cache: the 20 most recently used InodeHandles of a volume
// (decoded header and cached walk), so that an operation on a recent inode
// needs no inode-map lookup, no read of the inode block and no new walk.
// Operations never work on a cached handle: qtInodeHandleGet copies one out
// into the caller's InodeHandle (loading it on a miss), the operation
// changes its copy, and qtInodeHandlePut copies it back, or forgets the
// inode when the copy's valid mark is gone. A copy's levels are wired from
// its depth bits, which the load has checked against its size. Every path of
// an operation, failures included, puts its copy back unless the valid mark
// is gone; otherwise the cached walk would keep blocks the operation moved.
//
// Inode 1, the inode map itself, is handed out for reading but never
// cached: the map changes through its table, never through a handle, so a
// cached copy would go stale. Changes through a handle of inode 1 are refused
// by the inode-map cache (3).
//
// State: one InodeCache per volume (entries, their ring and sorted index),
// guarded by the volume lock; the console build adds a mutex that get and
// put hold (get gives 58 when it cannot be had; put then stores nothing).
#pragma once

#include <cstdint>

#include "core/qtinode.h"
#include "core/qtlru.h"
#include "core/qtstatus.h"

struct VolumeObject;
struct VslMutex;

constexpr uint32_t kInodeCacheEntries = 20;

struct InodeCacheEntry {
  LruLink link;  // first: the ring and index hold the entry through it
  InodeHandle handle;
};

struct InodeCache {
  InodeCacheEntry* entries;  // kInodeCacheEntries, one zeroed allocation
  LruRing ring;
#if !(defined(QT_BUILD_DRIVER) && QT_BUILD_DRIVER)
  VslMutex* mutex;
#endif
};

// Creates the volume's cache, every entry in the ring and none indexed.
// Returns 0, 4, or 58 (console build: the mutex); on failure nothing is left
// allocated.
CoreStatus qtInodeCacheCreate(VolumeObject* vol);

// Frees the volume's cache and clears its pointer; no cache is fine.
void qtInodeCacheDestroy(VolumeObject* vol);

// Copies the handle of inode number into *out, loading it on a miss, with
// its levels wired to the copy. Returns 0; 16 for numbers 0 and 0xFFFFFFFF,
// an unused inode-map entry or an inode block qtInodeHandleLoad refuses; 58;
// a lookup or read failure. After a failure *out must not be used and
// nothing is cached for number.
CoreStatus qtInodeHandleGet(VolumeObject* vol, uint32_t number, InodeHandle* out);

// Gives a copy back: a cached inode takes the copy when its valid mark is
// set, and is forgotten (its entry reused first) when not. A number that is
// not cached, and inode 1, change nothing.
void qtInodeHandlePut(const InodeHandle* h);

// Loads the handle of inode number from its block: the inode-map entry, then
// the block, which must pass qtInodeCheckBlock; the walk is left invalid.
// Returns 0; 16 for a block that fails the check or an unused entry; a
// lookup or read failure (*out then holds no valid mark).
CoreStatus qtInodeHandleLoad(VolumeObject* vol, uint32_t number, InodeHandle* out);

// After every transaction: the writable flags of every cached handle clear
// (their walks stay valid: committing moves no block).
void qtInodeCacheEndTransaction(VolumeObject* vol);

// At mount: forgets every cached handle.
void qtInodeCacheReset(VolumeObject* vol);
