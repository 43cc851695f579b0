// Fuzz target: the checker in-process on a volume the core made, with the
// volume's metadata blocks changed by the input. Whatever they hold, the
// check must end with one of the checker's statuses: no crash, no hang, no
// assertion, no sanitizer report, no write to the device, nothing left
// allocated.
//
// Input: byte 0 picks the fixture (0: a fresh volume; 1: directories A\B
// with an inline file, a depth-1 and a depth-2 file and a label; 2: one
// depth-3 file), byte 1 holds flags (0x1 reseal the master record, 0x2
// reseal both metaroots after the patches), then patches of {u8 index into
// the fixture's metadata blocks, u16 offset (little-endian), u8 length, that
// many bytes}, each landing inside its block. The metadata blocks are block
// 0, both metaroots, both map copies and every block allocated in the
// metadata zone (inodes, indirect blocks, the inode map's blocks).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/qtcore.h"
#include "core/qtdisk.h"
#include "core/qtmeta.h"
#include "core/qtvolume.h"
#include "tests/fuzz/fuzzwalk.h"
#include "tests/support/testcheck.h"
#include "tests/support/testdev.h"
#include "tests/support/testimage.h"
#include "tests/support/testos.h"

namespace {

constexpr uint32_t kB = 512;

struct FuzzFixture {
  DevImage image;
  std::vector<uint32_t> metadata;  // the blocks a patch may land in
};

// Every status a check may end with.
bool FuzzKnownStatus(CoreStatus st) {
  static const std::set<uint32_t> known = {0,  1,  3,  4,  8,  10, 11, 15, 16, 17, 21, 22, 23, 25, 30, 31,
                                           34, 44, 45, 57, 58, 60, 61, 70, 128};
  return known.count(st) != 0 || (st >= 200 && st <= 217);
}

// Fills a fresh volume through the core's entry points and commits.
void FuzzFill(TestDevice& dev, uint32_t kind) {
  VolumeObject* vol = nullptr;
  if (qtOpenVolume(&vol, dev.identity(), 260, 260, u":") != ERR_NONE || qtMount(vol) != ERR_NONE ||
      TestFillSample(vol, kind == 1 ? TestSample::kTree : TestSample::kDeep) != ERR_NONE ||
      qtUnmount(vol) != ERR_NONE || qtCloseVolume(vol) != ERR_NONE) {
    std::abort();
  }
}

FuzzFixture FuzzBuild(uint32_t kind) {
  const uint32_t n = kind == 2 ? 16384 : 2048;
  TestImageLayout layout;
  std::unique_ptr<TestDevice> dev = TestImageDevice(kB, n, &layout);
  if (kind != 0) {
    FuzzFill(*dev, kind);
  }
  FuzzFixture f{dev->durableImage(), {}};
  TestCommittedView view;
  std::string why;
  if (!TestReadCommitted(f.image, &view, &why)) {
    std::abort();
  }
  const uint32_t zone = std::min(view.mapEntries / 2, n / 5);
  for (uint32_t b = 0; b < zone; ++b) {
    if (view.states[b] == 2) {
      f.metadata.push_back(b);
    }
  }
  return f;
}

const FuzzFixture& FuzzFixtureOf(uint32_t kind) {
  static const FuzzFixture fixtures[3] = {FuzzBuild(0), FuzzBuild(1), FuzzBuild(2)};
  return fixtures[kind % 3];
}

// The patches, each kept inside the metadata block it picks (unlike the
// shared FuzzPatch, which lets one run on into the next block).
void FuzzPatchMetadata(DevImage& image, const FuzzFixture& f, FuzzInput& in) {
  while (in.Take(4)) {
    const uint32_t block = f.metadata[in.Byte() % f.metadata.size()];
    const uint32_t offset = in.Word() % kB;
    uint32_t length = in.Byte();
    std::vector<uint8_t> bytes;
    while (length-- > 0 && in.Take(1) && offset + bytes.size() < kB) {
      bytes.push_back(in.Byte());
    }
    image.write(uint64_t{block} * kB + offset, bytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in{data, size};
  if (!in.Take(2)) {
    return 0;
  }
  TestOsReset();
  const FuzzFixture& f = FuzzFixtureOf(in.Byte());
  const uint8_t flags = in.Byte();
  DevImage image = f.image;
  FuzzPatchMetadata(image, f, in);
  FuzzReseal(image, kB, static_cast<uint32_t>(image.bytes() / kB), flags);
  try {
    const TestCheckOutcome o = TestRunChecker(image);
    if (!FuzzKnownStatus(o.status) || o.deviceWrites != 0 || !o.unchanged || o.allocationsLeft != 0) {
      std::abort();
    }
  } catch (const TestTerminated&) {
    // An assertion is the checker's or the core's own guarantee breaking:
    // bad input must give a status instead.
    std::abort();
  }
  return 0;
}
