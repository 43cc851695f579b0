// The boot sector (see qtsysbs.h).
#include "tools/sys/qtsysbs.h"

#include <cstdio>
#include <cstring>

#include "common/vslmem.h"
#include "common/vslprint.h"
#include "core/qtcore.h"
#include "core/qtdisk.h"
#include "tools/sys/qthostio.h"
#include "tools/sys/qtoefile.h"
#include "tools/sys/qtsysimg.h"

namespace {

// The boot code's two areas around the master record: 0..63 and 112..B-1.
constexpr uint32_t kBootHeadBytes = kMasterSignature;
constexpr uint32_t kBootTailStart = kMasterEnd;
constexpr uint32_t kDwordBytes = 4;

// Whether [offset, offset + length), already known to lie inside the block,
// touches the master record.
bool SysBootTouchesMaster(uint32_t offset, uint32_t length) {
  return offset < kMasterEnd && offset + length > kMasterSignature;
}

void SysBootStore(uint8_t* at, uint32_t value, uint32_t length, uint32_t bigEndian) {
  uint8_t little[kDwordBytes];
  qtStore32(little, 0, value);
  if (bigEndian != 0) {
    CopyBytesReversed(at, little, static_cast<uint16_t>(length));
  } else {
    memcpy(at, little, length);
  }
}

void SysBootPrintUpdate(uint32_t offset, uint32_t value, uint32_t length) {
  if (length == 1) {
    VslPrintf("Updated byte in boot sector at offset 0x%1lX with 0x%02lX\n", offset, value);
  } else if (length == 2) {
    VslPrintf("Updated word in boot sector at offset 0x%1lX with 0x%04lX\n", offset, value);
  } else {
    VslPrintf("Updated dword in boot sector at offset 0x%1lX with 0x%08lX\n", offset, value);
  }
}

// One of -a, -b, -c: a dword at its offset, or nothing when not given.
CoreStatus SysBootDword(uint32_t offset, uint32_t value, uint32_t bigEndian, uint32_t blockSize,
                        uint8_t* block0) {
  if (offset == 0) {
    return ERR_NONE;
  }
  const BootValuePatch dword = {offset, value, kDwordBytes};
  return SysPatchValue(&dword, bigEndian, blockSize, block0);
}

// The loader's location: -a, then -b or its warning, then -c or its warning.
CoreStatus SysBootLocation(const SysToolContext* c, uint8_t* block0, uint32_t blockSize) {
  CoreStatus status = SysBootDword(c->aOffset, c->aValue, c->bigEndian, blockSize, block0);
  if (status != ERR_NONE) {
    return status;
  }
  if (c->bOffset == 0) {
    VslPrintf("Warning: -b switch not specified.  Boot code must know how to locate the boot "
              "image without this value.\n");
  }
  status = SysBootDword(c->bOffset, c->bValue, c->bigEndian, blockSize, block0);
  if (status != ERR_NONE) {
    return status;
  }
  if (c->cOffset == 0) {
    VslPrintf("Warning: -c switch not specified.  Boot code must know how to load the boot "
              "image without this value.\n");
  }
  return SysBootDword(c->cOffset, c->cValue, c->bigEndian, blockSize, block0);
}

// The -d values that were given, in order; the first refusal ends them.
CoreStatus SysBootPatches(const SysToolContext* c, uint8_t* block0, uint32_t blockSize) {
  for (const BootValuePatch& patch : c->patches) {
    if (patch.length == 0) {
      continue;
    }
    const CoreStatus status = SysPatchValue(&patch, c->bigEndian, blockSize, block0);
    if (status != ERR_NONE) {
      return status;
    }
  }
  return ERR_NONE;
}

CoreStatus SysBootReadFailed(const char16_t* path) {
  VslPrintf("Error reading file %W\n", path);
  return ERR_ACCESS;
}

// Reads the open -s file into the buffer's two boot-code areas.
CoreStatus SysBootReadCode(FILE* file, const char16_t* path, uint8_t* block0, uint32_t blockSize) {
  const int64_t length = HostFileLength(file);
  if (length < 0) {
    VslPrintf("Unable to open %W\n", path);
    return ERR_BAD_PATH;
  }
  if (static_cast<uint64_t>(length) > blockSize) {
    VslPrintf("Error boot sector code is larger than the block size\n");
    return ERR_BAD_PATH;
  }
  if (length < kBootTailStart) {
    return SysBootReadFailed(path);
  }
  memset(block0, 0, kBootHeadBytes);
  if (HostFileRead(block0, 1, kBootHeadBytes, file) != kBootHeadBytes ||
      HostFileSeek(file, static_cast<int32_t>(kBootTailStart), 0) != 0) {
    return SysBootReadFailed(path);
  }
  // At most B - 112 bytes: the file's size was measured at no more than B.
  const uint32_t tail = static_cast<uint32_t>(length) - kBootTailStart;
  memset(block0 + kBootTailStart, 0, blockSize - kBootTailStart);
  if (HostFileRead(block0 + kBootTailStart, 1, tail, file) != tail) {
    return SysBootReadFailed(path);
  }
  return ERR_NONE;
}

// Block 0 of the mounted volume read into, or written from, the B-byte
// buffer, straight to the device.
CoreStatus SysBootTransfer(uint32_t code, uint8_t* block0) {
  BlockTransferRecord transfer = {0, 1, block0};
  return OeControl(code, &transfer);
}

// Reads, builds, commits and writes block 0 with the buffer given.
CoreStatus SysBootWrite(const SysToolContext* context, uint8_t* block0, uint32_t blockSize) {
  if (SysBootTransfer(VOLREQ_READ_BLOCKS, block0) != ERR_NONE) {
    VslPrintf("Error reading boot sector\n");
    return ERR_DEVICE_READ;
  }
  const CoreStatus status = SysBuildBootSector(context, block0, blockSize);
  if (status != ERR_NONE) {
    return status;
  }
  // The boot file becomes committed before anything names its run.
  if (OeTransact() != ERR_NONE) {
    VslPrintf("Error performing a transaction point\n");
    return ERR_ACCESS;
  }
  if (SysBootTransfer(VOLREQ_WRITE_BLOCKS, block0) != ERR_NONE) {
    VslPrintf("Error writing boot sector\n");
    return ERR_DEVICE_WRITE;
  }
  return ERR_NONE;
}

}  // namespace

CoreStatus SysWriteBootSector(const SysToolContext* context) {
  OeStatFsRecord figures{};
  if (OeStatFs(&figures) != ERR_NONE) {
    VslPrintf("Error insufficient memory\n");
    return ERR_ACCESS;
  }
  auto* block0 = static_cast<uint8_t*>(VslMemAlloc(figures.blockSize));
  if (block0 == nullptr) {
    VslPrintf("Error insufficient memory\n");
    return ERR_NO_MEMORY;
  }
  const CoreStatus status = SysBootWrite(context, block0, figures.blockSize);
  VslMemFree(block0);
  return status;
}

void CopyBytesReversed(uint8_t* destination, const uint8_t* source, uint16_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    destination[i] = source[n - 1 - i];
  }
}

CoreStatus SysPatchValue(const BootValuePatch* patch, uint32_t bigEndian, uint32_t blockSize,
                         uint8_t* block0) {
  const uint32_t offset = patch->offset;
  const uint32_t length = patch->length;
  uint32_t mask = 0;
  switch (length) {
    case 1:
      mask = 0xFF;
      break;
    case 2:
      mask = 0xFFFF;
      break;
    case 4:
      mask = 0xFFFFFFFF;
      break;
    default:
      VslPrintf("Offset %lX size:(%lU) is illegal.  Option ignored.\n", offset, length);
      return ERR_INVALID_PARAMETER;
  }
  // The master record belongs to the volume, not to the boot code: a value
  // there would be sealed into the geometry the next mount trusts.
  if (offset > blockSize - length || SysBootTouchesMaster(offset, length)) {
    VslPrintf("Offset %lX + Size %1X out of range.  Option ignored.\n", offset, length);
    return ERR_INVALID_PARAMETER;
  }
  if ((patch->value & ~mask) != 0) {
    VslPrintf("Value %lX at offset %lX out of range.  Option ignored.\n", patch->value, offset);
    return ERR_INVALID_PARAMETER;
  }
  SysBootStore(block0 + offset, patch->value, length, bigEndian);
  SysBootPrintUpdate(offset, patch->value, length);
  return ERR_NONE;
}

CoreStatus SysLoadBootCode(const char16_t* path, uint8_t* block0, uint32_t blockSize) {
  uint32_t named = 0;
  const CoreStatus status = SysHostFileSize(path, &named);
  if (status != ERR_NONE) {
    return status;
  }
  // The same bytes the size check used, so the file opened is the one named.
  char narrow[kHostPathBytes];
  FILE* file = HostPathFromWide(path, narrow) ? HostFileOpen(narrow, "rb") : nullptr;
  if (file == nullptr) {
    VslPrintf("Error opening file %W\n", path);
    return ERR_BAD_PATH;
  }
  const CoreStatus read = SysBootReadCode(file, path, block0, blockSize);
  HostFileClose(file);
  return read;
}

CoreStatus SysBuildBootSector(const SysToolContext* context, uint8_t* block0, uint32_t blockSize) {
  CoreStatus status = SysLoadBootCode(context->sectorPath, block0, blockSize);
  if (status == ERR_NONE) {
    status = SysBootLocation(context, block0, blockSize);
  }
  if (status == ERR_NONE) {
    status = SysBootPatches(context, block0, blockSize);
  }
  if (status == ERR_NONE) {
    qtMasterReseal(block0);
  }
  return status;
}
