// The checker's directory pass: walks every directory depth-first from the
// root with the core's own enumeration and checks the inode of every entry
// (files, directories and the label alike). A directory's entries are
// checked when the walk enters it, before any of its subdirectories, which
// are then entered in the order of their entries. The root opens by its
// path, every subdirectory by the inode number its entry gave, so a stored
// name never steers the walk; paths are built for display only, bounded, and
// a directory nested more than 130 levels below the root is not entered.
//
// State: the walk's handle stack and its path, for one pass; the entry's
// full path in the CheckContext's path buffer.
#pragma once

#include <cstdint>

#include "core/qtstatus.h"

struct CheckContext;

// The deepest level below the root that the walk enters.
constexpr uint32_t kChkMaxNesting = 130;
// The longest path shown whole; a longer one shows its first 257 units and
// "...".
constexpr uint32_t kChkShownPathUnits = 260;

// A path built for display: its first 260 units (the true prefix, never
// overwritten) and its true length, which may be larger.
struct CheckPath {
  char16_t units[kChkShownPathUnits];
  uint32_t length;
};

// Appends "" (unless the path is the root's "") and name to path.
void CheckPathAppend(CheckPath* path, const char16_t* name);

// The display form of path into shown (261 units, terminated).
void CheckShowPath(const CheckPath& path, char16_t* shown);

// Runs the pass (progress off during it in verbose mode). Returns 0 or the
// first failure: CheckInode's, the core's enumeration statuses, 4 for the
// handle stack, 17 (flag 0x80) for a directory nested too deep.
CoreStatus CheckAllDirectories(CheckContext* context);

// Walks the whole tree from the root. Returns 0 or the first failure.
CoreStatus WalkDirectories(CheckContext* context);

// Checks the inode of every entry of the directory inode (the root when
// level is 0, opened by path), whose display path is path; in verbose mode
// prints each entry's full path. Returns 0 or the first failure (18 at the
// end is 0).
CoreStatus CheckDirectoryEntries(CheckContext* context, uint32_t level, uint32_t inode, const CheckPath& path);
