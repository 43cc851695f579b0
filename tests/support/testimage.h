// Test images: a builder that writes a fresh volume as a clean device holds
// it after a format (built with the core's own encoders, in the formatter's
// order of clock readings and writes), and a reader that decodes the
// committed state of an image (master, the newer valid metaroot, the state
// of every block from the current map copies) without mounting it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/qtdisk.h"
#include "core/qtstatus.h"
#include "tests/support/testdev.h"

// Where a fresh clean-device volume keeps its fixed blocks.
struct TestImageLayout {
  uint32_t blockSize = 0;
  uint32_t blockCount = 0;
  uint32_t mapBlocks = 0;   // M
  uint32_t mapEntries = 0;  // P
  uint32_t mapStart[2] = {};
  uint32_t slot[2] = {};
  uint32_t imapBlock = 0;
  uint32_t rootBlock = 0;
  uint32_t usedBlocks = 0;  // blocks 0 .. usedBlocks-1 are in use
  uint64_t formatTime = 0;
};

// Receives each block of a built image: its number and B bytes.
using TestBlockSink = std::function<void(uint32_t block, std::span<const uint8_t> data)>;

// Builds a fresh volume of blockCount blocks of blockSize bytes and hands
// every written block to sink in the formatter's write order (block 0 zeroed,
// root, inode map, map copy 0, copy 1, slot 0, slot 1, master). The format
// time and the inode times come from the OS clock in the formatter's order.
// Returns 0 or the geometry's 34.
CoreStatus TestImageBuild(uint32_t blockSize, uint32_t blockCount, const TestBlockSink& sink,
                          TestImageLayout* layout);

// Builds the volume onto dev (directly, not logged). dev must hold
// blockCount x blockSize bytes.
CoreStatus TestImageFormat(TestDevice& dev, uint32_t blockSize, uint32_t blockCount,
                           TestImageLayout* layout = nullptr);

// A blank device of 512-byte units just large enough for the volume, with
// the volume built on it.
std::unique_ptr<TestDevice> TestImageDevice(uint32_t blockSize, uint32_t blockCount,
                                            TestImageLayout* layout = nullptr);

// The committed state of an image, decoded directly.
struct TestCommittedView {
  uint32_t blockSize = 0;
  uint32_t blockCount = 0;
  uint32_t mapBlocks = 0;
  uint32_t mapEntries = 0;
  uint32_t slot[2] = {};
  uint32_t committedSlot = 0;
  uint32_t sequence = 0;
  std::vector<uint8_t> metaroot;  // the committed metaroot block
  std::vector<uint8_t> states;    // per block, from the current copies
  uint32_t mapStart(uint32_t copy) const;
  uint32_t selector(uint32_t i) const;
  // The block of the current copy of map block i.
  uint32_t currentMapBlock(uint32_t i) const;
};

// Decodes the committed state of image. false (with why) when block 0 or
// both slots are unusable.
bool TestReadCommitted(const DevImage& image, TestCommittedView* view, std::string* why);

// The states (0..3) of the first entries entries of an allocation map's
// state bytes (four entries a byte, low bits first) into out.
void TestDecodeStates(const uint8_t* map, uint64_t entries, uint8_t* out);

// Reads block (B bytes) of an image.
std::vector<uint8_t> TestImageBlock(const DevImage& image, uint32_t blockSize, uint32_t block);

// Crafting images: each edit reads the structure from image, hands it to fn
// and writes it back, resealed where the structure carries a checksum.
// Rewrites the master record in block 0 (resealed).
void TestEditMaster(DevImage& image, const std::function<void(MasterRecord&)>& fn);
// Rewrites the metaroot in block (B bytes) through a working image of
// kMetarootImageSize bytes (resealed).
void TestEditMetaroot(DevImage& image, uint32_t blockSize, uint32_t block,
                      const std::function<void(uint8_t* metaroot)>& fn);
// Rewrites the raw bytes of block (no seal).
void TestEditBlock(DevImage& image, uint32_t blockSize, uint32_t block,
                   const std::function<void(uint8_t* data)>& fn);
