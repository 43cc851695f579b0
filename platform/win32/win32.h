// The Win32 interface of the console programs. On a Windows target this is
// the system's own headers. Everywhere else it declares our stand-in for the
// subset the console ports call (types, critical sections, semaphores, time,
// code pages, console keys, the breakpoint trap), implemented over POSIX in
// this folder. Files, devices and their control requests are declared by
// platform/win32/w32disk.h, host files found by name by
// platform/win32/w32find.h, both included below when present. The stand-in's
// process-wide state (last error per thread, handle table, terminal) is
// guarded inside its sources; every call may come from any thread.
#pragma once

#if defined(_WIN32)

#include <windows.h>
#include <conio.h>

#else

#include <pthread.h>

#include <cstdint>

// ---- Basic types --------------------------------------------------------

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using BOOL = int;
using LONG = int32_t;
using UINT = unsigned int;
using LONG_PTR = intptr_t;
using ULONG_PTR = uintptr_t;
using HANDLE = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using LPDWORD = DWORD*;
using LPLONG = LONG*;
using LPBOOL = BOOL*;
using CHAR = char;
using LPSTR = char*;
using LPCSTR = const char*;
using LPCCH = const char*;
// Wide text is 16-bit everywhere in the system; the stand-in uses char16_t.
using WCHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPCWCH = const WCHAR*;

struct HWND__;
using HWND = HWND__*;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// ---- Errors -------------------------------------------------------------

constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_TOO_MANY_POSTS = 298;

// The calling thread's last error code.
DWORD GetLastError();
void SetLastError(DWORD code);

// ---- Critical sections --------------------------------------------------

// A recursive mutex: its owner may enter again and leaves once per entry.
struct CRITICAL_SECTION {
  pthread_mutex_t mutex;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

void InitializeCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);

// ---- Handles and semaphores ---------------------------------------------

constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

// A counting semaphore with initialCount of maximumCount units available
// (0 <= initialCount <= maximumCount, maximumCount > 0). It is always
// private to the process: the name is accepted and not used. Null on failure.
HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount,
                        LPCWSTR name);
// Takes one unit of a semaphore, waiting at most milliseconds (INFINITE: no
// limit). WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED for a handle that is
// not a live semaphore.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// Gives back count units; refuses (FALSE, ERROR_TOO_MANY_POSTS) to pass the
// maximum and then changes nothing.
BOOL ReleaseSemaphore(HANDLE semaphore, LONG count, LPLONG previousCount);
// Ends any handle of the stand-in; FALSE (ERROR_INVALID_HANDLE) for a handle
// that is not live.
BOOL CloseHandle(HANDLE handle);

// ---- Time and threads ---------------------------------------------------

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
using LPFILETIME = FILETIME*;

// Blocks the calling thread for at least milliseconds.
void Sleep(DWORD milliseconds);
// The wall clock in 100-nanosecond intervals since 1601-01-01 UTC.
void GetSystemTimeAsFileTime(LPFILETIME out);
// Milliseconds of a steady clock, wrapping at 2^32.
DWORD GetTickCount();
// The calling thread's identifier.
DWORD GetCurrentThreadId();

// ---- Code pages ---------------------------------------------------------

constexpr UINT CP_ACP = 0;

// The host's "ANSI code page". Narrow to wide: each byte becomes one unit,
// extended with its sign (bytes 0x80-0xFF become 0xFF80-0xFFFF), so that it
// is the exact inverse of wide to narrow on those units. Wide to narrow:
// 0x00-0x7F and 0xFF80-0xFFFF become their low byte; every other unit is
// written as UTF-8, a surrogate pair as one character and an unpaired
// surrogate as '?'. A count of -1 includes the terminator; an out size of 0
// asks for the size needed. Too small an output gives 0 with
// ERROR_INSUFFICIENT_BUFFER; a code page other than CP_ACP gives 0 with
// ERROR_INVALID_PARAMETER.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH narrow, int narrowCount, LPWSTR wide,
                        int wideSize);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wide, int wideCount, LPSTR narrow,
                        int narrowSize, LPCCH defaultChar, LPBOOL usedDefaultChar);

// ---- Console keys and the debugger --------------------------------------

// Non-null while a keyboard (the controlling terminal) can be read; null when
// there is none or its input has ended or failed.
HWND GetConsoleWindow();
// Nonzero when a key is waiting. Never blocks; no terminal gives 0.
int _kbhit();
// Reads one key without echo and without waiting for Enter, waiting for it
// when none is waiting yet; -1 when there is no terminal or its input ended.
int _getch();
// A breakpoint trap: stops in an attached debugger (ends the program when
// none is attached).
void DebugBreak();

// Files, devices and device-control requests.
#if __has_include("platform/win32/w32disk.h")
#include "platform/win32/w32disk.h"
#endif

// Host files found by name, and the C runtime's descriptor calls.
#if __has_include("platform/win32/w32find.h")
#include "platform/win32/w32find.h"
#endif

#endif
