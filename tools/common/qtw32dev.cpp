// The console programs' block-device port over Win32 volume handles. The
// same source builds against the system's headers on Windows and against our
// stand-in (platform/win32) elsewhere.
#include "tools/common/qtw32dev.h"

#include "common/vslmem.h"
#include "common/vslprint.h"
#include "common/vslwide.h"

namespace {

// Unit sizes the tools can use, and the most units a 32-bit count holds.
constexpr uint32_t kMinUnit = 512;
constexpr uint32_t kMaxUnit = 65536;
constexpr uint64_t kMaxUnits = 0xFFFFFFFF;
// The most bytes one verify request may name.
constexpr uint64_t kMaxVerifyBytes = 0xFFFFFFFF;
// The most bytes one ReadFile or WriteFile moves.
constexpr uint64_t kTransferPiece = uint64_t{1} << 30;

// "\\.\" and the two characters of the drive name.
constexpr uint32_t kDevicePathUnits = 7;

// The system's calls, with the default calling convention so that they fit
// the members of DevWin32Calls on every target.
HANDLE DevRealCreateFile(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                         DWORD disposition, DWORD flags, HANDLE templateFile) {
  return CreateFileW(path, access, share, security, disposition, flags, templateFile);
}

BOOL DevRealDeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                            DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped) {
  return DeviceIoControl(device, code, in, inSize, out, outSize, returned, overlapped);
}

DWORD DevRealSetFilePointer(HANDLE file, LONG low, LPLONG high, DWORD method) {
  return SetFilePointer(file, low, high, method);
}

BOOL DevRealReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD done,
                     LPOVERLAPPED overlapped) {
  return ReadFile(file, buffer, size, done, overlapped);
}

BOOL DevRealWriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD done,
                      LPOVERLAPPED overlapped) {
  return WriteFile(file, buffer, size, done, overlapped);
}

BOOL DevRealFlushFileBuffers(HANDLE file) { return FlushFileBuffers(file); }

BOOL DevRealCloseHandle(HANDLE object) { return CloseHandle(object); }

DWORD DevRealGetLastError() { return GetLastError(); }

// Without a keyboard no key can come, and nothing waits for one.
int DevRealReadKey() { return GetConsoleWindow() != nullptr ? _getch() : -1; }

constexpr DevWin32Calls kRealCalls = {
    DevRealCreateFile,  DevRealDeviceIoControl, DevRealSetFilePointer,
    DevRealReadFile,    DevRealWriteFile,       DevRealFlushFileBuffers,
    DevRealCloseHandle, DevRealGetLastError,    DevRealReadKey,
};

DevWin32Calls gCalls = kRealCalls;

// The open records, newest first.
OpenVolumeRecord* gVolumes = nullptr;

OpenVolumeRecord* DevRecord(DevHandle dev) { return static_cast<OpenVolumeRecord*>(dev); }

// A drive name: one letter in either case and ':', nothing after. Reads at
// most three units, so a name of any length is never read past its end.
bool DevNameIsDrive(const char16_t* name) {
  if (name == nullptr) {
    return false;
  }
  const char16_t c = name[0];
  const bool letter = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
  return letter && name[1] == u':' && name[2] == 0;
}

bool DevPowerOfTwo(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

BOOL DevControl(HANDLE handle, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize) {
  DWORD returned = 0;
  return gCalls.deviceIoControl(handle, code, in, inSize, out, outSize, &returned, nullptr);
}

HANDLE DevCreate(const WCHAR* path) {
  return gCalls.createFile(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
}

// The device's length in bytes: the partition's, or when the disk driver
// cannot tell it, its cylinders x heads x sectors. False when that product
// does not fit 64 bits (no unit size could count it in 32 bits anyway).
bool DevDeviceBytes(OpenVolumeRecord* rec, uint64_t* bytes) {
  if (DevControl(rec->handle, IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, &rec->partition,
                 sizeof rec->partition)) {
    const LONGLONG length = rec->partition.PartitionLength.QuadPart;
    *bytes = length > 0 ? static_cast<uint64_t>(length) : 0;
    return true;
  }
  const DISK_GEOMETRY& g = rec->geometry;
  const LONGLONG cylinders = g.Cylinders.QuadPart;
  uint64_t units = cylinders > 0 ? static_cast<uint64_t>(cylinders) : 0;
  return !__builtin_mul_overflow(units, uint64_t{g.TracksPerCylinder}, &units) &&
         !__builtin_mul_overflow(units, uint64_t{g.SectorsPerTrack}, &units) &&
         !__builtin_mul_overflow(units, uint64_t{g.BytesPerSector}, bytes);
}

// Reads keys until one answers the dismount question. Keys that do not
// answer it are dropped, the second half of an extended key with its first.
// No key to come (no keyboard, end of input, a read error) answers no.
bool DevAskForceDismount() {
  for (;;) {
    const int key = gCalls.readKey();
    if (key < 0) {
      return false;
    }
    if (key == 'y' || key == 'Y') {
      return true;
    }
    if (key == 'n' || key == 'N') {
      return false;
    }
    if (key == 0 || key == 0xE0) {
      gCalls.readKey();
    }
  }
}

// Locks the volume, offering to force a dismount when the lock fails. On
// success *locked is set. Returns 0 or 128; the handle may have been replaced
// (the record's is current either way).
CoreStatus DevLockVolume(OpenVolumeRecord* rec, const WCHAR* path, bool* locked) {
  if (DevControl(rec->handle, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0)) {
    *locked = true;
    return ERR_NONE;
  }
  VslPrintf(
      "The volume cannot be locked, likely due to open handles.  Do you want to force a "
      "dismount? (Y/N)\n");
  if (!DevAskForceDismount()) {
    return ERR_UNUSABLE;
  }
  if (!DevControl(rec->handle, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0)) {
    VslPrintf("Failed to dismount the volume.\n");
    return ERR_UNUSABLE;
  }
  gCalls.closeHandle(rec->handle);
  rec->handle = DevCreate(path);
  if (rec->handle == INVALID_HANDLE_VALUE) {
    VslPrintf("Failed to re-open the volume after dismounting.\n");
    return ERR_UNUSABLE;
  }
  if (!DevControl(rec->handle, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0)) {
    VslPrintf("Failed to lock the volume.\n");
    return ERR_UNUSABLE;
  }
  *locked = true;
  return ERR_NONE;
}

// The unit size and count for a device of bytes with sectors of sector
// bytes (already known to be usable): never below 512, doubled (and the
// count halved) until the count fits 32 bits. 34 when even 65536 is too small.
CoreStatus DevChooseUnit(uint64_t bytes, uint32_t sector, uint32_t* unitSize, uint32_t* unitCount) {
  uint32_t unit = sector < kMinUnit ? kMinUnit : sector;
  // Counted in the chosen unit, not in sectors, so a small sector does not
  // make the device look larger than it is.
  uint64_t count = bytes / unit;
  while (count > kMaxUnits) {
    if (unit == kMaxUnit) {
      return ERR_GEOMETRY;
    }
    count /= 2;
    unit *= 2;
  }
  *unitSize = unit;
  *unitCount = static_cast<uint32_t>(count);
  return ERR_NONE;
}

// Opens, measures and locks the device of rec->name. Returns 0, 128 or 34;
// on failure *locked says whether the lock is held, and rec->handle what is
// open.
CoreStatus DevOpenDevice(OpenVolumeRecord* rec, bool* locked) {
  WCHAR path[kDevicePathUnits] = {
      u'\\', u'\\', u'.', u'\\', static_cast<WCHAR>(rec->name[0]), static_cast<WCHAR>(rec->name[1]),
      0};
  rec->handle = DevCreate(path);
  if (rec->handle == INVALID_HANDLE_VALUE) {
    return ERR_UNUSABLE;
  }
  if (!DevControl(rec->handle, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &rec->geometry,
                  sizeof rec->geometry)) {
    return ERR_UNUSABLE;
  }
  // Checked before the size is worked out in sectors: a sector size of 0
  // would divide by zero, and any other unusable one fails the same way.
  const uint32_t sector = rec->geometry.BytesPerSector;
  if (!DevPowerOfTwo(sector) || sector > kMaxUnit) {
    return ERR_GEOMETRY;
  }
  if (!DevDeviceBytes(rec, &rec->deviceBytes)) {
    return ERR_GEOMETRY;
  }
  const CoreStatus status = DevLockVolume(rec, path, locked);
  if (status != ERR_NONE) {
    return status;
  }
  return DevChooseUnit(rec->deviceBytes, sector, &rec->unitSize, &rec->unitCount);
}

// Moves count units at unit first between buffer and the device. Ranges
// beyond the unit count or the device's real length fail before the device
// is asked. Returns 0, 45 (a seek, or a read), or 44 (a write).
CoreStatus DevTransfer(OpenVolumeRecord* rec, void* readInto, const void* writeFrom, uint32_t first,
                       uint32_t count) {
  const bool write = writeFrom != nullptr;
  const CoreStatus failure = write ? ERR_DEVICE_WRITE : ERR_DEVICE_READ;
  if (rec == nullptr) {
    return failure;
  }
  if (count == 0) {
    return ERR_NONE;
  }
  const uint64_t offset = uint64_t{first} * rec->unitSize;
  const uint64_t bytes = uint64_t{count} * rec->unitSize;
  if (uint64_t{first} + count > rec->unitCount || offset + bytes > rec->deviceBytes) {
    return failure;
  }
  LONG high = static_cast<LONG>(offset >> 32);
  const DWORD low =
      gCalls.setFilePointer(rec->handle, static_cast<LONG>(offset & 0xFFFFFFFF), &high, FILE_BEGIN);
  if (low == INVALID_SET_FILE_POINTER && gCalls.getLastError() != NO_ERROR) {
    return ERR_DEVICE_READ;
  }
  for (uint64_t done = 0; done < bytes;) {
    const DWORD piece =
        static_cast<DWORD>(bytes - done < kTransferPiece ? bytes - done : kTransferPiece);
    const auto at = static_cast<size_t>(done);
    DWORD moved = 0;
    const BOOL ok = write
                        ? gCalls.writeFile(rec->handle, static_cast<const uint8_t*>(writeFrom) + at,
                                           piece, &moved, nullptr)
                        : gCalls.readFile(rec->handle, static_cast<uint8_t*>(readInto) + at, piece,
                                          &moved, nullptr);
    if (!ok || moved != piece) {
      return failure;
    }
    done += piece;
  }
  return ERR_NONE;
}

// Verifies count units from first, one request per piece of at most
// kMaxVerifyBytes. False at the first piece that fails.
bool DevVerifyRange(OpenVolumeRecord* rec, uint32_t first, uint32_t count) {
  const uint32_t perPiece = static_cast<uint32_t>(kMaxVerifyBytes / rec->unitSize);
  for (uint64_t at = first, end = uint64_t{first} + count; at < end;) {
    const uint64_t units = end - at < perPiece ? end - at : perPiece;
    VERIFY_INFORMATION info{};
    info.StartingOffset.QuadPart = static_cast<LONGLONG>(at * rec->unitSize);
    info.Length = static_cast<DWORD>(units * rec->unitSize);
    if (!DevControl(rec->handle, IOCTL_DISK_VERIFY, &info, sizeof info, nullptr, 0)) {
      return false;
    }
    at += units;
  }
  return true;
}

bool DevOnList(const OpenVolumeRecord* rec) {
  for (const OpenVolumeRecord* r = gVolumes; r != nullptr; r = r->next) {
    if (r == rec) {
      return true;
    }
  }
  return false;
}

void DevUnlink(const OpenVolumeRecord* rec) {
  for (OpenVolumeRecord** link = &gVolumes; *link != nullptr; link = &(*link)->next) {
    if (*link == rec) {
      *link = rec->next;
      return;
    }
  }
}

}  // namespace

CoreStatus DevOpen(DevIdentity identity, DevHandle* out) {
  if (out == nullptr) {
    return ERR_INVALID_PARAMETER;
  }
  *out = nullptr;
  const auto* name = static_cast<const char16_t*>(identity);
  if (!DevNameIsDrive(name)) {
    return ERR_UNUSABLE;
  }
  if (OpenVolumeRecord* shared = DevFindByName(name)) {
    shared->references += 1;
    *out = shared;
    return ERR_NONE;
  }
  auto* rec = static_cast<OpenVolumeRecord*>(VslMemAllocZero(sizeof(OpenVolumeRecord)));
  if (rec == nullptr) {
    return ERR_NO_MEMORY;
  }
  rec->handle = INVALID_HANDLE_VALUE;
  for (uint32_t i = 0; i < kDevNameMax && name[i] != 0; ++i) {
    rec->name[i] = name[i];
  }
  bool locked = false;
  const CoreStatus status = DevOpenDevice(rec, &locked);
  if (status != ERR_NONE) {
    if (locked) {
      DevControl(rec->handle, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0);
    }
    if (rec->handle != INVALID_HANDLE_VALUE) {
      gCalls.closeHandle(rec->handle);
    }
    VslMemFree(rec);
    return status;
  }
  rec->references = 1;
  rec->next = gVolumes;
  gVolumes = rec;
  *out = rec;
  return ERR_NONE;
}

CoreStatus DevClose(DevHandle dev) {
  OpenVolumeRecord* rec = DevRecord(dev);
  if (rec == nullptr || !DevOnList(rec)) {
    return ERR_BAD_HANDLE;
  }
  // Whoever closes has its writes made durable; when that fails the
  // reference stays, so nothing is lost that a later close could still save.
  if (!gCalls.flushFileBuffers(rec->handle)) {
    return ERR_DEVICE_WRITE;
  }
  rec->references -= 1;
  if (rec->references > 0) {
    return ERR_NONE;
  }
  DevUnlink(rec);
  DevControl(rec->handle, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0);
  DevControl(rec->handle, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0);
  gCalls.closeHandle(rec->handle);
  VslMemFree(rec);
  return ERR_NONE;
}

CoreStatus DevPrepareMount(DevHandle) { return ERR_NONE; }

CoreStatus DevGetGeometry(DevHandle dev, DevGeometry* out) {
  const OpenVolumeRecord* rec = DevRecord(dev);
  if (rec == nullptr || out == nullptr) {
    return ERR_INVALID_PARAMETER;
  }
  out->unitSize = rec->unitSize;
  out->unitCount = rec->unitCount;
  return ERR_NONE;
}

CoreStatus DevSetGeometry(DevHandle dev, DevGeometry geometry) {
  OpenVolumeRecord* rec = DevRecord(dev);
  if (rec == nullptr) {
    return ERR_INVALID_PARAMETER;
  }
  // A geometry read from a volume must not reach past the device: a crafted
  // one would otherwise send transfers beyond its end.
  if (geometry.unitSize == 0 ||
      uint64_t{geometry.unitSize} * geometry.unitCount > rec->deviceBytes) {
    return ERR_GEOMETRY;
  }
  rec->unitSize = geometry.unitSize;
  rec->unitCount = geometry.unitCount;
  return ERR_NONE;
}

CoreStatus DevRead(DevHandle dev, void* buffer, uint32_t first, uint32_t count) {
  if (buffer == nullptr && count != 0) {
    return ERR_DEVICE_READ;
  }
  return DevTransfer(DevRecord(dev), buffer, nullptr, first, count);
}

CoreStatus DevWrite(DevHandle dev, const void* buffer, uint32_t first, uint32_t count) {
  if (buffer == nullptr) {
    return count == 0 ? ERR_NONE : ERR_DEVICE_WRITE;
  }
  return DevTransfer(DevRecord(dev), nullptr, buffer, first, count);
}

CoreStatus DevQueryDiscard(DevHandle, uint32_t* drop) {
  if (drop != nullptr) {
    *drop = 0;
  }
  return ERR_NONE;
}

CoreStatus DevFlush(DevHandle dev) {
  const OpenVolumeRecord* rec = DevRecord(dev);
  if (rec == nullptr || !gCalls.flushFileBuffers(rec->handle)) {
    return ERR_DEVICE_WRITE;
  }
  return ERR_NONE;
}

const char16_t* DevMapName(const char16_t* name) { return name; }

OpenVolumeRecord* DevFindByName(const char16_t* name) {
  if (name == nullptr) {
    return nullptr;
  }
  for (OpenVolumeRecord* rec = gVolumes; rec != nullptr; rec = rec->next) {
    if (VslWideCompare(rec->name, name) == 0) {
      return rec;
    }
  }
  return nullptr;
}

CoreStatus DevVerify(DevHandle dev, void*, uint32_t first, uint32_t count) {
  OpenVolumeRecord* rec = DevRecord(dev);
  if (rec == nullptr || uint64_t{first} + count > rec->unitCount) {
    return ERR_DEVICE_READ;
  }
  if (rec->verifyProbed == 0) {
    rec->wholeDeviceVerified = DevVerifyRange(rec, 0, rec->unitCount) ? 1 : 0;
    rec->verifyProbed = 1;
  }
  if (rec->wholeDeviceVerified != 0) {
    return ERR_NONE;
  }
  return DevVerifyRange(rec, first, count) ? ERR_NONE : ERR_DEVICE_VERIFY;
}

CoreStatus DevGetHandle(DevHandle dev, HANDLE* out) {
  const OpenVolumeRecord* rec = DevRecord(dev);
  if (rec == nullptr || out == nullptr) {
    return ERR_INVALID_PARAMETER;
  }
  *out = rec->handle;
  return ERR_NONE;
}

BOOL DevIoControl(DevHandle dev, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                  LPDWORD returned) {
  const OpenVolumeRecord* rec = DevRecord(dev);
  if (rec == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  DWORD ignored = 0;
  return gCalls.deviceIoControl(rec->handle, code, in, inSize, out, outSize,
                                returned != nullptr ? returned : &ignored, nullptr);
}

CoreStatus DevFormatBegin(DevHandle) { return ERR_NONE; }

CoreStatus DevFormatEnd(DevHandle) { return ERR_NONE; }

void DevSetWin32Calls(const DevWin32Calls* calls) {
  gCalls = kRealCalls;
  if (calls == nullptr) {
    return;
  }
  // A member left null keeps the real call.
  const DevWin32Calls& c = *calls;
  gCalls.createFile = c.createFile != nullptr ? c.createFile : kRealCalls.createFile;
  gCalls.deviceIoControl =
      c.deviceIoControl != nullptr ? c.deviceIoControl : kRealCalls.deviceIoControl;
  gCalls.setFilePointer =
      c.setFilePointer != nullptr ? c.setFilePointer : kRealCalls.setFilePointer;
  gCalls.readFile = c.readFile != nullptr ? c.readFile : kRealCalls.readFile;
  gCalls.writeFile = c.writeFile != nullptr ? c.writeFile : kRealCalls.writeFile;
  gCalls.flushFileBuffers =
      c.flushFileBuffers != nullptr ? c.flushFileBuffers : kRealCalls.flushFileBuffers;
  gCalls.closeHandle = c.closeHandle != nullptr ? c.closeHandle : kRealCalls.closeHandle;
  gCalls.getLastError = c.getLastError != nullptr ? c.getLastError : kRealCalls.getLastError;
  gCalls.readKey = c.readKey != nullptr ? c.readKey : kRealCalls.readKey;
}
