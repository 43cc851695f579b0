// The stand-in's handle table (not for Windows targets). Every object that a
// stand-in call hands out as a HANDLE begins with a W32Object and is
// registered here, so that a stale, foreign or doubly closed handle is
// refused with ERROR_INVALID_HANDLE instead of being followed. Lookups take
// no lock and never read the object; registering and unregistering take the
// table's own mutex. The objects guard their own state.
#pragma once

#include "platform/win32/win32.h"

// Kinds of stand-in object; each source that hands out handles owns one.
enum W32ObjectKind : uint32_t {
  W32_KIND_SEMAPHORE = 1,
  W32_KIND_FILE = 2,
  W32_KIND_FIND = 3,
};

struct W32Object {
  W32ObjectKind kind;
  // Releases everything the object holds, the object itself included.
  // Returns TRUE, or FALSE with the last error set (the object is gone
  // either way).
  BOOL (*close)(W32Object* object);
};

// Registers a new object and returns it as a handle.
HANDLE W32HandleOpen(W32Object* object);
// The live object of that kind behind handle, or null (last error
// ERROR_INVALID_HANDLE).
W32Object* W32HandleFind(HANDLE handle, W32ObjectKind kind);
// Unregisters the live object behind handle and returns it (null when the
// handle is not live); the caller then ends it.
W32Object* W32HandleTake(HANDLE handle);
