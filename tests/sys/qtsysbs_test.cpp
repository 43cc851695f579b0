// Block 0 built by the sys tool in its buffer: the boot code of the -s file
// around the master record, the -a/-b/-c dwords and -d values (each refusal
// with its line and 77, the buffer then unchanged), patches never reaching
// the master record, and the reseal that gives bytes 64..111 back as read.
// Output is captured by the test OS port.

#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <atomic>
#include <thread>

#include "common/vslmem.h"
#include "core/qtcore.h"
#include "core/qtdisk.h"
#include "tests/support/testos.h"
#include "tests/sys/hostfiles.h"
#include "tests/sys/sysoutput.h"
#include "tools/sys/qtoefile.h"
#include "tools/sys/qtsysbs.h"

namespace {

// The old boot code of block 0 before a build.
constexpr uint8_t kOldCode = 0xEE;

// Block 0 as a volume of B-byte blocks holds it: old boot code around a
// valid master record.
std::vector<uint8_t> OldBlock0(uint32_t blockSize) {
  // Filled with a byte that stands out, so that old code left behind by a build can be told from
  // zeros and from the bytes of the file.
  std::vector<uint8_t> block(blockSize, kOldCode);
  MasterRecord m{};
  m.signature = kSigMast;
  m.build = 7;
  m.version = kLayoutVersion;
  m.blockSize = blockSize;
  m.totalBlocks = 4000;
  m.slot0 = 3;
  m.slot1 = 6;
  m.formatTime = 0x0123456789ABCDEFULL;
  m.mapBlocks = 2;
  // Even the reserved field gets a value, so a reseal that dropped it would change the record and
  // be noticed.
  m.reserved1 = 0x600DF00D;
  m.block0 = block.data();
  // Stores the fields into the block that block0 points at, in a form qtMasterVerify accepts. The
  // pointer has to be set first, and the vector must not be resized between the two.
  qtMasterStore(&m);
  return block;
}

// The range is half open: from 64 to 112 gives the 48 bytes of the master record.
std::vector<uint8_t> Bytes(const std::vector<uint8_t>& block, uint32_t from, uint32_t to) {
  return std::vector<uint8_t>(block.begin() + from, block.begin() + to);
}

// Checks the record where it lies in the block. The fields of m need no values beforehand; block0
// is the input.
bool MasterValid(std::vector<uint8_t>& block) {
  MasterRecord m{};
  m.block0 = block.data();
  return qtMasterVerify(&m) == ERR_NONE;
}

// Copies one unit more than the length so that the terminator goes along. For a path that is too
// long the ASSERT returns from this helper alone: the field stays as it was and the calling test
// runs on with a failure recorded.
void SetPath(char16_t* field, const std::u16string& path) {
  ASSERT_LE(path.size(), kSysPathMax);
  memcpy(field, path.c_str(), (path.size() + 1) * sizeof(char16_t));
}

// Joins the captured output and failing allocations of the test OS port with a folder on the host
// for the -s files, which SysLoadBootCode opens by their real paths.
class BootSectorTest : public TestOsTest {
 protected:
  void SetUp() override {
    TestOsTest::SetUp();
    ASSERT_TRUE(folder_.ok());
  }
  // A context whose -s names the folder's file name.
  SysToolContext Context(const std::string& sector) {
    // Starting from zeros matters: a zero -b or -c offset counts as not given, and a patch row of
    // zeros is skipped. A test therefore sets just the options it is about.
    SysToolContext c{};
    SetPath(c.sectorPath, WidenPath(folder_.Path(sector)));
    return c;
  }
  HostFolder folder_;
};

TEST_F(BootSectorTest, CopyBytesReversed) {
  const uint8_t source[4] = {1, 2, 3, 4};
  struct Row {
    uint16_t n;
    std::vector<uint8_t> out;
  };
  // The first n bytes of the source are taken and turned round, not its last n: for n = 2 the
  // result is 2, 1 and not 4, 3. The nines behind them show that nothing past n is stored.
  const Row rows[] = {
      {0, {9, 9, 9, 9}}, {1, {1, 9, 9, 9}}, {2, {2, 1, 9, 9}}, {4, {4, 3, 2, 1}},
  };
  for (const Row& row : rows) {
    std::vector<uint8_t> out(4, 9);
    CopyBytesReversed(out.data(), source, row.n);
    EXPECT_EQ(out, row.out) << "n = " << row.n;
  }
}

// One -d value and what is expected of it. The fields stand in the order offset, length, value,
// unlike BootValuePatch, which has the length last.
struct PatchRow {
  const char* name;
  uint32_t offset;
  uint32_t length;
  uint32_t value;
  uint32_t bigEndian;
  CoreStatus status;
  std::vector<uint8_t> stored;  // at the offset, on success
  const char* printed;
};

// One value at a time into a B = 512 block. Every refusal leaves the block
// as it was.
TEST_F(BootSectorTest, PatchValueTable) {
  // The edges come from the record at 64..111 and the block's end at 512. A byte at 0x3F ends at
  // 64 and fits, a word there ends at 65 and does not; a byte at 0x70 is the first one allowed
  // again. A word at 510 ends at 512 exactly, one at 511 would end at 513. The offset 0xFFFFFFFF
  // with size 4 adds up to 3 in 32 bits, so a plain sum compared with the block size would let it
  // through.
  const PatchRow rows[] = {
      {"byte", 0x10, 1, 0x7F, 0, ERR_NONE, {0x7F},
       "Updated byte in boot sector at offset 0x10 with 0x7F\n"},
      {"word", 0x1FE, 2, 0xAA55, 0, ERR_NONE, {0x55, 0xAA},
       "Updated word in boot sector at offset 0x1FE with 0xAA55\n"},
      {"word big-endian", 0x1FE, 2, 0xAA55, 1, ERR_NONE, {0xAA, 0x55},
       "Updated word in boot sector at offset 0x1FE with 0xAA55\n"},
      {"dword", 0x1C, 4, 0x1234, 0, ERR_NONE, {0x34, 0x12, 0, 0},
       "Updated dword in boot sector at offset 0x1C with 0x00001234\n"},
      {"dword big-endian", 0x1C, 4, 0x1234, 1, ERR_NONE, {0, 0, 0x12, 0x34},
       "Updated dword in boot sector at offset 0x1C with 0x00001234\n"},
      {"byte just before the record", 0x3F, 1, 1, 0, ERR_NONE, {1},
       "Updated byte in boot sector at offset 0x3F with 0x01\n"},
      {"byte just after the record", 0x70, 1, 2, 0, ERR_NONE, {2},
       "Updated byte in boot sector at offset 0x70 with 0x02\n"},
      {"dword at offset 0", 0, 4, 0xDEADBEEF, 0, ERR_NONE, {0xEF, 0xBE, 0xAD, 0xDE},
       "Updated dword in boot sector at offset 0x0 with 0xDEADBEEF\n"},
      {"word at the block's end", 510, 2, 1, 0, ERR_NONE, {1, 0},
       "Updated word in boot sector at offset 0x1FE with 0x0001\n"},
      {"length 3", 0x10, 3, 1, 0, ERR_INVALID_PARAMETER, {},
       "Offset 0x00000010 size:(3) is illegal.  Option ignored.\n"},
      {"length 0", 0x10, 0, 1, 0, ERR_INVALID_PARAMETER, {},
       "Offset 0x00000010 size:(0) is illegal.  Option ignored.\n"},
      {"value wider than a word", 0x10, 2, 0x12345, 0, ERR_INVALID_PARAMETER, {},
       "Value 0x00012345 at offset 0x00000010 out of range.  Option ignored.\n"},
      {"value wider than a byte", 0x10, 1, 0x100, 1, ERR_INVALID_PARAMETER, {},
       "Value 0x00000100 at offset 0x00000010 out of range.  Option ignored.\n"},
      {"word past the block's end", 511, 2, 1, 0, ERR_INVALID_PARAMETER, {},
       "Offset 0x000001FF + Size 2 out of range.  Option ignored.\n"},
      {"offset far past the block", 0xFFFFFFFF, 4, 1, 0, ERR_INVALID_PARAMETER, {},
       "Offset 0xFFFFFFFF + Size 4 out of range.  Option ignored.\n"},
      {"first byte of the record", 0x40, 1, 1, 0, ERR_INVALID_PARAMETER, {},
       "Offset 0x00000040 + Size 1 out of range.  Option ignored.\n"},
      {"word into the record", 0x3F, 2, 1, 0, ERR_INVALID_PARAMETER, {},
       "Offset 0x0000003F + Size 2 out of range.  Option ignored.\n"},
      {"dword over the checksum", 0x6C, 4, 1, 0, ERR_INVALID_PARAMETER, {},
       "Offset 0x0000006C + Size 4 out of range.  Option ignored.\n"},
      {"last byte of the record", 0x6F, 1, 1, 0, ERR_INVALID_PARAMETER, {},
       "Offset 0x0000006F + Size 1 out of range.  Option ignored.\n"},
  };
  for (const PatchRow& row : rows) {
    // A new block for each row, so that one patch cannot hide or help the next.
    std::vector<uint8_t> block = OldBlock0(512);
    const std::vector<uint8_t> before = block;
    TestOsClearOutput();
    // The members are offset, value, length, so the last two change places against the row.
    const BootValuePatch patch = {row.offset, row.value, row.length};
    EXPECT_EQ(SysPatchValue(&patch, row.bigEndian, 512, block.data()), row.status) << row.name;
    EXPECT_EQ(TestOsOutput(), row.printed) << row.name;
    if (row.status != ERR_NONE) {
      EXPECT_EQ(block, before) << row.name;
      continue;
    }
    const uint32_t end = row.offset + static_cast<uint32_t>(row.stored.size());
    EXPECT_EQ(Bytes(block, row.offset, end), row.stored) << row.name;
    // The old bytes are put back over the patched ones, and the whole block must then equal the
    // one before. This also shows that a patch by itself does not touch the record: resealing is
    // left to SysBuildBootSector.
    std::vector<uint8_t> rest = block;
    memcpy(rest.data() + row.offset, before.data() + row.offset, row.stored.size());
    EXPECT_EQ(rest, before) << row.name << ": nothing else changes";
  }
}

// The -s file's layout in block 0 by its size: 0..63 and 112..B-1 from the
// file (zero past its end), 64..111 kept; under 112 bytes no byte is read,
// above B nothing is either.
TEST_F(BootSectorTest, LoadBootCodeSizes) {
  // Two block sizes, so that the zero fill and the upper limit are seen to follow the size passed
  // in and not a fixed 512.
  for (const uint32_t blockSize : {512u, 4096u}) {
    struct Row {
      const char* name;
      uint32_t size;
      CoreStatus status;
      const char* line;  // with the path after it, or alone
    };
    // 112 is the smallest size accepted, because the file has to reach past the place of the
    // record, 64 + 48. At exactly 112 nothing is left for the tail, which becomes zeros; 113 gives
    // it one byte. One byte more than the block is refused with a status of its own and a line
    // that names no path.
    const Row rows[] = {
        {"64 bytes", 64, ERR_ACCESS, "Error reading file "},
        {"111 bytes", 111, ERR_ACCESS, "Error reading file "},
        {"112 bytes", 112, ERR_NONE, nullptr},
        {"113 bytes", 113, ERR_NONE, nullptr},
        {"B bytes", blockSize, ERR_NONE, nullptr},
        {"B + 1 bytes", blockSize + 1, ERR_BAD_PATH,
         "Error boot sector code is larger than the block size\n"},
        {"empty", 0, ERR_ACCESS, "Error reading file "},
    };
    for (const Row& row : rows) {
      const std::string trace = std::string(row.name) + " at B = " + std::to_string(blockSize);
      const std::string code = PatternBytes(row.size, 1);
      ASSERT_TRUE(folder_.Make("bs.bin", code));
      std::vector<uint8_t> block = OldBlock0(blockSize);
      const std::vector<uint8_t> before = block;
      TestOsClearOutput();
      const std::u16string path = WidenPath(folder_.Path("bs.bin"));
      EXPECT_EQ(SysLoadBootCode(path.c_str(), block.data(), blockSize), row.status) << trace;
      if (row.status != ERR_NONE) {
        const std::string path = row.status == ERR_ACCESS ? folder_.Path("bs.bin") + "\n" : "";
        EXPECT_EQ(TestOsOutput(), row.line + path) << trace;
        EXPECT_EQ(block, before) << trace << ": nothing is read";
        continue;
      }
      EXPECT_EQ(TestOsOutput(), "") << trace;
      // Zeros, not the old fill, are expected past the end of the file: code from an earlier,
      // longer boot file must not remain.
      std::vector<uint8_t> expected(blockSize, 0);
      memcpy(expected.data(), code.data(), 64);
      memcpy(expected.data() + 64, before.data() + 64, 48);
      // Offsets in the file and in the block are the same. The file's own bytes 64..111 are passed
      // over, and its tail is not moved up behind the first 64.
      memcpy(expected.data() + 112, code.data() + 112, row.size - 112);
      EXPECT_EQ(block, expected) << trace;
    }
  }
}

TEST_F(BootSectorTest, LoadBootCodeRefusesWhatIsNotARegularFile) {
  ASSERT_EQ(mkdir(folder_.Path("boot").c_str(), 0755), 0);
  // Opening a FIFO for reading waits for a writer, and there is none here. It has to be refused
  // without such a wait, or the test would hang.
  ASSERT_EQ(mkfifo(folder_.Path("fifo").c_str(), 0644), 0);
  // Files with these very names exist, so the two rows are refused for the wildcard in the name
  // and not because nothing is there.
  ASSERT_TRUE(folder_.Make("bs*.bin", PatternBytes(512, 1)));
  ASSERT_TRUE(folder_.Make("bs?.bin", PatternBytes(512, 1)));
  // The size is chosen for its low 32 bits, which are 10. Cut to 32 bits it would pass for a tiny
  // file and end in ERR_ACCESS instead of ERR_BAD_PATH. A host that cannot make the sparse file
  // just loses this row.
  const bool sparse = folder_.MakeSparse("big.bin", (uint64_t{1} << 32) + 10);
  struct Row {
    const char* name;
    std::u16string path;
  };
  std::vector<Row> rows = {
      {"missing", WidenPath(folder_.Path("missing.bin"))},
      {"directory", WidenPath(folder_.Path("boot"))},
      {"FIFO", WidenPath(folder_.Path("fifo"))},
      {"device", u"/dev/zero"},
      {"star", WidenPath(folder_.Path("bs*.bin"))},
      {"question mark", WidenPath(folder_.Path("bs?.bin"))},
      {"empty", u""},
      {"drive path", u"\\\\.\\E:"},
  };
  if (sparse) {
    rows.push_back({"4 GiB + 10 bytes", WidenPath(folder_.Path("big.bin"))});
  }
  for (const Row& row : rows) {
    std::vector<uint8_t> block = OldBlock0(512);
    const std::vector<uint8_t> before = block;
    TestOsClearOutput();
    EXPECT_EQ(SysLoadBootCode(row.path.c_str(), block.data(), 512), ERR_BAD_PATH) << row.name;
    std::string narrow;
    for (char16_t u : row.path) {
      // Each unit is cut to one byte, which is enough while the paths in the rows are plain ASCII.
      // The message must repeat the path as it was given, the empty one included.
      narrow.push_back(static_cast<char>(u));
    }
    EXPECT_EQ(TestOsOutput(), "Unable to open " + narrow + "\n") << row.name;
    EXPECT_EQ(block, before) << row.name;
  }
}

TEST_F(BootSectorTest, LoadBootCodeOfUnreadableFile) {
  if (geteuid() == 0) {
    GTEST_SKIP() << "permissions do not bind root";
  }
  // Mode 0 leaves a regular file that can be found but not opened. The status is the same as for a
  // missing file, so the text, Error opening instead of Unable to open, is what tells the two
  // steps apart.
  ASSERT_TRUE(folder_.Make("bs.bin", PatternBytes(512, 1), 0));
  std::vector<uint8_t> block = OldBlock0(512);
  const std::vector<uint8_t> before = block;
  const std::u16string path = WidenPath(folder_.Path("bs.bin"));
  EXPECT_EQ(SysLoadBootCode(path.c_str(), block.data(), 512), ERR_BAD_PATH);
  EXPECT_EQ(TestOsOutput(), "Error opening file " + folder_.Path("bs.bin") + "\n");
  EXPECT_EQ(block, before);
}

struct LocationRow {
  const char* name;
  uint32_t aOffset, bOffset, cOffset;
  uint32_t bigEndian;
  CoreStatus status;
  const char* printed;
};


// The loader's location in a B = 512 block: the -a, -b and -c dwords (their
// values 0x00000321, 0x00001234, 0x00000005), each warning where its line
// would be, and the reseal that leaves the record as it was read.
TEST_F(BootSectorTest, LocationDwordsAndWarnings) {
  const std::string b1 = "Updated dword in boot sector at offset 0x1C with 0x00001234\n";
  const std::string c1 = "Updated dword in boot sector at offset 0x20 with 0x00000005\n";
  const std::string a1 = "Updated dword in boot sector at offset 0x8 with 0x00000321\n";
  const std::string cEnd = "Updated dword in boot sector at offset 0x1FC with 0x00000005\n";
  // An offset of 0 means the option was not given: for -b and -c that prints a warning and the
  // build goes on, for -a it passes in silence. 0x1FC + 4 is 512 and fits, 0x1FD + 4 is 513 and
  // does not. At 0x3D a dword ends at 65, one byte into the record; 0x6F is the record's last
  // byte.
  const std::vector<LocationRow> rows = {
      {"-b and -c", 0, 0x1C, 0x20, 0, ERR_NONE, nullptr},
      {"-b and -c big-endian", 0, 0x1C, 0x20, 1, ERR_NONE, nullptr},
      {"-a, -b and -c", 8, 0x1C, 0x20, 0, ERR_NONE, nullptr},
      {"none", 0, 0, 0, 0, ERR_NONE, nullptr},
      {"-c only", 0, 0, 0x20, 0, ERR_NONE, nullptr},
      {"-c at B - 4", 0, 0x1C, 0x1FC, 0, ERR_NONE, nullptr},
      {"-c at B - 3", 0, 0x1C, 0x1FD, 0, ERR_INVALID_PARAMETER, nullptr},
      {"-b at 61, into the record", 0, 0x3D, 0x20, 0, ERR_INVALID_PARAMETER, nullptr},
      {"-b at 111, into the record", 0, 0x6F, 0x20, 0, ERR_INVALID_PARAMETER, nullptr},
      {"-a into the record", 0x60, 0x1C, 0x20, 0, ERR_INVALID_PARAMETER, nullptr},
  };
  // Matched to the rows by index, so a row added or moved there needs the same here. The texts
  // show the order -a, -b, -c, and that the first refusal ends the build: with -b refused there is
  // no line for -c.
  const std::vector<std::string> printed = {
      b1 + c1,
      b1 + c1,
      a1 + b1 + c1,
      std::string(kSysNoB) + kSysNoC,
      std::string(kSysNoB) + c1,
      b1 + cEnd,
      b1 + "Offset 0x000001FD + Size 4 out of range.  Option ignored.\n",
      "Offset 0x0000003D + Size 4 out of range.  Option ignored.\n",
      "Offset 0x0000006F + Size 4 out of range.  Option ignored.\n",
      "Offset 0x00000060 + Size 4 out of range.  Option ignored.\n",
  };
  ASSERT_TRUE(folder_.Make("bs.bin", PatternBytes(512, 1)));
  for (size_t i = 0; i < rows.size(); ++i) {
    const LocationRow& row = rows[i];
    SysToolContext c = Context("bs.bin");
    c.bigEndian = row.bigEndian;
    c.aOffset = row.aOffset;
    // The values are set in all rows, also where the offset is 0, which shows that a value without
    // an offset has no effect.
    c.aValue = 0x321;
    c.bOffset = row.bOffset;
    c.bValue = 0x1234;
    c.cOffset = row.cOffset;
    c.cValue = 5;
    std::vector<uint8_t> block = OldBlock0(512);
    // Taken before the build and compared for refused rows too, since a build that stops halfway
    // must leave the record alone as well.
    const std::vector<uint8_t> master = Bytes(block, 64, 112);
    TestOsClearOutput();
    EXPECT_EQ(SysBuildBootSector(&c, block.data(), 512), row.status) << row.name;
    EXPECT_EQ(TestOsOutput(), printed[i]) << row.name;
    EXPECT_EQ(Bytes(block, 64, 112), master) << row.name << ": the record is never patched";
    if (row.status != ERR_NONE) {
      continue;
    }
    EXPECT_TRUE(MasterValid(block)) << row.name;
    const std::vector<uint8_t> be = {0, 0, 0x12, 0x34};
    const std::vector<uint8_t> le = {0x34, 0x12, 0, 0};
    if (row.bOffset != 0) {
      EXPECT_EQ(Bytes(block, row.bOffset, row.bOffset + 4), row.bigEndian ? be : le) << row.name;
    }
    if (row.cOffset != 0) {
      // qtLoad32 reads little-endian, so 5 stored big-endian as 00 00 00 05 comes back as
      // 0x05000000.
      EXPECT_EQ(qtLoad32(block.data(), row.cOffset), row.bigEndian ? 0x05000000u : 5u) << row.name;
    }
    if (row.aOffset != 0) {
      // No row has both -a and big-endian, so the plain value is enough here; a row with both
      // would need the swapped one.
      EXPECT_EQ(qtLoad32(block.data(), row.aOffset), 0x321u) << row.name;
    }
  }
}

// The -d values in order after the location, with and without -e; the first
// refusal ends them, so later values are neither stored nor printed.
TEST_F(BootSectorTest, ValuePatchesInOrder) {
  ASSERT_TRUE(folder_.Make("bs.bin", PatternBytes(512, 1)));
  struct Row {
    const char* name;
    uint32_t bigEndian;
    std::vector<BootValuePatch> patches;  // {offset, value, length}
    CoreStatus status;
    std::string printed;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> stored;
  };
  // Context sets neither -b nor -c, so both warnings come before the lines of the -d values.
  const std::string head = std::string(kSysNoB) + kSysNoC;
  // In the third row the word leaves 11 11 at 0x10 and the byte then replaces the second, giving
  // 11 22. In the fourth a row of zeros is skipped and does not end the list. In the fifth the
  // value before the refusal stays stored, while 0x12 still holds the byte of the -s file, 18 %
  // 251 + 1 = 19, because the third value was not reached.
  const Row rows[] = {
      {"three sizes",
       0,
       {{0x1FE, 0xAA55, 2}, {0x10, 0x7F, 1}, {0x20, 0x11223344, 4}},
       ERR_NONE,
       head + "Updated word in boot sector at offset 0x1FE with 0xAA55\n"
              "Updated byte in boot sector at offset 0x10 with 0x7F\n"
              "Updated dword in boot sector at offset 0x20 with 0x11223344\n",
       {{0x1FE, {0x55, 0xAA}}, {0x10, {0x7F}}, {0x20, {0x44, 0x33, 0x22, 0x11}}}},
      {"three sizes big-endian",
       1,
       {{0x1FE, 0xAA55, 2}, {0x10, 0x7F, 1}, {0x20, 0x11223344, 4}},
       ERR_NONE,
       head + "Updated word in boot sector at offset 0x1FE with 0xAA55\n"
              "Updated byte in boot sector at offset 0x10 with 0x7F\n"
              "Updated dword in boot sector at offset 0x20 with 0x11223344\n",
       {{0x1FE, {0xAA, 0x55}}, {0x10, {0x7F}}, {0x20, {0x11, 0x22, 0x33, 0x44}}}},
      {"a later value over an earlier one",
       0,
       {{0x10, 0x1111, 2}, {0x11, 0x22, 1}},
       ERR_NONE,
       head + "Updated word in boot sector at offset 0x10 with 0x1111\n"
              "Updated byte in boot sector at offset 0x11 with 0x22\n",
       {{0x10, {0x11, 0x22}}}},
      {"unused rows between",
       0,
       {{0, 0, 0}, {0x10, 1, 1}, {0, 0, 0}, {0, 0, 0}, {0x11, 2, 1}},
       ERR_NONE,
       head + "Updated byte in boot sector at offset 0x10 with 0x01\n"
              "Updated byte in boot sector at offset 0x11 with 0x02\n",
       {{0x10, {1, 2}}}},
      {"refusal in the middle",
       0,
       {{0x10, 1, 1}, {0x11, 2, 3}, {0x12, 3, 1}},
       ERR_INVALID_PARAMETER,
       head + "Updated byte in boot sector at offset 0x10 with 0x01\n"
              "Offset 0x00000011 size:(3) is illegal.  Option ignored.\n",
       {{0x10, {1}}, {0x12, {0x12 % 251 + 1}}}},
      {"into the record",
       0,
       {{0x50, 0x1000, 4}},
       ERR_INVALID_PARAMETER,
       head + "Offset 0x00000050 + Size 4 out of range.  Option ignored.\n",
       {}},
  };
  for (const Row& row : rows) {
    SysToolContext c = Context("bs.bin");
    c.bigEndian = row.bigEndian;
    // Fills the first rows; those behind them stay zero from Context and are skipped by the build.
    for (size_t i = 0; i < row.patches.size(); ++i) {
      c.patches[i] = row.patches[i];
    }
    std::vector<uint8_t> block = OldBlock0(512);
    const std::vector<uint8_t> master = Bytes(block, 64, 112);
    TestOsClearOutput();
    EXPECT_EQ(SysBuildBootSector(&c, block.data(), 512), row.status) << row.name;
    EXPECT_EQ(TestOsOutput(), row.printed) << row.name;
    EXPECT_EQ(Bytes(block, 64, 112), master) << row.name;
    // Checked for refused rows as well, since what was stored before the refusal is part of the
    // expected result.
    for (const auto& [offset, bytes] : row.stored) {
      EXPECT_EQ(Bytes(block, offset, offset + static_cast<uint32_t>(bytes.size())), bytes)
          << row.name << " at " << offset;
    }
    if (row.status == ERR_NONE) {
      EXPECT_TRUE(MasterValid(block)) << row.name;
    }
  }
}

// A build at B = 4096 with every piece: block 0 is the -s bytes 0..63 and
// 112..F-1, zeros from F, the patches, and the record exactly as read.
TEST_F(BootSectorTest, WholeBlockAt4096) {
  // Shorter than the block on purpose: bytes 1000..4095 have to be zero. The seed differs from the
  // one in the other tests.
  const std::string code = PatternBytes(1000, 3);
  ASSERT_TRUE(folder_.Make("bs.bin", code));
  SysToolContext c = Context("bs.bin");
  c.bigEndian = 1;
  // The places are spread over the regions of the block: 0x1C and 0x3E lie before the record,
  // 0x1F0 = 496 in the file's tail, and 0xFFC = 4092 in the zeros, as the last dword of the block.
  // The word at 0x3E ends at 64, right against the record.
  c.aOffset = 0x1F0;
  c.aValue = 0xABCDEF01;
  c.bOffset = 0x1C;
  c.bValue = 0x00010203;
  c.cOffset = 0xFFC;
  c.cValue = 4;
  c.patches[0] = {0x3E, 0x55AA, 2};
  std::vector<uint8_t> block = OldBlock0(4096);
  const std::vector<uint8_t> before = block;
  ASSERT_EQ(SysBuildBootSector(&c, block.data(), 4096), ERR_NONE) << TestOsOutput();
  std::vector<uint8_t> expected(4096, 0);
  memcpy(expected.data(), code.data(), 64);
  memcpy(expected.data() + 64, before.data() + 64, 48);
  memcpy(expected.data() + 112, code.data() + 112, 1000 - 112);
  // The big-endian bytes are written out by hand, so that the expectation does not depend on the
  // code under test.
  const uint8_t a[] = {0xAB, 0xCD, 0xEF, 0x01};
  const uint8_t b[] = {0x00, 0x01, 0x02, 0x03};
  const uint8_t cc[] = {0, 0, 0, 4};
  const uint8_t d[] = {0x55, 0xAA};
  // Laid over the boot code, as in the build. In the other order the code and the zeros would wipe
  // the patches out.
  memcpy(expected.data() + 0x1F0, a, 4);
  memcpy(expected.data() + 0x1C, b, 4);
  memcpy(expected.data() + 0xFFC, cc, 4);
  memcpy(expected.data() + 0x3E, d, 2);
  EXPECT_EQ(block, expected);
  EXPECT_TRUE(MasterValid(block));
}

// A failure of the boot code comes before any patch is stored or printed.
TEST_F(BootSectorTest, BootCodeFailureStopsBeforeThePatches) {
  // 100 bytes is under the 112 that are needed, so the load fails with ERR_ACCESS.
  ASSERT_TRUE(folder_.Make("short.bin", PatternBytes(100, 1)));
  SysToolContext c = Context("short.bin");
  // A location and a value are both given, so that work done too early would show as an extra line
  // or a changed byte.
  c.bOffset = 0x1C;
  c.patches[0] = {0x10, 1, 1};
  std::vector<uint8_t> block = OldBlock0(512);
  const std::vector<uint8_t> before = block;
  EXPECT_EQ(SysBuildBootSector(&c, block.data(), 512), ERR_ACCESS);
  EXPECT_EQ(TestOsOutput(), "Error reading file " + folder_.Path("short.bin") + "\n");
  EXPECT_EQ(block, before);
}

// A file that keeps changing its length while it is loaded: whatever the
// size seen, the reads stay inside the B-byte buffer (an exact heap block,
// so that AddressSanitizer sees any byte past it) and never reach the
// master record.
TEST_F(BootSectorTest, LoadBootCodeStaysInItsBufferWhileTheFileChanges) {
  ASSERT_TRUE(folder_.Make("bs.bin", PatternBytes(3 * 512, 1)));
  const std::string path = folder_.Path("bs.bin");
  std::atomic<bool> done{false};
  std::thread changer([&] {
    // Opened once and not replaced, so the loader and this thread work on the same file. If the
    // open fails, the loop does not run and the load results are still checked.
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const std::string bytes = PatternBytes(4 * 512, 2);
    // The sizes fall on both sides of the limits at 112 and 512, so each of the three statuses
    // accepted below can come up. The largest is also the length of bytes, which the write must
    // not exceed.
    const off_t sizes[] = {50, 3 * 512, 100, 600, 0, 512, 113, 4 * 512};
    // The 8 is the number of sizes and has to follow the array.
    for (size_t i = 0; fd >= 0 && !done; i = (i + 1) % 8) {
      // Cutting and writing are separate steps, so between them the loader can meet a file that is
      // shorter than the size it saw, or one that has grown with zeros.
      EXPECT_EQ(ftruncate(fd, sizes[i]), 0);
      EXPECT_EQ(pwrite(fd, bytes.data(), static_cast<size_t>(sizes[i]), 0), sizes[i]);
    }
    if (fd >= 0) {
      close(fd);
    }
  });
  const std::u16string wide = WidenPath(path);
  const std::vector<uint8_t> old = OldBlock0(512);
  for (int i = 0; i < 300; ++i) {
    auto* block = static_cast<uint8_t*>(malloc(512));
    memcpy(block, old.data(), 512);
    const CoreStatus status = SysLoadBootCode(wide.c_str(), block, 512);
    // Which status comes depends on the moment of the load. The checks in this loop are EXPECTs
    // because an ASSERT would return with the thread still running, and destroying a joinable
    // std::thread ends the process.
    EXPECT_TRUE(status == ERR_NONE || status == ERR_ACCESS || status == ERR_BAD_PATH) << status;
    EXPECT_EQ(memcmp(block + 64, old.data() + 64, 48), 0) << "the record is never read into";
    free(block);
  }
  // Must come before the join, as the thread leaves its loop on this flag.
  done = true;
  changer.join();
}

// Block 0 written by the tool, with every core call answered by the test:
// the figures give B = 512, request 65 hands out an old block 0, and the
// calls are logged. Block 0 is read, built whole, then the volume is
// committed, and only then is block 0 written; a failure stops the order
// where it happens.
struct WriteLog {
  std::vector<std::string> calls;
  std::vector<uint8_t> written;
  CoreStatus stats = ERR_NONE, read = ERR_NONE, transact = ERR_NONE, write = ERR_NONE;
};
// Global because the core calls are plain functions with no argument through which a test could
// pass its log.
WriteLog gWrite;

CoreStatus LoggedStats(VolumeObject*, VolumeStats* stats) {
  *stats = VolumeStats{};
  // The block size is what the tool needs for its buffer and its checks; the other figures stay
  // zero. It is filled in even when the status is a failure.
  stats->blockSize = 512;
  return gWrite.stats;
}
// One function answers both transfers and tells them apart by the code. In either case the request
// has to be for block 0 alone, or the EXPECTs fail.
CoreStatus LoggedRequest(VolumeObject*, uint32_t code, void* record) {
  auto* transfer = static_cast<BlockTransferRecord*>(record);
  EXPECT_EQ(transfer->first, 0u);
  EXPECT_EQ(transfer->count, 1u);
  if (code == VOLREQ_READ_BLOCKS) {
    gWrite.calls.push_back("read");
    const std::vector<uint8_t> old = OldBlock0(512);
    // The buffer is filled before the status is looked at, so a read set to fail delivers a good
    // block too. The tool has to stop on the status and not on the contents.
    memcpy(transfer->buffer, old.data(), 512);
    return gWrite.read;
  }
  EXPECT_EQ(code, VOLREQ_WRITE_BLOCKS);
  gWrite.calls.push_back("write");
  const auto* bytes = static_cast<const uint8_t*>(transfer->buffer);
  // Copied, because the tool frees its buffer before the test compares.
  gWrite.written.assign(bytes, bytes + 512);
  return gWrite.write;
}
CoreStatus LoggedTransact(VolumeObject*) {
  gWrite.calls.push_back("commit");
  return gWrite.transact;
}

TEST_F(BootSectorTest, WriteBootSectorCommitsBeforeItWrites) {
  ASSERT_TRUE(folder_.Make("bs.bin", PatternBytes(512, 1)));
  const std::string head = std::string(kSysNoB) + kSysNoC;
  struct Row {
    const char* name;
    WriteLog setup;
    const char* sector;
    uint32_t patchLength;  // of a -d at 0x10 with value 1
    bool noMemory;
    CoreStatus status;
    std::string printed;
    std::vector<std::string> calls;
  };
  // The set-up lists its members in the order calls, written, stats, read, transact, write, so a
  // third value after the two empty lists is the commit's answer. Failures of the figures and of
  // the commit come back as ERR_ACCESS whatever the core said, while those of the read and the
  // write are passed on. The expected calls end at the step that failed, so a failed commit means
  // that no write took place.
  const std::vector<Row> rows = {
      {"success", {}, "bs.bin", 1, false, ERR_NONE,
       head + "Updated byte in boot sector at offset 0x10 with 0x01\n", {"read", "commit", "write"}},
      {"the figures", {{}, {}, ERR_LOCK}, "bs.bin", 1, false, ERR_ACCESS, "Error insufficient memory\n", {}},
      {"no block buffer", {}, "bs.bin", 1, true, ERR_NO_MEMORY, "Error insufficient memory\n", {}},
      {"the read", {{}, {}, ERR_NONE, ERR_DEVICE_READ}, "bs.bin", 1, false, ERR_DEVICE_READ,
       "Error reading boot sector\n", {"read"}},
      {"the boot code", {}, "missing.bin", 1, false, ERR_BAD_PATH,
       "Unable to open " + folder_.Path("missing.bin") + "\n", {"read"}},
      {"a value", {}, "bs.bin", 3, false, ERR_INVALID_PARAMETER,
       head + "Offset 0x00000010 size:(3) is illegal.  Option ignored.\n", {"read"}},
      {"the commit", {{}, {}, ERR_NONE, ERR_NONE, ERR_READ_ONLY}, "bs.bin", 1, false, ERR_ACCESS,
       head + "Updated byte in boot sector at offset 0x10 with 0x01\nError performing a transaction point\n",
       {"read", "commit"}},
      {"the write", {{}, {}, ERR_NONE, ERR_NONE, ERR_NONE, ERR_DEVICE_WRITE}, "bs.bin", 1, false, ERR_DEVICE_WRITE,
       head + "Updated byte in boot sector at offset 0x10 with 0x01\nError writing boot sector\n",
       {"read", "commit", "write"}},
  };
  // The two null members are the calls for the transaction mask, which keep the core's.
  const OeCoreCalls calls = {LoggedStats, LoggedRequest, LoggedTransact, nullptr, nullptr};
  OeSetCoreCalls(&calls);
  for (const Row& row : rows) {
    // Assigning the set-up also empties the log of the row before.
    gWrite = row.setup;
    SysToolContext c = Context(row.sector);
    c.patches[0] = {0x10, 1, row.patchLength};
    TestOsClearOutput();
    // Compared after the call, so that a path that leaves early without freeing the block buffer
    // is caught in the failing rows as well.
    const int64_t balance = TestOsAllocBalance();
    if (row.noMemory) {
      // Armed just before the call, so the allocation that fails is the one for the block. It
      // comes before the read, which is why that row expects no calls.
      TestOsFailNth(TestOsOp::kMemAlloc, 1);
    }
    EXPECT_EQ(SysWriteBootSector(&c), row.status) << row.name;
    EXPECT_EQ(TestOsOutput(), row.printed) << row.name;
    EXPECT_EQ(gWrite.calls, row.calls) << row.name;
    EXPECT_EQ(TestOsAllocBalance(), balance) << row.name << ": the buffer is freed";
    if (row.status == ERR_NONE) {
      std::vector<uint8_t> expected = OldBlock0(512);
      // The expected block is built by the same function from the same old block. This proves that
      // what was built is what was written; the layout itself is checked in the tests above. The
      // lines it prints are cleared at the start of the next row.
      ASSERT_EQ(SysBuildBootSector(&c, expected.data(), 512), ERR_NONE);
      EXPECT_EQ(gWrite.written, expected) << row.name << ": the block as built, resealed";
    }
  }
  OeSetCoreCalls(nullptr);
}

}  // namespace
