// The white-box tree walker: reads the inode map and every inode tree of a
// volume straight from its blocks (from a raw image for the committed state,
// or through a mounted volume's cache for the working state) without the
// core's tree code, and checks what each must keep:
// - the map: inode 1 with "INOD", flags 0x40 (or 0x140) inline and 0x41 at
//   depth 1, a size that is a multiple of 4 (of B at depth 1) and at most L1,
//   entry 0 "INDX";
// - each inode: "INOD", its own number, word 12 zero, no unknown flag, a
//   size of at most L3 whose depth is the depth bits, a link (the map
//   excepted), a directory size that is a multiple of 16;
// - each tree: the entries in use are a prefix whose length follows from the
//   size (every node full but the last on the path to the last block), the
//   rest 0xFFFFFFFF; "INDI" below the inode at depth 2 and below "DBLI" at
//   depth 3, each node with its own number and 14 zero reserved words; a
//   file of s > B - 64 bytes has exactly ceil(s / B) data blocks;
// - the volume: every block reached (fixed blocks, map blocks, inodes, nodes,
//   data) is reached once, below N and not fixed, and every nonzero map entry
//   from 5 up names an inode or a node something reaches.
// The limits come from the block size alone, independently of the core.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "tests/support/testimage.h"

struct VolumeObject;

// The limits of a block size: entries per inode or node, the inline
// capacity and the three size limits.
struct TreeLimits {
  uint32_t blockSize = 0;
  uint32_t entries = 0;
  uint32_t inlineCapacity = 0;
  uint32_t limit1 = 0;
  uint32_t limit2 = 0;
  uint32_t limit3 = 0;
  explicit TreeLimits(uint32_t b = 512);
  uint32_t DepthFor(uint32_t size) const;
  // Data blocks of a file of size bytes (none inline).
  uint32_t DataBlocks(uint32_t size) const;
};

struct TreeFile {
  uint32_t number = 0;
  uint32_t inodeBlock = 0;
  uint32_t size = 0;
  uint32_t depth = 0;
  uint16_t flags = 0;
  uint16_t links = 0;
  std::vector<uint32_t> data;        // data blocks, in file order
  std::vector<uint32_t> nodes;       // "INDI" and "DBLI" numbers
  std::vector<uint32_t> nodeBlocks;  // their blocks, in the same order
  uint32_t indi = 0;
  uint32_t dbli = 0;
};

struct TreeVolume {
  std::vector<uint32_t> map;        // every entry of the inode map
  std::vector<uint32_t> mapBlocks;  // the map's inode block, then its data blocks
  std::map<uint32_t, TreeFile> files;  // every inode the map holds, by number
  std::vector<uint8_t> reached;     // per block: 1 when reached (fixed blocks too)
};

// Reads block into out (B bytes); false when it cannot be read.
using TreeBlockReader = std::function<bool(uint32_t block, std::vector<uint8_t>* out)>;

class TreeWalker {
 public:
  // blockCount blocks, the fixed blocks (block 0, both slots, both map
  // copies), the map's inode block (metaroot word 8) and a reader.
  TreeWalker(uint32_t blockSize, uint32_t blockCount, std::vector<uint32_t> fixed, uint32_t imapBlock,
             TreeBlockReader read);
  // The committed state of an image.
  static TreeWalker OfImage(const DevImage& image, const TestCommittedView& view);
  // The working state of a mounted volume, read through its cache (with no
  // fail point armed).
  static TreeWalker OfVolume(VolumeObject* vol);

  const TreeLimits& limits() const { return limits_; }
  // Walks the map and every inode it holds, checking everything above.
  ::testing::AssertionResult Walk(TreeVolume* out);

 private:
  ::testing::AssertionResult LoadMap(TreeVolume* out);
  ::testing::AssertionResult WalkFile(TreeVolume* v, uint32_t number);
  ::testing::AssertionResult WalkEntries(TreeVolume* v, TreeFile* f, const std::vector<uint8_t>& block,
                                         uint64_t blocksBelow, uint32_t levels);
  ::testing::AssertionResult Reach(TreeVolume* v, uint32_t block, const char* what, uint32_t owner);
  bool Read(uint32_t block, std::vector<uint8_t>* out) const { return read_(block, out); }

  TreeLimits limits_;
  uint32_t blockCount_;
  std::vector<uint32_t> fixed_;
  uint32_t imapBlock_;
  TreeBlockReader read_;
};

// Everything the committed state of image must show after a commit: the
// walk, the map invariants (TestCheckMapInvariants), and exactly the reached
// blocks in state 2 (no block leaked, none owned twice).
::testing::AssertionResult TestCheckCommittedTrees(const DevImage& image, TreeVolume* out = nullptr);
// The same with the committed state of image already read.
::testing::AssertionResult TestCheckCommittedTrees(const DevImage& image, const TestCommittedView& view,
                                                   TreeVolume* out = nullptr);

// Everything the working state of a mounted volume must show between
// operations: the walk, and exactly the reached blocks in state 2 or 3
// (nothing allocated is lost, nothing dropped without being freed).
::testing::AssertionResult TestCheckWorkingTrees(VolumeObject* vol, TreeVolume* out = nullptr);

// Reads block of a mounted volume's working state: through the cache when
// it holds the block, else from the medium without filling the cache.
bool TestReadWorking(VolumeObject* vol, uint32_t block, std::vector<uint8_t>* out);

// The state of every block in the working map of a mounted volume, and of
// one block.
std::vector<uint8_t> TestWorkingStates(VolumeObject* vol);
uint32_t TestBlockState(VolumeObject* vol, uint32_t block);

// The block the inode map names for number now (0 when it names none).
uint32_t TestMapEntry(VolumeObject* vol, uint32_t number);
