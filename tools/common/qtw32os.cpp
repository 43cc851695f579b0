// The console programs' operating-system port over Win32 and the C runtime.
// The same source builds against the system's headers on Windows and against
// our stand-in (platform/win32) elsewhere.
#include "platform/win32/win32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/vslprint.h"
#include "tools/common/qtw32os.h"

namespace {

// 100-nanosecond intervals from 1601-01-01 to 1970-01-01.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;

// What OsDebugService answers for a service it does not offer, and what a
// prompt answers when it did not break.
constexpr OsStatus kNotServed = 0xFFFFFFFF;

constexpr uint32_t kPromptLimitMs = 10000;
// How long the prompt sleeps between two looks at the keyboard.
constexpr DWORD kPromptPollMs = 10;

OsConsoleHooks gHooks{};

uint32_t OsRealKeyboardPresent() { return GetConsoleWindow() != nullptr ? 1 : 0; }

uint32_t OsKeyboardPresent() {
  return gHooks.keyboardPresent != nullptr ? gHooks.keyboardPresent() : OsRealKeyboardPresent();
}

int OsKeyWaiting() { return gHooks.keyWaiting != nullptr ? gHooks.keyWaiting() : _kbhit(); }

int OsReadKey() { return gHooks.readKey != nullptr ? gHooks.readKey() : _getch(); }

void OsBreak() {
  if (gHooks.debugBreak != nullptr) {
    gHooks.debugBreak();
  } else {
    DebugBreak();
  }
}

// Reads one key; the first half of an extended key (0 or 0xE0) brings its
// second half with it when one is waiting. A console's extended key always
// has it waiting, but a terminal also sends a lone 0 (its end-of-file key
// typed between two looks arrives as one), and waiting for a second half
// that never comes would hold the prompt past its limit. Returns the first
// half.
int OsReadWholeKey() {
  const int key = OsReadKey();
  if ((key == 0 || key == 0xE0) && OsKeyWaiting() != 0) {
    OsReadKey();
  }
  return key;
}

// The debugger offer at the keyboard: drains keys typed before it, shows the
// prompt, and waits for one key (limitMs 0: without a limit). 'd' or 'D'
// breaks and gives 0; any other key, the limit, or a keyboard that has gone
// (end of input) gives kNotServed. Without a keyboard it returns at once.
OsStatus OsPrompt(const char* text, uint32_t limitMs) {
  if (OsKeyboardPresent() == 0) {
    return kNotServed;
  }
  while (OsKeyWaiting() != 0) {
    OsReadWholeKey();
  }
  VslOutputString(text);
  const uint32_t start = OsTickCount();
  while (OsKeyWaiting() == 0) {
    if (OsKeyboardPresent() == 0 || (limitMs != 0 && OsElapsedMs(start) >= limitMs)) {
      return kNotServed;
    }
    Sleep(kPromptPollMs);
  }
  const int key = OsReadWholeKey();
  if (key == 'd' || key == 'D') {
    OsBreak();
    return 0;
  }
  return kNotServed;
}

// True when the character at wide[0] is the high half of a surrogate pair
// whose low half lies within the units available.
bool OsIsWholePair(const char16_t* wide, int32_t available) {
  return available >= 2 && wide[0] >= 0xD800 && wide[0] <= 0xDBFF && wide[1] >= 0xDC00 &&
         wide[1] <= 0xDFFF;
}

}  // namespace

void OsSetConsoleHooks(const OsConsoleHooks* hooks) {
  gHooks = hooks != nullptr ? *hooks : OsConsoleHooks{};
}

uint32_t OsIsReady() { return 1; }

char* OsStrCopy(char* dest, const char* src) { return strcpy(dest, src); }

void* OsMemAlloc(uint32_t size) { return malloc(size); }

uint32_t OsMemFree(void* block) {
  free(block);
  return 0;
}

void OsSleep(uint32_t ms) { Sleep(ms); }

uint32_t OsGetTimeUs(uint64_t* out) {
  if (out == nullptr) {
    return 0;
  }
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  *out = (ticks - kFileTimeUnixEpoch) / 10;
  return 1;
}

uint32_t OsGetThreadId() { return static_cast<uint32_t>(GetCurrentThreadId()); }

void OsOutput(uint32_t, const char* text) {
  fputs(text, stdout);
  // Progress redrawn in place and prompts end without a line feed; flushing
  // shows them at once.
  fflush(stdout);
}

// With a count of -1 the whole text and its terminator are converted, or
// nothing (0) when they do not fit: a cut host path would name another file.
// With a count of 0 or more, whole characters are converted while they fit.
// No count takes the conversion past the terminator: the converter itself
// would read as many units as it is told.
uint32_t OsWideToNarrow(char* out, uint32_t size, const char16_t* wide, int32_t count) {
  if (wide == nullptr) {
    return 0;
  }
  int32_t units = 0;
  while (units < count && wide[units] != 0) {
    ++units;
  }
  const auto* text = reinterpret_cast<LPCWCH>(wide);
  const int room = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
  if (size == 0 || count < 0) {
    const int n = WideCharToMultiByte(CP_ACP, 0, text, count < 0 ? -1 : units,
                                      size == 0 ? nullptr : out, room, nullptr, nullptr);
    if (n <= 0) {
      return 0;
    }
    return static_cast<uint32_t>(size == 0 ? n : n - 1);
  }
  uint32_t written = 0;
  int32_t i = 0;
  while (i < units) {
    const int take = OsIsWholePair(wide + i, units - i) ? 2 : 1;
    char bytes[8];
    const int n = WideCharToMultiByte(CP_ACP, 0, text + i, take, bytes, sizeof bytes, nullptr,
                                      nullptr);
    if (n <= 0 || static_cast<uint32_t>(n) > size - written) {
      break;
    }
    memcpy(out + written, bytes, static_cast<size_t>(n));
    written += static_cast<uint32_t>(n);
    i += take;
  }
  return written;
}

uint32_t OsMutexSize(uint32_t kind) { return kind == 0 ? sizeof(CRITICAL_SECTION) : 0xFFFFFFFF; }

OsStatus OsMutexCreate(void* object, const char*) {
  InitializeCriticalSection(static_cast<CRITICAL_SECTION*>(object));
  return 0;
}

OsStatus OsMutexAcquire(void* object) {
  EnterCriticalSection(static_cast<CRITICAL_SECTION*>(object));
  return 0;
}

OsStatus OsMutexRelease(void* object) {
  LeaveCriticalSection(static_cast<CRITICAL_SECTION*>(object));
  return 0;
}

OsStatus OsMutexDestroy(void* object) {
  DeleteCriticalSection(static_cast<CRITICAL_SECTION*>(object));
  return 0;
}

uint32_t OsSemSize(uint32_t kind) { return kind == 0 ? sizeof(HANDLE) : 0xFFFFFFFF; }

// The semaphore never gets a system name, whatever name the caller gives: a
// named one could be shared with, or made first by, another process.
OsStatus OsSemCreate(void* object, const char*, uint32_t count) {
  if (count == 0 || count > 0x7FFFFFFF) {
    return OS_ERR_SEM_CREATE;
  }
  const LONG units = static_cast<LONG>(count);
  HANDLE handle = CreateSemaphoreW(nullptr, units, units, nullptr);
  if (handle == nullptr) {
    return OS_ERR_SEM_CREATE;
  }
  *static_cast<HANDLE*>(object) = handle;
  return 0;
}

OsStatus OsSemAcquire(void* object) {
  return WaitForSingleObject(*static_cast<HANDLE*>(object), INFINITE) == WAIT_OBJECT_0
             ? 0
             : OS_ERR_SEM_WAIT;
}

OsStatus OsSemRelease(void* object) {
  return ReleaseSemaphore(*static_cast<HANDLE*>(object), 1, nullptr) ? 0 : OS_ERR_SEM_RELEASE;
}

OsStatus OsSemDestroy(void* object) {
  return CloseHandle(*static_cast<HANDLE*>(object)) ? 0 : OS_ERR_SEM_DESTROY;
}

uint32_t OsTickCount() {
  return gHooks.tickCount != nullptr ? gHooks.tickCount() : static_cast<uint32_t>(GetTickCount());
}

uint32_t OsTickPeriodUs() { return 1000; }

uint64_t OsElapsedMs(uint32_t start) {
  const uint32_t now = OsTickCount();
  // The counter's addend at a wrap and its period are kept from the first
  // call; this port's counter wraps cleanly at 2^32, so the addend is 0.
  static const uint64_t wrapAddend = 0;
  static const uint64_t periodUs = OsTickPeriodUs();
  uint64_t ticks = static_cast<uint32_t>(now - start);
  if (now < start) {
    ticks += wrapAddend;
  }
  return periodUs * ticks / 1000;
}

OsStatus OsDebugService(uint32_t code) {
  switch (code) {
    case OS_DEBUG_QUERY | OS_DEBUG_BREAK:
    case OS_DEBUG_QUERY | OS_DEBUG_PROMPT:
    case OS_DEBUG_QUERY | OS_DEBUG_PROMPT_TIMED:
      // Without a keyboard nobody can answer, and a trap would only end the
      // program: nothing is offered.
      return OsKeyboardPresent() != 0 ? 0 : kNotServed;
    case OS_DEBUG_BREAK:
      OsBreak();
      return 0;
    case OS_DEBUG_PROMPT:
      return OsPrompt("Press 'D' to invoke the debugger, or any other key to skip it...\n", 0);
    case OS_DEBUG_PROMPT_TIMED:
      return OsPrompt("Press 'D' within 10 seconds to invoke the debugger...\n", kPromptLimitMs);
    default:
      return OS_ERR_DEBUG_CODE;
  }
}

uint32_t OsExitStatus(uint32_t line) {
#if defined(_WIN32)
  return line;
#else
  const uint32_t low = line & 0xFF;
  return low != 0 ? low : 255;
#endif
}

void OsTerminate(const char* module, uint32_t line) {
  VslPrintf("Program Terminated: \"%s-%lU\"\n", module, line);
  fflush(stdout);
  exit(static_cast<int>(OsExitStatus(line)));
}
