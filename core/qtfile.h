// File information and file data: one information field of an inode read or
// set, and bytes moved between a caller's buffer and a file. Whole aligned
// blocks move in runs of physically contiguous blocks straight between the
// caller's buffer and the device; partial blocks and inline files go through
// the buffer cache. Before a direct read the cached copies of its blocks are
// written back, before a direct write they are dropped, so the cache and the
// device agree for every run.
//
// A write never lets bytes the file did not hold become part of it: a write
// that starts beyond the end zeroes the gap first, and a write that fails
// takes the file back to the old size or to the end of what it wrote.
//
// State: none of its own. Every operation runs on the caller's copy of an
// InodeHandle (or reads the inode block by number) under the volume lock the
// entry point holds: shared for reads and gets, exclusive for writes and
// sets; the direct transfers rely on it to keep every other user of their
// blocks out.
#pragma once

#include <cstdint>

#include "core/qtstatus.h"

struct InodeHandle;
struct VolumeObject;

// Information codes of the get and set operations.
enum InfoCode : uint32_t {
  INFO_SIZE = 1,           // file size in bytes (get only)
  INFO_ATTRIBUTES = 2,     // the flags under kInodeAttributeMask
  INFO_CREATION_TIME = 3,  // microseconds since 1970
  INFO_WRITE_TIME = 4,
  INFO_ACCESS_TIME = 5,
  INFO_LINK_COUNT = 6,     // get only
};

// The label pseudo-inode: no block; its information comes from the volume.
constexpr uint32_t kLabelInodeNumber = 4;

// Nonzero for the inode numbers no changing operation may touch: 0 (the
// map's signature entry), 1 (the inode map), 3 (the bad-block file) and 4
// (the label). Reads of 1 stay allowed.
uint32_t qtFileRefusesChange(uint32_t number);

// Stores field code of inode number in *value (every code as 64 bits).
// Inode 4 answers from the volume: size 0, attributes 0x2000, link count 0,
// creation = the format time, last write and access = the last transaction.
// Other numbers read the inode block directly, not the open-inode cache.
// Returns 0; 77 for a code outside 1..6; 16 for 0, 0xFFFFFFFF or an unused
// number; 128 for a block without "INOD"; 3 or a read status.
CoreStatus qtInodeGetInfo(VolumeObject* vol, uint32_t number, uint32_t code, uint64_t* value);

// The refusals of a set that need no inode: 77 for codes 1 and 6, then for
// the numbers qtFileRefusesChange names; else 0. qtInodeSetInfo makes them
// first; an entry point makes them before it opens the inode.
CoreStatus qtInodeSetInfoRefused(uint32_t number, uint32_t code);

// Sets field code of the handle's inode to value and stores the header
// without touching the times. Returns 0; 77 for codes 1 and 6, then for the
// numbers qtFileRefusesChange names, then (code 2) for a value with bits
// outside 0x3F00 or the label bit, or a metadata inode; 21 for another code
// (after the inode block was made writable); a branch or store failure. Code
// 2 keeps the inode's own directory bit. On failure the record is as before.
CoreStatus qtInodeSetInfo(InodeHandle* h, uint32_t code, uint64_t value);

// Reads up to *count bytes at offset of the handle's file into buffer; *count
// becomes the bytes read. Returns 0; 12 when fewer than asked were read (the
// end of the file); 10 (count 0) for a directory; 3 for a damaged tree or a
// block outside the volume (no device transfer made for it); a read status,
// with the count read before it. Changes nothing on the volume.
CoreStatus qtFileRead(VolumeObject* vol, InodeHandle* h, uint32_t offset, uint32_t* count, void* buffer);

// Writes *count bytes from source at offset of the handle's file, extending
// it first when they reach past its end (a gap before offset reads as
// zeros); *count becomes the bytes written, also on failure. Returns 0; 77
// (count 0) for a number qtFileRefusesChange names; 10 for a directory; 24
// for an offset at or beyond the depth-3 limit (nothing done), or with the
// bytes up to the limit written when the end lies beyond it; 13 and any
// other failure with the count written before it: the file then holds those
// bytes, its size the larger of its old size and their end (its old size when
// none was written), so a caller that commits and calls again at offset +
// count with the rest continues the write (inside the old size, the blocks
// of a failed device transfer hold what reached the device). The header is
// stored with touch
// whenever a byte was written; when that store or the cut back fails, the
// volume is in its error state and that status is returned.
CoreStatus qtFileWrite(VolumeObject* vol, InodeHandle* h, uint32_t offset, uint32_t* count, const void* source);
