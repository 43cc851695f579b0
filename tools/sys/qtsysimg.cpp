// Boot image installation (see qtsysimg.h).
#include "tools/sys/qtsysimg.h"

#include <cstdio>
#include <cstring>

#include "common/vslmem.h"
#include "common/vslprint.h"
#include "core/qtcore.h"
#include "tools/sys/qthostio.h"
#include "tools/sys/qtoefile.h"

namespace {

// The largest loader the tool measures: a 32-bit size.
constexpr uint64_t kSysLargestHostFile = 0xFFFFFFFFu;
// The copy buffer: the largest of these that can be had.
constexpr uint32_t kSysCopyBuffers[] = {32768, 8192, 2048, 512};

// The largest copy buffer to be had; *bytes its size. Null when none.
uint8_t* SysCopyBuffer(uint32_t* bytes) {
  // The sizes run from large to small, so a refused request for 32768 bytes falls back to 8192,
  // then 2048, then 512. The first success ends the search, and *bytes is written only then.
  for (const uint32_t size : kSysCopyBuffers) {
    auto* buffer = static_cast<uint8_t*>(VslMemAlloc(size));
    if (buffer != nullptr) {
      *bytes = size;
      // Ownership passes to the caller; SysCopyData frees it.
      return buffer;
    }
  }
  return nullptr;
}

// The copy itself: hostSize bytes of source, then zeros, size bytes in all.
CoreStatus SysCopyData(FILE* source, OeFileHandle* destination, uint32_t hostSize, uint32_t size) {
  uint32_t bytes = 0;
  uint8_t* buffer = SysCopyBuffer(&bytes);
  if (buffer == nullptr) {
    VslPrintf("Error insufficient memory\n");
    return ERR_NO_MEMORY;
  }
  CoreStatus status = ERR_NONE;
  // left counts host bytes still to read and due counts bytes still to write. As size is at least
  // hostSize, left never exceeds due and put is never below take. With hostSize 700, size 4096 and
  // a 2048-byte buffer, the first pass reads 700 and writes 2048, and the second reads nothing and
  // writes 2048 zeros.
  for (uint32_t left = hostSize, due = size; due != 0;) {
    // Every read and every zeroing stays inside the buffer.
    const uint32_t take = left < bytes ? left : bytes;
    const uint32_t put = due < bytes ? due : bytes;
    // In that first pass this clears bytes 700..2047; without it, whatever the buffer held would
    // reach the volume as padding.
    if (put > take) {
      memset(buffer + take, 0, put - take);
    }
    // Passes that only pad skip the source altogether. A short read counts as a failure, since the
    // file then no longer has the size that was measured.
    if (take > 0 && HostFileRead(buffer, 1, take, source) != take) {
      VslPrintf("Error reading source boot file\n");
      status = ERR_ACCESS;
      break;
    }
    if (OeFileWrite(buffer, put, destination) != put) {
      VslPrintf("Error writing destination boot file\n");
      status = ERR_ACCESS;
      break;
    }
    left -= take;
    due -= put;
  }
  // Both failing breaks arrive here too, so the buffer is released on every path. The two file
  // handles stay with the caller.
  VslMemFree(buffer);
  return status;
}

}  // namespace

CoreStatus SysHostFileSize(const char16_t* path, uint32_t* size) {
  char narrow[kHostPathBytes];
  HostFileInfo info{};
  // The order matters: narrow is used only after the conversion succeeded, and info only after
  // HostStat filled it. The size limit keeps the later cast to 32 bits from losing anything.
  if (!HostPathFromWide(path, narrow) || HostStat(narrow, &info) != 0 ||
      (info.attributes & HOST_ATTR_DIRECTORY) != 0 || info.size > kSysLargestHostFile) {
    VslPrintf("Unable to open %W\n", path);
    return ERR_BAD_PATH;
  }
  *size = static_cast<uint32_t>(info.size);
  return ERR_NONE;
}

const char16_t* SysDestinationName(const char16_t* path) {
  const char16_t* afterSeparator = nullptr;
  const char16_t* afterColon = nullptr;
  // "C:\boot\ldr.bin" and "C:ldr.bin" both give "ldr.bin". A path ending in a separator gives an
  // empty name.
  for (const char16_t* at = path; *at != 0; ++at) {
    if (*at == u'\\' || *at == u'/') {
      afterSeparator = at + 1;
    } else if (*at == u':') {
      afterColon = at + 1;
    }
  }
  // A separator wins even over a later colon, so "a\b:c" gives "b:c".
  if (afterSeparator != nullptr) {
    return afterSeparator;
  }
  return afterColon != nullptr ? afterColon : path;
}

CoreStatus SysInstallBootImage(SysToolContext* context, const char16_t* path) {
  if (OeTransact() != ERR_NONE) {
    VslPrintf("Error performing a transaction point\n");
    return ERR_ACCESS;
  }
  uint32_t hostSize = 0;
  CoreStatus status = SysHostFileSize(path, &hostSize);
  if (status != ERR_NONE) {
    return status;
  }
  const char16_t* name = SysDestinationName(path);
  OeStatFsRecord figures{};
  if (OeStatFs(&figures) != ERR_NONE) {
    VslPrintf("Error insufficient memory\n");
    return ERR_ACCESS;
  }
  const uint32_t blockSize = figures.blockSize;
  // With 4096-byte blocks, a loader of 700 bytes becomes 4096, while one of 10000 stays 10000 and
  // takes three blocks.
  const uint32_t size = hostSize > blockSize ? hostSize : blockSize;
  // The run must exist before the copy, which opens the file again by name and writes into it. If
  // the copy then fails, the context already holds the run's values, so the returned status must
  // stop the boot sector from being built.
  status = SysCreateBootFile(context, name, size);
  if (status == ERR_NONE) {
    status = SysCopyBootFile(name, path, hostSize, size);
  }
  if (status == ERR_NONE && hostSize < blockSize) {
    VslPrintf("The boot loader file was too small, so Qntsys expanded it to %lu bytes,\n",
              blockSize);
    VslPrintf("padding it with %lu zeroes.\n", blockSize - hostSize);
  }
  return status;
}

CoreStatus SysCreateBootFile(SysToolContext* context, const char16_t* name, uint32_t size) {
  OeFileHandle* file = OeFileOpen(name);
  if (file == nullptr) {
    VslPrintf("Error opening destination boot file\n");
    return ERR_BAD_PATH;
  }
  // The handle is not used for writing here; the requests below go by name and then by inode
  // number.
  OeFileClose(file);
  PathToInodeRecord lookup = {0, name};
  if (OeControl(VOLREQ_PATH_TO_INODE, &lookup) != ERR_NONE) {
    VslPrintf("Error retrieving info on destination boot file\n");
    return ERR_DISK_FULL;
  }
  PreallocateRecord run = {lookup.inode, size, 0, 0, 0};
  if (OeControl(VOLREQ_PREALLOCATE, &run) != ERR_NONE) {
    VslPrintf("Error creating contiguous boot file\n");
    return ERR_DISK_FULL;
  }
  InodeBlockRecord where = {lookup.inode, 0};
  if (OeControl(VOLREQ_INODE_BLOCK, &where) != ERR_NONE) {
    VslPrintf("Error creating contiguous boot file\n");
    return ERR_ACCESS;
  }
  // The values are stored only after all three requests succeeded, so the context never holds a
  // mixed set.
  context->aValue = where.block;
  context->bValue = run.firstBlock;
  context->cValue = run.blockCount;
  return ERR_NONE;
}

CoreStatus SysCopyBootFile(const char16_t* name, const char16_t* path, uint32_t hostSize,
                           uint32_t size) {
  // The same bytes the size check used, so the file read is the one named.
  char narrow[kHostPathBytes];
  FILE* source = HostPathFromWide(path, narrow) ? HostFileOpen(narrow, "rb") : nullptr;
  if (source == nullptr) {
    VslPrintf("Error opening source boot file\n");
    return ERR_BAD_PATH;
  }
  OeFileHandle* destination = OeFileOpen(name);
  if (destination == nullptr) {
    VslPrintf("Error opening destination boot file\n");
    HostFileClose(source);
    return ERR_BAD_PATH;
  }
  // SysCopyData closes neither handle, so both are closed here whatever it returns.
  const CoreStatus status = SysCopyData(source, destination, hostSize, size);
  OeFileClose(destination);
  HostFileClose(source);
  return status;
}
