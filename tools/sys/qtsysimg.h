// Boot image installation: the boot loader named by -i stored as a file of
// the volume's root directory whose data is one contiguous run of blocks
// (zero-padded to one block when the loader is smaller), and the three
// values the boot sector needs recorded in the run record: the block of the
// file's inode, the run's first block and its length in blocks. Also the
// check of a host file by name that the loader and the boot-sector code
// both pass before they are opened. No state; the volume is the in-process
// file API's (qtoefile.h).
#pragma once

#include <cstdint>

#include "core/qtstatus.h"
#include "tools/sys/qtsysctx.h"

// The size of the host file at a wide path. Returns 0 with *size; or 17
// after "Unable to open %W\n" when the path does not convert exactly (see
// HostPathFromWide), names nothing the host finds, names a directory or
// anything but a regular file, or a file of 2^32 bytes or more (*size then
// unchanged).
CoreStatus SysHostFileSize(const char16_t* path, uint32_t* size);

// The name the loader at a host path gets in the volume's root: the part of
// path after its last "\" or "/", whichever comes later; without either,
// after its last ":"; otherwise the whole path. Points into path.
const char16_t* SysDestinationName(const char16_t* path);

// Installs the loader at the -i path on the mounted volume: a transaction
// point (nothing is pending then), the host size S, the file of
// max(S, B) bytes made contiguous (SysCreateBootFile), the copy
// (SysCopyBootFile), and for S < B the two padding lines. Commits nothing
// of its own. Returns 0, SysHostFileSize's 17, the steps' statuses, or 10
// after "Error performing a transaction point\n" or (the figures could not
// be read) "Error insufficient memory\n". A failure leaves the changes made
// so far uncommitted.
CoreStatus SysInstallBootImage(SysToolContext* context, const char16_t* path);

// Makes name (in the root) a file of size bytes whose data is one run of
// ceil(size / B) consecutive blocks (size is B or more), and stores the
// block of its inode, the run's first block and the block count as the -a,
// -b and -c values of the context. An existing file of the name loses its
// old data. Returns 0; 17 after "Error opening destination boot file\n" (the
// name is refused, or names a directory); 13 after "Error retrieving info on
// destination boot file\n"; 13 after "Error creating contiguous boot file\n"
// when no run can be had; 10 after the same line when the inode's block
// cannot be found. The context is unchanged on failure.
CoreStatus SysCreateBootFile(SysToolContext* context, const char16_t* name, uint32_t size);

// Copies hostSize bytes of the host file at path into the volume file name
// from its start, then zeros up to size bytes in all (size >= hostSize),
// through a buffer of 32, 8, 2 or 0.5 KB (the largest to be had). Never
// reads more than hostSize bytes, whatever the file's length now is.
// Returns 0; 17 after "Error opening source boot file\n" or "Error opening
// destination boot file\n"; 4 after "Error insufficient memory\n"; 10 after
// "Error reading source boot file\n" (the file is shorter) or "Error writing
// destination boot file\n".
CoreStatus SysCopyBootFile(const char16_t* name, const char16_t* path, uint32_t hostSize,
                           uint32_t size);
