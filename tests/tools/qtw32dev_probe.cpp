// A second program on a volume: opens the drive named by its argument through
// the block-device port, closes it again, and exits with the open's status.
#include <cstdint>

#include "tools/common/qtw32dev.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    return 2;
  }
  char16_t name[kDevNameMax + 1] = {};
  for (uint32_t i = 0; i < kDevNameMax && argv[1][i] != '\0'; ++i) {
    name[i] = static_cast<unsigned char>(argv[1][i]);
  }
  DevHandle dev = nullptr;
  const CoreStatus status = DevOpen(name, &dev);
  if (status == ERR_NONE) {
    DevClose(dev);
  }
  return static_cast<int>(status);
}
