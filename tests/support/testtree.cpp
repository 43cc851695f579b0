// The white-box tree walker.
#include "tests/support/testtree.h"

#include <algorithm>

#include "core/qtcache.h"
#include "core/qtdisk.h"
#include "core/qtimapc.h"
#include "core/qtinodcm.h"
#include "core/qtmeta.h"
#include "core/qtvolume.h"
#include "tests/support/testmodel.h"
#include "tests/support/testvolume.h"

namespace {

// Caps the sizes of depths 2 and 3 and keeps both limits within 32 bits.
constexpr uint64_t kMaxSize = 0xFFFE0000;
constexpr uint16_t kKnownFlags = kInodeDepthMask | kInodeMetadata | kInodeAttributeMask;

uint32_t Word(const std::vector<uint8_t>& block, uint32_t offset) {
  return qtLoad32(block.data(), offset);
}

uint32_t Entry(const std::vector<uint8_t>& block, uint32_t i) {
  return Word(block, kInodeHeaderBytes + 4 * i);
}

}  // namespace

// The products are formed in 64 bits before the cap is applied. With 4096-byte blocks a block
// holds 1008 entries: inline data goes up to 4032 bytes, limit1 is 4128768, limit2 is 4161798144
// and limit3 is cut to kMaxSize.
TreeLimits::TreeLimits(uint32_t b) : blockSize(b) {
  const uint64_t e = (b - 64) / 4;
  entries = static_cast<uint32_t>(e);
  inlineCapacity = b - 64;
  limit1 = static_cast<uint32_t>(e * b);
  limit2 = static_cast<uint32_t>(std::min<uint64_t>(e * e * b, kMaxSize));
  limit3 = static_cast<uint32_t>(std::min<uint64_t>(e * e * e * b, kMaxSize));
}

// Gives the only depth a size may have, which WalkFile compares with the flags. With 4096-byte
// blocks, 4032 bytes give 0, 4033 give 1 and 4128769 give 2.
uint32_t TreeLimits::DepthFor(uint32_t size) const {
  return size <= inlineCapacity ? 0 : size <= limit1 ? 1 : size <= limit2 ? 2 : 3;
}

// Rounds up, and returns 0 for inline data, which lies in the inode block itself. The sum is made
// in 64 bits because a size near kMaxSize plus a large block could pass 32 bits. With 4096-byte
// blocks, 4097 bytes need 2 blocks.
uint32_t TreeLimits::DataBlocks(uint32_t size) const {
  return size <= inlineCapacity ? 0 : static_cast<uint32_t>((static_cast<uint64_t>(size) + blockSize - 1) / blockSize);
}

TreeWalker::TreeWalker(uint32_t blockSize, uint32_t blockCount, std::vector<uint32_t> fixed, uint32_t imapBlock,
                       TreeBlockReader read)
    : limits_(blockSize), blockCount_(blockCount), fixed_(std::move(fixed)), imapBlock_(imapBlock),
      read_(std::move(read)) {}

TreeWalker TreeWalker::OfImage(const DevImage& image, const TestCommittedView& view) {
  // Block 0, both metaroot slots and both copies of every map block belong to no tree. Walk marks
  // them first, so a tree that names one of them fails as reaching a block twice.
  std::vector<uint32_t> fixed = {0, view.slot[0], view.slot[1]};
  for (uint32_t copy = 0; copy < 2; ++copy) {
    for (uint32_t i = 0; i < view.mapBlocks; ++i) {
      fixed.push_back(view.mapStart(copy) + i);
    }
  }
  const uint32_t b = view.blockSize;
  const uint32_t n = view.blockCount;
  // The reader keeps a reference to the image, so the image must outlive the walker; the view is
  // needed only during this call.
  return TreeWalker(b, n, fixed, qtLoad32(view.metaroot.data(), kMetaImapBlock),
                    [&image, b, n](uint32_t block, std::vector<uint8_t>* out) {
                      if (block >= n) {
                        return false;
                      }
                      *out = TestImageBlock(image, b, block);
                      return true;
                    });
}

// Walks the state the volume holds now: the inode map's block comes from the metaroot in memory
// and blocks are read through TestReadWorking. The walker keeps the volume pointer, so the volume
// must outlive it.
TreeWalker TreeWalker::OfVolume(VolumeObject* vol) {
  std::vector<uint32_t> fixed = {0, vol->slotBlock[0], vol->slotBlock[1]};
  for (uint32_t copy = 0; copy < 2; ++copy) {
    for (uint32_t i = 0; i < vol->mapBlocks; ++i) {
      fixed.push_back(qtMapCopyBlock(vol, copy, i));
    }
  }
  const uint32_t n = vol->totalBlocks;
  return TreeWalker(vol->blockSize, n, fixed, qtLoad32(vol->metaroot, kMetaImapBlock),
                    [vol, n](uint32_t block, std::vector<uint8_t>* out) {
                      return block < n && TestReadWorking(vol, block, out);
                    });
}

bool TestReadWorking(VolumeObject* vol, uint32_t block, std::vector<uint8_t>* out) {
  uint32_t flags = 0;
  uint32_t holds = 0;
  qtCacheBlockState(vol->cache, block, &flags, &holds);
  // A valid buffer may be newer than the medium, so the block must then come through the cache.
  if ((flags & kBufferValid) != 0) {
    return TestReadBlock(vol, block, out) == ERR_NONE;
  }
  // Not cached: what the medium holds is the working state, and reading it
  // past the cache leaves the cache as the core left it.
  out->assign(vol->blockSize, 0);
  // The cast holds only for a volume mounted on a TestDevice.
  return static_cast<TestDevice*>(vol->device)->peek(uint64_t{block} * vol->blockSize, *out);
}

::testing::AssertionResult TreeWalker::Reach(TreeVolume* v, uint32_t block, const char* what, uint32_t owner) {
  // The range test must come before the lookup in reached, which has one element per block. Each
  // block may be claimed once, so a second claim, by the same tree or another, is a failure.
  if (block >= blockCount_) {
    return ::testing::AssertionFailure() << what << " of " << owner << " names block " << block
                                         << ", beyond the volume";
  }
  if (v->reached[block] != 0) {
    return ::testing::AssertionFailure() << what << " of " << owner << " names block " << block
                                         << ", which is reached already";
  }
  v->reached[block] = 1;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult TreeWalker::LoadMap(TreeVolume* v) {
  const uint32_t b = limits_.blockSize;
  std::vector<uint8_t> inode;
  if (!Read(imapBlock_, &inode)) {
    return ::testing::AssertionFailure() << "the map's inode block " << imapBlock_ << " cannot be read";
  }
  const uint32_t size = Word(inode, kInodeSize);
  const uint16_t flags = qtLoad16(inode.data(), kInodeFlags);
  // The map is either inline or one level deep; the size test below refuses anything above limit1.
  const uint32_t depth = size <= limits_.inlineCapacity ? 0 : 1;
  if (Word(inode, kInodeSignature) != kSigInod || Word(inode, kInodeNumber) != 1) {
    return ::testing::AssertionFailure() << "block " << imapBlock_ << " is not inode 1";
  }
  // The size must be whole 4-byte entries, and whole blocks once the map is no longer inline. With
  // 4096-byte blocks, 8192 is accepted as two data blocks of 1024 entries, while 8196 is refused.
  if (size % 4 != 0 || size > limits_.limit1 || (depth == 1 && size % b != 0)) {
    return ::testing::AssertionFailure() << "the map's size " << size << " is not one the map can have";
  }
  // The archive flag may be set or clear; all other bits must be exactly the metadata flag and the
  // depth.
  if ((flags & ~kInodeArchive) != (kInodeMetadata | depth)) {
    return ::testing::AssertionFailure() << "the map's flags are " << flags << " at size " << size;
  }
  ::testing::AssertionResult r = Reach(v, imapBlock_, "the map's inode", 1);
  if (!r) {
    return r;
  }
  v->mapBlocks.push_back(imapBlock_);
  v->map.assign(size / 4, 0);
  if (depth == 0) {
    for (uint32_t n = 0; n < size / 4; ++n) {
      v->map[n] = Word(inode, kInodeHeaderBytes + 4 * n);
    }
  } else {
    for (uint32_t i = 0; i < limits_.entries; ++i) {
      const uint32_t block = Entry(inode, i);
      // Entries past the map's size are checked too: each must hold the unused mark, not a
      // leftover block number.
      if (i >= size / b) {
        if (block != kUnusedEntry) {
          return ::testing::AssertionFailure() << "map entry block " << i << " past the end is " << block;
        }
        continue;
      }
      std::vector<uint8_t> data;
      // Reach runs first, so an out-of-range or repeated block is reported as such; a failure with
      // r still true means the read failed.
      if (!(r = Reach(v, block, "a map data block", 1)) || !Read(block, &data)) {
        return !r ? r : ::testing::AssertionFailure() << "map data block " << block << " unreadable";
      }
      v->mapBlocks.push_back(block);
      for (uint32_t k = 0; k < b / 4; ++k) {
        // With 4096-byte blocks, entry 3 of data block 1 is number 1 * 1024 + 3 = 1027.
        v->map[i * (b / 4) + k] = Word(data, 4 * k);
      }
    }
  }
  // The test for an empty map must come first, since a size of 0 passes the checks above.
  if (v->map.empty() || v->map[0] != kSigIndx) {
    return ::testing::AssertionFailure() << "entry 0 of the map is not \"INDX\"";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult TreeWalker::WalkEntries(TreeVolume* v, TreeFile* f, const std::vector<uint8_t>& block,
                                                   uint64_t blocksBelow, uint32_t levels) {
  // blocksBelow is the number of data blocks this block must account for, and levels the number of
  // node levels between it and them. One entry covers unit = e^levels data blocks. With 1008
  // entries, levels 1 and 2500 data blocks, unit is 1008 and used is 3.
  const uint32_t e = limits_.entries;
  uint64_t unit = 1;
  for (uint32_t l = 0; l < levels; ++l) {
    unit *= e;
  }
  const uint64_t used = (blocksBelow + unit - 1) / unit;
  if (used > e) {
    return ::testing::AssertionFailure() << "inode " << f->number << " needs " << used << " entries in one block";
  }
  for (uint32_t i = static_cast<uint32_t>(used); i < e; ++i) {
    if (Entry(block, i) != kUnusedEntry) {
      return ::testing::AssertionFailure() << "inode " << f->number << ": entry " << i << " past the " << used
                                           << " in use is " << Entry(block, i);
    }
  }
  if (levels == 0) {
    // The data blocks: the bulk of every walk, kept to plain loads.
    const uint8_t* entries = block.data() + kInodeHeaderBytes;
    uint8_t* reached = v->reached.data();
    const size_t at = f->data.size();
    // Sized before out is taken, as a later resize could move the storage. Earlier leaf blocks
    // have already added theirs, so file order is kept.
    f->data.resize(at + used);
    uint32_t* out = f->data.data() + at;
    for (uint32_t i = 0; i < used; ++i) {
      const uint32_t value = qtLoad32(entries, 4 * i);
      // The same two tests as in Reach, done inline; Reach is called only when one has failed, to
      // word the failure.
      if (value >= blockCount_ || reached[value] != 0) {
        return Reach(v, value, "a data block", f->number);
      }
      reached[value] = 1;
      out[i] = value;
    }
    return ::testing::AssertionSuccess();
  }
  for (uint32_t i = 0; i < used; ++i) {
    const uint32_t value = Entry(block, i);
    const uint32_t signature = levels == 1 ? kSigIndi : kSigDbli;
    // A node is named by its number in the inode map, not by its block. Numbers below 5 are never
    // nodes, and the size test must precede the lookup.
    if (value < 5 || value >= v->map.size() || v->map[value] == 0) {
      return ::testing::AssertionFailure() << "inode " << f->number << " names node " << value
                                           << ", which the map does not hold";
    }
    const uint32_t nodeBlock = v->map[value];
    std::vector<uint8_t> node;
    ::testing::AssertionResult r = Reach(v, nodeBlock, "a node", f->number);
    if (!r) {
      return r;
    }
    if (!Read(nodeBlock, &node)) {
      return ::testing::AssertionFailure() << "node block " << nodeBlock << " unreadable";
    }
    // The node's block must name its own number, which catches a map entry that leads to another
    // node's block. The signature must fit the level: kSigIndi directly above the data blocks,
    // kSigDbli higher up.
    if (Word(node, kIndirectSignature) != signature || Word(node, kIndirectNumber) != value) {
      return ::testing::AssertionFailure() << "inode " << f->number << ": node " << value << " in block "
                                           << nodeBlock << " has signature " << Word(node, 0) << " and number "
                                           << Word(node, 4);
    }
    for (uint32_t w = 0; w < 14; ++w) {
      if (Word(node, kIndirectReserved + 4 * w) != 0) {
        return ::testing::AssertionFailure() << "node " << value << ": reserved word " << w << " is not 0";
      }
    }
    // Recorded before descending, so a node comes ahead of the nodes below it in both lists.
    f->nodes.push_back(value);
    f->nodeBlocks.push_back(nodeBlock);
    (levels == 1 ? f->indi : f->dbli)++;
    // Every child but the last covers a full unit and the last takes the rest: 2500 blocks at unit
    // 1008 split into 1008, 1008 and 484. The recursion ends at levels 0, where the entries are
    // data blocks.
    r = WalkEntries(v, f, node, std::min<uint64_t>(unit, blocksBelow - i * unit), levels - 1);
    if (!r) {
      return r;
    }
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult TreeWalker::WalkFile(TreeVolume* v, uint32_t number) {
  // Collected in a local and moved into files only at the end, so a file that fails a check is
  // never listed there.
  TreeFile f;
  f.number = number;
  f.inodeBlock = v->map[number];
  std::vector<uint8_t> inode;
  ::testing::AssertionResult r = Reach(v, f.inodeBlock, "the inode block", number);
  if (!r) {
    return r;
  }
  if (!Read(f.inodeBlock, &inode)) {
    return ::testing::AssertionFailure() << "inode " << number << " unreadable";
  }
  f.size = Word(inode, kInodeSize);
  f.flags = qtLoad16(inode.data(), kInodeFlags);
  f.links = qtLoad16(inode.data(), kInodeLinkCount);
  f.depth = f.flags & kInodeDepthMask;
  if (Word(inode, kInodeSignature) != kSigInod || Word(inode, kInodeNumber) != number ||
      Word(inode, kInodeReserved12) != 0) {
    return ::testing::AssertionFailure() << "inode " << number << ": header words 0, 1, 3 wrong";
  }
  // The depth must be exactly the one the size calls for; a deeper tree than needed fails as well.
  // The size test comes first because DepthFor answers 3 for anything above limit2.
  if (f.size > limits_.limit3 || f.depth != limits_.DepthFor(f.size)) {
    return ::testing::AssertionFailure() << "inode " << number << ": size " << f.size << " at depth " << f.depth;
  }
  if ((f.flags & ~kKnownFlags) != 0 || (f.flags & kInodeLabel) != 0 || f.links == 0 ||
      ((f.flags & kInodeDirectory) != 0 && f.size % 16 != 0)) {
    return ::testing::AssertionFailure() << "inode " << number << ": flags " << f.flags << ", links " << f.links
                                         << ", size " << f.size;
  }
  // Depth 0 has no entries to follow, since the data is inline. At depth d there are d - 1 levels
  // of nodes between the inode and its data blocks.
  if (f.depth > 0) {
    r = WalkEntries(v, &f, inode, limits_.DataBlocks(f.size), f.depth - 1);
    if (!r) {
      return r;
    }
  }
  v->files[number] = std::move(f);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult TreeWalker::Walk(TreeVolume* out) {
  // Built in a local, so the caller's result is changed only when the whole walk succeeds.
  TreeVolume v;
  v.reached.assign(blockCount_, 0);
  for (uint32_t block : fixed_) {
    ::testing::AssertionResult r = Reach(&v, block, "a fixed block", 0);
    if (!r) {
      return r;
    }
  }
  ::testing::AssertionResult r = LoadMap(&v);
  if (!r) {
    return r;
  }
  // The inodes: the root, the bad-block file when there is one, and every
  // entry from 5 up whose block is an inode of that number.
  std::vector<uint32_t> inodes;
  // Entry 0 is the map's signature and inode 1 has been reached through the metaroot by LoadMap,
  // so the scan starts at 2.
  for (uint32_t n = 2; n < v.map.size(); ++n) {
    const uint32_t block = v.map[n];
    if (n == 4 || block == 0) {
      continue;
    }
    std::vector<uint8_t> data;
    // Numbers 2 and 3 are taken without looking, so a wrong block there fails in WalkFile. From 5
    // up the content decides: a block that is not an inode of its number is left for some file's
    // tree to reach as a node.
    if (n == 2 || n == 3 ||
        (Read(block, &data) && Word(data, kInodeSignature) == kSigInod && Word(data, kInodeNumber) == n)) {
      inodes.push_back(n);
    }
  }
  // Indexed by map number, where reached is indexed by block; the last loop uses it to tell nodes
  // in use from stray entries.
  std::vector<uint8_t> isNode(v.map.size(), 0);
  for (uint32_t n : inodes) {
    if (!(r = WalkFile(&v, n))) {
      return r;
    }
    for (uint32_t node : v.files[n].nodes) {
      if (isNode[node] != 0) {
        return ::testing::AssertionFailure() << "node " << node << " is reached twice";
      }
      isNode[node] = 1;
    }
  }
  // Every nonzero entry from 5 up must be a walked inode or a node of one. A block with a damaged
  // inode signature, for example, was not taken as an inode above and is caught here unless a tree
  // names it.
  for (uint32_t n = 5; n < v.map.size(); ++n) {
    if (v.map[n] != 0 && isNode[n] == 0 && v.files.count(n) == 0) {
      return ::testing::AssertionFailure() << "map entry " << n << " names block " << v.map[n]
                                           << ", which nothing reaches";
    }
  }
  if (out != nullptr) {
    *out = std::move(v);
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult TestCheckCommittedTrees(const DevImage& image, TreeVolume* out) {
  TestCommittedView view;
  ::testing::AssertionResult r = TestCommittedOf(image, &view);
  return r ? TestCheckCommittedTrees(image, view, out) : r;
}

::testing::AssertionResult TestCheckCommittedTrees(const DevImage& image, const TestCommittedView& view,
                                                   TreeVolume* out) {
  ::testing::AssertionResult r = TestCheckMapInvariants(image, view);
  // The map's own invariants come first, because the comparison below relies on the states decoded
  // from it.
  if (!r) {
    return r;
  }
  TreeVolume v;
  if (!(r = TreeWalker::OfImage(image, view).Walk(&v))) {
    return r << " (committed sequence " << view.sequence << ")";
  }
  const uint8_t* states = view.states.data();
  const uint8_t* reached = v.reached.data();
  for (uint32_t j = 0; j < view.blockCount; ++j) {
    // Tested in both directions: a reached block not in the committed state fails, and so does a
    // committed block that no tree reaches.
    if ((states[j] == kBlockCommitted) != (reached[j] != 0)) {
      return ::testing::AssertionFailure() << "block " << j << " is in state " << uint32_t{states[j]}
                                           << (reached[j] != 0 ? " but reached" : " but reached by nothing");
    }
  }
  if (out != nullptr) {
    *out = std::move(v);
  }
  return ::testing::AssertionSuccess();
}

std::vector<uint8_t> TestWorkingStates(VolumeObject* vol) {
  std::vector<uint8_t> states(vol->totalBlocks, 0);
  const uint32_t p = vol->mapEntries;
  for (uint32_t i = 0; i < vol->mapBlocks; ++i) {
    std::vector<uint8_t> map;
    // The low bit of the selector picks which of the two copies of map block i is current.
    EXPECT_TRUE(TestReadWorking(vol, qtMapCopyBlock(vol, qtMapSelectorGet(vol, i) & 1u, i), &map));
    if (map.empty()) {
      break;
    }
    const uint64_t base = static_cast<uint64_t>(i) * p;
    // The last map block may cover fewer blocks than it has entries. With 10000 blocks and 4000
    // entries per map block, i = 2 starts at 8000 and decodes only 2000, staying inside states.
    const uint64_t entries = std::min<uint64_t>(vol->totalBlocks, base + p) - base;
    TestDecodeStates(map.data() + kMapStates, entries, states.data() + base);
  }
  return states;
}

// Looks up a single block without decoding the whole map: the quotient picks the map block and the
// remainder the entry in it.
uint32_t TestBlockState(VolumeObject* vol, uint32_t block) {
  std::vector<uint8_t> map;
  const uint32_t i = block / vol->mapEntries;
  EXPECT_TRUE(TestReadWorking(vol, qtMapCopyBlock(vol, qtMapSelectorGet(vol, i) & 1u, i), &map));
  return map.empty() ? 0 : qtMapEntryGet(map.data(), block % vol->mapEntries);
}

uint32_t TestMapEntry(VolumeObject* vol, uint32_t number) {
  uint32_t block = 0;
  uint32_t writable = 0;
  // A failed lookup returns 0, the same as an unused entry, so callers cannot tell the two apart.
  return qtImapLookup(vol->imapCache, number, &block, &writable) == ERR_NONE ? block : 0;
}

::testing::AssertionResult TestCheckWorkingTrees(VolumeObject* vol, TreeVolume* out) {
  TreeVolume v;
  ::testing::AssertionResult r = TreeWalker::OfVolume(vol).Walk(&v);
  if (!r) {
    return r << " (working state)";
  }
  const std::vector<uint8_t> all = TestWorkingStates(vol);
  const uint8_t* states = all.data();
  const uint8_t* reached = v.reached.data();
  // Unlike the committed check, two states are accepted on either side. An unreached block in
  // state 1 passes, as 1 & 2 is 0; an unreached one in state 3 fails, and so does a reached one in
  // state 0.
  for (uint32_t j = 0; j < vol->totalBlocks; ++j) {
    const uint32_t s = states[j];
    // Reached: in use (2 or 3). Not reached: free now or after the commit.
    if ((reached[j] != 0) == ((s & 2u) != 0)) {
      continue;
    }
    return ::testing::AssertionFailure() << "block " << j << " is in state " << s
                                         << (reached[j] != 0 ? " but reached" : " but nothing reaches it");
  }
  if (out != nullptr) {
    *out = std::move(v);
  }
  return ::testing::AssertionSuccess();
}
