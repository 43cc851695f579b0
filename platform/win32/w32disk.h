// Files, raw volumes and their control requests in the Win32 stand-in (not
// for Windows targets; included by platform/win32/win32.h). The only files it
// opens are drive names "\\.\X:", each resolved by lookup in the drive
// mapping (platform/win32/w32drive.h) to an image file or a block device;
// nothing else is reachable, and no host path is ever built from the name.
//
// What a volume handle does on the host:
// - reads and writes go to pread/pwrite at the handle's 64-bit position and
//   never pass the device's real length (an image file never grows);
// - the drive geometry reports the block device's logical sector (an image:
//   the drive table's sector=, else 512), the partition information its
//   length in bytes;
// - verify reads the range in bounded chunks (block devices: around the
//   page cache);
// - lock is an exclusive flock of the device node (block devices: also an
//   exclusive open, which the host kernel refuses while the device is
//   mounted or claimed); unlock undoes it;
// - dismount never unmounts anything: it fails while something else holds
//   the device and otherwise succeeds without doing anything;
// - setting the partition type is not supported (a partition table is never
//   rewritten);
// - FlushFileBuffers is fdatasync.
// A handle is a live entry of the stand-in's handle table; its own calls are
// serialised by a mutex inside it.
#pragma once

#include <cstdint>

// ---- Types --------------------------------------------------------------

using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using BOOLEAN = BYTE;

// Aligned as on Windows, so the records below keep their Win32 sizes on every
// host.
union alignas(8) LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};

// Asynchronous transfers are not offered; every OVERLAPPED argument must be
// null.
struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;

// ---- Errors of files and devices ------------------------------------------

constexpr DWORD NO_ERROR = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_WRITE_PROTECT = 19;
constexpr DWORD ERROR_CRC = 23;
constexpr DWORD ERROR_SECTOR_NOT_FOUND = 27;
constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_READ_FAULT = 30;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_LOCK_VIOLATION = 33;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
constexpr DWORD ERROR_NOT_LOCKED = 158;
constexpr DWORD ERROR_BUSY = 170;
constexpr DWORD ERROR_IO_DEVICE = 1117;

// ---- Opening ------------------------------------------------------------

constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD FILE_SHARE_READ = 0x00000001;
constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
constexpr DWORD OPEN_EXISTING = 3;

// Opens the volume of a drive, path "\\.\X:" (X a letter in either case),
// for GENERIC_READ, optionally with GENERIC_WRITE; the disposition must be
// OPEN_EXISTING (nothing is ever created). The drive's mapping must name a
// regular file or a block device. When write access is refused by the host
// (read-only medium or no permission) the volume opens for reading and every
// write fails with ERROR_WRITE_PROTECT. Any other path, an unmapped drive or
// an unusable target gives INVALID_HANDLE_VALUE with the last error set; for
// a drive name a one-line hint goes to standard error (never to stdout).
HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE templateFile);

// ---- Transfers ----------------------------------------------------------

constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;

// Moves the handle's position: distance is low with *high as its upper
// 32 bits (high null: low alone, signed), from the start, the current
// position or the end. Returns the new position's low 32 bits (and its
// upper half in *high) with the last error NO_ERROR, or
// INVALID_SET_FILE_POINTER with ERROR_NEGATIVE_SEEK (position unchanged).
DWORD SetFilePointer(HANDLE file, LONG low, LPLONG high, DWORD method);
// Reads size bytes at the position into buffer and advances it by what was
// read; *done gets the count. Only the part before the device's end is read
// (a read at the end gives TRUE with 0). FALSE on a host error or a test
// fault (ERROR_CRC); *done then holds what was read before it.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped);
// Writes size bytes at the position. A range that passes the device's end
// writes nothing and gives FALSE (ERROR_SECTOR_NOT_FOUND); a read-only
// volume gives ERROR_WRITE_PROTECT. *done gets the bytes written.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped);
// Makes everything written through any handle of the device durable
// (fdatasync). FALSE with the host's error mapped when it fails.
BOOL FlushFileBuffers(HANDLE file);

// ---- Device control -----------------------------------------------------

constexpr DWORD IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x00070000;
constexpr DWORD IOCTL_DISK_VERIFY = 0x00070014;
constexpr DWORD IOCTL_DISK_GET_PARTITION_INFO = 0x00074004;
constexpr DWORD IOCTL_DISK_SET_PARTITION_INFO = 0x0007C008;
constexpr DWORD FSCTL_LOCK_VOLUME = 0x00090018;
constexpr DWORD FSCTL_UNLOCK_VOLUME = 0x0009001C;
constexpr DWORD FSCTL_DISMOUNT_VOLUME = 0x00090020;

// Only the kind every mapped volume reports.
enum MEDIA_TYPE : int32_t {
  FixedMedia = 12,
};

struct DISK_GEOMETRY {
  LARGE_INTEGER Cylinders;
  MEDIA_TYPE MediaType;
  DWORD TracksPerCylinder;
  DWORD SectorsPerTrack;
  DWORD BytesPerSector;
};

struct PARTITION_INFORMATION {
  LARGE_INTEGER StartingOffset;
  LARGE_INTEGER PartitionLength;
  DWORD HiddenSectors;
  DWORD PartitionNumber;
  BYTE PartitionType;
  BOOLEAN BootIndicator;
  BOOLEAN RecognizedPartition;
  BOOLEAN RewritePartition;
};

struct VERIFY_INFORMATION {
  LARGE_INTEGER StartingOffset;
  DWORD Length;
};

struct SET_PARTITION_INFORMATION {
  BYTE PartitionType;
};

// The control requests above, on a volume handle; *returned gets the bytes
// of output. An output or input record smaller than its type gives
// ERROR_INSUFFICIENT_BUFFER or ERROR_INVALID_PARAMETER; an unknown code
// ERROR_INVALID_FUNCTION. Geometry: the sector size, 255 heads of 63 sectors
// and the cylinders that fit. Verify: FALSE (ERROR_CRC, or the host's read
// error) when any byte of [StartingOffset, StartingOffset + Length) cannot be
// read, or the range passes the end (ERROR_SECTOR_NOT_FOUND). Lock: FALSE
// (ERROR_ACCESS_DENIED) while another handle or the host holds the device.
// Dismount: FALSE (ERROR_ACCESS_DENIED) while something else holds it, TRUE
// otherwise, and nothing is unmounted. Unlock: ERROR_NOT_LOCKED when the
// handle holds no lock. Set-partition: ERROR_NOT_SUPPORTED.
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD returned, LPOVERLAPPED overlapped);
