// The buffer cache: one per volume. Every metadata block and every partial
// data block passes through it. Buffers are found through an index sorted by
// block number, aged on an LRU list (hot end: most recently got; cold end:
// next to be reused), held while a caller uses them and written back lazily;
// a write-back gathers the contiguous dirty unheld neighbours of a buffer into
// one device write through a staging area. A buffer can be re-keyed to another
// block number, which is how copy-on-write moves a block without copying it.
//
// State: the buffer area (index, then each header followed by its data), the
// staging area, the LRU list. Locking: in the driver's build the cache has no
// lock of its own and every call runs under the volume lock. In the console
// build a mutex guards the state and a counting semaphore holds one unit per
// buffer that may be held, so a get waits instead of finding every buffer held.
#pragma once

#include <cstdint>

#include "core/qtdev.h"
#include "core/qtstatus.h"

struct BufferCache;

// Parameters qtOpenVolume passes: 16 buffers of the largest size, minimum and
// maximum buffer sizes, and the build's staging size.
constexpr uint32_t kCacheLargestBuffers = 16;
constexpr uint32_t kCacheMinBufferSize = 512;
constexpr uint32_t kCacheMaxBufferSize = 65536;
#if defined(QT_BUILD_DRIVER) && QT_BUILD_DRIVER
constexpr uint32_t kCacheStagingKb = 32;
#else
constexpr uint32_t kCacheStagingKb = 16;
#endif

// Access modes of qtBufferGet.
constexpr uint32_t kBufferRead = 0x80;   // held for reading
constexpr uint32_t kBufferWrite = 0x82;  // held and dirty, for writing

// Buffer flags, as qtCacheBlockState reports them.
constexpr uint32_t kBufferValid = 0x1;  // assigned to a block and in the index
constexpr uint32_t kBufferDirty = 0x2;
constexpr uint32_t kBufferHeld = 0x80;

// Creates a cache of largestCount buffers of maxSize bytes (the same area also
// holds more, smaller buffers), a staging area of stagingKb KB (none for 0),
// over the device dev. Sizes must be powers of two with minSize <= maxSize
// (5); minSize is raised to 128 and maxSize lowered to 65536. Returns 0, 4
// (memory), 60 (console build: mutex or semaphore). On a failure after the
// record exists the record is still stored in *out so the caller's close frees
// it with qtCacheDestroy; otherwise *out is null. No buffer exists until
// qtCacheSetBlockSize.
CoreStatus qtCacheCreate(uint32_t largestCount, uint32_t stagingKb, uint32_t minSize, uint32_t maxSize,
                         DevHandle dev, BufferCache** out);

// Frees the area, the staging area, the locks and the record without writing
// anything back, and clears *cache. A null *cache is fine. Returns 0.
CoreStatus qtCacheDestroy(BufferCache** cache);

// Flushes (asking the device whether dirty buffers are to be dropped), then
// makes the cache serve blocks of blockSize bytes: buffers of
// max(blockSize, minimum) bytes, as many as the area holds. blockCount is not
// used. Buffers stay cached only when the block size is unchanged. Returns 0;
// the flush's failure; 34 for a block size that is 0, not a power of two or
// above the maximum; 3 when the buffers must be re-divided while one is held
// (nothing changed); 60 (console build).
CoreStatus qtCacheSetBlockSize(BufferCache* cache, uint32_t blockSize, uint32_t blockCount);

// Hands out the buffer of block, held (mode kBufferRead or kBufferWrite; write
// marks it dirty). With readFlag set a block not cached is read from the
// device; without it a new buffer's content is undefined and the caller fills
// all of it. Clears *data first. Returns 0; the device's read status (the
// block then stays uncached); when no buffer may be reused, the status of the
// last failing write-back, else 4; 60 (console build). Never takes a held
// buffer or drops a dirty one. The console build waits while every buffer is
// held.
CoreStatus qtBufferGet(BufferCache* cache, uint32_t block, uint32_t mode, uint32_t readFlag, uint8_t** data);

// Lowers the hold count of the buffer *data (the held flag clears at 0) and
// clears *data; the dirty flag is unchanged. A null *data: 0, nothing done.
// Returns 3 for a pointer that is not a held buffer of this cache (nothing
// changed), 60 (console build: nothing changed).
CoreStatus qtBufferRelease(BufferCache* cache, uint8_t** data);

// Writes back every dirty buffer in ascending block order, in gathered runs.
// With askDiscard set the device is asked first for each dirty buffer whether
// to drop it unwritten instead. Stops at the first failure and returns it: the
// device's status (the buffers of that run stay dirty), or 3 when a dirty
// buffer is still held (nothing of it written), so a commit never seals a
// metaroot over blocks that did not reach the device. 60 (console build).
CoreStatus qtCacheFlush(BufferCache* cache, uint32_t askDiscard);

// For every cached block of [first, first + count): with writeFlag, writes it
// back when dirty (the device's status, or 3 for a held dirty buffer, is
// returned at once); with dropFlag, drops it unwritten. Returns 0, a failure
// above, 60 (console build).
CoreStatus qtCacheInvalidateRange(BufferCache* cache, uint32_t first, uint32_t count, uint32_t writeFlag,
                                  uint32_t dropFlag);

// Moves the content of block from to block to: any cached buffer of to is
// dropped unwritten, from is got for writing (read from the device when not
// cached) and its buffer re-keyed to to, dirty, its hold count as before.
// Afterwards from is not cached. Returns 0; the get's failure (nothing moved;
// a dropped buffer of to stays dropped); 3 when from equals to or the buffer
// of to is held (nothing changed); 60 (console build).
CoreStatus qtBufferRebind(BufferCache* cache, uint32_t from, uint32_t to);

// Drops every buffer unwritten, dirty or held or not. Returns 0, or 60
// (console build: nothing dropped).
CoreStatus qtCacheDiscardAll(BufferCache* cache);

// The figures of the cache-information request: buffer size and count (0
// before the first qtCacheSetBlockSize), staging size in KB and the buffer
// area's real size in KB (rounded up). Null outputs are skipped.
void qtCacheInfo(const BufferCache* cache, uint32_t* bufferSize, uint32_t* bufferCount, uint32_t* stagingKb,
                 uint32_t* areaKb);

// Debug and test queries. qtCacheBlockState stores the flags and hold count of
// block's buffer (both 0 when the block is not cached). qtCacheHeldCount
// stores how many buffers are held: the tests check it is 0 after every
// commit (a commit itself refuses, with 3, a dirty buffer still held).
// Both return 0, or 60 (console build).
CoreStatus qtCacheBlockState(BufferCache* cache, uint32_t block, uint32_t* flags, uint32_t* holdCount);
CoreStatus qtCacheHeldCount(BufferCache* cache, uint32_t* held);

#if !(defined(QT_BUILD_DRIVER) && QT_BUILD_DRIVER)
// Console build: the semaphore units a get may still take without waiting.
// With no buffer held it equals the buffer count.
uint32_t qtCacheUnitsAvailable(const BufferCache* cache);
#endif
