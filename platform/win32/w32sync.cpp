// Critical sections, semaphores, the handle table and the last error of the
// Win32 stand-in, over POSIX threads.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>

#include "platform/win32/w32handle.h"

namespace {

thread_local DWORD gLastError = ERROR_SUCCESS;

// The live handles, as words "object address | kind" (objects are aligned to
// at least 4, so the kind fits in the low two bits). A handle is looked up
// without a lock: only the table's own words are read, never the object, so
// a stale or foreign handle is refused without being followed. The tables
// are a chain of arrays, each twice the size of the one before, made as
// needed and never freed (a lookup may still be reading one); a handle lives
// in one bucket of eight words in the first array with room there, and never
// moves. Opening and closing (the writers) take the mutex.
constexpr uintptr_t kHandleKindMask = 3;
constexpr size_t kHandleBucketWords = 8;
constexpr size_t kHandleFirstBuckets = 16;
constexpr size_t kHandleTableCount = 16;
static_assert(alignof(W32Object) > kHandleKindMask);
static_assert(W32_KIND_SEMAPHORE <= kHandleKindMask && W32_KIND_FILE <= kHandleKindMask &&
              W32_KIND_FIND <= kHandleKindMask);

std::mutex& HandleTableMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::atomic<std::atomic<uintptr_t>*>& HandleTable(size_t index) {
  static auto* tables = new std::atomic<std::atomic<uintptr_t>*>[kHandleTableCount]{};
  return tables[index];
}

// The first word of handle's bucket in table index (of 16 << index buckets).
size_t HandleBucket(uintptr_t handle, size_t index) {
  const uint64_t mixed = static_cast<uint64_t>(handle >> 2) * 0x9E3779B97F4A7C15ULL;
  const size_t buckets = kHandleFirstBuckets << index;
  return (static_cast<size_t>(mixed >> 32) & (buckets - 1)) * kHandleBucketWords;
}

// The table word that holds handle, or null; *seen gets what the word held.
// Lock-free: a handle registered before the call is found, one taken before
// it is not.
std::atomic<uintptr_t>* HandleWord(HANDLE handle, uintptr_t* seen) {
  const auto value = reinterpret_cast<uintptr_t>(handle);
  if (value == 0 || (value & kHandleKindMask) != 0) {
    return nullptr;
  }
  for (size_t index = 0; index < kHandleTableCount; ++index) {
    std::atomic<uintptr_t>* table = HandleTable(index).load(std::memory_order_acquire);
    if (table == nullptr) {
      break;
    }
    std::atomic<uintptr_t>* bucket = table + HandleBucket(value, index);
    for (size_t word = 0; word < kHandleBucketWords; ++word) {
      *seen = bucket[word].load(std::memory_order_acquire);
      if ((*seen & ~kHandleKindMask) == value) {
        return &bucket[word];
      }
    }
  }
  return nullptr;
}

// A free word in the bucket of handle, in the first table with room there
// (a new table is made when none has). Expects the mutex held.
std::atomic<uintptr_t>* HandleFreeWord(uintptr_t handle) {
  for (size_t index = 0; index < kHandleTableCount; ++index) {
    std::atomic<uintptr_t>* table = HandleTable(index).load(std::memory_order_relaxed);
    if (table == nullptr) {
      table = new std::atomic<uintptr_t>[(kHandleFirstBuckets << index) * kHandleBucketWords]{};
      HandleTable(index).store(table, std::memory_order_release);
    }
    std::atomic<uintptr_t>* bucket = table + HandleBucket(handle, index);
    for (size_t word = 0; word < kHandleBucketWords; ++word) {
      if (bucket[word].load(std::memory_order_relaxed) == 0) {
        return &bucket[word];
      }
    }
  }
  // Every table full at one bucket: more handles than memory could hold.
  abort();
}

// A unit is taken and given back by compare-and-swap on count, without the
// mutex; only a wait that finds no unit takes the mutex, counts itself in
// waiters and sleeps on the condition. A release wakes sleepers only when
// waiters is not zero: both sides use sequentially consistent operations, so
// either the release sees the waiter or the waiter's next try sees the unit.
struct W32Semaphore {
  W32Object header;
  pthread_mutex_t mutex;
  pthread_cond_t available;  // signalled when a unit is given back
  std::atomic<LONG> count;
  std::atomic<LONG> waiters;  // waits that hold or sleep on mutex
  LONG maximum;
};

// The absolute monotonic time milliseconds from now.
timespec W32Deadline(DWORD milliseconds) {
  timespec at{};
  clock_gettime(CLOCK_MONOTONIC, &at);
  at.tv_sec += static_cast<time_t>(milliseconds / 1000);
  at.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (at.tv_nsec >= 1000000000L) {
    at.tv_sec += 1;
    at.tv_nsec -= 1000000000L;
  }
  return at;
}

// Takes one unit if one is free; true when it did.
bool W32SemaphoreTryTake(W32Semaphore* sem) {
  LONG count = sem->count.load();
  while (count > 0) {
    if (sem->count.compare_exchange_weak(count, count - 1)) {
      return true;
    }
  }
  return false;
}

// Waits under the mutex until a unit is free or the time is up.
DWORD W32SemaphoreSleep(W32Semaphore* sem, DWORD milliseconds) {
  const timespec deadline = milliseconds == INFINITE ? timespec{} : W32Deadline(milliseconds);
  DWORD result = WAIT_OBJECT_0;
  pthread_mutex_lock(&sem->mutex);
  sem->waiters.fetch_add(1);
  while (!W32SemaphoreTryTake(sem)) {
    if (milliseconds == INFINITE) {
      pthread_cond_wait(&sem->available, &sem->mutex);
    } else if (pthread_cond_timedwait(&sem->available, &sem->mutex, &deadline) == ETIMEDOUT) {
      // A unit given back just as the time ran out still counts.
      if (!W32SemaphoreTryTake(sem)) {
        result = WAIT_TIMEOUT;
      }
      break;
    }
  }
  sem->waiters.fetch_sub(1);
  pthread_mutex_unlock(&sem->mutex);
  return result;
}

BOOL W32SemaphoreClose(W32Object* object) {
  auto* sem = reinterpret_cast<W32Semaphore*>(object);
  pthread_cond_destroy(&sem->available);
  pthread_mutex_destroy(&sem->mutex);
  delete sem;
  return TRUE;
}

}  // namespace

DWORD GetLastError() { return gLastError; }

void SetLastError(DWORD code) { gLastError = code; }

HANDLE W32HandleOpen(W32Object* object) {
  const auto value = reinterpret_cast<uintptr_t>(object);
  std::lock_guard<std::mutex> guard(HandleTableMutex());
  HandleFreeWord(value)->store(value | object->kind, std::memory_order_release);
  return object;
}

W32Object* W32HandleFind(HANDLE handle, W32ObjectKind kind) {
  uintptr_t seen = 0;
  if (HandleWord(handle, &seen) == nullptr || (seen & kHandleKindMask) != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return static_cast<W32Object*>(handle);
}

W32Object* W32HandleTake(HANDLE handle) {
  std::lock_guard<std::mutex> guard(HandleTableMutex());
  uintptr_t seen = 0;
  std::atomic<uintptr_t>* word = HandleWord(handle, &seen);
  if (word == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  word->store(0, std::memory_order_release);
  return static_cast<W32Object*>(handle);
}

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  // A recursive mutex with default attributes needs no resources beyond its
  // own memory, so the initialisation cannot fail for want of them.
  if (pthread_mutex_init(&section->mutex, &attr) != 0) {
    abort();
  }
  pthread_mutexattr_destroy(&attr);
}

void EnterCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_lock(&section->mutex); }

void LeaveCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_unlock(&section->mutex); }

void DeleteCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_destroy(&section->mutex); }

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCWSTR) {
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* sem = new (std::nothrow) W32Semaphore{};
  if (sem == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  bool made = pthread_mutex_init(&sem->mutex, nullptr) == 0;
  if (made && pthread_cond_init(&sem->available, &attr) != 0) {
    pthread_mutex_destroy(&sem->mutex);
    made = false;
  }
  pthread_condattr_destroy(&attr);
  if (!made) {
    delete sem;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  sem->header = W32Object{W32_KIND_SEMAPHORE, W32SemaphoreClose};
  sem->count = initialCount;
  sem->maximum = maximumCount;
  return W32HandleOpen(&sem->header);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  auto* sem = reinterpret_cast<W32Semaphore*>(W32HandleFind(handle, W32_KIND_SEMAPHORE));
  if (sem == nullptr) {
    return WAIT_FAILED;
  }
  if (W32SemaphoreTryTake(sem)) {
    return WAIT_OBJECT_0;
  }
  return milliseconds == 0 ? WAIT_TIMEOUT : W32SemaphoreSleep(sem, milliseconds);
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG count, LPLONG previousCount) {
  auto* sem = reinterpret_cast<W32Semaphore*>(W32HandleFind(semaphore, W32_KIND_SEMAPHORE));
  if (sem == nullptr) {
    return FALSE;
  }
  if (count <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  LONG previous = sem->count.load();
  do {
    if (previous > sem->maximum - count) {
      SetLastError(ERROR_TOO_MANY_POSTS);
      return FALSE;
    }
  } while (!sem->count.compare_exchange_weak(previous, previous + count));
  if (previousCount != nullptr) {
    *previousCount = previous;
  }
  if (sem->waiters.load() != 0) {
    pthread_mutex_lock(&sem->mutex);
    pthread_cond_broadcast(&sem->available);
    pthread_mutex_unlock(&sem->mutex);
  }
  return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
  W32Object* object = W32HandleTake(handle);
  if (object == nullptr) {
    return FALSE;
  }
  return object->close(object);
}
