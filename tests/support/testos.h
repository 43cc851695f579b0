// The test operating-system port: a full Os* layer for library and core tests.
// Mutexes and semaphores are real (threads work); everything else is scripted
// or recorded so tests are fast and exact: captured output, a scripted clock
// and tick counter, scripted debugger-service answers with a record of the
// codes asked, sleeps recorded instead of slept, failure injection on the Nth
// call of an operation, an allocation balance, and an OsTerminate that throws
// TestTerminated so an assertion hands control back to the test.
// All state lives behind one internal mutex; any thread may call any function.
// TestOsReset restores the defaults; the TestOsTest fixture calls it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/vslos.h"

// Thrown by OsTerminate with what it was given.
struct TestTerminated {
  std::string module;
  uint32_t line;
};

// Operations whose calls are counted and can be made to fail.
enum class TestOsOp {
  kMemAlloc,
  kMutexCreate,
  kMutexAcquire,
  kMutexRelease,
  kMutexDestroy,
  kSemCreate,
  kSemAcquire,
  kSemRelease,
  kSemDestroy,
  kCount
};

// The status a failed mutex operation reports (the semaphore operations
// report their own OS_ERR_SEM_* words; a failed allocation gives null).
constexpr OsStatus TEST_OS_ERR_MUTEX = 0xFFFFFFFF;

// The console ports' tick operations, scripted here (period 1000 us).
uint32_t OsTickCount();
uint32_t OsTickPeriodUs();
uint64_t OsElapsedMs(uint32_t start);

// Restores every default: empty output and records, clock and ticks at 0,
// nothing offered by the debugger service, no failures armed, counters and
// allocation balance at 0, ready, thread ids per thread, sleeps not slept.
// Blocks allocated before the reset may still be freed afterwards.
void TestOsReset();

// Everything OsOutput received since the last reset or clear.
std::string TestOsOutput();
void TestOsClearOutput();

// OsGetTimeUs returns now, then adds step to it for the next call.
void TestOsSetTimeUs(uint64_t now, uint64_t step = 0);
// OsTickCount returns now, then adds step.
void TestOsSetTicks(uint32_t now, uint32_t step = 0);

// The answer OsDebugService gives for code (queries included). By default
// the known codes answer 0xFFFFFFFF (nothing offered) and others
// OS_ERR_DEBUG_CODE.
void TestOsSetDebugAnswer(uint32_t code, OsStatus answer);
// Every code asked, in order.
std::vector<uint32_t> TestOsDebugCodes();

// Makes the nth call of op from now fail once (n = 1: the next call); n = 0
// disarms. A failing call changes nothing.
void TestOsFailNth(TestOsOp op, uint32_t n);
// While on, every OsMemAlloc of more than bytes fails (the call is counted
// and its size recorded), once after more calls have passed untouched; off
// restores normal allocation.
void TestOsFailAllocAbove(bool on, uint32_t bytes = 0, uint32_t after = 0);
// Calls of op since the last reset, failed ones included.
uint32_t TestOsCalls(TestOsOp op);

// Successful OsMemAlloc calls minus OsMemFree calls since the last reset.
int64_t TestOsAllocBalance();
// The sizes OsMemAlloc was asked for, in order.
std::vector<uint32_t> TestOsAllocSizes();
// Blocks come filled with 0xA5. The next OsMemAlloc returns a block whose
// address is 2 more than a multiple of 4.
void TestOsMisalignNextAlloc();
// Mutexes and semaphores created and not yet destroyed, since the last reset.
int32_t TestOsLiveObjects();
// Names passed to OsMutexCreate and OsSemCreate, in order.
std::vector<std::string> TestOsMutexNames();
std::vector<std::string> TestOsSemNames();

// OsWideToNarrow encodes UTF-8 here. Each call's size and count, in order.
struct TestOsWideCall {
  uint32_t size;
  int32_t count;
};
std::vector<TestOsWideCall> TestOsWideCalls();

void TestOsSetReady(uint32_t ready);

// Every OsSleep argument, in order. With real sleeping on, OsSleep also sleeps.
std::vector<uint32_t> TestOsSleeps();
void TestOsSetRealSleep(bool on);

// A fixed answer for OsGetThreadId; 0 restores one distinct number per thread.
void TestOsSetThreadId(uint32_t id);

// The module and line of every OsTerminate call, as "module-line".
std::vector<std::string> TestOsTerminations();

// A fixture that resets the port and the output hook around every test.
class TestOsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};
