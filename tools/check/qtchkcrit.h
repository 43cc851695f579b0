// The checker's first pass, over the volume's fixed structures read straight
// from the device: the master record in block 0, both metaroots (the slot
// is chosen exactly as the mount chooses it), every current allocation-map
// block of the chosen metaroot (whose runs of allocated blocks size the
// extent table), the fixed blocks entered into the table, the
// index-reference list created from the inode map's size, and the trees of
// the inode map and the root directory.
//
// State: none of its own; what later passes rely on (master and metaroot
// values, map geometry, the chosen slot) is kept in the CheckContext.
#pragma once

#include <cstdint>

#include "core/qtstatus.h"

struct CheckContext;

// Runs the pass. Returns 0 or the first failure, with its error flags set.
CoreStatus CheckCriticalMetadata(CheckContext* context);

// Reads block 0 into buffer 1 and checks the master record against the
// mounted geometry. Returns 0; the read status (flag 0x1); 31 (flag
// 0x800000, the found version kept); 200 (flag 0x2, or 0x2000000 for a block
// size below 64).
CoreStatus CheckMasterBlock(CheckContext* context);

// Checks both slots and takes the one the mount takes: valid, passing the
// mount's layout test, and newer by the newer-slot rule. A failing slot
// keeps its flag even when the other is taken. Then the geometry the
// metaroot must describe. Returns 0 or 202 (flag 0x8 with no slot, 0x20000
// for the geometry).
CoreStatus CheckMetaroots(CheckContext* context);

// Reads the metaroot in block into the metaroot buffer and decodes it into
// the metaroot record (keeping the map starts and, in *sequence, its
// sequence number). Returns 0; 201 (flag 0x4) when unreadable; 202 (flag
// 0x8) for a bad signature or checksum, a layout the mount refuses, or a map
// count other than the master's.
CoreStatus CheckReadMetaroot(uint32_t block, CheckContext* context, uint32_t* sequence);

// Reads the chosen metaroot again and every current map block, counting the
// runs of allocated blocks into the extent table's minimum. Returns 0 or
// the first failure.
CoreStatus ScanAllocationMap(CheckContext* context);

// Reads the current copy of map block i (by the metaroot record's selector)
// into buffer. Returns 0; 208 (no flag) for a selector with bit 1 set; 205
// (flag 0x10) when unreadable; 204 (flag 0x20) without "IMAP".
CoreStatus CheckReadMapBlock(const uint8_t* metaroot, uint32_t i, uint8_t* buffer, CheckContext* context);

// Counts the runs of allocated blocks (states 2 and 3) that map block i in
// buffer describes, the allocated bit carried over from block i - 1.
void CountMapRuns(CheckContext* context, const uint8_t* buffer, uint32_t i);

// Enters block 0, both map copies and both metaroot blocks into the empty
// extent table, counting them as overhead. Returns 0 or the table's status;
// a block already there prints its line at once (flag 0x100000).
CoreStatus ReserveFixedBlocks(CheckContext* context);
