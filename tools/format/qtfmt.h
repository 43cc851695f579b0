// The format engine: writes a fresh volume onto a device that it reaches only
// through a table of device operations, so any platform that fills the table
// can format. It takes the block size from the device and the request, lays
// the volume out with the core's geometry, optionally scans for bad blocks,
// hands out the metadata blocks in a fixed order from block 0 on, builds every
// block with the core's encoders and writes them in a fixed order. Block 0 is
// zeroed and flushed before anything else is written, and the master record
// goes last, between two flushes: a run that stops early never leaves a valid
// master record over metadata that did not all reach the medium.
//
// State: one FormatContext per run, owned by the run; single-threaded.
#pragma once

#include <cstdint>

#include "core/qtdev.h"
#include "core/qtdisk.h"
#include "core/qtinodcm.h"
#include "core/qtstatus.h"
#include "core/qtvolume.h"
#include "tools/format/qtexten.h"

// The eleven device operations, in slot order.
using FormatMapNameFn = const char16_t* (*)(const char16_t* argument);
using FormatOpenFn = CoreStatus (*)(const char16_t* name, DevHandle* out);
using FormatGetGeometryFn = CoreStatus (*)(DevHandle dev, DevGeometry* out);
using FormatSetGeometryFn = CoreStatus (*)(DevHandle dev, DevGeometry geometry);
using FormatVerifyFn = CoreStatus (*)(DevHandle dev, void* buffer, uint32_t first, uint32_t count);
using FormatWriteFn = CoreStatus (*)(DevHandle dev, const void* buffer, uint32_t first,
                                     uint32_t count);
using FormatDeviceFn = CoreStatus (*)(DevHandle dev);

struct DeviceOpsTable {
  FormatMapNameFn mapName;          // 0: device argument -> device name, or null
  FormatOpenFn open;                // 1
  FormatGetGeometryFn getGeometry;  // 2
  FormatSetGeometryFn setGeometry;  // 3
  FormatDeviceFn unused;            // 4: never called
  FormatVerifyFn verify;            // 5: 0, 46 for a bad range, or another status
  FormatWriteFn write;              // 6
  FormatDeviceFn begin;             // 7
  FormatDeviceFn flush;             // 8
  FormatDeviceFn end;               // 9
  FormatDeviceFn close;             // 10: its status is not looked at
};

// The progress display: (0, 0) resets it; otherwise done of total steps are
// done. state is the display's own word, kept by the engine between calls.
using FormatDisplayFn = void (*)(uint32_t done, uint32_t total, uint32_t* state);

// The working record of one format; zeroed when created.
struct FormatContext {
  MasterRecord master;     // block0 points at the master block only while it is written
  uint32_t masterBlock;
  InodeRecord imapInode;   // inode 1, the inode map (its entries are its inline data)
  InodeRecord rootInode;   // inode 2, the root directory
  InodeRecord badInode;    // inode 3, the bad-block file, only with bad blocks
  uint32_t imapBlock;
  uint32_t rootBlock;
  ExtentList* bad;         // bad blocks found by the scan
  ExtentList* used;        // blocks handed out
  uint32_t cursor;         // the next block to hand out
  uint32_t usedCount;
  uint32_t badCount;
  uint32_t totalBlocks;    // N
  uint32_t imapEntries;    // entries of the inode map
  uint32_t blockSize;      // B
  uint32_t mapBlocks;      // n, map blocks per copy
  // Never opened: qtGeometryCompute fills its geometry, its metaroot image
  // holds the metaroot being built and qtAllocMapSet counts into it.
  VolumeObject geometry;
  // Progress.
  uint32_t progressTotal;
  uint32_t progressDone;
  uint32_t displayState;
  FormatDisplayFn display;  // null: no progress is shown
  // The device and how the run talks.
  const DeviceOpsTable* ops;
  DevHandle dev;
  uint32_t quiet;
};

// Formats the device that slot 0 maps device to. blockSize is a lower bound
// on the block size (0: none); scan asks for the bad-block scan; quiet prints
// nothing at all; summary and progress ask for the summary and for the
// progress display, which is then display. The program name is not used.
// Returns 0; 16 when slot 0 gives no name; otherwise as qtFormatDevice.
CoreStatus qtFormat(const DeviceOpsTable* ops, const char16_t* program, const char16_t* device,
                    uint32_t blockSize, uint32_t scan, uint32_t quiet, uint32_t summary,
                    uint32_t progress, FormatDisplayFn display);

// The run itself on the device name: open, begin, geometry, scan, every
// block, flush, summary, end and close (end and close run whenever begin
// succeeded), then the error lines unless quiet. Returns 0; 4 no memory; 34
// fewer than 100 units, an unusable unit size or no block size that fits; 13
// no room for the metadata; 38 too many bad blocks; 128 block 0 bad; or the
// device's status (open, begin, verify, write, flush, end).
CoreStatus qtFormatDevice(const DeviceOpsTable* ops, const char16_t* name, uint32_t blockSize,
                          uint32_t scan, uint32_t quiet, uint32_t summary, uint32_t progress,
                          FormatDisplayFn display);

// Hands out count contiguous blocks: the first run at or after the cursor in
// which every block is good; the good blocks passed over stay free. Returns
// 0 with *first (the run added to the used list, the cursor past it); 13
// when the run would reach block N or beyond; the used list's status (4).
CoreStatus qtFormatAllocate(FormatContext* ctx, uint32_t count, uint32_t* first);

// Appends block as the next entry of the inode map (entry 0 becomes "INDX"
// first when the map is empty) and grows the map inode's size by one entry.
// Returns the new entry's number. The inline map must have room: callers
// check; a full map is an internal error.
uint32_t qtFormatAddMapEntry(FormatContext* ctx, uint32_t block);

// Entries an inline inode map can hold: (B - 64) / 4.
inline uint32_t qtFormatMapCapacity(const FormatContext* ctx) {
  return (ctx->blockSize - kInodeHeaderBytes) / 4;
}
