// The in-process file API (see qtoefile.h).
#include "tools/sys/qtoefile.h"

#include "common/vslassert.h"
#include "common/vslmem.h"
#include "core/qtcore.h"
#include "core/qtmeta.h"
#include "core/qtvolume.h"

namespace {

// The drive name a volume is opened by: a letter, a colon, a terminator.
constexpr uint32_t kOeDriveUnits = 2;
// The line the assertion path reports for an open without a path.
constexpr uint32_t kOeNullPathLine = 185;

constexpr OeCoreCalls kOeCoreCalls = {qtVolumeStats, qtVolumeRequest, qtTransact, qtGetTransactionMask,
                                      qtSetTransactionMask};

struct OeState {
  VolumeObject* volume;
  CoreStatus lastResult;
  char16_t drive[kOeDriveUnits + 1];
  OeCoreCalls core;
};

OeState gOe = {nullptr, ERR_NONE, {}, kOeCoreCalls};

CoreStatus OeResult(CoreStatus status) {
  gOe.lastResult = status;
  return status;
}

}  // namespace

CoreStatus OeInit(uint32_t) { return OeResult(ERR_NONE); }

CoreStatus OeMount(const char16_t* device) {
  const CoreStatus before = OeUnmount();
  if (gOe.volume != nullptr) {
    return before;
  }
  // Never read past a shorter name's terminator.
  uint32_t n = 0;
  while (device != nullptr && n < kOeDriveUnits && device[n] != 0) {
    gOe.drive[n] = device[n];
    ++n;
  }
  gOe.drive[n] = 0;
  VolumeObject* vol = nullptr;
  CoreStatus status = qtOpenVolume(&vol, gOe.drive, kMaxPathLength, kMaxPathLength, u"");
  if (status != ERR_NONE) {
    return OeResult(status);
  }
  status = qtMount(vol);
  if (status != ERR_NONE) {
    qtCloseVolume(vol);
    return OeResult(status);
  }
  gOe.volume = vol;
  return OeResult(ERR_NONE);
}

CoreStatus OeUnmount() {
  VolumeObject* vol = gOe.volume;
  if (vol == nullptr) {
    return OeResult(ERR_NONE);
  }
  // Whatever mask the caller put back, nothing left uncommitted (a refused
  // run's boot file) is written by the unmount.
  qtSetTransactionMask(vol, 0);
  const CoreStatus unmounted = qtUnmount(vol);
  const CoreStatus closed = qtCloseVolume(vol);
  // A volume whose close failed still holds its device (and writes a later
  // close may yet make durable): it is kept for the next attempt.
  if (closed == ERR_NONE) {
    gOe.volume = nullptr;
  }
  return OeResult(unmounted != ERR_NONE ? unmounted : closed);
}

OeFileHandle* OeFileOpen(const char16_t* path) {
  VSL_ASSERT(path != nullptr, "qtoefile", kOeNullPathLine);
  gOe.lastResult = ERR_NO_MEMORY;
  auto* handle = static_cast<OeFileHandle*>(VslMemAllocZero(sizeof(OeFileHandle)));
  if (handle == nullptr) {
    return nullptr;
  }
  CoreStatus status = qtOpenFile(gOe.volume, path, &handle->inode);
  if (status == ERR_NOT_FOUND) {
    status = qtCreateFile(gOe.volume, path, 0, &handle->inode);
  }
  if (OeResult(status) != ERR_NONE) {
    VslMemFree(handle);
    return nullptr;
  }
  return handle;
}

uint32_t OeFileWrite(const void* data, uint32_t count, OeFileHandle* handle) {
  uint32_t written = count;
  OeResult(qtWrite(gOe.volume, handle->inode, handle->position, data, &written));
  handle->position += written;
  return written;
}

void OeFileClose(OeFileHandle* handle) {
  if (handle != nullptr) {
    VslMemFree(handle);
  }
  OeResult(ERR_NONE);
}

CoreStatus OeStatFs(OeStatFsRecord* out) {
  VolumeStats stats{};
  const CoreStatus status = gOe.core.stats(gOe.volume, &stats);
  *out = OeStatFsRecord{};
  if (status == ERR_NONE) {
    *out = {stats.blockSize,      stats.totalBlocks, stats.freeBlocks, stats.usedBlocks,
            stats.inlineCapacity, stats.limit1,      stats.limit2,     stats.limit3};
  }
  return OeResult(status);
}

CoreStatus OeTransact() { return OeResult(gOe.core.transact(gOe.volume)); }

CoreStatus OeControl(uint32_t code, void* record) {
  return OeResult(gOe.core.request(gOe.volume, code, record));
}

CoreStatus OeGetTransactionMask(uint32_t* mask) {
  return OeResult(gOe.core.getMask(gOe.volume, mask));
}

CoreStatus OeSetTransactionMask(uint32_t mask) {
  return OeResult(gOe.core.setMask(gOe.volume, mask));
}

CoreStatus OeLastResult() { return gOe.lastResult; }

void OeSetCoreCalls(const OeCoreCalls* calls) {
  gOe.core = kOeCoreCalls;
  if (calls == nullptr) {
    return;
  }
  if (calls->stats != nullptr) {
    gOe.core.stats = calls->stats;
  }
  if (calls->request != nullptr) {
    gOe.core.request = calls->request;
  }
  if (calls->transact != nullptr) {
    gOe.core.transact = calls->transact;
  }
  if (calls->getMask != nullptr) {
    gOe.core.getMask = calls->getMask;
  }
  if (calls->setMask != nullptr) {
    gOe.core.setMask = calls->setMask;
  }
}
