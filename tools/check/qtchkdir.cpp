// The checker's directory pass (see qtchkdir.h).
#include "tools/check/qtchkdir.h"

#include "common/vslmem.h"
#include "core/qtchkadd.h"
#include "core/qtcore.h"
#include "core/qtdir.h"
#include "tools/check/qtchk.h"
#include "tools/check/qtchkino.h"

namespace {

constexpr char16_t kChkRootPath[] = u"\\";
constexpr uint32_t kChkRootInode = 2;

// The walk: one enumeration per directory on the current path (the root and
// 130 levels below it), the path, and its length at each level.
struct ChkWalk {
  DirEnumHandle handles[kChkMaxNesting + 1];
  CheckPath path;
  uint32_t length[kChkMaxNesting + 1];
};

CoreStatus ChkOpenLevel(CheckContext* context, uint32_t level, uint32_t inode, DirEnumHandle* handle) {
  return level == 0 ? qtOpenDir(context->volume, kChkRootPath, handle)
                    : qtOpenDirByInode(context->volume, inode, handle);
}

// The next directory entry of an enumeration; 18 at the end.
CoreStatus ChkNextDirectory(DirEnumHandle* handle) {
  // Entries that are not directories are passed over. On success the handle's name and inode are
  // those of the directory found.
  CoreStatus st = qtReadDirEntry(handle);
  while (st == ERR_NONE && handle->isDirectory == 0) {
    st = qtReadDirEntry(handle);
  }
  return st;
}

// Ends the walk: closes the enumerations of levels 0 .. top - 1 and frees it.
CoreStatus ChkEndWalk(ChkWalk* walk, uint32_t top, CoreStatus status) {
  // top is the number of enumerations still open, not the current level, so a level that failed to
  // open or is already closed must not be included.
  for (uint32_t level = 0; level < top; ++level) {
    qtCloseDir(&walk->handles[level]);
  }
  VslMemFree(walk);
  return status;
}

}  // namespace

void CheckPathAppend(CheckPath* path, const char16_t* name) {
  auto put = [path](char16_t unit) {
    // Units past the limit are counted but not stored. Appending "abcd" to a path of 258 units
    // stores the separator and "a", and the length becomes 263.
    if (path->length < kChkShownPathUnits) {
      path->units[path->length] = unit;
    }
    path->length += 1;
  };
  if (path->length != 1 || path->units[0] != u'\\') {
    put(u'\\');
  }
  for (const char16_t* p = name; *p != 0; ++p) {
    put(*p);
  }
}

void CheckShowPath(const CheckPath& path, char16_t* shown) {
  uint32_t n = path.length;
  if (n > kChkShownPathUnits) {
    // 257 units, three dots and the terminator fill exactly the 261 units of shown. A path of
    // exactly 260 units is still shown whole.
    n = kChkShownPathUnits - 3;
  }
  for (uint32_t i = 0; i < n; ++i) {
    shown[i] = path.units[i];
  }
  if (path.length > kChkShownPathUnits) {
    for (uint32_t i = 0; i < 3; ++i) {
      shown[n++] = u'.';
    }
  }
  shown[n] = 0;
}

CoreStatus CheckAllDirectories(CheckContext* context) {
  const uint32_t progress = context->progressOn;
  if ((context->runFlags & CHK_FLAG_VERBOSE) != 0) {
    context->progressOn = 0;
  }
  const uint32_t allocated = context->allocatedCount;
  const uint32_t overhead = context->overheadBlocks;
  // The total is what remains after the overhead. With 100 allocated and 120 overhead it is 0,
  // where a plain unsigned subtraction would wrap.
  CheckProgress(context, 0, 100, allocated > overhead ? allocated - overhead : 0, 0);
  const CoreStatus st = WalkDirectories(context);
  // Restored on success and failure alike, so the later passes keep the caller's setting.
  context->progressOn = progress;
  return st;
}

CoreStatus CheckDirectoryEntries(CheckContext* context, uint32_t level, uint32_t inode, const CheckPath& path) {
  DirEnumHandle handle;
  CoreStatus st = ChkOpenLevel(context, level, inode, &handle);
  if (st != ERR_NONE) {
    return st;
  }
  while ((st = qtReadDirEntry(&handle)) == ERR_NONE) {
    // Each entry starts from a fresh copy, so names do not pile up and the caller's path stays
    // that of the directory.
    CheckPath entry = path;
    CheckPathAppend(&entry, handle.name);
    CheckShowPath(entry, context->path);
    CheckVerbosePrint(context, "%W\n", context->path);
    st = CheckInode(context, handle.inode);
    if (st != ERR_NONE) {
      CheckVerbosePrint(context, "\nError found in inode tree of the following:\n%W\n", context->path);
      break;
    }
  }
  if (st == ERR_NO_MORE_ENTRIES) {
    // Only the normal end of the enumeration becomes success. A failure of CheckInode or of the
    // enumeration is kept, and the handle is closed in either case.
    st = ERR_NONE;
  }
  qtCloseDir(&handle);
  return st;
}

CoreStatus WalkDirectories(CheckContext* context) {
  auto* walk = static_cast<ChkWalk*>(VslMemAllocZero(sizeof(ChkWalk)));
  if (walk == nullptr) {
    return ERR_NO_MEMORY;
  }
  CheckPath& path = walk->path;
  path.units[0] = u'\\';
  path.length = 1;
  walk->length[0] = 1;
  // Each directory is enumerated twice: here for its entries, with a handle of its own, then
  // through the walk's handle for its subdirectories.
  CoreStatus st = CheckDirectoryEntries(context, 0, kChkRootInode, path);
  if (st == ERR_NONE) {
    st = ChkOpenLevel(context, 0, kChkRootInode, &walk->handles[0]);
  }
  if (st != ERR_NONE) {
    return ChkEndWalk(walk, 0, st);
  }
  uint32_t level = 0;
  // Each round enters one subdirectory or leaves one level. If the root holds A and C, and A holds
  // B, the order is A, B, back to A, back to the root, C.
  for (;;) {
    DirEnumHandle* handle = &walk->handles[level];
    st = ChkNextDirectory(handle);
    if (st != ERR_NONE) {
      // The level is done (or its enumeration failed, which its own entry
      // check met first): back to the parent, which resumes after it.
      qtCloseDir(handle);
      if (level == 0) {
        return ChkEndWalk(walk, 0, st == ERR_NO_MORE_ENTRIES ? ERR_NONE : st);
      }
      level -= 1;
      // Shortening the length is enough, since the next append writes over the old units. For
      // "\docs" the walk goes back from 5 to 1.
      path.length = walk->length[level];
      continue;
    }
    // Tested before the level is raised, so handles and length are never indexed past 130. This
    // level's handle is still open, hence level + 1 here, while the failure exits below pass level
    // because the new one is not open.
    if (level == kChkMaxNesting) {
      context->metadataErrors |= CHK_MD_NESTING;
      return ChkEndWalk(walk, level + 1, ERR_BAD_PATH);
    }
    const uint32_t inode = handle->inode;
    CheckPathAppend(&path, handle->name);
    level += 1;
    walk->length[level] = path.length;
    st = CheckDirectoryEntries(context, level, inode, path);
    if (st == ERR_NONE) {
      st = ChkOpenLevel(context, level, inode, &walk->handles[level]);
    }
    if (st != ERR_NONE) {
      return ChkEndWalk(walk, level, st);
    }
  }
}
