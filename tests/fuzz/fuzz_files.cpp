// Fuzz target: a volume holding a tree of every kind of structure (nested
// directories, a directory over several blocks, files empty, inline and of
// each depth, a preallocated file, the label), changed by the input, is
// mounted and walked through the entry points: every directory listed, every
// file read, names looked up, every entry asked for its information, then a
// create, write, rename and delete and a commit (see FuzzWalk). Whatever the
// image holds, every call must end with a status within its step bound: no
// crash, no assertion, no sanitizer report.
//
// Input: byte 0 holds flags (0x1 reseal the master record, 0x2 reseal both
// metaroots after the patches, 0x4 the volume of 4096-byte blocks instead
// of the one of 512), then patches of {u16 selector, u16 offset, u8 length,
// that many bytes} (little-endian). A selector below 0x8000 picks one of the
// blocks that hold the tree's structure (block 0, both metaroot slots, the
// map copies, the inode map, every inode and indirect block, every
// directory's data and the first data block of every file) by its index
// modulo their count; from 0x8000 up it names block (selector - 0x8000)
// modulo the volume's block count. The offset is taken modulo the block.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "core/qtcore.h"
#include "core/qtmeta.h"
#include "core/qtvolume.h"
#include "tests/fuzz/fuzzwalk.h"
#include "tests/support/testimage.h"
#include "tests/support/testmodel.h"
#include "tests/support/testos.h"
#include "tests/support/testtree.h"

namespace {

// A built volume and the blocks that hold its structure.
struct FuzzBase {
  uint32_t blockSize = 0;
  uint32_t blockCount = 0;
  DevImage image;
  std::vector<uint32_t> structure;
};

// One file or directory of the tree, made in order.
struct FuzzItem {
  const char16_t* path;
  bool directory;
  uint32_t size;  // files: bytes written (a preallocated file: its run)
  bool preallocate = false;
};

[[noreturn]] void FuzzGiveUp(const char* what, CoreStatus st) {
  std::fprintf(stderr, "the base volume cannot be built: %s gave status %u\n", what, static_cast<unsigned>(st));
  std::abort();
}

void FuzzMust(const char* what, CoreStatus st) {
  if (st != ERR_NONE) {
    FuzzGiveUp(what, st);
  }
}

void FuzzMake(VolumeObject* vol, const FuzzItem& item) {
  if (item.directory) {
    FuzzMust("qtMakeDir", qtMakeDir(vol, item.path, 0x0400));
    return;
  }
  uint32_t inode = 0;
  FuzzMust("qtCreateFile", qtCreateFile(vol, item.path, 0x0100, &inode));
  if (item.preallocate) {
    PreallocateRecord r{inode, item.size, 0, 0, 0};
    FuzzMust("qtVolumeRequest 64", qtVolumeRequest(vol, VOLREQ_PREALLOCATE, &r));
  }
  std::vector<uint8_t> bytes(item.size);
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(i / 4 * 2654435761u >> (i % 4 * 8));
  }
  uint32_t count = item.size;
  if (count > 0) {
    FuzzMust("qtWrite", qtWrite(vol, inode, 0, bytes.data(), &count));
  }
}

// Every block that holds the committed tree's structure.
std::vector<uint32_t> FuzzStructure(const DevImage& image) {
  TestCommittedView view;
  TreeVolume v;
  if (!TestCommittedOf(image, &view) || !TestCheckCommittedTrees(image, view, &v)) {
    FuzzGiveUp("the tree walk", ERR_CORRUPT);
  }
  std::set<uint32_t> blocks = {0, view.slot[0], view.slot[1]};
  for (uint32_t copy = 0; copy < 2; ++copy) {
    for (uint32_t i = 0; i < view.mapBlocks; ++i) {
      blocks.insert(view.mapStart(copy) + i);
    }
  }
  blocks.insert(v.mapBlocks.begin(), v.mapBlocks.end());
  for (const auto& [number, f] : v.files) {
    blocks.insert(f.inodeBlock);
    blocks.insert(f.nodeBlocks.begin(), f.nodeBlocks.end());
    if ((f.flags & 0x1000) != 0) {
      blocks.insert(f.data.begin(), f.data.end());
    } else if (!f.data.empty()) {
      blocks.insert(f.data.front());
    }
  }
  return std::vector<uint32_t>(blocks.begin(), blocks.end());
}

// The tree at one block size: limits are those of B = 512 (depth 1 up to
// 57344 bytes, depth 2 up to 6422528) and of B = 4096 (depth 1 up to
// 4128768).
std::vector<FuzzItem> FuzzTree(uint32_t blockSize) {
  const uint32_t depth1 = blockSize == 512 ? 3000 : 20000;
  const uint32_t depth2 = blockSize == 512 ? 60000 : 4128768 + 5000;
  std::vector<FuzzItem> items = {
      {u"\\a", true, 0},
      {u"\\a\\b", true, 0},
      {u"\\a\\b\\c", true, 0},
      {u"\\many", true, 0},
      {u"\\empty", false, 0},
      {u"\\inline.txt", false, 100},
      {u"\\a\\one", false, depth1},
      {u"\\a\\b\\two", false, depth2},
      {u"\\a\\b\\c\\pre", false, 5000, true},
  };
  if (blockSize == 512) {
    items.push_back({u"\\a\\b\\c\\three", false, 6422528 + 1000});
  }
  return items;
}

// Names of 1 to 30 units, so that the directory's entries take from one to
// five name slots and span blocks.
std::u16string FuzzManyName(uint32_t i) {
  std::u16string name = u"\\many\\";
  for (uint32_t k = 0; k <= i; ++k) {
    name += static_cast<char16_t>(u'a' + (i + k) % 26);
  }
  return name;
}

FuzzBase FuzzBuildBase(uint32_t blockSize, uint32_t blockCount) {
  FuzzBase base;
  base.blockSize = blockSize;
  base.blockCount = blockCount;
  TestDevice dev(FuzzBuildImage(blockSize, blockCount), kTestSectorSize);
  VolumeObject* vol = nullptr;
  FuzzMust("qtOpenVolume", qtOpenVolume(&vol, dev.identity(), 260, 260, u":"));
  FuzzMust("qtMount", qtMount(vol));
  for (const FuzzItem& item : FuzzTree(blockSize)) {
    FuzzMake(vol, item);
  }
  for (uint32_t i = 0; i < 30; ++i) {
    const std::u16string path = FuzzManyName(i);
    FuzzMake(vol, FuzzItem{path.c_str(), false, i * 37});
  }
  FuzzMust("qtSetLabel", qtSetLabel(vol, u"FUZZ LABEL"));
  FuzzMust("qtTransact", qtTransact(vol));
  FuzzMust("qtUnmount", qtUnmount(vol));
  FuzzMust("qtCloseVolume", qtCloseVolume(vol));
  base.image = dev.durableImage();
  base.structure = FuzzStructure(base.image);
  return base;
}

const FuzzBase& FuzzBaseFor(bool large) {
  static const FuzzBase small = FuzzBuildBase(512, 14000);
  static const FuzzBase big = FuzzBuildBase(4096, 2000);
  return large ? big : small;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in{data, size};
  if (!in.Take(1)) {
    return 0;
  }
  TestOsReset();
  const uint8_t flags = in.Byte();
  const FuzzBase& base = FuzzBaseFor((flags & 0x4) != 0);
  DevImage image = base.image;
  FuzzPatch(image, base.blockSize, in, [&base](FuzzInput& patch) {
    const uint32_t selector = patch.Word();
    return selector < 0x8000 ? base.structure[selector % base.structure.size()]
                             : (selector - 0x8000) % base.blockCount;
  });
  FuzzReseal(image, base.blockSize, base.blockCount, flags);
  FuzzMountAndWalk(image);
  return 0;
}
