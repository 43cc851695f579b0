// Contiguous preallocation: an existing file is given a size whose data
// blocks are exactly one run of physically contiguous blocks, in file order,
// for readers that load the file as one run of device blocks (the boot code
// reads the boot loader so). The run is allocated whole first; while the
// file grows into it, the volume's preallocated run serves every data
// allocation, so data block i of the file is block first + i, while the
// inode and its "INDI" and "DBLI" blocks come from the metadata zone.
//
// State: the preallocated run of the VolumeObject (active flag, next block,
// blocks remaining), set only inside qtInodePreallocate and off again before
// it returns. Runs under the exclusive volume lock of its caller, which
// refuses the request in the error state; it starts no transaction.
#pragma once

#include <cstdint>

#include "core/qtstatus.h"

struct VolumeObject;

// Empties file number and gives it size bytes in one run of ceil(size / B)
// contiguous blocks: *first and *count name the run, *word is the inode
// header's first word ("INOD"). A size of at most B - 64 keeps the file
// inline with no run (*first and *count 0; size 0 leaves it empty). Returns
// 0; 24 for a size beyond the depth-3 limit and 77 for numbers 0, 1, 3, 4, a
// metadata inode or a directory (nothing changed); the open's failure; a
// failure of the truncation (the file as it left it); 13 when no run of that
// many free blocks exists (the file empty); a failure while growing (the run
// freed, the file empty; when that clean-up fails, its status with the volume
// in its error state). The outputs are 0 on failure.
CoreStatus qtInodePreallocate(VolumeObject* vol, uint32_t number, uint32_t size, uint32_t* first, uint32_t* count,
                              uint32_t* word);
