// The image-file device of the core's benchmarks: the console programs' own
// port (the Win32 volume calls over a host file), with drive E: mapped to a
// sparse image in QT_BENCH_DIR (else /tmp), formatted by the formatter as
// qntfmt does it. The bytes written are counted by a WriteFile installed
// behind the port, which passes every call on to the real one.
#define _FILE_OFFSET_BITS 64

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "bench/benchdev.h"
#include "tools/common/qtw32dev.h"
#include "tools/format/qtfmt.h"
#include "tools/format/qtfmtmain.h"

namespace {

uint64_t gWritten = 0;
uint64_t gWriteCalls = 0;
std::string gPath;

BOOL BenchCountingWriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped) {
  const BOOL ok = WriteFile(file, buffer, size, done, overlapped);
  if (ok) {
    gWritten += *done;
    ++gWriteCalls;
  }
  return ok;
}

// A sparse file of bytes bytes at path, made anew.
bool BenchMakeImage(const std::string& path, uint64_t bytes) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  const bool made = fd >= 0 && ftruncate(fd, 0) == 0 && ftruncate(fd, static_cast<off_t>(bytes)) == 0;
  if (fd >= 0) {
    close(fd);
  }
  return made;
}

}  // namespace

const char* BenchDeviceName() { return "image file"; }

bool BenchDeviceFormat(uint64_t bytes, uint32_t blockSize) {
  BenchDeviceDrop();
  const char* dir = getenv("QT_BENCH_DIR");
  gPath = std::string(dir != nullptr ? dir : "/tmp") + "/qtcore-bench.img";
  if (!BenchMakeImage(gPath, bytes)) {
    return false;
  }
  setenv("QUINTARA_DRIVE_E", gPath.c_str(), 1);
  DevWin32Calls calls{};
  calls.writeFile = BenchCountingWriteFile;
  DevSetWin32Calls(&calls);
  const CoreStatus st = qtFormat(&kConsoleDeviceOps, u"qntfmt.exe", u"E:", blockSize, 0, 1, 0, 0, nullptr);
  gWritten = 0;
  gWriteCalls = 0;
  return st == ERR_NONE;
}

DevIdentity BenchDeviceIdentity() { return u"E:"; }

uint64_t BenchDeviceBytesWritten() { return gWritten; }
uint64_t BenchDeviceWriteCalls() { return gWriteCalls; }

void BenchDeviceDrop() {
  if (!gPath.empty()) {
    unlink(gPath.c_str());
    gPath.clear();
  }
}
