// The core's additions for the integrity checker, its only caller: open and
// close a directory enumeration (by path, or by the inode number an
// enumeration returned), test the signature of an allocation-map block, and
// decode the header of an indirect block. They exist in the console build of
// the core only; the driver's build does not compile them.
//
// State: none of its own. The enumeration operations take the volume lock
// shared for their own duration; the record they fill belongs to the caller.
#pragma once

#include <cstdint>

#include "core/qtstatus.h"

struct DirEnumHandle;
struct IndirectRecord;
struct VolumeObject;

// Opens an enumeration of the directory path names: zeroes *handle, then
// fills the tag "ODIR", the volume, the directory's inode number and
// position 0. Returns 0; 23 for a null path or handle and 25 for an object
// that is not a volume (both before the lock); 57 (lock); 6 not mounted;
// the path's statuses (70 when path names a file). *handle is unchanged on
// failure.
CoreStatus qtOpenDir(VolumeObject* vol, const char16_t* path, DirEnumHandle* handle);

// Opens an enumeration of the directory with inode number inode, as
// qtOpenDir does for a path. Returns 0; 23 for a null handle and 25 (before
// the lock); 57; 6; 16 for numbers 0, 1 and 0xFFFFFFFF, an unused number or
// one past the end of the inode map; 3 for a block that is no valid inode;
// 70 when the inode is not a directory; a read status. *handle is unchanged
// on failure.
CoreStatus qtOpenDirByInode(VolumeObject* vol, uint32_t inode, DirEnumHandle* handle);

// Closes an enumeration: zeroes the whole record, so a second close finds no
// tag. Returns 0; 23 for a null handle; 16 without the tag "ODIR"; 25, 57 or
// 6 from the record's volume (the record then stays as it was).
CoreStatus qtCloseDir(DirEnumHandle* handle);

// 1 when block is not null and begins with "IMAP", else 0.
uint32_t qtIsAllocMapBlock(const uint8_t* block);

// Decodes the sixteen header words of rec->buffer into rec and points
// rec->entries at byte 64, the reverse of qtIndirectStore. Returns the
// entries pointer. Does not check the signature.
uint8_t* qtIndirectLoad(IndirectRecord* rec);
