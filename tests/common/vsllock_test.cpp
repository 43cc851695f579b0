// Mutex, semaphore and lock objects over the test port, with real threads.
// A block is detected by a short wait that must not see the step finish; a
// step that must finish gets a generous limit, so slowness never fails a test.
#include "common/vsllock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <random>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testos.h"

namespace {

using std::chrono::milliseconds;
// A check that expects blocking spends this whole time when it passes. The generous limit costs
// nothing on success, because the wait ends as soon as the worker is done.
constexpr milliseconds kStaysBlocked{100};
constexpr milliseconds kGenerous{10000};

// Runs fn on a thread of its own; joined when the worker goes away.
class Worker {
 public:
  // Members are initialised in declaration order, whatever the order here. The future must be
  // taken from the promise, and both must exist, before the thread starts, since the new thread
  // may use the promise at once.
  explicit Worker(std::function<void()> fn)
      : done_(finished_.get_future()), thread_([this, fn] {
          // An exception leaving fn would end the whole process, as nothing on this thread catches
          // it.
          fn();
          finished_.set_value();
        }) {}
  // Waits without a limit, so a test has to unblock fn before its worker goes out of scope, or the
  // test hangs here. Whatever fn captures by reference must be declared before the worker so that
  // it outlives the join.
  ~Worker() { thread_.join(); }
  // Waiting does not consume the future, so a test may ask repeatedly: first to see that the
  // worker is blocked, later to see that it finished.
  bool FinishesWithin(milliseconds limit) {
    return done_.wait_for(limit) == std::future_status::ready;
  }

 private:
  std::promise<void> finished_;
  std::future<void> done_;
  // Must stay the last member, because the thread uses the promise declared above it as soon as it
  // starts.
  std::thread thread_;
};

class VslLockTest : public TestOsTest {};

// ---- Mutex ----------------------------------------------------------------------

TEST_F(VslLockTest, MutexOwnerMayReenterOthersWait) {
  VslMutex* mutex = VslMutexCreate("m");
  ASSERT_NE(mutex, nullptr);
  // Both acquires come from the test thread, so the second is a re-entry and raises the hold count
  // to 2 instead of deadlocking.
  EXPECT_EQ(VslMutexAcquire(mutex), 1);
  EXPECT_EQ(VslMutexAcquire(mutex), 1);
  EXPECT_EQ(VslMutexHoldCount(mutex), 2u);

  std::atomic<bool> got{false};
  Worker other([&] {
    VslMutexAcquire(mutex);
    got = true;
    VslMutexRelease(mutex);
  });
  EXPECT_FALSE(other.FinishesWithin(kStaysBlocked));
  // Takes the count from 2 to 1. The other thread may enter only after the second release brings
  // it to 0.
  EXPECT_EQ(VslMutexRelease(mutex), 1);
  EXPECT_FALSE(other.FinishesWithin(kStaysBlocked));  // still held once
  EXPECT_EQ(VslMutexRelease(mutex), 1);
  EXPECT_TRUE(other.FinishesWithin(kGenerous));
  EXPECT_TRUE(got);
  EXPECT_EQ(VslMutexHoldCount(mutex), 0u);
  EXPECT_EQ(VslMutexDestroy(mutex), 1);
  EXPECT_EQ(TestOsAllocBalance(), 0);
  EXPECT_EQ(TestOsLiveObjects(), 0);
}

TEST_F(VslLockTest, MutexAndSemaphoreNamesAreBounded) {
  // Names keep at most 11 characters: the 11-letter name survives whole and the 12-letter one
  // loses its last letter. A null name is treated as an empty one.
  const struct {
    const char* name;
    std::string kept;
  } cases[] = {
      {"", ""},
      {nullptr, ""},
      {"abcdefghijk", "abcdefghijk"},
      {"abcdefghijkl", "abcdefghijk"},
      {"a-name-far-longer-than-any-field", "a-name-far-"},
  };
  for (const auto& c : cases) {
    // Clears the recorded names, so each list below holds only the one made in this round.
    TestOsReset();
    VslMutex* mutex = VslMutexCreate(c.name);
    VslSemaphore* sem = VslSemCreate(c.name, 2);
    ASSERT_NE(mutex, nullptr) << c.kept;
    ASSERT_NE(sem, nullptr) << c.kept;
    EXPECT_EQ(TestOsMutexNames(), std::vector<std::string>{c.kept});
    EXPECT_EQ(TestOsSemNames(), std::vector<std::string>{c.kept});
    VslMutexDestroy(mutex);
    VslSemDestroy(sem);
  }
}

TEST_F(VslLockTest, MutexLayerFailures) {
  // The first failure comes before anything exists. The second comes after the record was
  // allocated, so a zero balance shows that the record was freed again.
  for (TestOsOp op : {TestOsOp::kMemAlloc, TestOsOp::kMutexCreate}) {
    TestOsReset();
    TestOsFailNth(op, 1);
    EXPECT_EQ(VslMutexCreate(""), nullptr) << static_cast<int>(op);
    EXPECT_EQ(TestOsAllocBalance(), 0) << static_cast<int>(op);
    EXPECT_EQ(TestOsLiveObjects(), 0) << static_cast<int>(op);
  }

  TestOsReset();
  VslMutex* mutex = VslMutexCreate("");
  ASSERT_NE(mutex, nullptr);
  // An acquire that fails must not be counted, or the hold count would report an owner that does
  // not exist.
  TestOsFailNth(TestOsOp::kMutexAcquire, 1);
  EXPECT_EQ(VslMutexAcquire(mutex), 0);
  EXPECT_EQ(VslMutexHoldCount(mutex), 0u);

  // When the port cannot end the mutex, the record is kept so that the caller still has a valid
  // pointer to try again with, as the second call does.
  TestOsFailNth(TestOsOp::kMutexDestroy, 1);
  EXPECT_EQ(VslMutexDestroy(mutex), 0);
  EXPECT_EQ(TestOsAllocBalance(), 1);  // stays allocated
  EXPECT_EQ(VslMutexDestroy(mutex), 1);
  EXPECT_EQ(TestOsAllocBalance(), 0);
}

// ---- Semaphore ----------------------------------------------------------------

TEST_F(VslLockTest, SemaphoreUnitsHaveNoOwner) {
  // All three units are taken by this one thread. Unlike the mutex, a repeated acquire is no
  // re-entry; it uses up another unit.
  VslSemaphore* sem = VslSemCreate("s", 3);
  ASSERT_NE(sem, nullptr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(VslSemAcquire(sem), 1);
  }
  EXPECT_EQ(VslSemHoldCount(sem), 3u);
  Worker fourth([&] { VslSemAcquire(sem); });
  EXPECT_FALSE(fourth.FinishesWithin(kStaysBlocked));
  Worker giver([&] { VslSemRelease(sem); });  // a unit given back by another thread
  EXPECT_TRUE(fourth.FinishesWithin(kGenerous));
  EXPECT_TRUE(giver.FinishesWithin(kGenerous));
  // Three were out, the giver returned one and the fourth thread took it, so 3 - 1 + 1 = 3.
  EXPECT_EQ(VslSemHoldCount(sem), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(VslSemRelease(sem), 1);
  }
  EXPECT_EQ(VslSemHoldCount(sem), 0u);
  EXPECT_EQ(VslSemDestroy(sem), 1);
  EXPECT_EQ(TestOsAllocBalance(), 0);
}

TEST_F(VslLockTest, SemaphoreLayerFailuresLeaveCountAsItWas) {
  // As with the mutex, failing the second step checks that the record made in the first is freed.
  for (TestOsOp op : {TestOsOp::kMemAlloc, TestOsOp::kSemCreate}) {
    TestOsReset();
    TestOsFailNth(op, 1);
    EXPECT_EQ(VslSemCreate("", 4), nullptr);
    EXPECT_EQ(TestOsAllocBalance(), 0);
  }
  TestOsReset();
  VslSemaphore* sem = VslSemCreate("", 2);
  ASSERT_NE(sem, nullptr);
  // The count follows successes only: the failed acquire leaves 0, the good one makes 1, the
  // failed release leaves 1 and the retry makes 0.
  TestOsFailNth(TestOsOp::kSemAcquire, 1);
  EXPECT_EQ(VslSemAcquire(sem), 0);
  EXPECT_EQ(VslSemHoldCount(sem), 0u);
  EXPECT_EQ(VslSemAcquire(sem), 1);
  TestOsFailNth(TestOsOp::kSemRelease, 1);
  EXPECT_EQ(VslSemRelease(sem), 0);
  EXPECT_EQ(VslSemHoldCount(sem), 1u);
  EXPECT_EQ(VslSemRelease(sem), 1);
  // The refused release must also leave the count at 0 and not take it below.
  EXPECT_EQ(VslSemRelease(sem), 0);  // beyond the maximum: the port refuses
  EXPECT_EQ(VslSemHoldCount(sem), 0u);
  TestOsFailNth(TestOsOp::kSemDestroy, 1);
  EXPECT_EQ(VslSemDestroy(sem), 0);
  EXPECT_EQ(TestOsAllocBalance(), 1);
  EXPECT_EQ(VslSemDestroy(sem), 1);
  EXPECT_EQ(TestOsAllocBalance(), 0);
}

// ---- Lock: creation ---------------------------------------------------------------

TEST_F(VslLockTest, LockNamesItsMutexWmAndItsSemaphoreAfterItself) {
  // The mutex name is WM plus the lock's name, cut to 7 characters in all, so only the first five
  // letters of the lock's name survive. The semaphore takes the name without a prefix and keeps up
  // to 11, which is why "abcdef" is cut in one and whole in the other.
  const struct {
    const char* name;
    std::string mutexName;
    std::string semName;
  } cases[] = {
      {"", "WM", ""},
      {nullptr, "WM", ""},
      {"abcde", "WMabcde", "abcde"},
      {"abcdef", "WMabcde", "abcdef"},
      {"abcdefghijklmn", "WMabcde", "abcdefghijk"},
  };
  for (const auto& c : cases) {
    TestOsReset();
    VslLock* lock = VslLockCreate(c.name, 10);
    ASSERT_NE(lock, nullptr) << c.mutexName;
    EXPECT_EQ(TestOsMutexNames(), std::vector<std::string>{c.mutexName});
    EXPECT_EQ(TestOsSemNames(), std::vector<std::string>{c.semName});
    EXPECT_EQ(VslLockDestroy(lock), 1);
    EXPECT_EQ(TestOsAllocBalance(), 0);
    EXPECT_EQ(TestOsLiveObjects(), 0);
  }
}

// Every step of creation can fail; each failure frees everything made so far.
TEST_F(VslLockTest, CreateFailureAtEachStepFreesEverything) {
  // The rows follow the order of creation: lock record, mutex record, port mutex, semaphore
  // record, port semaphore. The third allocation is therefore the semaphore's. A lock of one unit
  // makes no semaphore, so its rows stop after the mutex.
  const struct {
    const char* name;
    uint32_t units;
    TestOsOp op;
    uint32_t nth;
  } cases[] = {
      {"RecordAllocation", 10, TestOsOp::kMemAlloc, 1},
      {"MutexAllocation", 10, TestOsOp::kMemAlloc, 2},
      {"MutexCreate", 10, TestOsOp::kMutexCreate, 1},
      {"SemaphoreAllocation", 10, TestOsOp::kMemAlloc, 3},
      {"SemaphoreCreate", 10, TestOsOp::kSemCreate, 1},
      {"OneUnitRecordAllocation", 1, TestOsOp::kMemAlloc, 1},
      {"OneUnitMutexAllocation", 1, TestOsOp::kMemAlloc, 2},
      {"OneUnitMutexCreate", 1, TestOsOp::kMutexCreate, 1},
  };
  for (const auto& c : cases) {
    TestOsReset();
    TestOsFailNth(c.op, c.nth);
    EXPECT_EQ(VslLockCreate("", c.units), nullptr) << c.name;
    EXPECT_EQ(TestOsAllocBalance(), 0) << c.name;
    EXPECT_EQ(TestOsLiveObjects(), 0) << c.name;
  }
}

TEST_F(VslLockTest, DestroyFailureKeepsWhatItCouldNotEnd) {
  VslLock* lock = VslLockCreate("", 10);
  ASSERT_NE(lock, nullptr);
  // Taken as a baseline so that the test does not depend on how many blocks a lock allocates.
  int64_t allocated = TestOsAllocBalance();
  // The semaphore is ended first. If that fails the mutex is not touched, so both objects are
  // still alive and the lock is still whole.
  TestOsFailNth(TestOsOp::kSemDestroy, 1);
  EXPECT_EQ(VslLockDestroy(lock), 0);
  EXPECT_EQ(TestOsAllocBalance(), allocated);
  EXPECT_EQ(TestOsLiveObjects(), 2);

  TestOsFailNth(TestOsOp::kMutexDestroy, 1);
  EXPECT_EQ(VslLockDestroy(lock), 0);
  EXPECT_EQ(TestOsLiveObjects(), 1);  // the semaphore went, the mutex stayed
  // The third call has to remember that the semaphore is already gone and go straight to the
  // mutex.
  EXPECT_EQ(VslLockDestroy(lock), 1);
  // Failed calls count too: one failure and one success make 2, and a third would mean the
  // semaphore was ended again.
  EXPECT_EQ(TestOsCalls(TestOsOp::kSemDestroy), 2u);  // not destroyed twice
  EXPECT_EQ(TestOsAllocBalance(), 0);
  EXPECT_EQ(TestOsLiveObjects(), 0);
}

// ---- Lock: one unit -----------------------------------------------------------------

TEST_F(VslLockTest, OneUnitLockIsARecursiveMutex) {
  // With one unit no semaphore is made, and shared and exclusive acquires both go to the mutex.
  // That is why the same thread can mix them freely here, which gives three mutex acquires and a
  // hold count of 3.
  VslLock* lock = VslLockCreate("", 1);
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(TestOsCalls(TestOsOp::kSemCreate), 0u);
  EXPECT_EQ(VslLockAcquireShared(lock), 1);
  EXPECT_EQ(VslLockAcquireExclusive(lock), 1);
  EXPECT_EQ(VslLockAcquireShared(lock), 1);
  EXPECT_EQ(TestOsCalls(TestOsOp::kMutexAcquire), 3u);
  EXPECT_EQ(VslLockHoldCount(lock), 3u);
  // The exclusive flag stays 0 in this mode, even though one of the three acquires asked for
  // exclusive access.
  EXPECT_EQ(VslLockIsExclusive(lock), 0u);

  Worker reader([&] {
    VslLockAcquireShared(lock);
    VslLockRelease(lock);
  });
  EXPECT_FALSE(reader.FinishesWithin(kStaysBlocked));  // a reader excludes readers
  // One release is needed for each acquire, whichever kind it was; the reader gets in only after
  // the third.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(VslLockRelease(lock), 1);
  }
  EXPECT_TRUE(reader.FinishesWithin(kGenerous));
  EXPECT_EQ(VslLockHoldCount(lock), 0u);
  EXPECT_EQ(VslLockDestroy(lock), 1);
}

// ---- Lock: ten units -------------------------------------------------------------

// Holds a lock shared on each of n threads until told to let go.
class SharedHolders {
 public:
  // The latch expects one count from each thread, and the semaphore starts empty so that every
  // holder parks until LetGo.
  SharedHolders(VslLock* lock, int n) : in_(n), letGo_(0) {
    for (int i = 0; i < n; ++i) {
      workers_.push_back(std::make_unique<Worker>([this, lock] {
        EXPECT_EQ(VslLockAcquireShared(lock), 1);
        // Counted down only after the acquire has returned, so once WaitAllIn comes back every
        // thread is past its acquire and holding its share.
        in_.count_down();
        letGo_.acquire();
        EXPECT_EQ(VslLockRelease(lock), 1);
      }));
    }
  }
  void WaitAllIn() { in_.wait(); }
  // Frees any n of the parked threads, not particular ones. The calls must add up to the number of
  // holders before this object is destroyed, because its workers are joined then.
  void LetGo(int n) { letGo_.release(n); }
  // The limit applies to each worker in turn, so the total wait can be longer than the limit.
  bool AllLeftWithin(milliseconds limit) {
    for (auto& w : workers_) {
      if (!w->FinishesWithin(limit)) {
        return false;
      }
    }
    return true;
  }

 private:
  std::latch in_;
  // 64 is the least maximum the semaphore promises, so the permits waiting at one time must not
  // exceed it.
  std::counting_semaphore<64> letGo_;
  // Declared last and so destroyed first: the threads are joined while the latch and semaphore
  // they use still exist.
  std::vector<std::unique_ptr<Worker>> workers_;
};

TEST_F(VslLockTest, TenSharedHoldersGetInTheEleventhWaits) {
  VslLock* lock = VslLockCreate("", 10);
  ASSERT_NE(lock, nullptr);
  {
    // Ten holders use up all ten units. The inner block joins every thread before the hold count
    // is read and the lock destroyed.
    SharedHolders holders(lock, 10);
    holders.WaitAllIn();
    EXPECT_EQ(VslLockHoldCount(lock), 10u);
    Worker eleventh([&] {
      VslLockAcquireShared(lock);
      VslLockRelease(lock);
    });
    EXPECT_FALSE(eleventh.FinishesWithin(kStaysBlocked));
    // One unit coming back is enough for one more reader; the other nine holders are still inside.
    holders.LetGo(1);
    EXPECT_TRUE(eleventh.FinishesWithin(kGenerous));
    holders.LetGo(9);
    EXPECT_TRUE(holders.AllLeftWithin(kGenerous));
  }
  EXPECT_EQ(VslLockHoldCount(lock), 0u);
  EXPECT_EQ(VslLockDestroy(lock), 1);
}

TEST_F(VslLockTest, ExclusiveWaitsForEverySharedHolderAndExcludesReaders) {
  VslLock* lock = VslLockCreate("", 10);
  ASSERT_NE(lock, nullptr);
  // Both are declared outside the block because the writer thread uses them, and it is joined when
  // the block ends.
  std::binary_semaphore writerLetGo(0);
  std::atomic<bool> writerIn{false};
  {
    SharedHolders holders(lock, 10);
    holders.WaitAllIn();
    Worker writer([&] {
      EXPECT_EQ(VslLockAcquireExclusive(lock), 1);
      writerIn = true;
      writerLetGo.acquire();
      EXPECT_EQ(VslLockRelease(lock), 1);
    });
    EXPECT_FALSE(writer.FinishesWithin(kStaysBlocked));
    // Nine units are now free, but an exclusive acquire needs all ten, so the last reader alone
    // keeps the writer out.
    holders.LetGo(9);
    EXPECT_FALSE(writer.FinishesWithin(kStaysBlocked));
    EXPECT_FALSE(writerIn);  // one reader is still in
    holders.LetGo(1);
    EXPECT_TRUE(holders.AllLeftWithin(kGenerous));
    // Polls for up to 1000 x 10 ms = 10 s, the same as the generous limit. FinishesWithin cannot
    // be used, because the writer stays inside until writerLetGo is released.
    for (int i = 0; i < 1000 && !writerIn; ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_TRUE(writerIn);
    EXPECT_EQ(VslLockIsExclusive(lock), 1u);
    // The writer has collected ten units but counts as one holder.
    EXPECT_EQ(VslLockHoldCount(lock), 1u);

    Worker reader([&] {
      EXPECT_EQ(VslLockAcquireShared(lock), 1);
      EXPECT_EQ(VslLockRelease(lock), 1);
    });
    EXPECT_FALSE(reader.FinishesWithin(kStaysBlocked));
    // The writer has to leave before the reader can finish, so this must come before both of the
    // waits below.
    writerLetGo.release();
    EXPECT_TRUE(writer.FinishesWithin(kGenerous));
    EXPECT_TRUE(reader.FinishesWithin(kGenerous));
  }
  EXPECT_EQ(VslLockIsExclusive(lock), 0u);
  EXPECT_EQ(VslLockHoldCount(lock), 0u);
  EXPECT_EQ(VslLockDestroy(lock), 1);
}

// A wait that fails part-way through collecting the units gives back exactly
// the units taken, releases the mutex, and leaves the lock fully usable.
TEST_F(VslLockTest, ExclusiveFailurePartWayGivesBackWhatItTook) {
  // Covers a failure on the first unit, in the middle and on the last. With 7, six units are taken
  // before the failure, so six releases and one mutex release must follow. With 1 there is nothing
  // to give back but the mutex.
  for (uint32_t failing : {1u, 7u, 10u}) {
    TestOsReset();
    VslLock* lock = VslLockCreate("", 10);
    ASSERT_NE(lock, nullptr);
    // Armed after creation and for one failure only, so the acquires made later by the writer and
    // the readers go through.
    TestOsFailNth(TestOsOp::kSemAcquire, failing);
    EXPECT_EQ(VslLockAcquireExclusive(lock), 0) << failing;
    EXPECT_EQ(TestOsCalls(TestOsOp::kSemAcquire), failing) << failing;
    EXPECT_EQ(TestOsCalls(TestOsOp::kSemRelease), failing - 1) << failing;
    EXPECT_EQ(TestOsCalls(TestOsOp::kMutexRelease), 1u) << failing;
    EXPECT_EQ(VslLockHoldCount(lock), 0u) << failing;
    EXPECT_EQ(VslLockIsExclusive(lock), 0u) << failing;

    // Another thread can collect all ten now: every unit and the mutex are back.
    Worker writer([&] {
      EXPECT_EQ(VslLockAcquireExclusive(lock), 1);
      EXPECT_EQ(VslLockRelease(lock), 1);
    });
    EXPECT_TRUE(writer.FinishesWithin(kGenerous)) << failing;
    {
      // Ten readers inside at the same time show that the writer's release also put back all ten
      // units.
      SharedHolders holders(lock, 10);
      holders.WaitAllIn();
      holders.LetGo(10);
      EXPECT_TRUE(holders.AllLeftWithin(kGenerous)) << failing;
    }
    EXPECT_EQ(VslLockDestroy(lock), 1);
    EXPECT_EQ(TestOsAllocBalance(), 0);
  }
}

TEST_F(VslLockTest, LayerFailuresOnSharedAndRelease) {
  VslLock* lock = VslLockCreate("", 10);
  ASSERT_NE(lock, nullptr);
  TestOsFailNth(TestOsOp::kSemAcquire, 1);
  EXPECT_EQ(VslLockAcquireShared(lock), 0);
  EXPECT_EQ(VslLockHoldCount(lock), 0u);

  // The exclusive acquire takes the mutex before any unit. When that fails it must stop there, so
  // the semaphore count still shows only the failed shared acquire above.
  TestOsFailNth(TestOsOp::kMutexAcquire, 1);
  EXPECT_EQ(VslLockAcquireExclusive(lock), 0);
  EXPECT_EQ(TestOsCalls(TestOsOp::kSemAcquire), 1u);  // no unit was taken

  EXPECT_EQ(VslLockAcquireShared(lock), 1);
  // A release that fails leaves the share held and counted, so the caller can release again; the
  // next call takes the count from 1 to 0.
  TestOsFailNth(TestOsOp::kSemRelease, 1);
  EXPECT_EQ(VslLockRelease(lock), 0);
  EXPECT_EQ(VslLockHoldCount(lock), 1u);
  EXPECT_EQ(VslLockRelease(lock), 1);
  EXPECT_EQ(VslLockHoldCount(lock), 0u);
  EXPECT_EQ(VslLockDestroy(lock), 1);
}

// Random readers and writers on several threads. The guarded value is a plain
// integer: a writer let in beside anyone else is a data race the thread
// sanitizer reports, and the counters check the same without it.
void StressLock(uint32_t units, int threads, int rounds) {
  VslLock* lock = VslLockCreate("", units);
  ASSERT_NE(lock, nullptr);
  uint64_t guarded = 0;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> faults{0};
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < threads; ++t) {
    workers.push_back(std::make_unique<Worker>([&, t] {
      // A fixed seed for each thread gives the same sequence of reads and writes on every run,
      // though the way the threads interleave still varies.
      std::mt19937 random(1234 + t);
      for (int i = 0; i < rounds; ++i) {
        // About one round in four is a write.
        if (random() % 4 == 0) {
          if (!VslLockAcquireExclusive(lock)) {
            ++faults;
            // Nothing is held after a failed acquire, so the release at the end of the round must
            // be skipped.
            continue;
          }
          // fetch_add returns the value before the addition, so anything but 0 means another
          // writer is already inside.
          if (writers.fetch_add(1) != 0 || readers.load() != 0) {
            ++faults;
          }
          ++guarded;
          // Lowered before the lock is released. Done afterwards, the next holder could still see
          // this writer and report a fault that did not happen.
          writers.fetch_sub(1);
        } else {
          if (!VslLockAcquireShared(lock)) {
            ++faults;
            continue;
          }
          // Each side announces itself before it looks for the other, so if a reader and a writer
          // overlap at this point, at least one of them sees it.
          readers.fetch_add(1);
          if (writers.load() != 0) {
            ++faults;
          }
          // The volatile target keeps this plain read from being optimised away, so the thread
          // sanitizer has a read to set against the writers' increment.
          volatile uint64_t seen = guarded;
          (void)seen;
          readers.fetch_sub(1);
        }
        VslLockRelease(lock);
      }
    }));
  }
  for (auto& w : workers) {
    EXPECT_TRUE(w->FinishesWithin(std::chrono::milliseconds(60000)));
  }
  // Joins every thread, so nobody can still be using the lock when it is checked and destroyed.
  workers.clear();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(VslLockHoldCount(lock), 0u);
  EXPECT_EQ(VslLockDestroy(lock), 1);
}

// Six threads are fewer than the ten units, so all of them can read at once and only a writer
// makes others wait.
TEST_F(VslLockTest, ReadersAndWritersNeverOverlapTenUnits) { StressLock(10, 6, 300); }

// Here the mutex alone does the work and readers exclude each other too; the same checks hold,
// since they do not require readers to overlap.
TEST_F(VslLockTest, ReadersAndWritersNeverOverlapOneUnit) { StressLock(1, 6, 300); }

}  // namespace
