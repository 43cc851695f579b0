// The allocation-map model and the committed-image invariants.
#include "tests/support/testmodel.h"

#include <string>

#include "core/qtalloc.h"
#include "core/qtcache.h"
#include "core/qtdisk.h"
#include "core/qtmeta.h"
#include "core/qtvolume.h"

// Counts the entries of each state (the vector holds 0..3 only).
static void qtTestCountStates(const std::vector<uint8_t>& states, uint32_t counts[4]) {
  counts[0] = counts[1] = counts[2] = counts[3] = 0;
  const uint8_t* p = states.data();
  const size_t n = states.size();
  for (size_t j = 0; j < n; ++j) {
    // The mask keeps the index inside the four counters.
    ++counts[p[j] & 3u];
  }
}

void AllocModel::Load(const TestCommittedView& view) {
  // Both copies start equal. working_ then follows the open transaction, while committed_ stays
  // put until Committed and is what Dropped goes back to.
  working_ = view.states;
  committed_ = view.states;
  qtTestCountStates(working_, counts_);
  // Bad blocks are in state 2 but are not part of the volume's used count, so MatchesVolume
  // subtracts them: 10 entries in state 2 with 3 bad mean a used count of 7.
  bad_ = qtLoad32(view.metaroot.data(), kMetaBadCount);
}

::testing::AssertionResult AllocModel::LoadImage(const DevImage& image) {
  TestCommittedView view;
  ::testing::AssertionResult result = TestCommittedOf(image, &view);
  // On a failed read the model keeps its earlier contents.
  if (result) {
    Load(view);
  }
  return result;
}

void AllocModel::Move(uint32_t block, uint32_t to) {
  // The old state's counter must go down before the state is overwritten. Callers pass a block
  // inside the map and a state of 0 to 3; counts_ then always matches working_ without a recount.
  --counts_[working_[block]];
  working_[block] = static_cast<uint8_t>(to);
  ++counts_[to];
}

bool AllocModel::Allocated(uint32_t first, uint32_t count) {
  bool ok = true;
  for (uint32_t j = first; j < first + count; ++j) {
    // Only state 0 may be handed out. State 1 is refused as well: such a block was freed in this
    // transaction but still belongs to the committed state. The 9 in the message stands for a
    // block past the end of the map.
    if (j >= working_.size() || working_[j] != 0) {
      ADD_FAILURE() << "model: block " << j << " handed out in state "
                    << (j < working_.size() ? working_[j] : 9);
      ok = false;
      // Goes on with the rest of the run, so that every wrong block is reported and the good ones
      // are still recorded.
      continue;
    }
    Move(j, 3);
  }
  return ok;
}

void AllocModel::Freed(uint32_t first, uint32_t count) {
  for (uint32_t j = first; j < first + count; ++j) {
    // A block allocated in this transaction (3) is free again at once. A committed one (2) goes to
    // 1 and cannot be handed out until Committed turns it into 0.
    Move(j, working_[j] == 3 ? 0u : 1u);
  }
}

bool AllocModel::Branched(uint32_t block, uint32_t result) {
  // Getting the same block back is right only when this transaction already owns it, that is, in
  // state 3. A committed block must be replaced by another one.
  if (result == block) {
    if (working_[block] != 3) {
      ADD_FAILURE() << "model: branch of block " << block << " in state " << uint32_t{working_[block]}
                    << " returned the same block";
      return false;
    }
    return true;
  }
  if (working_[block] != 2) {
    ADD_FAILURE() << "model: block " << block << " branched from state " << uint32_t{working_[block]};
    return false;
  }
  // The new block is recorded first, so if it was not free the old one keeps state 2. Example:
  // block 10 in state 2 branched to free block 25 leaves 25 in 3 and 10 in 1; after a commit they
  // are 2 and 0.
  if (!Allocated(result, 1)) {
    return false;
  }
  Move(block, 1);
  return true;
}

void AllocModel::Committed() {
  // 1 -> 0 and 3 -> 2: the low bit clears.
  uint8_t* p = working_.data();
  const size_t n = working_.size();
  for (size_t j = 0; j < n; ++j) {
    p[j] &= 2u;
  }
  // The counters are folded the same way as the entries, which saves a recount; the additions must
  // come before the zeroing.
  counts_[0] += counts_[1];
  counts_[2] += counts_[3];
  counts_[1] = counts_[3] = 0;
  committed_ = working_;
}

void AllocModel::Dropped() {
  working_ = committed_;
  // counts_ describes the working states only, so it is rebuilt after they are replaced.
  qtTestCountStates(working_, counts_);
}

::testing::AssertionResult AllocModel::Absorb(VolumeObject* vol) {
  const uint32_t p = vol->mapEntries;
  for (uint32_t i = 0; i < vol->mapBlocks; ++i) {
    uint8_t* data = nullptr;
    const uint32_t block = qtMapCopyBlock(vol, qtMapSelectorGet(vol, i) & 1u, i);
    // Read through the volume's cache rather than from the device image, so that the map is
    // compared as the running volume sees it.
    if (qtBufferGet(vol->cache, block, kBufferRead, 1, &data) != ERR_NONE) {
      return ::testing::AssertionFailure() << "map block " << i << " unreadable";
    }
    for (uint32_t k = 0; k < p; ++k) {
      const uint64_t j = static_cast<uint64_t>(i) * p + k;
      // The last map block can have more entries than there are blocks left.
      if (j >= working_.size()) {
        break;
      }
      const uint32_t got = qtMapEntryGet(data, k);
      const uint32_t had = working_[j];
      if (got == had) {
        continue;
      }
      // These are the moves possible inside one transaction: allocate, give back, free and undo a
      // free. 1 to 0 and 3 to 2 belong to a commit, so Committed has to be called before absorbing
      // changes made after one.
      const bool legal = (had == 0 && got == 3) || (had == 3 && got == 0) || (had == 2 && got == 1) ||
                         (had == 1 && got == 2);
      if (!legal) {
        // The buffer is released on this early return too. Moves taken over before the illegal one
        // stay in the model.
        qtBufferRelease(vol->cache, &data);
        return ::testing::AssertionFailure() << "block " << j << " moved from " << had << " to " << got;
      }
      Move(static_cast<uint32_t>(j), got);
    }
    qtBufferRelease(vol->cache, &data);
  }
  // The entries agree by now, so this chiefly compares the volume's counters with those Move has
  // kept.
  return MatchesVolume(vol);
}

::testing::AssertionResult AllocModel::MatchesVolume(VolumeObject* vol) const {
  const uint32_t p = vol->mapEntries;
  // Starts as a failure because text can then be added as differences turn up; it is returned only
  // when there were some.
  uint32_t mismatches = 0;
  ::testing::AssertionResult result = ::testing::AssertionFailure();
  for (uint32_t i = 0; i < vol->mapBlocks; ++i) {
    uint8_t* data = nullptr;
    const uint32_t block = qtMapCopyBlock(vol, qtMapSelectorGet(vol, i) & 1u, i);
    const CoreStatus st = qtBufferGet(vol->cache, block, kBufferRead, 1, &data);
    if (st != ERR_NONE) {
      return ::testing::AssertionFailure() << "map block " << i << " unreadable: " << st;
    }
    // Whole bytes first (four entries each); entries only where they differ.
    const uint8_t* model = working_.data();
    const uint64_t size = working_.size();
    for (uint32_t byte = 0; byte < p / 4; ++byte) {
      const uint64_t j0 = static_cast<uint64_t>(i) * p + 4 * byte;
      uint32_t packed = 0;
      if (j0 + 4 <= size) {
        // Packs four model states as the map stores them: 2, 0, 1, 3 become 0xD2.
        packed = model[j0] | (model[j0 + 1] << 2) | (model[j0 + 2] << 4) | (model[j0 + 3] << 6);
      } else {
        // Entries past the last block stay 0 in packed, so the map must show them as free. When j0
        // itself is past the end, the loop does not run and the whole byte must be 0.
        for (uint64_t j = j0; j < size; ++j) {
          packed |= static_cast<uint32_t>(model[j]) << (2 * (j - j0));
        }
      }
      if (data[kMapStates + byte] == packed) {
        continue;
      }
      for (uint32_t e = 0; e < 4; ++e) {
        const uint32_t k = 4 * byte + e;
        const uint64_t j = static_cast<uint64_t>(i) * p + k;
        const uint32_t want = (packed >> (2 * e)) & 3u;
        const uint32_t got = qtMapEntryGet(data, k);
        // The counter moves only on a real difference; the first eight are described, later ones
        // are just counted.
        if (got != want && mismatches++ < 8) {
          result << "block " << j << ": volume " << got << ", model " << want << "; ";
        }
      }
    }
    qtBufferRelease(vol->cache, &data);
  }
  const uint32_t free0 = qtLoad32(vol->metaroot, kMetaFreeCount);
  const uint32_t used2 = qtLoad32(vol->metaroot, kMetaUsedCount);
  // Free and used counts come from the metaroot, those of states 1 and 3 from the volume object.
  // This catches a counter that has drifted although every entry is right.
  if (free0 != counts_[0] || used2 != counts_[2] - bad_ || vol->count1 != counts_[1] ||
      vol->count3 != counts_[3]) {
    ++mismatches;
    result << "counts volume " << free0 << "/" << vol->count1 << "/" << used2 << "/" << vol->count3
           << ", model " << counts_[0] << "/" << counts_[1] << "/" << counts_[2] - bad_ << "/"
           << counts_[3];
  }
  if (mismatches == 0) {
    return ::testing::AssertionSuccess();
  }
  return result;
}

::testing::AssertionResult AllocModel::MatchesCommitted(const TestCommittedView& view) const {
  // Must come first: the loop below indexes both vectors by the model's size.
  if (view.states.size() != committed_.size()) {
    return ::testing::AssertionFailure() << "block count " << view.states.size() << " vs "
                                         << committed_.size();
  }
  uint32_t mismatches = 0;
  ::testing::AssertionResult result = ::testing::AssertionFailure();
  for (uint32_t j = 0; j < committed_.size(); ++j) {
    if (view.states[j] != committed_[j] && mismatches++ < 8) {
      result << "block " << j << ": image " << uint32_t{view.states[j]} << ", model "
             << uint32_t{committed_[j]} << "; ";
    }
  }
  if (mismatches == 0) {
    return ::testing::AssertionSuccess();
  }
  // The total includes the differences beyond the eight listed.
  return result << "(" << mismatches << " blocks differ)";
}

::testing::AssertionResult TestCommittedOf(const DevImage& image, TestCommittedView* view) {
  std::string why;
  if (!TestReadCommitted(image, view, &why)) {
    return ::testing::AssertionFailure() << why;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult TestCheckMapInvariants(const DevImage& image, const TestCommittedView& view) {
  const uint8_t* meta = view.metaroot.data();
  uint32_t counts[4];
  qtTestCountStates(view.states, counts);
  // States 1 and 3 exist only while a transaction is open, and both have the low bit set. The
  // counts tell whether there are any; the loop then finds the first for the message.
  if (counts[1] != 0 || counts[3] != 0) {
    for (uint32_t j = 0; j < view.blockCount; ++j) {
      if ((view.states[j] & 1u) != 0) {
        return ::testing::AssertionFailure() << "block " << j << " in state " << uint32_t{view.states[j]}
                                             << " on the medium";
      }
    }
  }
  const uint64_t state0 = counts[0];
  const uint64_t state2 = counts[2];
  for (uint32_t i = 0; i < view.mapBlocks; ++i) {
    // currentMapBlock looks at bit 0 alone, so a stray bit 1 would not show in the decoded states.
    if ((view.selector(i) & 2u) != 0) {
      return ::testing::AssertionFailure() << "selector of map block " << i << " has bit 1";
    }
  }
  // Entries of the last map block past N - 1 stay free.
  const uint32_t last = view.mapBlocks - 1;
  const std::vector<uint8_t> map = TestImageBlock(image, view.blockSize, view.currentMapBlock(last));
  // view.states ends at the block count, so these entries are read from the map block itself. With
  // 20000 blocks and two map blocks of 16352 entries, they are entries 3648 to 16351 of the
  // second.
  for (uint64_t j = view.blockCount; j < static_cast<uint64_t>(view.mapBlocks) * view.mapEntries; ++j) {
    if (qtMapEntryGet(map.data(), static_cast<uint32_t>(j - static_cast<uint64_t>(last) * view.mapEntries)) !=
        0) {
      return ::testing::AssertionFailure() << "entry past the end, block " << j << ", is not free";
    }
  }
  const uint32_t count0 = qtLoad32(meta, kMetaFreeCount);
  const uint32_t count2 = qtLoad32(meta, kMetaUsedCount);
  const uint32_t bad = qtLoad32(meta, kMetaBadCount);
  // The sums are formed in 64 bits so that damaged counts cannot wrap around to a matching value.
  if (count0 != state0 || static_cast<uint64_t>(count2) + bad != state2 ||
      static_cast<uint64_t>(count0) + count2 + bad != view.blockCount) {
    return ::testing::AssertionFailure() << "counts " << count0 << "/" << count2 << "/" << bad << " vs entries "
                                         << state0 << "/" << state2 << " of " << view.blockCount;
  }
  return ::testing::AssertionSuccess();
}

CoreStatus TestModelAlloc(VolumeObject* vol, AllocModel& model, uint32_t kind, uint32_t wanted,
                          uint32_t* first, uint32_t* count) {
  *count = wanted;
  // count goes in as the wanted number and comes back as the number granted, so the model is given
  // the returned value. A block the model refuses shows up as a test failure, not in the status.
  const CoreStatus st = qtBlockAlloc(vol, first, count, kind);
  if (st == ERR_NONE) {
    model.Allocated(*first, *count);
  }
  return st;
}

CoreStatus TestModelAllocRun(VolumeObject* vol, AllocModel& model, uint32_t count, uint32_t* first) {
  const CoreStatus st = qtBlockAllocRun(vol, count, first);
  // The model moves only when the core succeeded; a failed call is expected to leave the map as it
  // was.
  if (st == ERR_NONE) {
    model.Allocated(*first, count);
  }
  return st;
}

CoreStatus TestModelFree(VolumeObject* vol, AllocModel& model, uint32_t first, uint32_t count) {
  const CoreStatus st = qtBlockFree(vol, first, count);
  if (st == ERR_NONE) {
    // Needs the states as they were before the free, since they decide between 0 and 1 for each
    // block.
    model.Freed(first, count);
  }
  return st;
}

CoreStatus TestModelBranch(VolumeObject* vol, AllocModel& model, uint32_t block, uint32_t kind,
                           uint32_t* result) {
  const CoreStatus st = qtBlockBranch(vol, block, result, kind, 1);
  if (st == ERR_NONE) {
    // The result may be the block itself; Branched tells the two cases apart by comparing them.
    model.Branched(block, *result);
  }
  return st;
}
