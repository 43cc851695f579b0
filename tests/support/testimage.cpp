// Test images: the fresh-volume builder and the committed-state reader.
#include "tests/support/testimage.h"

#include <algorithm>
#include <cstring>

#include "common/vslos.h"
#include "common/vslversion.h"
#include "core/qtalloc.h"
#include "core/qtdisk.h"
#include "core/qtinodcm.h"
#include "core/qtmeta.h"
#include "core/qtvolume.h"

namespace {

// Encodes fresh volumes block by block into a sink, and decodes or alters existing images without
// opening a volume. TestImageBuild does the encoding; TestImageFormat gives it a sink that pokes a
// device, and TestImageDevice creates that device first. In the other direction TestReadCommitted
// goes from the master to the newer valid metaroot, and through its selectors to the current map
// copies, whose states it unpacks. The edit functions load a structure, let a callback change it
// and write it back. The clock is read for the master before the inodes are initialised, and that
// order is part of the result.
uint64_t Clock() {
  uint64_t now = 0;
  OsGetTimeUs(&now);
  return now;
}

// The fixed blocks of a fresh volume on a device without bad blocks.
TestImageLayout CleanLayout(const VolumeObject& geo) {
  TestImageLayout l;
  l.blockSize = geo.blockSize;
  l.blockCount = geo.totalBlocks;
  l.mapEntries = geo.mapEntries;
  l.mapBlocks = qtMapBlocksFor(geo.totalBlocks, geo.mapEntries);
  // The regions follow one another from block 1. For m = 2: map copy 0 in blocks 1-2, slot 0 in 3,
  // map copy 1 in 4-5, slot 1 in 6, inode map in 7, root in 8, so 9 blocks are used.
  const uint32_t m = l.mapBlocks;
  l.mapStart[0] = 1;
  l.slot[0] = m + 1;
  l.mapStart[1] = m + 2;
  l.slot[1] = 2 * m + 2;
  l.imapBlock = 2 * m + 3;
  l.rootBlock = 2 * m + 4;
  l.usedBlocks = 2 * m + 5;
  return l;
}

}  // namespace

CoreStatus TestImageBuild(uint32_t blockSize, uint32_t blockCount, const TestBlockSink& sink,
                          TestImageLayout* layout) {
  VolumeObject geo{};  // zeroed and never opened, as the formatter keeps it
  std::vector<uint8_t> image(kMetarootImageSize, 0);
  // The metaroot is composed in this working image and encoded into a real block only when the
  // slots are written.
  geo.metaroot = image.data();
  CoreStatus st = qtGeometryCompute(&geo, QtBlockGeometry{blockSize, blockCount});
  if (st != ERR_NONE) {
    return st;
  }
  if (blockCount < kMinVolumeBlocks) {
    return ERR_GEOMETRY;
  }
  TestImageLayout l = CleanLayout(geo);
  // The last of the size checks. They all come before the first sink call, so a refused geometry
  // writes no block and leaves layout untouched.
  if (l.usedBlocks > blockCount) {
    return ERR_DISK_FULL;
  }
  const uint32_t b = blockSize;

  // The master record's format time is the first clock reading.
  MasterRecord master{};
  master.signature = kSigMast;
  master.build = BUILD_NUMBER;
  master.version = kLayoutVersion;
  master.blockSize = b;
  master.totalBlocks = blockCount;
  master.slot0 = l.slot[0];
  master.slot1 = l.slot[1];
  master.formatTime = Clock();
  master.mapBlocks = l.mapBlocks;
  l.formatTime = master.formatTime;

  qtStore32(geo.metaroot, kMetaSignature, kSigMeta);
  // Starts at the full block count because no map entry is marked yet; the marking loop below
  // hands this same metaroot to qtAllocMapSet.
  qtStore32(geo.metaroot, kMetaFreeCount, blockCount);
  qtStore32(geo.metaroot, kMetaMapStart0, l.mapStart[0]);
  qtStore32(geo.metaroot, kMetaMapStart1, l.mapStart[1]);
  qtStore32(geo.metaroot, kMetaImapBlock, l.imapBlock);

  std::vector<uint8_t> imapBuffer(b, 0);
  InodeRecord imap{};
  imap.buffer = imapBuffer.data();
  qtInodeInit(b, &imap, kInodeMetadata, 1);
  // Word n holds the block of inode n: word 1 is the inode map itself, word 2 the root, matching
  // the numbers given to qtInodeInit. The size of 16 set below is these four 4-byte words.
  const uint32_t entries[4] = {kSigIndx, l.imapBlock, l.rootBlock, 0};
  for (uint32_t n = 0; n < 4; ++n) {
    qtStore32(imap.data, 4 * n, entries[n]);
  }
  imap.size = 16;

  std::vector<uint8_t> rootBuffer(b, 0);
  InodeRecord root{};
  root.buffer = rootBuffer.data();
  qtInodeInit(b, &root, kInodeMetadata | kInodeDirectory, 2);

  std::vector<uint8_t> block(b, 0);
  // Block 0 stays zero until the last sink call, so the image has no master record before
  // everything it refers to is in place.
  sink(0, block);
  qtInodeStore(&root, 1);
  sink(l.rootBlock, rootBuffer);
  qtInodeStore(&imap, 1);
  sink(l.imapBlock, imapBuffer);

  // Both copies of every map block are identical: blocks in use are state 2.
  std::vector<std::vector<uint8_t>> maps(l.mapBlocks, std::vector<uint8_t>(b, 0));
  for (uint32_t i = 0; i < l.mapBlocks; ++i) {
    qtStore32(maps[i].data(), kMapSignature, kSigImap);
  }
  // The quotient picks the map block and the remainder the entry in it: with 16352 entries per map
  // block, block 16353 is entry 1 of map block 1.
  for (uint32_t j = 0; j < l.usedBlocks; ++j) {
    qtAllocMapSet(&geo, geo.metaroot, l.mapEntries, maps[j / l.mapEntries].data(), j % l.mapEntries,
                  kBlockCommitted);
  }
  for (uint32_t copy = 0; copy < 2; ++copy) {
    for (uint32_t i = 0; i < l.mapBlocks; ++i) {
      sink(l.mapStart[copy] + i, maps[i]);
    }
  }

  // Both slots get the same metaroot fields apart from the sequence. 0xFFFFFFFF is the number just
  // before 0 when 32-bit counting wraps.
  const uint32_t sequence[2] = {0, 0xFFFFFFFF};
  for (uint32_t s = 0; s < 2; ++s) {
    // The buffer is shared by both slots and the master, so it is cleared before each use to keep
    // bytes of the previous one out.
    std::fill(block.begin(), block.end(), 0);
    qtStore32(geo.metaroot, kMetaSequence, sequence[s]);
    qtMetarootStore(geo.metaroot, block.data(), b);
    sink(l.slot[s], block);
  }

  std::fill(block.begin(), block.end(), 0);
  master.block0 = block.data();
  qtMasterStore(&master);
  sink(0, block);
  if (layout != nullptr) {
    *layout = l;
  }
  return ERR_NONE;
}

CoreStatus TestImageFormat(TestDevice& dev, uint32_t blockSize, uint32_t blockCount,
                           TestImageLayout* layout) {
  bool fits = true;
  const CoreStatus st = TestImageBuild(
      blockSize, blockCount,
      [&](uint32_t block, std::span<const uint8_t> data) {
        // The poke stands before && so that it runs for every block even after a failure, while
        // one failure keeps fits false to the end.
        fits = dev.poke(static_cast<uint64_t>(block) * blockSize, data) && fits;
      },
      layout);
  if (st == ERR_NONE && !fits) {
    return ERR_DEVICE_WRITE;
  }
  return st;
}

std::unique_ptr<TestDevice> TestImageDevice(uint32_t blockSize, uint32_t blockCount,
                                            TestImageLayout* layout) {
  // Multiplied in 64 bits, since a volume's byte size can exceed 32 bits even when its sector
  // count does not.
  const uint64_t bytes = static_cast<uint64_t>(blockSize) * blockCount;
  auto dev = std::make_unique<TestDevice>(kTestSectorSize, static_cast<uint32_t>(bytes / kTestSectorSize));
  if (TestImageFormat(*dev, blockSize, blockCount, layout) != ERR_NONE) {
    return nullptr;
  }
  return dev;
}

std::vector<uint8_t> TestImageBlock(const DevImage& image, uint32_t blockSize, uint32_t block) {
  std::vector<uint8_t> data(blockSize, 0);
  image.read(static_cast<uint64_t>(block) * blockSize, data);
  return data;
}

uint32_t TestCommittedView::mapStart(uint32_t copy) const {
  return qtLoad32(metaroot.data(), copy == 0 ? kMetaMapStart0 : kMetaMapStart1);
}

uint32_t TestCommittedView::selector(uint32_t i) const {
  return qtSelectorGet(metaroot.data(), i);
}

uint32_t TestCommittedView::currentMapBlock(uint32_t i) const {
  // Bit 0 of the selector chooses the copy, and the blocks of a copy are contiguous: with starts 1
  // and 4, map block 1 with selector 1 is block 5.
  return mapStart(selector(i) & 1u) + i;
}

void TestDecodeStates(const uint8_t* map, uint64_t entries, uint8_t* out) {
  uint64_t k = 0;
  // Unpacks whole bytes: 0xB4 gives the states 0, 1, 3, 2.
  for (; k + 4 <= entries; k += 4) {
    const uint32_t byte = map[k >> 2];
    out[k] = static_cast<uint8_t>(byte & 3u);
    out[k + 1] = static_cast<uint8_t>((byte >> 2) & 3u);
    out[k + 2] = static_cast<uint8_t>((byte >> 4) & 3u);
    out[k + 3] = static_cast<uint8_t>(byte >> 6);
  }
  // The one to three entries left over are shifted out singly, so out is not written past entries.
  // For 6 entries, numbers 4 and 5 come from byte 1 with shifts 0 and 2.
  for (; k < entries; ++k) {
    out[k] = static_cast<uint8_t>((map[k >> 2] >> ((k & 3u) * 2)) & 3u);
  }
}

bool TestReadCommitted(const DevImage& image, TestCommittedView* view, std::string* why) {
  // The block size is known only once the master is decoded, so the smallest permitted block is
  // read here.
  std::vector<uint8_t> block0(kMinBlockSize, 0);
  image.read(0, block0);
  MasterRecord master{};
  master.block0 = block0.data();
  qtMasterLoad(&master);
  if (qtMasterVerify(&master) != ERR_NONE) {
    *why = "master record not valid";
    return false;
  }
  TestCommittedView v;
  v.blockSize = master.blockSize;
  v.blockCount = master.totalBlocks;
  v.mapBlocks = master.mapBlocks;
  // Four entries a byte over all but 8 bytes of the block: 4096 bytes give 16352 entries.
  v.mapEntries = 4 * master.blockSize - 32;
  v.slot[0] = master.slot0;
  v.slot[1] = master.slot1;
  bool found = false;
  for (uint32_t s = 0; s < 2; ++s) {
    std::vector<uint8_t> meta = TestImageBlock(image, v.blockSize, v.slot[s]);
    uint32_t sequence = 0;
    if (qtMetarootVerify(v.blockSize, meta.data(), &sequence) != ERR_NONE) {
      // An invalid slot is passed over; one valid slot is enough for a committed state.
      continue;
    }
    // The first valid slot is taken without a comparison, as v.sequence means nothing until then.
    // Slot 1 replaces slot 0 only if it is newer.
    if (!found || qtMetarootIsNewer(v.sequence, sequence) != 0) {
      v.committedSlot = s;
      v.sequence = sequence;
      v.metaroot = std::move(meta);
      found = true;
    }
  }
  if (!found) {
    *why = "no valid metaroot";
    return false;
  }
  v.states.assign(v.blockCount, 0);
  uint8_t* out = v.states.data();
  for (uint32_t i = 0; i < v.mapBlocks; ++i) {
    const std::vector<uint8_t> map = TestImageBlock(image, v.blockSize, v.currentMapBlock(i));
    const uint8_t* in = map.data() + kMapStates;
    const uint64_t base = static_cast<uint64_t>(i) * v.mapEntries;
    // The last map block may describe fewer blocks than it has entries. With 20000 blocks and
    // 16352 entries a block, the second one decodes 3648, which keeps the output within states.
    const uint64_t end = std::min<uint64_t>(v.blockCount, base + v.mapEntries);
    TestDecodeStates(in, end - base, out + base);
  }
  *view = std::move(v);
  return true;
}

void TestEditMaster(DevImage& image, const std::function<void(MasterRecord&)>& fn) {
  std::vector<uint8_t> block0(kMinBlockSize, 0);
  image.read(0, block0);
  MasterRecord master{};
  master.block0 = block0.data();
  qtMasterLoad(&master);
  fn(master);
  // fn receives the whole record, pointer included, so the pointer is set again to make the store
  // go to the buffer that is written back.
  master.block0 = block0.data();
  qtMasterStore(&master);
  image.write(0, block0);
}

void TestEditMetaroot(DevImage& image, uint32_t blockSize, uint32_t block,
                      const std::function<void(uint8_t* metaroot)>& fn) {
  std::vector<uint8_t> data = TestImageBlock(image, blockSize, block);
  std::vector<uint8_t> work(kMetarootImageSize, 0);
  qtMetarootLoad(work.data(), data.data(), blockSize);
  fn(work.data());
  // Encodes over the bytes read from the image, so whatever the encoder does not write keeps its
  // old value.
  qtMetarootStore(work.data(), data.data(), blockSize);
  image.write(static_cast<uint64_t>(block) * blockSize, data);
}

void TestEditBlock(DevImage& image, uint32_t blockSize, uint32_t block,
                   const std::function<void(uint8_t* data)>& fn) {
  std::vector<uint8_t> data = TestImageBlock(image, blockSize, block);
  // A checksum inside the block stays as it was unless fn rewrites it, which lets a test produce a
  // block that no longer verifies.
  fn(data.data());
  image.write(static_cast<uint64_t>(block) * blockSize, data);
}
