// Boot image installation (see qtsysimg.h).
#include "tools/sys/qtsysimg.h"

#include "common/vslprint.h"
#include "tools/sys/qthostio.h"

namespace {

// The largest loader the tool measures: a 32-bit size.
constexpr uint64_t kSysLargestHostFile = 0xFFFFFFFFu;

}  // namespace

CoreStatus SysHostFileSize(const char16_t* path, uint32_t* size) {
  char narrow[kHostPathBytes];
  HostFileInfo info{};
  if (!HostPathFromWide(path, narrow) || HostStat(narrow, &info) != 0 ||
      (info.attributes & HOST_ATTR_DIRECTORY) != 0 || info.size > kSysLargestHostFile) {
    VslPrintf("Unable to open %W\n", path);
    return ERR_BAD_PATH;
  }
  *size = static_cast<uint32_t>(info.size);
  return ERR_NONE;
}
