// Boot image installation: the boot loader named by -i stored as a file of
// the volume's root directory whose data is one contiguous run of blocks.
// This part holds the check of a host file by name that the loader and the
// boot-sector code both pass before they are opened; the installation
// itself joins it with the core's file entry points. No state.
#pragma once

#include <cstdint>

#include "core/qtstatus.h"

// The size of the host file at a wide path. Returns 0 with *size; or 17
// after "Unable to open %W\n" when the path does not convert exactly (see
// HostPathFromWide), names nothing the host finds, names a directory or
// anything but a regular file, or a file of 2^32 bytes or more (*size then
// unchanged).
CoreStatus SysHostFileSize(const char16_t* path, uint32_t* size);
