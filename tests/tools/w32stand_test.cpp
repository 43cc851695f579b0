// Our Win32 stand-in: the host code page, semaphore handles, the clocks, and
// the console keyboard with no terminal and on a pseudo-terminal (in child
// processes, so the test's own terminal is never touched).
#include "platform/win32/win32.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <string>
#include <vector>

namespace {

// ---- Code page ----------------------------------------------------------

TEST(W32CodePage, EveryByteRoundTrips) {
  char bytes[256];
  for (int i = 0; i < 256; ++i) {
    bytes[i] = static_cast<char>(i == 0 ? 1 : i);
  }
  WCHAR wide[256];
  ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, bytes, 256, wide, 256), 256);
  EXPECT_EQ(wide[0x41], u'A');
  EXPECT_EQ(wide[0x80], 0xFF80);
  EXPECT_EQ(wide[0xFF], 0xFFFF);
  char back[256];
  ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, wide, 256, back, 256, nullptr, nullptr), 256);
  EXPECT_EQ(memcmp(bytes, back, 256), 0);
}

TEST(W32CodePage, SizesAndRefusals) {
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, nullptr, 0), 4);
  WCHAR wide[3];
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, wide, 3), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  const WCHAR euro[] = u"\u20ac";
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, euro, -1, nullptr, 0, nullptr, nullptr), 4);
  char narrow[3];
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, euro, -1, narrow, 3, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(65001, 0, euro, -1, nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  const WCHAR lone[] = {0xDC00, 0};
  BOOL usedDefault = FALSE;
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, lone, 1, narrow, 3, nullptr, &usedDefault), 1);
  EXPECT_EQ(narrow[0], '?');
  EXPECT_EQ(usedDefault, TRUE);
}

// ---- Handles ------------------------------------------------------------

TEST(W32Semaphore, CountsAndRefusals) {
  EXPECT_EQ(CreateSemaphoreW(nullptr, 0, 0, nullptr), nullptr);
  EXPECT_EQ(CreateSemaphoreW(nullptr, 3, 2, nullptr), nullptr);
  HANDLE sem = CreateSemaphoreW(nullptr, 2, 2, u"shared name is never used");
  ASSERT_NE(sem, nullptr);
  EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(sem, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(sem, 20), WAIT_TIMEOUT);
  LONG previous = -1;
  EXPECT_TRUE(ReleaseSemaphore(sem, 2, &previous));
  EXPECT_EQ(previous, 0);
  SetLastError(0);
  EXPECT_FALSE(ReleaseSemaphore(sem, 1, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  EXPECT_TRUE(CloseHandle(sem));
}

TEST(W32Semaphore, DeadHandlesAreRefused) {
  HANDLE sem = CreateSemaphoreW(nullptr, 1, 1, nullptr);
  ASSERT_NE(sem, nullptr);
  ASSERT_TRUE(CloseHandle(sem));
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(sem));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_FAILED);
  EXPECT_FALSE(ReleaseSemaphore(sem, 1, nullptr));
  EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
  EXPECT_FALSE(CloseHandle(nullptr));
}

// More live handles than the first table's buckets hold: every one is found
// until it is closed, and refused after.
TEST(W32Semaphore, ManyLiveHandlesAreEachFoundUntilClosed) {
  std::vector<HANDLE> sems;
  for (int i = 0; i < 1000; ++i) {
    sems.push_back(CreateSemaphoreW(nullptr, 1, 1, nullptr));
    ASSERT_NE(sems.back(), nullptr);
  }
  for (size_t i = 0; i < sems.size(); i += 2) {
    ASSERT_TRUE(CloseHandle(sems[i])) << i;
  }
  for (size_t i = 0; i < sems.size(); ++i) {
    EXPECT_EQ(WaitForSingleObject(sems[i], 0), i % 2 == 0 ? WAIT_FAILED : WAIT_OBJECT_0) << i;
  }
  for (size_t i = 1; i < sems.size(); i += 2) {
    ASSERT_TRUE(CloseHandle(sems[i])) << i;
    EXPECT_FALSE(ReleaseSemaphore(sems[i], 1, nullptr)) << i;
  }
}

TEST(W32CriticalSection, OwnerEntersTwice) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  EnterCriticalSection(&section);
  EnterCriticalSection(&section);
  LeaveCriticalSection(&section);
  LeaveCriticalSection(&section);
  DeleteCriticalSection(&section);
}

// ---- Time ---------------------------------------------------------------

TEST(W32Time, SystemTimeIsFileTime) {
  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  const int64_t unixSeconds = static_cast<int64_t>((ticks - 116444736000000000ULL) / 10000000ULL);
  EXPECT_LE(std::llabs(unixSeconds - static_cast<int64_t>(time(nullptr))), 1);
}

TEST(W32Time, SleepAdvancesTheTickCount) {
  const DWORD start = GetTickCount();
  Sleep(30);
  EXPECT_GE(static_cast<DWORD>(GetTickCount() - start), 29u);
  EXPECT_NE(GetCurrentThreadId(), 0u);
}

// ---- Console keys ---------------------------------------------------------

// Runs body in a child process (in a new session, without a controlling
// terminal) and returns its exit status; a child that has not ended after
// 10 seconds is killed and counts as a failure (-1).
int RunInChild(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(10);
    setsid();
    _exit(body());
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

TEST(W32Console, NoTerminalMeansNoKeyAtOnce) {
  const int status = RunInChild([] {
    const int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, STDIN_FILENO);
    if (GetConsoleWindow() != nullptr) return 1;
    if (_kbhit() != 0) return 2;
    if (_getch() != -1) return 3;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// A child whose controlling terminal is a pseudo-terminal driven by the
// parent: keys typed before the first look are read one at a time without
// echo, the terminal's own mode is put back after each read, and a hang-up
// ends the input for good.
TEST(W32Console, PseudoTerminalKeysAndHangUp) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int toChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  const pid_t child = fork();
  if (child == 0) {
    alarm(10);
    signal(SIGHUP, SIG_IGN);
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, STDIN_FILENO);
    close(master);
    close(toChild[1]);
    char go = 0;
    if (read(toChild[0], &go, 1) != 1) _exit(10);  // the parent has typed "ab"
    termios before{};
    tcgetattr(STDIN_FILENO, &before);
    if (GetConsoleWindow() == nullptr) _exit(11);
    if (_kbhit() == 0) _exit(12);
    if (_getch() != 'a') _exit(13);
    if (_getch() != 'b') _exit(14);
    termios after{};
    tcgetattr(STDIN_FILENO, &after);
    if (after.c_lflag != before.c_lflag) _exit(15);
    if (read(toChild[0], &go, 1) != 1) _exit(16);  // the parent has hung up
    for (int i = 0; i < 200 && GetConsoleWindow() != nullptr; ++i) {
      _kbhit();
      usleep(10000);
    }
    if (GetConsoleWindow() != nullptr) _exit(17);
    if (_getch() != -1) _exit(18);
    _exit(0);
  }
  close(slave);
  close(toChild[0]);
  ASSERT_EQ(write(master, "ab", 2), 2);
  usleep(50000);
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  usleep(200000);
  close(master);
  ASSERT_EQ(write(toChild[1], "h", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(toChild[1]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
