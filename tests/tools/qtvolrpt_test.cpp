// The volume information report: the exact bytes printed for fresh volumes,
// the field widening with the volume's byte count up to 19 characters, the
// bad-block line and a full volume.
#include "tools/common/qtvolrpt.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/testos.h"

namespace {

// Grouped decimal text of a 64-bit value, right-aligned in width.
std::string Field(uint64_t value, uint32_t width) {
  const std::string digits = std::to_string(value);
  std::string text;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) {
      text.push_back(',');
    }
    text.push_back(digits[i]);
  }
  return std::string(text.size() < width ? width - text.size() : 0, ' ') + text;
}

std::string Grouped(uint64_t value) { return Field(value, 0); }

// The report of r, written line by line from the figures in 64 bits.
std::string Expected(const VolumeReport& r, uint32_t width) {
  const uint64_t b = r.blockSize;
  std::string s = "\nVolume Information:\n";
  s += Field(b * r.totalBlocks, width) + " bytes in volume\n";
  s += Field(b * r.fileBlocks, width) + " bytes in " + Grouped(r.fileCount) + " files\n";
  s += Field(b * r.directoryBlocks, width) + " bytes in " + Grouped(r.directoryCount) + " directories\n";
  s += Field(b * r.overheadBlocks, width) + " bytes system overhead\n";
  if (r.badBlocks != 0) {
    s += Field(b * r.badBlocks, width) + " bytes in " + Grouped(r.badBlocks) + " bad blocks\n";
  }
  s += Field(b * r.freeBlocks, width) + " bytes available for use\n";
  s += "\n";
  s += Field(b, width) + " bytes per block\n";
  s += Field(r.totalBlocks, width) + " total blocks in volume\n";
  s += Field(r.freeBlocks, width) + " blocks available\n";
  return s;
}

class VolumeReportTest : public TestOsTest {};

// The reports of a fresh 1 MiB volume of 512-byte blocks and a fresh 1 GiB
// volume of 4096-byte blocks, byte for byte.
TEST_F(VolumeReportTest, FreshVolumesPrintTheseBytes) {
  struct Case {
    const char* name;
    VolumeReport report;
    const char* text;
  };
  const Case cases[] = {
      {"Blocks512",
       {512, 2048, 2039, 0, 1, 8, 0, 1, 0},
       "\nVolume Information:\n"
       "    1,048,576 bytes in volume\n"
       "            0 bytes in 0 files\n"
       "          512 bytes in 1 directories\n"
       "        4,096 bytes system overhead\n"
       "    1,043,968 bytes available for use\n"
       "\n"
       "          512 bytes per block\n"
       "        2,048 total blocks in volume\n"
       "        2,039 blocks available\n"},
      {"Blocks4096",
       {4096, 262144, 262105, 0, 1, 38, 0, 1, 0},
       "\nVolume Information:\n"
       "1,073,741,824 bytes in volume\n"
       "            0 bytes in 0 files\n"
       "        4,096 bytes in 1 directories\n"
       "      155,648 bytes system overhead\n"
       "1,073,582,080 bytes available for use\n"
       "\n"
       "        4,096 bytes per block\n"
       "      262,144 total blocks in volume\n"
       "      262,105 blocks available\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestOsClearOutput();
    PrintVolumeInformation(&c.report);
    EXPECT_EQ(TestOsOutput(), c.text);
  }
}

// Every field takes the width of the volume's byte count, at least 13; the
// bad-block line appears only with bad blocks; the last print's result is
// returned.
TEST_F(VolumeReportTest, FieldsAndLines) {
  struct Case {
    const char* name;
    VolumeReport report;
    uint32_t width;
  };
  const Case cases[] = {
      {"SmallVolumeKeepsWidth13", {512, 100, 91, 0, 1, 8, 0, 1, 0}, 13},
      {"TenBillionBytesWidens", {4096, 2441407, 1000, 2000000, 400000, 41407, 0, 7, 12345}, 14},
      {"LargestVolumeWidth19", {65536, 0xFFFFFFFF, 0xFFF00000, 0x10000, 0x100, 0xFFDFE, 1, 3, 4000000}, 19},
      {"BadBlockLine", {512, 2048, 2030, 3, 1, 9, 5, 1, 2}, 13},
      {"NoFreeBlocks", {512, 2048, 0, 2036, 2, 8, 2, 1, 1}, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestOsClearOutput();
    const int32_t last = PrintVolumeInformation(&c.report);
    const std::string out = TestOsOutput();
    EXPECT_EQ(out, Expected(c.report, c.width));
    const std::string lastLine = Field(c.report.freeBlocks, c.width) + " blocks available\n";
    EXPECT_EQ(last, static_cast<int32_t>(lastLine.size()));
    EXPECT_EQ(out.find(" bad blocks\n") != std::string::npos, c.report.badBlocks != 0);
  }
}

}  // namespace
