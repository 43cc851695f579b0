// Power cut at every device write of a recorded workload, at two block
// sizes: every cut image mounts the last completed transaction with a
// consistent map, and the committed-state guard never fires. QT_SOAK=n runs
// n workloads with other seeds, every torn prefix and more loss patterns.
#include <gtest/gtest.h>

#include <set>

#include "core/qtalloc.h"
#include "core/qtdisk.h"
#include "core/qtmeta.h"
#include "core/qtvolume.h"
#include "tests/support/testcrash.h"
#include "tests/support/testvolume.h"
#include "tests/support/testos.h"
#if defined(QT_TEST_CHECKER)
#include "tests/support/testcheck.h"
#include "tests/support/testpatch.h"
#include "tools/check/qtchk.h"
#endif

namespace {

struct CrashRow {
  const char* name;
  uint32_t blockSize;
  uint32_t blockCount;
};

class CrashTest : public TestOsTest, public ::testing::WithParamInterface<CrashRow> {};

#if defined(QT_TEST_CHECKER)
// The checker on a cut image. The blocks the workload owns in the commit the
// image shows are named by no inode: those the inode map names (the
// workload gives some of them inode-map numbers) are entered by the index
// pass and their numbers never reached (213, "Stranded Index blocks."), and
// the others are exactly the lost blocks (211). A volume owning none is
// clean; nothing else is ever wrong but a torn slot.
void CheckerSeesTheOwnedBlocks(const CrashRecording& rec, const DevImage& image, size_t commit) {
  DevImage copy = image;
  const TestPatcher patcher(copy);
  // The inode map's own blocks are the map's (its inode moves and grows).
  std::set<uint32_t> mapBlocks = {patcher.Block(1)};
  const uint32_t mapSize = patcher.MapSize();
  for (uint32_t k = 0; patcher.Depth(1) == 1 && k < (mapSize + patcher.blockSize() - 1) / patcher.blockSize(); ++k) {
    mapBlocks.insert(patcher.Leaf(1, k));
  }
  std::set<uint32_t> named;
  for (uint32_t n = 5; n < mapSize / 4; ++n) {
    if (patcher.MapEntry(n) != 0) {
      named.insert(patcher.MapEntry(n));
    }
  }
  const std::vector<uint8_t>& fresh = rec.commits[0].states;
  const std::vector<uint8_t>& states = rec.commits[commit].states;
  std::vector<uint32_t> lost;
  for (uint32_t b = 0; b < states.size(); ++b) {
    if (states[b] == 2 && fresh[b] != 2 && named.count(b) == 0 && mapBlocks.count(b) == 0) {
      lost.push_back(b);
    }
  }
  const CoreStatus status = !named.empty() ? CHK_ERR_UNUSED : !lost.empty() ? CHK_ERR_LOST : ERR_NONE;
  EXPECT_TRUE(TestCheckerFindsOnlyUnnamed(image, status, lost));
}
#endif

TEST_P(CrashTest, EveryCutMountsTheLastCompletedTransaction) {
  const CrashRow& row = GetParam();
  const uint32_t soak = TestSoakFactor();
  for (uint32_t round = 0; round < soak; ++round) {
    CrashOptions options;
    options.blockSize = row.blockSize;
    options.blockCount = row.blockCount;
    options.seed = 1 + round;
    options.transactions = round == 0 ? 6 : 6 + round % 7;
    options.allTears = soak > 1;
    options.volatileSeeds = soak > 1 ? 4 : 2;
    SCOPED_TRACE("seed " + std::to_string(options.seed));

    CrashRecording rec;
    CrashRecord(options, &rec);
    ASSERT_FALSE(HasFatalFailure());
#if defined(QT_TEST_CHECKER)
    options.checkImage = [&rec](const DevImage& image, size_t commit) {
      CheckerSeesTheOwnedBlocks(rec, image, commit);
    };
    options.describeKnownLimit = TestDescribeCheck;
#endif
    EXPECT_EQ(rec.guardViolations, 0u);
    ASSERT_EQ(rec.commits.size(), options.transactions + 1);
    EXPECT_GT(rec.evictionWrites, 0u) << "no write happened inside a transaction";

    CrashReport report;
    CrashReplayAll(rec, options, &report);
    ASSERT_FALSE(HasFatalFailure());
    CrashExpectEveryCut(rec, options, report, row.name + std::string(", seed ") + std::to_string(options.seed));
  }
}

// The format's known limit, shown on purpose: with more map blocks than the
// first sector of a metaroot has selectors for, a torn metaroot write can
// land its first sector over a stale tail whose selector changes cancel out
// in the additive checksum. The block verifies and mounts as the new state
// with stale selectors. The harness names such a cut instead of judging it.
class KnownLimitTest : public TestOsTest {};

TEST_F(KnownLimitTest, TornMetarootWithBalancedStaleTailIsReportedByName) {
  // B = 1024: P = 4064 and 448 selectors fit in the first sector, so map
  // blocks 1792 and 1808 (the same bit position in two different words) keep
  // theirs in the second sector.
  constexpr uint32_t kB = 1024;
  constexpr uint32_t kN = 7400000;
  constexpr uint32_t kP = 4064;
  constexpr uint32_t kJ = 1792;
  constexpr uint32_t kI = 1808;
  TestVolume tv;
  tv.Format(kB, kN);
  ASSERT_EQ(tv.OpenAndMount(), ERR_NONE);
  VolumeObject* vol = tv.vol();
  ASSERT_GT(vol->mapBlocks, kI);
  CrashRecording rec;
  rec.blockSize = kB;
  rec.base = tv.dev().durableImage();
  rec.commits.push_back(CrashCommit{});
  rec.commits[0].slotBlock = vol->slotBlock[0];
  auto commit = [&] {
    ASSERT_EQ(tv.Commit(), ERR_NONE);
    const DevLogEntry last = tv.dev().writes().back();
    CrashCommit c;
    c.sequence = tv.sequence();
    c.slotBlock = last.first;
    c.metarootWrite = last.ordinal;
    c.metaroot = *last.data;
    rec.commits.push_back(c);
  };
  auto allocIn = [&](uint32_t mapBlock, uint32_t* block) {
    qtStore32(vol->metaroot, kMetaDataCursor, mapBlock * kP + 5);
    ASSERT_EQ(qtBlockAllocOne(vol, block, kAllocData), ERR_NONE);
    ASSERT_EQ(*block / kP, mapBlock);
  };
  uint32_t inJ = 0;
  uint32_t other = 0;
  uint32_t inI = 0;
  ASSERT_NO_FATAL_FAILURE(allocIn(kJ, &inJ));  // C1: selector j 0 -> 1
  ASSERT_NO_FATAL_FAILURE(commit());
  ASSERT_NO_FATAL_FAILURE(allocIn(1, &other));  // C2: first sector only
  ASSERT_NO_FATAL_FAILURE(commit());
  ASSERT_EQ(qtBlockFree(vol, inJ, 1), ERR_NONE);  // C3: j 1 -> 0 and i 0 -> 1
  ASSERT_NO_FATAL_FAILURE(allocIn(kI, &inI));
  ASSERT_NO_FATAL_FAILURE(commit());
  const CrashCommit& c3 = rec.commits[3];
  ASSERT_EQ(c3.slotBlock, rec.commits[1].slotBlock);

  const uint32_t cut = static_cast<uint32_t>(c3.metarootWrite);
  const DevImage torn = DevRebuildImage(rec.base, tv.dev().log(), cut, 1);
  EXPECT_EQ(CrashExpectedCommit(rec, torn, cut, true), kCrashKnownLimit);
  TestVolume after;
  after.UseImage(torn);
  ASSERT_EQ(after.OpenAndMount(), ERR_NONE);
  EXPECT_EQ(after.sequence(), c3.sequence);
  EXPECT_EQ(qtMapSelectorGet(after.vol(), kJ), 1u) << "the stale tail's selector";
  EXPECT_EQ(qtMapSelectorGet(after.vol(), kI), 0u) << "the stale tail's selector";

  // Whole, or torn where the sum does not balance, the answer is exact.
  const DevImage whole = DevRebuildImage(rec.base, tv.dev().log(), cut + 1);
  EXPECT_EQ(CrashExpectedCommit(rec, whole, cut + 1, false), 3);
  const DevImage lost = DevRebuildImage(rec.base, tv.dev().log(), cut);
  EXPECT_EQ(CrashExpectedCommit(rec, lost, cut, false), 2);
}

INSTANTIATE_TEST_SUITE_P(Blocks, CrashTest,
                         ::testing::Values(CrashRow{"B=512", 512, 8000}, CrashRow{"B=4096", 4096, 20000}),
                         [](const ::testing::TestParamInfo<CrashRow>& info) {
                           return "B" + std::to_string(info.param.blockSize);
                         });

}  // namespace
