// A volume for core tests: a TestDevice holding a fresh image, the core's
// volume object opened and mounted on it, and the small steps tests repeat
// (commit with the held-buffer check, remount, a block written through the
// cache with a recognisable pattern).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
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

// The core fixture: the test OS port reset around every test, and one
// TestVolume.
class VolumeTest : public TestOsTest {
 protected:
  void TearDown() override;
  TestVolume tv_;
};
