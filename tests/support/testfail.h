// Fail points for core tests: while an instance lives, the core's fail-point
// hook (core/qtfail.h) counts every call of each fail point and can make the
// k-th call from the last arming fail once, either of one point or of any.
// "Every step" of an operation is reached by counting its calls in a
// fault-free run and then failing call k for each k in turn.
#pragma once

#include <cstdint>

#include "core/qtfail.h"
#include "core/qtstatus.h"

class TestFailPoints {
 public:
  // Installs the hook (one instance at a time); nothing is armed.
  TestFailPoints();
  // Removes the hook.
  ~TestFailPoints();
  TestFailPoints(const TestFailPoints&) = delete;
  TestFailPoints& operator=(const TestFailPoints&) = delete;

  // Restarts every count at 0 and disarms.
  void Reset();
  // The k-th call (1 = the next) of any fail point fails with the point's
  // usual status (below); k = 0 disarms.
  void FailAt(uint32_t k);
  // The k-th call of point fails with status.
  void FailAt(QtFailPoint point, uint32_t k, CoreStatus status);
  // Nothing fails from now on; the counts go on and fired() stays.
  void Disarm() { remaining_ = 0; }

  // Calls since the last Reset, of one point and of all.
  uint32_t calls(QtFailPoint point) const { return calls_[point]; }
  uint32_t calls() const { return total_; }
  // Whether the armed failure fired, and where.
  bool fired() const { return fired_; }
  QtFailPoint firedPoint() const { return firedPoint_; }

  // The status a failure at point reports by default: 13 for allocations and
  // branches, 45 (device read) for buffer gets and map operations, 4 for a
  // re-key.
  static CoreStatus DefaultStatus(QtFailPoint point);

 private:
  static CoreStatus Hook(QtFailPoint point);
  CoreStatus Call(QtFailPoint point);

  uint32_t calls_[kFailPointCount] = {};
  uint32_t total_ = 0;
  bool anyPoint_ = true;
  QtFailPoint point_ = kFailBlockAlloc;
  uint32_t remaining_ = 0;  // calls to let pass before the failure; 0 disarmed
  CoreStatus status_ = ERR_NONE;
  bool fired_ = false;
  QtFailPoint firedPoint_ = kFailBlockAlloc;
};
