// The core's per-volume object and its life: open (device, buffer cache and
// the inode caches), check, the transaction event mask, and close. Mounting
// and transactions are in qtmeta.h.
//
// State: one VolumeObject per opened volume, plus two process-wide words (the
// count of open volumes and the banner-pending flag, both atomic). Every
// field of a volume except the event mask is guarded by the volume lock,
// which the entry points take; open and close take no lock and are
// serialised by their callers.
//
// A formatter may also use a zeroed VolumeObject that is never opened: the
// geometry (qtGeometryCompute), a metaroot image of kMetarootImageSize bytes
// that it supplies in the metaroot field, and the two counts of states 1 and
// 3 are then all that the encoders touch.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/vsllock.h"
#include "core/qtdev.h"
#include "core/qtstatus.h"

struct BufferCache;
struct ImapCache;
struct InodeCache;
struct VslLock;

constexpr uint32_t kSigVolu = 0x554C4F56;  // "VOLU", in memory only
// Longest path and name a volume accepts, in characters.
constexpr uint32_t kMaxPathLength = 260;
// Longest refused-character list kept by a volume, in characters.
constexpr uint32_t kMaxRefusedChars = 63;

// Transaction event bits of the core's event mask.
constexpr uint32_t TX_EVENT_MAKE_DIR = 0x1;
constexpr uint32_t TX_EVENT_REMOVE_DIR = 0x2;
constexpr uint32_t TX_EVENT_RENAME = 0x104;
constexpr uint32_t TX_EVENT_CREATE = 0x8;
constexpr uint32_t TX_EVENT_WRITE = 0x10;
constexpr uint32_t TX_EVENT_SET_SIZE = 0x40;
constexpr uint32_t TX_EVENT_DELETE = 0x200;
constexpr uint32_t TX_EVENT_SET_INFO = 0x800;
constexpr uint32_t TX_EVENT_DISK_FULL = 0x1000;
constexpr uint32_t TX_EVENT_LABEL = 0x2000;
constexpr uint32_t TX_EVENT_UNMOUNT = 0x4000;
constexpr uint32_t kTxMaskBits = 0x1FFFF;

struct VolumeObject {
  uint32_t signature;  // "VOLU"
  uint32_t mounted;
  // Set when a change failed half done or a commit failed; every changing
  // operation is then refused with 9. Cleared only by a mount.
  uint32_t errorState;
  uint32_t blockSize;    // B
  uint32_t totalBlocks;  // N
  uint32_t mapBlocks;    // M, map blocks per copy
  uint32_t reserve;      // R, blocks ordinary allocations leave free
  uint32_t count1;       // map entries in state 1
  uint32_t count3;       // map entries in state 3
  uint32_t inlineCapacity;  // B - 64
  uint32_t limit1;          // largest file at depth 1
  uint32_t limit2;          // ... depth 2
  uint32_t limit3;          // ... depth 3
  uint16_t inodeEntries;    // e, entries of an inode block
  uint16_t indirectEntries; // e, entries of an indirect block
  uint32_t mapEntries;      // P, entries per allocation-map block
  uint32_t dirty;           // the working state differs from the committed one
  uint8_t workingSlot;      // the slot the next commit writes while dirty
  uint8_t* metaroot;        // the working metaroot image, kMetarootImageSize bytes
  uint32_t slotBlock[2];    // blocks of metaroot slots 0 and 1
  DevHandle device;
  uint64_t lastTransaction;  // time of the last commit (or of the mount)
  uint64_t formatTime;
  uint32_t maxPath;
  uint32_t maxName;
  char16_t refused[kMaxRefusedChars + 1];  // refused characters, our own copy
  uint32_t metaZoneStart;  // 0
  uint32_t metaZoneEnd;    // c, not included
  uint32_t dataZoneStart;  // c + 1
  uint32_t dataZoneEnd;    // N - 1, not included
  uint32_t metaOverflow;   // a metadata allocation found its zone full
  ImapCache* imapCache;
  InodeCache* inodeCache;
  BufferCache* cache;
  VslLock* lock;
  // Low 17 bits; changed without the lock, so atomic.
  std::atomic<uint32_t> eventMask;
  uint32_t preallocActive;
  uint32_t preallocNext;
  uint32_t preallocRemaining;
};

// Opens a volume on the device named by identity: counts it as open, builds
// the object, opens the device and creates its buffer cache. The first open
// of the process prints the banner and sign-on (25 and nothing printed when
// the OS layer is not ready). Path and name limits above 260 become 260; the
// refused characters are copied (77 when longer than 63). On any failure
// *out is null, only what was built is undone and the open count is as before.
CoreStatus qtOpenVolume(VolumeObject** out, DevIdentity identity, uint32_t maxPath,
                        uint32_t maxName, const char16_t* refused);

// Destroys the buffer cache, closes the device and frees the object. A null
// volume gives 0, a pointer without "VOLU" 25. When DevClose fails its status
// is returned and the object stays allocated (a later close retries). Takes
// no lock and does not unmount: callers unmount first.
CoreStatus qtCloseVolume(VolumeObject* vol);

// 25 for a null pointer or one without "VOLU", 6 when not mounted, else 0.
// Reads only the signature and the mounted flag.
CoreStatus qtVolumeCheck(const VolumeObject* vol);

// 25 for a null pointer or an object without "VOLU", else 0. The test every
// entry point makes before it touches the volume lock.
CoreStatus qtVolumeCheckObject(const VolumeObject* vol);

// Stores mask & 0x1FFFF as the event mask; takes no lock. 25 for a pointer
// that is not a volume, else 0.
CoreStatus qtSetTransactionMask(VolumeObject* vol, uint32_t mask);

// Stores the event mask in *mask; takes no lock. 25 for a pointer that is not
// a volume and 23 for a null out (*mask then unchanged), else 0.
CoreStatus qtGetTransactionMask(const VolumeObject* vol, uint32_t* mask);

// The number of volumes this process has open (for tests of the open and
// close accounting).
uint32_t qtOpenVolumeCount();

// The start of every entry point, held for its scope: the object must be a
// volume (else 25, and its lock is never touched), then its lock is taken
// exclusively or shared (else 57, nothing to release). status() says which;
// the lock is released when the scope ends.
class VolumeEntry {
 public:
  enum Mode { kShared, kExclusive };
  VolumeEntry(VolumeObject* vol, Mode mode) {
    if (qtVolumeCheckObject(vol) != ERR_NONE) {
      status_ = ERR_BAD_VOLUME;
      return;
    }
    const VslBool held = mode == kExclusive ? VslLockAcquireExclusive(vol->lock) : VslLockAcquireShared(vol->lock);
    if (held == 0) {
      status_ = ERR_LOCK;
      return;
    }
    lock_ = vol->lock;
  }
  ~VolumeEntry() {
    if (lock_ != nullptr) {
      VslLockRelease(lock_);
    }
  }
  VolumeEntry(const VolumeEntry&) = delete;
  VolumeEntry& operator=(const VolumeEntry&) = delete;
  CoreStatus status() const { return status_; }

 private:
  VslLock* lock_ = nullptr;
  CoreStatus status_ = ERR_NONE;
};
