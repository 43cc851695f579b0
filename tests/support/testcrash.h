// The block-level crash harness. A scripted workload (allocate, write through
// the cache, branch, free, commit; several transactions, one of them larger
// than the cache so evictions write in the middle of it, and a tail that
// never commits) runs once on a fresh volume under the committed-state guard,
// and every device write and flush is recorded with the committed state after
// each commit. The recording is then replayed to every cut point: cleanly,
// with the cut write torn to a prefix of 512-byte sectors, and as a volatile
// write cache that loses any subset of the writes since the last flush. Every
// result must mount, show exactly the last commit whose metaroot reached the
// medium intact (sequence, map and the data written), keep the map
// invariants, accept a new transaction that commits, and survive a cut in
// that transaction too. Hooks of the caller's own check each image, each
// mounted volume, and make and check the recovery transaction's changes.
//
// A torn metaroot whose stale tail happens to balance the additive checksum
// cannot be told from a whole one; such a cut is reported by name in the
// report (and on stdout), not passed over and not failed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/testdev.h"
#include "tests/support/testimage.h"

class TestVolume;
struct VolumeObject;

struct CrashOptions {
  uint32_t blockSize = 512;
  uint32_t blockCount = 8000;
  uint32_t seed = 1;
  uint32_t transactions = 6;  // committed transactions of the workload
  bool allTears = false;      // tear at every sector prefix, not a few
  uint32_t volatileSeeds = 2; // loss patterns per cut in volatile mode
  uint32_t secondCutEvery = 4;  // cut the recovery transaction at every n-th cut (0: never)
  // Checked on every cut image that mounted (a cut of the recovery
  // transaction included), with the index of the commit it shows, before
  // any change (test assertions); none when empty.
  std::function<void(const DevImage& image, size_t commit)> checkImage;
  // Describes a known-limit cut image, which is listed by name and not
  // judged (what the checker says of it, say); none when empty.
  std::function<std::string(const DevImage& image)> describeKnownLimit;
  // The same with the image mounted by the harness.
  std::function<void(VolumeObject* vol, size_t commit)> checkVolume;
  // The changes of the recovery transaction, in place of the harness's own
  // block changes: made on the recovered volume without a commit (the
  // harness takes them into its allocation model and commits them). tag
  // differs from cut to cut.
  std::function<void(VolumeObject* vol, size_t commit, uint32_t tag)> recoveryChange;
  // Checked after the recovery transaction committed and the volume was
  // mounted again.
  std::function<void(VolumeObject* vol, size_t commit, uint32_t tag)> checkRecovered;
};

// A block's content: the block and tag TestPattern was made with.
using CrashContent = std::pair<uint32_t, uint32_t>;

struct CrashCommit {
  uint32_t sequence = 0;
  uint32_t slotBlock = 0;
  int64_t metarootWrite = -1;       // write ordinal of its metaroot (-1: the fresh volume)
  std::vector<uint8_t> metaroot;    // the bytes of that write
  std::vector<uint8_t> states;      // the committed map after it
  std::map<uint32_t, CrashContent> contents;  // committed blocks the workload wrote
};

struct CrashRecording {
  uint32_t blockSize = 0;
  uint32_t blockCount = 0;
  DevImage base = DevImage(0);
  std::vector<DevLogEntry> log;     // every write and flush
  uint32_t writes = 0;              // write attempts in the log
  std::vector<CrashCommit> commits; // [0] is the fresh volume
  uint32_t guardViolations = 0;
  uint32_t cacheCapacity = 0;       // buffers of the cache at this block size
  uint32_t writesBeforeFirstCommit = 0;
  uint32_t evictionWrites = 0;      // writes made outside a commit
};

struct CrashReport {
  uint32_t images = 0;       // cut images mounted
  uint32_t cleanCuts = 0;
  uint32_t tornCuts = 0;
  uint32_t volatileCuts = 0;
  uint32_t secondCuts = 0;
  uint32_t guardViolations = 0;
  std::vector<std::string> knownLimit;  // torn metaroots the checksum accepted
  std::map<uint32_t, uint32_t> mountedSequences;  // sequence -> images that mounted it
};

// The commit a cut image must mount: the newest whose metaroot write was
// attempted before the cut (or is the torn write itself) and lies intact in
// the image, else the one before it. kCrashKnownLimit when the newest one's
// slot holds something else that still verifies with its sequence: a torn
// metaroot the additive checksum cannot tell from a whole one.
constexpr int kCrashKnownLimit = -1;
int CrashExpectedCommit(const CrashRecording& recording, const DevImage& image, uint32_t cut, bool torn);

// The first entry of a recording: the committed state of a fresh volume.
CrashCommit CrashFreshCommit(const TestCommittedView& view);

// Records the commit tv has just made as the next entry of recording: its
// sequence, slot and metaroot write (the last write in the device's log),
// the committed map states and the committed contents the workload wrote
// (test assertions).
void CrashNoteCommit(TestVolume& tv, CrashRecording* recording, std::vector<uint8_t> states,
                     std::map<uint32_t, CrashContent> contents);

// Runs the workload on a fresh volume and records it (test assertions on the
// way: every step succeeds and the guard sees no violation).
void CrashRecord(const CrashOptions& options, CrashRecording* recording);

// Replays the recording to every cut point in every mode and checks each
// image (test assertions); fills the report.
void CrashReplayAll(const CrashRecording& recording, const CrashOptions& options, CrashReport* report);

// What every replay must show (test assertions): no write to the committed
// state while recording or replaying, one clean cut per write and one past
// the last, torn, volatile and second cuts (the last when options asks for
// them), and every commit the answer at some cut. Prints a line naming
// workload with the counts and every known-limit cut, and records the
// violations and known-limit cases as test properties.
void CrashExpectEveryCut(const CrashRecording& recording, const CrashOptions& options, const CrashReport& report,
                         const std::string& workload);
