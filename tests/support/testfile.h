// Files for core tests, driven through the inode handle operations the way
// the core's entry points drive them: each call takes the volume lock, gets
// the handle from the open-inode cache, works on it and puts it back on
// every path.
#pragma once

#include <cstdint>

#include "core/qtstatus.h"

struct VolumeObject;

// A new empty file (qtInodeCreate). Returns 0 with *number, or the failure.
CoreStatus TestFileCreate(VolumeObject* vol, uint32_t* number, uint16_t flags = 0);
// The file's size from its handle.
CoreStatus TestFileSize(VolumeObject* vol, uint32_t number, uint32_t* size);
