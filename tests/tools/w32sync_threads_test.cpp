// The Win32 stand-in's semaphore and handle table between real threads:
// units handed over without a lost wakeup, a timed wait woken by a release,
// and lookups of a live handle while other handles are opened and closed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/win32/win32.h"

namespace {

// Checks that sem holds exactly units free units, then closes it.
void ExpectUnitsThenClose(HANDLE sem, int units) {
  for (int i = 0; i < units; ++i) {
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0) << i;
  }
  EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(sem));
}

// One unit shared by several threads as a lock: no wait is lost (the test
// ends) and no two holders overlap (the plain counter adds up, and the thread
// checker sees every hand-over ordered).
TEST(W32SemaphoreThreads, OneUnitPassesBetweenThreadsWithoutLostWakeups) {
  HANDLE sem = CreateSemaphoreW(nullptr, 1, 1, nullptr);
  ASSERT_NE(sem, nullptr);
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  long total = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (WaitForSingleObject(sem, INFINITE) != WAIT_OBJECT_0) {
          return;
        }
        total += 1;
        ReleaseSemaphore(sem, 1, nullptr);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(total, static_cast<long>(kThreads) * kRounds);
  ExpectUnitsThenClose(sem, 1);
}

// A wait with a time limit that must block is woken by a release from
// another thread well before its limit.
TEST(W32SemaphoreThreads, TimedWaitIsWokenByARelease) {
  HANDLE sem = CreateSemaphoreW(nullptr, 0, 1, nullptr);
  ASSERT_NE(sem, nullptr);
  std::atomic<DWORD> result{WAIT_FAILED};
  const auto start = std::chrono::steady_clock::now();
  std::thread waiter([&] { result = WaitForSingleObject(sem, 60000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(ReleaseSemaphore(sem, 1, nullptr));
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ExpectUnitsThenClose(sem, 0);
}

// While one thread opens and closes many other handles (the table grows),
// another keeps using its own: every lookup of it succeeds.
TEST(W32SemaphoreThreads, LiveHandleIsFoundWhileOthersOpenAndClose) {
  HANDLE mine = CreateSemaphoreW(nullptr, 1, 1, nullptr);
  ASSERT_NE(mine, nullptr);
  std::atomic<bool> done{false};
  int failures = 0;
  std::thread user([&] {
    while (!done.load()) {
      if (WaitForSingleObject(mine, 0) != WAIT_OBJECT_0 || !ReleaseSemaphore(mine, 1, nullptr)) {
        ++failures;
      }
    }
  });
  for (int round = 0; round < 20; ++round) {
    std::vector<HANDLE> others;
    for (int i = 0; i < 300; ++i) {
      others.push_back(CreateSemaphoreW(nullptr, 1, 1, nullptr));
    }
    for (HANDLE other : others) {
      EXPECT_TRUE(CloseHandle(other));
    }
  }
  done = true;
  user.join();
  EXPECT_EQ(failures, 0);
  ExpectUnitsThenClose(mine, 1);
}

}  // namespace
