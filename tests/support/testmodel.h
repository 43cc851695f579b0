// A reference model of the allocation map: the working and committed state
// of every block and the four counts, moved by the same events the core
// reports (allocation, free, branch, commit, a remount that drops the
// working state), and compared entry by entry with a mounted volume or with
// the committed state read from an image. Also the invariants every committed
// image must keep.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/qtstatus.h"

#include "tests/support/testimage.h"

struct VolumeObject;

class AllocModel {
 public:
  // Starts from the committed state of an image (all blocks 0 or 2).
  void Load(const TestCommittedView& view);
  // The same, reading the committed state from image; fails when it has none.
  ::testing::AssertionResult LoadImage(const DevImage& image);

  uint32_t blockCount() const { return static_cast<uint32_t>(working_.size()); }
  uint32_t state(uint32_t block) const { return working_[block]; }
  uint32_t committedState(uint32_t block) const { return committed_[block]; }
  const std::vector<uint8_t>& committed() const { return committed_; }
  // Count of blocks in state s (0..3) in the working state.
  uint32_t count(uint32_t s) const { return counts_[s]; }
  uint32_t badCount() const { return bad_; }

  // The core handed out [first, first + count): each was free (0) and is 3.
  // Returns false (with a test failure) when a block was not free.
  bool Allocated(uint32_t first, uint32_t count);
  // The core freed [first, first + count): 3 -> 0, 2 -> 1.
  void Freed(uint32_t first, uint32_t count);
  // The core branched block into result: the same block (state 3), or a new
  // block (0 -> 3) while block goes 2 -> 1.
  bool Branched(uint32_t block, uint32_t result);
  // A commit: 1 -> 0, 3 -> 2; the working state becomes the committed one.
  void Committed();
  // A remount without commit: back to the committed state.
  void Dropped();
  // Takes over the changes the core made by itself (the inode map allocates
  // and relocates its own blocks): every entry of the mounted volume that
  // differs must be a legal move (0 -> 3, 3 -> 0, 2 -> 1, 1 -> 2).
  ::testing::AssertionResult Absorb(VolumeObject* vol);

  // Every map entry of the mounted volume (through its current copies) and
  // its four counts agree with the working state.
  ::testing::AssertionResult MatchesVolume(VolumeObject* vol) const;
  // The committed state of an image agrees with the model's committed state.
  ::testing::AssertionResult MatchesCommitted(const TestCommittedView& view) const;

 private:
  void Move(uint32_t block, uint32_t to);

  std::vector<uint8_t> working_;
  std::vector<uint8_t> committed_;
  uint32_t counts_[4] = {};
  uint32_t bad_ = 0;
};

// The committed state of image, as a test assertion that carries the reason
// when the image has none.
::testing::AssertionResult TestCommittedOf(const DevImage& image, TestCommittedView* view);

// The map invariants of a committed image: no selector of a map block has
// bit 1, current copies hold only states 0 and 2, count0 is the number of
// state-0 entries, count2 the number of state-2 entries minus the bad
// blocks, and count0 + count2 + bad = N.
::testing::AssertionResult TestCheckMapInvariants(const DevImage& image, const TestCommittedView& view);

// Allocation steps on a mounted volume that keep a model in step: each calls
// the core and, on success, tells the model what the core did.
CoreStatus TestModelAlloc(VolumeObject* vol, AllocModel& model, uint32_t kind, uint32_t wanted,
                          uint32_t* first, uint32_t* count);
CoreStatus TestModelAllocRun(VolumeObject* vol, AllocModel& model, uint32_t count, uint32_t* first);
CoreStatus TestModelFree(VolumeObject* vol, AllocModel& model, uint32_t first, uint32_t count);
CoreStatus TestModelBranch(VolumeObject* vol, AllocModel& model, uint32_t block, uint32_t kind,
                           uint32_t* result);
