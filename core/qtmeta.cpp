// Mount, metaroot selection and transactions (see qtmeta.h).
#include "core/qtmeta.h"

#include <algorithm>

#include "common/vslassert.h"
#include "common/vslos.h"
#include "core/qtalloc.h"
#include "core/qtcache.h"
#include "core/qtdev.h"
#include "core/qticache.h"
#include "core/qtimapc.h"
#include "core/qtvolume.h"

// Mounts a volume from its master record and the newer usable one of two metaroot slots, then
// commits changes by writing the other slot. A change starts with qtTransactionBegin, which picks
// the target slot and marks the volume dirty; the event functions later commit the working image
// in vol->metaroot. The previous slot stays untouched until the transaction after that, so an
// interrupted commit still leaves a metaroot to mount. A failed commit sets errorState, which
// refuses further commits until a mount clears it.
static constexpr const char* kModule = "qtmeta";
static constexpr uint32_t kAssertSelectorIndex = 757;
static constexpr uint32_t kAssertSelectorValue = 758;

static uint64_t qtMetaClock() {
  uint64_t now = 0;
  OsGetTimeUs(&now);
  return now;
}

// Sequence numbers wrap from 0xFFFFFFFF to 0, so both ends are handled apart: 0 is newer only than
// 0xFFFFFFFF, and 0xFFFFFFFF is not newer than 0. Equal numbers are never newer.
uint32_t qtMetarootIsNewer(uint32_t older, uint32_t newer) {
  if (newer == 0xFFFFFFFFu) {
    return older != 0 && older != 0xFFFFFFFFu;
  }
  if (newer == 0) {
    return older == 0xFFFFFFFFu;
  }
  return older < newer;
}

uint32_t qtMapSelectorGet(const VolumeObject* vol, uint32_t i) {
  return qtSelectorGet(vol->metaroot, i);
}

void qtMapSelectorSet(VolumeObject* vol, uint32_t i, uint32_t value) {
  VSL_ASSERT(i < vol->mapBlocks, kModule, kAssertSelectorIndex);
  VSL_ASSERT(value <= 3, kModule, kAssertSelectorValue);
  qtSelectorPut(vol->metaroot, i, value);
}

uint32_t qtMapCopyBlock(const VolumeObject* vol, uint32_t copy, uint32_t i) {
  return qtLoad32(vol->metaroot, copy == 0 ? kMetaMapStart0 : kMetaMapStart1) + i;
}

// The geometry in the master record must fit the format and the device
// before anything is read through it.
static CoreStatus qtMetaCheckGeometry(VolumeObject* vol, const MasterRecord& master, DevGeometry device) {
  const uint32_t b = master.blockSize;
  const uint32_t n = master.totalBlocks;
  CoreStatus st = qtGeometryCompute(vol, QtBlockGeometry{b, n});
  if (st != ERR_NONE) {
    return st;
  }
  // Widened before multiplying, since 4096 x 1048576 bytes would already wrap to 0 in 32 bits.
  // Comparing bytes lets the unit sizes differ: 8000 units of 512 bytes just hold 1000 blocks of
  // 4096.
  const uint64_t deviceBytes = static_cast<uint64_t>(device.unitSize) * device.unitCount;
  if (n < kMinVolumeBlocks || static_cast<uint64_t>(n) * b > deviceBytes) {
    return ERR_GEOMETRY;
  }
  if (master.mapBlocks != qtMapBlocksFor(n, vol->mapEntries)) {
    return ERR_GEOMETRY;
  }
  // Block 0 holds the master record, and two distinct slots are what lets a commit write one while
  // the other stays valid.
  if (master.slot0 == 0 || master.slot0 >= n || master.slot1 == 0 || master.slot1 >= n ||
      master.slot0 == master.slot1) {
    return ERR_GEOMETRY;
  }
  return ERR_NONE;
}

static bool qtMetaInRun(uint64_t block, uint64_t start, uint64_t length) {
  return block >= start && block < start + length;
}

// A metaroot whose map runs or inode-map block leave the volume or overlap
// each other, block 0 or the slots cannot be used: copy-on-write would write
// committed blocks.
uint32_t qtMetarootLayoutValid(const VolumeObject* vol, const uint8_t* block) {
  // Held in 64 bits so that s + m cannot wrap past the end check. With n = 1000 and m = 4, a run
  // may start at 996 but not at 997.
  const uint64_t m = vol->mapBlocks;
  const uint64_t n = vol->totalBlocks;
  const uint64_t start[2] = {qtLoad32(block, kMetaMapStart0), qtLoad32(block, kMetaMapStart1)};
  const uint64_t imap = qtLoad32(block, kMetaImapBlock);
  for (uint64_t s : start) {
    if (s == 0 || s + m > n) {
      return 0;
    }
    for (uint32_t slot : vol->slotBlock) {
      if (qtMetaInRun(slot, s, m)) {
        return 0;
      }
    }
    if (qtMetaInRun(imap, s, m)) {
      return 0;
    }
  }
  // Two runs of length m overlap when each ends after the other starts: with m = 4, starts 10 and
  // 13 collide, while 10 and 14 only touch.
  if (start[0] + m > start[1] && start[1] + m > start[0]) {
    return 0;
  }
  return imap != 0 && imap < n && imap != vol->slotBlock[0] && imap != vol->slotBlock[1] ? 1u : 0u;
}

// Reads block 0 with the device's own unit size and checks the master
// record and its geometry.
static CoreStatus qtMetaReadMaster(VolumeObject* vol, MasterRecord* master) {
  CoreStatus st = qtCacheDiscardAll(vol->cache);
  if (st == ERR_NONE) {
    st = DevPrepareMount(vol->device);
  }
  DevGeometry device{};
  if (st == ERR_NONE) {
    st = DevGetGeometry(vol->device, &device);
  }
  if (st == ERR_NONE) {
    // The volume's block size is not known until block 0 is read, so the device's unit size serves
    // until the master record has been checked.
    vol->blockSize = device.unitSize;
    st = qtCacheSetBlockSize(vol->cache, device.unitSize, device.unitCount);
  }
  if (st != ERR_NONE) {
    return st;
  }
  uint8_t* data = nullptr;
  st = qtBufferGet(vol->cache, 0, kBufferRead, 1, &data);
  if (st != ERR_NONE) {
    return st;
  }
  *master = MasterRecord{};
  master->block0 = data;
  qtMasterLoad(master);
  st = qtMasterVerify(master);
  qtBufferRelease(vol->cache, &data);
  // The record pointed into the cache buffer just released; only its decoded fields are used from
  // here on.
  master->block0 = nullptr;
  if (st != ERR_NONE) {
    return st;
  }
  vol->mapBlocks = master->mapBlocks;
  vol->formatTime = master->formatTime;
  vol->count1 = 0;
  vol->count3 = 0;
  st = qtMetaCheckGeometry(vol, *master, device);
  if (st == ERR_NONE) {
    // Device and cache change to the volume's block size only after the geometry check, and before
    // the slots, which are numbered in those blocks, are read.
    st = DevSetGeometry(vol->device, DevGeometry{master->blockSize, master->totalBlocks});
  }
  if (st == ERR_NONE) {
    st = qtCacheSetBlockSize(vol->cache, master->blockSize, master->totalBlocks);
  }
  return st;
}

// Loads the newer of the valid slots into the working image. 61 when none.
static CoreStatus qtMetaChooseSlot(VolumeObject* vol) {
  vol->workingSlot = 0;
  vol->dirty = 0;
  bool loaded = false;
  uint32_t loadedSequence = 0;
  for (uint32_t s = 0; s < 2; ++s) {
    uint8_t* data = nullptr;
    if (qtBufferGet(vol->cache, vol->slotBlock[s], kBufferRead, 1, &data) != ERR_NONE) {
      continue;  // an unreadable slot is skipped
    }
    uint32_t sequence = 0;
    // The first usable slot is taken whatever its sequence; the second replaces it only when
    // newer. Sequences 8 and 9 select slot 1, while equal ones keep slot 0. A slot with a bad
    // layout is passed over, so the older one can still be mounted.
    if (qtMetarootVerify(vol->blockSize, data, &sequence) == ERR_NONE && qtMetarootLayoutValid(vol, data) != 0 &&
        (!loaded || qtMetarootIsNewer(loadedSequence, sequence) != 0)) {
      qtMetarootLoad(vol->metaroot, data, vol->blockSize);
      vol->workingSlot = static_cast<uint8_t>(s);
      loadedSequence = sequence;
      loaded = true;
    }
    qtBufferRelease(vol->cache, &data);
  }
  if (!loaded) {
    return ERR_NO_METAROOT;
  }
  // Bit 1 of a selector means "switched in the running transaction"; a
  // metaroot as written has none, so none is taken from the medium.
  for (uint32_t i = 0; i < vol->mapBlocks; ++i) {
    qtMapSelectorSet(vol, i, qtMapSelectorGet(vol, i) & 1u);
  }
  return ERR_NONE;
}

CoreStatus qtReadMasterAndMetaroot(VolumeObject* vol, QtBlockGeometry* geometry) {
  MasterRecord master{};
  CoreStatus st = qtMetaReadMaster(vol, &master);
  if (st != ERR_NONE) {
    return st;
  }
  // Set before the slot choice, which reads these blocks and checks each metaroot's layout against
  // them.
  vol->slotBlock[0] = master.slot0;
  vol->slotBlock[1] = master.slot1;
  st = qtMetaChooseSlot(vol);
  if (st == ERR_NONE) {
    *geometry = QtBlockGeometry{master.blockSize, master.totalBlocks};
  }
  return st;
}

// Zones and cursors of a freshly mounted volume.
static void qtMetaSetZones(VolumeObject* vol) {
  const uint32_t n = vol->totalBlocks;
  // The metadata zone takes at most half of one map block's entries and at most a fifth of the
  // volume. With 2048 entries and 10000 blocks, c is 1024: metadata gets blocks 0 to 1024, data
  // 1025 to 9999.
  const uint32_t c = std::min(vol->mapEntries / 2, n / 5);
  vol->metaZoneStart = 0;
  vol->metaZoneEnd = c;
  vol->dataZoneStart = c + 1;
  vol->dataZoneEnd = n - 1;
  uint8_t* image = vol->metaroot;
  // The cursors are corrected in the working image only; the volume is not marked dirty, so they
  // reach the medium with the next commit.
  if (qtLoad32(image, kMetaMetaCursor) < vol->slotBlock[1]) {
    qtStore32(image, kMetaMetaCursor, vol->slotBlock[1]);
  }
  const uint32_t data = qtLoad32(image, kMetaDataCursor);
  if (data < c + 1 || data > n - 1) {
    qtStore32(image, kMetaDataCursor, c + 1);
  }
}

static CoreStatus qtMetaMountLocked(VolumeObject* vol) {
  CoreStatus st = qtCacheDiscardAll(vol->cache);
  QtBlockGeometry geometry{};
  if (st == ERR_NONE) {
    st = qtReadMasterAndMetaroot(vol, &geometry);
  }
  if (st == ERR_NONE) {
    st = qtImapReset(vol->imapCache);
  }
  if (st != ERR_NONE) {
    return st;
  }
  // Cached inodes and the state flags belong to the previous mount, so they are cleared once the
  // new metaroot is loaded. Clearing errorState here is what lets a volume commit again after a
  // failure.
  qtInodeCacheReset(vol);
  vol->dirty = 0;
  vol->errorState = 0;
  vol->metaOverflow = 0;
  vol->preallocActive = 0;
  qtMetaSetZones(vol);
  uint32_t drop = 0;
  st = DevQueryDiscard(vol->device, &drop);
  if (st != ERR_NONE) {
    return st;
  }
  vol->mounted = 1;
  vol->lastTransaction = qtMetaClock();
  return ERR_NONE;
}

CoreStatus qtMount(VolumeObject* vol) {
  const VolumeEntry entry(vol, VolumeEntry::kExclusive);
  if (entry.status() != ERR_NONE) {
    return entry.status();
  }
  // Cleared first, so a mount that fails at any later step leaves the volume unmounted.
  vol->mounted = 0;
  return qtMetaMountLocked(vol);
}

uint8_t* qtTransactionBegin(VolumeObject* vol) {
  // Only the first change of a transaction flips the slot and raises the sequence: from slot 0
  // with sequence 8 to slot 1 with 9. Flipping again would aim the commit at the slot that holds
  // the last committed metaroot.
  if (vol->dirty == 0) {
    vol->workingSlot ^= 1u;
    qtStore32(vol->metaroot, kMetaSequence, qtLoad32(vol->metaroot, kMetaSequence) + 1);
    vol->dirty = 1;
  }
  return vol->metaroot;
}

CoreStatus qtMapSettleAll(VolumeObject* vol) {
  for (uint32_t i = 0; i < vol->mapBlocks; ++i) {
    const uint32_t sel = qtMapSelectorGet(vol, i);
    if ((sel & 2u) == 0) {
      continue;
    }
    const CoreStatus st = qtMapSettleBlock(vol, i);
    if (st != ERR_NONE) {
      return st;
    }
    // Bit 1 is dropped only after its block has settled (3 becomes 1, 2 becomes 0), so after a
    // failure the unsettled blocks are still marked.
    qtMapSelectorSet(vol, i, sel & 1u);
  }
  return ERR_NONE;
}

CoreStatus qtMetarootWrite(VolumeObject* vol, uint32_t block) {
  uint8_t* data = nullptr;
  CoreStatus st = qtBufferGet(vol->cache, block, kBufferWrite, 0, &data);
  if (st != ERR_NONE) {
    return st;
  }
  qtMetarootStore(vol->metaroot, data, vol->blockSize);
  qtBufferRelease(vol->cache, &data);
  st = qtCacheFlush(vol->cache, 0);
  if (st == ERR_NONE) {
    st = DevFlush(vol->device);
  }
  if (st == ERR_NONE) {
    // The transaction counts as written only once the device flush succeeds; on a failure the
    // volume stays dirty.
    vol->dirty = 0;
  }
  return st;
}

// Commit steps: settle, write back, barrier, metaroot (with its barrier).
// The metaroot must never reach the medium before the blocks it names.
static CoreStatus qtMetaCommit(VolumeObject* vol) {
  // Settling comes first because it changes the selectors in the image that the metaroot write
  // stores.
  CoreStatus st = qtMapSettleAll(vol);
  if (st == ERR_NONE) {
    st = qtCacheFlush(vol->cache, 0);
  }
  if (st == ERR_NONE) {
    st = DevFlush(vol->device);
  }
  if (st == ERR_NONE) {
    st = qtMetarootWrite(vol, vol->slotBlock[vol->workingSlot]);
  }
  return st;
}

static void qtMetaEndTransaction(VolumeObject* vol) {
  qtImapEndTransaction(vol->imapCache);
  qtInodeCacheEndTransaction(vol);
  vol->lastTransaction = qtMetaClock();
}

CoreStatus qtTransactOnEvent(VolumeObject* vol, uint32_t event) {
  if (vol->dirty == 0) {
    return ERR_NONE;
  }
  // Event 0 commits regardless of the mask; another event commits only when the mask shares a bit
  // with it.
  if (event != 0 && (event & vol->eventMask.load()) == 0) {
    return ERR_NONE;
  }
  if (vol->errorState != 0) {
    return ERR_READ_ONLY;
  }
  const CoreStatus st = qtMetaCommit(vol);
  if (st != ERR_NONE) {
    vol->errorState = 1;
    return st;
  }
  qtMetaEndTransaction(vol);
  return ERR_NONE;
}

uint32_t qtTransactOnDiskFull(VolumeObject* vol) {
  if ((vol->eventMask.load() & TX_EVENT_DISK_FULL) == 0) {
    return 0;
  }
  // Returns 1 when nothing is pending or the commit succeeds. A failed commit gives 0, its status
  // being kept only as errorState.
  if (vol->dirty == 0) {
    return 1;
  }
  if (vol->errorState != 0) {
    return 0;
  }
  if (qtMetaCommit(vol) != ERR_NONE) {
    vol->errorState = 1;
    return 0;
  }
  qtMetaEndTransaction(vol);
  return 1;
}

CoreStatus qtUnmount(VolumeObject* vol) {
  const VolumeEntry entry(vol, VolumeEntry::kExclusive);
  if (entry.status() != ERR_NONE) {
    return entry.status();
  }
  if (vol->mounted == 0) {
    return ERR_NONE;
  }
  // Commits only if the mask includes the unmount event; otherwise pending changes are dropped
  // with the cache below. A commit failure is returned, but the volume is unmounted all the same.
  const CoreStatus st = qtTransactOnEvent(vol, TX_EVENT_UNMOUNT);
  qtCacheDiscardAll(vol->cache);
  vol->mounted = 0;
  vol->dirty = 0;  // the working state is gone with the cache
  return st;
}
