// The core's operation entry points: the interface through which programs use
// a volume. Each takes the volume object first and returns a status. A null
// or foreign object is refused (25) before the volume lock is touched; the
// lock is then taken (57 when it cannot be) and held until the entry point
// returns. Reads take it shared, changes exclusively.
//
// A changing entry point runs in one frame: the lock; its argument checks
// (23); the volume check (6 not mounted, 25); the error state (9, with no
// work done and nothing written; the label is the exception and does its
// work, its commit then failing with 9); the work; after successful work the
// commit of the operation's event bits when the event mask holds one of them;
// after a 13 one commit of what is pending (when the mask holds 0x1000) and
// one more run of the work; and the block reserve as it was at the start.
// Entry points refuse changes through inode numbers 0 (the map's signature
// entry), 1 (the inode map), 3 (the bad-block file) and 4 (the label) with 77;
// reads of 1 stay allowed.
//
// Paths are NUL-terminated 16-bit text relative to the root, components
// separated by "\" (a leading one allowed), checked by the name rules of
// qtname.h with the volume's limits and refused characters.
//
// State: none of its own; everything it changes belongs to the volume and is
// guarded by the volume lock it takes.
#pragma once

#include <cstdint>

#include "core/qtfile.h"  // the information codes INFO_*
#include "core/qtstatus.h"

struct DirEnumHandle;
struct VolumeObject;

// Volume request codes.
enum VolumeRequestCode : uint32_t {
  VOLREQ_VERSION = 48,            // "0": fill a VersionRecord (also unmounted)
  VOLREQ_TRANSACTION_COUNT = 55,  // "7": the number of the committed state
  VOLREQ_CACHE_INFO = 58,         // ":": the buffer cache's figures (also unmounted)
  VOLREQ_PATH_TO_INODE = 63,      // "?": PathToInodeRecord
  VOLREQ_PREALLOCATE = 64,        // PreallocateRecord
  VOLREQ_READ_BLOCKS = 65,        // "A": BlockTransferRecord, straight from the device
  VOLREQ_WRITE_BLOCKS = 66,       // "B": BlockTransferRecord, straight to the device
  VOLREQ_INODE_BLOCK = 67,        // "C": InodeBlockRecord
};

struct VersionRecord {
  uint32_t productVersion;  // PRODUCT_VERSION_WORD, the same in the sys tool
  uint32_t layoutVersion;   // 267
  uint32_t reserved;        // 0
  char buildLabel[16];      // at most 15 characters, the rest zero
};

struct TransactionCountRecord {
  uint32_t sequence;
};

struct CacheInfoRecord {
  uint32_t bufferSize;
  uint32_t bufferCount;
  uint32_t stagingKb;
  uint32_t areaKb;  // the real size of the buffer area on this host
};

struct PathToInodeRecord {
  uint32_t inode;          // out
  const char16_t* path;    // in: wide, NUL-terminated
};

struct PreallocateRecord {
  uint32_t inode;
  uint32_t size;
  uint32_t firstBlock;  // out
  uint32_t blockCount;  // out
  uint32_t word;        // out: the inode header's first word
};

struct BlockTransferRecord {
  uint32_t first;
  uint32_t count;
  void* buffer;  // count x B bytes
};

struct InodeBlockRecord {
  uint32_t inode;
  uint32_t block;  // out
};

// The figures of a volume (ten 32-bit words).
struct VolumeStats {
  uint32_t blockSize;    // B
  uint32_t totalBlocks;  // N
  // Free blocks in state 0, plus those in state 1 when the event mask holds
  // 0x1000 (a disk-full commit frees them), less the block reserve; never
  // below 0.
  uint32_t freeBlocks;
  uint32_t usedBlocks;   // N - free
  uint64_t formatTime;
  uint32_t inlineCapacity;  // B - 64
  uint32_t limit1;          // largest file size at depth 1, 2 and 3
  uint32_t limit2;
  uint32_t limit3;
};

// An explicit commit point (exclusive lock): commits when the volume is
// dirty. Returns 0, 25, 57, 6 when not mounted, 9 in the error state, or the
// commit's failure (which puts the volume in its error state).
CoreStatus qtTransact(VolumeObject* vol);

// Serves a volume request (exclusive lock). record is the code's record
// (above). Returns 0; 25, 57; 77 for a null record; 21 for an unknown code;
// 6 when not mounted (every code but 48 and 58); 9 for the changing codes
// (64, 66) in the error state; 77 for a block range that is empty, leaves
// [0, N) or has no buffer; the statuses of the path walk (63: 23 for a null
// path), of preallocation (64: 77 for inodes 0, 1, 3, 4, metadata inodes and
// directories, 24 beyond the largest file size), of the device and of the
// inode map. Preallocation starts no transaction. Raw block writes bypass
// the cache and copy-on-write: they are outside the transaction promise, and
// a caller that mixes them with cached access gets no coherence.
CoreStatus qtVolumeRequest(VolumeObject* vol, uint32_t code, void* record);

// Fills *stats (shared lock). Returns 0, 25, 57, 23 for a null stats, 6.
CoreStatus qtVolumeStats(VolumeObject* vol, VolumeStats* stats);

// Makes the directory path with the attribute bits 0x0F00 of flags (the
// others are dropped) and the directory bit. Returns 0, the frame's statuses,
// 13, or the path walk's: 17 for a bad path or name, 70/71 when the name
// exists (as a file / a directory, the label entry included). On failure no
// inode is left behind (when that cannot be undone: the volume in its error
// state and the undo's status).
CoreStatus qtMakeDir(VolumeObject* vol, const char16_t* path, uint16_t flags);

// Removes the empty directory path. Returns 0, the frame's statuses, 75 for
// the root, 56 when not empty, 11/17/70 from the walk (70: a file), 77 for an
// entry naming a fixed inode. A failure after the entry is gone puts the
// volume in its error state.
CoreStatus qtRemoveDir(VolumeObject* vol, const char16_t* path);

// Reads the entry at the record's position into it and advances the
// position (shared lock of the record's volume). Label entries are returned
// like the others. Returns 0; 23 for a null record; 16 when it lacks "ODIR"
// or its position is not whole slots; then 25, 57, 6; 18 at the end; 10 (and
// the error state) for a damaged directory. On failure the record is as it
// was.
CoreStatus qtReadDirEntry(DirEnumHandle* e);

// Makes the empty file path with the attribute bits 0x0F00 of flags and
// stores its inode number in *inode once its entry is made (also when the
// commit after it fails). Returns as qtMakeDir.
CoreStatus qtCreateFile(VolumeObject* vol, const char16_t* path, uint16_t flags, uint32_t* inode);

// Deletes the file path: its data, its entry and its inode. Returns 0, the
// frame's statuses, 11/17/71 from the walk (71: a directory), 77 for an
// entry naming a fixed inode. A failure after the entry is gone puts the
// volume in its error state; a failure before it can leave the file empty.
CoreStatus qtDeleteFile(VolumeObject* vol, const char16_t* path);

// Gives the file or directory oldPath the name newPath (in any directory).
// Returns 0, the frame's statuses, 75 for the root (nothing changed), 77 for
// an entry naming a fixed inode, 11/17 from the walks (17 also for a new
// path through the directory being moved), 15 when newPath names another
// inode, 13; when the old entry cannot be removed, the new one is removed
// again and that failure returned, or, when that undo fails too, 3 with the
// volume in its error state.
CoreStatus qtRename(VolumeObject* vol, const char16_t* oldPath, const char16_t* newPath);

// Reads up to *count bytes at offset of inode into buffer (shared lock);
// *count becomes the bytes read. Returns 0; 23 for a null buffer or count;
// 25, 57, 6; 12 when fewer than asked were read; 10 for a directory; the
// open's 16 or 12 for a number without an inode; 3 or a device status.
CoreStatus qtRead(VolumeObject* vol, uint32_t inode, uint32_t offset, void* buffer, uint32_t* count);

// qtWriteEx without the append flag.
CoreStatus qtWrite(VolumeObject* vol, uint32_t inode, uint32_t offset, const void* buffer, uint32_t* count);

// Writes *count bytes of buffer to inode at offset, or at its end with append
// nonzero, extending the file when they reach past it (a gap reads as
// zeros); *count becomes the bytes written and *end the position after them,
// also on failure. Returns 0, the frame's statuses (23 for a null buffer,
// count or end), 77 for a fixed inode, 10 for a directory, 24 at the largest
// file size, 13 when space ran out (after one disk-full commit and retry when
// the mask holds 0x1000), an open or device status.
CoreStatus qtWriteEx(VolumeObject* vol, uint32_t inode, uint32_t offset, const void* buffer, uint32_t* count,
                     uint32_t append, uint32_t* end);

// qtSetSizeEx with growth allowed.
CoreStatus qtSetSize(VolumeObject* vol, uint32_t inode, uint32_t size);

// Sets the size of inode: a smaller size frees the data beyond it, a larger
// one (only with allowGrowth) adds data that reads as zeros, an equal one
// changes nothing; the commit on 0x40 follows in every case. Returns 0, the
// frame's statuses, 77 for a fixed inode, 24 beyond the largest file size and
// 83 for a growth not allowed (both before any change), 10 for a directory
// (its size follows its entries alone), 13 (the size as it was), an open or
// truncation status.
CoreStatus qtSetSizeEx(VolumeObject* vol, uint32_t inode, uint32_t size, uint32_t allowGrowth);

// Sets information field code of inode to value (codes 2 to 5). Returns 0,
// the frame's statuses, 77 for codes 1 and 6 and for fixed inodes (before the
// inode is opened), 21 for an unknown code (nothing changed), 77 for
// attribute bits outside 0x3F00, the label bit or a metadata inode, the
// open's status.
CoreStatus qtSetInfo(VolumeObject* vol, uint32_t inode, uint32_t code, uint64_t value);

// Stores information field code of inode in *value (shared lock). A null
// value is an internal error (assertion, never returns). Returns 0, 25, 57,
// 6, 77 for a code outside 1..6, 16/12 for a number without an inode, 128 for
// a block without the inode signature, 3 or a read status.
CoreStatus qtGetInfo(VolumeObject* vol, uint32_t inode, uint32_t code, uint64_t* value);

// Looks path up (any kind but the label; the empty path and "\" are the
// root) and stores its inode number in *inode and, when attributes is not
// null, its attribute bits in *attributes (shared lock). Returns 0, 25, 57,
// 23 for a null path or inode, 6, 11/17 from the walk, an info status.
CoreStatus qtGetInfoByPath(VolumeObject* vol, const char16_t* path, uint32_t* attributes, uint32_t* inode);

// Looks up the existing file path (shared lock) and stores its inode number
// in *inode, which is 0xFFFFFFFF until then. Does not look at the error
// state. Returns 0; 23 for a null argument (nothing stored); 25, 57, 6; 11
// when no file has the name; 71 when it names a directory; 17 from the walk.
CoreStatus qtOpenFile(VolumeObject* vol, const char16_t* path, uint32_t* inode);

// Makes label the volume's label (an entry of the root for inode 4); a label
// that is empty after the name rules cut it removes the label. Works in the
// error state too, its commit then failing with 9. Returns 0; 23 for a null
// volume or label before the lock; 25, 57, 6; 17 for a label with a "\" or
// one the name rules refuse; 15 when a file or directory has the name; 13;
// when the old label entry cannot be removed, the new one is removed again
// (the volume in its error state when that fails too) and the removal's
// failure returned.
CoreStatus qtSetLabel(VolumeObject* vol, const char16_t* label);

// Copies the label, terminated, into buffer (capacity units; a label that
// does not fit is shown by its alias name) under the shared lock. Returns 0;
// 23 for a null volume or buffer before the lock; 77 for a capacity below
// kNameAliasMinCapacity; 25, 57, 6; 11 when there is no label; 3 for a
// damaged label entry. buffer holds the empty text on failure.
CoreStatus qtGetLabel(VolumeObject* vol, char16_t* buffer, uint32_t capacity);
