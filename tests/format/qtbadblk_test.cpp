// The bad-block scan on the device-operations fake (requests, retries,
// flaky blocks, a failing device, a bad list that cannot take a block) and
// the bad-block file the engine builds from it at B = 512: depth 1, depth 2
// with its "INDI" blocks and their numbers, a map filled exactly, and the
// lists it refuses with 38. The core mounts every volume that was written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/qtdisk.h"
#include "core/qtinodcm.h"
#include "tests/format/dotfake.h"
#include "tests/support/testimage.h"
#include "tests/support/testmodel.h"
#include "tests/support/testos.h"
#include "tests/support/testvolume.h"
#include "tools/format/qtbadblk.h"
#include "tools/format/qtexten.h"

namespace {

class BadBlockTest : public TestOsTest {
 protected:
  void TearDown() override {
    ExtListDestroy(list_);
    TestOsTest::TearDown();
  }
  ExtentList* list_ = nullptr;
};

std::vector<uint32_t> Blocks(const ExtentList* list) {
  std::vector<uint32_t> out(ExtListTotal(list));
  if (!out.empty()) {
    ExtListGetBlocks(list, out.data(), 0, static_cast<uint32_t>(out.size()));
  }
  return out;
}

// The blocks the scan asked verify for, in order; every request one block.
std::vector<uint32_t> VerifiedBlocks(const DotFake& fake, uint32_t blockCount) {
  std::vector<uint32_t> out;
  for (const DotCall& c : fake.log()) {
    if (c.slot == DotSlot::Verify) {
      EXPECT_EQ(c.count, 1u);
      EXPECT_LT(c.first, blockCount);
      out.push_back(c.first);
    }
  }
  return out;
}

struct ScanRow {
  const char* name;
  std::vector<uint32_t> bad;
  std::vector<std::pair<uint32_t, uint32_t>> flaky;  // block, failures
  std::vector<std::pair<uint32_t, CoreStatus>> errors;
  CoreStatus status;
  std::vector<uint32_t> found;
  std::vector<uint32_t> askedTwice;  // blocks verified a second time
  uint32_t lastShown;                 // the last (i + 1) the display got
};

TEST_F(BadBlockTest, ScanTable) {
  constexpr uint32_t kBlocks = 40;
  const std::vector<ScanRow> rows = {
      {"healthy", {}, {}, {}, ERR_NONE, {}, {}, kBlocks},
      {"persistent bad blocks", {0, 7, 8, 39}, {}, {}, ERR_NONE, {0, 7, 8, 39}, {0, 7, 8, 39}, kBlocks},
      {"a block that fails once stays good", {}, {{12, 1}}, {}, ERR_NONE, {}, {12}, kBlocks},
      {"a block that fails twice is bad", {}, {{12, 2}}, {}, ERR_NONE, {12}, {12}, kBlocks},
      {"another status ends the scan", {3}, {}, {{20, ERR_DEVICE_READ}}, ERR_DEVICE_READ, {3}, {3}, 20},
  };
  for (const ScanRow& row : rows) {
    SCOPED_TRACE(row.name);
    TestDevice device(512, kBlocks);
    DotFake fake(device);
    for (uint32_t b : row.bad) {
      fake.setBad(b);
    }
    for (const auto& [b, times] : row.flaky) {
      fake.setFlaky(b, times);
    }
    for (const auto& [b, st] : row.errors) {
      fake.setVerifyStatus(b, st);
    }
    ExtListDestroy(list_);
    ASSERT_EQ(ExtListCreate(&list_, 160, 1), ERR_NONE);
    DotDisplayLog().clear();
    uint32_t state = 0;
    EXPECT_EQ(qtScanBadBlocks(&fake, 512, kBlocks, DotDisplay, &state, list_, DotFake::Table()->verify),
              row.status);
    EXPECT_EQ(Blocks(list_), row.found);

    std::vector<uint32_t> expectedAsks;
    for (uint32_t i = 0; i < kBlocks; ++i) {
      const bool twice = std::find(row.askedTwice.begin(), row.askedTwice.end(), i) != row.askedTwice.end();
      expectedAsks.push_back(i);
      if (twice) {
        expectedAsks.push_back(i);
      }
      if (i + 1 > row.lastShown) {
        break;  // the failing block is asked once and ends the scan
      }
    }
    EXPECT_EQ(VerifiedBlocks(fake, kBlocks), expectedAsks);

    std::vector<std::pair<uint32_t, uint32_t>> shown = {{0, 0}};
    for (uint32_t i = 1; i <= row.lastShown; ++i) {
      shown.emplace_back(i, kBlocks);
    }
    EXPECT_EQ(DotDisplayLog(), shown);
  }
}

TEST_F(BadBlockTest, ScanPassesOnTheListsRefusalAndItsOwnNoMemory) {
  TestDevice device(512, 100);
  DotFake fake(device);
  fake.setBad(50);
  ASSERT_EQ(ExtListCreate(&list_, 8, 0), ERR_NONE);  // one run, never growing
  ASSERT_EQ(ExtListInsert(list_, 10, 1), ERR_NONE);
  uint32_t state = 0;
  EXPECT_EQ(qtScanBadBlocks(&fake, 512, 100, nullptr, &state, list_, DotFake::Table()->verify),
            ERR_EXTENTS_FULL);
  EXPECT_EQ(Blocks(list_), (std::vector<uint32_t>{10}));
  // A block already in the list is not asked for.
  for (uint32_t b : VerifiedBlocks(fake, 100)) {
    EXPECT_NE(b, 10u);
  }
  TestOsFailNth(TestOsOp::kMemAlloc, 1);
  EXPECT_EQ(qtScanBadBlocks(&fake, 512, 100, nullptr, &state, list_, DotFake::Table()->verify),
            ERR_NO_MEMORY);
}

// Where the format put things, read back through the volume's own records.
struct Volume {
  DevImage image;
  std::vector<uint8_t> metaroot;
  std::vector<uint8_t> imap;
  uint32_t blockSize = 512;
  std::vector<uint8_t> block(uint32_t b) const { return DotBlock(image, blockSize, b); }
  uint32_t mapEntry(uint32_t n) const { return qtLoad32(imap.data(), 64 + 4 * n); }
};

Volume ReadVolume(const DevImage& image) {
  Volume v;
  v.image = image;
  const std::vector<uint8_t> b0 = v.block(0);
  v.metaroot = v.block(qtLoad32(b0.data(), kMasterSlot0));
  v.imap = v.block(qtLoad32(v.metaroot.data(), kMetaImapBlock));
  return v;
}

// Formats 512 x blocks with the given bad blocks found by the scan.
CoreStatus FormatWithBad(TestDevice& device, const std::vector<uint32_t>& bad) {
  DotFake fake(device);
  for (uint32_t b : bad) {
    fake.setBad(b);
  }
  DotFormatArgs args;
  args.scan = true;
  args.progress = false;
  return DotFormat(args);
}

// count bad blocks, every other block from 1000 on: each one its own run.
std::vector<uint32_t> Scattered(uint32_t count) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < count; ++i) {
    out.push_back(1000 + 2 * i);
  }
  return out;
}

struct FileRow {
  const char* name;
  uint32_t count;
  CoreStatus status;
  uint32_t depth;
  uint32_t indirect;  // INDI blocks
};

TEST_F(BadBlockTest, BadBlockFileTableAt512) {
  constexpr uint32_t kBlocks = 30000;
  constexpr uint32_t e = 112;
  const FileRow rows[] = {
      {"one", 1, ERR_NONE, 1, 0},
      {"a full inode", 112, ERR_NONE, 1, 0},
      {"one more needs depth 2", 113, ERR_NONE, 2, 2},
      {"the inline map exactly full", 11984, ERR_NONE, 2, 107},
      {"one indirect block too many for the map", 11985, ERR_TOO_MANY_BAD_BLOCKS, 0, 0},
      {"past the depth-2 size", 12545, ERR_TOO_MANY_BAD_BLOCKS, 0, 0},
  };
  for (const FileRow& row : rows) {
    SCOPED_TRACE(row.name);
    TestOsClearOutput();
    TestDevice device(512, kBlocks);
    const std::vector<uint32_t> bad = Scattered(row.count);
    ASSERT_EQ(FormatWithBad(device, bad), row.status);
    const std::string out = TestOsOutput();
    if (row.status != ERR_NONE) {
      EXPECT_NE(out.find("\nError: Too many bad blocks.\nError (38) formatting the media\n"), std::string::npos);
      continue;
    }
    EXPECT_NE(out.find("Bad blocks: " + std::to_string(row.count) + "\n"), std::string::npos) << out;
    const Volume v = ReadVolume(device.durableImage());
    const uint32_t inodeBlock = v.mapEntry(3);
    const std::vector<uint8_t> inode = v.block(inodeBlock);
    EXPECT_EQ(qtLoad32(inode.data(), kInodeSignature), kSigInod);
    EXPECT_EQ(qtLoad32(inode.data(), kInodeNumber), 3u);
    EXPECT_EQ(qtLoad32(inode.data(), kInodeSize), row.count * 512);
    EXPECT_EQ(qtLoad16(inode.data(), kInodeFlags), 0x140u | row.depth);
    EXPECT_EQ(qtLoad16(inode.data(), kInodeLinkCount), 1u);
    const uint32_t imapEntries = 4 + (row.indirect > 0 ? 1 + row.indirect : 0);
    EXPECT_EQ(qtLoad32(v.imap.data(), kInodeSize), 4 * imapEntries);

    std::vector<uint32_t> listed;
    if (row.depth == 1) {
      for (uint32_t i = 0; i < e; ++i) {
        const uint32_t entry = qtLoad32(inode.data(), 64 + 4 * i);
        if (i < row.count) {
          listed.push_back(entry);
        } else {
          ASSERT_EQ(entry, kUnusedEntry) << "entry " << i;
        }
      }
    } else {
      EXPECT_EQ(v.mapEntry(4), 0u);  // the label's number has no block
      uint32_t previous = inodeBlock;
      for (uint32_t j = 0; j < e; ++j) {
        const uint32_t entry = qtLoad32(inode.data(), 64 + 4 * j);
        if (j >= row.indirect) {
          ASSERT_EQ(entry, kUnusedEntry) << "entry " << j;
          continue;
        }
        ASSERT_EQ(entry, 5 + j);
        const uint32_t at = v.mapEntry(entry);
        EXPECT_EQ(at, previous + 1) << "indirect blocks are contiguous after the inode";
        previous = at;
        const std::vector<uint8_t> indi = v.block(at);
        EXPECT_EQ(qtLoad32(indi.data(), kIndirectSignature), kSigIndi);
        EXPECT_EQ(qtLoad32(indi.data(), kIndirectNumber), 5 + j);
        for (uint32_t w = 8; w < 64; w += 4) {
          EXPECT_EQ(qtLoad32(indi.data(), w), 0u);
        }
        for (uint32_t i = 0; i < e; ++i) {
          const uint32_t value = qtLoad32(indi.data(), 64 + 4 * i);
          if (j * e + i < row.count) {
            listed.push_back(value);
          } else {
            ASSERT_EQ(value, kUnusedEntry) << "indirect " << j << " entry " << i;
          }
        }
      }
    }
    EXPECT_EQ(listed, bad);

    // Bad blocks are in use in both copies and counted apart.
    const uint32_t used = qtLoad32(v.metaroot.data(), kMetaUsedCount);
    EXPECT_EQ(used, 2 * 15 + 6 + row.indirect);
    EXPECT_EQ(qtLoad32(v.metaroot.data(), kMetaBadCount), row.count);
    EXPECT_EQ(qtLoad32(v.metaroot.data(), kMetaFreeCount), kBlocks - used - row.count);
    TestCommittedView view;
    std::string why;
    ASSERT_TRUE(TestReadCommitted(v.image, &view, &why)) << why;
    EXPECT_TRUE(TestCheckMapInvariants(v.image, view));
    for (uint32_t b : bad) {
      ASSERT_EQ(view.states[b], 2u) << "bad block " << b;
    }
    const uint32_t start0 = qtLoad32(v.metaroot.data(), kMetaMapStart0);
    const uint32_t start1 = qtLoad32(v.metaroot.data(), kMetaMapStart1);
    for (uint32_t i = 0; i < 15; ++i) {
      EXPECT_EQ(v.block(start0 + i), v.block(start1 + i)) << "map block " << i;
    }

    TestVolume tv;
    tv.UseImage(v.image);
    EXPECT_EQ(tv.OpenAndMount(), ERR_NONE);
    tv.Close();
  }
}

// Memory running out anywhere in a format whose bad-block file needs depth 2:
// the indirect blocks' buffers answer 25, every other allocation 4, nothing
// is left allocated, the device is closed and no master record stands.
TEST_F(BadBlockTest, NoMemoryWhileBuildingADepthTwoFile) {
  const std::vector<uint32_t> bad = Scattered(113);
  uint32_t allocations = 0;
  {
    TestDevice probe(512, 5000);
    const uint32_t before = TestOsCalls(TestOsOp::kMemAlloc);
    ASSERT_EQ(FormatWithBad(probe, bad), ERR_NONE);
    allocations = TestOsCalls(TestOsOp::kMemAlloc) - before;
  }
  std::vector<CoreStatus> statuses;
  for (uint32_t n = 1; n <= allocations; ++n) {
    SCOPED_TRACE(n);
    TestDevice device(512, 5000);
    const int64_t balance = TestOsAllocBalance();
    TestOsFailNth(TestOsOp::kMemAlloc, n);
    const CoreStatus st = FormatWithBad(device, bad);
    statuses.push_back(st);
    EXPECT_TRUE(st == ERR_NO_MEMORY || st == ERR_BAD_VOLUME) << st;
    EXPECT_EQ(TestOsAllocBalance(), balance) << "memory left behind";
    EXPECT_EQ(device.openHandles(), 0);
    std::vector<uint8_t> b0(512, 0);
    device.currentImage().read(0, b0);
    MasterRecord m{};
    m.block0 = b0.data();
    EXPECT_NE(qtMasterVerify(&m), ERR_NONE);
  }
  // The indirect blocks take two buffers: their entries and their block.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), ERR_BAD_VOLUME), 2);
}

}  // namespace
