// The core's operation entry points. Each takes the volume object first,
// refuses a null or foreign object (25) before it touches the volume lock,
// takes the lock (57 when it cannot) and returns a status. This part holds
// the explicit commit point and the volume requests with their records;
// the file and directory operations join it as their layers arrive.
//
// State: none of its own; everything it changes belongs to the volume and is
// guarded by the volume lock it takes.
#pragma once

#include <cstdint>

#include "core/qtstatus.h"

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
  uint32_t word;        // out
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

// An explicit commit point (exclusive lock): commits when the volume is
// dirty. Returns 0, 25, 57, 6 when not mounted, 9 in the error state, or the
// commit's failure (which puts the volume in its error state).
CoreStatus qtTransact(VolumeObject* vol);

// Serves a volume request (exclusive lock). record is the code's record
// (above). Returns 0; 25, 57; 77 for a null record; 21 for an unknown code
// or one whose layer this core does not serve yet (63, 64); 6 when not
// mounted (every code but 48 and 58); 9 for the changing codes (64, 66) in
// the error state; 77 for a block range that is empty, leaves [0, N) or has
// no buffer; the device's and the inode map's statuses. Raw block writes
// bypass the cache and copy-on-write: they are outside the transaction
// promise, and a caller that mixes them with cached access gets no
// coherence.
CoreStatus qtVolumeRequest(VolumeObject* vol, uint32_t code, void* record);
