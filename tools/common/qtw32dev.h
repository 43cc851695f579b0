// The console programs' block-device port: the Dev* layer over Win32 volume
// handles. A volume is named by its drive ("E:", a letter in either case and
// a colon; nothing else opens), opened as the raw device "\\.\E:", sized by
// the disk driver and locked for this program alone; when the lock fails the
// user may force a dismount (Y/N). Open volumes stay on one list, shared by
// name with a reference count, so a tool and the core it runs in process use
// the same record. Beyond the core's operations this header adds what the
// formatter needs (verify, the raw handle, the format brackets) and the seam
// through which tests put a scripted device behind the Win32 calls.
// State: the list of open records and the installed calls; the console
// programs are single-threaded and nothing here is locked.
#pragma once

#include <cstdint>

#include "core/qtdev.h"
#include "core/qtstatus.h"
#include "platform/win32/win32.h"

#if defined(_WIN32)
#include <winioctl.h>
#endif

// The longest name a record keeps (the tools accept device arguments of up
// to this many characters; only a drive name ever opens).
constexpr uint32_t kDevNameMax = 40;

// One open volume; zeroed when created. The two verify flags belong to
// DevVerify alone.
struct OpenVolumeRecord {
  HANDLE handle;
  PARTITION_INFORMATION partition;  // as the disk driver reported it
  DISK_GEOMETRY geometry;           // as the disk driver reported it
  char16_t name[kDevNameMax + 1];   // the name given to DevOpen, terminated
  int32_t references;
  uint32_t unitSize;  // bytes per unit, a power of two
  uint32_t unitCount;
  OpenVolumeRecord* next;  // the list, newest first
  uint32_t verifyProbed;
  uint32_t wholeDeviceVerified;
  uint64_t deviceBytes;  // the real length: no transfer passes it
};

// ---- Beyond the core's operations ------------------------------------------
// (DevOpen, DevClose, DevPrepareMount, DevGetGeometry, DevSetGeometry, DevRead,
// DevWrite, DevQueryDiscard and DevFlush are declared in core/qtdev.h; the
// identity DevOpen takes is a const char16_t* drive name, the handle it gives
// an OpenVolumeRecord*.)

// The device name for a tool's device argument: the argument itself (a
// drive argument already is a device name). Null stays null.
const char16_t* DevMapName(const char16_t* name);

// The open record whose name equals name exactly (every unit, case
// sensitive), or null.
OpenVolumeRecord* DevFindByName(const char16_t* name);

// Verifies count units from unit first. The first call on a record checks
// the whole device in pieces of at most 0xFFFFFFFF bytes; when all of it
// verifies, this and every later call answer 0 at once, otherwise every call
// verifies its own range. The buffer is not used. Returns 0, 46 when the
// range does not verify, 45 for a range beyond the unit count.
CoreStatus DevVerify(DevHandle dev, void* buffer, uint32_t first, uint32_t count);

// The Win32 handle of an open record (for device-control requests of the
// program's own, such as setting the partition type). Returns 0, or 77 for
// a null record or out.
CoreStatus DevGetHandle(DevHandle dev, HANDLE* out);

// Sends a device-control request on the handle of an open record through the
// installed calls (so a scripted device sees it too). TRUE on success; the
// last error is the device's on failure.
BOOL DevIoControl(DevHandle dev, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                  LPDWORD returned);

// The brackets around a format; nothing to do on this port. Return 0.
CoreStatus DevFormatBegin(DevHandle dev);
CoreStatus DevFormatEnd(DevHandle dev);

// ---- The Win32 calls behind the port ------------------------------------------

// The Win32 calls the port makes, with their Win32 meaning; a null member
// keeps the real call. readKey reads one key without echo and gives -1 when
// no key can come (no keyboard, input ended or failed).
struct DevWin32Calls {
  HANDLE (*createFile)
  (LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
   DWORD flags, HANDLE templateFile);
  BOOL (*deviceIoControl)
  (HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned,
   LPOVERLAPPED overlapped);
  DWORD (*setFilePointer)(HANDLE file, LONG low, LPLONG high, DWORD method);
  BOOL (*readFile)(HANDLE file, LPVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped);
  BOOL (*writeFile)(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped);
  BOOL (*flushFileBuffers)(HANDLE file);
  BOOL (*closeHandle)(HANDLE object);
  DWORD (*getLastError)();
  int (*readKey)();
};

// Installs calls (copied); null restores every real call. Only while no
// record is open.
void DevSetWin32Calls(const DevWin32Calls* calls);
