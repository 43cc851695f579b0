// The buffer cache: index, LRU list, victims, gathered write-back, re-keying,
// and in the console build the mutex and the semaphore over the buffers.
#include "core/qtcache.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "common/vsllock.h"
#include "common/vslmem.h"
#include "core/qtfail.h"

#if defined(QT_BUILD_DRIVER) && QT_BUILD_DRIVER
#define QT_CACHE_LOCKS 0
#else
#define QT_CACHE_LOCKS 1
#endif

// One per buffer, directly followed by the buffer's data.
struct BufferHeader {
  BufferHeader* next;  // towards the cold end of the LRU list
  BufferHeader* prev;  // towards the hot end
  uint32_t flags;      // kBufferValid, kBufferDirty, kBufferHeld
  uint32_t block;
  uint8_t* data;
  uint32_t holdCount;  // the held flag is set exactly while this is above 0
};

struct BufferCache {
  uint32_t minSize;
  uint32_t maxSize;
  uint32_t capacity;     // buffers of the minimum size the area holds
  uint32_t bufferCount;  // 0 until qtCacheSetBlockSize
  uint32_t bufferSize;
  uint32_t blockSize;
  DevHandle device;
  uint8_t* areaBlock;  // as allocated (freed by qtCacheDestroy)
  uint8_t* area;       // areaBlock aligned for the headers: the index, then the headers
  uint8_t* staging;
  uint32_t stagingKb;
  BufferHeader** index;  // indexed buffers sorted by block number
  BufferHeader lru;      // list sentinel: lru.next is the hot end, lru.prev the cold end
  uint32_t indexed;
  uint32_t areaSize;  // bytes of the layout (index pointers, headers and data)
#if QT_CACHE_LOCKS
  VslSemaphore* units;  // one unit per buffer that may be held
  VslMutex* mutex;
  uint32_t withheld;  // units taken by qtCacheSetBlockSize so bufferCount remain
#endif
};

namespace {

constexpr uint32_t kSlotOverhead = sizeof(BufferHeader) + sizeof(BufferHeader*);
// The allocator promises 4-byte alignment; the headers may need more.
constexpr uint32_t kAlignSlack = alignof(BufferHeader) > 4 ? alignof(BufferHeader) - 4 : 0;

bool qtCacheIsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

bool qtBufferIsHeld(const BufferHeader* b) { return b->holdCount != 0; }
bool qtBufferIsDirty(const BufferHeader* b) { return (b->flags & kBufferDirty) != 0; }

// The cache's mutex, held by a VslMutexScope around every state change
// (console build); the driver's build has none.
VslMutex* qtCacheMutex(BufferCache* cache) {
#if QT_CACHE_LOCKS
  return cache->mutex;
#else
  (void)cache;
  return nullptr;
#endif
}

// Gives back the semaphore units of holds that are being cleared.
void qtCacheGiveUnits(BufferCache* cache, uint32_t count) {
#if QT_CACHE_LOCKS
  for (uint32_t i = 0; i < count; ++i) {
    VslSemRelease(cache->units);
  }
#else
  (void)cache;
  (void)count;
#endif
}

// LRU list ------------------------------------------------------------------

void qtLruUnlink(BufferHeader* b) {
  b->prev->next = b->next;
  b->next->prev = b->prev;
}

// Links b in between the neighbours prev and next (prev->next == next).
void qtLruLink(BufferHeader* b, BufferHeader* prev, BufferHeader* next) {
  b->prev = prev;
  b->next = next;
  prev->next = b;
  next->prev = b;
}

void qtLruToHot(BufferCache* cache, BufferHeader* b) {
  qtLruUnlink(b);
  qtLruLink(b, &cache->lru, cache->lru.next);
}

void qtLruToCold(BufferCache* cache, BufferHeader* b) {
  qtLruUnlink(b);
  qtLruLink(b, cache->lru.prev, &cache->lru);
}

// Index ---------------------------------------------------------------------

// Position of block in the index when present (*found set), else the position
// at which it would be inserted: the first entry with a larger block number.
uint32_t qtCacheSearch(const BufferCache* cache, uint32_t block, bool* found) {
  uint32_t low = 0;
  uint32_t high = cache->indexed;
  while (low < high) {
    uint32_t mid = low + (high - low) / 2;
    if (cache->index[mid]->block < block) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  *found = low < cache->indexed && cache->index[low]->block == block;
  return low;
}

void qtCacheInsert(BufferCache* cache, uint32_t pos, BufferHeader* b) {
  std::memmove(&cache->index[pos + 1], &cache->index[pos], (cache->indexed - pos) * sizeof(BufferHeader*));
  cache->index[pos] = b;
  cache->indexed++;
}

void qtCacheRemove(BufferCache* cache, uint32_t pos) {
  std::memmove(&cache->index[pos], &cache->index[pos + 1], (cache->indexed - pos - 1) * sizeof(BufferHeader*));
  cache->indexed--;
}

// Gives the indexed buffer at pos the block number block (not indexed yet),
// moving only the pointers between its old and its new position.
void qtCacheRekey(BufferCache* cache, uint32_t pos, uint32_t block) {
  BufferHeader* b = cache->index[pos];
  bool found = false;
  uint32_t target = qtCacheSearch(cache, block, &found);
  if (target > pos) {
    target--;  // the entry itself leaves the range in front of target
    std::memmove(&cache->index[pos], &cache->index[pos + 1], (target - pos) * sizeof(BufferHeader*));
  } else if (target < pos) {
    std::memmove(&cache->index[target + 1], &cache->index[target], (pos - target) * sizeof(BufferHeader*));
  }
  cache->index[target] = b;
  b->block = block;
}

// Takes the buffer at pos out of the index unwritten and puts it at the cold
// end. Holds it still had are cleared and their units given back.
void qtCacheDrop(BufferCache* cache, uint32_t pos) {
  BufferHeader* b = cache->index[pos];
  qtCacheRemove(cache, pos);
  qtCacheGiveUnits(cache, b->holdCount);
  b->flags = 0;
  b->holdCount = 0;
  qtLruToCold(cache, b);
}

// Write-back ----------------------------------------------------------------

// Blocks one write-back may carry: the staging size over the block size.
uint32_t qtCacheGatherLimit(const BufferCache* cache) {
  if (cache->staging == nullptr) {
    return 0;
  }
  return static_cast<uint32_t>(static_cast<uint64_t>(cache->stagingKb) * 1024 / cache->blockSize);
}

// Writes back the dirty buffer at pos together with the contiguous dirty
// unheld buffers around it, at most G blocks in one device write. A held
// buffer is never written (3): its holder may still be changing it. On a
// failed write every gathered buffer is dirty again.
CoreStatus qtCacheWriteBack(BufferCache* cache, uint32_t pos) {
  BufferHeader* self = cache->index[pos];
  if (qtBufferIsHeld(self)) {
    return ERR_CORRUPT;
  }
  uint32_t limit = qtCacheGatherLimit(cache);
  if (limit <= 1) {
    CoreStatus status = DevWrite(cache->device, self->data, self->block, 1);
    if (status == ERR_NONE) {
      self->flags &= ~kBufferDirty;
    }
    return status;
  }

  uint32_t start = pos;
  uint32_t length = 1;
  while (start > 0 && length < limit) {
    const BufferHeader* before = cache->index[start - 1];
    // Indexed blocks are distinct and sorted, so the entry before holds a
    // smaller number and block - 1 cannot wrap.
    if (before->block != cache->index[start]->block - 1 || !qtBufferIsDirty(before) || qtBufferIsHeld(before)) {
      break;
    }
    start--;
    length++;
  }

  uint32_t gathered = 0;
  uint64_t expected = cache->index[start]->block;
  uint32_t bytes = cache->blockSize;
  for (uint32_t i = start; i < cache->indexed && gathered < limit; ++i, ++expected) {
    BufferHeader* b = cache->index[i];
    if (b->block != expected || !qtBufferIsDirty(b) || qtBufferIsHeld(b)) {
      break;
    }
    b->flags &= ~kBufferDirty;
    if (gathered == 1) {
      std::memcpy(cache->staging, cache->index[start]->data, bytes);
    }
    if (gathered >= 1) {
      std::memcpy(cache->staging + static_cast<size_t>(gathered) * bytes, b->data, bytes);
    }
    gathered++;
  }

  BufferHeader* first = cache->index[start];
  CoreStatus status = gathered == 1 ? DevWrite(cache->device, first->data, first->block, 1)
                                    : DevWrite(cache->device, cache->staging, first->block, gathered);
  if (status != ERR_NONE) {
    for (uint32_t i = 0; i < gathered; ++i) {
      cache->index[start + i]->flags |= kBufferDirty;
    }
  }
  return status;
}

// Get -----------------------------------------------------------------------

// The first reusable buffer from the cold end: one not assigned, or assigned,
// unheld and clean, or unheld and dirty and written back now. Held buffers and
// dirty buffers whose write-back fails are passed over. Returns 0, else the
// last write-back failure, else 4.
CoreStatus qtCacheVictim(BufferCache* cache, BufferHeader** out) {
  CoreStatus failure = ERR_NONE;
  for (BufferHeader* b = cache->lru.prev; b != &cache->lru; b = b->prev) {
    if ((b->flags & kBufferValid) == 0) {
      *out = b;
      return ERR_NONE;
    }
    if (qtBufferIsHeld(b)) {
      continue;
    }
    if (qtBufferIsDirty(b)) {
      bool found = false;
      CoreStatus status = qtCacheWriteBack(cache, qtCacheSearch(cache, b->block, &found));
      if (status != ERR_NONE) {
        failure = status;
        continue;
      }
    }
    *out = b;
    return ERR_NONE;
  }
  return failure != ERR_NONE ? failure : ERR_NO_MEMORY;
}

// Gives the victim the block number block (not indexed) with no flags.
void qtCacheAssign(BufferCache* cache, BufferHeader* victim, uint32_t block) {
  bool found = false;
  if (victim->flags & kBufferValid) {
    qtCacheRekey(cache, qtCacheSearch(cache, victim->block, &found), block);
  } else {
    victim->block = block;
    qtCacheInsert(cache, qtCacheSearch(cache, block, &found), victim);
  }
  victim->flags = 0;
  victim->holdCount = 0;
}

// The get itself, with the locks (if any) already taken.
CoreStatus qtCacheGetLocked(BufferCache* cache, uint32_t block, uint32_t mode, uint32_t readFlag,
                            BufferHeader** out) {
  bool found = false;
  uint32_t pos = qtCacheSearch(cache, block, &found);
  BufferHeader* b = found ? cache->index[pos] : nullptr;
  if (b == nullptr) {
    CoreStatus status = qtCacheVictim(cache, &b);
    if (status != ERR_NONE) {
      return status;
    }
    qtCacheAssign(cache, b, block);
    if (readFlag) {
      status = DevRead(cache->device, b->data, block, 1);
      if (status != ERR_NONE) {
        qtCacheDrop(cache, qtCacheSearch(cache, block, &found));
        return status;
      }
    }
  }
  b->flags |= (mode & (kBufferDirty | kBufferHeld)) | kBufferValid | kBufferHeld;
  b->holdCount++;
  qtLruToHot(cache, b);
  *out = b;
  return ERR_NONE;
}

// The held buffer whose data is data, or null when data is not the data of a
// held buffer of this cache.
BufferHeader* qtCacheHeaderOf(BufferCache* cache, const uint8_t* data) {
  if (cache->area == nullptr || cache->bufferCount == 0) {
    return nullptr;
  }
  uintptr_t headers = reinterpret_cast<uintptr_t>(cache->area) + cache->bufferCount * sizeof(BufferHeader*);
  uintptr_t firstData = headers + sizeof(BufferHeader);
  uintptr_t at = reinterpret_cast<uintptr_t>(data);
  uintptr_t stride = sizeof(BufferHeader) + cache->bufferSize;
  if (at < firstData || (at - firstData) % stride != 0 || (at - firstData) / stride >= cache->bufferCount) {
    return nullptr;
  }
  BufferHeader* b = reinterpret_cast<BufferHeader*>(at - sizeof(BufferHeader));
  return qtBufferIsHeld(b) ? b : nullptr;
}

// Flush, invalidate, discard --------------------------------------------------

CoreStatus qtCacheFlushLocked(BufferCache* cache, uint32_t askDiscard) {
  uint32_t i = 0;
  while (i < cache->indexed) {
    BufferHeader* b = cache->index[i];
    if (!qtBufferIsDirty(b)) {
      i++;
      continue;
    }
    if (qtBufferIsHeld(b)) {
      return ERR_CORRUPT;
    }
    if (askDiscard) {
      uint32_t drop = 0;
      CoreStatus status = DevQueryDiscard(cache->device, &drop);
      if (status != ERR_NONE) {
        return status;
      }
      if (drop) {
        qtCacheDrop(cache, i);
        continue;
      }
    }
    CoreStatus status = qtCacheWriteBack(cache, i);
    if (status != ERR_NONE) {
      return status;
    }
    i++;
  }
  return ERR_NONE;
}

void qtCacheDiscardLocked(BufferCache* cache) {
  while (cache->indexed > 0) {
    qtCacheDrop(cache, cache->indexed - 1);
  }
}

// Block size ------------------------------------------------------------------

// Console build: takes or gives back units so that exactly count remain for
// holders. Expects no buffer held. On failure nothing changes (60).
CoreStatus qtCacheBalanceUnits(BufferCache* cache, uint32_t count) {
#if QT_CACHE_LOCKS
  uint32_t target = cache->capacity - count;
  uint32_t before = cache->withheld;
  while (cache->withheld < target) {
    if (!VslSemAcquire(cache->units)) {
      while (cache->withheld > before) {
        VslSemRelease(cache->units);
        cache->withheld--;
      }
      return ERR_BUFFER_CACHE_LOCK;
    }
    cache->withheld++;
  }
  while (cache->withheld > target) {
    if (!VslSemRelease(cache->units)) {
      return ERR_BUFFER_CACHE_LOCK;
    }
    cache->withheld--;
  }
#else
  (void)cache;
  (void)count;
#endif
  return ERR_NONE;
}

// Divides the area into the index and count buffers of bufferSize bytes, all
// unassigned and linked into the LRU list.
void qtCacheCarve(BufferCache* cache, uint32_t count, uint32_t bufferSize) {
  std::memset(cache->area, 0, cache->areaSize);
  cache->index = reinterpret_cast<BufferHeader**>(cache->area);
  cache->indexed = 0;
  cache->lru.next = &cache->lru;
  cache->lru.prev = &cache->lru;
  uint8_t* at = cache->area + static_cast<size_t>(count) * sizeof(BufferHeader*);
  for (uint32_t i = 0; i < count; ++i) {
    BufferHeader* b = new (at) BufferHeader{};
    b->data = at + sizeof(BufferHeader);
    qtLruLink(b, cache->lru.prev, &cache->lru);
    at += sizeof(BufferHeader) + bufferSize;
  }
  cache->bufferCount = count;
  cache->bufferSize = bufferSize;
}

CoreStatus qtCacheSetBlockSizeLocked(BufferCache* cache, uint32_t blockSize) {
  CoreStatus status = qtCacheFlushLocked(cache, 1);
  if (status != ERR_NONE) {
    return status;
  }
  if (!qtCacheIsPowerOfTwo(blockSize) || blockSize > cache->maxSize) {
    return ERR_GEOMETRY;
  }
  uint32_t bufferSize = blockSize > cache->minSize ? blockSize : cache->minSize;
  if (cache->bufferCount > 0 && bufferSize == cache->bufferSize && blockSize == cache->blockSize) {
    return ERR_NONE;  // the cached buffers stay
  }
  for (uint32_t i = 0; i < cache->indexed; ++i) {
    // Re-dividing or emptying the area under a holder would pull its data away.
    if (qtBufferIsHeld(cache->index[i])) {
      return ERR_CORRUPT;
    }
  }
  if (cache->bufferCount > 0 && bufferSize == cache->bufferSize) {
    // Same buffers, but block numbers now count other units: nothing cached
    // stays meaningful.
    qtCacheDiscardLocked(cache);
    cache->blockSize = blockSize;
    return ERR_NONE;
  }
  uint32_t count = cache->capacity / (bufferSize / cache->minSize);
  if (count < 1 || static_cast<uint64_t>(count) * (kSlotOverhead + bufferSize) > cache->areaSize) {
    return ERR_GEOMETRY;
  }
  status = qtCacheBalanceUnits(cache, count);
  if (status != ERR_NONE) {
    return status;
  }
  qtCacheCarve(cache, count, bufferSize);
  cache->blockSize = blockSize;
  return ERR_NONE;
}

// Creation ------------------------------------------------------------------

// Allocates the area, the staging area and (console build) the locks.
CoreStatus qtCacheAllocate(BufferCache* cache, uint32_t largestCount, uint32_t stagingKb) {
  uint64_t capacity = static_cast<uint64_t>(cache->maxSize / cache->minSize) * largestCount;
  uint64_t areaSize = static_cast<uint64_t>(largestCount) * cache->maxSize + kSlotOverhead * capacity;
  if (capacity > UINT32_MAX || areaSize + kAlignSlack > 0xFFFFFFFCu) {
    return ERR_NO_MEMORY;
  }
  cache->capacity = static_cast<uint32_t>(capacity);
  if (areaSize > 0) {
    cache->areaBlock = static_cast<uint8_t*>(VslMemAlloc(static_cast<uint32_t>(areaSize + kAlignSlack)));
    if (cache->areaBlock == nullptr) {
      return ERR_NO_MEMORY;
    }
    uintptr_t raw = reinterpret_cast<uintptr_t>(cache->areaBlock);
    uintptr_t misalign = raw % alignof(BufferHeader);
    cache->area = cache->areaBlock + (misalign ? alignof(BufferHeader) - misalign : 0);
    cache->areaSize = static_cast<uint32_t>(areaSize);
  }
  if (stagingKb != 0) {
    uint64_t stagingBytes = static_cast<uint64_t>(stagingKb) * 1024;
    if (stagingBytes > 0xFFFFFFFCu) {
      return ERR_NO_MEMORY;
    }
    cache->staging = static_cast<uint8_t*>(VslMemAlloc(static_cast<uint32_t>(stagingBytes)));
    if (cache->staging == nullptr) {
      return ERR_NO_MEMORY;
    }
    cache->stagingKb = stagingKb;
  }
#if QT_CACHE_LOCKS
  cache->mutex = VslMutexCreate("");
  cache->units = VslSemCreate("", cache->capacity);
  if (cache->mutex == nullptr || cache->units == nullptr) {
    return ERR_BUFFER_CACHE_LOCK;
  }
#endif
  return ERR_NONE;
}

}  // namespace

CoreStatus qtCacheCreate(uint32_t largestCount, uint32_t stagingKb, uint32_t minSize, uint32_t maxSize,
                         DevHandle dev, BufferCache** out) {
  if (out == nullptr) {
    return ERR_NULL_ARGUMENT;
  }
  *out = nullptr;
  if (!qtCacheIsPowerOfTwo(minSize) || !qtCacheIsPowerOfTwo(maxSize) || minSize > maxSize) {
    return ERR_CACHE_PARAMS;
  }
  minSize = minSize <= 128 ? 128 : minSize;
  maxSize = maxSize >= 65536 ? 65536 : maxSize;

  auto* cache = static_cast<BufferCache*>(VslMemAllocZero(sizeof(BufferCache)));
  if (cache == nullptr) {
    return ERR_NO_MEMORY;
  }
  cache = new (cache) BufferCache{};
  cache->minSize = minSize;
  cache->maxSize = maxSize;
  cache->device = dev;
  cache->lru.next = &cache->lru;
  cache->lru.prev = &cache->lru;
  *out = cache;
  return qtCacheAllocate(cache, largestCount, stagingKb);
}

CoreStatus qtCacheDestroy(BufferCache** cache) {
  if (cache == nullptr || *cache == nullptr) {
    return ERR_NONE;
  }
  BufferCache* c = *cache;
#if QT_CACHE_LOCKS
  if (c->units != nullptr) {
    VslSemDestroy(c->units);
  }
  if (c->mutex != nullptr) {
    VslMutexDestroy(c->mutex);
  }
#endif
  if (c->staging != nullptr) {
    VslMemFree(c->staging);
  }
  if (c->areaBlock != nullptr) {
    VslMemFree(c->areaBlock);
  }
  VslMemFree(c);
  *cache = nullptr;
  return ERR_NONE;
}

CoreStatus qtCacheSetBlockSize(BufferCache* cache, uint32_t blockSize, uint32_t blockCount) {
  (void)blockCount;
  VslMutexScope lock(qtCacheMutex(cache));
  if (!lock.held()) {
    return ERR_BUFFER_CACHE_LOCK;
  }
  return qtCacheSetBlockSizeLocked(cache, blockSize);
}

CoreStatus qtBufferGet(BufferCache* cache, uint32_t block, uint32_t mode, uint32_t readFlag, uint8_t** data) {
  *data = nullptr;
  const CoreStatus failed = qtFailCheck(kFailBufferGet);
  if (failed != ERR_NONE) {
    return failed;
  }
#if QT_CACHE_LOCKS
  if (!VslSemAcquire(cache->units)) {
    return ERR_BUFFER_CACHE_LOCK;
  }
#endif
  CoreStatus status;
  BufferHeader* b = nullptr;
  {
    VslMutexScope lock(qtCacheMutex(cache));
    status = lock.held() ? qtCacheGetLocked(cache, block, mode, readFlag, &b) : ERR_BUFFER_CACHE_LOCK;
  }
  if (status != ERR_NONE) {
    qtCacheGiveUnits(cache, 1);
    return status;
  }
  *data = b->data;
  return ERR_NONE;
}

CoreStatus qtBufferRelease(BufferCache* cache, uint8_t** data) {
  if (data == nullptr || *data == nullptr) {
    return ERR_NONE;
  }
  {
    VslMutexScope lock(qtCacheMutex(cache));
    if (!lock.held()) {
      return ERR_BUFFER_CACHE_LOCK;
    }
    BufferHeader* b = qtCacheHeaderOf(cache, *data);
    if (b == nullptr) {
      return ERR_CORRUPT;
    }
    if (--b->holdCount == 0) {
      b->flags &= ~kBufferHeld;
    }
  }
  qtCacheGiveUnits(cache, 1);
  *data = nullptr;
  return ERR_NONE;
}

CoreStatus qtCacheFlush(BufferCache* cache, uint32_t askDiscard) {
  VslMutexScope lock(qtCacheMutex(cache));
  if (!lock.held()) {
    return ERR_BUFFER_CACHE_LOCK;
  }
  return qtCacheFlushLocked(cache, askDiscard);
}

CoreStatus qtCacheInvalidateRange(BufferCache* cache, uint32_t first, uint32_t count, uint32_t writeFlag,
                                  uint32_t dropFlag) {
  VslMutexScope lock(qtCacheMutex(cache));
  if (!lock.held()) {
    return ERR_BUFFER_CACHE_LOCK;
  }
  uint64_t end = static_cast<uint64_t>(first) + count;
  bool found = false;
  uint32_t i = qtCacheSearch(cache, first, &found);
  while (i < cache->indexed && cache->index[i]->block < end) {
    BufferHeader* b = cache->index[i];
    if (writeFlag && qtBufferIsDirty(b)) {
      CoreStatus status = qtCacheWriteBack(cache, i);
      if (status != ERR_NONE) {
        return status;
      }
    }
    if (dropFlag) {
      qtCacheDrop(cache, i);
      continue;
    }
    i++;
  }
  return ERR_NONE;
}

CoreStatus qtBufferRebind(BufferCache* cache, uint32_t from, uint32_t to) {
  const CoreStatus failed = qtFailCheck(kFailBufferRebind);
  if (failed != ERR_NONE) {
    return failed;
  }
#if QT_CACHE_LOCKS
  // One unit for the hold the inner get takes; it is given back below, so a
  // re-key never changes how many units are available.
  if (!VslSemAcquire(cache->units)) {
    return ERR_BUFFER_CACHE_LOCK;
  }
#endif
  CoreStatus status = ERR_NONE;
  {
    VslMutexScope lock(qtCacheMutex(cache));
    if (!lock.held()) {
      status = ERR_BUFFER_CACHE_LOCK;
    } else if (from == to) {
      status = ERR_CORRUPT;
    } else {
      bool found = false;
      uint32_t pos = qtCacheSearch(cache, to, &found);
      if (found && qtBufferIsHeld(cache->index[pos])) {
        status = ERR_CORRUPT;
      } else {
        if (found) {
          qtCacheDrop(cache, pos);
        }
        BufferHeader* b = nullptr;
        status = qtCacheGetLocked(cache, from, kBufferWrite, 1, &b);
        if (status == ERR_NONE) {
          qtCacheRekey(cache, qtCacheSearch(cache, from, &found), to);
          if (--b->holdCount == 0) {
            b->flags &= ~kBufferHeld;
          }
        }
      }
    }
  }
  qtCacheGiveUnits(cache, 1);
  return status;
}

CoreStatus qtCacheDiscardAll(BufferCache* cache) {
  VslMutexScope lock(qtCacheMutex(cache));
  if (!lock.held()) {
    return ERR_BUFFER_CACHE_LOCK;
  }
  qtCacheDiscardLocked(cache);
  return ERR_NONE;
}

void qtCacheInfo(const BufferCache* cache, uint32_t* bufferSize, uint32_t* bufferCount, uint32_t* stagingKb,
                 uint32_t* areaKb) {
  if (bufferSize != nullptr) {
    *bufferSize = cache->bufferSize;
  }
  if (bufferCount != nullptr) {
    *bufferCount = cache->bufferCount;
  }
  if (stagingKb != nullptr) {
    *stagingKb = cache->stagingKb;
  }
  if (areaKb != nullptr) {
    *areaKb = static_cast<uint32_t>((static_cast<uint64_t>(cache->areaSize) + 1023) / 1024);
  }
}

CoreStatus qtCacheBlockState(BufferCache* cache, uint32_t block, uint32_t* flags, uint32_t* holdCount) {
  VslMutexScope lock(qtCacheMutex(cache));
  if (!lock.held()) {
    return ERR_BUFFER_CACHE_LOCK;
  }
  bool found = false;
  uint32_t pos = qtCacheSearch(cache, block, &found);
  *flags = found ? cache->index[pos]->flags : 0;
  *holdCount = found ? cache->index[pos]->holdCount : 0;
  return ERR_NONE;
}

CoreStatus qtCacheHeldCount(BufferCache* cache, uint32_t* held) {
  VslMutexScope lock(qtCacheMutex(cache));
  if (!lock.held()) {
    return ERR_BUFFER_CACHE_LOCK;
  }
  uint32_t count = 0;
  for (uint32_t i = 0; i < cache->indexed; ++i) {
    count += qtBufferIsHeld(cache->index[i]) ? 1 : 0;
  }
  *held = count;
  return ERR_NONE;
}

#if QT_CACHE_LOCKS
uint32_t qtCacheUnitsAvailable(const BufferCache* cache) { return cache->capacity - VslSemHoldCount(cache->units); }
#endif
