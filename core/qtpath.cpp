// Path resolution (see qtpath.h).
#include "core/qtpath.h"

#include "core/qtname.h"
#include "core/qtvolume.h"

// The record of the root itself, which no entry describes.
static void qtPathRootRecord(DirEntryInfo* out) {
  *out = DirEntryInfo{};
  out->flags = kDirInUse | kDirKindDirectory;
  out->inode = kDirRootInode;
  out->directory = kDirRootInode;
}

// Steps from directory *dir into its inner component name: it must be a
// directory entry there, and not the one the walk may not pass through.
static CoreStatus qtPathEnter(VolumeObject* vol, uint32_t* dir, const char16_t* name, uint32_t bytes,
                              uint16_t hash, uint32_t refuseThrough, uint32_t refuseInode) {
  DirEntryInfo e{};
  const CoreStatus st = qtDirLookup(*dir, name, vol, bytes, hash, 0, kDirKindDirectory, 1, kDirFind, &e);
  if (st == ERR_NOT_FOUND || st == ERR_NOT_DIRECTORY) {
    return ERR_BAD_PATH;
  }
  if (st != ERR_NONE) {
    return st;
  }
  if (refuseThrough != 0 && e.inode == refuseInode) {
    return ERR_BAD_PATH;
  }
  *dir = e.inode;
  return ERR_NONE;
}

CoreStatus qtFindPath(VolumeObject* vol, const char16_t* path, uint32_t inode, uint32_t kind, uint32_t kindCheck,
                      uint32_t mode, DirEntryInfo* out, uint32_t refuseThrough, uint32_t refuseInode) {
  if (vol == nullptr || path == nullptr || out == nullptr) {
    return ERR_NULL_ARGUMENT;
  }
  *out = DirEntryInfo{};
  if (!qtDirModeKnown(mode)) {
    return ERR_INVALID_PARAMETER;
  }
  uint32_t dir = kDirRootInode;
  uint32_t count = 0;
  const char16_t* cursor = path;
  char16_t name[kNameBufferUnits];
  uint16_t hash = 0;
  uint32_t bytes = 0;
  for (;;) {
    CoreStatus st = qtNameParseComponent(&cursor, name, kNameBufferUnits, &hash, &bytes, vol->maxName, vol->refused);
    if (st != ERR_NONE) {
      return st;
    }
    count += bytes / 2 + 1;
    if (count > vol->maxPath) {
      return ERR_BAD_PATH;
    }
    if (*cursor == 0) {
      break;
    }
    if (mode == kDirFindKind) {
      return ERR_BAD_PATH;
    }
    st = qtPathEnter(vol, &dir, name, bytes, hash, refuseThrough, refuseInode);
    if (st != ERR_NONE) {
      return st;
    }
  }
  const bool empty = bytes == 0;
  // An empty name is never entered, whatever its kind: it could not be
  // looked up again.
  if (empty && (mode == kDirCreate || mode == kDirCreateSameInode)) {
    return ERR_BAD_PATH;
  }
  if (!empty || kind == kDirKindLabel) {
    return qtDirLookup(dir, name, vol, bytes, hash, inode, kind, kindCheck, mode, out);
  }
  if (dir != kDirRootInode) {
    return ERR_BAD_PATH;
  }
  qtPathRootRecord(out);
  return mode == kDirFindAny || kind == kDirKindDirectory ? ERR_NONE : ERR_IS_DIRECTORY;
}

CoreStatus qtPathToInode(VolumeObject* vol, const char16_t* path, uint32_t* inode) {
  if (vol == nullptr || path == nullptr || inode == nullptr) {
    return ERR_NULL_ARGUMENT;
  }
  DirEntryInfo e{};
  const CoreStatus st = qtFindPath(vol, path, 0, kDirKindFile, 0, kDirFindAny, &e, 0, 0);
  if (st == ERR_NONE) {
    *inode = e.inode;
  }
  return st;
}
