// The operating-system layer: the only way the common service library and the
// file-system core reach the host. Each program links exactly one port of it
// (the console programs' Win32 port, the driver's kernel port, or the test
// port). The layer keeps no state of its own beyond what a port needs; every
// operation may be called from any thread and may block.
#pragma once

#include <cstdint>

// Status words of the layer: 0 is success, anything else failure.
using OsStatus = uint32_t;

constexpr OsStatus OS_ERR_DEBUG_CODE = 0x10301082;      // unknown debugger-service code
constexpr OsStatus OS_ERR_SEM_CREATE = 0x10302014;      // semaphore could not be created
constexpr OsStatus OS_ERR_SEM_WAIT = 0x10302015;        // wait for a unit failed
constexpr OsStatus OS_ERR_SEM_DESTROY = 0x10302016;     // semaphore could not be destroyed
constexpr OsStatus OS_ERR_SEM_RELEASE = 0x10302017;     // unit could not be given back
constexpr OsStatus OS_ERR_THREAD_PRIORITY = 0x1030201F; // unknown thread priority class

// Debugger-service codes; the same code with OS_DEBUG_QUERY set asks whether
// the service is offered (0 means yes).
constexpr uint32_t OS_DEBUG_BREAK = 1;
constexpr uint32_t OS_DEBUG_PROMPT = 2;
constexpr uint32_t OS_DEBUG_PROMPT_TIMED = 4;
constexpr uint32_t OS_DEBUG_QUERY = 0x80000000;

// Nonzero when the layer may be used.
uint32_t OsIsReady();

// Copies a NUL-terminated narrow string with its terminator; the caller
// guarantees the room. Returns dest.
char* OsStrCopy(char* dest, const char* src);

// A block of at least size bytes aligned to 4 and to a pointer (the library's
// records hold pointers), or null when memory is exhausted.
void* OsMemAlloc(uint32_t size);
// Gives back a block from OsMemAlloc; returns 0.
uint32_t OsMemFree(void* block);

// Blocks the calling thread for at least ms milliseconds.
void OsSleep(uint32_t ms);
// Stores the current time in microseconds since 1970-01-01 UTC into *out and
// returns 1; a null out gives 0 and reads nothing.
uint32_t OsGetTimeUs(uint64_t* out);
// The calling thread's identifier (printed only).
uint32_t OsGetThreadId();

// Writes text as it stands (the library's default output hook). The context
// word is the hook's and no port uses it.
void OsOutput(uint32_t context, const char* text);

// Converts NUL-terminated 16-bit wide text to narrow text in the host's
// code page. size 0: nothing written; returns the bytes the whole text needs
// with its terminator (count -1), or those of its first count units. size > 0:
// converts at most count units into at most size bytes at out and returns the
// bytes written without a terminator; 0 means nothing usable was written. A
// character is never split, and no count reads past the terminator.
uint32_t OsWideToNarrow(char* out, uint32_t size, const char16_t* wide, int32_t count);

// Bytes of an OsMutex / OsSemaphore object for kind 0; 0xFFFFFFFF otherwise.
uint32_t OsMutexSize(uint32_t kind);
uint32_t OsSemSize(uint32_t kind);

// A recursive mutex placed in the caller's memory (OsMutexSize(0) bytes,
// aligned to 8). The owner may take it again; each acquisition is matched by
// one release. The name is given but not used. Each returns 0, or a nonzero
// status of the port (the console and kernel ports always return 0).
OsStatus OsMutexCreate(void* object, const char* name);
OsStatus OsMutexAcquire(void* object);
OsStatus OsMutexRelease(void* object);
OsStatus OsMutexDestroy(void* object);

// A counting semaphore placed in the caller's memory (OsSemSize(0) bytes,
// aligned to 8), created full: count units, all available. It has no owner.
// It is process-private whatever name is passed. Each returns 0, or its own
// failure word: OS_ERR_SEM_CREATE, OS_ERR_SEM_WAIT, OS_ERR_SEM_RELEASE (a
// port that keeps the maximum also refuses a unit beyond it) or
// OS_ERR_SEM_DESTROY.
OsStatus OsSemCreate(void* object, const char* name, uint32_t count);
OsStatus OsSemAcquire(void* object);
OsStatus OsSemRelease(void* object);
OsStatus OsSemDestroy(void* object);

// Debugger service: 1 breaks now, 2 offers a break without a time limit, 4
// offers it for 10 seconds; code | OS_DEBUG_QUERY asks whether it is offered.
// Any other code gives OS_ERR_DEBUG_CODE.
OsStatus OsDebugService(uint32_t code);

// Ends the program after a failed assertion. A real port does not return;
// the test port returns control to the test.
void OsTerminate(const char* module, uint32_t line);
