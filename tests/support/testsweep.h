// Every failing step of an operation: it runs once fault-free on a prepared
// volume to count the fail-point calls it makes (core/qtfail.h), then once
// per call k on a fresh preparation with call k failing, under the
// committed-state guard. An outcome that left the volume in its error state
// must be a failure and must commit nothing; every other outcome is judged
// by the caller and then committed, and the committed state must hold exactly
// the blocks its trees reach, none of them written over.
#pragma once

#include <cstdint>
#include <functional>

#include "core/qtstatus.h"

class TestFailPoints;
class TestVolume;
struct VolumeObject;

struct TestSweepSteps {
  // Mounts a volume in the starting state (test assertions).
  std::function<void(TestVolume&)> prepare;
  // The operation; the fault-free run must return 0.
  std::function<CoreStatus(VolumeObject*)> operate;
  // Judges an outcome outside the error state, the fail point disarmed.
  std::function<void(TestVolume&, CoreStatus, const TestFailPoints&)> check;
};

// Runs the sweep; returns the number of calls swept (0 after a fatal failure).
uint32_t TestEachFailingCall(const TestSweepSteps& steps);
