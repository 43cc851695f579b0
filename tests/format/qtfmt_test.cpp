// The format engine on the device-operations fake: the geometry and layout
// table, the golden small volume field by field and against the test image
// builder, the order of writes and flushes, the progress steps, the core
// mounting and changing what was written, a failure at every device call,
// and bad blocks inside the metadata area.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/qtalloc.h"
#include "core/qtdisk.h"
#include "core/qtinodcm.h"
#include "core/qtmeta.h"
#include "core/qtvolume.h"
#include "tests/format/dotfake.h"
#include "tests/support/testimage.h"
#include "tests/support/testmodel.h"
#include "tests/support/testos.h"
#include "tests/support/testvolume.h"
#include "tools/format/qtfmt.h"

namespace {

// Each test puts a DotFake over a TestDevice, runs DotFormat on it and then judges the run by its
// status, its printed text, the log of device calls or the bytes on the device. Printed text is
// cut into a Summary by Field, logged writes become Written values that can be compared as a list,
// and single blocks are taken from an image and checked with ExpectFields and Zero. The printed
// output, the progress log and the clock are shared by all runs, so a loop that reads the text
// clears it before each run and a test that checks times sets the clock first.
class FormatEngineTest : public TestOsTest {};

// The summary figures the engine printed, and the map blocks per copy taken
// from the progress total (2n + 5 steps).
struct Summary {
  uint32_t blockSize = 0;
  uint32_t total = 0;
  uint32_t mapBlocks = 0;
  uint32_t used = 0;
  uint32_t free = 0;
  uint32_t bad = 0;
};

// Parses the decimal number right after the first occurrence of the label: "Block size: 512" with
// the label "Block size: " gives 512. A missing label gives 0xFFFFFFFF, which no row expects, so
// the comparison fails instead of passing on a zero. A label without a number after it makes
// std::stoul throw.
uint32_t Field(const std::string& out, const std::string& label) {
  const size_t at = out.find(label);
  return at == std::string::npos ? 0xFFFFFFFF
                                 : static_cast<uint32_t>(std::stoul(out.substr(at + label.size())));
}

Summary ReadSummary(const std::string& out) {
  Summary s;
  s.blockSize = Field(out, "Block size: ");
  s.total = Field(out, "Total blocks: ");
  s.used = Field(out, "Used blocks: ");
  s.free = Field(out, "Free blocks: ");
  // The bad-block line may be absent, so here a missing label means 0 and not the 0xFFFFFFFF that
  // Field would give.
  s.bad = out.find("Bad blocks: ") == std::string::npos ? 0 : Field(out, "Bad blocks: ");
  for (const auto& [done, total] : DotDisplayLog()) {
    // The pair (0, 0) is a reset and the scan counts from 1, so only the writing stage logs a zero
    // with a total behind it. For a total of 999 this gives (999 - 5) / 2 = 497 map blocks.
    // Without progress output nothing matches and the figure stays 0.
    if (done == 0 && total != 0) {
      s.mapBlocks = (total - 5) / 2;
    }
  }
  return s;
}

// One device, one requested block size and the expected result. The figures after the status
// default to zero so that a refused row can end there; the test does not look at them in that
// case.
struct GeometryRow {
  const char* name;
  uint32_t unitSize;
  uint32_t unitCount;
  uint32_t request;
  CoreStatus status;
  uint32_t blockSize = 0;
  uint32_t total = 0;
  uint32_t mapBlocks = 0;
  uint32_t used = 0;
  uint32_t free = 0;
};

TEST_F(FormatEngineTest, GeometryAndLayoutTable) {
  // How a row is derived: a block of 512 bytes maps 4 x 512 - 32 = 2016 blocks, so 1000000 blocks
  // need 497 map blocks per copy, and used is 2 x 497 + 5 = 999. At 512 the map is full with 1792
  // x 2016 = 3612672 blocks; one unit more doubles the size to 1024, and the odd last unit is
  // dropped, leaving 1806336 blocks.
  const GeometryRow rows[] = {
      {"512x1000000", 512, 1000000, 0, ERR_NONE, 512, 1000000, 497, 999, 999001},
      {"512x1000000 at 4096", 512, 1000000, 4096, ERR_NONE, 4096, 125000, 8, 21, 124979},
      // The request is a lower bound that a small device undercuts: the size
      // comes down until 100 blocks fit, and the count is taken from the
      // device's bytes, so all 150 units are used.
      {"512x150 at 4096 comes back to 512", 512, 150, 4096, ERR_NONE, 512, 150, 1, 7, 143},
      {"512x99", 512, 99, 0, ERR_GEOMETRY},
      {"512x99 at 4096", 512, 99, 4096, ERR_GEOMETRY},
      {"4096x99", 4096, 99, 0, ERR_GEOMETRY},
      {"512x3612672 fills the map at 512", 512, 3612672, 0, ERR_NONE, 512, 3612672, 1792, 3589,
       3609083},
      {"512x3612673 doubles to 1024", 512, 3612673, 0, ERR_NONE, 1024, 1806336, 445, 895, 1805441},
      {"512x4294967295 doubles to 8192", 512, 4294967295u, 0, ERR_NONE, 8192, 268435455, 8201,
       16407, 268419048},
      {"-b:3000 is 512", 512, 1000000, 3000, ERR_NONE, 512, 1000000, 497, 999, 999001},
      {"-b:128 is 512", 512, 1000000, 128, ERR_NONE, 512, 1000000, 497, 999, 999001},
      {"-b:131072 is 65536", 512, 1000000, 131072, ERR_NONE, 65536, 7812, 1, 7, 7805},
      {"a larger device unit wins", 4096, 1000, 512, ERR_NONE, 4096, 1000, 1, 7, 993},
      // Never below the device's own unit.
      {"4096x101 at 65536 stays 4096", 4096, 101, 65536, ERR_NONE, 4096, 101, 1, 7, 94},
      {"512x101 at 4096 keeps 101 blocks", 512, 101, 4096, ERR_NONE, 512, 101, 1, 7, 94},
      {"512x100 is the smallest", 512, 100, 0, ERR_NONE, 512, 100, 1, 7, 93},
  };
  for (const GeometryRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Field takes the first match in the text, so output left from the row before would be read as
    // this row's summary.
    TestOsClearOutput();
    TestDevice device(row.unitSize, row.unitCount);
    DotFake fake(device);
    // The test reads only calls, text and geometry, so the bytes are not needed. The row that ends
    // at 8192 makes 2 x 8201 + 6 = 16408 writes, more than 134 million bytes.
    fake.discardWrites(true);
    DotFormatArgs args;
    args.blockSize = row.request;
    ASSERT_EQ(DotFormat(args), row.status);
    const std::string out = TestOsOutput();
    if (row.status != ERR_NONE) {
      EXPECT_NE(out.find("\nError (34) formatting the media\n"), std::string::npos) << out;
      // A geometry refusal has to come before the first write, so that a device the engine cannot
      // format keeps its old contents.
      EXPECT_EQ(fake.calls(DotSlot::Write), 0u);
      continue;
    }
    const Summary s = ReadSummary(out);
    EXPECT_EQ(s.blockSize, row.blockSize);
    EXPECT_EQ(s.total, row.total);
    EXPECT_EQ(s.mapBlocks, row.mapBlocks);
    EXPECT_EQ(s.used, row.used);
    EXPECT_EQ(s.free, row.free);
    // The engine leaves the device switched to the chosen size, so its units are now the volume's
    // blocks. The limit on c.first below relies on this: it compares block numbers, not the
    // original units.
    EXPECT_EQ(device.geometry().unitSize, row.blockSize);
    EXPECT_EQ(device.geometry().unitCount, row.total);
    // Every write is one block at the chosen size, inside the volume.
    for (const DotCall& c : fake.log()) {
      if (c.slot == DotSlot::Write) {
        EXPECT_EQ(c.count, 1u);
        EXPECT_LT(c.first, row.total);
      }
    }
  }
}

// The clock starts here and moves on by the step at each reading, so reading i is start + i x
// step. As no two readings are equal, a clock call that is added, dropped or moved shows up as a
// wrong time in some field.
constexpr uint64_t kClockStart = 1700000000000000ull;
constexpr uint64_t kClockStep = 1000;

// One write the engine made, with its bytes.
struct Written {
  uint32_t block;
  std::vector<uint8_t> data;
  // Comparing block and bytes member by member lets two whole lists be compared at once, which
  // checks number, order and contents of the writes together.
  bool operator==(const Written&) const = default;
};

// Copies the device's write log in the order of the writes. A block written twice stays in the
// list twice, as block 0 does: first as zeros, then as the master.
std::vector<Written> EngineWrites(const TestDevice& device) {
  std::vector<Written> out;
  for (const DevLogEntry& e : device.writes()) {
    out.push_back({e.first, *e.data});
  }
  return out;
}

TEST_F(FormatEngineTest, GoldenSmallVolumeMatchesTheImageBuilderWriteForWrite) {
  // The image builder and the engine each get the clock from the same start. If the second run
  // went on from where the first one stopped, the times would differ, and with them the checksums
  // over them.
  TestOsSetTimeUs(kClockStart, kClockStep);
  TestImageLayout layout;
  std::vector<Written> expected;
  ASSERT_EQ(TestImageBuild(512, 2000,
                           [&](uint32_t block, std::span<const uint8_t> data) {
                             // The span is only a view of the builder's data, so the bytes are
                             // copied into a vector that owns them.
                             expected.push_back({block, std::vector<uint8_t>(data.begin(), data.end())});
                           },
                           &layout),
            ERR_NONE);

  TestOsSetTimeUs(kClockStart, kClockStep);
  TestDevice device(512, 2000);
  DotFake fake(device);
  ASSERT_EQ(DotFormat({}), ERR_NONE);
  EXPECT_EQ(EngineWrites(device), expected);
}

// Bytes [from, to) of a block are all zero.
bool Zero(const std::vector<uint8_t>& b, size_t from, size_t to) {
  // The range is half open and must lie inside the block, since the index is not checked here. An
  // empty range counts as zero.
  for (size_t i = from; i < to; ++i) {
    if (b[i] != 0) {
      return false;
    }
  }
  return true;
}

// One little-endian field of a block and the value it must hold.
struct FieldCheck {
  const char* name;
  uint32_t offset;
  uint32_t width;  // 2, 4 or 8 bytes
  uint64_t value;
};

void ExpectFields(const std::vector<uint8_t>& block, const std::vector<FieldCheck>& fields) {
  for (const FieldCheck& f : fields) {
    // A width other than 2 or 4 is read as 8 bytes. The values are widened to 64 bits, so one
    // comparison serves all three widths.
    const uint64_t got = f.width == 2   ? qtLoad16(block.data(), f.offset)
                         : f.width == 4 ? qtLoad32(block.data(), f.offset)
                                        : qtLoad64(block.data(), f.offset);
    EXPECT_EQ(got, f.value) << f.name;
  }
}

TEST_F(FormatEngineTest, GoldenSmallVolumeFieldByField) {
  TestOsSetTimeUs(kClockStart, kClockStep);
  TestDevice device(512, 2000);
  DotFake fake(device);
  ASSERT_EQ(DotFormat({}), ERR_NONE);
  const DevImage image = device.durableImage();
  auto block = [&](uint32_t b) { return DotBlock(image, 512, b); };
  // Clock readings in order: format time, inode map, root, root touched,
  // inode map touched.
  auto reading = [](uint32_t i) { return kClockStart + i * kClockStep; };

  // With one map block per copy the layout is: 0 master, 1 map copy 0, 2 slot 0, 3 map copy 1, 4
  // slot 1, 5 inode map, 6 root. The master record itself takes bytes 64 to 111; the rest of block
  // 0 must be zero.
  const std::vector<uint8_t> b0 = block(0);
  EXPECT_TRUE(Zero(b0, 0, 64));
  EXPECT_TRUE(Zero(b0, 112, 512));
  ExpectFields(b0, {{"signature", kMasterSignature, 4, kSigMast},
                    {"build", kMasterBuild, 2, 1},
                    {"layout version", kMasterVersion, 2, 267},
                    {"block size", kMasterBlockSize, 4, 512},
                    {"blocks", kMasterTotalBlocks, 4, 2000},
                    {"slot 0", kMasterSlot0, 4, 2},
                    {"slot 1", kMasterSlot1, 4, 4},
                    {"format time", kMasterFormatTime, 8, reading(0)},
                    {"map blocks", kMasterMapBlocks, 4, 1},
                    {"reserved", kMasterReserved0, 4, 0},
                    {"reserved", kMasterReserved1, 4, 0}});
  // The checksum covers the 48 bytes of the record with its own field taken as zero, and starts
  // from the signature. The field is therefore cleared in a copy, while b0 keeps the stored value
  // for the comparison.
  std::vector<uint8_t> sealed = b0;
  qtStore32(sealed.data(), kMasterChecksum, 0);
  EXPECT_EQ(qtLoad32(b0.data(), kMasterChecksum), qtChecksum(sealed.data() + 64, kSigMast, 48));
  MasterRecord m{};
  // The record takes a pointer to writable bytes and b0 is const, so the core's own check runs on
  // a second copy.
  std::vector<uint8_t> copy = b0;
  m.block0 = copy.data();
  EXPECT_EQ(qtMasterVerify(&m), ERR_NONE);

  // Both map copies identical: blocks 0..6 in use, nothing else.
  const std::vector<uint8_t> map0 = block(1);
  EXPECT_EQ(map0, block(3));
  ExpectFields(map0, {{"signature", kMapSignature, 4, kSigImap}, {"reserved", kMapReserved, 4, 0}});
  // A map block of 512 bytes has 2016 entries, so the loop also covers the 16 entries past the
  // last block, 1999. Those must be 0 as well.
  for (uint32_t j = 0; j < 2016; ++j) {
    ASSERT_EQ(qtMapEntryGet(map0.data(), j), j < 7 ? 2u : 0u) << "block " << j;
  }

  const std::vector<uint8_t> slot0 = block(2);
  const std::vector<uint8_t> slot1 = block(4);
  // Starts at a value neither slot holds, so the check for 0 passes only if the verify call really
  // stores the sequence number.
  uint32_t sequence = 7;
  EXPECT_EQ(qtMetarootVerify(512, slot0.data(), &sequence), ERR_NONE);
  EXPECT_EQ(sequence, 0u);
  EXPECT_EQ(qtMetarootVerify(512, slot1.data(), &sequence), ERR_NONE);
  // 0xFFFFFFFF is the number just before 0 when 32 bits wrap around, so slot 1 counts as the older
  // one. The mount test below sees the result: the core starts from slot 0 with sequence 0.
  EXPECT_EQ(sequence, 0xFFFFFFFFu);
  for (uint32_t off = 0; off < 512; ++off) {
    // Bytes 4 to 7 and 60 to 63 are left out, because the slots carry different sequence numbers
    // and therefore different checksums. Everything else must agree, which is why only slot 0 is
    // checked field by field below.
    if (off / 4 != 1 && off / 4 != 15) {
      ASSERT_EQ(slot0[off], slot1[off]) << "metaroots differ at byte " << off;
    }
  }
  // The counts have to add up to the volume: 1993 free + 7 used + 0 bad = 2000.
  ExpectFields(slot0, {{"signature", kMetaSignature, 4, kSigMeta},
                       {"inode-map inode", kMetaImapBlock, 4, 5},
                       {"data cursor", kMetaDataCursor, 4, 0},
                       {"map copy 0", kMetaMapStart0, 4, 1},
                       {"map copy 1", kMetaMapStart1, 4, 3},
                       {"free", kMetaFreeCount, 4, 1993},
                       {"used", kMetaUsedCount, 4, 7},
                       {"bad", kMetaBadCount, 4, 0},
                       {"flags", kMetaFlags, 4, 0x10}});
  EXPECT_TRUE(Zero(slot0, kMetaReserved, kMetaChecksum));  // reserved words and the metadata cursor
  EXPECT_TRUE(Zero(slot0, kMetaSelectors, 512));

  // An inode takes the first 64 bytes of its block and its inline data follows. dataBytes says
  // where that data ends, so that the remainder can be checked for zeros.
  struct InodeCase {
    const char* name;
    uint32_t block;
    std::vector<FieldCheck> fields;
    uint32_t dataBytes;  // inline bytes in use; the rest of the block is zero
  };
  // The inode map is itself a file, with the number 1, and its inline data is a signature followed
  // by block numbers indexed by inode number: entry 1 gives block 5, entry 2 gives block 6. Four
  // entries of 4 bytes make its size 16. The root is touched before the inode map, hence readings
  // 3 and 4.
  const InodeCase inodes[] = {
      {"inode map",
       5,
       {{"signature", kInodeSignature, 4, kSigInod},
        {"number", kInodeNumber, 4, 1},
        {"size", kInodeSize, 4, 16},
        {"flags: metadata, touched", kInodeFlags, 2, 0x140},
        {"links", kInodeLinkCount, 2, 1},
        {"created", kInodeCreationTime, 8, reading(1)},
        {"written", kInodeWriteTime, 8, reading(4)},
        {"accessed", kInodeAccessTime, 8, reading(4)},
        {"entry 0", 64, 4, kSigIndx},
        {"entry 1: itself", 68, 4, 5},
        {"entry 2: the root", 72, 4, 6},
        {"entry 3: no bad-block file", 76, 4, 0}},
       16},
      {"root directory",
       6,
       {{"signature", kInodeSignature, 4, kSigInod},
        {"number", kInodeNumber, 4, 2},
        {"size", kInodeSize, 4, 0},
        {"flags: no archive bit on a directory", kInodeFlags, 2, 0x1040},
        {"links", kInodeLinkCount, 2, 1},
        {"created", kInodeCreationTime, 8, reading(2)},
        {"written", kInodeWriteTime, 8, reading(3)},
        {"accessed", kInodeAccessTime, 8, reading(3)}},
       0},
  };
  for (const InodeCase& c : inodes) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> inode = block(c.block);
    ExpectFields(inode, c.fields);
    EXPECT_TRUE(Zero(inode, kInodeReserved12, kInodeCreationTime));
    EXPECT_TRUE(Zero(inode, kInodeReserved, 64));
    EXPECT_TRUE(Zero(inode, 64 + c.dataBytes, 512));
  }

  // Nothing else is written.
  EXPECT_EQ(device.writes().size(), 8u);
  for (uint32_t b = 7; b < 2000; b += 97) {
    EXPECT_TRUE(Zero(block(b), 0, 512)) << b;
  }
}

// Zeroing and flushing block 0 first means that a format cut short leaves no old master that still
// looks valid. The flush before the master write puts maps, inodes and slots on the device before
// the record that points to them, and the last flush does the same for the master.
TEST_F(FormatEngineTest, CallOrderZeroesAndFlushesBlock0FirstAndWritesTheMasterBetweenFlushes) {
  TestDevice device(512, 2000);
  DotFake fake(device);
  ASSERT_EQ(DotFormat({}), ERR_NONE);
  using S = DotSlot;
  const std::vector<DotSlot> expected = {
      S::MapName, S::Open,  S::Begin, S::GetGeometry, S::SetGeometry, S::SetGeometry, S::Write,
      S::Flush,   S::Write, S::Write, S::Write,       S::Write,       S::Write,       S::Write,
      S::Flush,   S::Write, S::Flush, S::End,         S::Close,
  };
  EXPECT_EQ(fake.slots(), expected);
  // Root and inode map come first, then both map copies, then both slots that refer to them, and
  // the master last. Moving the master forward would let it stand over metadata that is not
  // written yet.
  EXPECT_EQ(fake.writtenBlocks(), (std::vector<uint32_t>{0, 6, 5, 1, 3, 2, 4, 0}));
  EXPECT_EQ(fake.calls(DotSlot::Unused), 0u);
  EXPECT_EQ(device.openHandles(), 0);
}

TEST_F(FormatEngineTest, ProgressShowsEveryStepAndOnlyWhenAsked) {
  TestDevice device(512, 5000);  // n = 3
  DotFake fake(device);
  DotFormatArgs args;
  args.scan = true;
  ASSERT_EQ(DotFormat(args), ERR_NONE);
  // Each stage opens with the reset pair (0, 0). The scan then reports blocks 1 to 5000, while the
  // writing stage starts at 0 and ends at 2 x 3 + 5 = 11, so it logs twelve pairs.
  std::vector<std::pair<uint32_t, uint32_t>> expected = {{0, 0}};
  for (uint32_t i = 1; i <= 5000; ++i) {
    expected.emplace_back(i, 5000);
  }
  expected.emplace_back(0, 0);
  for (uint32_t i = 0; i <= 11; ++i) {
    expected.emplace_back(i, 11);
  }
  EXPECT_EQ(DotDisplayLog(), expected);
  const std::string out = TestOsOutput();
  EXPECT_NE(out.find("Checking for bad blocks...\nWriting file system...\nBlock size: 512\n"),
            std::string::npos)
      << out;

  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "no progress");
    TestOsClearOutput();
    TestDevice other(512, 5000);
    DotFake second(other);
    // Progress is off in both passes and the scan stays on from the first run, so the missing
    // lines are not due to a skipped scan. The quiet pass then removes the summary as well.
    args.progress = false;
    args.quiet = quiet;
    ASSERT_EQ(DotFormat(args), ERR_NONE);
    EXPECT_TRUE(DotDisplayLog().empty());
    const std::string text = TestOsOutput();
    EXPECT_EQ(text.find("Checking"), std::string::npos);
    EXPECT_EQ(text.find("Writing"), std::string::npos);
    if (quiet) {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_NE(text.find("\n\nBlock size: 512\n"), std::string::npos) << "the sign-on's empty line, then the summary";
    }
  }
}

TEST_F(FormatEngineTest, SlotZeroWithoutANameIs16AndTouchesNothing) {
  TestDevice device(512, 2000);
  DotFake fake(device);
  fake.mapToNothing();
  EXPECT_EQ(DotFormat({}), ERR_BAD_HANDLE);
  // The open follows directly after the name lookup, so with no open there was no handle through
  // which anything on the device could change.
  EXPECT_EQ(fake.calls(DotSlot::Open), 0u);
}

TEST_F(FormatEngineTest, CoreMountsTheVolumeCommitsAChangeAndMountsItAgain) {
  struct Row {
    uint32_t unitSize;
    uint32_t units;
    uint32_t request;
  };
  // The rows cover different shapes: one map block per copy at 512, then 10000 blocks of 1024 that
  // need three map blocks per copy and differ from the device's unit, then a device with 4096-byte
  // units.
  for (const Row& row : {Row{512, 2000, 0}, Row{512, 20000, 1024}, Row{4096, 500, 0}}) {
    SCOPED_TRACE(row.units);
    TestDevice device(row.unitSize, row.units);
    {
      DotFake fake(device);
      DotFormatArgs args;
      args.blockSize = row.request;
      args.quiet = true;
      ASSERT_EQ(DotFormat(args), ERR_NONE);
    }
    TestVolume tv;
    tv.UseImage(device.durableImage());
    ASSERT_EQ(tv.OpenAndMount(), ERR_NONE);
    VolumeObject* vol = tv.vol();
    // A fresh volume is mounted from slot 0. The commit below goes to the other slot, so after
    // mounting again the working slot is 1; if it were still 0, the change would not have been
    // picked up.
    EXPECT_EQ(vol->workingSlot, 0u);
    EXPECT_EQ(tv.sequence(), 0u);
    uint32_t block = 0;
    ASSERT_EQ(qtBlockAllocOne(vol, &block, kAllocData), ERR_NONE);
    ASSERT_EQ(TestWriteBlock(vol, block, 0x5151), ERR_NONE);
    ASSERT_EQ(tv.Commit(), ERR_NONE);
    // Mounting again makes the core read the block, the map and the slot back from the device, so
    // the checks after it do not rest on what the first mount kept in memory.
    ASSERT_EQ(tv.Remount(), ERR_NONE);
    EXPECT_EQ(tv.vol()->workingSlot, 1u);
    std::vector<uint8_t> back;
    ASSERT_EQ(TestReadBlock(tv.vol(), block, &back), ERR_NONE);
    EXPECT_EQ(back, TestPattern(tv.vol()->blockSize, block, 0x5151));
    TestCommittedView view;
    std::string why;
    ASSERT_TRUE(TestReadCommitted(tv.dev().durableImage(), &view, &why)) << why;
    EXPECT_EQ(view.states[block], 2u);
    EXPECT_TRUE(TestCheckMapInvariants(tv.dev().durableImage(), view));
    tv.Close();
  }
}

// A valid master record in block 0 of an image.
bool MasterValid(const DevImage& image) {
  // 512 bytes are enough at every block size, because the record ends at byte 112.
  std::vector<uint8_t> b0(512, 0);
  image.read(0, b0);
  MasterRecord m{};
  m.block0 = b0.data();
  return qtMasterVerify(&m) == ERR_NONE;
}

// One device call made to fail. The ordinal counts calls of that slot from 0, so write 7 is the
// master write and flush 1 is the one just before it.
struct FailRow {
  std::string name;
  DotSlot slot;
  uint32_t ordinal;
  bool masterMayStand;  // the failure comes after the master write
  bool endCalled;
};

TEST_F(FormatEngineTest, AFailureAtEveryDeviceCallIsReturnedAndTornDown) {
  std::vector<FailRow> rows;
  for (uint32_t k = 0; k < 8; ++k) {
    rows.push_back({"write " + std::to_string(k), DotSlot::Write, k, false, true});
  }
  rows.push_back({"flush after block 0", DotSlot::Flush, 0, false, true});
  rows.push_back({"flush before the master", DotSlot::Flush, 1, false, true});
  rows.push_back({"flush after the master", DotSlot::Flush, 2, true, true});
  rows.push_back({"end", DotSlot::End, 0, true, true});
  // What is undone depends on how far the run came: a failed open leaves nothing to close, a
  // failed begin needs the close but no end, and any later failure needs both.
  rows.push_back({"begin", DotSlot::Begin, 0, false, false});
  rows.push_back({"open", DotSlot::Open, 0, false, false});
  rows.push_back({"get geometry", DotSlot::GetGeometry, 0, false, true});
  rows.push_back({"set geometry", DotSlot::SetGeometry, 1, false, true});
  rows.push_back({"verify", DotSlot::Verify, 0, false, true});
  for (const FailRow& row : rows) {
    for (const bool quiet : {false, true}) {
      SCOPED_TRACE(row.name + (quiet ? " quiet" : ""));
      TestOsClearOutput();
      TestDevice device(512, 2000);
      DotFake fake(device);
      const CoreStatus injected = row.slot == DotSlot::Verify ? ERR_DEVICE_READ : ERR_DEVICE_WRITE;
      fake.failAt(row.slot, row.ordinal, injected);
      DotFormatArgs args;
      // Without the scan the engine would make no verify call, and the verify row would have
      // nothing to fail.
      args.scan = true;
      args.quiet = quiet;
      EXPECT_EQ(DotFormat(args), injected);
      EXPECT_EQ(fake.calls(DotSlot::End), row.endCalled ? 1u : 0u);
      EXPECT_EQ(fake.calls(DotSlot::Close), row.slot == DotSlot::Open ? 0u : 1u);
      EXPECT_EQ(device.openHandles(), 0);
      if (!row.masterMayStand) {
        EXPECT_FALSE(MasterValid(device.currentImage()));
      }
      const std::string out = TestOsOutput();
      if (quiet) {
        EXPECT_EQ(out, "");
      } else {
        const std::string line = "\nError (" + std::to_string(injected) + ") formatting the media\n";
        // Both sizes are unsigned, so without this check a shorter output would wrap the
        // subtraction below around to a huge position. The same check stands before the other tail
        // comparisons.
        ASSERT_GE(out.size(), line.size());
        EXPECT_EQ(out.substr(out.size() - line.size()), line);
      }
    }
  }
}

TEST_F(FormatEngineTest, NoMemoryAnywhereIs4WithTheDeviceClosed) {
  // Count the run's allocations, then fail each one in turn.
  TestDevice probe(512, 2000);
  uint32_t allocations = 0;
  {
    DotFake fake(probe);
    // The counter includes calls made before this run, so the run's own number is the difference.
    // The loop below uses the same geometry and switches, which keeps allocation n the same one in
    // every run.
    const uint32_t before = TestOsCalls(TestOsOp::kMemAlloc);
    DotFormatArgs args;
    args.scan = true;
    args.quiet = true;
    ASSERT_EQ(DotFormat(args), ERR_NONE);
    allocations = TestOsCalls(TestOsOp::kMemAlloc) - before;
  }
  // Guards the loop below: with a count of zero it would pass without testing a single failure.
  ASSERT_GT(allocations, 8u);
  for (uint32_t n = 1; n <= allocations; ++n) {
    SCOPED_TRACE(n);
    TestDevice device(512, 2000);
    DotFake fake(device);
    const int64_t balance = TestOsAllocBalance();
    TestOsFailNth(TestOsOp::kMemAlloc, n);
    DotFormatArgs args;
    args.scan = true;
    args.quiet = true;
    EXPECT_EQ(DotFormat(args), ERR_NO_MEMORY);
    EXPECT_EQ(TestOsAllocBalance(), balance) << "memory left behind";
    // End is expected even when the very first allocation fails, so the engine allocates only
    // after the device has been begun.
    EXPECT_EQ(fake.calls(DotSlot::End), 1u);
    EXPECT_EQ(fake.calls(DotSlot::Close), 1u);
    EXPECT_FALSE(MasterValid(device.currentImage()));
  }
}

// The state of block j in map copy c of an image laid out with n map blocks.
uint32_t MapState(const DevImage& image, uint32_t blockSize, uint32_t mapStart, uint32_t j) {
  // The entries per map block, 2016 at 512 bytes. Block 2020 with a map starting at 5 is therefore
  // entry 4 of block 6.
  const uint32_t p = 4 * blockSize - 32;
  const std::vector<uint8_t> map = DotBlock(image, blockSize, mapStart + j / p);
  return qtMapEntryGet(map.data(), j % p);
}

TEST_F(FormatEngineTest, BadBlocksInTheMetadataAreaArePassedOver) {
  TestDevice device(512, 20000);  // n = 10
  DotFake fake(device);
  fake.setBad(3);
  fake.setBad(4);
  DotFormatArgs args;
  args.scan = true;
  ASSERT_EQ(DotFormat(args), ERR_NONE);
  const DevImage image = device.durableImage();
  const std::vector<uint8_t> b0 = DotBlock(image, 512, 0);
  const uint32_t slot0 = qtLoad32(b0.data(), kMasterSlot0);
  // Each map copy needs ten blocks in a row, and only blocks 1 and 2 lie before the bad ones. Copy
  // 0 therefore takes 5 to 14 and slot 0 takes 15, then copy 1 takes 16 to 25 and slot 1 takes 26,
  // followed by inode map, root and bad-block file at 27 to 29.
  EXPECT_EQ(slot0, 15u);
  EXPECT_EQ(qtLoad32(b0.data(), kMasterSlot1), 26u);
  const std::vector<uint8_t> meta = DotBlock(image, 512, slot0);
  EXPECT_EQ(qtLoad32(meta.data(), kMetaMapStart0), 5u);
  EXPECT_EQ(qtLoad32(meta.data(), kMetaMapStart1), 16u);
  EXPECT_EQ(qtLoad32(meta.data(), kMetaImapBlock), 27u);
  // Used: master, 2 x 10 map blocks, 2 slots, inode map, root, bad-block file.
  EXPECT_EQ(qtLoad32(meta.data(), kMetaUsedCount), 26u);
  EXPECT_EQ(qtLoad32(meta.data(), kMetaBadCount), 2u);
  EXPECT_EQ(qtLoad32(meta.data(), kMetaFreeCount), 20000u - 26 - 2);
  for (const uint32_t copy : {5u, 16u}) {
    for (uint32_t j = 0; j < 40; ++j) {
      // Bad blocks 3 and 4 carry the same state as blocks in use, which keeps them from being
      // allocated; only the counts tell them apart, 26 used + 2 bad = 28 entries. Blocks 1 and 2
      // were skipped and stay free.
      const bool inUse = j == 0 || (j >= 3 && j <= 29);
      EXPECT_EQ(MapState(image, 512, copy, j), inUse ? 2u : 0u) << "copy at " << copy << " block " << j;
    }
  }
  EXPECT_NE(TestOsOutput().find("\nBad blocks: 2\nUsed blocks: 26\nFree blocks: 19972\n"), std::string::npos);
}

TEST_F(FormatEngineTest, BadBlockZeroIs128WithTheFirstSectorLine) {
  struct Row {
    const char* name;
    bool writeFails;
    CoreStatus status;
    const char* tail;
  };
  // A bad block 0 found by the scan does not stop the run at once: the writing stage still begins.
  // If zeroing the block works, the engine refuses with 128 and the first-sector line; if that
  // write fails too, the write error is returned and the line is left out.
  const Row rows[] = {
      {"verify fails, write works", false, ERR_UNUSABLE,
       "Writing file system...\nError: First sector bad, media unusable.\n\nError (128) formatting the "
       "media\n"},
      {"write fails too", true, ERR_DEVICE_WRITE, "Writing file system...\nError (44) formatting the media\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestOsClearOutput();
    TestDevice device(512, 2000);
    DotFake fake(device);
    fake.setBad(0);
    if (row.writeFails) {
      fake.failAt(DotSlot::Write, 0, ERR_DEVICE_WRITE);
    }
    DotFormatArgs args;
    args.scan = true;
    EXPECT_EQ(DotFormat(args), row.status);
    const std::string out = TestOsOutput();
    const std::string tail = row.tail;
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    EXPECT_FALSE(MasterValid(device.currentImage()));
  }
}

TEST_F(FormatEngineTest, NoRoomForTheMetadataIs13WithItsMessage) {
  TestDevice device(512, 100);
  DotFake fake(device);
  // Only blocks 0 and 96 to 99 remain good. Five blocks cannot hold the seven that even the
  // smallest layout needs, so the run ends with the disk-full status before a master is written.
  for (uint32_t b = 1; b <= 95; ++b) {
    fake.setBad(b);
  }
  DotFormatArgs args;
  args.scan = true;
  args.progress = false;
  EXPECT_EQ(DotFormat(args), ERR_DISK_FULL);
  const std::string out = TestOsOutput();
  const std::string tail = "\nError: Insufficient usable disk space.\nError (13) formatting the media\n";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  EXPECT_FALSE(MasterValid(device.currentImage()));
}

}  // namespace
