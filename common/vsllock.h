// Lock objects over the operating-system layer: a recursive mutex, a counting
// semaphore, and a reader/writer lock made of one mutex plus, for more than
// one unit, a semaphore of that many units. Every object is allocated by the
// library and handed out as a pointer. Results are 16-bit booleans
// (1 success, 0 failure); the layer's status words are not passed on.
// Hold counts are atomic so that any thread may read them.
#pragma once

#include <cstdint>

using VslBool = uint16_t;

struct VslMutex;
struct VslSemaphore;
struct VslLock;

// Names: at most 11 characters are kept (longer names are cut); a lock's
// mutex is named "WM" + at most 5 characters of the lock's name.

// A recursive mutex, or null when memory or the layer's mutex ran out (then
// nothing is left allocated).
VslMutex* VslMutexCreate(const char* name);
// Waits until the calling thread owns the mutex (again, when it already does)
// and raises the hold count; 0 when the layer fails, count unchanged.
VslBool VslMutexAcquire(VslMutex* mutex);
// Lowers the hold count and gives up one acquisition; 0 when the layer
// fails (the count stays lowered).
VslBool VslMutexRelease(VslMutex* mutex);
// Ends and frees the mutex, which must not be held. On failure the object
// stays allocated.
VslBool VslMutexDestroy(VslMutex* mutex);
// Acquisitions minus releases.
uint32_t VslMutexHoldCount(const VslMutex* mutex);

// Holds mutex for a scope: taken at construction, released at the end of the
// scope when it was taken. held() says whether the scope may proceed. A null
// mutex stands for a build that has none: nothing is taken and held() is
// true.
class VslMutexScope {
 public:
  explicit VslMutexScope(VslMutex* mutex)
      : mutex_(mutex), held_(mutex == nullptr || VslMutexAcquire(mutex) != 0) {}
  ~VslMutexScope() {
    if (mutex_ != nullptr && held_) {
      VslMutexRelease(mutex_);
    }
  }
  VslMutexScope(const VslMutexScope&) = delete;
  VslMutexScope& operator=(const VslMutexScope&) = delete;
  bool held() const { return held_; }

 private:
  VslMutex* mutex_;
  bool held_;
};

// A semaphore of units units, all available; null when memory or the
// layer's semaphore ran out (then nothing is left allocated).
VslSemaphore* VslSemCreate(const char* name, uint32_t units);
// Waits for one unit and takes it; 0 when the wait fails, nothing taken.
VslBool VslSemAcquire(VslSemaphore* sem);
// Gives one unit back (any thread may); 0 when the layer refuses, count unchanged.
VslBool VslSemRelease(VslSemaphore* sem);
// Ends and frees the semaphore; on failure it stays allocated.
VslBool VslSemDestroy(VslSemaphore* sem);
// Units currently taken through this semaphore.
uint32_t VslSemHoldCount(const VslSemaphore* sem);

// units <= 1: a plain recursive mutex (shared and exclusive both take it).
// units > 1: up to units shared holders, or one exclusive holder. A holder
// must not ask for the exclusive form while it holds the shared form.
// Null when any part cannot be made; everything made so far is freed.
VslLock* VslLockCreate(const char* name, uint32_t units);
// Takes one unit (the mutex when units <= 1); 0 when the wait fails.
VslBool VslLockAcquireShared(VslLock* lock);
// Collects every unit under the mutex, waiting for shared holders to leave.
// A failure part-way gives back every unit it took and releases the mutex, so
// the lock is as it was; the result is then 0.
VslBool VslLockAcquireExclusive(VslLock* lock);
// Gives back what the caller's acquisition took (all units after an
// exclusive one); 0 when the layer refuses a unit.
VslBool VslLockRelease(VslLock* lock);
// Ends the semaphore, then the mutex, then frees the lock, which must not be
// held. A failed step returns 0 and keeps what it could not end; calling
// again resumes where it stopped.
VslBool VslLockDestroy(VslLock* lock);
// Current acquisitions, shared and exclusive.
uint32_t VslLockHoldCount(const VslLock* lock);
// Nonzero while held exclusively (units > 1 only).
uint32_t VslLockIsExclusive(const VslLock* lock);
