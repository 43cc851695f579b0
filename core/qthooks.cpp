// Stand-in hooks of the open-inode cache (see qthooks.h).
#include "core/qthooks.h"

CoreStatus qtInodeCacheCreate(VolumeObject*) {
  return ERR_NONE;
}

void qtInodeCacheDestroy(VolumeObject*) {}

void qtInodeCacheReset(VolumeObject*) {}

void qtInodeCacheEndTransaction(VolumeObject*) {}
