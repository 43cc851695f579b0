// Power cut at every device write of a workload of files and directories
// driven through the core's entry points: nested directories, files of
// every depth (empty, inline, 1, 2 and 3), renames across directories (a
// directory with its contents too), deletes, size changes up and down across
// the depth limits, writes past the end, attributes, the label set, changed
// and removed, a preallocated file and a directory of forty entries over
// several blocks; committed in several transactions (explicitly, and by an
// operation whose event bit is in the mask), with a tail that never commits.
//
// Every cut image, clean, torn or from a volatile cache, must mount exactly
// the tree of the last commit whose metaroot reached the medium (names,
// kinds, sizes, bytes, attribute bits, the label), with whole inode trees
// and well-formed directories; a recovery transaction of file operations
// then commits, survives a second cut and shows after a remount. The
// committed-state guard must never fire. In the console build the checker
// runs in-process on every cut image too: every file lies in a directory,
// so it must find nothing (a torn slot aside). QT_SOAK=n adds every torn
// prefix, more loss patterns and whole reads of the large file at every cut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/qtcore.h"
#include "core/qtdisk.h"
#include "core/qtvolume.h"
#include "tests/support/testcrash.h"
#include "tests/support/testdir.h"
#include "tests/support/testfstree.h"
#include "tests/support/testguard.h"
#include "tests/support/testmodel.h"
#include "tests/support/testtree.h"
#include "tests/support/testvolume.h"
#if defined(QT_TEST_CHECKER)
#include "tests/support/testcheck.h"
#endif

namespace {

constexpr uint32_t kB = 512;
constexpr uint32_t kBlocks = 20000;
constexpr uint32_t kL1 = 57344;
constexpr uint32_t kL2 = 6422528;

enum class Op { kMkdir, kCreate, kPut, kWrite, kSize, kRename, kDelete, kRmdir, kAttr, kLabel, kPrealloc, kMask, kCommit };

struct Step {
  Op op;
  std::u16string path;
  std::u16string other;  // rename: the new path
  // mkdir, create: attribute bits; put, size, prealloc: the size; write: the
  // offset; attr: the bits; mask: the mask.
  uint32_t a = 0;
  uint32_t b = 0;  // write: the byte count
};

// The steps, as a script of the exerciser's operations reads.
Step Mkdir(std::u16string path, uint32_t flags = 0) { return {Op::kMkdir, std::move(path), u"", flags, 0}; }
Step Create(std::u16string path, uint32_t flags = 0) { return {Op::kCreate, std::move(path), u"", flags, 0}; }
Step Put(std::u16string path, uint32_t size) { return {Op::kPut, std::move(path), u"", size, 0}; }
Step Write(std::u16string path, uint32_t offset, uint32_t count) {
  return {Op::kWrite, std::move(path), u"", offset, count};
}
Step Size(std::u16string path, uint32_t size) { return {Op::kSize, std::move(path), u"", size, 0}; }
Step Rename(std::u16string from, std::u16string to) { return {Op::kRename, std::move(from), std::move(to), 0, 0}; }
Step Delete(std::u16string path) { return {Op::kDelete, std::move(path), u"", 0, 0}; }
Step Rmdir(std::u16string path) { return {Op::kRmdir, std::move(path), u"", 0, 0}; }
Step Attr(std::u16string path, uint32_t bits) { return {Op::kAttr, std::move(path), u"", bits, 0}; }
Step Label(std::u16string text) { return {Op::kLabel, std::move(text), u"", 0, 0}; }
Step Prealloc(std::u16string path, uint32_t size) { return {Op::kPrealloc, std::move(path), u"", size, 0}; }
Step Mask(uint32_t mask) { return {Op::kMask, u"", u"", mask, 0}; }
Step Commit() { return {Op::kCommit, u"", u"", 0, 0}; }

// The entries of a directory of forty: names of 2 to 40 units, so entries of
// every slot count from 2 to 7 share its blocks.
std::u16string ManyName(uint32_t i) {
  std::u16string name = u"n";
  for (char c : std::to_string(i)) {
    name += static_cast<char16_t>(c);
  }
  if (name.size() < i + 1) {
    name.append(i + 1 - name.size(), i % 2 == 0 ? u'x' : u'Y');
  }
  return u"d\\" + name;
}

// The workload, one transaction after another. A transaction ends at
// "commit" or at the operation that commits by the mask; after the last
// commit comes the tail.
std::vector<Step> Workload() {
  std::vector<Step> s = {
      // Nested directories and a file of every size class below depth 3,
      // attributes given at creation, the label.
      Mkdir(u"a"), Mkdir(u"a\\b"), Mkdir(u"a\\b\\c", 0x0400), Create(u"empty"), Create(u"hidden.sys", 0x0600),
      Put(u"a\\inline.txt", 300), Put(u"a\\b\\one", 20000), Put(u"a\\b\\c\\two", 100000),
      Label(u"VOLUME ONE"), Commit(),
      // A file at depth 3, grown by its size and written in three places,
      // one across the depth-2 limit; an attribute change; a file moved to
      // another directory.
      Create(u"big"), Size(u"big", kL2 + 3000), Write(u"big", 0, 10000), Write(u"big", 3200000, 4096),
      Write(u"big", kL2 - 2000, 5000), Attr(u"a\\b\\one", 0x0900),
      Rename(u"a\\inline.txt", u"a\\b\\c\\moved.txt"), Commit(),
      // Copy-on-write inside the depth-3 file, depth changes up and down, a
      // delete, a directory moved with its contents, a new label, a
      // preallocated file written whole.
      Write(u"big", 1000000, 70000), Size(u"a\\b\\one", 60000), Size(u"a\\b\\c\\two", 200), Delete(u"empty"),
      Mkdir(u"d"), Rename(u"a\\b\\c", u"d\\c2"), Label(u"Second"), Create(u"d\\pre"), Prealloc(u"d\\pre", 20000),
      Commit(),
      // Committed by the delete, whose bit is the mask.
      Mask(TX_EVENT_DELETE), Put(u"a\\tmp", 5000), Attr(u"hidden.sys", 0x0100), Delete(u"a\\tmp"), Mask(0),
  };
  // Forty entries in one directory; the label removed.
  for (uint32_t i = 0; i < 40; ++i) {
    s.push_back(Put(ManyName(i), i * 97 % 1500));
  }
  s.push_back(Label(u""));
  s.push_back(Commit());
  // Every other entry deleted (free runs merge, the tail is cut), a
  // directory emptied and removed, a write past the end (the gap reads as
  // zeros), the depth-3 file cut to inline, a move to the root; committed by
  // the label, whose bit is the mask.
  for (uint32_t i = 0; i < 40; i += 2) {
    s.push_back(Delete(ManyName(i)));
  }
  const std::vector<Step> rest = {
      Delete(u"a\\b\\one"), Rmdir(u"a\\b"), Write(u"d\\c2\\two", 5000, 300), Size(u"big", 100),
      Rename(u"d\\pre", u"pre-moved"), Mask(TX_EVENT_LABEL), Label(u"Third"), Mask(0),
      // A write across the depth-1 limit; a directory moved back and given
      // an attribute.
      Put(u"a\\x", 50000), Write(u"a\\x", kL1 - 300, 1000), Rename(u"d\\c2", u"a\\c3"), Attr(u"a\\c3", 0x0200),
      Commit(),
      // The tail.
      Put(u"a\\tail", 30000), Rename(u"a\\x", u"a\\x2"), Delete(ManyName(1)), Size(u"a\\tail", 700000),
      Label(u"Never"), Mkdir(u"e"),
  };
  s.insert(s.end(), rest.begin(), rest.end());
  return s;
}

// The inode of path (test assertion).
uint32_t InodeOf(VolumeObject* vol, const std::u16string& path) {
  uint32_t inode = 0;
  EXPECT_EQ(qtGetInfoByPath(vol, path.c_str(), nullptr, &inode), ERR_NONE) << TestUnitsText(path);
  return inode;
}

// Writes count bytes of seed's pattern at offset of path, in the volume and
// the model.
void WriteBytes(VolumeObject* vol, TestFsTree& model, const std::u16string& path, uint32_t offset, uint32_t count,
                uint32_t seed) {
  const std::vector<uint8_t> bytes = TestFsBytes(seed, offset, count);
  const uint32_t inode = InodeOf(vol, path);
  uint32_t done = count;
  ASSERT_EQ(qtWrite(vol, inode, offset, bytes.data(), &done), ERR_NONE) << TestUnitsText(path);
  ASSERT_EQ(done, count);
  model.Write(path, offset, bytes);
}

// Runs one step on the volume and the model (test assertions).
void Do(VolumeObject* vol, TestFsTree& model, const Step& step, uint32_t seed) {
  SCOPED_TRACE(TestUnitsText(step.path));
  const char16_t* path = step.path.c_str();
  uint32_t inode = 0;
  switch (step.op) {
    case Op::kMkdir:
      ASSERT_EQ(qtMakeDir(vol, path, static_cast<uint16_t>(step.a)), ERR_NONE);
      model.MakeDir(step.path, step.a);
      break;
    case Op::kCreate:
      ASSERT_EQ(qtCreateFile(vol, path, static_cast<uint16_t>(step.a), &inode), ERR_NONE);
      model.CreateFile(step.path, step.a);
      break;
    case Op::kPut:
      if (model.Find(step.path) == nullptr) {
        ASSERT_EQ(qtCreateFile(vol, path, 0, &inode), ERR_NONE);
        model.CreateFile(step.path);
      } else {
        ASSERT_EQ(qtSetSize(vol, InodeOf(vol, step.path), 0), ERR_NONE);
        model.SetSize(step.path, 0);
      }
      if (step.a > 0) {
        ASSERT_NO_FATAL_FAILURE(WriteBytes(vol, model, step.path, 0, step.a, seed));
      }
      break;
    case Op::kWrite:
      ASSERT_NO_FATAL_FAILURE(WriteBytes(vol, model, step.path, step.a, step.b, seed));
      break;
    case Op::kSize:
      ASSERT_EQ(qtSetSize(vol, InodeOf(vol, step.path), step.a), ERR_NONE);
      model.SetSize(step.path, step.a);
      break;
    case Op::kRename:
      ASSERT_EQ(qtRename(vol, path, step.other.c_str()), ERR_NONE);
      model.Rename(step.path, step.other);
      break;
    case Op::kDelete:
      ASSERT_EQ(qtDeleteFile(vol, path), ERR_NONE);
      model.Delete(step.path);
      break;
    case Op::kRmdir:
      ASSERT_EQ(qtRemoveDir(vol, path), ERR_NONE);
      model.RemoveDir(step.path);
      break;
    case Op::kAttr:
      ASSERT_EQ(qtSetInfo(vol, InodeOf(vol, step.path), INFO_ATTRIBUTES, step.a), ERR_NONE);
      model.SetAttributes(step.path, step.a);
      break;
    case Op::kLabel:
      ASSERT_EQ(qtSetLabel(vol, path), ERR_NONE);
      model.SetLabel(step.path);
      break;
    case Op::kPrealloc: {
      // As the sys tool does: the run, then every byte of it written.
      PreallocateRecord r{InodeOf(vol, step.path), step.a, 0, 0, 0};
      ASSERT_EQ(qtVolumeRequest(vol, VOLREQ_PREALLOCATE, &r), ERR_NONE);
      ASSERT_EQ(r.blockCount, (step.a + kB - 1) / kB);
      model.Preallocate(step.path, step.a);
      ASSERT_NO_FATAL_FAILURE(WriteBytes(vol, model, step.path, 0, step.a, seed));
      break;
    }
    case Op::kMask:
      ASSERT_EQ(qtSetTransactionMask(vol, step.a), ERR_NONE);
      break;
    case Op::kCommit:
      ASSERT_EQ(qtTransact(vol), ERR_NONE);
      break;
  }
}

// Every directory of the tree below path is well formed.
void CheckDirs(VolumeObject* vol, const TestFsNode& dir, const std::u16string& path) {
  ASSERT_TRUE(TestCheckDir(vol, InodeOf(vol, path))) << TestUnitsText(path);
  for (const auto& [name, child] : dir.children) {
    if (child.directory) {
      ASSERT_NO_FATAL_FAILURE(CheckDirs(vol, child, path + u"\\" + name));
    }
  }
}

class FilesWorkload {
 public:
  explicit FilesWorkload(CrashRecording* rec) : rec_(rec) {}

  void Run() {
    tv_.Format(kB, kBlocks);
    ASSERT_EQ(tv_.OpenAndMount(), ERR_NONE);
    ASSERT_EQ(qtSetTransactionMask(tv_.vol(), 0), ERR_NONE);
    rec_->blockSize = kB;
    rec_->blockCount = kBlocks;
    rec_->base = tv_.dev().durableImage();
    TestCommittedView view;
    ASSERT_TRUE(TestCommittedOf(rec_->base, &view));
    rec_->commits.push_back(CrashFreshCommit(view));
    trees_.emplace_back();
    CommittedGuard guard(tv_.dev());
    guard.Arm();
    const std::vector<Step> steps = Workload();
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const uint32_t before = Committed();
      const size_t writesBefore = tv_.dev().writes().size();
      ASSERT_NO_FATAL_FAILURE(Do(tv_.vol(), model_, steps[i], static_cast<uint32_t>(i + 1)));
      if (Committed() != before) {
        ASSERT_NO_FATAL_FAILURE(NoteCommit(writesBefore));
        guard.Arm();
      }
    }
    ASSERT_GE(trees_.size(), 7u) << "the workload commits in its transactions";
    rec_->log = tv_.dev().log();
    for (const DevLogEntry& e : rec_->log) {
      rec_->writes += e.op == DevOp::Write ? 1u : 0u;
    }
    rec_->evictionWrites = rec_->writes - commitWrites_;
    rec_->guardViolations = guard.violations();
    // The tail really changed the working state.
    ASSERT_FALSE(TestFsMatches(tv_.vol(), trees_.back()));
  }

  // The tree of each commit, [0] the fresh volume.
  const std::vector<TestFsTree>& trees() const { return trees_; }

 private:
  // The number of the committed state.
  uint32_t Committed() {
    TransactionCountRecord count{};
    EXPECT_EQ(qtVolumeRequest(tv_.vol(), VOLREQ_TRANSACTION_COUNT, &count), ERR_NONE);
    return count.sequence;
  }

  // Notes the commit the last step made: the volume shows the model, the
  // committed trees are whole, and the commit's map goes into the recording.
  void NoteCommit(size_t writesBefore) {
    EXPECT_EQ(TestHeldBuffers(tv_.vol()), 0u);
    ASSERT_TRUE(TestFsMatches(tv_.vol(), model_));
    const DevImage image = tv_.dev().durableImage();
    TestCommittedView view;
    ASSERT_TRUE(TestCommittedOf(image, &view));
    ASSERT_TRUE(TestCheckCommittedTrees(image, view));
    // The commit's own writes: those from the first write back of this step
    // on cannot be told apart here, so every write of the step counts.
    commitWrites_ += static_cast<uint32_t>(tv_.dev().writes().size() - writesBefore);
    ASSERT_NO_FATAL_FAILURE(CrashNoteCommit(tv_, rec_, view.states, {}));
    trees_.push_back(model_);
  }

  CrashRecording* rec_;
  TestVolume tv_;
  TestFsTree model_;
  std::vector<TestFsTree> trees_;
  uint32_t commitWrites_ = 0;
};

// The recovery transaction after a cut that shows commit c: a new file
// written, a new directory, a new label; on the volume, and what it makes of
// the commit's tree.
constexpr char16_t kRecoveredFile[] = u"recovered";
constexpr char16_t kRecoveredDir[] = u"recovered dir";
constexpr char16_t kRecoveredLabel[] = u"After the cut";

uint32_t RecoveredBytes(size_t c) { return 1500 + static_cast<uint32_t>(c) * 97; }

void RecoveryChange(VolumeObject* vol, size_t c) {
  TestFsTree scratch;
  uint32_t inode = 0;
  ASSERT_EQ(qtCreateFile(vol, kRecoveredFile, 0, &inode), ERR_NONE);
  scratch.CreateFile(kRecoveredFile);
  ASSERT_NO_FATAL_FAILURE(WriteBytes(vol, scratch, kRecoveredFile, 0, RecoveredBytes(c), 7000 + c));
  ASSERT_EQ(qtMakeDir(vol, kRecoveredDir, 0), ERR_NONE);
  ASSERT_EQ(qtSetLabel(vol, kRecoveredLabel), ERR_NONE);
}

TestFsTree Recovered(const TestFsTree& committed, size_t c) {
  TestFsTree tree = committed;
  tree.CreateFile(kRecoveredFile);
  tree.Write(kRecoveredFile, 0, TestFsBytes(7000 + c, 0, RecoveredBytes(c)));
  tree.MakeDir(kRecoveredDir);
  tree.SetLabel(kRecoveredLabel);
  return tree;
}

class CrashFilesTest : public TestOsTest {};

TEST_F(CrashFilesTest, EveryCutMountsTheTreeOfTheLastCommit) {
  CrashRecording rec;
  FilesWorkload workload(&rec);
  workload.Run();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(rec.guardViolations, 0u);
  ASSERT_EQ(rec.commits.size(), workload.trees().size());
  EXPECT_GT(rec.evictionWrites, 0u) << "no write happened inside a transaction";

  const uint32_t soak = TestSoakFactor();
  CrashOptions options;
  options.blockSize = kB;
  options.blockCount = kBlocks;
  options.allTears = soak > 1;
  options.volatileSeeds = soak > 1 ? 4 : 2;
  options.secondCutEvery = 4;
  // Files beyond 256 KiB are read in a rotating share of their windows,
  // whole under QT_SOAK.
  TestFsReadPlan plan;
  plan.wholeUpTo = soak > 1 ? UINT64_MAX : 256 * 1024;
  uint32_t treesChecked = 0;
  uint32_t recoveredChecked = 0;
  options.checkImage = [&](const DevImage& image, size_t) {
    ASSERT_TRUE(TestCheckCommittedTrees(image));
#if defined(QT_TEST_CHECKER)
    EXPECT_TRUE(TestCheckerFindsNothing(image));
#endif
  };
#if defined(QT_TEST_CHECKER)
  options.describeKnownLimit = TestDescribeCheck;
#endif
  options.checkVolume = [&](VolumeObject* vol, size_t commit) {
    ++plan.rotation;
    const TestFsTree& expected = workload.trees()[commit];
    ASSERT_TRUE(TestFsMatches(vol, expected, plan)) << "commit " << commit;
    ASSERT_NO_FATAL_FAILURE(CheckDirs(vol, expected.root(), u""));
    ++treesChecked;
  };
  options.recoveryChange = [&](VolumeObject* vol, size_t commit, uint32_t) { RecoveryChange(vol, commit); };
  std::vector<TestFsTree> recovered;
  for (size_t c = 0; c < workload.trees().size(); ++c) {
    recovered.push_back(Recovered(workload.trees()[c], c));
  }
  options.checkRecovered = [&](VolumeObject* vol, size_t commit, uint32_t) {
    ASSERT_TRUE(TestFsMatches(vol, recovered[commit], plan)) << "commit " << commit << " and the recovery";
    ++recoveredChecked;
  };
  CrashReport report;
  CrashReplayAll(rec, options, &report);
  ASSERT_FALSE(HasFatalFailure());
  CrashExpectEveryCut(rec, options, report, "file workload");
  EXPECT_EQ(treesChecked, report.images + report.secondCuts) << "every image was checked, second cuts too";
  EXPECT_EQ(recoveredChecked, report.images) << "every recovery transaction was checked after its commit";
}

}  // namespace
