// Critical sections, semaphores, the handle table and the last error of the
// Win32 stand-in, over POSIX threads.
#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_set>

#include "platform/win32/w32handle.h"

namespace {

thread_local DWORD gLastError = ERROR_SUCCESS;

// The live handles. A set of addresses: lookups never dereference a handle
// that is not in it. Both live for the whole process (never destroyed), so a
// handle closed while the program exits still finds them.
std::mutex& HandleTableMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::unordered_set<W32Object*>& HandleTable() {
  static auto* table = new std::unordered_set<W32Object*>;
  return *table;
}

struct W32Semaphore {
  W32Object header;
  pthread_mutex_t mutex;
  pthread_cond_t available;  // signalled when a unit is given back
  LONG count;
  LONG maximum;
};

BOOL W32SemaphoreClose(W32Object* object) {
  auto* sem = reinterpret_cast<W32Semaphore*>(object);
  pthread_cond_destroy(&sem->available);
  pthread_mutex_destroy(&sem->mutex);
  delete sem;
  return TRUE;
}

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

}  // namespace

DWORD GetLastError() { return gLastError; }

void SetLastError(DWORD code) { gLastError = code; }

HANDLE W32HandleOpen(W32Object* object) {
  std::lock_guard<std::mutex> guard(HandleTableMutex());
  HandleTable().insert(object);
  return object;
}

W32Object* W32HandleFind(HANDLE handle, W32ObjectKind kind) {
  std::lock_guard<std::mutex> guard(HandleTableMutex());
  auto found = HandleTable().find(static_cast<W32Object*>(handle));
  if (found == HandleTable().end() || (*found)->kind != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return *found;
}

W32Object* W32HandleTake(HANDLE handle) {
  std::lock_guard<std::mutex> guard(HandleTableMutex());
  auto found = HandleTable().find(static_cast<W32Object*>(handle));
  if (found == HandleTable().end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  W32Object* object = *found;
  HandleTable().erase(found);
  return object;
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
  const timespec deadline = W32Deadline(milliseconds == INFINITE ? 0 : milliseconds);
  DWORD result = WAIT_OBJECT_0;
  pthread_mutex_lock(&sem->mutex);
  while (sem->count == 0) {
    if (milliseconds == INFINITE) {
      pthread_cond_wait(&sem->available, &sem->mutex);
    } else if (pthread_cond_timedwait(&sem->available, &sem->mutex, &deadline) == ETIMEDOUT &&
               sem->count == 0) {
      result = WAIT_TIMEOUT;
      break;
    }
  }
  if (result == WAIT_OBJECT_0) {
    sem->count -= 1;
  }
  pthread_mutex_unlock(&sem->mutex);
  return result;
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
  BOOL result = TRUE;
  pthread_mutex_lock(&sem->mutex);
  if (sem->count > sem->maximum - count) {
    SetLastError(ERROR_TOO_MANY_POSTS);
    result = FALSE;
  } else {
    if (previousCount != nullptr) {
      *previousCount = sem->count;
    }
    sem->count += count;
    pthread_cond_broadcast(&sem->available);
  }
  pthread_mutex_unlock(&sem->mutex);
  return result;
}

BOOL CloseHandle(HANDLE handle) {
  W32Object* object = W32HandleTake(handle);
  if (object == nullptr) {
    return FALSE;
  }
  return object->close(object);
}
