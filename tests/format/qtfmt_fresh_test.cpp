// Fresh volumes end to end: for block sizes from 512 to 65536 (the smallest
// volume and multi-gigabyte ones included) the format writes exactly what
// the test image builder writes from the same encoders, and the core mounts
// it, commits a change and mounts it again; the same format twice differs
// only in its times; and a format cut at any write, clean, torn or with the
// writes after the last flush lost, over a blank device or an earlier
// volume, leaves no valid master record unless the volume is complete.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/qtalloc.h"
#include "core/qtdisk.h"
#include "core/qtinodcm.h"
#include "core/qtvolume.h"
#include "tests/format/dotfake.h"
#include "tests/support/testimage.h"
#include "tests/support/testmodel.h"
#include "tests/support/testos.h"
#include "tests/support/testvolume.h"

namespace {

class FreshFormatTest : public TestOsTest {};

constexpr uint64_t kClock = 1600000000000000ull;
constexpr uint64_t kStep = 977;

// Formats device through the fake with the clock started at clock.
CoreStatus Format(TestDevice& device, uint32_t request, uint64_t clock = kClock, bool scan = false) {
  TestOsSetTimeUs(clock, kStep);
  DotFake fake(device);
  DotFormatArgs args;
  args.blockSize = request;
  args.scan = scan;
  args.quiet = true;
  return DotFormat(args);
}

// The image the builder makes of B x N on a blank medium of bytes.
DevImage BuiltImage(uint32_t blockSize, uint32_t blockCount, uint64_t bytes) {
  TestOsSetTimeUs(kClock, kStep);
  DevImage image(bytes);
  EXPECT_EQ(TestImageBuild(blockSize, blockCount,
                           [&](uint32_t block, std::span<const uint8_t> data) {
                             image.write(uint64_t{block} * blockSize, data);
                           },
                           nullptr),
            ERR_NONE);
  return image;
}

struct FreshRow {
  const char* name;
  uint64_t bytes;     // the device, in 512-byte units
  uint32_t request;   // -b
  uint32_t blockSize; // what the volume gets
  uint32_t blocks;
};

TEST_F(FreshFormatTest, FreshVolumeIsWhatTheBuilderMakesAndTheCoreUsesIt) {
  const FreshRow rows[] = {
      {"512 x 100, the smallest", 512ull * 100, 0, 512, 100},
      {"512 x 2000", 512ull * 2000, 0, 512, 2000},
      // 2n + 5 = 2089 blocks in use: their run crosses into map block 1.
      {"512 x 2100000, used blocks past the first map block", 512ull * 2100000, 0, 512, 2100000},
      {"1024 x 5000", 1024ull * 5000, 1024, 1024, 5000},
      {"4096 x 100", 4096ull * 100, 4096, 4096, 100},
      {"4096 x 3000", 4096ull * 3000, 4096, 4096, 3000},
      {"65536 x 100", 65536ull * 100, 65536, 65536, 100},
      {"65536 x 400", 65536ull * 400, 65536, 65536, 400},
      {"4 GiB at 4096", 4096ull << 20, 4096, 4096, 1u << 20},
      {"6 GiB of 512-byte units comes out at 1024", 6ull << 30, 0, 1024, 6291456},
  };
  for (const FreshRow& row : rows) {
    SCOPED_TRACE(row.name);
    TestDevice device(512, static_cast<uint32_t>(row.bytes / 512));
    ASSERT_EQ(Format(device, row.request), ERR_NONE);
    const DevImage formatted = device.durableImage();
    EXPECT_TRUE(formatted == BuiltImage(row.blockSize, row.blocks, row.bytes))
        << "the format differs from the builder's volume";

    TestVolume tv;
    tv.UseImage(formatted);
    ASSERT_EQ(tv.OpenAndMount(), ERR_NONE);
    EXPECT_EQ(tv.vol()->blockSize, row.blockSize);
    EXPECT_EQ(tv.vol()->totalBlocks, row.blocks);
    EXPECT_EQ(tv.vol()->workingSlot, 0u);
    uint32_t block = 0;
    ASSERT_EQ(qtBlockAllocOne(tv.vol(), &block, kAllocData), ERR_NONE);
    ASSERT_EQ(TestWriteBlock(tv.vol(), block, 77), ERR_NONE);
    ASSERT_EQ(tv.Commit(), ERR_NONE);
    ASSERT_EQ(tv.Remount(), ERR_NONE);
    std::vector<uint8_t> back;
    ASSERT_EQ(TestReadBlock(tv.vol(), block, &back), ERR_NONE);
    EXPECT_EQ(back, TestPattern(row.blockSize, block, 77));
    TestCommittedView view;
    std::string why;
    ASSERT_TRUE(TestReadCommitted(tv.dev().durableImage(), &view, &why)) << why;
    EXPECT_TRUE(TestCheckMapInvariants(tv.dev().durableImage(), view));
    tv.Close();
  }
}

// Clears the fields that hold clock readings: the master's format time and
// checksum, and the three times of the inodes the inode map names.
DevImage WithoutTimes(const DevImage& image) {
  DevImage out = image;
  std::vector<uint8_t> b0 = DotBlock(image, 512, 0);
  const uint32_t b = qtLoad32(b0.data(), kMasterBlockSize);
  const uint32_t slot0 = qtLoad32(b0.data(), kMasterSlot0);
  std::fill(b0.begin() + kMasterFormatTime, b0.begin() + kMasterFormatTime + 8, 0);
  std::fill(b0.begin() + kMasterChecksum, b0.begin() + kMasterChecksum + 4, 0);
  out.write(0, b0);
  const std::vector<uint8_t> meta = DotBlock(image, b, slot0);
  const uint32_t imapBlock = qtLoad32(meta.data(), kMetaImapBlock);
  const std::vector<uint8_t> imap = DotBlock(image, b, imapBlock);
  const uint32_t entries = qtLoad32(imap.data(), kInodeSize) / 4;
  for (uint32_t n = 1; n < entries && n < 4; ++n) {
    const uint32_t at = n == 1 ? imapBlock : qtLoad32(imap.data(), 64 + 4 * n);
    if (at == 0) {
      continue;
    }
    std::vector<uint8_t> inode = DotBlock(image, b, at);
    std::fill(inode.begin() + kInodeCreationTime, inode.begin() + kInodeFlags, 0);
    out.write(uint64_t{at} * b, inode);
  }
  return out;
}

TEST_F(FreshFormatTest, TheSameFormatTwiceDiffersOnlyInItsTimes) {
  TestDevice device(512, 20000);
  ASSERT_EQ(Format(device, 0, kClock), ERR_NONE);
  const DevImage first = device.durableImage();
  // Again over the first, with the clock where it was: every byte the same.
  ASSERT_EQ(Format(device, 0, kClock), ERR_NONE);
  EXPECT_TRUE(device.durableImage() == first);
  // A later run: only the clock's fields differ.
  ASSERT_EQ(Format(device, 0, kClock + 86400000000ull), ERR_NONE);
  const DevImage later = device.durableImage();
  EXPECT_FALSE(later == first);
  EXPECT_TRUE(WithoutTimes(later) == WithoutTimes(first));
}

// A valid master record in block 0.
bool MasterValid(const DevImage& image) {
  std::vector<uint8_t> b0 = DotBlock(image, 512, 0);
  MasterRecord m{};
  m.block0 = b0.data();
  return qtMasterVerify(&m) == ERR_NONE;
}

struct CutRow {
  const char* name;
  uint32_t request;
  bool earlierVolume;
};

TEST_F(FreshFormatTest, ACutAtAnyWriteLeavesNoMasterOrTheWholeVolume) {
  const CutRow rows[] = {
      {"blank, 512", 512, false},
      {"blank, 4096", 4096, false},
      {"earlier volume, 512", 512, true},
      {"earlier volume, 4096", 4096, true},
  };
  constexpr uint32_t kUnits = 24000;  // 512-byte units
  for (const CutRow& row : rows) {
    SCOPED_TRACE(row.name);
    TestDevice device(512, kUnits);
    if (row.earlierVolume) {
      // An earlier volume of another block size, whose metaroots and maps
      // lie where the new format writes nothing of its own.
      ASSERT_EQ(TestImageFormat(device, 1024, kUnits / 2), ERR_NONE);
      ASSERT_TRUE(MasterValid(device.durableImage()));
    }
    const DevImage base = device.durableImage();
    device.clearLog();
    ASSERT_EQ(Format(device, row.request), ERR_NONE);
    const DevImage whole = device.durableImage();
    const std::vector<DevLogEntry> log = device.log();
    uint32_t writes = 0;
    for (const DevLogEntry& e : log) {
      writes += e.op == DevOp::Write ? 1 : 0;
    }
    const uint32_t sectors = row.request / 512;
    uint32_t checked = 0;
    uint32_t complete = 0;
    auto check = [&](const DevImage& image, const std::string& what) {
      ++checked;
      if (!MasterValid(image)) {
        return;
      }
      // A valid master: the new volume whole, or nothing of it written yet.
      const bool isWhole = image == whole;
      complete += isWhole ? 1 : 0;
      EXPECT_TRUE(isWhole || image == base) << what << ": a valid master over a partial format";
    };
    for (uint32_t k = 0; k <= writes; ++k) {
      for (uint32_t torn = 0; torn < (k < writes ? sectors : 1); ++torn) {
        const std::string at = "cut at write " + std::to_string(k) + ", " + std::to_string(torn) + " sectors";
        check(DevRebuildImage(base, log, k, torn), at);
        check(DevRebuildImage(base, log, k, torn, [](uint32_t) { return false; }), at + ", cache lost");
        for (uint64_t seed = 1; seed <= 6; ++seed) {
          check(DevRebuildImage(base, log, k, torn, DevKeepSeeded(seed)),
                at + ", cache kept by seed " + std::to_string(seed));
        }
      }
    }
    EXPECT_GT(checked, writes);
    EXPECT_GT(complete, 0u) << "the uncut run was checked too";
  }
}

}  // namespace
