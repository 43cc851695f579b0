// The committed-state guard.
#include "tests/support/testguard.h"

#include <gtest/gtest.h>

#include <sstream>

// Keeps one byte per block for membership in the committed state and looks up the blocks of each
// checked write there. The hook captures this, so the device must outlive the guard, and the
// destructor takes the hook off again. The set is a snapshot, so Arm has to run again after a
// commit. Check reports a hit as a test failure but still returns ERR_NONE.
CommittedGuard::CommittedGuard(TestDevice& dev) : dev_(dev) {
  dev_.setWriteHook([this](const DevLogEntry& entry, std::span<const uint8_t>) { return Check(entry); });
}

CommittedGuard::~CommittedGuard() {
  dev_.setWriteHook({});
}

void CommittedGuard::Arm() {
  std::string why;
  TestCommittedView view;
  if (!TestReadCommitted(dev_.durableImage(), &view, &why)) {
    ADD_FAILURE() << "committed-state guard: " << why;
    armed_ = false;
    return;
  }
  Arm(view);
}

void CommittedGuard::Arm(const TestCommittedView& view) {
  const uint32_t n = view.blockCount;
  std::vector<uint8_t> set(n, 0);
  const uint8_t* states = view.states.data();
  uint8_t* out = set.data();
  for (uint32_t j = 0; j < n; ++j) {
    out[j] = states[j] == 2 ? 1 : 0;
  }
  // A transaction writes the other slot and the other copy of a map block.
  set[view.slot[view.committedSlot ^ 1u]] = 0;
  // A fresh image marks both copies as state 2, so the spare one is taken out here: with copies
  // starting at 1 and 4 and selector 0, map block 1 clears block 5.
  for (uint32_t i = 0; i < view.mapBlocks; ++i) {
    const uint32_t other = view.mapStart((view.selector(i) & 1u) ^ 1u) + i;
    if (other < n) {
      set[other] = 0;
    }
  }
  set[0] = 1;
  set[view.slot[view.committedSlot]] = 1;
  for (uint32_t i = 0; i < view.mapBlocks; ++i) {
    const uint32_t current = view.currentMapBlock(i);
    if (current < n) {
      set[current] = 1;
    }
  }
  view_ = view;
  committed_ = std::move(set);
  armed_ = true;
}

void CommittedGuard::Disarm() {
  armed_ = false;
}

bool CommittedGuard::IsCommitted(uint32_t block) const {
  return armed_ && block < committed_.size() && committed_[block] != 0;
}

CoreStatus CommittedGuard::Check(const DevLogEntry& entry) {
  if (!armed_ || entry.raw) {
    return ERR_NONE;
  }
  ++checked_;
  const uint64_t b = view_.blockSize;
  const uint64_t first = entry.offset() / b;
  // Rounds up to take in a partly covered last block: with 4096-byte blocks, 4096 bytes at offset
  // 6144 give first 1 and end 3.
  const uint64_t end = (entry.offset() + entry.bytes() + b - 1) / b;
  for (uint64_t j = first; j < end; ++j) {
    if (j < committed_.size() && committed_[j] != 0) {
      std::ostringstream text;
      text << "write " << entry.ordinal << " of blocks " << first << ".." << end - 1
           << " targets committed block " << j << " (sequence " << view_.sequence << ")";
      messages_.push_back(text.str());
      ++violations_;
      ADD_FAILURE() << "committed-state guard: " << text.str();
      // One violation per write, however many committed blocks it covers.
      break;
    }
  }
  return ERR_NONE;
}
