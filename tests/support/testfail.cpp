// Fail points for core tests.
#include "tests/support/testfail.h"

#include <gtest/gtest.h>

namespace {

// The hook receives only the fail point, so the static Hook finds its instance through this
// pointer. The constructor sets pointer and hook together, and the destructor clears both.
TestFailPoints* gActive = nullptr;

}  // namespace

TestFailPoints::TestFailPoints() {
  EXPECT_EQ(gActive, nullptr) << "two fail-point fixtures at once";
  gActive = this;
  qtFailHook = &TestFailPoints::Hook;
}

TestFailPoints::~TestFailPoints() {
  qtFailHook = nullptr;
  gActive = nullptr;
}

void TestFailPoints::Reset() {
  for (uint32_t& c : calls_) {
    c = 0;
  }
  total_ = 0;
  FailAt(0);
}

void TestFailPoints::FailAt(uint32_t k) {
  anyPoint_ = true;
  remaining_ = k;
  // Not used while any point may fail: Call then reports DefaultStatus of the point that was hit.
  status_ = ERR_NONE;
  fired_ = false;
}

void TestFailPoints::FailAt(QtFailPoint point, uint32_t k, CoreStatus status) {
  anyPoint_ = false;
  point_ = point;
  remaining_ = k;
  status_ = status;
  fired_ = false;
}

CoreStatus TestFailPoints::DefaultStatus(QtFailPoint point) {
  switch (point) {
    case kFailBlockAlloc:
    case kFailBlockBranch:
    case kFailImapBranch:
    case kFailImapAlloc:
      return ERR_DISK_FULL;
    case kFailBufferRebind:
      return ERR_NO_MEMORY;
    default:
      return ERR_DEVICE_READ;
  }
}

CoreStatus TestFailPoints::Hook(QtFailPoint point) {
  return gActive != nullptr ? gActive->Call(point) : ERR_NONE;
}

CoreStatus TestFailPoints::Call(QtFailPoint point) {
  ++calls_[point];
  ++total_;
  // Calls of another point are counted but do not use up the countdown.
  if (remaining_ == 0 || (!anyPoint_ && point != point_)) {
    return ERR_NONE;
  }
  // With k = 3, two matching calls lower this to 2 and 1 and pass; the third reaches 0 and fails.
  // It then stays 0, so the failure fires once.
  if (--remaining_ != 0) {
    return ERR_NONE;
  }
  fired_ = true;
  firedPoint_ = point;
  return anyPoint_ ? DefaultStatus(point) : status_;
}
