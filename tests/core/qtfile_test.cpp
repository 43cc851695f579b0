// File data and file information: which transfers go straight to the device
// and which through the cache (counted in the device's log), the end of the
// file and the largest file size, the cache and the device agreeing across
// both kinds of transfer, gaps and failed writes never showing bytes the file
// did not hold, every failing step of a write, a seeded model of writes and
// reads, and the information codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/qtalloc.h"
#include "core/qtdisk.h"
#include "core/qtfile.h"
#include "core/qticache.h"
#include "core/qtinode.h"
#include "core/qtvolume.h"
#include "tests/support/testfail.h"
#include "tests/support/testfile.h"
#include "tests/support/testguard.h"
#include "tests/support/testsweep.h"
#include "tests/support/testtree.h"
#include "tests/support/testvolume.h"

namespace {

struct Transfer {
  CoreStatus status = ERR_NONE;
  uint32_t count = 0;
};

Transfer Write(VolumeObject* vol, uint32_t number, uint32_t offset, const void* source, uint32_t count) {
  Transfer t;
  t.count = count;
  const CoreStatus opened = TestWithHandle(vol, number, VolumeEntry::kExclusive, [&](InodeHandle* h) {
    t.status = qtFileWrite(vol, h, offset, &t.count, source);
    return ERR_NONE;
  });
  if (opened != ERR_NONE) {
    t = Transfer{opened, 0};
  }
  return t;
}

Transfer Write(VolumeObject* vol, uint32_t number, uint32_t offset, const std::vector<uint8_t>& data) {
  return Write(vol, number, offset, data.data(), static_cast<uint32_t>(data.size()));
}

// Reads count bytes at offset into *out (resized to what was read); with
// warm, the handle's walk is brought to the offset first and the device's
// log cleared, so that the log shows the transfers of the read alone.
Transfer Read(TestVolume& tv, uint32_t number, uint32_t offset, uint32_t count, std::vector<uint8_t>* out,
              bool warm = false) {
  VolumeObject* vol = tv.vol();
  out->assign(count, 0xEE);
  Transfer t;
  t.count = count;
  const CoreStatus opened = TestWithHandle(vol, number, VolumeEntry::kShared, [&](InodeHandle* h) {
    if (warm) {
      h->position = offset;
      qtInodeSeek(h);
      tv.dev().clearLog();
    }
    t.status = qtFileRead(vol, h, offset, &t.count, out->data());
    return ERR_NONE;
  });
  if (opened != ERR_NONE) {
    t = Transfer{opened, 0};
  }
  out->resize(t.count);
  return t;
}

CoreStatus SetInfo(VolumeObject* vol, uint32_t number, uint32_t code, uint64_t value) {
  return TestWithHandle(vol, number, VolumeEntry::kExclusive,
                        [&](InodeHandle* h) { return qtInodeSetInfo(h, code, value); });
}

uint32_t Size(VolumeObject* vol, uint32_t number) {
  uint32_t size = 0;
  EXPECT_EQ(TestFileSize(vol, number, &size), ERR_NONE);
  return size;
}

// The whole file through the tree's own seeks (not qtFileRead).
std::vector<uint8_t> Content(VolumeObject* vol, uint32_t number) {
  std::vector<uint8_t> got;
  EXPECT_EQ(TestFileRead(vol, number, 0, Size(vol, number), &got), ERR_NONE);
  return got;
}

TreeFile Walk(VolumeObject* vol, uint32_t number) {
  TreeVolume v;
  EXPECT_TRUE(TestCheckWorkingTrees(vol, &v));
  return v.files[number];
}

// Device bytes of an earlier file in every free block, so that a block handed
// out without being written shows something other than zeros.
void FillFreeBlocks(TestVolume& tv) {
  VolumeObject* vol = tv.vol();
  const uint32_t b = vol->blockSize;
  const std::vector<uint8_t> stale(b, 0xA5);
  const std::vector<uint8_t> states = TestWorkingStates(vol);
  for (uint32_t block = 0; block < states.size(); ++block) {
    if (states[block] == kBlockFree) {
      ASSERT_TRUE(tv.dev().poke(static_cast<uint64_t>(block) * b, stale));
    }
  }
}

// A fresh volume of 4000 blocks of 512 bytes in tv, mounted, with one new
// file holding bytes (written with the tree's own steps); with stale, the
// free blocks hold an earlier file's bytes first.
void VolumeWithFile(TestVolume& tv, const std::vector<uint8_t>& bytes, uint32_t* n, bool stale = false) {
  tv.Format(512, 4000);
  ASSERT_EQ(tv.OpenAndMount(), ERR_NONE);
  if (stale) {
    ASSERT_NO_FATAL_FAILURE(FillFreeBlocks(tv));
  }
  ASSERT_EQ(TestFileCreate(tv.vol(), n), ERR_NONE);
  ASSERT_EQ(TestFileWrite(tv.vol(), *n, 0, bytes), ERR_NONE);
}

// The runs of consecutive blocks in blocks, as {first, count}.
std::vector<std::pair<uint32_t, uint32_t>> Runs(const std::vector<uint32_t>& blocks) {
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  for (uint32_t block : blocks) {
    if (!runs.empty() && runs.back().first + runs.back().second == block) {
      runs.back().second++;
    } else {
      runs.emplace_back(block, 1);
    }
  }
  return runs;
}

std::vector<std::pair<uint32_t, uint32_t>> Transfers(const std::vector<DevLogEntry>& log, DevOp op) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const DevLogEntry& e : log) {
    if (e.op == op) {
      out.emplace_back(e.first, e.count);
    }
  }
  return out;
}

class FileTest : public VolumeTest {
 protected:
  void Start(uint32_t blockSize = 512, uint32_t blockCount = 4000) {
    tv_.Format(blockSize, blockCount);
    ASSERT_EQ(tv_.OpenAndMount(), ERR_NONE);
  }
  VolumeObject* vol() { return tv_.vol(); }
  uint32_t b() { return vol()->blockSize; }
  uint32_t NewFile(uint16_t flags = 0) {
    uint32_t n = 0;
    EXPECT_EQ(TestFileCreate(vol(), &n, flags), ERR_NONE);
    return n;
  }
  // A new file holding bytes, written with the tree's own steps.
  uint32_t FileOf(const std::vector<uint8_t>& bytes) {
    const uint32_t n = NewFile();
    EXPECT_EQ(TestFileWrite(vol(), n, 0, bytes), ERR_NONE);
    return n;
  }
  // Commits and remounts: the caches start cold.
  void Cold() {
    ASSERT_EQ(tv_.Commit(), ERR_NONE);
    ASSERT_EQ(tv_.Remount(), ERR_NONE);
  }
};

// Reads ---------------------------------------------------------------------

TEST_F(FileTest, ThreeAndAHalfBlocksReadAsOneRunAndOneCachedBlock) {
  Start();
  const std::vector<uint8_t> bytes = TestBytes(3 * 512 + 256, 1);
  const uint32_t n = FileOf(bytes);
  const TreeFile f = Walk(vol(), n);
  ASSERT_EQ(Runs(f.data).size(), 1u) << "a new file's blocks are contiguous";
  ASSERT_NO_FATAL_FAILURE(Cold());
  std::vector<uint8_t> got;
  const Transfer t = Read(tv_, n, 0, static_cast<uint32_t>(bytes.size()), &got, true);
  EXPECT_EQ(t.status, ERR_NONE);
  EXPECT_EQ(t.count, bytes.size());
  EXPECT_EQ(got, bytes);
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {{f.data[0], 3}, {f.data[3], 1}};
  EXPECT_EQ(Transfers(tv_.dev().reads(), DevOp::Read), expected);
}

TEST_F(FileTest, EachRunOfContiguousBlocksIsOneDeviceRead) {
  Start();
  const uint32_t a = FileOf(TestBytes(2 * 512, 1));
  const uint32_t other = FileOf(TestBytes(512, 2));
  ASSERT_EQ(TestFileWrite(vol(), a, 2 * 512, TestBytes(3 * 512, 3)), ERR_NONE);
  const TreeFile f = Walk(vol(), a);
  ASSERT_EQ(f.data.size(), 5u);
  const auto runs = Runs(f.data);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(Walk(vol(), other).data[0], runs[0].first + runs[0].second) << "the other file's block lies between";
  const std::vector<uint8_t> expected = Content(vol(), a);
  ASSERT_NO_FATAL_FAILURE(Cold());
  std::vector<uint8_t> got;
  const Transfer t = Read(tv_, a, 0, 5 * 512, &got, true);
  EXPECT_EQ(t.status, ERR_NONE);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(Transfers(tv_.dev().reads(), DevOp::Read), runs);
}

TEST_F(FileTest, TheEndOfTheFileCutsTheCount) {
  struct Row {
    const char* name;
    uint32_t size;
    uint32_t offset;
    uint32_t count;
    uint32_t expectCount;
    CoreStatus expect;
  };
  const Row rows[] = {
      {"100 at size - 10", 1000, 990, 100, 10, ERR_END_OF_FILE},
      {"100 at the end", 1000, 1000, 100, 0, ERR_END_OF_FILE},
      {"100 past the end", 1000, 5000, 100, 0, ERR_END_OF_FILE},
      {"count 0", 1000, 10, 0, 0, ERR_NONE},
      {"count 0 at the end", 1000, 1000, 0, 0, ERR_NONE},
      {"the whole file", 1000, 0, 1000, 1000, ERR_NONE},
      {"a count whose end passes 2^32", 1000, 990, 0xFFFFFFF0, 10, ERR_END_OF_FILE},
      {"an offset near 2^32", 1000, 0xFFFFFFF0, 0x20, 0, ERR_END_OF_FILE},
      {"inline: 100 at size - 10", 300, 290, 100, 10, ERR_END_OF_FILE},
      {"inline: the whole file", 300, 0, 300, 300, ERR_NONE},
      {"empty file", 0, 0, 10, 0, ERR_END_OF_FILE},
  };
  Start();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<uint8_t> bytes = TestBytes(row.size, row.size);
    const uint32_t n = FileOf(bytes);
    std::vector<uint8_t> got;
    // Only the bytes read are stored, whatever the count asks for.
    const Transfer t = Read(tv_, n, row.offset, std::min<uint32_t>(row.count, 2000), &got);
    Transfer big;
    big.count = row.count;
    const CoreStatus opened = TestWithHandle(vol(), n, VolumeEntry::kShared, [&](InodeHandle* h) {
      std::vector<uint8_t> buffer(row.expectCount + 1);
      big.status = qtFileRead(vol(), h, row.offset, &big.count, buffer.data());
      return ERR_NONE;
    });
    ASSERT_EQ(opened, ERR_NONE);
    EXPECT_EQ(big.status, row.expect);
    EXPECT_EQ(big.count, row.expectCount);
    if (row.count <= 2000) {
      EXPECT_EQ(t.status, row.expect);
      EXPECT_EQ(t.count, row.expectCount);
      const uint32_t from = std::min(row.offset, row.size);
      EXPECT_EQ(got, std::vector<uint8_t>(bytes.begin() + from, bytes.begin() + from + row.expectCount));
    }
  }
}

TEST_F(FileTest, DirectoriesAreNeitherReadNorWritten) {
  Start();
  const uint32_t d = NewFile(kInodeDirectory);
  std::vector<uint8_t> got;
  const Transfer r = Read(tv_, d, 0, 16, &got);
  EXPECT_EQ(r.status, ERR_ACCESS);
  EXPECT_EQ(r.count, 0u);
  const Transfer w = Write(vol(), d, 0, TestBytes(16, 1));
  EXPECT_EQ(w.status, ERR_ACCESS);
  EXPECT_EQ(w.count, 0u);
  EXPECT_EQ(Size(vol(), d), 0u);
}

// The map's inode is read as a file; no changing operation reaches it or the
// other fixed numbers.
TEST_F(FileTest, TheFixedInodesAreReadableButNeverWritten) {
  Start();
  std::vector<uint8_t> got;
  const Transfer r = Read(tv_, 1, 0, 8, &got);
  ASSERT_EQ(r.status, ERR_NONE);
  EXPECT_EQ(qtLoad32(got.data(), 0), 0x58444E49u) << "entry 0 of the map is \"INDX\"";
  const std::vector<uint8_t> before = Content(vol(), 1);
  const Transfer w = Write(vol(), 1, 0, TestBytes(8, 1));
  EXPECT_EQ(w.status, ERR_INVALID_PARAMETER);
  EXPECT_EQ(w.count, 0u);
  EXPECT_EQ(Content(vol(), 1), before);
  const std::vector<uint8_t> bytes = TestBytes(8, 2);
  for (uint32_t number : {0u, 3u, 4u}) {
    SCOPED_TRACE(number);
    // No block to load for these: the number alone refuses.
    InodeHandle h{};
    h.volume = vol();
    h.number = number;
    uint32_t count = 8;
    EXPECT_EQ(qtFileWrite(vol(), &h, 0, &count, bytes.data()), ERR_INVALID_PARAMETER);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(qtInodeSetInfo(&h, INFO_WRITE_TIME, 5), ERR_INVALID_PARAMETER);
  }
  for (uint32_t number : {0u, 1u, 3u, 4u}) {
    EXPECT_EQ(qtInodeSetInfoRefused(number, INFO_WRITE_TIME), ERR_INVALID_PARAMETER) << number;
  }
  EXPECT_EQ(qtInodeSetInfoRefused(2, INFO_WRITE_TIME), ERR_NONE) << "the root's times may be set";
  EXPECT_EQ(qtInodeSetInfoRefused(5, INFO_SIZE), ERR_INVALID_PARAMETER);
  EXPECT_EQ(qtInodeSetInfoRefused(5, 9), ERR_NONE) << "an unknown code waits for the inode";
}

// A leaf entry naming a block the file cannot own is refused before any
// transfer touches it, by reads and writes, direct or cached.
TEST_F(FileTest, DamagedLeafEntriesAreRefusedBeforeAnyTransfer) {
  Start();
  const uint32_t n = FileOf(TestBytes(4 * 512, 1));
  ASSERT_NO_FATAL_FAILURE(Cold());
  const uint32_t inodeBlock = TestMapEntry(vol(), n);
  struct Row {
    const char* name;
    uint32_t entry;
  };
  const Row rows[] = {{"beyond the volume", vol()->totalBlocks + 5},
                      {"block 0", 0},
                      {"a metaroot slot", vol()->slotBlock[1]},
                      {"unused", kUnusedEntry}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> entry(4);
    qtStore32(entry.data(), 0, row.entry);
    ASSERT_TRUE(tv_.dev().poke(static_cast<uint64_t>(inodeBlock) * 512 + kInodeHeaderBytes + 4, entry));
    ASSERT_EQ(tv_.Remount(), ERR_NONE);
    tv_.dev().clearLog();
    std::vector<uint8_t> got;
    EXPECT_EQ(Read(tv_, n, 0, 4 * 512, &got).status, ERR_CORRUPT) << "direct";
    EXPECT_EQ(Read(tv_, n, 512 + 3, 10, &got).status, ERR_CORRUPT) << "cached";
    const Transfer w = Write(vol(), n, 512 + 3, TestBytes(10, 2));
    EXPECT_EQ(w.status, ERR_CORRUPT);
    EXPECT_EQ(w.count, 0u);
    for (const DevLogEntry& e : tv_.dev().reads()) {
      EXPECT_FALSE(e.covers(row.entry, 512)) << "read " << e.first << "+" << e.count;
      EXPECT_LE(static_cast<uint64_t>(e.first) + e.count, vol()->totalBlocks);
    }
    EXPECT_TRUE(tv_.dev().writes().empty());
  }
}

// Both kinds of transfer see the newest bytes of a block, inside one
// transaction where neither moves the block.
TEST_F(FileTest, CachedAndDirectTransfersAgree) {
  Start();
  std::vector<uint8_t> model = TestBytes(4 * 512, 1);
  const uint32_t n = NewFile();
  ASSERT_EQ(Write(vol(), n, 0, model).status, ERR_NONE);
  const std::vector<uint32_t> blocks = Walk(vol(), n).data;

  // A partial block, dirty in the cache, then a direct read across it.
  const std::vector<uint8_t> patch = TestBytes(10, 2);
  ASSERT_EQ(Write(vol(), n, 512 + 5, patch).status, ERR_NONE);
  std::copy(patch.begin(), patch.end(), model.begin() + 512 + 5);
  std::vector<uint8_t> got;
  tv_.dev().clearLog();
  ASSERT_EQ(Read(tv_, n, 0, 4 * 512, &got).status, ERR_NONE);
  EXPECT_EQ(got, model);
  EXPECT_EQ(Transfers(tv_.dev().reads(), DevOp::Read), (std::vector<std::pair<uint32_t, uint32_t>>{{blocks[0], 4}}));

  // A cached copy of a block, then a direct write over it, then a cached
  // read of it.
  ASSERT_EQ(Read(tv_, n, 2 * 512 + 5, 10, &got).status, ERR_NONE);
  const std::vector<uint8_t> whole = TestBytes(2 * 512, 3);
  tv_.dev().clearLog();
  ASSERT_EQ(Write(vol(), n, 2 * 512, whole).status, ERR_NONE);
  EXPECT_EQ(Transfers(tv_.dev().writes(), DevOp::Write), (std::vector<std::pair<uint32_t, uint32_t>>{{blocks[2], 2}}));
  std::copy(whole.begin(), whole.end(), model.begin() + 2 * 512);
  ASSERT_EQ(Read(tv_, n, 2 * 512 + 5, 10, &got).status, ERR_NONE);
  EXPECT_EQ(got, std::vector<uint8_t>(model.begin() + 2 * 512 + 5, model.begin() + 2 * 512 + 15));
  EXPECT_EQ(Walk(vol(), n).data, blocks) << "nothing moved";
  EXPECT_EQ(Content(vol(), n), model);
}

// Writes ----------------------------------------------------------------------

// From a committed file with cold caches: a block is read from the device
// only when some of its old bytes survive the write, and whole blocks go
// straight to the device, never over a committed block.
TEST_F(FileTest, OnlyBlocksWhoseOldBytesSurviveAreRead) {
  struct Row {
    const char* name;
    uint32_t size;
    uint32_t offset;
    uint32_t count;
    uint32_t dataReads;
    std::vector<uint32_t> directWrites;  // block counts
  };
  const Row rows[] = {
      {"B at 1 inside the file", 4 * 512, 1, 512, 2, {}},
      {"B at 1 reaching the end", 512 + 1, 1, 512, 1, {}},
      {"2B at 0", 4 * 512, 0, 2 * 512, 0, {2}},
      {"from mid-block to a block end", 4 * 512, 256, 2 * 512 + 256, 1, {2}},
      {"B at 3B + 1 past the end", 4 * 512, 3 * 512 + 1, 512, 1, {}},
      {"the inline bytes", 300, 10, 20, 0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestVolume tv;
    uint32_t n = 0;
    std::vector<uint8_t> model = TestBytes(row.size, 1);
    ASSERT_NO_FATAL_FAILURE(VolumeWithFile(tv, model, &n));
    VolumeObject* v = tv.vol();
    ASSERT_EQ(tv.Commit(), ERR_NONE);
    ASSERT_EQ(tv.Remount(), ERR_NONE);
    const TreeFile before = Walk(v, n);
    std::vector<uint8_t> warm;
    ASSERT_EQ(Read(tv, n, 0, 0, &warm).status, ERR_NONE);  // the inode and its map entry cached
    CommittedGuard guard(tv.dev());
    guard.Arm();
    tv.dev().clearLog();
    const std::vector<uint8_t> bytes = TestBytes(row.count, 2);
    const Transfer t = Write(v, n, row.offset, bytes);
    ASSERT_EQ(t.status, ERR_NONE);
    EXPECT_EQ(t.count, row.count);
    uint32_t dataReads = 0;
    for (const DevLogEntry& e : tv.dev().reads()) {
      for (uint32_t block : before.data) {
        dataReads += e.covers(block, 512) ? 1 : 0;
      }
    }
    EXPECT_EQ(dataReads, row.dataReads);
    std::vector<uint32_t> direct;
    for (const auto& [first, count] : Transfers(tv.dev().writes(), DevOp::Write)) {
      direct.push_back(count);
    }
    EXPECT_EQ(direct, row.directWrites) << "the device's writes during the write";
    EXPECT_EQ(guard.violations(), 0u);
    model.resize(std::max<size_t>(model.size(), row.offset + row.count));
    std::copy(bytes.begin(), bytes.end(), model.begin() + row.offset);
    EXPECT_EQ(Content(v, n), model);
    ASSERT_EQ(tv.Commit(), ERR_NONE);
    EXPECT_EQ(guard.violations(), 0u);
  }
}

// Every stretch between the old end and the start of a write reads back as
// zeros, the tail of the old last block included, although the blocks
// handed out held another file's bytes.
TEST_F(FileTest, AGapBeforeAWriteReadsBackAsZeros) {
  struct Row {
    const char* name;
    uint32_t written;  // bytes written, then cut to size: the tail keeps old bytes
    uint32_t size;
    uint32_t offset;
    uint32_t count;
  };
  const Row rows[] = {
      {"inline file to blocks", 300, 100, 100 + 3 * 512, 100},
      {"within the inline bytes", 300, 100, 200, 50},
      {"partial last block", 512 + 300, 512 + 100, 512 + 100 + 3 * 512, 100},
      {"whole last block", 2 * 512, 2 * 512, 5 * 512, 100},
      {"gap ending inside a block", 512 + 100, 512 + 100, 5 * 512 + 7, 512},
      {"gap of 300 blocks", 1000, 1000, 1000 + 300 * 512, 10},
      {"empty file", 0, 0, 3 * 512 + 9, 600},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestVolume tv;
    uint32_t n = 0;
    const std::vector<uint8_t> old = TestBytes(row.written, 1);
    ASSERT_NO_FATAL_FAILURE(VolumeWithFile(tv, old, &n, true));
    VolumeObject* v = tv.vol();
    ASSERT_EQ(TestFileTruncate(v, n, row.size), ERR_NONE);
    ASSERT_EQ(tv.Commit(), ERR_NONE);
    const std::vector<uint8_t> bytes = TestBytes(row.count, 2);
    const Transfer t = Write(v, n, row.offset, bytes);
    ASSERT_EQ(t.status, ERR_NONE);
    EXPECT_EQ(t.count, row.count);
    std::vector<uint8_t> model(old.begin(), old.begin() + row.size);
    model.resize(row.offset, 0);
    model.insert(model.end(), bytes.begin(), bytes.end());
    EXPECT_EQ(Content(v, n), model) << "before the commit";
    ASSERT_EQ(tv.Commit(), ERR_NONE);
    ASSERT_EQ(tv.Remount(), ERR_NONE);
    std::vector<uint8_t> got;
    ASSERT_EQ(Read(tv, n, 0, static_cast<uint32_t>(model.size()), &got).status, ERR_NONE);
    EXPECT_EQ(got, model) << "from the device";
  }
}

// A write that cannot get the space for its extension writes nothing and
// leaves the file exactly as it was.
TEST_F(FileTest, ADiskFullExtensionLeavesTheFileAsItWas) {
  struct Row {
    const char* name;
    uint32_t offset;
  };
  const Row rows[] = {{"overlapping the end", 500}, {"at the end", 1000}, {"past the end", 5000}};
  Start(512, 2000);
  const std::vector<uint8_t> bytes = TestBytes(1000, 1);
  const uint32_t n = FileOf(bytes);
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  const TreeFile before = Walk(vol(), n);
  const std::vector<uint8_t> big(2000 * 512, 7);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const uint32_t free0 = qtLoad32(vol()->metaroot, kMetaFreeCount);
    const Transfer t = Write(vol(), n, row.offset, big);
    EXPECT_EQ(t.status, ERR_DISK_FULL);
    EXPECT_EQ(t.count, 0u);
    const TreeFile after = Walk(vol(), n);
    EXPECT_EQ(after.size, 1000u);
    EXPECT_EQ(after.data, before.data);
    EXPECT_EQ(Content(vol(), n), bytes);
    EXPECT_LE(free0 - qtLoad32(vol()->metaroot, kMetaFreeCount), 2u) << "only the inode and map blocks moved";
    EXPECT_EQ(vol()->errorState, 0u);
  }
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  EXPECT_TRUE(TestCheckCommittedTrees(tv_.dev().durableImage()));
}

// A write that runs out of space part-way says how far it got; after a
// commit frees the blocks it moved from, a call at offset + count with the
// rest continues it, until the whole write is done.
TEST_F(FileTest, ADiskFullWriteContinuesAfterACommitFromWhereItStopped) {
  Start(512, 2000);
  const uint32_t n = FileOf(TestBytes(40 * 512, 1));
  const uint32_t filler = NewFile();
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  // Fill the volume, then leave ten blocks free.
  uint32_t size = 0;
  while (TestFileExtend(vol(), filler, size + 512) == ERR_NONE) {
    size += 512;
  }
  ASSERT_EQ(TestFileTruncate(vol(), filler, size - 10 * 512), ERR_NONE);
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  const std::vector<uint8_t> bytes = TestBytes(40 * 512, 2);
  uint32_t done = 0;
  uint32_t passes = 0;
  while (done < bytes.size() && passes < 20) {
    const Transfer t = Write(vol(), n, done, bytes.data() + done, static_cast<uint32_t>(bytes.size()) - done);
    ++passes;
    ASSERT_TRUE(t.status == ERR_NONE || t.status == ERR_DISK_FULL) << t.status;
    ASSERT_TRUE(t.status == ERR_NONE || t.count < bytes.size() - done);
    done += t.count;
    EXPECT_EQ(Size(vol(), n), 40u * 512);
    ASSERT_EQ(tv_.Commit(), ERR_NONE);
  }
  RecordProperty("passes", static_cast<int>(passes));
  RecordProperty("filler", static_cast<int>(size / 512));
  EXPECT_EQ(done, bytes.size());
  EXPECT_GT(passes, 2u) << "the volume ran out of space on the way";
  EXPECT_EQ(Content(vol(), n), bytes);
  EXPECT_TRUE(TestCheckCommittedTrees(tv_.dev().durableImage()));
}

// The direct transfer of a write fails: the count says what the blocks
// written before it hold, the header is stored with touch, and the file
// keeps no block beyond its old size that was not written. Inside the old
// size the blocks of the failed transfer were moved without their old bytes
// and hold whatever the device had there: the volume enters its error state
// so that they are never committed, and a remount shows the file as it was.
TEST_F(FileTest, ADeviceFailureMidWriteKeepsWhatWasWritten) {
  struct Row {
    const char* name;
    uint32_t size;
    uint32_t offset;
    uint32_t count;
    uint32_t expectCount;
    uint32_t expectSize;
    uint32_t halfDone;  // the failed transfer lies inside the old size
  };
  const Row rows[] = {
      {"inside the file", 4 * 512, 256, 3 * 512, 256, 4 * 512, 1},
      {"past the end", 512, 256, 3 * 512, 256, 512, 0},
      {"past the end of a longer write", 512, 256, 2 * 512 + 100, 256, 512, 0},
      {"the first transfer", 0, 0, 3 * 512, 0, 0, 0},
  };
  constexpr uint64_t kNow = 0x0123456789ABCDEFull;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestVolume tv;
    uint32_t n = 0;
    std::vector<uint8_t> model = TestBytes(row.size, 1);
    ASSERT_NO_FATAL_FAILURE(VolumeWithFile(tv, model, &n));
    VolumeObject* v = tv.vol();
    ASSERT_EQ(tv.Commit(), ERR_NONE);
    uint64_t writeTime = 0;
    ASSERT_EQ(qtInodeGetInfo(v, n, INFO_WRITE_TIME, &writeTime), ERR_NONE);
    TestOsSetTimeUs(kNow);
    tv.dev().failNext(DevOp::Write, ERR_DEVICE_WRITE);
    const std::vector<uint8_t> bytes = TestBytes(row.count, 2);
    const Transfer t = Write(v, n, row.offset, bytes);
    EXPECT_EQ(t.status, ERR_DEVICE_WRITE);
    EXPECT_EQ(t.count, row.expectCount);
    EXPECT_EQ(v->errorState, row.halfDone);
    EXPECT_EQ(Size(v, n), row.expectSize);
    if (row.halfDone != 0) {
      const DevImage committed = tv.dev().durableImage();
      EXPECT_EQ(tv.Commit(), ERR_READ_ONLY);
      EXPECT_TRUE(tv.dev().durableImage() == committed) << "nothing reached the medium";
      ASSERT_EQ(tv.Remount(), ERR_NONE);
      EXPECT_EQ(Content(tv.vol(), n), model);
      continue;
    }
    ASSERT_EQ(qtInodeGetInfo(v, n, INFO_WRITE_TIME, &writeTime), ERR_NONE);
    if (row.expectCount > 0) {
      EXPECT_EQ(writeTime, kNow) << "stored with touch";
      std::copy(bytes.begin(), bytes.begin() + row.expectCount, model.begin() + row.offset);
    }
    EXPECT_EQ(Content(v, n), model);
    ASSERT_EQ(tv.Commit(), ERR_NONE);
    EXPECT_TRUE(TestCheckCommittedTrees(tv.dev().durableImage()));
  }
}

// As above, and the header cannot be stored either: the volume enters its
// error state with that status, and nothing more is committed.
TEST_F(FileTest, AFailedHeaderStoreAfterAFailedWriteEntersTheErrorState) {
  uint32_t gets = 0;
  for (const bool failStore : {false, true}) {
    SCOPED_TRACE(failStore ? "the store fails" : "counting");
    TestVolume tv;
    uint32_t n = 0;
    ASSERT_NO_FATAL_FAILURE(VolumeWithFile(tv, TestBytes(4 * 512, 1), &n));
    VolumeObject* v = tv.vol();
    ASSERT_EQ(tv.Commit(), ERR_NONE);
    const DevImage committed = tv.dev().durableImage();
    TestFailPoints fail;
    if (failStore) {
      fail.FailAt(kFailBufferGet, gets, ERR_DEVICE_READ);  // the last get: the inode block
    }
    tv.dev().failNext(DevOp::Write, ERR_DEVICE_WRITE);
    const Transfer t = Write(v, n, 256, TestBytes(3 * 512, 2));
    fail.Disarm();
    EXPECT_EQ(t.count, 256u);
    if (!failStore) {
      ASSERT_EQ(t.status, ERR_DEVICE_WRITE);
      gets = fail.calls(kFailBufferGet);
      continue;
    }
    EXPECT_TRUE(fail.fired());
    EXPECT_EQ(t.status, ERR_DEVICE_READ);
    EXPECT_EQ(v->errorState, 1u);
    EXPECT_EQ(tv.Commit(), ERR_READ_ONLY);
    EXPECT_TRUE(tv.dev().durableImage() == committed) << "nothing reached the medium";
  }
}

// The largest file size, at B = 65536 where it is the depth-2 limit (65534
// blocks, allocated and never written, on a sparse device).
TEST_F(FileTest, TheLargestFileSizeStopsEveryWrite) {
  Start(65536, 66500);
  const uint32_t l3 = vol()->limit3;
  ASSERT_EQ(l3, 0xFFFE0000u);
  struct Row {
    const char* name;
    uint32_t size;
    uint32_t offset;
    uint32_t count;
    uint32_t expectCount;
    CoreStatus expect;
    uint32_t expectSize;
  };
  const Row rows[] = {
      {"an end beyond the limit", l3 - 10, l3 - 10, 100, 10, ERR_TOO_LARGE, l3},
      {"an end exactly at the limit", l3 - 10, l3 - 10, 10, 10, ERR_NONE, l3},
      {"an offset at the limit", l3 - 10, l3, 100, 0, ERR_TOO_LARGE, l3 - 10},
      {"an offset beyond the limit", l3 - 10, l3 + 100, 100, 0, ERR_TOO_LARGE, l3 - 10},
      {"offset + count passing 2^32", 0xFFFD0000, 0xFFFD0000, 0x40000, 0x10000, ERR_TOO_LARGE, l3},
      {"a small file, an offset at the limit", 100, l3, 10, 0, ERR_TOO_LARGE, 100},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const uint32_t n = NewFile();
    ASSERT_EQ(TestFileExtend(vol(), n, row.size), ERR_NONE);
    const uint32_t free0 = qtLoad32(vol()->metaroot, kMetaFreeCount);
    const std::vector<uint8_t> bytes = TestBytes(row.count, 3);
    const Transfer t = Write(vol(), n, row.offset, bytes);
    EXPECT_EQ(t.status, row.expect);
    EXPECT_EQ(t.count, row.expectCount);
    EXPECT_EQ(Size(vol(), n), row.expectSize);
    if (row.expectCount == 0) {
      EXPECT_EQ(qtLoad32(vol()->metaroot, kMetaFreeCount), free0) << "nothing allocated";
    } else {
      std::vector<uint8_t> got;
      EXPECT_EQ(TestFileRead(vol(), n, row.offset, row.expectCount, &got), ERR_NONE);
      EXPECT_EQ(got, std::vector<uint8_t>(bytes.begin(), bytes.begin() + row.expectCount));
    }
    ASSERT_EQ(TestFileDelete(vol(), n), ERR_NONE);
  }
}

// Every failing step of a write ------------------------------------------------

struct FailRow {
  const char* name;
  uint32_t size;  // the file's size before the write
  bool committed;
  uint32_t offset;
  uint32_t count;
};

class FileWriteFailTest : public TestOsTest, public ::testing::WithParamInterface<FailRow> {
 protected:
  void SetUp() override {
    TestOsTest::SetUp();
    if (GetParam().committed) {
      TestVolume base;
      ASSERT_NO_FATAL_FAILURE(Build(base));
      ASSERT_EQ(base.Commit(), ERR_NONE);
      ASSERT_EQ(base.Unmount(), ERR_NONE);
      image_ = base.dev().durableImage();
    }
  }
  void Build(TestVolume& tv) {
    old_ = TestBytes(GetParam().size, 1);
    VolumeWithFile(tv, old_, &number_, true);
  }
  void Prepare(TestVolume& tv) {
    if (GetParam().committed) {
      tv.UseImage(image_);
      ASSERT_EQ(tv.OpenAndMount(), ERR_NONE);
    } else {
      ASSERT_NO_FATAL_FAILURE(Build(tv));
    }
  }
  // The file after count bytes of the write landed: the old bytes, zeros
  // in any gap, the bytes written.
  std::vector<uint8_t> Expected(uint32_t count) const {
    const FailRow& row = GetParam();
    std::vector<uint8_t> model = old_;
    if (count == 0) {
      return model;
    }
    model.resize(std::max<size_t>(model.size(), row.offset + count), 0);
    std::copy(bytes_.begin(), bytes_.begin() + count, model.begin() + row.offset);
    return model;
  }

  DevImage image_;
  uint32_t number_ = 0;
  std::vector<uint8_t> old_;
  std::vector<uint8_t> bytes_ = TestBytes(GetParam().count, 2);
};

TEST_P(FileWriteFailTest, EveryFailingStepLeavesTheBytesWrittenAndNothingElse) {
  const FailRow& row = GetParam();
  Transfer t;
  TestSweepSteps steps;
  steps.prepare = [&](TestVolume& tv) { Prepare(tv); };
  steps.operate = [&](VolumeObject* vol) {
    t = Write(vol, number_, row.offset, bytes_);
    return t.status;
  };
  steps.check = [&](TestVolume& tv, CoreStatus st, const TestFailPoints& fail) {
    VolumeObject* vol = tv.vol();
    const uint32_t landed = st == ERR_NONE ? row.count : t.count;
    EXPECT_TRUE(st == ERR_NONE || t.count < row.count) << st;
    const std::vector<uint8_t> expected = Expected(landed);
    EXPECT_EQ(Size(vol, number_), expected.size()) << "failed with " << st << " at " << fail.firedPoint();
    EXPECT_TRUE(Content(vol, number_) == expected) << "failed with " << st << " at " << fail.firedPoint();
    ASSERT_TRUE(TestCheckWorkingTrees(vol));
  };
  RecordProperty("calls", static_cast<int>(TestEachFailingCall(steps)));
}

const FailRow kFailRows[] = {
    {"OverwriteInside", 6 * 512, true, 256, 4 * 512},
    {"OverwriteInsideSameTransaction", 6 * 512, false, 256, 4 * 512},
    {"AppendAcrossTheEnd", 2 * 512 + 100, true, 512 + 7, 3 * 512},
    {"AppendWithAGap", 512 + 100, true, 5 * 512 + 7, 2 * 512},
    {"InlineToBlocks", 100, true, 300, 400},
    {"WithinTheInlineBytes", 300, true, 50, 100},
    {"AcrossTheFirstLimit", 57344 - 700, true, 57344 - 300, 1200},
};

INSTANTIATE_TEST_SUITE_P(Rows, FileWriteFailTest, ::testing::ValuesIn(kFailRows),
                         [](const ::testing::TestParamInfo<FailRow>& info) { return std::string(info.param.name); });

// A seeded model ----------------------------------------------------------------

struct ModelRow {
  const char* name;
  uint32_t blockSize;
  uint32_t blockCount;
  uint32_t seed;
};

class FileModelTest : public TestOsTest, public ::testing::WithParamInterface<ModelRow> {};

// Random writes (aligned and not, inside, across and beyond the end, into
// gaps) and reads of two files, against a model of their bytes, with commits
// and remounts between; the device holds stale bytes in every free block.
TEST_P(FileModelTest, WritesAndReadsFollowTheModel) {
  const ModelRow& row = GetParam();
  const uint32_t seed = row.seed * TestSoakFactor();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  TestVolume tv;
  tv.Format(row.blockSize, row.blockCount);
  ASSERT_EQ(tv.OpenAndMount(), ERR_NONE);
  ASSERT_NO_FATAL_FAILURE(FillFreeBlocks(tv));
  VolumeObject* vol = tv.vol();
  const uint32_t b = row.blockSize;
  std::vector<uint32_t> files(2);
  std::vector<std::vector<uint8_t>> model(2);
  for (uint32_t& n : files) {
    ASSERT_EQ(TestFileCreate(vol, &n), ERR_NONE);
  }
  auto pick = [&](uint32_t bound) { return std::uniform_int_distribution<uint32_t>(0, bound)(rng); };
  const uint32_t steps = 300 * TestSoakFactor();
  for (uint32_t step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const uint32_t which = pick(1);
    std::vector<uint8_t>& m = model[which];
    const uint32_t size = static_cast<uint32_t>(m.size());
    uint32_t offset = pick(size + 3 * b);
    uint32_t count = pick(4 * b);
    if (pick(2) == 0) {
      offset -= offset % b;
      count -= count % b;
    }
    if (size + count > 60 * b) {
      offset = pick(size);
    }
    const uint32_t op = pick(9);
    if (op < 5) {
      const std::vector<uint8_t> bytes = TestBytes(count, step);
      const Transfer t = Write(vol, files[which], offset, bytes);
      ASSERT_EQ(t.status, ERR_NONE);
      ASSERT_EQ(t.count, count);
      if (count > 0) {
        m.resize(std::max<size_t>(m.size(), offset + count), 0);
        std::copy(bytes.begin(), bytes.end(), m.begin() + offset);
      }
    } else if (op < 8) {
      std::vector<uint8_t> got;
      const Transfer t = Read(tv, files[which], offset, count, &got);
      const uint32_t expect = offset >= size ? 0 : std::min(count, size - offset);
      ASSERT_EQ(t.status, expect < count ? ERR_END_OF_FILE : ERR_NONE);
      ASSERT_EQ(t.count, expect);
      ASSERT_TRUE(std::equal(got.begin(), got.end(), m.begin() + std::min(offset, size)));
    } else if (op == 8) {
      const uint32_t cut = pick(size);
      ASSERT_EQ(TestFileTruncate(vol, files[which], cut), ERR_NONE);
      m.resize(cut);
    } else {
      ASSERT_EQ(tv.Commit(), ERR_NONE);
      if (pick(1) == 0) {
        ASSERT_EQ(tv.Remount(), ERR_NONE);
      }
    }
  }
  for (uint32_t i = 0; i < files.size(); ++i) {
    std::vector<uint8_t> got;
    Read(tv, files[i], 0, static_cast<uint32_t>(model[i].size()), &got);
    EXPECT_TRUE(got == model[i]) << "file " << i;
  }
  ASSERT_EQ(tv.Commit(), ERR_NONE);
  EXPECT_TRUE(TestCheckCommittedTrees(tv.dev().durableImage()));
}

INSTANTIATE_TEST_SUITE_P(Seeds, FileModelTest,
                         ::testing::Values(ModelRow{"B512", 512, 4000, 11}, ModelRow{"B512Again", 512, 4000, 12},
                                           ModelRow{"B4096", 4096, 1000, 13}),
                         [](const ::testing::TestParamInfo<ModelRow>& info) { return std::string(info.param.name); });

// Information ---------------------------------------------------------------------

TEST_F(FileTest, GetInfoAnswersEveryCodeAndTheLabel) {
  Start();
  TestOsSetTimeUs(1000);
  const uint32_t n = FileOf(TestBytes(700, 1));
  const uint32_t node = [&] {
    const uint32_t big = NewFile();
    EXPECT_EQ(TestFileExtend(vol(), big, 57344 + 1), ERR_NONE);
    return Walk(vol(), big).nodes[0];
  }();
  const uint32_t freed = NewFile();
  ASSERT_EQ(TestFileDelete(vol(), freed), ERR_NONE);
  struct Row {
    const char* name;
    uint32_t number;
    uint32_t code;
    CoreStatus expect;
    uint64_t value;
  };
  const Row rows[] = {
      {"file size", n, INFO_SIZE, ERR_NONE, 700},
      {"file attributes", n, INFO_ATTRIBUTES, ERR_NONE, kInodeArchive},
      {"file creation time", n, INFO_CREATION_TIME, ERR_NONE, 1000},
      {"file link count", n, INFO_LINK_COUNT, ERR_NONE, 1},
      {"root attributes", 2, INFO_ATTRIBUTES, ERR_NONE, kInodeDirectory},
      {"code 0", n, 0, ERR_INVALID_PARAMETER, 0},
      {"code 7", n, 7, ERR_INVALID_PARAMETER, 0},
      {"label size", 4, INFO_SIZE, ERR_NONE, 0},
      {"label attributes", 4, INFO_ATTRIBUTES, ERR_NONE, kInodeLabel},
      {"label creation time", 4, INFO_CREATION_TIME, ERR_NONE, vol()->formatTime},
      {"label write time", 4, INFO_WRITE_TIME, ERR_NONE, vol()->lastTransaction},
      {"label access time", 4, INFO_ACCESS_TIME, ERR_NONE, vol()->lastTransaction},
      {"label link count", 4, INFO_LINK_COUNT, ERR_NONE, 0},
      {"label code 7", 4, 7, ERR_INVALID_PARAMETER, 0},
      {"inode 0", 0, INFO_SIZE, ERR_BAD_HANDLE, 0},
      {"inode 0xFFFFFFFF", 0xFFFFFFFF, INFO_SIZE, ERR_BAD_HANDLE, 0},
      {"a freed number", freed, INFO_SIZE, ERR_BAD_HANDLE, 0},
      {"a number beyond the map", 100000, INFO_SIZE, ERR_END_OF_FILE, 0},
      {"an \"INDI\" node", node, INFO_SIZE, ERR_UNUSABLE, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    uint64_t value = 0xDEAD;
    EXPECT_EQ(qtInodeGetInfo(vol(), row.number, row.code, &value), row.expect);
    if (row.expect == ERR_NONE) {
      EXPECT_EQ(value, row.value);
    }
  }
  uint64_t mapSize = 0;
  EXPECT_EQ(qtInodeGetInfo(vol(), 1, INFO_SIZE, &mapSize), ERR_NONE) << "the map is readable";
  EXPECT_GT(mapSize, 0u);
  InodeHandle h{};
  EXPECT_EQ(qtInodeHandleGet(vol(), node, &h), ERR_BAD_HANDLE) << "the handle's own refusal of a node";
}

TEST_F(FileTest, SetInfoChangesOnlyWhatItMay) {
  struct Row {
    const char* name;
    uint16_t flags;   // of the new inode
    uint32_t number;  // 0: the new inode
    uint32_t code;
    uint64_t value;
    CoreStatus expect;
    uint64_t expectAttributes;  // after a set of code 2
  };
  const Row rows[] = {
      {"archive and read-only", 0, 0, INFO_ATTRIBUTES, 0x0900, ERR_NONE, 0x0900},
      {"every attribute a file may have", 0, 0, INFO_ATTRIBUTES, 0x0F00, ERR_NONE, 0x0F00},
      {"the directory bit on a file", 0, 0, INFO_ATTRIBUTES, 0x1000, ERR_NONE, 0x0000},
      {"nothing on a directory", kInodeDirectory, 0, INFO_ATTRIBUTES, 0, ERR_NONE, 0x1000},
      {"hidden on a directory", kInodeDirectory, 0, INFO_ATTRIBUTES, 0x0400, ERR_NONE, 0x1400},
      {"the label bit", 0, 0, INFO_ATTRIBUTES, 0x2000, ERR_INVALID_PARAMETER, 0},
      {"a bit outside the mask", 0, 0, INFO_ATTRIBUTES, 0x0901, ERR_INVALID_PARAMETER, 0},
      {"a bit above 32", 0, 0, INFO_ATTRIBUTES, 0x100000100ull, ERR_INVALID_PARAMETER, 0},
      {"a metadata inode", kInodeMetadata, 0, INFO_ATTRIBUTES, 0x0100, ERR_INVALID_PARAMETER, 0},
      {"the root's attributes", 0, 2, INFO_ATTRIBUTES, 0x0100, ERR_INVALID_PARAMETER, 0},
      {"the size", 0, 0, INFO_SIZE, 5, ERR_INVALID_PARAMETER, 0},
      {"the link count", 0, 0, INFO_LINK_COUNT, 2, ERR_INVALID_PARAMETER, 0},
      {"code 0", 0, 0, 0, 0, ERR_UNKNOWN_CODE, 0},
      {"code 7", 0, 0, 7, 0, ERR_UNKNOWN_CODE, 0},
      {"the map's times", 0, 1, INFO_WRITE_TIME, 5, ERR_INVALID_PARAMETER, 0},
  };
  Start();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const uint32_t number = row.number != 0 ? row.number : NewFile(row.flags);
    ASSERT_EQ(tv_.Commit(), ERR_NONE);
    const uint32_t block = TestMapEntry(vol(), number);
    uint64_t attributes = 0;
    ASSERT_EQ(qtInodeGetInfo(vol(), number, INFO_ATTRIBUTES, &attributes), ERR_NONE);
    EXPECT_EQ(SetInfo(vol(), number, row.code, row.value), row.expect);
    uint64_t after = 0;
    ASSERT_EQ(qtInodeGetInfo(vol(), number, INFO_ATTRIBUTES, &after), ERR_NONE);
    EXPECT_EQ(after, row.expect == ERR_NONE ? row.expectAttributes : attributes);
    if (row.expect == ERR_INVALID_PARAMETER && row.code != INFO_ATTRIBUTES) {
      EXPECT_EQ(TestMapEntry(vol(), number), block) << "refused before the inode block moved";
    }
    ASSERT_TRUE(TestCheckWorkingTrees(vol()));
  }
}

// Times pass as 64 bits, are stored as given (no touch), and a write then
// touches: last write = last access = now, and the archive bit set again.
TEST_F(FileTest, TimesAreStoredAsGivenAndAWriteTouches) {
  Start();
  const uint32_t n = FileOf(TestBytes(100, 1));
  const uint64_t times[] = {0x0123456789ABCDEFull, 0xFEDCBA9876543210ull, 0x00000001FFFFFFFFull};
  for (uint32_t code : {INFO_CREATION_TIME, INFO_WRITE_TIME, INFO_ACCESS_TIME}) {
    const uint64_t value = times[code - INFO_CREATION_TIME];
    ASSERT_EQ(SetInfo(vol(), n, code, value), ERR_NONE);
  }
  ASSERT_EQ(SetInfo(vol(), n, INFO_ATTRIBUTES, 0), ERR_NONE);
  ASSERT_NO_FATAL_FAILURE(Cold());
  for (uint32_t code : {INFO_CREATION_TIME, INFO_WRITE_TIME, INFO_ACCESS_TIME}) {
    uint64_t value = 0;
    ASSERT_EQ(qtInodeGetInfo(vol(), n, code, &value), ERR_NONE);
    EXPECT_EQ(value, times[code - INFO_CREATION_TIME]) << "code " << code;
  }
  TestOsSetTimeUs(5555);
  ASSERT_EQ(Write(vol(), n, 10, TestBytes(5, 2)).status, ERR_NONE);
  uint64_t value = 0;
  ASSERT_EQ(qtInodeGetInfo(vol(), n, INFO_WRITE_TIME, &value), ERR_NONE);
  EXPECT_EQ(value, 5555u);
  ASSERT_EQ(qtInodeGetInfo(vol(), n, INFO_ACCESS_TIME, &value), ERR_NONE);
  EXPECT_EQ(value, 5555u);
  ASSERT_EQ(qtInodeGetInfo(vol(), n, INFO_CREATION_TIME, &value), ERR_NONE);
  EXPECT_EQ(value, times[0]);
  ASSERT_EQ(qtInodeGetInfo(vol(), n, INFO_ATTRIBUTES, &value), ERR_NONE);
  EXPECT_EQ(value, kInodeArchive);
}

}  // namespace
