// The inode tree against a model: random growth, truncation, writes,
// reads, deletes, commits, remounts and power cuts over more files than the
// open-inode cache holds (20) and, at B = 512, more live nodes than the
// inode-map cache holds (110), with sizes drawn towards every size limit.
// Each file is modelled as its size and the bytes written to it (bytes a
// growth adds are undefined until written). After every step the file's
// size and defined bytes must match, the working state must keep every tree
// invariant with nothing allocated that is not reached, every commit must
// leave a committed image with exactly the reached blocks in use, and no
// write may touch the committed state. Seeded: a failure names its seed.
// QT_SOAK=n runs n times the steps with other seeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/qtcache.h"
#include "core/qtcore.h"
#include "core/qtdisk.h"
#include "core/qticache.h"
#include "core/qtimapc.h"
#include "core/qtvolume.h"
#include "tests/support/testfile.h"
#include "tests/support/testguard.h"
#include "tests/support/testtree.h"
#include "tests/support/testvolume.h"

namespace {

struct ModelRow {
  const char* name;
  uint32_t blockSize;
  uint32_t blockCount;
  uint32_t files;
  uint32_t steps;
  uint32_t maxSize;     // largest size drawn
  uint32_t bigEvery;    // one size in bigEvery drawn near L2 or L3
  uint32_t checkEvery;  // steps between checks of the whole working state
};

// One file: its size and the bytes written, by block index.
struct ModelFile {
  uint32_t number = 0;
  uint32_t size = 0;
  std::map<uint32_t, std::vector<int16_t>> blocks;  // -1: undefined

  void Resize(uint32_t newSize, uint32_t b) {
    if (newSize < size) {
      // Bytes past the new size are undefined should the file grow again.
      for (auto it = blocks.lower_bound(newSize / b); it != blocks.end();) {
        const uint32_t from = it->first == newSize / b ? newSize % b : 0;
        std::fill(it->second.begin() + from, it->second.end(), -1);
        it = from == 0 ? blocks.erase(it) : std::next(it);
      }
    }
    size = newSize;
  }
  void Set(uint32_t offset, uint32_t length, const uint8_t* bytes, uint32_t b) {
    for (uint32_t i = 0; i < length; ++i) {
      std::vector<int16_t>& block = blocks[(offset + i) / b];
      if (block.empty()) {
        block.assign(b, -1);
      }
      block[(offset + i) % b] = bytes == nullptr ? -1 : bytes[i];
    }
  }
};

class TreeModelTest : public TestOsTest, public ::testing::WithParamInterface<ModelRow> {
 protected:
  void Run(uint32_t seed, uint32_t steps);

  // Draws a size: near a size limit, or near the current size.
  uint32_t PickSize(uint32_t current) {
    const ModelRow& row = GetParam();
    const TreeLimits lim(row.blockSize);
    const uint32_t b = row.blockSize;
    const uint32_t k = 1 + Pick(8);
    const uint64_t marks[] = {0,
                              1,
                              lim.inlineCapacity - 1,
                              lim.inlineCapacity,
                              lim.inlineCapacity + 1,
                              b - 1,
                              b,
                              b + 1,
                              uint64_t{k} * b - 1,
                              uint64_t{k} * b + 1,
                              lim.limit1 - 1,
                              lim.limit1,
                              lim.limit1 + 1,
                              uint64_t{lim.limit1} + b,
                              2 * uint64_t{lim.limit1},
                              lim.limit2 - 1,
                              lim.limit2,
                              uint64_t{lim.limit2} + 1,
                              uint64_t{lim.limit3} - 1,
                              lim.limit3};
    uint64_t size = 0;
    if (Pick(3) == 0) {
      const int64_t delta = static_cast<int64_t>(Pick(3 * b + 1)) - static_cast<int64_t>(b);
      size = static_cast<uint64_t>(std::max<int64_t>(0, int64_t{current} + delta));
    } else {
      // The large marks rarely: each costs a growth through many nodes.
      const size_t count = Pick(row.bigEvery) == 0 ? std::size(marks) : 15;
      size = marks[Pick(static_cast<uint32_t>(count))];
    }
    return static_cast<uint32_t>(std::min<uint64_t>(size, row.maxSize));
  }
  uint32_t Pick(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(rng_() % n); }

  void CheckFile(VolumeObject* vol, const ModelFile& f);
  void CheckWhole(VolumeObject* vol);

  std::mt19937 rng_;
  uint32_t maxDepth_ = 0;
  uint32_t maxNodes_ = 0;
  uint32_t diskFull_ = 0;
  uint32_t crashes_ = 0;
};

void TreeModelTest::CheckFile(VolumeObject* vol, const ModelFile& f) {
  const uint32_t b = GetParam().blockSize;
  uint32_t size = 0;
  ASSERT_EQ(TestFileSize(vol, f.number, &size), ERR_NONE) << "file " << f.number;
  ASSERT_EQ(size, f.size) << "file " << f.number;
  // Every block holding written bytes, and the last one.
  std::vector<uint32_t> indexes;
  for (const auto& [index, bytes] : f.blocks) {
    indexes.push_back(index);
  }
  if (f.size > 0) {
    indexes.push_back((f.size - 1) / b);
  }
  for (uint32_t index : indexes) {
    std::vector<uint8_t> got;
    ASSERT_EQ(TestFileRead(vol, f.number, index * b, b, &got), ERR_NONE);
    const uint32_t expected = static_cast<uint32_t>(std::min<uint64_t>(b, f.size - uint64_t{index} * b));
    ASSERT_EQ(got.size(), expected) << "file " << f.number << ", block " << index;
    auto it = f.blocks.find(index);
    if (it == f.blocks.end()) {
      continue;
    }
    for (uint32_t i = 0; i < expected; ++i) {
      if (it->second[i] >= 0) {
        ASSERT_EQ(got[i], it->second[i]) << "file " << f.number << ", byte " << index * b + i;
      }
    }
  }
}

void TreeModelTest::CheckWhole(VolumeObject* vol) {
  TreeVolume v;
  ASSERT_TRUE(TestCheckWorkingTrees(vol, &v));
  uint32_t nodes = 0;
  for (const auto& [number, f] : v.files) {
    maxDepth_ = std::max(maxDepth_, f.depth);
    nodes += static_cast<uint32_t>(f.nodes.size()) + 1;
  }
  maxNodes_ = std::max(maxNodes_, nodes);
}

void TreeModelTest::Run(uint32_t seed, uint32_t steps) {
  const ModelRow& row = GetParam();
  const uint32_t b = row.blockSize;
  SCOPED_TRACE(std::string(row.name) + ", seed " + std::to_string(seed));
  rng_.seed(seed);
  TestOsSetTimeUs(1000000, 10);
  auto tv = std::make_unique<TestVolume>();
  tv->Format(b, row.blockCount);
  ASSERT_EQ(tv->OpenAndMount(), ERR_NONE);
  auto guard = std::make_unique<CommittedGuard>(tv->dev());
  guard->Arm();
  std::vector<ModelFile> files(row.files);
  for (ModelFile& f : files) {
    ASSERT_EQ(TestFileCreate(tv->vol(), &f.number), ERR_NONE);
  }
  ASSERT_EQ(tv->Commit(), ERR_NONE);
  guard->Arm();
  std::vector<ModelFile> committed = files;
  uint32_t violations = 0;
  for (uint32_t step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    VolumeObject* vol = tv->vol();
    const uint32_t which = Pick(row.files);
    ModelFile& f = files[which];
    const uint32_t op = Pick(100);
    if (f.number == 0) {
      // Deleted when no block was left for a new inode: try again.
      const CoreStatus st = TestFileCreate(vol, &f.number);
      ASSERT_TRUE(st == ERR_NONE || st == ERR_DISK_FULL) << "create: " << st;
      diskFull_ += st != ERR_NONE ? 1 : 0;
      continue;
    }
    if (op < 22) {
      // Biased upwards, so that a small volume fills.
      const uint32_t size = std::max({f.size, PickSize(f.size), PickSize(f.size)});
      const CoreStatus st = TestFileExtend(vol, f.number, size);
      ASSERT_TRUE(st == ERR_NONE || st == ERR_DISK_FULL) << "extend to " << size << ": " << st;
      if (st == ERR_NONE) {
        f.Resize(size, b);
      } else {
        ++diskFull_;
      }
    } else if (op < 40) {
      const uint32_t size = std::min(f.size, PickSize(f.size));
      const CoreStatus st = TestFileTruncate(vol, f.number, size);
      ASSERT_TRUE(st == ERR_NONE || st == ERR_DISK_FULL) << "truncate to " << size << ": " << st;
      uint32_t now = 0;
      ASSERT_EQ(TestFileSize(vol, f.number, &now), ERR_NONE);
      // A truncation without a block to branch stops where it got to: its
      // old size, or a whole block.
      ASSERT_TRUE(st == ERR_NONE ? now == size
                                 : now >= size && now <= f.size && (now == f.size || now == size || now % b == 0))
          << "from " << f.size << " to " << size << ": " << st << ", now " << now;
      diskFull_ += st != ERR_NONE ? 1 : 0;
      f.Resize(now, b);
    } else if (op < 72) {
      const uint32_t offset = Pick(4) == 0 ? PickSize(f.size) : Pick(f.size + 1);
      const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(1 + Pick(3 * b), row.maxSize - uint64_t{offset}));
      std::vector<uint8_t> bytes(length);
      for (uint8_t& x : bytes) {
        x = static_cast<uint8_t>(rng_());
      }
      const CoreStatus st = TestFileWrite(vol, f.number, offset, bytes);
      ASSERT_TRUE(st == ERR_NONE || st == ERR_DISK_FULL) << "write at " << offset << ": " << st;
      uint32_t now = 0;
      ASSERT_EQ(TestFileSize(vol, f.number, &now), ERR_NONE);
      if (st == ERR_NONE) {
        ASSERT_EQ(now, std::max(f.size, offset + length));
        f.Resize(now, b);
        f.Set(offset, length, bytes.data(), b);
      } else {
        // The growth is undone; the pieces written before the failure may
        // or may not be.
        ++diskFull_;
        ASSERT_TRUE(now == f.size || now == std::max(f.size, offset + length)) << now;
        f.Resize(now, b);
        f.Set(offset, std::min(length, now > offset ? now - offset : 0), nullptr, b);
      }
    } else if (op < 80) {
      // Deleting truncates first, which may meet a full volume.
      CoreStatus st = TestFileDelete(vol, f.number);
      if (st == ERR_DISK_FULL) {
        ++diskFull_;
        uint32_t now = 0;
        ASSERT_EQ(TestFileSize(vol, f.number, &now), ERR_NONE);
        f.Resize(now, b);
      } else {
        ASSERT_EQ(st, ERR_NONE);
        f = ModelFile{};
        st = TestFileCreate(vol, &f.number);
        ASSERT_TRUE(st == ERR_NONE || st == ERR_DISK_FULL) << "create: " << st;
        if (st != ERR_NONE) {
          ++diskFull_;
          f.number = 0;
          continue;
        }
      }
    } else if (op < 88) {
      ASSERT_EQ(tv->Commit(), ERR_NONE);
      violations += guard->violations();
      if (step % row.checkEvery == 0) {
        ASSERT_TRUE(TestCheckCommittedTrees(tv->dev().durableImage()));
      }
      guard = std::make_unique<CommittedGuard>(tv->dev());
      guard->Arm();
      committed = files;
    } else if (op < 93) {
      ASSERT_EQ(tv->Remount(), ERR_NONE);
      files = committed;
    } else if (op < 97) {
      // Power fails during a commit: the medium holds the first cut writes
      // of it. Whether the commit counts follows from its metaroot write,
      // the last one.
      const DevImage before = tv->dev().durableImage();
      tv->dev().clearLog();
      ASSERT_EQ(tv->Commit(), ERR_NONE);
      violations += guard->violations();
      const std::vector<DevLogEntry> log = tv->dev().log();
      uint32_t writes = 0;
      for (const DevLogEntry& e : log) {
        writes += e.op == DevOp::Write ? 1u : 0u;
      }
      const uint32_t cut = Pick(writes + 1);
      const DevImage image = DevRebuildImage(before, log, cut);
      guard.reset();
      tv = std::make_unique<TestVolume>();
      tv->UseImage(image);
      ASSERT_EQ(tv->OpenAndMount(), ERR_NONE);
      guard = std::make_unique<CommittedGuard>(tv->dev());
      guard->Arm();
      if (cut == writes) {
        committed = files;
      }
      files = committed;
      ++crashes_;
      ASSERT_TRUE(TestCheckCommittedTrees(image));
    } else {
      ASSERT_NO_FATAL_FAILURE(CheckFile(vol, f));
    }
    ASSERT_NO_FATAL_FAILURE(CheckFile(tv->vol(), files[which]));
    if (step % row.checkEvery == 0) {
      ASSERT_NO_FATAL_FAILURE(CheckWhole(tv->vol()));
    }
  }
  for (const ModelFile& f : files) {
    if (f.number != 0) {
      ASSERT_NO_FATAL_FAILURE(CheckFile(tv->vol(), f));
    }
  }
  ASSERT_EQ(tv->Commit(), ERR_NONE);
  violations += guard->violations();
  ASSERT_TRUE(TestCheckCommittedTrees(tv->dev().durableImage()));
  EXPECT_EQ(violations, 0u);
}

TEST_P(TreeModelTest, MatchesTheModelAtEveryStep) {
  const ModelRow& row = GetParam();
  const uint32_t soak = TestSoakFactor();
  for (uint32_t round = 0; round < soak; ++round) {
    ASSERT_NO_FATAL_FAILURE(Run(1000 * row.blockSize + round, row.steps));
  }
  std::cout << row.name << ": deepest file " << maxDepth_ << ", most inodes and nodes live " << maxNodes_ << ", "
            << diskFull_ << " operations out of space, " << crashes_ << " power cuts\n";
  EXPECT_GE(maxDepth_, 2u);
  if (row.blockCount >= 60000) {
    EXPECT_EQ(maxDepth_, 3u);
  }
  EXPECT_GT(maxNodes_, row.blockSize == 512 && row.blockCount > 10000 ? kImapCacheEntries : 0u);
  if (row.blockCount < 10000) {
    EXPECT_GT(diskFull_, 0u);
  }
  EXPECT_GT(crashes_, 0u);
}

const ModelRow kModelRows[] = {
    {"B512SmallVolume", 512, 2500, 26, 1500, 3 * 57344, 6, 1},
    {"B512", 512, 20000, 30, 1500, 6422528 + 2 * 57344, 6, 4},
    {"B1024", 1024, 70000, 25, 1000, 58982400 + 245760, 6, 8},
    {"B4096Sparse", 4096, 1060000, 25, 300, 0xFFFE0000, 2, 10},
};

INSTANTIATE_TEST_SUITE_P(Rows, TreeModelTest, ::testing::ValuesIn(kModelRows),
                         [](const ::testing::TestParamInfo<ModelRow>& info) { return std::string(info.param.name); });

// The allocator and the tree are deterministic: the same seed gives the
// same medium, a cheap oracle for any change that should not move a block.
class TreeReplayTest : public TestOsTest {};

TEST_F(TreeReplayTest, TheSameSeedGivesTheSameMedium) {
  auto run = [](uint32_t seed) {
    TestOsSetTimeUs(1000000, 10);
    TestVolume tv;
    tv.Format(512, 4000);
    EXPECT_EQ(tv.OpenAndMount(), ERR_NONE);
    std::mt19937 rng(seed);
    std::vector<uint32_t> numbers(22);
    for (uint32_t& n : numbers) {
      EXPECT_EQ(TestFileCreate(tv.vol(), &n), ERR_NONE);
    }
    for (uint32_t step = 0; step < 300; ++step) {
      const uint32_t n = numbers[rng() % numbers.size()];
      const uint32_t size = rng() % (3 * 57344);
      uint32_t now = 0;
      EXPECT_EQ(TestFileSize(tv.vol(), n, &now), ERR_NONE);
      // Out of space now and then: the outcome is as deterministic.
      const CoreStatus st = size > now ? TestFileExtend(tv.vol(), n, size) : TestFileTruncate(tv.vol(), n, size);
      EXPECT_TRUE(st == ERR_NONE || st == ERR_DISK_FULL) << st;
      if (rng() % 10 == 0) {
        EXPECT_EQ(tv.Commit(), ERR_NONE);
      }
    }
    EXPECT_EQ(tv.Commit(), ERR_NONE);
    return tv.dev().durableImage();
  };
  const DevImage first = run(5);
  EXPECT_TRUE(first == run(5));
  EXPECT_FALSE(first == run(6));
}

}  // namespace
