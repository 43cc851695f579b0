// Power cut at every device write of a tree workload: files grown and shrunk
// across every size limit, up and down, over several transactions (and a
// tail that never commits), written whole block by whole block. Every cut
// image, clean, torn or from a volatile cache, must mount the last commit
// whose metaroot reached the medium, with its map, the bytes written, each
// file's size and every tree invariant, no block leaked or owned twice, and
// the committed-state guard must never fire. QT_SOAK=n adds every torn
// prefix and more loss patterns.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/qtdisk.h"
#include "core/qtvolume.h"
#include "tests/support/testcrash.h"
#include "tests/support/testfile.h"
#include "tests/support/testguard.h"
#include "tests/support/testmodel.h"
#include "tests/support/testtree.h"
#include "tests/support/testvolume.h"
#if defined(QT_TEST_CHECKER)
#include "tests/support/testcheck.h"
#include "tools/check/qtchk.h"
#endif

namespace {

constexpr uint32_t kB = 512;
constexpr uint32_t kL1 = 57344;
constexpr uint32_t kL2 = 6422528;

enum class Op { kCreate, kResize, kWrite, kDelete };

struct Step {
  Op op;
  uint32_t file;       // index into the workload's files
  uint32_t size;       // resize: the new size; write: the first file block written
  uint32_t count = 1;  // write: how many blocks
};

// Each inner list is one transaction; the last one is never committed.
const std::vector<std::vector<Step>> kTransactions = {
    {{Op::kCreate, 0, 0}, {Op::kCreate, 1, 0}, {Op::kCreate, 2, 0}, {Op::kCreate, 3, 0},
     {Op::kResize, 0, 100}, {Op::kResize, 1, 1000}, {Op::kWrite, 1, 0}, {Op::kResize, 2, kL1 - kB},
     {Op::kWrite, 2, 0}, {Op::kWrite, 2, kL1 / kB - 2}, {Op::kResize, 3, 300}},
    {{Op::kResize, 0, 1100}, {Op::kWrite, 0, 1}, {Op::kResize, 2, kL1 + 600}, {Op::kWrite, 2, kL1 / kB},
     {Op::kResize, 1, kL1}, {Op::kWrite, 1, kL1 / kB - 1}},
    {{Op::kResize, 2, kL2 - kB}, {Op::kWrite, 2, kL2 / kB - 2}, {Op::kResize, 1, kL1 + 1},
     {Op::kResize, 0, 300}, {Op::kWrite, 2, 0}},
    // More blocks written than the cache holds: evictions inside the
    // transaction.
    {{Op::kResize, 2, kL2 + 600}, {Op::kWrite, 2, kL2 / kB}, {Op::kResize, 3, 3 * kL1},
     {Op::kWrite, 3, 3 * kL1 / kB - 1}, {Op::kWrite, 2, 1000, 2200}},
    {{Op::kResize, 2, kL2 + kL1 + kB}, {Op::kWrite, 2, (kL2 + kL1) / kB}, {Op::kWrite, 1, 0}},
    {{Op::kResize, 2, kL2}, {Op::kResize, 1, kL1}, {Op::kResize, 3, 100}, {Op::kWrite, 2, kL2 / kB - 1}},
    {{Op::kResize, 2, kL1 + 100}, {Op::kResize, 2, kL1}, {Op::kResize, 1, 0}, {Op::kDelete, 0, 0}},
    {{Op::kResize, 2, 0}, {Op::kCreate, 0, 0}, {Op::kResize, 0, 5000}, {Op::kWrite, 0, 3},
     {Op::kResize, 1, kL1 + 600}},
    // The tail: evictions after the last commit.
    {{Op::kResize, 2, kL1 + 600}, {Op::kWrite, 2, 5}, {Op::kResize, 3, 4 * kL1}, {Op::kWrite, 3, 0, 400}},
};

// What a workload file holds: its number, size and the patterns written
// into whole blocks, by file block.
struct WorkFile {
  uint32_t number = 0;
  uint32_t size = 0;
  std::map<uint32_t, CrashContent> blocks;

  // A block written before stays the file's as long as the file is not
  // inline and the block lies below the size.
  void Forget(uint32_t newSize) {
    const uint32_t keep = newSize <= kB - 64 ? 0 : (newSize + kB - 1) / kB;
    blocks.erase(blocks.lower_bound(keep), blocks.end());
    size = newSize;
  }
};

class TreeWorkload {
 public:
  explicit TreeWorkload(CrashRecording* rec) : rec_(rec) {}

  void Run() {
    tv_.Format(kB, 16000);
    ASSERT_EQ(tv_.OpenAndMount(), ERR_NONE);
    rec_->blockSize = kB;
    rec_->blockCount = 16000;
    rec_->base = tv_.dev().durableImage();
    TestCommittedView view;
    ASSERT_TRUE(TestCommittedOf(rec_->base, &view));
    rec_->commits.push_back(CrashFreshCommit(view));
    sizes_.emplace_back();
    CommittedGuard guard(tv_.dev());
    guard.Arm();
    for (size_t t = 0; t < kTransactions.size(); ++t) {
      SCOPED_TRACE("transaction " + std::to_string(t));
      for (const Step& step : kTransactions[t]) {
        ASSERT_NO_FATAL_FAILURE(Do(step, static_cast<uint32_t>(t)));
      }
      if (t + 1 < kTransactions.size()) {
        ASSERT_NO_FATAL_FAILURE(Commit());
        guard.Arm();
      }
    }
    rec_->log = tv_.dev().log();
    for (const DevLogEntry& e : rec_->log) {
      rec_->writes += e.op == DevOp::Write ? 1u : 0u;
    }
    rec_->evictionWrites = rec_->writes - writesAtCommits_;
    rec_->guardViolations = guard.violations();
  }

  // The size of every file at each commit, by file number.
  const std::vector<std::map<uint32_t, uint32_t>>& sizes() const { return sizes_; }

 private:
  void Do(const Step& step, uint32_t t) {
    VolumeObject* vol = tv_.vol();
    WorkFile& f = files_[step.file];
    switch (step.op) {
      case Op::kCreate:
        f = WorkFile{};
        ASSERT_EQ(TestFileCreate(vol, &f.number), ERR_NONE);
        break;
      case Op::kResize:
        ASSERT_EQ(step.size > f.size ? TestFileExtend(vol, f.number, step.size)
                                     : TestFileTruncate(vol, f.number, step.size),
                  ERR_NONE);
        f.Forget(step.size);
        break;
      case Op::kWrite: {
        ASSERT_LE(uint64_t{step.size + step.count} * kB, f.size);
        std::vector<uint8_t> bytes;
        for (uint32_t i = step.size; i < step.size + step.count; ++i) {
          const CrashContent content{f.number * 100000 + i, t + 1};
          const std::vector<uint8_t> block = TestPattern(kB, content.first, content.second);
          bytes.insert(bytes.end(), block.begin(), block.end());
          f.blocks[i] = content;
        }
        ASSERT_EQ(TestFileWrite(vol, f.number, step.size * kB, bytes), ERR_NONE);
        break;
      }
      case Op::kDelete:
        ASSERT_EQ(TestFileDelete(vol, f.number), ERR_NONE);
        f = WorkFile{};
        break;
    }
  }

  // Commits, then notes the commit with the committed contents, found
  // through the committed trees.
  void Commit() {
    const size_t before = tv_.dev().writes().size();
    ASSERT_EQ(tv_.Commit(), ERR_NONE);
    writesAtCommits_ += static_cast<uint32_t>(tv_.dev().writes().size() - before);
    const DevImage image = tv_.dev().durableImage();
    TestCommittedView view;
    ASSERT_TRUE(TestCommittedOf(image, &view));
    TreeVolume v;
    ASSERT_TRUE(TestCheckCommittedTrees(image, &v));
    std::map<uint32_t, CrashContent> contents;
    std::map<uint32_t, uint32_t> sizes;
    for (const auto& [index, f] : files_) {
      if (f.number == 0) {
        continue;
      }
      const TreeFile& tf = v.files[f.number];
      ASSERT_EQ(tf.size, f.size);
      sizes[f.number] = f.size;
      for (const auto& [block, content] : f.blocks) {
        contents[tf.data.at(block)] = content;
      }
    }
    ASSERT_NO_FATAL_FAILURE(CrashNoteCommit(tv_, rec_, view.states, std::move(contents)));
    sizes_.push_back(std::move(sizes));
  }

  CrashRecording* rec_;
  TestVolume tv_;
  std::map<uint32_t, WorkFile> files_;
  std::vector<std::map<uint32_t, uint32_t>> sizes_;
  uint32_t writesAtCommits_ = 0;  // writes made by the commits themselves
};

class CrashTreeTest : public TestOsTest {};

#if defined(QT_TEST_CHECKER)
// The checker on a cut image: the workload's files are in no directory, so
// their numbers are never reached (213, "Stranded Index blocks.") and their
// data blocks, and only those, are lost; a volume without them is clean.
void CheckerSeesUnnamedFiles(const DevImage& image, const TreeVolume& v) {
  std::vector<uint32_t> data;
  bool files = false;
  for (const auto& [number, f] : v.files) {
    if (number >= 5) {
      files = true;
      data.insert(data.end(), f.data.begin(), f.data.end());
    }
  }
  std::sort(data.begin(), data.end());
  EXPECT_TRUE(TestCheckerFindsOnlyUnnamed(image, files ? CHK_ERR_UNUSED : ERR_NONE, data));
}
#endif

TEST_F(CrashTreeTest, EveryCutMountsTheLastCommitWithWholeTrees) {
  CrashRecording rec;
  TreeWorkload workload(&rec);
  workload.Run();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(rec.guardViolations, 0u);
  ASSERT_EQ(rec.commits.size(), kTransactions.size());
  EXPECT_GT(rec.evictionWrites, 0u) << "no write happened inside a transaction";
  const uint32_t soak = TestSoakFactor();
  CrashOptions options;
  options.blockSize = kB;
  options.blockCount = rec.blockCount;
  options.allTears = soak > 1;
  options.volatileSeeds = soak > 1 ? 4 : 2;
  options.secondCutEvery = 4;
  uint32_t treesChecked = 0;
  options.checkImage = [&](const DevImage& image, size_t commit) {
    TreeVolume v;
    ASSERT_TRUE(TestCheckCommittedTrees(image, &v));
    for (const auto& [number, size] : workload.sizes()[commit]) {
      ASSERT_EQ(v.files.count(number), 1u) << "file " << number;
      EXPECT_EQ(v.files[number].size, size) << "file " << number;
    }
#if defined(QT_TEST_CHECKER)
    CheckerSeesUnnamedFiles(image, v);
#endif
    ++treesChecked;
  };
#if defined(QT_TEST_CHECKER)
  options.describeKnownLimit = TestDescribeCheck;
#endif
  CrashReport report;
  CrashReplayAll(rec, options, &report);
  ASSERT_FALSE(HasFatalFailure());
  CrashExpectEveryCut(rec, options, report, "tree workload");
  EXPECT_EQ(treesChecked, report.images + report.secondCuts) << "every image was checked, second cuts too";
}

}  // namespace
