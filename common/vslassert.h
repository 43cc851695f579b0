// The assertion path, the version text, the sign-on banner and the thread
// attribute record. Internal consistency checks everywhere end in
// VslAssertFail. No state beyond the library-wide assertion hook.
#pragma once

#include <cstdint>

#include "common/vslversion.h"

// Called with 0 during an assertion when set; null in every program.
extern void (*VslAssertHook)(uint32_t arg);

// Prints "Quintara v%s -- Thread ID %lX\n" and
// "Assertion failure in module %s line %U\n", offers the debugger, calls the
// hook, sleeps 1000 ms and ends the program through OsTerminate. Never returns.
[[noreturn]] void VslAssertFail(const char* module, uint32_t line);

// Checks a condition the code itself guarantees; a false condition is fatal.
#define VSL_ASSERT(cond, module, line) \
  do {                                 \
    if (!(cond)) {                     \
      VslAssertFail((module), (line)); \
    }                                  \
  } while (0)

// Builds "major.minor[.sub][ Build label][ (Alpha)| (Beta)]" into buffer;
// null when the text does not fit in size bytes.
char* VslVersionString(char* buffer, uint32_t size, uint32_t versionWord, const char* label);

// Prints the four-line sign-on (product with version, edition, rights and
// patent lines) followed by an empty line, through VslPrintf.
void VslSignOn();

struct VslThreadAttr {
  uint32_t stackSize;
  uint32_t priority;
};

// A record with stack size 0 and priority 16, or null when memory ran out.
VslThreadAttr* VslThreadAttrCreate();
// Class 0 -> 32, 1 -> 31, 2..7 -> 16; any other leaves the priority and
// returns OS_ERR_THREAD_PRIORITY.
uint32_t VslThreadAttrSetPriority(VslThreadAttr* attr, uint16_t priorityClass);
// Frees a record from VslThreadAttrCreate.
void VslThreadAttrDestroy(VslThreadAttr* attr);
