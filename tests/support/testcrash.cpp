// The block-level crash harness: recording and replay.
#include "tests/support/testcrash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <random>
#include <sstream>

#include "core/qtalloc.h"
#include "core/qtcache.h"
#include "core/qtdisk.h"
#include "core/qtimapc.h"
#include "core/qtimap.h"
#include "core/qtcore.h"
#include "core/qtmeta.h"
#include "core/qtvolume.h"
#include "tests/support/testguard.h"
#include "tests/support/testimage.h"
#include "tests/support/testmodel.h"
#include "tests/support/testvolume.h"

namespace {

// The workload's view of the volume: the model of the map, the content of
// every block it wrote (in the working state), and the blocks it owns.
class Workload {
 public:
  // The options are kept by reference and rec by pointer, so both must outlive the workload. The
  // seed fixes the random sequence, so equal options make equal choices.
  Workload(const CrashOptions& options, CrashRecording* rec) : options_(options), rec_(rec), rng_(options.seed) {}

  // Formats and mounts first, then captures the starting point, then runs the transactions and the
  // tail, and copies the device log last. Commit needs guard_ set and commits[0] present, so both
  // are in place before the loop. A fatal assertion in a step returns from here and leaves the
  // recording partly filled.
  void Run() {
    tv_.Format(options_.blockSize, options_.blockCount);
    ASSERT_EQ(tv_.OpenAndMount(), ERR_NONE);
    rec_->blockSize = options_.blockSize;
    rec_->blockCount = options_.blockCount;
    // Replay applies the logged writes on top of this image, so it is taken before the workload
    // changes anything.
    rec_->base = tv_.dev().durableImage();
    uint32_t bufferCount = 0;
    qtCacheInfo(vol()->cache, nullptr, &bufferCount, nullptr, nullptr);
    // Overflow derives its block count from this, so it must be set before the first transaction.
    // With 64 buffers it asks for 64 + 16 + 40 = 120 blocks.
    rec_->cacheCapacity = bufferCount;
    CommittedGuard guard(tv_.dev());
    guard_ = &guard;
    TestCommittedView view;
    ASSERT_TRUE(TestCommittedOf(rec_->base, &view));
    model_.Load(view);
    // Entry 0 stands for the state before any commit of the workload. CrashExpectedCommit searches
    // from index 1 and falls back to this one.
    rec_->commits.push_back(CrashFreshCommit(view));
    guard.Arm();

    for (uint32_t t = 0; t < options_.transactions; ++t) {
      ASSERT_NO_FATAL_FAILURE(Transaction(t));
      ASSERT_NO_FATAL_FAILURE(Commit());
    }
    // A tail that never commits: evictions after the last commit.
    ASSERT_NO_FATAL_FAILURE(AllocWrite(Overflow(), kAllocData, 900, true));
    // Branches and frees of committed blocks without a commit after them: replay must still show
    // the last commit at cuts in this tail.
    ASSERT_NO_FATAL_FAILURE(BranchSome(10, 901));
    ASSERT_NO_FATAL_FAILURE(FreeSome(10, 2));

    rec_->log = tv_.dev().log();
    rec_->writes = 0;
    for (const DevLogEntry& e : rec_->log) {
      rec_->writes += e.op == DevOp::Write ? 1u : 0u;
    }
    // Commit has added the writes before each commit, so what is left is the tail. With 200 writes
    // in the log and 150 at the last commit, 50 are added.
    rec_->evictionWrites += rec_->writes - writesAtLastCommit_;
    rec_->guardViolations = guard.violations();
    // The guard is a local of this method, so the pointer is dropped before it goes out of scope.
    guard_ = nullptr;
  }

 private:
  VolumeObject* vol() { return tv_.vol(); }
  // Blocks enough to overflow the cache several times over in one go.
  uint32_t Overflow() const { return rec_->cacheCapacity + rec_->cacheCapacity / 4 + 40; }
  // The result lies in [0, n). An n of 0 yields 0 without drawing a number, so it does not shift
  // the later choices.
  uint32_t Pick(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(rng_() % n); }

  // Records the content only after the write succeeded. The pair is enough to rebuild the bytes
  // with TestPattern later, so no block data is kept; a second write to a block replaces its pair.
  void Write(uint32_t block, uint32_t tag) {
    ASSERT_EQ(TestWriteBlock(vol(), block, tag), ERR_NONE);
    contents_[block] = CrashContent{block, tag};
  }

  // Allocates about n blocks of kind in runs of random length and writes
  // most of them (all of them with writeAll) through the cache.
  void AllocWrite(uint32_t n, uint32_t kind, uint32_t tag, bool writeAll = false) {
    uint32_t done = 0;
    while (done < n) {
      uint32_t first = 0;
      uint32_t count = 0;
      // Asks for a run of 1 to 24 blocks, capped at what is still wanted. The loop advances by
      // count, the length actually granted, not by the length asked for.
      ASSERT_EQ(TestModelAlloc(vol(), model_, kind, std::min(n - done, 1 + Pick(24)), &first, &count), ERR_NONE);
      for (uint32_t j = first; j < first + count; ++j) {
        live_.push_back(j);
        // About one block in eight is left unwritten. It is owned through live_ but has no entry
        // in contents_, so nothing is expected of its bytes.
        if (writeAll || Pick(8) != 0) {
          ASSERT_NO_FATAL_FAILURE(Write(j, tag));
        }
      }
      done += count;
    }
  }

  // Branches up to n committed blocks (content moves with them), rewriting
  // some.
  void BranchSome(uint32_t n, uint32_t tag) {
    // n counts down, so the bound on tries shrinks with each success and ends the loop even if no
    // block is in the wanted state. Starting from n = 10 with no misses, it stops after 8
    // branches, when 8 < 4 * 2 fails.
    for (uint32_t tries = 0; tries < 4 * n && n > 0 && !live_.empty(); ++tries) {
      // A reference into live_, so that the assignment below replaces the old block in its place.
      // Nothing may grow live_ while it is in use, or it would dangle.
      uint32_t& b = live_[Pick(static_cast<uint32_t>(live_.size()))];
      if (model_.state(b) != 2) {
        continue;
      }
      uint32_t fresh = 0;
      ASSERT_EQ(TestModelBranch(vol(), model_, b, Pick(2), &fresh), ERR_NONE);
      // The pair moves unchanged and still names the block the pattern was made for. If block 50
      // was written with tag 100 and is branched to 70, the entry becomes 70 -> (50, 100); a
      // rewrite then makes it 70 -> (70, tag).
      auto it = contents_.find(b);
      if (it != contents_.end()) {
        contents_[fresh] = it->second;
        contents_.erase(it);
      }
      b = fresh;
      if (Pick(2) == 0) {
        ASSERT_NO_FATAL_FAILURE(Write(fresh, tag));
      }
      --n;
    }
  }

  // Frees up to n owned blocks in state wantState (2: committed, 3: working).
  void FreeSome(uint32_t n, uint32_t wantState) {
    // Bounded in the same way as BranchSome, so fewer than n blocks may be freed when few are in
    // wantState.
    for (uint32_t tries = 0; tries < 4 * n && n > 0 && !live_.empty(); ++tries) {
      const uint32_t at = Pick(static_cast<uint32_t>(live_.size()));
      const uint32_t b = live_[at];
      if (model_.state(b) != wantState) {
        continue;
      }
      ASSERT_EQ(TestModelFree(vol(), model_, b, 1), ERR_NONE);
      contents_.erase(b);
      // The last entry fills the gap, which avoids shifting the rest. The order of live_ changes,
      // which is harmless because blocks are picked from it at random.
      live_[at] = live_.back();
      live_.pop_back();
      --n;
    }
  }

  // The inode map's own copy-on-write and growth, with new metadata blocks.
  void InodeMapChanges(uint32_t tag) {
    // Works on the table directly, not through the model's own allocation calls, so the model
    // learns of the changes by Absorb after each call. The value returned is used as a block
    // number to write, and the entry number is kept for freeing entries later.
    TableFile* table = vol()->imapCache->table;
    for (uint32_t n = 0; n < 40; ++n) {
      uint32_t value = 0;
      uint32_t number = 0;
      ASSERT_EQ(qtTableEntryAlloc(table, &value, &number, 1), ERR_NONE);
      numbers_.push_back(number);
      ASSERT_TRUE(model_.Absorb(vol()));
      ASSERT_NO_FATAL_FAILURE(Write(value, tag));
      live_.push_back(value);
    }
    for (uint32_t n = 0; n < 5 && !numbers_.empty(); ++n) {
      const uint32_t at = Pick(static_cast<uint32_t>(numbers_.size()));
      ASSERT_EQ(qtTableEntryFree(table, numbers_[at], 0, 0), ERR_NONE);
      numbers_.erase(numbers_.begin() + at);
      ASSERT_TRUE(model_.Absorb(vol()));
    }
  }

  void Transaction(uint32_t t) {
    // Leaves room for the tag + 1 that some steps use: transaction 0 writes 100 and 101,
    // transaction 1 writes 200 and 201. A block's pattern thus tells which step wrote it.
    const uint32_t tag = 100 * (t + 1);
    // The steps repeat with period six, so the default of six transactions runs each case once and
    // a seventh would start again at case 0.
    switch (t % 6) {
      case 0:
        ASSERT_NO_FATAL_FAILURE(AllocWrite(40, kAllocData, tag));
        ASSERT_NO_FATAL_FAILURE(AllocWrite(10, kAllocMetadata, tag + 1));
        break;
      case 1:
        ASSERT_NO_FATAL_FAILURE(BranchSome(10, tag));
        ASSERT_NO_FATAL_FAILURE(FreeSome(5, 2));
        ASSERT_NO_FATAL_FAILURE(AllocWrite(20, kAllocData, tag + 1));
        // State 3 is looked for after the allocation above, so that blocks allocated in this same
        // transaction are among the candidates and get freed before they were ever committed.
        ASSERT_NO_FATAL_FAILURE(FreeSome(3, 3));
        break;
      case 2:
        // Larger than the cache: evictions write in the middle of it.
        ASSERT_NO_FATAL_FAILURE(AllocWrite(Overflow(), kAllocData, tag, true));
        ASSERT_NO_FATAL_FAILURE(BranchSome(20, tag + 1));
        break;
      case 3:
        // Asks for up to a third of the owned blocks, limited to committed ones, so that much of
        // the map changes before the branches and allocations that follow.
        ASSERT_NO_FATAL_FAILURE(FreeSome(static_cast<uint32_t>(live_.size() / 3), 2));
        ASSERT_NO_FATAL_FAILURE(BranchSome(20, tag));
        ASSERT_NO_FATAL_FAILURE(AllocWrite(30, kAllocMetadata, tag + 1));
        break;
      case 4:
        ASSERT_NO_FATAL_FAILURE(InodeMapChanges(tag));
        ASSERT_NO_FATAL_FAILURE(BranchSome(5, tag + 1));
        break;
      default: {
        uint32_t first = 0;
        // Asks for twelve blocks as one run, where AllocWrite takes runs of varying length; the
        // loop relies on the blocks being consecutive from first.
        ASSERT_EQ(TestModelAllocRun(vol(), model_, 12, &first), ERR_NONE);
        for (uint32_t j = first; j < first + 12; ++j) {
          live_.push_back(j);
          ASSERT_NO_FATAL_FAILURE(Write(j, tag));
        }
        ASSERT_NO_FATAL_FAILURE(FreeSome(4, 2));
        break;
      }
    }
  }

  void Commit() {
    // Counted before the commit starts, so that the commit's own writes stay out of
    // evictionWrites. What lies between the previous commit and this count was written inside the
    // transaction.
    const uint32_t writesBefore = static_cast<uint32_t>(tv_.dev().writes().size());
    rec_->evictionWrites += writesBefore - writesAtLastCommit_;
    // A single entry is the fresh volume, so this is the first commit of the workload.
    if (rec_->commits.size() == 1) {
      rec_->writesBeforeFirstCommit = writesBefore;
    }
    ASSERT_EQ(tv_.Commit(), ERR_NONE);
    // The model moves its working state to committed before the comparison, since the volume has
    // already done so.
    model_.Committed();
    ASSERT_TRUE(model_.MatchesVolume(vol()));
    std::map<uint32_t, CrashContent> committed;
    // contents_ describes the working state. Just after a commit, the blocks that the model holds
    // as committed are the ones whose content the commit must preserve.
    for (const auto& [block, content] : contents_) {
      if (model_.committedState(block) == 2) {
        committed[block] = content;
      }
    }
    // CrashNoteCommit takes the last write in the log as the metaroot, so nothing may write to the
    // device between the commit and this call.
    ASSERT_NO_FATAL_FAILURE(CrashNoteCommit(tv_, rec_, model_.committed(), std::move(committed)));
    writesAtLastCommit_ = static_cast<uint32_t>(tv_.dev().writes().size());
    // Armed again because the protected state is now the new commit; the blocks of the old one may
    // be reused from here on.
    guard_->Arm();
  }

  const CrashOptions& options_;
  CrashRecording* rec_;
  std::mt19937 rng_;
  TestVolume tv_;
  AllocModel model_;
  // Not owned: points at the guard in Run while that is alive.
  CommittedGuard* guard_ = nullptr;
  std::map<uint32_t, CrashContent> contents_;
  // Holds owned blocks, written or not. It may name blocks that have no entry in contents_.
  std::vector<uint32_t> live_;
  std::vector<uint32_t> numbers_;
  uint32_t writesAtLastCommit_ = 0;
};

constexpr int kKnownLimit = kCrashKnownLimit;
// A target for choosing the stride in CheckImage, not a strict limit, because the division rounds
// down.
constexpr size_t kContentChecksPerImage = 24;

// The name identifies a failing case so it can be found again. A torn or seed of 0 means not used
// and is left out: mode "torn", cut 7, torn 3 gives "torn cut at write 7, torn to 3 sectors".
std::string CutName(const char* mode, uint32_t cut, uint32_t torn, uint64_t seed) {
  std::ostringstream name;
  name << mode << " cut at write " << cut;
  if (torn != 0) {
    name << ", torn to " << torn << " sectors";
  }
  if (seed != 0) {
    name << ", loss pattern " << seed;
  }
  return name.str();
}

// The harness's own changes on a recovered volume: allocate and write,
// branch and rewrite a committed block, free another.
void RecoveryBlockChanges(VolumeObject* vol, AllocModel& model, const CrashCommit& expected, uint32_t tag) {
  uint32_t first = 0;
  uint32_t count = 0;
  ASSERT_EQ(TestModelAlloc(vol, model, kAllocData, 3, &first, &count), ERR_NONE);
  for (uint32_t j = first; j < first + count; ++j) {
    ASSERT_EQ(TestWriteBlock(vol, j, tag), ERR_NONE);
  }
  uint32_t done = 0;
  // The first block in map order is branched and rewritten, the second is freed, and then the loop
  // ends. With one block there is no free, and with no contents, as on the fresh volume, just the
  // allocation above is done.
  for (const auto& [block, content] : expected.contents) {
    if (done == 0) {
      uint32_t fresh = 0;
      ASSERT_EQ(TestModelBranch(vol, model, block, kAllocData, &fresh), ERR_NONE);
      ASSERT_EQ(TestWriteBlock(vol, fresh, tag), ERR_NONE);
    } else {
      ASSERT_EQ(TestModelFree(vol, model, block, 1), ERR_NONE);
      break;
    }
    ++done;
  }
}

// A short transaction on a recovered volume: the caller's changes or the
// harness's own, then a commit.
void RecoveryTransaction(VolumeObject* vol, AllocModel& model, const CrashOptions& options,
                         const CrashCommit& expected, size_t commit, uint32_t tag) {
  if (options.recoveryChange) {
    ASSERT_NO_FATAL_FAILURE(options.recoveryChange(vol, commit, tag));
    // The hook changed the volume without the model, so the model takes the changes in before it
    // is marked committed below.
    ASSERT_TRUE(model.Absorb(vol));
  } else {
    ASSERT_NO_FATAL_FAILURE(RecoveryBlockChanges(vol, model, expected, tag));
  }
  ASSERT_EQ(qtTransact(vol), ERR_NONE);
  // A buffer still held after the commit would mean that a step did not release it.
  ASSERT_EQ(TestHeldBuffers(vol), 0u);
  model.Committed();
}

// The caller's checks of an image that shows commit, and of its volume.
void CallerChecks(const CrashOptions& options, const DevImage& image, VolumeObject* vol, size_t commit) {
  if (options.checkImage) {
    ASSERT_NO_FATAL_FAILURE(options.checkImage(image, commit));
  }
  if (options.checkVolume) {
    ASSERT_NO_FATAL_FAILURE(options.checkVolume(vol, commit));
  }
}

// Everything an image cut from the recording must show.
void CheckImage(const CrashRecording& rec, const CrashOptions& options, const DevImage& image, uint32_t cut,
                bool torn, const std::string& name, bool secondCut, CrashReport* report) {
  SCOPED_TRACE(name);
  // Decides the expected answer from the raw image first; everything below compares the volume
  // with that commit.
  const int c = CrashExpectedCommit(rec, image, cut, torn);
  // Returns before the image is counted or mounted, because no single right answer can be asserted
  // here. The replay loops still count it as a cut.
  if (c == kKnownLimit) {
    const std::string listed = options.describeKnownLimit ? name + ": " + options.describeKnownLimit(image) : name;
    report->knownLimit.push_back(listed);
    std::cout << "KNOWN LIMIT (torn metaroot accepted by its checksum): " << listed << "\n";
    return;
  }
  const CrashCommit& expected = rec.commits[c];
  ++report->images;
  TestVolume tv;
  tv.UseImage(image);
  ASSERT_EQ(tv.OpenAndMount(), ERR_NONE);
  ASSERT_EQ(tv.sequence(), expected.sequence);
  ASSERT_EQ(tv.vol()->slotBlock[tv.vol()->workingSlot], expected.slotBlock);
  // CrashExpectEveryCut compares the number of distinct sequences here with the number of commits.
  ++report->mountedSequences[expected.sequence];

  TestCommittedView view;
  // Parses the committed state from the image itself, so the map is checked independently of what
  // the mounted volume holds in memory.
  ASSERT_TRUE(TestCommittedOf(image, &view));
  ASSERT_EQ(view.sequence, expected.sequence);
  ASSERT_TRUE(TestCheckMapInvariants(image, view));
  ASSERT_TRUE(view.states == expected.states) << "the committed map differs from commit " << c;
  AllocModel model;
  model.Load(view);
  ASSERT_TRUE(model.MatchesVolume(tv.vol()));
  ASSERT_NO_FATAL_FAILURE(CallerChecks(options, image, tv.vol(), static_cast<size_t>(c)));
  // The data written: a rotating share of the blocks at each cut, so every
  // block is checked at many cuts without reading them all every time.
  const size_t stride = std::max<size_t>(1, expected.contents.size() / kContentChecksPerImage);
  size_t n = 0;
  for (const auto& [block, content] : expected.contents) {
    // Adding cut shifts the sample at each cut. With 240 blocks the stride is 10: cut 3 checks
    // positions 7, 17, 27 and so on, cut 4 checks 6, 16, 26. Below 48 blocks the stride is 1 and
    // all of them are checked.
    if ((n++ + cut) % stride != 0) {
      continue;
    }
    ASSERT_EQ(TestImageBlock(image, rec.blockSize, block),
              TestPattern(rec.blockSize, content.first, content.second))
        << "content of block " << block;
  }

  // The recovered volume accepts a transaction, under the guard.
  CommittedGuard guard(tv.dev());
  guard.Arm(view);
  // Restarts the write ordinals at 0, as DevRebuildImage needs to count the recovery writes from
  // the start of this log.
  tv.dev().clearLog();
  const uint32_t tag = 7000 + cut;
  ASSERT_NO_FATAL_FAILURE(RecoveryTransaction(tv.vol(), model, options, expected, static_cast<size_t>(c), tag));
  report->guardViolations += guard.violations();
  const std::vector<DevLogEntry> recoveryLog = tv.dev().log();

  if (secondCut) {
    // Power fails again in the middle of the recovery transaction.
    uint32_t writes = 0;
    for (const DevLogEntry& e : recoveryLog) {
      writes += e.op == DevOp::Write ? 1u : 0u;
    }
    // With 9 writes, 4 land. The metaroot is the last write of a commit, so half of the writes
    // cannot include it and the old commit must still be the answer.
    const DevImage again = DevRebuildImage(image, recoveryLog, writes / 2);
    TestVolume second;
    second.UseImage(again);
    ASSERT_EQ(second.OpenAndMount(), ERR_NONE);
    EXPECT_EQ(second.sequence(), expected.sequence);
    TestCommittedView secondView;
    ASSERT_TRUE(TestCommittedOf(again, &secondView));
    EXPECT_TRUE(secondView.states == expected.states);
    ASSERT_NO_FATAL_FAILURE(CallerChecks(options, again, second.vol(), static_cast<size_t>(c)));
    ++report->secondCuts;
  }

  // Mounting again reads the recovery commit back from the device, which must be exactly one
  // sequence further on.
  ASSERT_EQ(tv.Remount(), ERR_NONE);
  EXPECT_EQ(tv.sequence(), expected.sequence + 1);
  EXPECT_TRUE(model.MatchesVolume(tv.vol()));
  if (options.checkRecovered) {
    ASSERT_NO_FATAL_FAILURE(options.checkRecovered(tv.vol(), static_cast<size_t>(c), tag));
  }
}

// Lists the sector counts a write can be torn to. Zero and the full length are left out because
// those are clean cuts. Eight sectors give 1 and 7, or 1 to 7 with all; a write of one sector
// gives none.
std::vector<uint32_t> TearPoints(uint32_t sectors, bool all) {
  std::vector<uint32_t> points;
  if (sectors < 2) {
    return points;
  }
  if (all) {
    for (uint32_t s = 1; s < sectors; ++s) {
      points.push_back(s);
    }
    return points;
  }
  for (uint32_t s : {1u, sectors - 1}) {
    // For two sectors both candidates are 1, and the search keeps it from being listed twice.
    if (s >= 1 && s < sectors && std::find(points.begin(), points.end(), s) == points.end()) {
      points.push_back(s);
    }
  }
  return points;
}

}  // namespace

// Leaves metarootWrite at -1 and contents empty, since no recorded write made this state and the
// workload has written nothing yet.
CrashCommit CrashFreshCommit(const TestCommittedView& view) {
  CrashCommit fresh;
  fresh.sequence = view.sequence;
  fresh.slotBlock = view.slot[view.committedSlot];
  fresh.metaroot = view.metaroot;
  fresh.states = view.states;
  return fresh;
}

void CrashNoteCommit(TestVolume& tv, CrashRecording* recording, std::vector<uint8_t> states,
                     std::map<uint32_t, CrashContent> contents) {
  VolumeObject* vol = tv.vol();
  const std::vector<DevLogEntry> writes = tv.dev().writes();
  ASSERT_FALSE(writes.empty());
  const DevLogEntry& last = writes.back();
  CrashCommit c;
  c.sequence = qtLoad32(vol->metaroot, kMetaSequence);
  c.slotBlock = vol->slotBlock[vol->workingSlot];
  // Confirms that the last write in the log is the metaroot: one unit, at the slot the volume now
  // works from. A later write or a different commit order would fail here and not corrupt the
  // recording.
  ASSERT_EQ(last.first, c.slotBlock);
  ASSERT_EQ(last.count, 1u);
  // Compared with cut numbers during replay, so the device log must not be cleared between
  // commits.
  c.metarootWrite = last.ordinal;
  c.metaroot = *last.data;
  c.states = std::move(states);
  c.contents = std::move(contents);
  recording->commits.push_back(std::move(c));
}

int CrashExpectedCommit(const CrashRecording& rec, const DevImage& image, uint32_t cut, bool torn) {
  int c = 0;
  for (size_t i = 1; i < rec.commits.size(); ++i) {
    const int64_t w = rec.commits[i].metarootWrite;
    // A cut at k means writes 0 to k - 1 were attempted. With metaroots at writes 20 and 45, a
    // clean cut at 45 gives commit 1, while a torn one makes commit 2 the candidate, to be settled
    // by its bytes below.
    if (w < cut || (torn && w == cut)) {
      c = static_cast<int>(i);
    }
  }
  if (c == 0) {
    return 0;
  }
  const CrashCommit& newest = rec.commits[c];
  // Being attempted is not enough: a volatile cache may have dropped the write and a tear may have
  // cut it short, so the slot is compared with the bytes recorded.
  const std::vector<uint8_t> slot = TestImageBlock(image, rec.blockSize, newest.slotBlock);
  if (slot == newest.metaroot) {
    return c;
  }
  uint32_t sequence = 0;
  // An older metaroot left in the slot can verify too, but with another sequence, and then falls
  // through to the previous commit.
  if (qtMetarootVerify(rec.blockSize, slot.data(), &sequence) == ERR_NONE && sequence == newest.sequence) {
    return kKnownLimit;
  }
  return c - 1;
}

void CrashRecord(const CrashOptions& options, CrashRecording* recording) {
  *recording = CrashRecording{};
  // The workload appends to the recording and adds to its counters, so it must start from an empty
  // one.
  Workload workload(options, recording);
  workload.Run();
}

// One pass takes the clean and torn cuts over an image that grows write by write; a second pass
// over the whole log takes the volatile cuts. Writes are addressed by position, which must equal
// their ordinal in the recording.
void CrashReplayAll(const CrashRecording& rec, const CrashOptions& options, CrashReport* report) {
  std::vector<const DevLogEntry*> writes;
  for (const DevLogEntry& e : rec.log) {
    if (e.op == DevOp::Write) {
      writes.push_back(&e);
    }
  }
  DevImage running = rec.base;  // the medium with writes [0, cut) landed
  for (uint32_t cut = 0; cut <= rec.writes; ++cut) {
    const bool second = options.secondCutEvery != 0 && cut % options.secondCutEvery == 0;
    CheckImage(rec, options, running, cut, false, CutName("clean", cut, 0, 0), second, report);
    // An assertion that fails inside CheckImage returns from that function alone, so the loop has
    // to stop itself.
    if (::testing::Test::HasFatalFailure()) {
      return;
    }
    ++report->cleanCuts;
    if (cut < rec.writes) {
      const DevLogEntry& w = *writes[cut];
      const uint32_t sectors = static_cast<uint32_t>(w.bytes() / kTestSectorSize);
      for (uint32_t s : TearPoints(sectors, options.allTears)) {
        // Copying is cheap because images share their chunks, and the write below leaves running
        // as it was.
        DevImage torn = running;
        torn.write(w.offset(), std::span<const uint8_t>(w.data->data(), static_cast<size_t>(s) * kTestSectorSize));
        CheckImage(rec, options, torn, cut, true, CutName("torn", cut, s, 0), false, report);
        if (::testing::Test::HasFatalFailure()) {
          return;
        }
        ++report->tornCuts;
      }
    }
    // The whole write lands only after its clean and torn cuts were checked, which makes running
    // the image for the next cut.
    if (cut < rec.writes) {
      const DevLogEntry& w = *writes[cut];
      running.write(w.offset(), std::span<const uint8_t>(w.data->data(), w.data->size()));
    }
  }
  // A volatile cache: the power may fail at any point of the log, before a
  // flush as well as at a write, and the writes since the last flush land or
  // not as a loss pattern says.
  std::vector<DevLogEntry> prefix;
  uint32_t landed = 0;
  // Runs over log positions, not write numbers, so that the point just before a flush is a case of
  // its own. The last round is the end of the log.
  for (size_t at = 0; at <= rec.log.size(); ++at) {
    const bool atWrite = at < rec.log.size() && rec.log[at].op == DevOp::Write;
    for (uint32_t v = 1; v <= options.volatileSeeds; ++v) {
      // Differs for each position and pattern, as long as there are at most 131 patterns. Seed 1
      // at position 2 with v = 1 gives 2^32 + 263.
      const uint64_t seed = (static_cast<uint64_t>(options.seed) << 32) + at * 131u + v;
      // The first pattern also tears the write at the cut to one sector, if it is longer than
      // that; the others drop whole writes.
      const uint32_t tear = v == 1 && atWrite && rec.log[at].bytes() > kTestSectorSize ? 1u : 0u;
      std::vector<DevLogEntry> upto = prefix;
      // DevRebuildImage can tear just a write that it finds in the log, so the write at the cut is
      // added for this case.
      if (tear != 0) {
        upto.push_back(rec.log[at]);
      }
      // The prefix is passed and not the whole log, because a flush right at this point has the
      // same write count as the cut and would be taken as done.
      const DevImage lossy = DevRebuildImage(rec.base, upto, landed, tear, DevKeepSeeded(seed));
      const std::string name = CutName(atWrite ? "volatile" : "volatile, before a flush,", landed, tear, seed);
      CheckImage(rec, options, lossy, landed, tear != 0, name, false, report);
      if (::testing::Test::HasFatalFailure()) {
        return;
      }
      ++report->volatileCuts;
    }
    if (at < rec.log.size()) {
      prefix.push_back(rec.log[at]);
      landed += rec.log[at].op == DevOp::Write ? 1u : 0u;
    }
  }
}

void CrashExpectEveryCut(const CrashRecording& rec, const CrashOptions& options, const CrashReport& report,
                         const std::string& workload) {
  EXPECT_EQ(rec.guardViolations, 0u) << "while recording";
  EXPECT_EQ(report.guardViolations, 0u) << "in the recovery transactions";
  // Cuts run from 0 to the number of writes inclusive, hence one more than the writes.
  EXPECT_EQ(report.cleanCuts, rec.writes + 1);
  EXPECT_GT(report.tornCuts, 0u);
  EXPECT_GT(report.volatileCuts, 0u);
  if (options.secondCutEvery != 0) {
    EXPECT_GT(report.secondCuts, 0u);
  }
  // A commit missing here means that no cut image mounted it, so the recording did not exercise
  // it.
  EXPECT_EQ(report.mountedSequences.size(), rec.commits.size()) << "every commit was the answer at some cut";
  std::cout << workload << ": " << rec.writes << " writes (" << rec.evictionWrites << " inside transactions), "
            << report.images << " cut images (" << report.cleanCuts << " clean, " << report.tornCuts << " torn, "
            << report.volatileCuts << " volatile, " << report.secondCuts << " cut again in recovery), "
            << rec.guardViolations + report.guardViolations << " violations, " << report.knownLimit.size()
            << " known-limit cases\n";
  for (const std::string& name : report.knownLimit) {
    std::cout << "  known limit: " << name << "\n";
  }
  ::testing::Test::RecordProperty("violations", static_cast<int>(rec.guardViolations + report.guardViolations));
  ::testing::Test::RecordProperty("known_limit_cases", static_cast<int>(report.knownLimit.size()));
}
