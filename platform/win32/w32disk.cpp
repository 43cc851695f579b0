// Files and raw volumes of the Win32 stand-in, over POSIX descriptors: the
// volume of a mapped drive, its transfers, geometry, verify, lock, dismount
// and flush.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/win32/w32drive.h"
#include "platform/win32/w32handle.h"

static_assert(sizeof(off_t) == 8, "volume offsets need a 64-bit off_t");
static_assert(sizeof(DISK_GEOMETRY) == 24, "DISK_GEOMETRY keeps its Win32 size");
static_assert(sizeof(PARTITION_INFORMATION) == 32, "PARTITION_INFORMATION keeps its Win32 size");
static_assert(sizeof(VERIFY_INFORMATION) == 16, "VERIFY_INFORMATION keeps its Win32 size");

namespace {

// The largest piece of one pread/pwrite, and of one verify read.
constexpr uint64_t kTransferPiece = uint64_t{1} << 30;
constexpr uint64_t kVerifyChunk = uint64_t{1} << 20;
// Buffers for reads around the page cache are aligned to this (or to a
// larger sector).
constexpr uint64_t kDirectAlign = 4096;

constexpr DWORD kHeads = 255;
constexpr DWORD kSectorsPerTrack = 63;
constexpr uint32_t kDefaultSector = 512;

struct W32File : W32Object {
  std::mutex mutex;  // serialises the calls on this handle
  int fd = -1;
  int exclusiveFd = -1;  // held while a block device is locked
  int directFd = -1;     // block devices: verify reads around the page cache
  bool writable = false;
  bool blockDevice = false;
  bool locked = false;
  uint64_t length = 0;  // the real length in bytes
  uint32_t sectorSize = kDefaultSector;
  uint64_t position = 0;
  std::vector<uint64_t> bad;  // test faults: sectors that cannot be read
};

void W32DiskCloseFd(int* fd) {
  if (*fd >= 0) {
    close(*fd);
    *fd = -1;
  }
}

BOOL W32FileClose(W32Object* object) {
  auto* file = static_cast<W32File*>(object);
  W32DiskCloseFd(&file->directFd);
  W32DiskCloseFd(&file->exclusiveFd);
  W32DiskCloseFd(&file->fd);
  delete file;
  return TRUE;
}

DWORD W32DiskError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    case EBUSY:
      return ERROR_BUSY;
    case EWOULDBLOCK:
      return ERROR_LOCK_VIOLATION;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return ERROR_DISK_FULL;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case EIO:
      return ERROR_IO_DEVICE;
    default:
      return ERROR_GEN_FAILURE;
  }
}

BOOL W32DiskFail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The letter of a drive path "\\.\X:", or 0.
char W32DiskDriveLetter(LPCWSTR path) {
  if (path == nullptr || path[0] != u'\\' || path[1] != u'\\' || path[2] != u'.' ||
      path[3] != u'\\') {
    return 0;
  }
  const char16_t c = path[4];
  const bool letter = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
  if (!letter || path[5] != u':' || path[6] != 0) {
    return 0;
  }
  return static_cast<char>(c);
}

void W32DiskHint(const std::string& line) { fprintf(stderr, "%s\n", line.c_str()); }

void W32DiskNotADevice(char letter, const std::string& path) {
  W32DiskHint(std::string(1, letter) + ": maps to " + path +
              ", which is not an image file or a block device");
  SetLastError(ERROR_ACCESS_DENIED);
}

// Opens the same device as file->fd again, with other flags: through the
// descriptor itself where /proc shows it, so a path that has been replaced
// meanwhile is never followed.
int W32DiskReopen(const W32File* file, int flags) {
  const std::string self = "/proc/self/fd/" + std::to_string(file->fd);
  const int fd = open(self.c_str(), flags | O_CLOEXEC | O_NOCTTY);
  return fd;
}

// Whether a loop device of the host is backed by this image file: the host
// may have it mounted, and a flock cannot see that.
bool W32DiskLoopBacked(const W32File* file) {
  struct stat own {};
  if (fstat(file->fd, &own) != 0) {
    return false;
  }
  DIR* dir = opendir("/sys/block");
  if (dir == nullptr) {
    return false;
  }
  bool backed = false;
  while (const dirent* entry = readdir(dir)) {
    if (strncmp(entry->d_name, "loop", 4) != 0) {
      continue;
    }
    const std::string name = std::string("/sys/block/") + entry->d_name + "/loop/backing_file";
    FILE* f = fopen(name.c_str(), "re");
    if (f == nullptr) {
      continue;
    }
    char backing[4096] = {};
    const bool read = fgets(backing, sizeof backing, f) != nullptr;
    fclose(f);
    if (!read) {
      continue;
    }
    backing[strcspn(backing, "\n")] = '\0';
    struct stat other {};
    if (stat(backing, &other) == 0 && other.st_dev == own.st_dev && other.st_ino == own.st_ino) {
      backed = true;
      break;
    }
  }
  closedir(dir);
  return backed;
}

// Takes the device for this handle alone: the flock, and for a block device
// the host's exclusive open. Returns 0, or the Win32 error with nothing held.
DWORD W32DiskClaim(W32File* file) {
  if (flock(file->fd, LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? ERROR_ACCESS_DENIED : W32DiskError(errno);
  }
  if (file->blockDevice) {
    file->exclusiveFd = W32DiskReopen(file, (file->writable ? O_RDWR : O_RDONLY) | O_EXCL);
    if (file->exclusiveFd < 0) {
      const int error = errno;
      flock(file->fd, LOCK_UN);
      return error == EBUSY ? ERROR_ACCESS_DENIED : W32DiskError(error);
    }
  } else if (W32DiskLoopBacked(file)) {
    flock(file->fd, LOCK_UN);
    return ERROR_ACCESS_DENIED;
  }
  return 0;
}

void W32DiskRelease(W32File* file) {
  W32DiskCloseFd(&file->exclusiveFd);
  flock(file->fd, LOCK_UN);
}

// Reads or writes exactly size bytes at offset, looping over partial
// transfers and interruptions. Returns the bytes moved; fewer than size
// means the device ended (*error 0) or failed (*error the errno).
template <bool kWrite, typename Buffer>
uint64_t W32DiskTransfer(int fd, Buffer* buffer, uint64_t size, uint64_t offset, int* error) {
  *error = 0;
  uint64_t done = 0;
  while (done < size) {
    const size_t piece = static_cast<size_t>(std::min(size - done, kTransferPiece));
    const off_t at = static_cast<off_t>(offset + done);
    ssize_t n = 0;
    if constexpr (kWrite) {
      n = pwrite(fd, static_cast<const uint8_t*>(buffer) + done, piece, at);
    } else {
      n = pread(fd, static_cast<uint8_t*>(buffer) + done, piece, at);
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      *error = errno;
      break;
    }
    if (n == 0) {
      // A write that moves nothing will not move anything on a retry.
      *error = kWrite ? ENOSPC : 0;
      break;
    }
    done += static_cast<uint64_t>(n);
  }
  return done;
}

// Whether [offset, offset + size) touches a fault sector.
bool W32DiskHitsBad(const W32File* file, uint64_t offset, uint64_t size) {
  if (file->bad.empty() || size == 0) {
    return false;
  }
  const uint64_t first = offset / file->sectorSize;
  const uint64_t last = (offset + size - 1) / file->sectorSize;
  const auto it = std::lower_bound(file->bad.begin(), file->bad.end(), first);
  return it != file->bad.end() && *it <= last;
}

bool W32DiskInRange(const W32File* file, uint64_t offset, uint64_t size) {
  return offset <= file->length && size <= file->length - offset;
}

// The descriptor and buffer alignment for verify reads of this range: around
// the page cache on a block device when the range allows it, so the medium
// itself is read.
int W32DiskVerifyFd(W32File* file, uint64_t offset, uint64_t size, uint64_t* align) {
  *align = kDirectAlign;
  const uint32_t sector = file->sectorSize;
  const bool aligned = file->blockDevice && sector != 0 && (sector & (sector - 1)) == 0 &&
                       sector <= kVerifyChunk && offset % sector == 0 && size % sector == 0;
  if (!aligned) {
    return file->fd;
  }
  if (file->directFd < 0) {
    file->directFd = W32DiskReopen(file, O_RDONLY | O_DIRECT);
  }
  if (file->directFd < 0) {
    return file->fd;
  }
  *align = std::max<uint64_t>(kDirectAlign, sector);
  return file->directFd;
}

BOOL W32DiskVerify(W32File* file, const VERIFY_INFORMATION& info) {
  if (info.StartingOffset.QuadPart < 0) {
    return W32DiskFail(ERROR_INVALID_PARAMETER);
  }
  const uint64_t offset = static_cast<uint64_t>(info.StartingOffset.QuadPart);
  const uint64_t size = info.Length;
  if (!W32DiskInRange(file, offset, size)) {
    return W32DiskFail(ERROR_SECTOR_NOT_FOUND);
  }
  if (W32DiskHitsBad(file, offset, size)) {
    return W32DiskFail(ERROR_CRC);
  }
  if (size == 0) {
    return TRUE;
  }
  uint64_t align = kDirectAlign;
  const int fd = W32DiskVerifyFd(file, offset, size, &align);
  // Never more than one chunk of scratch, however long the range.
  const uint64_t chunk = std::min(kVerifyChunk, (size + align - 1) / align * align);
  void* scratch = aligned_alloc(static_cast<size_t>(align), static_cast<size_t>(chunk));
  if (scratch == nullptr) {
    return W32DiskFail(ERROR_NOT_ENOUGH_MEMORY);
  }
  DWORD failure = 0;
  for (uint64_t done = 0; done < size && failure == 0;) {
    const uint64_t piece = std::min(chunk, size - done);
    int error = 0;
    if (W32DiskTransfer<false>(fd, scratch, piece, offset + done, &error) != piece) {
      failure = error == 0 ? ERROR_SECTOR_NOT_FOUND : ERROR_CRC;
    }
    done += piece;
  }
  free(scratch);
  return failure == 0 ? TRUE : W32DiskFail(failure);
}

BOOL W32DiskLock(W32File* file) {
  if (file->locked) {
    return TRUE;
  }
  const DWORD error = W32DiskClaim(file);
  if (error != 0) {
    return W32DiskFail(error);
  }
  file->locked = true;
  return TRUE;
}

BOOL W32DiskUnlock(W32File* file) {
  if (!file->locked) {
    return W32DiskFail(ERROR_NOT_LOCKED);
  }
  W32DiskRelease(file);
  file->locked = false;
  return TRUE;
}

// Nothing is ever unmounted. The answer says whether this handle could have
// the device to itself: always when it holds the lock, otherwise when a
// claim would succeed now (the claim is given back at once).
BOOL W32DiskDismount(W32File* file) {
  if (file->locked) {
    return TRUE;
  }
  const DWORD error = W32DiskClaim(file);
  if (error != 0) {
    return W32DiskFail(error);
  }
  W32DiskRelease(file);
  return TRUE;
}

void W32DiskGeometry(const W32File* file, DISK_GEOMETRY* out) {
  *out = DISK_GEOMETRY{};
  const uint64_t cylinder = uint64_t{kHeads} * kSectorsPerTrack * file->sectorSize;
  out->Cylinders.QuadPart = static_cast<LONGLONG>(file->length / cylinder);
  out->MediaType = FixedMedia;
  out->TracksPerCylinder = kHeads;
  out->SectorsPerTrack = kSectorsPerTrack;
  out->BytesPerSector = file->sectorSize;
}

void W32DiskPartition(const W32File* file, PARTITION_INFORMATION* out) {
  *out = PARTITION_INFORMATION{};
  out->PartitionLength.QuadPart = static_cast<LONGLONG>(file->length);
}

// Fills in what the host tells about the opened descriptor. False (with the
// last error) for anything but a regular file or a block device.
bool W32DiskDescribe(W32File* file, const W32DriveEntry& entry, char letter) {
  struct stat st {};
  if (fstat(file->fd, &st) != 0) {
    SetLastError(W32DiskError(errno));
    return false;
  }
  if (S_ISREG(st.st_mode)) {
    file->length = static_cast<uint64_t>(st.st_size);
    file->sectorSize = entry.sectorSize != 0 ? entry.sectorSize : kDefaultSector;
  } else if (S_ISBLK(st.st_mode)) {
    uint64_t bytes = 0;
    int sector = 0;
    if (ioctl(file->fd, BLKGETSIZE64, &bytes) != 0 || ioctl(file->fd, BLKSSZGET, &sector) != 0 ||
        sector <= 0) {
      W32DiskHint(std::string(1, letter) + ": cannot read the size of " + entry.path + ": " +
                  strerror(errno));
      SetLastError(ERROR_GEN_FAILURE);
      return false;
    }
    file->blockDevice = true;
    file->length = bytes;
    file->sectorSize = static_cast<uint32_t>(sector);
  } else {
    W32DiskNotADevice(letter, entry.path);
    return false;
  }
  file->bad = entry.bad;
  // Transfers wait for the device from here on.
  const int flags = fcntl(file->fd, F_GETFL);
  if (flags < 0 || fcntl(file->fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    SetLastError(W32DiskError(errno));
    return false;
  }
  return true;
}

W32File* W32DiskFind(HANDLE handle) {
  return static_cast<W32File*>(W32HandleFind(handle, W32_KIND_FILE));
}

// The file of a ReadFile or WriteFile, once its arguments are known to be
// usable; null with the last error set otherwise. *done starts at 0.
W32File* W32DiskTransferFile(HANDLE handle, const void* buffer, DWORD size, LPDWORD done,
                             LPOVERLAPPED overlapped) {
  if (done != nullptr) {
    *done = 0;
  }
  W32File* file = W32DiskFind(handle);
  if (file != nullptr && (overlapped != nullptr || (buffer == nullptr && size != 0))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return file;
}

// Ends a transfer of moved bytes from start: the position follows what
// moved, *done tells it, and a host error fails the call.
BOOL W32DiskMoved(W32File* file, uint64_t start, uint64_t moved, int error, LPDWORD done) {
  file->position = start + moved;
  if (done != nullptr) {
    *done = static_cast<DWORD>(moved);
  }
  return error == 0 ? TRUE : W32DiskFail(W32DiskError(error));
}

}  // namespace

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition,
                   DWORD, HANDLE) {
  const char given = W32DiskDriveLetter(path);
  if (given == 0) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  if (disposition != OPEN_EXISTING || (access & GENERIC_READ) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const char letter = static_cast<char>(given >= 'a' ? given - 'a' + 'A' : given);
  W32DriveEntry entry;
  std::string problem;
  if (W32DriveResolve(letter, &entry, &problem) != W32DriveStatus::Found) {
    W32DiskHint(problem);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Directories, FIFOs and character devices are refused before they are
  // opened (opening some devices acts on them); the type is checked again on
  // the opened descriptor.
  struct stat named {};
  if (stat(entry.path.c_str(), &named) == 0 && !S_ISREG(named.st_mode) && !S_ISBLK(named.st_mode)) {
    W32DiskNotADevice(letter, entry.path);
    return INVALID_HANDLE_VALUE;
  }
  // Never created, never a controlling terminal, and the open itself never
  // waits (a FIFO is refused below instead of blocking here).
  const int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  const bool wantWrite = (access & GENERIC_WRITE) != 0;
  int fd = open(entry.path.c_str(), (wantWrite ? O_RDWR : O_RDONLY) | flags);
  bool writable = wantWrite;
  if (fd < 0 && wantWrite && (errno == EROFS || errno == EACCES)) {
    fd = open(entry.path.c_str(), O_RDONLY | flags);
    writable = false;
  }
  if (fd < 0) {
    const int error = errno;
    W32DiskHint(std::string(1, letter) + ": cannot open " + entry.path + ": " + strerror(error));
    SetLastError(W32DiskError(error));
    return INVALID_HANDLE_VALUE;
  }
  auto* file = new (std::nothrow) W32File;
  if (file == nullptr) {
    close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  file->kind = W32_KIND_FILE;
  file->close = W32FileClose;
  file->fd = fd;
  file->writable = writable;
  if (!W32DiskDescribe(file, entry, letter)) {
    const DWORD error = GetLastError();
    W32FileClose(file);
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  return W32HandleOpen(file);
}

DWORD SetFilePointer(HANDLE handle, LONG low, LPLONG high, DWORD method) {
  W32File* file = W32DiskFind(handle);
  if (file == nullptr) {
    return INVALID_SET_FILE_POINTER;
  }
  std::lock_guard<std::mutex> guard(file->mutex);
  int64_t distance = low;
  if (high != nullptr) {
    const uint64_t bits =
        (static_cast<uint64_t>(static_cast<uint32_t>(*high)) << 32) | static_cast<uint32_t>(low);
    distance = static_cast<int64_t>(bits);
  }
  int64_t base = 0;
  if (method == FILE_CURRENT) {
    base = static_cast<int64_t>(file->position);
  } else if (method == FILE_END) {
    base = static_cast<int64_t>(file->length);
  } else if (method != FILE_BEGIN) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  int64_t target = 0;
  if (__builtin_add_overflow(base, distance, &target) || target < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return INVALID_SET_FILE_POINTER;
  }
  if (high == nullptr && target > static_cast<int64_t>(UINT32_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  file->position = static_cast<uint64_t>(target);
  if (high != nullptr) {
    *high = static_cast<LONG>(static_cast<uint64_t>(target) >> 32);
  }
  SetLastError(NO_ERROR);
  return static_cast<DWORD>(static_cast<uint64_t>(target));
}

BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped) {
  W32File* file = W32DiskTransferFile(handle, buffer, size, done, overlapped);
  if (file == nullptr) {
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(file->mutex);
  const uint64_t start = file->position;
  const uint64_t left = start >= file->length ? 0 : file->length - start;
  const uint64_t want = std::min<uint64_t>(size, left);
  if (W32DiskHitsBad(file, start, want)) {
    return W32DiskFail(ERROR_CRC);
  }
  int error = 0;
  const uint64_t moved = W32DiskTransfer<false>(file->fd, buffer, want, start, &error);
  return W32DiskMoved(file, start, moved, error, done);
}

BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped) {
  W32File* file = W32DiskTransferFile(handle, buffer, size, done, overlapped);
  if (file == nullptr) {
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(file->mutex);
  if (!file->writable) {
    return W32DiskFail(ERROR_WRITE_PROTECT);
  }
  const uint64_t start = file->position;
  // Checked before anything moves, so an image file never grows.
  if (!W32DiskInRange(file, start, size)) {
    return W32DiskFail(ERROR_SECTOR_NOT_FOUND);
  }
  int error = 0;
  const uint64_t moved = W32DiskTransfer<true>(file->fd, buffer, size, start, &error);
  return W32DiskMoved(file, start, moved, error, done);
}

BOOL FlushFileBuffers(HANDLE handle) {
  W32File* file = W32DiskFind(handle);
  if (file == nullptr) {
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(file->mutex);
  int result = 0;
  do {
    result = fdatasync(file->fd);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? TRUE : W32DiskFail(W32DiskError(errno));
}

BOOL DeviceIoControl(HANDLE handle, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD returned, LPOVERLAPPED overlapped) {
  if (returned != nullptr) {
    *returned = 0;
  }
  W32File* file = W32DiskFind(handle);
  if (file == nullptr) {
    return FALSE;
  }
  if (overlapped != nullptr) {
    return W32DiskFail(ERROR_INVALID_PARAMETER);
  }
  std::lock_guard<std::mutex> guard(file->mutex);
  switch (code) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY:
      if (out == nullptr || outSize < sizeof(DISK_GEOMETRY)) {
        return W32DiskFail(ERROR_INSUFFICIENT_BUFFER);
      }
      W32DiskGeometry(file, static_cast<DISK_GEOMETRY*>(out));
      if (returned != nullptr) {
        *returned = sizeof(DISK_GEOMETRY);
      }
      return TRUE;
    case IOCTL_DISK_GET_PARTITION_INFO:
      if (out == nullptr || outSize < sizeof(PARTITION_INFORMATION)) {
        return W32DiskFail(ERROR_INSUFFICIENT_BUFFER);
      }
      W32DiskPartition(file, static_cast<PARTITION_INFORMATION*>(out));
      if (returned != nullptr) {
        *returned = sizeof(PARTITION_INFORMATION);
      }
      return TRUE;
    case IOCTL_DISK_VERIFY:
      if (in == nullptr || inSize < sizeof(VERIFY_INFORMATION)) {
        return W32DiskFail(ERROR_INVALID_PARAMETER);
      }
      return W32DiskVerify(file, *static_cast<const VERIFY_INFORMATION*>(in));
    case IOCTL_DISK_SET_PARTITION_INFO:
      if (in == nullptr || inSize < sizeof(SET_PARTITION_INFORMATION)) {
        return W32DiskFail(ERROR_INVALID_PARAMETER);
      }
      // A partition table is never rewritten from here.
      return W32DiskFail(ERROR_NOT_SUPPORTED);
    case FSCTL_LOCK_VOLUME:
      return W32DiskLock(file);
    case FSCTL_UNLOCK_VOLUME:
      return W32DiskUnlock(file);
    case FSCTL_DISMOUNT_VOLUME:
      return W32DiskDismount(file);
    default:
      return W32DiskFail(ERROR_INVALID_FUNCTION);
  }
}
