// Mutex, semaphore and reader/writer lock objects over the operating-system
// layer. Each object is one block from VslMemAlloc: a 16-byte header (name and
// hold count) followed by the layer's own object, placed on an 8-byte boundary.
// Hold counts and the exclusive flag are atomics: any thread may read them
// while the owner changes them.
#include "common/vsllock.h"

#include <atomic>
#include <new>

#include "common/vslmem.h"
#include "common/vslos.h"
#include "common/vslprint.h"

namespace {

constexpr uint32_t kNameSize = 12;       // 11 characters and the terminator
constexpr uint32_t kMutexNameSize = 8;   // "WM" + 5 characters + terminator
constexpr uintptr_t kObjectAlign = 8;    // what the layer's objects ask for
constexpr uint32_t kLockExclusive = 0x1;

// The header shared by VslMutex and VslSemaphore.
struct VslLockHeader {
  char name[kNameSize];
  std::atomic<uint32_t> holdCount;
};
static_assert(sizeof(VslLockHeader) == 16, "the header is 16 bytes");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "counts must be lock-free");

// Copies name into a field of kNameSize bytes, cutting it to fit.
void VslLockCopyName(char* field, const char* name) {
  uint32_t i = 0;
  if (name != nullptr) {
    for (; i + 1 < kNameSize && name[i] != 0; ++i) {
      field[i] = name[i];
    }
  }
  field[i] = 0;
}

// The layer's object inside a block: just after the header, moved up to the
// next 8-byte boundary when the block itself is only 4-aligned.
void* VslLockObject(void* block) {
  uintptr_t start = reinterpret_cast<uintptr_t>(block) + sizeof(VslLockHeader);
  uintptr_t pad = (kObjectAlign - start % kObjectAlign) % kObjectAlign;
  return reinterpret_cast<unsigned char*>(block) + sizeof(VslLockHeader) + pad;
}

// Allocates and zeroes a header block with room for an object of objectSize
// bytes (0xFFFFFFFF: the layer has no such object) and names it. Null on failure.
VslLockHeader* VslLockHeaderCreate(const char* name, uint32_t objectSize) {
  // Header, object and the padding the object may need; kept to 16 bits.
  constexpr uint32_t kMaxBlock = 0xFFFF;
  uint32_t extra = sizeof(VslLockHeader) + (kObjectAlign - 4);
  if (objectSize > kMaxBlock - extra) {
    return nullptr;
  }
  void* block = VslMemAllocZero(objectSize + extra);
  if (block == nullptr) {
    return nullptr;
  }
  VslLockHeader* header = new (block) VslLockHeader;
  header->holdCount.store(0, std::memory_order_relaxed);
  VslLockCopyName(header->name, name);
  return header;
}

void VslLockHeaderFree(VslLockHeader* header) {
  header->~VslLockHeader();
  VslMemFree(header);
}

}  // namespace

struct VslMutex {
  VslLockHeader header;
};

struct VslSemaphore {
  VslLockHeader header;
};

struct VslLock {
  uint32_t units;
  char name[kNameSize];
  std::atomic<uint32_t> holdCount;
  VslMutex* mutex;
  VslSemaphore* sem;
  std::atomic<uint32_t> flags;
};

// ---- Mutex -----------------------------------------------------------------

VslMutex* VslMutexCreate(const char* name) {
  VslLockHeader* header = VslLockHeaderCreate(name, OsMutexSize(0));
  if (header == nullptr) {
    return nullptr;
  }
  if (OsMutexCreate(VslLockObject(header), header->name) != 0) {
    VslLockHeaderFree(header);
    return nullptr;
  }
  return reinterpret_cast<VslMutex*>(header);
}

VslBool VslMutexAcquire(VslMutex* mutex) {
  if (OsMutexAcquire(VslLockObject(mutex)) != 0) {
    return 0;
  }
  mutex->header.holdCount.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

VslBool VslMutexRelease(VslMutex* mutex) {
  // Lowered before the release, while this thread still owns the mutex.
  mutex->header.holdCount.fetch_sub(1, std::memory_order_relaxed);
  return OsMutexRelease(VslLockObject(mutex)) == 0 ? 1 : 0;
}

VslBool VslMutexDestroy(VslMutex* mutex) {
  if (OsMutexDestroy(VslLockObject(mutex)) != 0) {
    return 0;
  }
  VslLockHeaderFree(&mutex->header);
  return 1;
}

uint32_t VslMutexHoldCount(const VslMutex* mutex) {
  return mutex->header.holdCount.load(std::memory_order_relaxed);
}

// ---- Semaphore ---------------------------------------------------------------

VslSemaphore* VslSemCreate(const char* name, uint32_t units) {
  VslLockHeader* header = VslLockHeaderCreate(name, OsSemSize(0));
  if (header == nullptr) {
    return nullptr;
  }
  if (OsSemCreate(VslLockObject(header), header->name, units) != 0) {
    VslLockHeaderFree(header);
    return nullptr;
  }
  return reinterpret_cast<VslSemaphore*>(header);
}

VslBool VslSemAcquire(VslSemaphore* sem) {
  if (OsSemAcquire(VslLockObject(sem)) != 0) {
    return 0;
  }
  sem->header.holdCount.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

VslBool VslSemRelease(VslSemaphore* sem) {
  // Lowered first: once the unit is back another thread may take it and
  // raise the count before this one would.
  sem->header.holdCount.fetch_sub(1, std::memory_order_relaxed);
  if (OsSemRelease(VslLockObject(sem)) != 0) {
    sem->header.holdCount.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  return 1;
}

VslBool VslSemDestroy(VslSemaphore* sem) {
  if (OsSemDestroy(VslLockObject(sem)) != 0) {
    return 0;
  }
  VslLockHeaderFree(&sem->header);
  return 1;
}

uint32_t VslSemHoldCount(const VslSemaphore* sem) {
  return sem->header.holdCount.load(std::memory_order_relaxed);
}

// ---- Lock --------------------------------------------------------------------

VslLock* VslLockCreate(const char* name, uint32_t units) {
  void* block = VslMemAllocZero(sizeof(VslLock));
  if (block == nullptr) {
    return nullptr;
  }
  VslLock* lock = new (block) VslLock{};
  VslLockCopyName(lock->name, name);

  // The mutex is "WM" and as much of the name as fits its 8-byte buffer.
  char mutexName[kMutexNameSize];
  if (VslSNPrintf(mutexName, kMutexNameSize, "WM%s", lock->name) < 0) {
    mutexName[kMutexNameSize - 1] = 0;
  }
  lock->mutex = VslMutexCreate(mutexName);
  if (lock->mutex == nullptr) {
    lock->~VslLock();
    VslMemFree(lock);
    return nullptr;
  }
  if (units > 1) {
    lock->sem = VslSemCreate(lock->name, units);
    if (lock->sem == nullptr) {
      VslMutexDestroy(lock->mutex);
      lock->~VslLock();
      VslMemFree(lock);
      return nullptr;
    }
  }
  lock->flags.store(0, std::memory_order_relaxed);
  lock->units = units;
  return lock;
}

VslBool VslLockAcquireShared(VslLock* lock) {
  VslBool ok = lock->units > 1 ? VslSemAcquire(lock->sem) : VslMutexAcquire(lock->mutex);
  if (!ok) {
    return 0;
  }
  lock->holdCount.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

VslBool VslLockAcquireExclusive(VslLock* lock) {
  if (lock->units <= 1) {
    if (!VslMutexAcquire(lock->mutex)) {
      return 0;
    }
    lock->holdCount.fetch_add(1, std::memory_order_relaxed);
    return 1;
  }
  // The mutex serialises collectors: two exclusive requests never each hold
  // part of the units.
  if (!VslMutexAcquire(lock->mutex)) {
    return 0;
  }
  uint32_t taken = 0;
  while (taken < lock->units && VslSemAcquire(lock->sem)) {
    ++taken;
  }
  bool complete = taken == lock->units;
  if (complete && VslMutexRelease(lock->mutex)) {
    lock->flags.fetch_or(kLockExclusive, std::memory_order_relaxed);
    lock->holdCount.fetch_add(1, std::memory_order_relaxed);
    return 1;
  }
  // A failed wait, or a mutex that would not let go: give back exactly the
  // units taken so the lock is left as it was.
  for (; taken > 0; --taken) {
    VslSemRelease(lock->sem);
  }
  if (!complete) {
    VslMutexRelease(lock->mutex);
  }
  return 0;
}

VslBool VslLockRelease(VslLock* lock) {
  if (lock->units <= 1) {
    if (!VslMutexRelease(lock->mutex)) {
      return 0;
    }
  } else if (lock->flags.load(std::memory_order_relaxed) & kLockExclusive) {
    lock->flags.fetch_and(~kLockExclusive, std::memory_order_relaxed);
    for (uint32_t i = 0; i < lock->units; ++i) {
      if (!VslSemRelease(lock->sem)) {
        return 0;
      }
    }
  } else if (!VslSemRelease(lock->sem)) {
    return 0;
  }
  lock->holdCount.fetch_sub(1, std::memory_order_relaxed);
  return 1;
}

VslBool VslLockDestroy(VslLock* lock) {
  if (lock->sem != nullptr) {
    if (!VslSemDestroy(lock->sem)) {
      return 0;
    }
    lock->sem = nullptr;  // a retry after a failed mutex destroy skips it
  }
  if (!VslMutexDestroy(lock->mutex)) {
    return 0;
  }
  lock->~VslLock();
  VslMemFree(lock);
  return 1;
}

uint32_t VslLockHoldCount(const VslLock* lock) {
  return lock->holdCount.load(std::memory_order_relaxed);
}

uint32_t VslLockIsExclusive(const VslLock* lock) {
  return lock->flags.load(std::memory_order_relaxed) & kLockExclusive;
}
