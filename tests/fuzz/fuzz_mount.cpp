// Fuzz target: a freshly built small volume, changed by the input, is opened,
// mounted, asked what it holds and unmounted. Whatever the image holds, every
// step must end with a status: no crash, no assertion, no sanitizer report.
//
// Input: byte 0 holds flags (0x1 reseal the master record, 0x2 reseal both
// metaroots after the patches, 0x4 blocks of 4096 bytes instead of 512),
// byte 1 the block count above 100, then patches of {u8 block, u16 offset
// (little-endian), u8 length, that many bytes}, each landing inside the
// image (block and offset taken modulo the volume's).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/qtcore.h"
#include "core/qtdisk.h"
#include "core/qtmeta.h"
#include "core/qtvolume.h"
#include "tests/support/testdev.h"
#include "tests/support/testimage.h"
#include "tests/support/testos.h"

namespace {

struct FuzzInput {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool Take(size_t n) const { return at + n <= size; }
  uint8_t Byte() { return data[at++]; }
};

DevImage FuzzBuildImage(uint32_t blockSize, uint32_t blockCount) {
  DevImage image(static_cast<uint64_t>(blockSize) * blockCount);
  TestImageLayout layout;
  TestImageBuild(
      blockSize, blockCount,
      [&](uint32_t block, std::span<const uint8_t> bytes) {
        image.write(static_cast<uint64_t>(block) * blockSize, bytes);
      },
      &layout);
  return image;
}

void FuzzPatch(DevImage& image, uint32_t blockSize, uint32_t blockCount, FuzzInput& in) {
  while (in.Take(4)) {
    const uint32_t block = in.Byte() % blockCount;
    const uint32_t low = in.Byte();
    const uint32_t offset = (low | (static_cast<uint32_t>(in.Byte()) << 8)) % blockSize;
    uint32_t length = in.Byte();
    std::vector<uint8_t> bytes;
    while (length-- > 0 && in.Take(1)) {
      bytes.push_back(in.Byte());
    }
    const uint64_t at = static_cast<uint64_t>(block) * blockSize + offset;
    const uint64_t room = image.bytes() - at;
    if (bytes.size() > room) {
      bytes.resize(room);
    }
    image.write(at, bytes);
  }
}

// Reseals whatever the patches left, so that they reach past the checksums.
void FuzzReseal(DevImage& image, uint32_t blockSize, uint32_t blockCount, uint8_t flags) {
  if ((flags & 0x1) != 0) {
    TestEditMaster(image, [](MasterRecord&) {});
  }
  if ((flags & 0x2) != 0) {
    const std::vector<uint8_t> block0 = TestImageBlock(image, blockSize, 0);
    for (uint32_t field : {kMasterSlot0, kMasterSlot1}) {
      const uint32_t slot = qtLoad32(block0.data(), field);
      if (slot != 0 && slot < blockCount) {
        TestEditMetaroot(image, blockSize, slot, [](uint8_t*) {});
      }
    }
  }
}

void FuzzMountAndLook(const DevImage& image) {
  TestDevice dev(image, kTestSectorSize);
  VolumeObject* vol = nullptr;
  if (qtOpenVolume(&vol, dev.identity(), 260, 260, u":") != ERR_NONE) {
    return;
  }
  if (qtMount(vol) == ERR_NONE) {
    TransactionCountRecord count{};
    qtVolumeRequest(vol, VOLREQ_TRANSACTION_COUNT, &count);
    for (uint32_t number = 0; number < 16; ++number) {
      InodeBlockRecord record{number, 0};
      qtVolumeRequest(vol, VOLREQ_INODE_BLOCK, &record);
    }
    qtTransact(vol);
    qtUnmount(vol);
  }
  qtCloseVolume(vol);
}

}  // namespace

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
  FuzzPatch(image, blockSize, blockCount, in);
  FuzzReseal(image, blockSize, blockCount, flags);
  try {
    FuzzMountAndLook(image);
  } catch (const TestTerminated& t) {
    // An assertion is the core's own guarantee breaking: bad input must give
    // a status instead.
    std::abort();
  }
  return 0;
}
