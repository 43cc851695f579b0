// Files for core tests, through the inode handle operations.
#include "tests/support/testfile.h"

#include <functional>

#include "core/qticache.h"
#include "core/qtinode.h"
#include "core/qtvolume.h"

namespace {

// Runs op on the handle of number under the exclusive lock, putting the
// handle back whatever op returns.
CoreStatus WithHandle(VolumeObject* vol, uint32_t number, const std::function<CoreStatus(InodeHandle*)>& op) {
  const VolumeEntry entry(vol, VolumeEntry::kExclusive);
  if (entry.status() != ERR_NONE) {
    return entry.status();
  }
  InodeHandle h{};
  CoreStatus st = qtInodeHandleGet(vol, number, &h);
  if (st != ERR_NONE) {
    return st;
  }
  st = op(&h);
  qtInodeHandlePut(&h);
  return st;
}

}  // namespace

CoreStatus TestFileCreate(VolumeObject* vol, uint32_t* number, uint16_t flags) {
  const VolumeEntry entry(vol, VolumeEntry::kExclusive);
  return entry.status() != ERR_NONE ? entry.status() : qtInodeCreate(vol, flags, number);
}

CoreStatus TestFileSize(VolumeObject* vol, uint32_t number, uint32_t* size) {
  return WithHandle(vol, number, [size](InodeHandle* h) {
    *size = h->record.size;
    return ERR_NONE;
  });
}

