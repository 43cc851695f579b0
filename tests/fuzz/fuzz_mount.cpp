// Fuzz target: a freshly built small volume, changed by the input, is opened,
// mounted, walked through the entry points (its requests and statistics,
// the root's listing, a create, write, rename and delete, a commit) and
// unmounted. Whatever the image holds, every step must end with a status:
// no crash, no assertion, no sanitizer report, no call that does not end.
//
// Input: byte 0 holds flags (0x1 reseal the master record, 0x2 reseal both
// metaroots after the patches, 0x4 blocks of 4096 bytes instead of 512),
// byte 1 the block count above 100, then patches of {u8 block, u16 offset
// (little-endian), u8 length, that many bytes}, each landing inside the
// image (block and offset taken modulo the volume's).
#include <cstdint>

#include "core/qtdisk.h"
#include "tests/fuzz/fuzzwalk.h"
#include "tests/support/testos.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in{data, size};
  if (!in.Take(2)) {
    return 0;
  }
  TestOsReset();
  const uint8_t flags = in.Byte();
  const uint32_t blockSize = (flags & 0x4) != 0 ? 4096 : 512;
  const uint32_t blockCount = kMinVolumeBlocks + in.Byte();
  DevImage image = FuzzBuildImage(blockSize, blockCount);
  FuzzPatch(image, blockSize, in, [blockCount](FuzzInput& patch) { return patch.Byte() % blockCount; });
  FuzzReseal(image, blockSize, blockCount, flags);
  FuzzMountAndWalk(image);
  return 0;
}
