// The hooks through which the volume object, the mount and the commit reach
// the open-inode cache. Until that cache exists this module stands in for
// it: the hooks do nothing. The cache replaces this module under the same
// names.
//
// State: none.
#pragma once

#include "core/qtstatus.h"

struct VolumeObject;

// The open-inode cache: created with the volume, emptied at mount, told
// about every transaction. Create returns 0 or 4.
CoreStatus qtInodeCacheCreate(VolumeObject* vol);
void qtInodeCacheDestroy(VolumeObject* vol);
void qtInodeCacheReset(VolumeObject* vol);
void qtInodeCacheEndTransaction(VolumeObject* vol);
