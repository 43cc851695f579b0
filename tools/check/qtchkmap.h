// The checker's last two passes, which compare what the metadata uses with
// what the allocation map says: every current map block of the chosen
// metaroot is read again and each block's allocated bit compared with the
// extent table, which by now holds every block in use; and the block of
// every used inode-map entry from number 2 on must be in the table.
//
// State: none of its own; the kind of the first difference is kept in the
// CheckContext for the error summary.
#pragma once

#include <cstdint>

#include "core/qtstatus.h"

struct CheckContext;

// Compares the whole map. Returns 0; 211 when the first difference was a
// block allocated but not in use, 212 when it was a block in use but not
// allocated; 204 for an allocation past the volume's end; or the status of
// reading the metaroot or a map block (201, 202, 204, 205, 208).
CoreStatus CheckAllocationMap(CheckContext* context);

// Compares map block i (in buffer) with the table, setting flag 0x1000000
// and, at the first difference of the run, the context's difference kind.
// Returns 0, 1 (first difference here: allocated, not in use), -1 (in use,
// not allocated), or 204 (flag 0x8000000) when the last map block allocates
// a position past the volume's end.
int32_t CompareMapBlock(CheckContext* context, const uint8_t* buffer, uint32_t i);

// Checks that the block of every used inode-map entry from number 2 on is in
// the table. Returns 0; 211 (flag 0x40000000) when one is not; the status of
// reading the map size or an entry.
CoreStatus CheckStrandedMetaBlocks(CheckContext* context);
