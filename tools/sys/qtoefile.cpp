// The in-process file API (see qtoefile.h).
#include "tools/sys/qtoefile.h"

#include "core/qtcore.h"
#include "core/qtmeta.h"
#include "core/qtvolume.h"

namespace {

// The drive name a volume is opened by: a letter, a colon, a terminator.
constexpr uint32_t kOeDriveUnits = 2;

struct OeState {
  VolumeObject* volume;
  CoreStatus lastResult;
  char16_t drive[kOeDriveUnits + 1];
  OeRequestFn request;
};

OeState gOe = {nullptr, ERR_NONE, {}, qtVolumeRequest};

CoreStatus OeResult(CoreStatus status) {
  gOe.lastResult = status;
  return status;
}

}  // namespace

CoreStatus OeInit(uint32_t) { return OeResult(ERR_NONE); }

CoreStatus OeMount(const char16_t* device) {
  OeUnmount();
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
  gOe.volume = nullptr;
  const CoreStatus unmounted = qtUnmount(vol);
  const CoreStatus closed = qtCloseVolume(vol);
  return OeResult(unmounted != ERR_NONE ? unmounted : closed);
}

CoreStatus OeTransact() { return OeResult(qtTransact(gOe.volume)); }

CoreStatus OeControl(uint32_t code, void* record) {
  return OeResult(gOe.request(gOe.volume, code, record));
}

CoreStatus OeGetTransactionMask(uint32_t* mask) {
  return OeResult(qtGetTransactionMask(gOe.volume, mask));
}

CoreStatus OeSetTransactionMask(uint32_t mask) {
  return OeResult(qtSetTransactionMask(gOe.volume, mask));
}

CoreStatus OeLastResult() { return gOe.lastResult; }

void OeSetRequestHook(OeRequestFn request) {
  gOe.request = request != nullptr ? request : qtVolumeRequest;
}
