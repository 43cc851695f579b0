// The checker run in-process on a medium, for every test that asks what
// qntcheck says about an image: the crash harnesses on every cut image, the
// corpus's fault rows, the fuzz target and the agreement tests. The run goes
// through the checker's own CheckVolume over a TestDevice holding a copy of
// the image, so the device sees every transfer; its output is what the test
// OS port captured during the run.
//
// State: none; each run makes its own device. Console core only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/qtstatus.h"
#include "tests/support/testdev.h"
#include "tools/check/qtchkrun.h"

struct VolumeObject;

struct TestCheckArgs {
  // Quiet, no progress, no title: the output is the passes, summary and
  // closing lines (and the core's banner on the process's first open).
  CheckSwitches switches = {0, 0, 1, 0, 0, 0};
  // Called on the device before the open, and once the volume is mounted
  // (when the mount succeeded), to arm faults.
  std::function<void(TestDevice& dev)> beforeMount;
  std::function<void(TestDevice& dev, VolumeObject* vol)> afterMount;
};

struct TestCheckOutcome {
  CoreStatus status = ERR_NONE;
  std::string out;                // everything printed during the run
  uint32_t deviceWrites = 0;      // write calls the device saw
  bool unchanged = false;         // the medium is byte-identical afterwards
  int64_t allocationsLeft = 0;    // allocations the run did not free
  std::vector<uint32_t> lost;     // verbose lines: allocated but not in use
  std::vector<uint32_t> missing;  // verbose lines: in use but not allocated
};

// Sample volumes filled through the core's entry points on a mounted
// volume (B = 512): kTree holds \A\B\s (100 bytes, inline), \f1 (1,500
// bytes, depth 1), \f2 (57,856 bytes, depth 2) and the label VOL; kDeep one
// file \big of 12,545 blocks (depth 3, wants 16384 blocks). Committed.
enum class TestSample { kTree, kDeep };
CoreStatus TestFillSample(VolumeObject* vol, TestSample sample);

// Checks image in-process; the output the test port captured is cleared
// first. With switches.verbose the lost and missing blocks are read from the
// verbose lines.
TestCheckOutcome TestRunChecker(const DevImage& image, const TestCheckArgs& args = {});

// The lines of the error summary in out ("Errors Detected:" up to the
// closing lines), empty when there is none.
std::vector<std::string> TestSummaryLines(const std::string& out);

// The volume report in out adds up: bytes in files, in directories, of
// overhead and available make the bytes in the volume, and the blocks
// available times the block size are the bytes available.
::testing::AssertionResult TestReportAddsUp(const std::string& out);

// A verbose in-process check of image ends with status, prints no summary
// line but "Stranded Index blocks.", "Lost Block(s) found in allocation
// map." and a torn slot's "Invalid Meta Root Encountered.", reports exactly
// lost (ascending) as allocated but not in use and nothing as missing,
// writes nothing and leaves the image as it was: what the crash workloads,
// whose blocks and files nothing names, leave behind.
::testing::AssertionResult TestCheckerFindsOnlyUnnamed(const DevImage& image, CoreStatus status,
                                                       const std::vector<uint32_t>& lost);

// A line for a report: the status and the summary lines of a quiet check.
std::string TestDescribeCheck(const DevImage& image);

// What the checker must say about a volume the core made, whatever was cut:
// exit 0, no summary or only "Invalid Meta Root Encountered." (or "Unable
// to read Meta Root."), a report that adds up, no device write, the image
// unchanged and nothing left allocated.
::testing::AssertionResult TestCheckerFindsNothing(const DevImage& image);
