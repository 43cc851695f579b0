// sysrecord: the sys tool run as qntsys2 runs it, over the Win32 block-device
// port, with every device write and flush recorded in order, so that the
// power-cut test can rebuild the medium as any cut would leave it.
//
//   sysrecord LOG devname -i:loader -s:bootcode [options]
//
// LOG receives one record per call: "W", the u64 byte offset, the u32 byte
// count and the bytes (little-endian numbers); or "F" and one byte, 1 when
// the flush succeeded. Exits with the tool's status (2 when LOG cannot be
// written).
#include <cstdint>
#include <cstdio>

#include "platform/win32/win32.h"
#include "tools/common/qtw32dev.h"
#include "tools/sys/qtsysmain.h"

namespace {

FILE* gLog = nullptr;
bool gLogFailed = false;

void RecordBytes(const void* bytes, size_t size) {
  if (fwrite(bytes, 1, size, gLog) != size) {
    gLogFailed = true;
  }
}

void RecordNumber(uint64_t value, uint32_t width) {
  uint8_t bytes[8];
  for (uint32_t i = 0; i < width; ++i) {
    bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  }
  RecordBytes(bytes, width);
}

BOOL RecordWrite(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped) {
  LONG high = 0;
  const DWORD low = SetFilePointer(file, 0, &high, FILE_CURRENT);
  const uint64_t offset = (static_cast<uint64_t>(static_cast<DWORD>(high)) << 32) | low;
  RecordBytes("W", 1);
  RecordNumber(offset, 8);
  RecordNumber(size, 4);
  RecordBytes(buffer, size);
  return WriteFile(file, buffer, size, done, overlapped);
}

BOOL RecordFlush(HANDLE file) {
  const BOOL ok = FlushFileBuffers(file);
  RecordBytes("F", 1);
  RecordNumber(ok ? 1 : 0, 1);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (gLog = fopen(argv[1], "wb")) == nullptr) {
    return 2;
  }
  DevWin32Calls calls{};
  calls.writeFile = RecordWrite;
  calls.flushFileBuffers = RecordFlush;
  DevSetWin32Calls(&calls);
  // The tool sees its own name and the arguments after LOG.
  argv[1] = argv[0];
  const CoreStatus status = SysMain(argc - 1, argv + 1);
  if (fclose(gLog) != 0 || gLogFailed) {
    return 2;
  }
  return static_cast<int>(status);
}
