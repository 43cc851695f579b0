// The volume object: open, close, check, event mask (see qtvolume.h).
#include "core/qtvolume.h"

#include <new>

#include "common/vslassert.h"
#include "common/vsllock.h"
#include "common/vslmem.h"
#include "common/vslos.h"
#include "common/vslprint.h"
#include "core/qtcache.h"
#include "core/qtdisk.h"
#include "core/qticache.h"
#include "core/qtimapc.h"

#if defined(QT_BUILD_DRIVER) && QT_BUILD_DRIVER
static constexpr uint32_t kVolumeLockUnits = 1;
#else
static constexpr uint32_t kVolumeLockUnits = 10;
#endif

// Process-wide: volumes open, and whether the banner is still to be printed.
static std::atomic<uint32_t> gOpenCount{0};
// Goes from 1 to 0 once and is never set back, so closing every volume and opening another prints
// no second banner.
static std::atomic<uint32_t> gBannerPending{1};

uint32_t qtOpenVolumeCount() {
  return gOpenCount.load();
}

CoreStatus qtVolumeCheckObject(const VolumeObject* vol) {
  return vol == nullptr || vol->signature != kSigVolu ? ERR_BAD_VOLUME : ERR_NONE;
}

CoreStatus qtVolumeCheck(const VolumeObject* vol) {
  // The signature comes first, so the mounted flag is read only from an object that passed as a
  // volume.
  if (qtVolumeCheckObject(vol) != ERR_NONE) {
    return ERR_BAD_VOLUME;
  }
  return vol->mounted == 0 ? ERR_NOT_MOUNTED : ERR_NONE;
}

CoreStatus qtSetTransactionMask(VolumeObject* vol, uint32_t mask) {
  if (qtVolumeCheckObject(vol) != ERR_NONE) {
    return ERR_BAD_VOLUME;
  }
  // Higher bits are dropped without an error: 0x20008 is stored as 0x8.
  vol->eventMask.store(mask & kTxMaskBits);
  return ERR_NONE;
}

CoreStatus qtGetTransactionMask(const VolumeObject* vol, uint32_t* mask) {
  if (qtVolumeCheckObject(vol) != ERR_NONE) {
    return ERR_BAD_VOLUME;
  }
  // Tested after the volume, so a bad volume together with a null mask gives 25, not 23.
  if (mask == nullptr) {
    return ERR_NULL_ARGUMENT;
  }
  *mask = vol->eventMask.load();
  return ERR_NONE;
}

// Frees what qtVolumeCreate built, skipping what is missing.
static void qtVolumeDestroy(VolumeObject* vol) {
  // Works on a partly built object, since pointers not yet filled are null. The buffer cache and
  // the device are not released here; callers deal with them first.
  if (vol->metaroot != nullptr) {
    VslMemFree(vol->metaroot);
  }
  qtInodeCacheDestroy(vol);
  qtImapCacheDestroy(&vol->imapCache);
  if (vol->lock != nullptr) {
    VslLockDestroy(vol->lock);
  }
  vol->signature = 0;
  // The object was built by placement new in VslMem memory, so its destructor is run by hand
  // before the memory goes back.
  vol->~VolumeObject();
  VslMemFree(vol);
}

// Counts up to one past the limit and stops: 63 characters give 63, 64 or more give 64, which the
// caller rejects. A null list counts as empty.
static uint32_t qtVolumeRefusedLength(const char16_t* refused) {
  uint32_t n = 0;
  while (refused != nullptr && refused[n] != 0 && n <= kMaxRefusedChars) {
    ++n;
  }
  return n;
}

static CoreStatus qtVolumeCreate(VolumeObject** out, uint32_t maxPath, uint32_t maxName,
                                 const char16_t* refused) {
  *out = nullptr;
  const uint32_t refusedLength = qtVolumeRefusedLength(refused);
  if (refusedLength > kMaxRefusedChars) {
    return ERR_INVALID_PARAMETER;
  }
  void* memory = VslMemAllocZero(sizeof(VolumeObject));
  if (memory == nullptr) {
    return ERR_NO_MEMORY;
  }
  // The empty braces zero the fields, which lets qtVolumeDestroy tell what was built if a later
  // step fails.
  VolumeObject* vol = new (memory) VolumeObject{};
  CoreStatus st = ERR_NONE;
  vol->lock = VslLockCreate("", kVolumeLockUnits);
  if (vol->lock == nullptr) {
    st = ERR_LOCK;
  }
  // Each step runs only if those before it succeeded, so st keeps the first failure and one
  // cleanup below serves them all.
  if (st == ERR_NONE) {
    st = qtImapCacheCreate(vol, &vol->imapCache);
  }
  if (st == ERR_NONE) {
    st = qtInodeCacheCreate(vol);
  }
  if (st == ERR_NONE) {
    vol->metaroot = static_cast<uint8_t*>(VslMemAllocZero(kMetarootImageSize));
    if (vol->metaroot == nullptr) {
      st = ERR_NO_MEMORY;
    }
  }
  if (st != ERR_NONE) {
    qtVolumeDestroy(vol);
    return st;
  }
  vol->reserve = 0;
  vol->maxPath = maxPath < kMaxPathLength ? maxPath : kMaxPathLength;
  vol->maxName = maxName < kMaxPathLength ? maxName : kMaxPathLength;
  for (uint32_t i = 0; i < refusedLength; ++i) {
    vol->refused[i] = refused[i];
  }
  // The index is at most 63, the last element of the array.
  vol->refused[refusedLength] = 0;
  // Set last: until here qtVolumeCheckObject refuses the object.
  vol->signature = kSigVolu;
  *out = vol;
  return ERR_NONE;
}

// The banner of the first open in the process.
static CoreStatus qtVolumeBanner() {
  if (gOpenCount.load() != 0 || gBannerPending.load() == 0) {
    return ERR_NONE;
  }
  // Leaves the pending flag at 1, so a later open tries the banner again.
  if (OsIsReady() == 0) {
    return ERR_BAD_VOLUME;
  }
  // The exchange lets just one caller see the 1, even if two got past the test above together.
  if (gBannerPending.exchange(0) != 0) {
    VslPrintf("Quintara File System Driver\n");
    VslSignOn();
  }
  return ERR_NONE;
}

CoreStatus qtOpenVolume(VolumeObject** out, DevIdentity identity, uint32_t maxPath, uint32_t maxName,
                        const char16_t* refused) {
  if (out == nullptr) {
    return ERR_NULL_ARGUMENT;
  }
  *out = nullptr;
  CoreStatus st = qtVolumeBanner();
  if (st != ERR_NONE) {
    return st;
  }
  VolumeObject* vol = nullptr;
  st = qtVolumeCreate(&vol, maxPath, maxName, refused);
  if (st != ERR_NONE) {
    return st;
  }
  st = DevOpen(identity, &vol->device);
  if (st != ERR_NONE) {
    vol->device = nullptr;
    qtVolumeDestroy(vol);
    return st;
  }
  st = qtCacheCreate(kCacheLargestBuffers, kCacheStagingKb, kCacheMinBufferSize, kCacheMaxBufferSize,
                     vol->device, &vol->cache);
  if (st != ERR_NONE) {
    qtCacheDestroy(&vol->cache);
    DevClose(vol->device);  // the object goes whatever the device answers
    qtVolumeDestroy(vol);
    return st;
  }
  // Counted only once nothing can fail, so the error paths above have no count to undo.
  gOpenCount.fetch_add(1);
  *out = vol;
  return ERR_NONE;
}

CoreStatus qtCloseVolume(VolumeObject* vol) {
  if (vol == nullptr) {
    return ERR_NONE;
  }
  if (qtVolumeCheckObject(vol) != ERR_NONE) {
    return ERR_BAD_VOLUME;
  }
  // The cache was created on the device, so it goes first, while the device is still open. A
  // failure here leaves the device open and the volume still counted.
  if (vol->cache != nullptr) {
    const CoreStatus st = qtCacheDestroy(&vol->cache);
    if (st != ERR_NONE) {
      return st;
    }
  }
  if (vol->device != nullptr) {
    const CoreStatus st = DevClose(vol->device);
    if (st != ERR_NONE) {
      return st;  // the object stays, so a later close can retry
    }
    vol->device = nullptr;
  }
  qtVolumeDestroy(vol);
  gOpenCount.fetch_sub(1);
  return ERR_NONE;
}
