// The image patcher: crafted damage for checker tests, found the way the
// checker finds it. Every structure is reached through the chosen metaroot
// (the slot the mount takes), the inode map and directory paths, never by a
// block number a test assumed: the current copy of a map block, the block
// of an inode through the inode map (inode 1 through the metaroot), an
// indirect block by its inode and position, a leaf entry by file block, a
// directory entry by path. Edits of the master record and of a metaroot are
// resealed unless asked not to be; the other blocks carry no checksum.
//
// The patcher reads the image directly (no core, no mount) and expects the
// structures it walks to be sound up to the point it edits; a structure it
// cannot find is a test failure. State: the image it edits and the
// committed view read when it was made (read again after a metaroot edit).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/qtdisk.h"
#include "tests/support/testdev.h"
#include "tests/support/testimage.h"

// Where a 32-bit field of the image lies.
struct PatchSpot {
  uint32_t block = 0;
  uint32_t offset = 0;
};

// A directory entry found by path: its directory, its position there, the
// spot of its header and its decoded fields.
struct PatchDirEntry {
  uint32_t directory = 0;
  uint32_t position = 0;
  PatchSpot header;
  uint8_t flags = 0;
  uint32_t runLength = 0;
  uint32_t nameBytes = 0;
  uint32_t inode = 0;
};

class TestPatcher {
 public:
  explicit TestPatcher(DevImage& image);

  const TestCommittedView& view() const { return view_; }
  uint32_t blockSize() const { return view_.blockSize; }
  uint32_t blockCount() const { return view_.blockCount; }
  // Entries of an inode or indirect block.
  uint32_t entries() const { return (view_.blockSize - 64) / 4; }

  // ---- Finding ------------------------------------------------------------
  uint32_t ChosenSlot() const { return view_.committedSlot; }
  uint32_t SlotBlock(uint32_t slot) const { return view_.slot[slot]; }
  // The current copy of map block i.
  uint32_t MapBlock(uint32_t i) const { return view_.currentMapBlock(i); }
  // The state of block in the current map.
  uint32_t State(uint32_t block) const;
  // The first block at or after from in state (a test failure when none).
  uint32_t FindState(uint32_t state, uint32_t from = 0) const;
  // The inode map's size in bytes, and entry number (0 past its end).
  uint32_t MapSize() const;
  uint32_t MapEntry(uint32_t number) const;
  // The first number at or after from whose entry is 0, inside the map.
  uint32_t UnusedNumber(uint32_t from = 5) const;
  // The block of inode or node number: inode 1 from the metaroot.
  uint32_t Block(uint32_t number) const;
  // The inode block of number, as read now.
  std::vector<uint8_t> Inode(uint32_t number) const;
  uint32_t Size(uint32_t number) const;
  uint32_t Depth(uint32_t number) const;
  // The inode-map number of the node at tree level (1: the nodes the inode
  // names, 2: the nodes below a "DBLI" block) with index among that level's
  // nodes in file order.
  uint32_t Node(uint32_t inode, uint32_t level, uint32_t index) const;
  // Where the leaf entry of file block k of inode lies, and what it holds.
  PatchSpot LeafSpot(uint32_t inode, uint32_t k) const;
  uint32_t Leaf(uint32_t inode, uint32_t k) const;
  // The directory entry path names (components separated by "\").
  PatchDirEntry Entry(const std::u16string& path) const;
  // The inode number path names ("\" is the root).
  uint32_t InodeOf(const std::u16string& path) const;
  // Where byte offset of inode's data lies.
  PatchSpot DataSpot(uint32_t inode, uint32_t offset) const;

  // ---- Editing ------------------------------------------------------------
  // The master record, resealed unless reseal is false.
  void EditMaster(const std::function<void(MasterRecord&)>& fn, bool reseal = true);
  // The metaroot of slot, resealed (the view is read again afterwards).
  void EditMetaroot(uint32_t slot, const std::function<void(uint8_t* image)>& fn);
  // Raw bytes of a block (no seal; the view is read again when it is a slot).
  void EditBlock(uint32_t block, const std::function<void(uint8_t* data)>& fn);
  // The state of block in the current map copy.
  void SetState(uint32_t block, uint32_t state);
  void SetMapEntry(uint32_t number, uint32_t value);
  void Store32(PatchSpot spot, uint32_t value);
  void Store16(PatchSpot spot, uint16_t value);
  void Store8(PatchSpot spot, uint8_t value);
  uint32_t Load32(PatchSpot spot) const;
  // Header field at offset of inode number's block.
  void SetInodeField32(uint32_t number, uint32_t offset, uint32_t value);
  void SetInodeField16(uint32_t number, uint32_t offset, uint16_t value);
  // Entry index of inode number's own block, or of the node number's block.
  void SetEntry(uint32_t number, uint32_t index, uint32_t value);
  // Appends an entry in use with kind flags, inode and name to directory
  // dirInode (its size grows by the entry; the directory must stay inline).
  void AppendEntry(uint32_t dirInode, uint8_t kindFlags, uint32_t inode, const std::u16string& name);

 private:
  void Refresh();
  std::vector<uint8_t> Read(uint32_t block) const;
  std::vector<uint8_t> ReadData(uint32_t inode) const;

  DevImage& image_;
  TestCommittedView view_;
};
