// The committed-state guard: a write hook on a TestDevice that fails the test
// the moment a write that is not marked raw targets a block of the committed
// state. The set is taken from the device's durable image when the guard is
// armed (after a mount and after every commit, i.e. at each transaction
// start): block 0, the committed metaroot slot, the current copy of every
// map block, and every other block in state 2 of the committed map. The
// other slot and the other copy of each map block are the places a
// transaction may write, so they stay outside the set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/testdev.h"
#include "tests/support/testimage.h"

class CommittedGuard {
 public:
  // Installs the hook on dev; the guard starts disarmed.
  explicit CommittedGuard(TestDevice& dev);
  ~CommittedGuard();
  CommittedGuard(const CommittedGuard&) = delete;
  CommittedGuard& operator=(const CommittedGuard&) = delete;

  // Takes the committed set from the durable image. Fails the test when the
  // image has no committed state.
  void Arm();
  // The same from a view of the durable image the caller already holds.
  void Arm(const TestCommittedView& view);
  void Disarm();
  bool armed() const { return armed_; }

  bool IsCommitted(uint32_t block) const;
  uint32_t violations() const { return violations_; }
  uint32_t writesChecked() const { return checked_; }
  const std::vector<std::string>& messages() const { return messages_; }
  const TestCommittedView& view() const { return view_; }

 private:
  CoreStatus Check(const DevLogEntry& entry);

  TestDevice& dev_;
  bool armed_ = false;
  TestCommittedView view_;
  std::vector<uint8_t> committed_;
  uint32_t violations_ = 0;
  uint32_t checked_ = 0;
  std::vector<std::string> messages_;
};
