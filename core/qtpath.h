// Path resolution: every core operation that takes a path resolves it here.
// A path is a NUL-terminated string of 16-bit units relative to the root
// directory (inode 2), a leading separator allowed; its components are cut
// and checked by qtNameParseComponent with the volume's maximum name length
// and refused characters. The walk goes from the root through the inner
// components, each of which must name a directory, and applies one lookup
// mode of qtDirLookup to the last component in the directory reached.
//
// Each component counts its units plus one towards the volume's maximum
// path length, so with a maximum path of 260 no name is longer than 259.
//
// State: none. The callers hold the volume lock (shared for lookups,
// exclusive for the create modes).
#pragma once

#include <cstdint>

#include "core/qtdir.h"
#include "core/qtstatus.h"

struct VolumeObject;

// Resolves path and applies mode (DirLookupMode) with inode, kind and
// kindCheck to its last component, as qtDirLookup does, giving *out. An inner
// component that is missing, names no directory or, with refuseThrough set,
// names the directory refuseInode gives 17; find by kind (mode 6) takes no
// inner component (17). An empty last component names the directory itself:
// 17 in the create modes and below the root; the root gives its own record
// (flags 3, inode 2, directory 2) with 0 in mode 5 or for kind 2, else 71.
// The label kind with an empty last component is looked up (mode 6 finds the
// label). Returns those, the parse's 17 (also for a path over the maximum),
// 23 for a null argument, 77 for a bad mode, and qtDirLookup's statuses.
CoreStatus qtFindPath(VolumeObject* vol, const char16_t* path, uint32_t inode, uint32_t kind, uint32_t kindCheck,
                      uint32_t mode, DirEntryInfo* out, uint32_t refuseThrough, uint32_t refuseInode);

// The inode number path names, of any kind (mode 5, no kind check): 0 with
// *inode, 23 for a null argument, or qtFindPath's failure.
CoreStatus qtPathToInode(VolumeObject* vol, const char16_t* path, uint32_t* inode);
