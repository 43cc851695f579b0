// The core's operation entry points (see qtcore.h).
#include "core/qtcore.h"

#include "common/vslprint.h"
#include "common/vslversion.h"
#include "core/qtcache.h"
#include "core/qtdev.h"
#include "core/qtdisk.h"
#include "core/qtimapc.h"
#include "core/qtmeta.h"
#include "core/qtvolume.h"

namespace {

CoreStatus qtCoreVersion(VersionRecord* r) {
  r->productVersion = PRODUCT_VERSION_WORD;
  r->layoutVersion = kLayoutVersion;
  r->reserved = 0;
  VslStrNCopy(r->buildLabel, BUILD_LABEL, sizeof(r->buildLabel) - 1);
  r->buildLabel[sizeof(r->buildLabel) - 1] = 0;
  return ERR_NONE;
}

CoreStatus qtCoreCacheInfo(const VolumeObject* vol, CacheInfoRecord* r) {
  qtCacheInfo(vol->cache, &r->bufferSize, &r->bufferCount, &r->stagingKb, &r->areaKb);
  return ERR_NONE;
}

// Raw transfers: a range inside the volume, with a buffer.
CoreStatus qtCoreBlocks(VolumeObject* vol, uint32_t code, BlockTransferRecord* r) {
  if (r->count == 0 || r->buffer == nullptr ||
      static_cast<uint64_t>(r->first) + r->count > vol->totalBlocks) {
    return ERR_INVALID_PARAMETER;
  }
  if (code == VOLREQ_READ_BLOCKS) {
    return DevRead(vol->device, r->buffer, r->first, r->count);
  }
  return DevWrite(vol->device, r->buffer, r->first, r->count);
}

}  // namespace

CoreStatus qtTransact(VolumeObject* vol) {
  const VolumeEntry entry(vol, VolumeEntry::kExclusive);
  if (entry.status() != ERR_NONE) {
    return entry.status();
  }
  const CoreStatus st = qtVolumeCheck(vol);
  return st != ERR_NONE ? st : qtTransactOnEvent(vol, 0);
}

CoreStatus qtVolumeRequest(VolumeObject* vol, uint32_t code, void* record) {
  const VolumeEntry entry(vol, VolumeEntry::kExclusive);
  if (entry.status() != ERR_NONE) {
    return entry.status();
  }
  if (record == nullptr) {
    return ERR_INVALID_PARAMETER;
  }
  switch (code) {
    case VOLREQ_VERSION:
      return qtCoreVersion(static_cast<VersionRecord*>(record));
    case VOLREQ_CACHE_INFO:
      return qtCoreCacheInfo(vol, static_cast<CacheInfoRecord*>(record));
    case VOLREQ_TRANSACTION_COUNT:
    case VOLREQ_READ_BLOCKS:
    case VOLREQ_WRITE_BLOCKS:
    case VOLREQ_INODE_BLOCK:
      break;
    default:
      return ERR_UNKNOWN_CODE;  // 63 and 64 come with the path and preallocation layers
  }
  const CoreStatus check = qtVolumeCheck(vol);
  if (check != ERR_NONE) {
    return check;
  }
  if (code == VOLREQ_WRITE_BLOCKS && vol->errorState != 0) {
    return ERR_READ_ONLY;
  }
  switch (code) {
    case VOLREQ_TRANSACTION_COUNT: {
      // The number of the committed state: the working one is not yet.
      const uint32_t sequence = qtLoad32(vol->metaroot, kMetaSequence);
      static_cast<TransactionCountRecord*>(record)->sequence = vol->dirty != 0 ? sequence - 1 : sequence;
      return ERR_NONE;
    }
    case VOLREQ_INODE_BLOCK: {
      auto* r = static_cast<InodeBlockRecord*>(record);
      uint32_t writable = 0;
      return qtImapLookup(vol->imapCache, r->inode, &r->block, &writable);
    }
    default:
      return qtCoreBlocks(vol, code, static_cast<BlockTransferRecord*>(record));
  }
}
