// The volume layer under threads: opens and closes racing on the
// process-wide count, the event mask set while commits read it, and
// requests and changes serialised by the volume lock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/vsllock.h"
#include "core/qtalloc.h"
#include "core/qtcore.h"
#include "core/qtdisk.h"
#include "core/qtmeta.h"
#include "core/qtvolume.h"
#include "tests/support/testvolume.h"

namespace {

// Worker threads note a failed status in an atomic counter, and the main thread checks it only
// after joining them, so no test ends with a thread still running. One test gives each thread its
// own volume, leaving only process-wide state to race on. The other runs three threads on one
// mounted volume, where the changing thread decides when the other two stop.
class VolumeThreadsTest : public VolumeTest {};

TEST_F(VolumeThreadsTest, ConcurrentOpensKeepTheOpenCount) {
  constexpr int kThreads = 4;
  std::vector<TestVolume> volumes(kThreads);
  for (TestVolume& tv : volumes) {
    tv.Format(512, 200);
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        VolumeObject* vol = nullptr;
        if (qtOpenVolume(&vol, volumes[t].dev().identity(), 260, 260, u":") != ERR_NONE ||
            qtMount(vol) != ERR_NONE || qtUnmount(vol) != ERR_NONE || qtCloseVolume(vol) != ERR_NONE) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(failures.load(), 0);
  // The 80 opens, 4 threads times 20 rounds, must be matched by 80 closes; a lost update would
  // leave the count off zero.
  EXPECT_EQ(qtOpenVolumeCount(), 0u);
}

TEST_F(VolumeThreadsTest, MaskChangesWhileChangesAndCommitsRun) {
  tv_.Format(512, 4000);
  ASSERT_EQ(tv_.OpenAndMount(), ERR_NONE);
  VolumeObject* vol = tv_.vol();
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread changer([&] {
    for (int n = 0; n < 200; ++n) {
      // A zero return means the lock was not taken, so the round is skipped before it reaches the
      // release below.
      if (VslLockAcquireExclusive(vol->lock) == 0) {
        ++failures;
        continue;
      }
      uint32_t first = 0;
      uint32_t count = 2;
      if (qtBlockAlloc(vol, &first, &count, kAllocData) != ERR_NONE) {
        ++failures;
      }
      if (qtTransactOnEvent(vol, TX_EVENT_WRITE) != ERR_NONE) {
        ++failures;
      }
      VslLockRelease(vol->lock);
      if (n % 10 == 0 && qtTransact(vol) != ERR_NONE) {
        ++failures;
      }
    }
    // Reached even when rounds fail, since the loop counts failures and never returns; without it
    // the other two threads would spin and their joins would hang.
    stop = true;
  });
  std::thread masker([&] {
    uint32_t n = 0;
    while (!stop.load()) {
      qtSetTransactionMask(vol, (n++ & 1) != 0 ? TX_EVENT_WRITE : TX_EVENT_DISK_FULL);
    }
  });
  std::thread reader([&] {
    while (!stop.load()) {
      TransactionCountRecord count{};
      CacheInfoRecord info{};
      if (qtVolumeRequest(vol, VOLREQ_TRANSACTION_COUNT, &count) != ERR_NONE ||
          qtVolumeRequest(vol, VOLREQ_CACHE_INFO, &info) != ERR_NONE) {
        ++failures;
      }
    }
  });
  changer.join();
  masker.join();
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  // Taken after the last commit, so it is the number the remount has to find again on the device.
  const uint32_t sequence = tv_.sequence();
  ASSERT_EQ(tv_.Remount(), ERR_NONE);
  EXPECT_EQ(tv_.sequence(), sequence);
  EXPECT_EQ(vol->count3, 0u);
}

}  // namespace
