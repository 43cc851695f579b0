// The console port's mutex and semaphore between real threads: the owner
// re-enters its mutex while others wait; a semaphore admits exactly its
// count. A waiter that should be blocked is given a short time to show it is
// not; a waiter that should get in is given a long one.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "tools/common/qtw32os.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kStaysBlocked{50};
constexpr seconds kGetsIn{10};

TEST(OsMutexThreads, OwnerReentersWhileOthersWait) {
  alignas(16) unsigned char mutex[128];
  ASSERT_LE(OsMutexSize(0), sizeof mutex);
  ASSERT_EQ(OsMutexCreate(mutex, "m"), 0u);
  ASSERT_EQ(OsMutexAcquire(mutex), 0u);
  ASSERT_EQ(OsMutexAcquire(mutex), 0u);

  std::future<void> other = std::async(std::launch::async, [&] {
    OsMutexAcquire(mutex);
    OsMutexRelease(mutex);
  });
  EXPECT_EQ(other.wait_for(kStaysBlocked), std::future_status::timeout);
  ASSERT_EQ(OsMutexRelease(mutex), 0u);
  // One acquisition is still held.
  EXPECT_EQ(other.wait_for(kStaysBlocked), std::future_status::timeout);
  ASSERT_EQ(OsMutexRelease(mutex), 0u);
  EXPECT_EQ(other.wait_for(kGetsIn), std::future_status::ready);
  other.get();
  EXPECT_EQ(OsMutexDestroy(mutex), 0u);
}

TEST(OsSemaphoreThreads, AdmitsExactlyItsCount) {
  alignas(16) unsigned char sem[64];
  ASSERT_LE(OsSemSize(0), sizeof sem);
  ASSERT_EQ(OsSemCreate(sem, "", 3), 0u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(OsSemAcquire(sem), 0u);
  }
  std::future<OsStatus> fourth =
      std::async(std::launch::async, [&] { return OsSemAcquire(sem); });
  EXPECT_EQ(fourth.wait_for(kStaysBlocked), std::future_status::timeout);
  // A unit given back by another thread than the one that took it.
  ASSERT_EQ(OsSemRelease(sem), 0u);
  ASSERT_EQ(fourth.wait_for(kGetsIn), std::future_status::ready);
  EXPECT_EQ(fourth.get(), 0u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(OsSemRelease(sem), 0u);
  }
  EXPECT_EQ(OsSemRelease(sem), OS_ERR_SEM_RELEASE);
  EXPECT_EQ(OsSemDestroy(sem), 0u);
}

}  // namespace
