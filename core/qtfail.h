// Fail points: the places where a test can make a core primitive fail as if
// the medium, the memory or the space had run out, so that every undo path
// can be driven. One hook pointer decides; it is null in every program, so a
// fail point costs one load and one branch. A test sets the hook, and the
// hook answers each call with 0 (go on) or the status to fail with.
//
// State: the hook pointer, set only by tests while no other thread runs core
// code.
#pragma once

#include <cstdint>

#include "core/qtstatus.h"

enum QtFailPoint : uint32_t {
  kFailBlockAlloc,    // qtBlockAlloc (also through qtBlockAllocOne)
  kFailBlockFree,     // qtBlockFree
  kFailBlockBranch,   // qtBlockBranch
  kFailBufferGet,     // qtBufferGet
  kFailBufferRebind,  // qtBufferRebind
  kFailImapLookup,    // the inode-map cache's five operations
  kFailImapBranch,
  kFailImapSet,
  kFailImapAlloc,
  kFailImapFree,
  kFailPointCount
};

using QtFailHook = CoreStatus (*)(QtFailPoint point);

// Null in every program; tests set it.
extern QtFailHook qtFailHook;

// 0, or the status the hook makes the primitive at point fail with (the
// primitive then returns it before it changes anything).
inline CoreStatus qtFailCheck(QtFailPoint point) {
  const QtFailHook hook = qtFailHook;
  return hook == nullptr ? ERR_NONE : hook(point);
}
