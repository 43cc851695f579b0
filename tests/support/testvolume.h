// A volume for core tests: a TestDevice holding a fresh image, the core's
// volume object opened and mounted on it, and the small steps tests repeat
// (commit with the held-buffer check, remount, a block written through the
// cache with a recognisable pattern).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/qtstatus.h"
#include "tests/support/testdev.h"
#include "tests/support/testimage.h"
#include "tests/support/testos.h"

struct VolumeObject;

class TestVolume {
 public:
  TestVolume() = default;
  ~TestVolume();
  TestVolume(const TestVolume&) = delete;
  TestVolume& operator=(const TestVolume&) = delete;

  // A fresh volume of blockCount blocks of blockSize bytes on a new device.
  void Format(uint32_t blockSize, uint32_t blockCount);
  // A device holding image (512-byte units), for replays and crafted images.
  void UseImage(const DevImage& image);
  CoreStatus Open();
  CoreStatus Mount();
  CoreStatus OpenAndMount();
  CoreStatus Unmount();
  CoreStatus Remount();
  // Closes the volume (when open) and checks that it closed.
  void Close();
  // An explicit commit; afterwards no buffer may be held.
  CoreStatus Commit();

  TestDevice& dev() { return *dev_; }
  VolumeObject* vol() { return vol_; }
  const TestImageLayout& layout() const { return layout_; }
  uint32_t sequence() const;

 private:
  std::unique_ptr<TestDevice> dev_;
  TestImageLayout layout_;
  VolumeObject* vol_ = nullptr;
};

// The bytes a test writes into block under tag: any tag gives a distinct,
// recognisable block.
std::vector<uint8_t> TestPattern(uint32_t blockSize, uint32_t block, uint32_t tag);
// Writes the pattern into block through the cache (got for writing without
// a read, filled, released).
CoreStatus TestWriteBlock(VolumeObject* vol, uint32_t block, uint32_t tag);
// Reads block through the cache into out.
CoreStatus TestReadBlock(VolumeObject* vol, uint32_t block, std::vector<uint8_t>* out);
// Buffers the cache holds now.
uint32_t TestHeldBuffers(VolumeObject* vol);

// The QT_SOAK factor of the long settings of seeded tests: n > 1 from the
// environment, else 1.
uint32_t TestSoakFactor();

// Runs op under every pair of one failed semaphore acquisition and one failed
// mutex acquisition, the console build's lock objects (each buffer get takes
// a unit and the cache's mutex). A fault-free run first counts the
// acquisitions op makes; then for every k in [0, units] and m in [0, mutexes]
// (0: none fails) reset() restores the starting state, the k-th unit and the
// m-th mutex acquisition from there are made to fail once, op runs and
// check(status) judges the outcome (k and m are in the trace).
void TestEachLockFailurePair(const std::function<void()>& reset, const std::function<CoreStatus()>& op,
                             const std::function<void(CoreStatus)>& check);

// The core fixture: the test OS port reset around every test, and one
// TestVolume.
class VolumeTest : public TestOsTest {
 protected:
  void TearDown() override;
  TestVolume tv_;
};
