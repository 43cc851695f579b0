// The console programs' operating-system port: the Os* layer over Win32 and
// the C runtime (heap memory, critical sections, semaphore handles, console
// output, the system clock, millisecond ticks, the debugger offer at the
// keyboard, and the end of the program after a failed assertion). This
// header adds what only this port has: the tick operations and the hooks
// through which tests replace the tick source, the keyboard and the
// breakpoint trap. State: the hooks, and the tick period and wrap addend
// that OsElapsedMs keeps after its first call; the console programs are
// single-threaded and tests set the hooks before they use the port.
#pragma once

#include <cstdint>

#include "common/vslos.h"

// Milliseconds since the system started, wrapping at 2^32.
uint32_t OsTickCount();
// The length of one tick in microseconds: 1000.
uint32_t OsTickPeriodUs();
// Milliseconds since start, a value of OsTickCount, counting correctly
// across one wrap of the counter.
uint64_t OsElapsedMs(uint32_t start);

// The exit status OsTerminate gives for an assertion at line: the line itself
// where the host keeps the whole status, otherwise its low 8 bits, or 255
// when those are 0, so that a failed assertion never ends with status 0.
uint32_t OsExitStatus(uint32_t line);

// Replaceable pieces of the port; a null member keeps the real one.
struct OsConsoleHooks {
  uint32_t (*tickCount)();        // the tick source of OsTickCount
  uint32_t (*keyboardPresent)();  // nonzero while keys can be read
  int (*keyWaiting)();            // nonzero when a key is waiting
  int (*readKey)();               // one key without echo; -1 when input ended
  void (*debugBreak)();           // the breakpoint trap
};

// Installs hooks (copied); null restores every real piece.
void OsSetConsoleHooks(const OsConsoleHooks* hooks);
