// The checker's run: CheckVolume opens and mounts a volume in-process
// through the core, prints the drive size and hands a fresh CheckContext to
// the pass sequence, which prepares the run, runs the passes in their fixed
// order (each announced by a title that ends in "OK  \n" or "ERROR\n"),
// prints the error summary, the closing lines and, on success, the volume
// report, and releases the run. The checker never changes the volume: its
// only changes are two transaction points, which find nothing to commit on a
// freshly mounted volume.
//
// The device is reached only through Dev* with the port's DevIdentity (a
// drive name for the program, a test device in the tests).
//
// State: none between runs; a run's state is its CheckContext.
#pragma once

#include <cstdint>

#include "core/qtdev.h"
#include "core/qtstatus.h"

struct CheckContext;
struct VolumeObject;

// What the command line asked of one check.
struct CheckSwitches {
  uint32_t verbose;
  uint32_t yes;     // accepted, changes nothing
  uint32_t quiet;
  uint32_t rSwitch; // accepted, changes nothing
  uint32_t indexReport;
  uint32_t progress;  // 1 unless -i
};

// One check of a volume, from the title to the final error line, in two
// halves around the moment the volume is mounted (the tests arm faults
// there). CheckVolume is CheckVolumeOpen followed by CheckVolumeFinish.
struct CheckVolumeRun {
  const char16_t* program;
  DevIdentity identity;
  CheckSwitches switches;
  CheckContext* context;
  VolumeObject* volume;
  CoreStatus status;
};

// Checks the volume identity names. Returns 0, the run's result (a checker
// code 200..217 or a core or device status), 4 when the context cannot be
// allocated, or the status of opening, mounting or reading the volume's
// figures. Every non-zero status is announced by
// "\nError (%lU) checking the media\n" unless quiet.
CoreStatus CheckVolume(const char16_t* program, DevIdentity identity, const CheckSwitches& switches);

// The first half: the title (unless quiet), the context, the open and the
// mount. run->status holds the failure, if any; the volume stays open after
// a failed mount so that CheckVolumeFinish closes it.
void CheckVolumeOpen(CheckVolumeRun* run);

// The second half: the volume's figures, the drive size, the passes, the
// unmount and close, the context freed, the error line. Returns the status.
CoreStatus CheckVolumeFinish(CheckVolumeRun* run);

// Prints "Checking %W Byte drive\n\n" with the scaled size of count blocks
// of blockSize bytes.
void PrintDriveSize(uint32_t blockSize, uint32_t count);

// The pass sequence on a mounted volume whose geometry is in the context.
// Returns the result: the first failure of the critical, index, directory,
// allocation-map and stranded passes, else the set-up's status. 25 without
// printing anything for a context with no volume. A failure in the bad-block
// file's tree returns at once, with no summary, closing lines or clean-up
// (CheckContextFree releases what the run still holds).
CoreStatus RunCheckPasses(CheckContext* context, uint32_t progress);

// Clears the error flags, checks the core's layout version and the device's
// block size, allocates the run's buffers and takes the opening transaction
// point. Returns 0; 25 (run flag 0x1, or 0x10 for the transaction point);
// 31 (flag 0x800000); the device's status; 216 (flag 0x4000000); 4 (run flag
// 0x2, whatever was allocated is released by CheckCleanUp or
// CheckContextFree).
CoreStatus CheckSetUp(CheckContext* context);

// Releases the buffers and the extent table, then takes a closing
// transaction point whose status changes nothing.
void CheckCleanUp(CheckContext* context);

// The closing lines: for a non-zero result the block size, the block count
// and "%W Error = %d.\n"; for 0, "%W completed.\n".
void PrintCheckOutcome(const CheckContext* context, CoreStatus result);

// Prints the volume report of a clean run.
void ReportVolume(const CheckContext* context);
