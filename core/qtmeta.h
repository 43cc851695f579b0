// Mount, metaroot selection and transactions. A mount makes an opened volume
// describe its committed state: it checks the master record and the geometry
// it names, picks the newer valid metaroot, derives the zones and empties the
// caches, and writes nothing. A transaction begins at the first change (the
// working slot flips to the other slot and the sequence rises) and commits by
// settling the map, writing back every dirty buffer, a device flush, one
// write of the working metaroot and a second flush. The completed metaroot
// write is the commit point; until then the committed state on the medium is
// untouched.
//
// State: the mounted, error and dirty flags, the working slot, the working
// metaroot image with its map-copy selectors, the slot blocks, the zones and
// the time of the last transaction, all in the VolumeObject and guarded by
// the exclusive volume lock (mount, unmount and commits hold it).
#pragma once

#include <cstdint>

#include "core/qtdisk.h"
#include "core/qtstatus.h"

struct VolumeObject;

// The newer-slot rule of the two metaroots: nonzero when a valid slot with
// sequence newer is to be mounted instead of the valid slot already chosen
// with sequence older (slot 0 is taken first). Sequences wrap from
// 0xFFFFFFFF to 0; a tie keeps the slot already chosen. The mount and the
// checker both decide through it.
uint32_t qtMetarootIsNewer(uint32_t older, uint32_t newer);

// The layout test every metaroot slot passes before it is mounted: nonzero
// when both map copies (M blocks each, from metaroot words 16 and 20) lie in
// [1, N) without overlapping each other or a slot, and the inode-map block
// (word 8) lies in [1, N) outside the slots and both copies. Reads M, N and
// the slot blocks from vol (set by the mount's master check). The mount and
// the checker both decide through it.
uint32_t qtMetarootLayoutValid(const VolumeObject* vol, const uint8_t* block);

// Mounts an opened volume (exclusive lock; 57). Returns 0; 25 for a pointer
// that is not a volume; the device's statuses; 30/31 for the master record;
// 34 for a geometry that does not fit the device or the format; 61 when no
// slot is valid; 3 for a damaged inode map. A failure leaves it unmounted.
// The mount performs no device write.
CoreStatus qtMount(VolumeObject* vol);

// Unmounts (exclusive lock; 57): commits first only when the event mask holds
// 0x4000, then drops every cached buffer unwritten and clears the mounted
// flag whatever the commit gave. Returns the commit's status, 0 when nothing
// was mounted, 25 for a pointer that is not a volume.
CoreStatus qtUnmount(VolumeObject* vol);

// Reads block 0 and both metaroot slots and makes the volume's geometry,
// working slot and working image those of the newer valid slot. Expects the
// exclusive lock. Returns 0 with *geometry = {B, N}, or a mount failure.
CoreStatus qtReadMasterAndMetaroot(VolumeObject* vol, QtBlockGeometry* geometry);

// Starts the working state when the volume is clean: flips the working slot,
// raises the image's sequence by one (wrapping) and marks the volume dirty.
// Returns the working metaroot image.
uint8_t* qtTransactionBegin(VolumeObject* vol);

// The commit after an operation whose event bits are event (0: commit
// whatever the mask holds). Returns 0 when clean or when the event is not in
// the mask; 9 in the error state; else the first failure of settle, write-back
// (3 for a dirty buffer still held), flush or metaroot write, which puts the
// volume in its error state. Expects the exclusive lock.
CoreStatus qtTransactOnEvent(VolumeObject* vol, uint32_t event);

// After a change failed with 13: commits so the blocks freed in the working
// state become free. Returns 1 when the operation should be retried (the
// commit succeeded, or nothing was dirty), 0 when not (the mask lacks 0x1000,
// the error state, or the commit failed and set it). Expects the lock.
uint32_t qtTransactOnDiskFull(VolumeObject* vol);

// Encodes the working image into the block of the working slot and makes it
// durable (cache write-back, then a device flush); only then is the volume
// clean. Expects every other dirty block already flushed. Returns 0 or the
// failure, the volume left dirty.
CoreStatus qtMetarootWrite(VolumeObject* vol, uint32_t block);

// Settles every map block branched in this transaction and clears bit 1 of
// its selector. Returns 0 or the first failure (the loop stops there).
CoreStatus qtMapSettleAll(VolumeObject* vol);

// The selector (0..3) of map block i in the working image; i < M.
uint32_t qtMapSelectorGet(const VolumeObject* vol, uint32_t i);

// Replaces the selector of map block i. i >= M or value > 3 is an internal
// error (assertion, never returns).
void qtMapSelectorSet(VolumeObject* vol, uint32_t i, uint32_t value);

// The block of copy (0 or 1) of map block i, from the working image.
uint32_t qtMapCopyBlock(const VolumeObject* vol, uint32_t copy, uint32_t i);
