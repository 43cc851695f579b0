// Inode and indirect-block headers: exact byte images, round trips, the
// touching store, the depth bits and the size-to-depth rule.
#include <gtest/gtest.h>

#include <vector>

#include "core/qtdisk.h"
#include "core/qtinodcm.h"
#include "tests/support/testos.h"

namespace {

// Pins the stored form of inode and indirect-block headers by running the header functions on
// plain 512-byte vectors. The layout tests point a record's buffer at such a vector, make an init,
// load or store call, and compare the bytes with literals or a saved copy. A fill of 0xCC or a
// running pattern shows which bytes a call wrote and which it left alone. The remaining tests
// check the flag helper, the signature test and the depth rule on bare values.
class InodeHeaderTest : public TestOsTest {};

TEST_F(InodeHeaderTest, InitGivesZeroedInodeWithOneClockReading) {
  TestOsSetTimeUs(1000, 5);  // a second reading would differ
  std::vector<uint8_t> block(512, 0xCC);
  InodeRecord rec{};
  rec.buffer = block.data();
  rec.reserved12 = 99;
  qtInodeInit(512, &rec, 0x1040, 2);
  EXPECT_EQ(rec.data, block.data() + 64);
  // A clock value of 1000 is 0x3E8, so the times at bytes 16, 24 and 32 all begin E8 03. The last
  // four bytes are the flags 0x1040 and link count 1, low byte first.
  const uint8_t header[44] = {0x49, 0x4E, 0x4F, 0x44, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                              0xE8, 3, 0, 0, 0, 0, 0, 0, 0xE8, 3, 0, 0, 0, 0, 0, 0,
                              0xE8, 3, 0, 0, 0, 0, 0, 0, 0x40, 0x10, 1, 0};
  for (uint32_t i = 0; i < 44; ++i) {
    EXPECT_EQ(block[i], header[i]) << "byte " << i;
  }
  for (uint32_t i = 44; i < 512; ++i) {
    ASSERT_EQ(block[i], 0) << "byte " << i;
  }
  EXPECT_EQ(rec.linkCount, 1u);
  EXPECT_EQ(rec.size, 0u);
  EXPECT_EQ(rec.reserved12, 0u);
}

TEST_F(InodeHeaderTest, IndirectInitByteImage) {
  std::vector<uint8_t> block(512, 0xCC);
  IndirectRecord rec{};
  rec.buffer = block.data();
  // 112 entries of 4 bytes are 448 bytes, exactly what follows the 64-byte header in a 512-byte
  // block, so the 0xFF fill has to reach the last byte.
  uint8_t* entries = qtIndirectInit(112, &rec, kSigDbli, 0x1234);
  EXPECT_EQ(entries, block.data() + 64);
  EXPECT_EQ(rec.entries, entries);
  const uint8_t head[8] = {0x44, 0x42, 0x4C, 0x49, 0x34, 0x12, 0, 0};
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(block[i], head[i]) << "byte " << i;
  }
  for (uint32_t i = 8; i < 64; ++i) {
    EXPECT_EQ(block[i], 0) << "byte " << i;
  }
  for (uint32_t i = 64; i < 512; ++i) {
    EXPECT_EQ(block[i], 0xFF) << "byte " << i;
  }
}

TEST_F(InodeHeaderTest, IndirectInitSetsOnlyTheEntriesAsked) {
  std::vector<uint8_t> block(512, 0xCC);
  IndirectRecord rec{};
  rec.buffer = block.data();
  qtIndirectInit(3, &rec, kSigIndi, 9);
  EXPECT_EQ(qtLoad32(block.data(), 0), kSigIndi);
  // Three entries cover bytes 64 to 75: entry 2 at byte 72 is set, and byte 76 keeps the 0xCC
  // fill.
  EXPECT_EQ(qtLoad32(block.data(), 64 + 8), kUnusedEntry);
  EXPECT_EQ(block[64 + 12], 0xCC);
}

TEST_F(InodeHeaderTest, LoadStoreRoundTrip) {
  std::vector<uint8_t> block(512);
  for (uint32_t i = 0; i < block.size(); ++i) {
    block[i] = static_cast<uint8_t>(i * 13 + 5);
  }
  const std::vector<uint8_t> original = block;
  InodeRecord rec{};
  rec.buffer = block.data();
  rec.reserved12 = 0xABCDEF01;
  qtInodeLoad(&rec);
  EXPECT_EQ(rec.reserved12, 0xABCDEF01u);  // the record keeps its own word
  EXPECT_EQ(rec.data, block.data() + 64);
  EXPECT_EQ(rec.size, qtLoad32(original.data(), 8));
  EXPECT_EQ(rec.writeTime, qtLoad64(original.data(), 24));
  EXPECT_EQ(rec.flags, qtLoad16(original.data(), 40));
  qtInodeStore(&rec, 0);
  for (uint32_t i = 0; i < block.size(); ++i) {
    // The store writes zero to bytes 12 to 15 whatever reserved12 holds; with touch 0 the other
    // bytes come back as they were loaded.
    const uint8_t want = i >= 12 && i < 16 ? 0 : original[i];
    EXPECT_EQ(block[i], want) << "byte " << i;  // reserved 44..63 and data survive
  }
}

TEST_F(InodeHeaderTest, IndirectStoreEncodesAllSixteenWords) {
  std::vector<uint8_t> block(512, 0);
  IndirectRecord rec{};
  rec.buffer = block.data();
  rec.signature = kSigIndi;
  rec.number = 77;
  rec.reserved[3] = 0x11223344;
  EXPECT_EQ(qtIndirectStore(&rec), block.data() + 64);
  EXPECT_EQ(qtLoad32(block.data(), 4), 77u);
  EXPECT_EQ(qtLoad32(block.data(), 8 + 12), 0x11223344u);
}

struct TouchRow {
  const char* name;
  uint16_t flags;
  uint32_t touch;
  uint16_t wantFlags;
  bool timesFromClock;
};

TEST_F(InodeHeaderTest, TouchingStore) {
  const TouchRow rows[] = {
      {"file gets archive", 0x0000, 1, 0x0100, true},
      {"file keeps archive", 0x0100, 1, 0x0100, true},
      {"directory keeps archive clear", 0x1040, 1, 0x1040, true},
      {"directory keeps archive set", 0x1140, 1, 0x1140, true},
      {"no touch leaves flags and times", 0x0002, 0, 0x0002, false},
  };
  for (const TouchRow& row : rows) {
    SCOPED_TRACE(row.name);
    TestOsSetTimeUs(777777, 1);
    std::vector<uint8_t> block(512, 0);
    InodeRecord rec{};
    rec.buffer = block.data();
    rec.signature = kSigInod;
    rec.flags = row.flags;
    rec.creationTime = 1;
    rec.writeTime = 2;
    rec.accessTime = 3;
    // The clock moves by 1 per reading, so both times equal to 777777 mean that one reading serves
    // the two. The creation time of 1 must survive either way.
    qtInodeStore(&rec, row.touch);
    EXPECT_EQ(qtLoad16(block.data(), kInodeFlags), row.wantFlags);
    EXPECT_EQ(qtLoad64(block.data(), kInodeCreationTime), 1u);
    if (row.timesFromClock) {
      EXPECT_EQ(qtLoad64(block.data(), kInodeWriteTime), 777777u);
      EXPECT_EQ(qtLoad64(block.data(), kInodeAccessTime), 777777u);
    } else {
      EXPECT_EQ(qtLoad64(block.data(), kInodeWriteTime), 2u);
      EXPECT_EQ(qtLoad64(block.data(), kInodeAccessTime), 3u);
    }
  }
}

TEST_F(InodeHeaderTest, SetBitsReplacesOnlyMaskedBits) {
  uint16_t flags = 0x1041;
  // Value first, then mask: the low bits 01 become 10, giving 0x1042. Below, 0xFFFF is cut down to
  // the mask 0x0100, so only that bit is added.
  qtInodeSetBits(&flags, 2, 3);
  EXPECT_EQ(flags, 0x1042);
  qtInodeSetBits(&flags, 0xFFFF, 0x0100);
  EXPECT_EQ(flags, 0x1142);
}

TEST_F(InodeHeaderTest, SetBitsOnNullIsAssertion414) {
  try {
    qtInodeSetBits(nullptr, 1, 3);
    FAIL() << "no assertion";
  } catch (const TestTerminated& t) {
    EXPECT_EQ(t.module, "qtinodcm");
    EXPECT_EQ(t.line, 414u);
  }
}

TEST_F(InodeHeaderTest, IsValidChecksSignatureOnly) {
  const uint8_t inod[4] = {0x49, 0x4E, 0x4F, 0x44};
  const uint8_t indi[4] = {0x49, 0x4E, 0x44, 0x49};
  EXPECT_EQ(qtInodeIsValid(inod), 1u);
  EXPECT_EQ(qtInodeIsValid(indi), 0u);
  EXPECT_EQ(qtInodeIsValid(nullptr), 0u);
}

struct DepthRow {
  uint32_t size;
  uint32_t depth;
};

TEST_F(InodeHeaderTest, DepthForSizeAtLimits512) {
  // The limits are inclusive: 448 bytes fit inline, 112 * 512 = 57344 at depth 1, 112 times that,
  // 6422528, at depth 2. One byte more needs the next depth.
  const DepthRow rows[] = {{0, 0},       {448, 0},       {449, 1},     {57344, 1},
                           {57345, 2},   {6422528, 2},   {6422529, 3}, {719323136, 3}};
  for (const DepthRow& row : rows) {
    EXPECT_EQ(qtInodeDepthFor(row.size, 448, 57344, 6422528), row.depth) << "size " << row.size;
  }
}

}  // namespace
