// The sys tool's in-process file API over the file-system core: mount the
// volume named on the command line, open or create a file by path and write
// to it at a running position, run transaction points, read the volume's
// figures, send volume requests, and read or set the transaction event mask.
// Every call keeps its status as the last result.
//
// State: one mounted volume per process (none at the start) with the drive
// name it was opened by, the last result, and the core calls below; each
// open file's handle is the caller's until it closes it. The tool is
// single-threaded and nothing here is locked; the core calls take the volume
// lock themselves.
#pragma once

#include <cstdint>

#include "core/qtstatus.h"

struct VolumeObject;

// An open volume file: its inode and the byte offset of the next write.
struct OeFileHandle {
  uint32_t inode;
  uint32_t position;
};

// The volume's figures as OeStatFs gives them: the core's statistics without
// the format time.
struct OeStatFsRecord {
  uint32_t blockSize;
  uint32_t totalBlocks;
  uint32_t freeBlocks;
  uint32_t usedBlocks;
  uint32_t inlineCapacity;
  uint32_t limit1;  // largest file size at depth 1, 2 and 3
  uint32_t limit2;
  uint32_t limit3;
};

// Called with 1 before the mount and 0 at the end; sets the last result to 0
// and does nothing else. Returns 0.
CoreStatus OeInit(uint32_t flag);

// Mounts the volume of a drive: a volume mounted before is unmounted and
// closed first; the first two characters of device (a letter and a colon)
// name the volume, whatever follows them. The volume is opened with paths
// and names of up to 260 characters and no refused characters, so no alias
// names occur. Returns 0, or the open's or the mount's status with no volume
// mounted (a volume opened but not mounted is closed again); when the
// earlier volume cannot be closed, its close's status, and it stays held.
CoreStatus OeMount(const char16_t* device);

// Unmounts and closes the mounted volume with its mask set to 0 (nothing
// uncommitted is written) and forgets it once it is closed.
// Returns 0 (also with no volume mounted), else the unmount's status, else
// the close's (its flush or its device close failed); a volume whose close
// failed stays held, unmounted, so that the next call closes it again.
CoreStatus OeUnmount();

// Opens the file at path on the mounted volume, creating it empty (no
// attribute bits) when no entry has the name, with its position at 0.
// Returns the handle, or null with the last result: 4 without memory, the
// open's status (71 for a directory, 17 for a bad path or a missing
// directory, 23 with no volume mounted) or the create's. A null path is an
// internal error (the assertion path; never returns).
OeFileHandle* OeFileOpen(const char16_t* path);

// Writes count bytes of data at the handle's position, which then advances
// by the bytes written. Returns the bytes written (fewer than count on
// failure, with the write's status as the last result).
uint32_t OeFileWrite(const void* data, uint32_t count, OeFileHandle* handle);

// Frees the handle (null allowed); the last result becomes 0.
void OeFileClose(OeFileHandle* handle);

// Fills *out with the mounted volume's figures. Returns qtVolumeStats's
// status (25 with no volume mounted); *out is then zero.
CoreStatus OeStatFs(OeStatFsRecord* out);

// A transaction point on the mounted volume: qtTransact's status (25 with
// no volume mounted).
CoreStatus OeTransact();

// Sends a volume request to the mounted volume: qtVolumeRequest's status
// (25 with no volume mounted).
CoreStatus OeControl(uint32_t code, void* record);

// Reads the volume's transaction event mask into *mask, or sets it
// (mask & 0x1FFFF). Return the core's status (25 with no volume mounted).
CoreStatus OeGetTransactionMask(uint32_t* mask);
CoreStatus OeSetTransactionMask(uint32_t mask);

// The status of the most recent call of this API.
CoreStatus OeLastResult();

// The core calls behind the API, each with the core's meaning: a test puts
// its own in place of one to answer as no core would (a version word of
// another build, a failing commit, mask or statistics call). A null member
// keeps the core's call.
struct VolumeStats;
struct OeCoreCalls {
  CoreStatus (*stats)(VolumeObject* vol, VolumeStats* stats);
  CoreStatus (*request)(VolumeObject* vol, uint32_t code, void* record);
  CoreStatus (*transact)(VolumeObject* vol);
  CoreStatus (*getMask)(const VolumeObject* vol, uint32_t* mask);
  CoreStatus (*setMask)(VolumeObject* vol, uint32_t mask);
};
// Installs calls (copied); null restores every core call.
void OeSetCoreCalls(const OeCoreCalls* calls);
