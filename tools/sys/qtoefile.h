// The sys tool's in-process file API over the file-system core: mount the
// volume named on the command line, run transaction points, send volume
// requests, and read or set the transaction event mask. Every call keeps its
// status as the last result. Opening, writing and closing volume files and
// the volume statistics join it with the core's file and statistics entry
// points.
//
// State: one mounted volume per process (none at the start) with the drive
// name it was opened by, the last result, and the request seam below. The
// tool is single-threaded and nothing here is locked; the core calls take
// the volume lock themselves.
#pragma once

#include <cstdint>

#include "core/qtstatus.h"

struct VolumeObject;

// Called with 1 before the mount and 0 at the end; sets the last result to 0
// and does nothing else. Returns 0.
CoreStatus OeInit(uint32_t flag);

// Mounts the volume of a drive: a volume mounted before is unmounted and
// closed first; the first two characters of device (a letter and a colon)
// name the volume, whatever follows them. The volume is opened with paths
// and names of up to 260 characters and no refused characters, so no alias
// names occur. Returns 0, or the open's or the mount's status with no volume
// mounted (a volume opened but not mounted is closed again).
CoreStatus OeMount(const char16_t* device);

// Unmounts and closes the mounted volume (the unmount commits only when the
// volume's mask holds the unmount event) and forgets it, whatever the
// result. Returns 0 (also with no volume mounted), else the unmount's
// status, else the close's (its flush or its device close failed).
CoreStatus OeUnmount();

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

// The call behind OeControl: qtVolumeRequest unless a test puts another in
// its place (null restores it), to answer a request as no core would.
using OeRequestFn = CoreStatus (*)(VolumeObject* vol, uint32_t code, void* record);
void OeSetRequestHook(OeRequestFn request);
