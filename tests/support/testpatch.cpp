// The image patcher (see testpatch.h).
#include "tests/support/testpatch.h"

#include <gtest/gtest.h>

#include "core/qtdir.h"
#include "core/qtinodcm.h"
#include "core/qtname.h"

namespace {

std::vector<std::u16string> PatchComponents(const std::u16string& path) {
  std::vector<std::u16string> out;
  std::u16string part;
  for (char16_t c : path) {
    if (c == u'\\') {
      if (!part.empty()) {
        out.push_back(part);
      }
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty()) {
    out.push_back(part);
  }
  return out;
}

// For failure messages only: units outside ASCII become '?', so different names can look the same.
std::string PatchNarrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return out;
}

}  // namespace

TestPatcher::TestPatcher(DevImage& image) : image_(image) {
  std::string why;
  EXPECT_TRUE(TestReadCommitted(image_, &view_, &why)) << why;
}

void TestPatcher::Refresh() {
  TestCommittedView view;
  std::string why;
  // Read into a local first: when a patch has left no readable committed state, the old view
  // stays, and its block size and slots still serve further edits.
  if (TestReadCommitted(image_, &view, &why)) {
    view_ = std::move(view);
  }
}

std::vector<uint8_t> TestPatcher::Read(uint32_t block) const {
  EXPECT_LT(block, view_.blockCount) << "the patcher was led outside the volume";
  // An out-of-range number fails the test but reads block 0 instead, so callers still get a full
  // block.
  return TestImageBlock(image_, view_.blockSize, block < view_.blockCount ? block : 0);
}

uint32_t TestPatcher::State(uint32_t block) const {
  const uint32_t p = view_.mapEntries;
  // With 1000 entries per map block, block 2500 is entry 500 of map block 2. The value comes from
  // the image, not from view_.states.
  return qtMapEntryGet(Read(MapBlock(block / p)).data(), block % p);
}

uint32_t TestPatcher::FindState(uint32_t state, uint32_t from) const {
  for (uint32_t b = from; b < view_.blockCount; ++b) {
    if (State(b) == state) {
      return b;
    }
  }
  // The 0 returned after this failure is not a match.
  ADD_FAILURE() << "no block in state " << state << " from " << from;
  return 0;
}

// In bytes. Inode 1's data is the inode map, with 4 bytes for each number.
uint32_t TestPatcher::MapSize() const { return qtLoad32(Inode(1).data(), kInodeSize); }

uint32_t TestPatcher::MapEntry(uint32_t number) const {
  // The sum is done in 64 bits so that a huge number cannot wrap past the test. With a size of
  // 400, number 99 ends exactly at 400 and is read, while 100 gives 0, the same as an unused
  // number.
  if (uint64_t{number} * 4 + 4 > MapSize()) {
    return 0;
  }
  return Load32(DataSpot(1, 4 * number));
}

uint32_t TestPatcher::UnusedNumber(uint32_t from) const {
  const uint32_t count = MapSize() / 4;
  for (uint32_t n = from; n < count; ++n) {
    if (MapEntry(n) == 0) {
      return n;
    }
  }
  ADD_FAILURE() << "no unused inode-map number from " << from;
  return 0;
}

uint32_t TestPatcher::Block(uint32_t number) const {
  // Inode 1 is located through the metaroot because MapEntry itself reads inode 1's data; looking
  // it up in the map would recurse without end.
  return number == 1 ? qtLoad32(view_.metaroot.data(), kMetaImapBlock) : MapEntry(number);
}

std::vector<uint8_t> TestPatcher::Inode(uint32_t number) const {
  std::vector<uint8_t> block = Read(Block(number));
  // A wrong signature fails the test, but the block is still returned.
  EXPECT_EQ(qtLoad32(block.data(), kInodeSignature), kSigInod) << "inode " << number;
  return block;
}

uint32_t TestPatcher::Size(uint32_t number) const { return qtLoad32(Inode(number).data(), kInodeSize); }

uint32_t TestPatcher::Depth(uint32_t number) const {
  return qtLoad16(Inode(number).data(), kInodeFlags) & kInodeDepthMask;
}

uint32_t TestPatcher::Node(uint32_t inode, uint32_t level, uint32_t index) const {
  const uint32_t e = entries();
  const std::vector<uint8_t> block = Inode(inode);
  if (level == 1) {
    return qtLoad32(block.data(), kInodeHeaderBytes + 4 * index);
  }
  // Level 2 takes two steps: index / e picks an entry in the inode, and index % e an entry in the
  // block it leads to. With e = 10, index 23 is entry 3 under top entry 2. Entries are inode
  // numbers, so Block turns them into block numbers.
  const uint32_t dbli = qtLoad32(block.data(), kInodeHeaderBytes + 4 * (index / e));
  return qtLoad32(Read(Block(dbli)).data(), kInodeHeaderBytes + 4 * (index % e));
}

PatchSpot TestPatcher::LeafSpot(uint32_t inode, uint32_t k) const {
  const uint32_t e = entries();
  // The depth tells how many levels of entries lie above the data. At depth 3 with e = 10, leaf
  // 234 is slot 4 of node 23, which Node finds as entry 3 under top entry 2.
  switch (Depth(inode)) {
    case 1:
      return {Block(inode), kInodeHeaderBytes + 4 * k};
    case 2:
      return {Block(Node(inode, 1, k / e)), kInodeHeaderBytes + 4 * (k % e)};
    case 3:
      return {Block(Node(inode, 2, k / e)), kInodeHeaderBytes + 4 * (k % e)};
    default:
      ADD_FAILURE() << "inode " << inode << " has no leaf entries";
      return {};
  }
}

uint32_t TestPatcher::Leaf(uint32_t inode, uint32_t k) const { return Load32(LeafSpot(inode, k)); }

PatchSpot TestPatcher::DataSpot(uint32_t inode, uint32_t offset) const {
  const uint32_t b = view_.blockSize;
  // At depth 0 the data sits in the inode's own block after the header. Otherwise, with 4096-byte
  // blocks, offset 5000 is byte 904 of leaf 1.
  if (Depth(inode) == 0) {
    return {Block(inode), kInodeHeaderBytes + offset};
  }
  return {Leaf(inode, offset / b), offset % b};
}

std::vector<uint8_t> TestPatcher::ReadData(uint32_t inode) const {
  const uint32_t size = Size(inode);
  std::vector<uint8_t> data;
  for (uint32_t at = 0; at < size;) {
    const PatchSpot spot = DataSpot(inode, at);
    const std::vector<uint8_t> block = Read(spot.block);
    // Stops at the end of the data or of the current block, whichever comes first. For inline data
    // the spot starts after the header, so the block holds that much less.
    const uint32_t n = std::min<uint32_t>(size - at, view_.blockSize - spot.offset);
    data.insert(data.end(), block.begin() + spot.offset, block.begin() + spot.offset + n);
    at += n;
  }
  return data;
}

PatchDirEntry TestPatcher::Entry(const std::u16string& path) const {
  const std::vector<std::u16string> parts = PatchComponents(path);
  PatchDirEntry found;
  // Inode 2 is the root directory, where the walk begins. Names are compared unit by unit, so case
  // matters.
  uint32_t dir = 2;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::vector<uint8_t> data = ReadData(dir);
    bool matched = false;
    for (uint32_t pos = 0; pos + kDirSlotBytes <= data.size() && !matched;) {
      DirEntryInfo info{};
      qtDirEntryDecode(data.data(), pos, &info);
      // A run shorter than one slot could leave pos where it is and loop forever, so the walk
      // stops. The result is then the last component that did match.
      if (info.runLength < kDirSlotBytes || pos + info.runLength > data.size()) {
        ADD_FAILURE() << "a damaged run in directory " << dir;
        return found;
      }
      std::u16string name;
      for (uint32_t u = 0; (info.flags & kDirInUse) != 0 && u < info.nameLength / 2u; ++u) {
        // The run's first slot holds the entry's fields, and the name begins in the second. Unit
        // kDirUnitsPerSlot is therefore the first unit of the third slot.
        const uint32_t at = pos + kDirSlotBytes * (1 + u / kDirUnitsPerSlot) + kDirNameUnits + 2 * (u % kDirUnitsPerSlot);
        name.push_back(static_cast<char16_t>(qtLoad16(data.data(), at)));
      }
      if ((info.flags & kDirInUse) != 0 && name == parts[i]) {
        matched = true;
        // Filled in before dir moves on to the child, since both the directory number and the spot
        // refer to the parent.
        found = PatchDirEntry{dir, pos, DataSpot(dir, pos), info.flags, info.runLength, info.nameLength, info.inode};
        dir = info.inode;
      }
      pos += info.runLength;
    }
    if (!matched) {
      ADD_FAILURE() << "no entry " << PatchNarrow(path);
      return PatchDirEntry{};
    }
  }
  return found;
}

uint32_t TestPatcher::InodeOf(const std::u16string& path) const {
  // The root has no entry of its own, so it is answered here without calling Entry.
  return PatchComponents(path).empty() ? 2 : Entry(path).inode;
}

void TestPatcher::EditMaster(const std::function<void(MasterRecord&)>& fn, bool reseal) {
  EditBlock(0, [&](uint8_t* data) {
    const uint32_t checksum = qtLoad32(data, kMasterChecksum);
    MasterRecord master{};
    master.block0 = data;
    qtMasterLoad(&master);
    fn(master);
    // Set again because fn may overwrite the whole record, pointer included.
    master.block0 = data;
    qtMasterStore(&master);
    if (!reseal) {
      // Without reseal the old checksum goes back after the store, so the field ends as it was,
      // whatever qtMasterStore wrote there.
      qtStore32(data, kMasterChecksum, checksum);
    }
  });
}

void TestPatcher::EditMetaroot(uint32_t slot, const std::function<void(uint8_t* image)>& fn) {
  TestEditMetaroot(image_, view_.blockSize, view_.slot[slot], fn);
  Refresh();
}

void TestPatcher::EditBlock(uint32_t block, const std::function<void(uint8_t* data)>& fn) {
  TestEditBlock(image_, view_.blockSize, block, fn);
  // Only an edit of a metaroot slot rereads the view. After other edits view_ keeps what it had,
  // which is why SetState updates states itself.
  if (block == view_.slot[0] || block == view_.slot[1]) {
    Refresh();
  }
}

void TestPatcher::SetState(uint32_t block, uint32_t state) {
  const uint32_t p = view_.mapEntries;
  EditBlock(MapBlock(block / p), [&](uint8_t* data) { qtMapEntryPut(data, block % p, state); });
  if (block < view_.states.size()) {
    view_.states[block] = static_cast<uint8_t>(state);
  }
}

// The number must lie within the map: unlike MapEntry, this does not compare it with the map size.
void TestPatcher::SetMapEntry(uint32_t number, uint32_t value) { Store32(DataSpot(1, 4 * number), value); }

void TestPatcher::Store32(PatchSpot spot, uint32_t value) {
  EditBlock(spot.block, [&](uint8_t* data) { qtStore32(data, spot.offset, value); });
}

void TestPatcher::Store16(PatchSpot spot, uint16_t value) {
  EditBlock(spot.block, [&](uint8_t* data) { qtStore16(data, spot.offset, value); });
}

void TestPatcher::Store8(PatchSpot spot, uint8_t value) {
  EditBlock(spot.block, [&](uint8_t* data) { data[spot.offset] = value; });
}

uint32_t TestPatcher::Load32(PatchSpot spot) const { return qtLoad32(Read(spot.block).data(), spot.offset); }

void TestPatcher::SetInodeField32(uint32_t number, uint32_t offset, uint32_t value) {
  // The offset counts from the start of the inode's block, while SetEntry's index counts entries
  // after the header.
  Store32({Block(number), offset}, value);
}

void TestPatcher::SetInodeField16(uint32_t number, uint32_t offset, uint16_t value) {
  Store16({Block(number), offset}, value);
}

void TestPatcher::SetEntry(uint32_t number, uint32_t index, uint32_t value) {
  Store32({Block(number), kInodeHeaderBytes + 4 * index}, value);
}

void TestPatcher::AppendEntry(uint32_t dirInode, uint8_t kindFlags, uint32_t inode, const std::u16string& name) {
  const uint32_t size = Size(dirInode);
  const auto nameBytes = static_cast<uint32_t>(2 * name.size());
  const uint32_t run = qtDirEntrySize(nameBytes);
  // Both assertions return before the edit, so a refused append leaves the image unchanged.
  ASSERT_EQ(Depth(dirInode), 0u);
  ASSERT_LE(size + run, view_.blockSize - kInodeHeaderBytes) << "the directory must stay inline";
  EditBlock(Block(dirInode), [&](uint8_t* data) {
    uint8_t* at = data + kInodeHeaderBytes + size;
    DirEntryInfo info{};
    // The hash takes the length in units, nameLength takes it in bytes.
    info.hash = qtNameHash(name.data(), static_cast<uint32_t>(name.size()));
    info.runLength = run;
    info.nameLength = static_cast<uint16_t>(nameBytes);
    info.flags = static_cast<uint8_t>(kindFlags | kDirInUse);
    info.inode = inode;
    qtDirEntryEncode(&info, at, 0);
    for (uint32_t u = 0; u < name.size(); ++u) {
      const uint32_t slot = u / kDirUnitsPerSlot;
      // Counts the name slots down to 1: a run of 4 slots has 3 name slots, marked 3, 2, 1.
      at[kDirSlotBytes * (1 + slot) + kDirCountdown] = static_cast<uint8_t>((run / kDirSlotBytes - 1) - slot);
      qtStore16(at, kDirSlotBytes * (1 + slot) + kDirNameUnits + 2 * (u % kDirUnitsPerSlot), name[u]);
    }
    // Growing the size by the whole run brings the new entry into the directory's data.
    qtStore32(data, kInodeSize, size + run);
  });
}
