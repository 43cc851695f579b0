// The volume-level on-disk codecs: golden checksums, the geometry table,
// selector and map-entry bit positions, and the fresh image's layout.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/qtdisk.h"
#include "core/qtvolume.h"
#include "tests/support/testimage.h"
#include "tests/support/testos.h"

namespace {

// Pins the on-disk formats to fixed bytes and numbers, so a codec change that alters what a volume
// stores fails here. Most tests build a zeroed or patterned buffer, run one store, put or reseal
// on it, and then check both the raw bytes and what the matching load, get or verify makes of
// them. The geometry tests compare computed volume limits with hand-worked figures, and the last
// test checks that a complete fresh image carries the same golden values. Each test owns its
// buffers, and record structs only point into them, so a later edit of a buffer is seen through
// the same record.
class DiskFormatTest : public TestOsTest {};

// The master record of the 512 x 1,000,000 volume with format time 0.
MasterRecord GoldenMaster(uint8_t* block0) {
  MasterRecord m{};
  m.signature = kSigMast;
  m.build = 1;
  m.version = kLayoutVersion;
  m.blockSize = 512;
  m.totalBlocks = 1000000;
  // The slots follow from the map size: map copy 0 fills blocks 1 to 497, so slot 0 is 498; copy 1
  // fills 499 to 995, so slot 1 is 996.
  m.slot0 = 498;
  m.slot1 = 996;
  m.formatTime = 0;
  // One 512-byte map block holds (512 - 8) * 4 = 2016 entries, and 1,000,000 / 2016 = 496.03
  // rounds up to 497.
  m.mapBlocks = 497;
  // The record borrows this buffer and does not own it; the caller must keep the vector alive and
  // unresized while the record is in use.
  m.block0 = block0;
  return m;
}

TEST_F(DiskFormatTest, MasterGoldenChecksumAtByte108) {
  std::vector<uint8_t> block(512, 0);
  MasterRecord m = GoldenMaster(block.data());
  EXPECT_EQ(qtMasterStore(&m), 0xA9C0CEA2u);
  EXPECT_EQ(m.checksum, 0xA9C0CEA2u);
  EXPECT_EQ(qtLoad32(block.data(), 108), 0xA9C0CEA2u);
  EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 4),
            (std::vector<uint8_t>{0, 0, 0, 0}));
  // These are the letters MAST in reading order, which fixes the byte order of the signature word
  // on disk, not just its value after a load.
  EXPECT_EQ(std::vector<uint8_t>(block.begin() + 64, block.begin() + 68),
            (std::vector<uint8_t>{0x4D, 0x41, 0x53, 0x54}));
  EXPECT_EQ(qtMasterVerify(&m), ERR_NONE);

  // Only the block pointer is set, so every value checked below must have been decoded from the
  // bytes.
  MasterRecord back{};
  back.block0 = block.data();
  qtMasterLoad(&back);
  EXPECT_EQ(back.blockSize, 512u);
  EXPECT_EQ(back.totalBlocks, 1000000u);
  EXPECT_EQ(back.slot0, 498u);
  EXPECT_EQ(back.slot1, 996u);
  EXPECT_EQ(back.mapBlocks, 497u);
  EXPECT_EQ(back.version, kLayoutVersion);
  EXPECT_EQ(back.build, 1u);
  EXPECT_EQ(back.checksum, 0xA9C0CEA2u);
}

// Flips one bit in each of the 48 record bytes in turn, the checksum word at 108 to 111 included.
// A flipped version byte also gives ERR_BAD_MASTER, so the checksum has to be judged before the
// version.
TEST_F(DiskFormatTest, MasterAnyChangedByteFailsWith30) {
  std::vector<uint8_t> block(512, 0);
  MasterRecord m = GoldenMaster(block.data());
  qtMasterStore(&m);
  for (uint32_t off = 64; off < 112; ++off) {
    std::vector<uint8_t> changed = block;
    changed[off] ^= 0x01;
    MasterRecord c{};
    c.block0 = changed.data();
    EXPECT_EQ(qtMasterVerify(&c), ERR_BAD_MASTER) << "byte " << off;
  }
  // Boot code around the record is not covered.
  block[0] = 0xEB;
  block[200] = 0x55;
  // m still points at block, so this verify reads the two bytes just changed outside 64 to 111.
  EXPECT_EQ(qtMasterVerify(&m), ERR_NONE);
}

// The store seals whatever version it is given. With the checksum intact, verify can tell a
// different layout from a damaged record and reports it with its own status.
TEST_F(DiskFormatTest, MasterOtherLayoutVersionWithValidChecksumIs31) {
  std::vector<uint8_t> block(512, 0);
  MasterRecord m = GoldenMaster(block.data());
  m.version = 266;
  qtMasterStore(&m);
  EXPECT_EQ(qtMasterVerify(&m), ERR_LAYOUT_VERSION);
}

TEST_F(DiskFormatTest, FreshMetarootGoldenChecksums) {
  std::vector<uint8_t> image(kMetarootImageSize, 0);
  qtStore32(image.data(), kMetaSignature, kSigMeta);
  qtStore32(image.data(), kMetaImapBlock, 997);
  qtStore32(image.data(), kMetaMapStart0, 1);
  qtStore32(image.data(), kMetaMapStart1, 499);
  qtStore32(image.data(), kMetaFreeCount, 999001);
  qtStore32(image.data(), kMetaUsedCount, 999);
  std::vector<uint8_t> slot0(512, 0);
  std::vector<uint8_t> slot1(512, 0);
  EXPECT_EQ(qtMetarootStore(image.data(), slot0.data(), 512), 0x82B7D2C3u);
  // The image now holds the checksum and flag of the first store. Lowering the sequence word from
  // 0 to 0xFFFFFFFF lowers the sum by one, from ...C3 to ...C2, which holds only if the old
  // checksum word is left out of the new sum.
  qtStore32(image.data(), kMetaSequence, 0xFFFFFFFF);
  EXPECT_EQ(qtMetarootStore(image.data(), slot1.data(), 512), 0x82B7D2C2u);
  // The image never set this flag; the store added it. The store also writes its results back into
  // the image, as the checksum comparison on the image shows.
  EXPECT_EQ(qtLoad32(slot0.data(), kMetaFlags), kMetaFlagAlways);
  EXPECT_EQ(qtLoad32(slot1.data(), kMetaChecksum), 0x82B7D2C2u);
  EXPECT_EQ(qtLoad32(image.data(), kMetaChecksum), 0x82B7D2C2u);

  // Starts at a value neither slot holds, so the 0 read from slot 0 cannot be a leftover.
  uint32_t sequence = 7;
  EXPECT_EQ(qtMetarootVerify(512, slot0.data(), &sequence), ERR_NONE);
  EXPECT_EQ(sequence, 0u);
  EXPECT_EQ(qtMetarootVerify(512, slot1.data(), &sequence), ERR_NONE);
  EXPECT_EQ(sequence, 0xFFFFFFFFu);
}

// A reseal keeps a valid record byte for byte and never touches the boot
// code around it.
TEST_F(DiskFormatTest, MasterResealOfValidRecordChangesNoByte) {
  std::vector<uint8_t> block(512, 0);
  for (uint32_t i = 0; i < 512; ++i) {
    block[i] = static_cast<uint8_t>(i * 7 + 3);
  }
  MasterRecord m = GoldenMaster(block.data());
  qtMasterStore(&m);
  const std::vector<uint8_t> before = block;
  // The golden sum comes out although the buffer was full of pattern bytes, so the earlier store
  // must have overwritten all twelve words, reserved ones included.
  EXPECT_EQ(qtMasterReseal(block.data()), 0xA9C0CEA2u);
  EXPECT_EQ(block, before);
}

// Whatever one of the twelve fields holds when the reseal runs is sealed
// into a record that verifies and decodes to it; the bytes around the record
// stay as they were.
TEST_F(DiskFormatTest, MasterResealCarriesChangedFieldsIntoValidRecord) {
  struct Row {
    const char* name;
    uint32_t offset;
    uint8_t value;
    uint32_t MasterRecord::*field;  // the 32-bit field the byte lands in, or null
  };
  // Each row changes one byte of a little-endian field. Block size 512 is stored as 00 02 00 00,
  // so 0x10 at offset 1 makes it 0x1000 = 4096; map blocks 0x1F1 with a low byte of 0 becomes
  // 0x100 = 256. Such values contradict the other fields, yet the record must still verify: the
  // seal covers the bytes, not their consistency.
  const Row rows[] = {
      {"build number", kMasterBuild, 0x77, nullptr},
      {"block size", kMasterBlockSize + 1, 0x10, &MasterRecord::blockSize},
      {"total blocks", kMasterTotalBlocks, 0x41, &MasterRecord::totalBlocks},
      {"slot 1", kMasterSlot1 + 3, 0x01, &MasterRecord::slot1},
      {"format time", kMasterFormatTime + 7, 0x80, nullptr},
      {"map blocks", kMasterMapBlocks, 0x00, &MasterRecord::mapBlocks},
      {"reserved word", kMasterReserved1 + 2, 0x5A, &MasterRecord::reserved1},
  };
  for (const Row& row : rows) {
    std::vector<uint8_t> block(512, 0xCC);
    MasterRecord m = GoldenMaster(block.data());
    qtMasterStore(&m);
    block[row.offset] = row.value;
    const std::vector<uint8_t> patched = block;
    MasterRecord check{};
    check.block0 = block.data();
    // Proves that the patch really broke the old seal; without this, a reseal that did nothing
    // could pass.
    ASSERT_EQ(qtMasterVerify(&check), ERR_BAD_MASTER) << row.name;

    const uint32_t sum = qtMasterReseal(block.data());
    EXPECT_EQ(qtMasterVerify(&check), ERR_NONE) << row.name;
    EXPECT_EQ(qtLoad32(block.data(), kMasterChecksum), sum) << row.name;
    for (uint32_t i = 0; i < 512; ++i) {
      // Leaves out only the checksum word, the one place a reseal may write; the patched byte
      // itself must survive too.
      if (i < kMasterChecksum || i >= kMasterEnd) {
        EXPECT_EQ(block[i], patched[i]) << row.name << " byte " << i;
      }
    }
    if (row.field != nullptr) {
      qtMasterLoad(&check);
      // Rounds the byte offset down to the start of its 32-bit word, so a patch at slot 1 + 3 is
      // compared as the whole slot 1 word: 0x000003E4 becomes 0x010003E4.
      EXPECT_EQ(check.*row.field, qtLoad32(patched.data(), row.offset & ~3u)) << row.name;
    }
  }
}

TEST_F(DiskFormatTest, MetarootEncodeAlwaysSetsFlag10) {
  std::vector<uint8_t> image(kMetarootImageSize, 0);
  qtStore32(image.data(), kMetaSignature, kSigMeta);
  qtStore32(image.data(), kMetaFlags, 0x3);
  std::vector<uint8_t> block(1024, 0);
  qtMetarootStore(image.data(), block.data(), 1024);
  // The flag is merged into the bits already there, 0x3 | 0x10 = 0x13, and lands in both the block
  // and the image.
  EXPECT_EQ(qtLoad32(block.data(), kMetaFlags), 0x13u);
  EXPECT_EQ(qtLoad32(image.data(), kMetaFlags), 0x13u);
}

TEST_F(DiskFormatTest, MetarootVerifyReportsSequenceEvenWithBadChecksum) {
  std::vector<uint8_t> image(kMetarootImageSize, 0);
  qtStore32(image.data(), kMetaSignature, kSigMeta);
  qtStore32(image.data(), kMetaSequence, 41);
  std::vector<uint8_t> block(512, 0);
  qtMetarootStore(image.data(), block.data(), 512);
  block[300] ^= 0x40;  // a selector byte
  uint32_t sequence = 0;
  EXPECT_EQ(qtMetarootVerify(512, block.data(), &sequence), ERR_NO_METAROOT);
  // The sequence is handed out even when verify fails, so a caller must look at the status before
  // relying on it.
  EXPECT_EQ(sequence, 41u);
  qtStore32(block.data(), kMetaSignature, kSigMast);
  EXPECT_EQ(qtMetarootVerify(512, block.data(), &sequence), ERR_NO_METAROOT);
}

TEST_F(DiskFormatTest, MetarootLoadCopiesWholeBlock) {
  std::vector<uint8_t> block(4096);
  for (uint32_t i = 0; i < block.size(); ++i) {
    block[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  std::vector<uint8_t> image(kMetarootImageSize, 0);
  qtMetarootLoad(image.data(), block.data(), 4096);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), image.begin()));
  // The image buffer is larger than this block; the copy has to stop at the block size and leave
  // the rest alone.
  EXPECT_EQ(image[4096], 0);
}

struct GeometryRow {
  const char* name;
  uint32_t blockSize;
  uint32_t blockCount;
  CoreStatus status;
  uint32_t entries = 0;  // e
  uint32_t mapEntries = 0;
  uint32_t reserve = 0;
  // With e entries per block the limits are e, e^2 and e^3 blocks in bytes, capped at 0xFFFE0000.
  // For 512: 112 * 512 = 57344, then 112 * 57344 = 6422528. For 1024 the third would pass 2^32, so
  // it is capped.
  uint32_t limit1 = 0;
  uint32_t limit2 = 0;
  uint32_t limit3 = 0;
};

TEST_F(DiskFormatTest, GeometryTable) {
  // The largest count for a block size comes from the metaroot's selectors. At 512 bytes, 448
  // selector bytes of four each cover 1792 map blocks, and 1792 * 2016 = 3612672; one block more
  // needs a 1793rd map block. At 16384 there is room for 65280, but 2^32 - 1 blocks need 65569.
  const GeometryRow rows[] = {
      {"block 256", 256, 1000, ERR_GEOMETRY},
      {"block 511", 511, 1000, ERR_GEOMETRY},
      {"block 768", 768, 1000, ERR_GEOMETRY},
      {"block 131072", 131072, 1000, ERR_GEOMETRY},
      {"block 0", 0, 1000, ERR_GEOMETRY},
      {"512 largest N", 512, 3612672, ERR_NONE, 112, 2016, 275, 57344, 6422528, 719323136},
      {"512 one block too many", 512, 3612673, ERR_GEOMETRY},
      {"16384 N 2^32-1 needs too many map blocks", 16384, 0xFFFFFFFF, ERR_GEOMETRY},
      {"65536 N 2^32-1", 65536, 0xFFFFFFFF, ERR_NONE, 16368, 262112, 37, 1072693248, 0xFFFE0000, 0xFFFE0000},
      {"512 x 1e6", 512, 1000000, ERR_NONE, 112, 2016, 91, 57344, 6422528, 719323136},
      {"4096 x 1e6", 4096, 1000000, ERR_NONE, 1008, 16352, 21, 4128768, 4161798144u, 0xFFFE0000},
      {"512 x 100", 512, 100, ERR_NONE, 112, 2016, 21, 57344, 6422528, 719323136},
      {"1024", 1024, 5000, ERR_NONE, 240, 4064, 21, 245760, 58982400, 0xFFFE0000},
      {"16384", 16384, 5000, ERR_NONE, 4080, 65504, 21, 66846720, 0xFFFE0000, 0xFFFE0000},
  };
  for (const GeometryRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts zeroed for each row, so a block size still 0 after a refusal shows that the failed
    // call stored nothing there.
    VolumeObject vol{};
    ASSERT_EQ(qtGeometryCompute(&vol, QtBlockGeometry{row.blockSize, row.blockCount}), row.status);
    if (row.status != ERR_NONE) {
      EXPECT_EQ(vol.blockSize, 0u);  // nothing changed
      continue;
    }
    EXPECT_EQ(vol.blockSize, row.blockSize);
    EXPECT_EQ(vol.totalBlocks, row.blockCount);
    EXPECT_EQ(vol.inodeEntries, row.entries);
    EXPECT_EQ(vol.indirectEntries, row.entries);
    // The bytes after the 64-byte header hold either file data or 4-byte entries: 448 bytes at
    // 512, which is also 112 entries.
    EXPECT_EQ(vol.inlineCapacity, row.blockSize - 64);
    EXPECT_EQ(vol.mapEntries, row.mapEntries);
    EXPECT_EQ(vol.reserve, row.reserve);
    EXPECT_EQ(vol.limit1, row.limit1);
    EXPECT_EQ(vol.limit2, row.limit2);
    EXPECT_EQ(vol.limit3, row.limit3);
  }
}

TEST_F(DiskFormatTest, ReserveSumsEveryLevel) {
  // S = 8928 + 79 = 9007 at 512 x 1e6; at 512 x 3,612,672: 32256 + 288 + 2.
  VolumeObject vol{};
  ASSERT_EQ(qtGeometryCompute(&vol, QtBlockGeometry{512, 3612672}), ERR_NONE);
  // Each level is the one before divided by 112, rounded down, until nothing is left: 3612672
  // gives 32256, then 288, then 2. The sum 32546 / 128 = 254, plus 21 is 275.
  EXPECT_EQ(vol.reserve, (32256u + 288u + 2u) / 128u + 21u);
}

TEST_F(DiskFormatTest, MapBlocksForIsExactNearTopOfRange) {
  EXPECT_EQ(qtMapBlocksFor(1000000, 2016), 497u);
  EXPECT_EQ(qtMapBlocksFor(125000, 16352), 8u);
  // Rounding up by adding 262111 first would wrap in 32 bits and give 0. The exact answer is 16386
  // full map blocks and 63 entries over, hence 16387.
  EXPECT_EQ(qtMapBlocksFor(0xFFFFFFFF, 262112), 16387u);
  EXPECT_EQ(qtMapBlocksFor(0xFFFFFFFF, 65504), 65569u);
  EXPECT_EQ(qtMapBlocksFor(2016, 2016), 1u);
  EXPECT_EQ(qtMapBlocksFor(2017, 2016), 2u);
}

struct BitRow {
  const char* name;
  uint32_t index;
  uint32_t byte;   // byte of the metaroot (selectors) or map block (entries)
  uint32_t shift;  // low bit of the pair
};

// Selector i lies in byte 64 + i / 4 at shift 2 * (i % 4). Index 1791 gives 64 + 447 = 511 and
// shift 6, the last pair of a 512-byte metaroot.
TEST_F(DiskFormatTest, SelectorBitPositions) {
  const BitRow rows[] = {
      {"map block 0", 0, 64, 0},
      {"map block 3", 3, 64, 6},
      {"map block 4", 4, 65, 0},
      {"map block 5", 5, 65, 2},
      {"map block 1791", 1791, 64 + 447, 6},
  };
  for (const BitRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> image(kMetarootImageSize, 0);
    qtSelectorPut(image.data(), row.index, 3);
    for (uint32_t b = 0; b < 600; ++b) {
      EXPECT_EQ(image[b], b == row.byte ? (3u << row.shift) : 0u) << "byte " << b;
    }
    EXPECT_EQ(qtSelectorGet(image.data(), row.index), 3u);
    // Writes 1 over 3: a put that only set bits would leave 3, so the old pair has to be cleared
    // first.
    qtSelectorPut(image.data(), row.index, 1);
    EXPECT_EQ(image[row.byte], 1u << row.shift);
    EXPECT_EQ(qtSelectorGet(image.data(), row.index), 1u);
  }
}

// Entries follow an 8-byte header, four to a byte. A volume block n belongs to map block n / 2016
// as entry n % 2016, so block 2025 is entry 9: byte 8 + 9 / 4 = 10, shift 2.
TEST_F(DiskFormatTest, MapEntryBitPositions) {
  const uint32_t p = 2016;
  const BitRow rows[] = {
      {"block 0", 0, 8, 0},
      {"block 3", 3, 8, 6},
      {"block P+9 is entry 9 of map block 1", (p + 9) % p, 10, 2},
      {"last entry of a 512-byte map block", p - 1, 511, 6},
  };
  EXPECT_EQ((p + 9) / p, 1u);
  for (const BitRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> map(512, 0);
    qtMapEntryPut(map.data(), row.index, 2);
    for (uint32_t b = 0; b < map.size(); ++b) {
      EXPECT_EQ(map[b], b == row.byte ? (2u << row.shift) : 0u) << "byte " << b;
    }
    EXPECT_EQ(qtMapEntryGet(map.data(), row.index), 2u);
  }
}

TEST_F(DiskFormatTest, ChecksumIsSeedPlusWordSum) {
  const uint8_t words[8] = {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(qtChecksum(words, 10, 8), 10u);  // 10 + 1 + 0xFFFFFFFF wraps
  // The last argument counts bytes, not words: 4 takes in just the first little-endian word, 1,
  // and 0 returns the seed unchanged.
  EXPECT_EQ(qtChecksum(words, 10, 4), 11u);
  EXPECT_EQ(qtChecksum(words, 10, 0), 10u);
}

// The builder's fresh 512 x 1,000,000 volume: the layout and golden values
// of a clean device.
TEST_F(DiskFormatTest, FreshImageLayoutAndGoldenValues) {
  TestImageLayout layout;
  auto dev = TestImageDevice(512, 1000000, &layout);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(layout.mapBlocks, 497u);
  EXPECT_EQ(layout.slot[0], 498u);
  EXPECT_EQ(layout.slot[1], 996u);
  EXPECT_EQ(layout.imapBlock, 997u);
  EXPECT_EQ(layout.rootBlock, 998u);
  // Blocks 0 to 998 are taken: the master, two map copies of 497, two slots, the inode map's block
  // and the root. That leaves 1000000 - 999 = 999001 free.
  EXPECT_EQ(layout.usedBlocks, 999u);
  const DevImage image = dev->durableImage();
  const std::vector<uint8_t> block0 = TestImageBlock(image, 512, 0);
  EXPECT_EQ(qtLoad32(block0.data(), 64), kSigMast);
  EXPECT_EQ(qtLoad32(block0.data(), 108), 0xA9C0CEA2u);
  const std::vector<uint8_t> slot0 = TestImageBlock(image, 512, 498);
  const std::vector<uint8_t> slot1 = TestImageBlock(image, 512, 996);
  EXPECT_EQ(qtLoad32(slot0.data(), kMetaChecksum), 0x82B7D2C3u);
  EXPECT_EQ(qtLoad32(slot1.data(), kMetaChecksum), 0x82B7D2C2u);
  EXPECT_EQ(qtLoad32(slot0.data(), kMetaFreeCount), 999001u);
  EXPECT_EQ(qtLoad32(slot0.data(), kMetaUsedCount), 999u);
  // The two slots differ only in the sequence and checksum words.
  for (uint32_t off = 0; off < 512; off += 4) {
    if (off != kMetaSequence && off != kMetaChecksum) {
      EXPECT_EQ(qtLoad32(slot0.data(), off), qtLoad32(slot1.data(), off)) << "offset " << off;
    }
  }
  TestCommittedView view;
  std::string why;
  ASSERT_TRUE(TestReadCommitted(image, &view, &why)) << why;
  // Slot 0 has sequence 0 and slot 1 has 0xFFFFFFFF. Choosing the larger unsigned number would
  // pick slot 1, so the order of sequences has to be read differently here.
  EXPECT_EQ(view.committedSlot, 0u);
  for (uint32_t j = 0; j < 1100; ++j) {
    // State 2 marks a block in use and 0 a free one; going on to 1099 checks the edge at 999 from
    // both sides.
    EXPECT_EQ(view.states[j], j < 999 ? 2u : 0u) << "block " << j;
  }
  // Both map copies are identical.
  for (uint32_t i = 0; i < 497; i += 31) {
    // The step of 31 samples 17 map blocks and reaches both ends, since 16 * 31 = 496 is the last
    // index.
    EXPECT_EQ(TestImageBlock(image, 512, 1 + i), TestImageBlock(image, 512, 499 + i)) << "map block " << i;
  }
}

}  // namespace
