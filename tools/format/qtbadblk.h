// The bad-block scan and the bad-block file of a fresh volume. The scan
// verifies every block once (a block that fails is asked again, and only a
// second failure makes it bad) and collects the bad ones in an extent list.
// The bad-block file, inode 3, owns exactly those blocks, so nothing ever
// allocates them: at depth 1 its entries are the bad blocks in ascending
// order; at depth 2 they are the inode-map numbers of contiguous "INDI"
// blocks that hold the bad blocks.
//
// State: none of its own; it works on the format's context and lists.
#pragma once

#include <cstdint>

#include "core/qtdev.h"
#include "core/qtstatus.h"
#include "tools/format/qtexten.h"
#include "tools/format/qtfmt.h"

// Verifies blocks 0..N-1 one block per request with verify, skipping blocks
// already in bad. The display (when not null) is reset, then shown (i + 1, N)
// after block i. Returns 0; 4 when the one-block buffer cannot be had; the
// list's status when a bad block cannot be entered; any verify status other
// than 46 ends the scan with it.
CoreStatus qtScanBadBlocks(DevHandle dev, uint32_t blockSize, uint32_t blockCount,
                           FormatDisplayFn display, uint32_t* displayState, ExtentList* bad,
                           FormatVerifyFn verify);

// Without bad blocks: appends inode-map entry 3 = 0. Otherwise hands out the
// inode's block (entry 3), builds the file and writes its blocks, the inode
// last. Expects the root's entry in the map. Returns 0; 4 no memory; 13 no
// good block left; 38 too many bad blocks; 25 no indirect-block buffer; a
// write status.
CoreStatus qtFormatWriteBadBlockFile(FormatContext* ctx);

// Fills the bad-block inode's entries from bad (depth 1) or hands out,
// numbers and writes its indirect blocks (depth 2). Returns 0; 38 when the
// file would pass the depth-2 size limit or its indirect blocks do not fit
// the inline inode map; 4 or 25 no memory; 13 no room; a write status.
CoreStatus qtFormatBuildBadBlockTree(FormatContext* ctx, const ExtentList* bad,
                                     InodeRecord* badInode);
