// Mount, metaroot selection and transactions: the newer-slot table, the
// mount's validation of what it reads, the commit's order of writes, commit
// failures at each step, the event mask and the disk-full answer.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/qtalloc.h"
#include "core/qtcache.h"
#include "core/qtdisk.h"
#include "core/qtinodcm.h"
#include "core/qtcore.h"
#include "core/qtmeta.h"
#include "core/qtvolume.h"
#include "tests/support/testguard.h"
#include "tests/support/testmodel.h"
#include "tests/support/testvolume.h"

namespace {

// Drives mount, slot choice and commit on a test device whose image can be edited beforehand, made
// to fail, and inspected through a log of writes and flushes. Tests either format a volume through
// the fixture or edit a fresh image and pass it to MountImage. The model is a second record of
// block states: it is loaded from the durable image after a mount, follows the changes made
// through the TestModel helpers, and is told of a commit only once that commit has succeeded.
// Start therefore has to run before Changes, and a comparison with the volume means something only
// while both have seen the same steps.
class MountTest : public VolumeTest {
 protected:
  void Start(uint32_t blockSize, uint32_t blockCount) {
    tv_.Format(blockSize, blockCount);
    ASSERT_EQ(tv_.OpenAndMount(), ERR_NONE);
    // Loaded only after the mount, from the durable image, so the model starts from the committed
    // state that the volume was mounted from.
    LoadModel();
  }
  void LoadModel() {
    ASSERT_TRUE(model_.LoadImage(tv_.dev().durableImage()));
  }
  VolumeObject* vol() { return tv_.vol(); }

  // One transaction's worth of changes: data and metadata allocated and
  // written through the cache, committed blocks branched and rewritten, a
  // committed block and a working block freed.
  void Changes(uint32_t tag) {
    uint32_t first = 0;
    uint32_t count = 0;
    ASSERT_EQ(TestModelAlloc(vol(), model_, kAllocData, 6, &first, &count), ERR_NONE);
    // Runs over the count handed back, not over the 6 asked for.
    for (uint32_t j = first; j < first + count; ++j) {
      ASSERT_EQ(TestWriteBlock(vol(), j, tag), ERR_NONE);
      mine_.push_back(j);
    }
    ASSERT_EQ(TestModelAlloc(vol(), model_, kAllocMetadata, 2, &first, &count), ERR_NONE);
    for (uint32_t j = first; j < first + count; ++j) {
      ASSERT_EQ(TestWriteBlock(vol(), j, tag), ERR_NONE);
      mine_.push_back(j);
    }
    uint32_t branched = 0;
    // A reference, because a branched block lives on under a new number and mine_ has to follow
    // it. State 2 is a committed block, so the first call on a fresh volume finds none to branch;
    // only calls after a commit do.
    for (uint32_t& b : mine_) {
      if (model_.state(b) == 2 && branched < 2) {
        uint32_t fresh = 0;
        ASSERT_EQ(TestModelBranch(vol(), model_, b, kAllocData, &fresh), ERR_NONE);
        ASSERT_EQ(TestWriteBlock(vol(), fresh, tag), ERR_NONE);
        b = fresh;
        ++branched;
      }
    }
    for (size_t n = 0; n < mine_.size(); ++n) {
      if (model_.state(mine_[n]) == 2) {
        ASSERT_EQ(TestModelFree(vol(), model_, mine_[n], 1), ERR_NONE);
        // The erase shifts the later entries down, so the loop has to stop here instead of going
        // on with n.
        mine_.erase(mine_.begin() + static_cast<std::ptrdiff_t>(n));
        break;
      }
    }
    // The last entry is still a metadata block of this call, since the loops above replace or
    // remove only entries in state 2.
    ASSERT_EQ(TestModelFree(vol(), model_, mine_.back(), 1), ERR_NONE);  // allocated just now
    mine_.pop_back();
  }

  CoreStatus CommitAndModel() {
    const CoreStatus st = tv_.Commit();
    // After a failed commit the model keeps its uncommitted states, so it does not claim blocks
    // that never reached the medium.
    if (st == ERR_NONE) {
      model_.Committed();
    }
    return st;
  }

  AllocModel model_;
  // Blocks this fixture allocated and still owns; Changes picks from them what to branch and free
  // in later calls.
  std::vector<uint32_t> mine_;
};

// Mounts image on a fresh device and volume.
CoreStatus MountImage(const DevImage& image, VolumeObject** keep = nullptr, TestVolume* tv = nullptr) {
  // Stands in when the caller passes no tv and is destroyed on return, so a caller that wants keep
  // has to pass tv as well.
  TestVolume local;
  TestVolume& t = tv != nullptr ? *tv : local;
  t.UseImage(image);
  const CoreStatus st = t.OpenAndMount();
  if (keep != nullptr) {
    *keep = t.vol();
  }
  return st;
}

DevImage FreshImage(uint32_t blockSize, uint32_t blockCount, TestImageLayout* layout) {
  auto dev = TestImageDevice(blockSize, blockCount, layout);
  // Returned by value so that the image outlives the device it came from; layout gives the edit
  // helpers the block numbers they need.
  return dev->durableImage();
}

void SetSequence(DevImage& image, const TestImageLayout& l, uint32_t slot, uint32_t sequence) {
  // Goes through TestEditMetaroot, after which the slot still counts as valid: the tables below
  // mount images changed this way.
  TestEditMetaroot(image, l.blockSize, l.slot[slot],
                   [&](uint8_t* meta) { qtStore32(meta, kMetaSequence, sequence); });
}

void BreakSlot(DevImage& image, const TestImageLayout& l, uint32_t slot) {
  // A raw edit of one bit that leaves the slot invalid. The XOR changes the byte whatever it held,
  // which storing a fixed value would not guarantee.
  TestEditBlock(image, l.blockSize, l.slot[slot], [](uint8_t* data) { data[100] ^= 0x10; });
}

// wins is 1 when the second sequence counts as newer and 0 when the first one stays.
struct SlotRuleRow {
  const char* name;
  uint32_t older;
  uint32_t newer;
  uint32_t wins;
};

TEST_F(MountTest, NewerSlotRuleOnSequences) {
  // The rows agree with reading newer minus older as a signed 32-bit number: 0 - 0xFFFFFFFF is 1,
  // so the wrapped 0 wins, while 0xFFFFFFFF - 0 is -1 and loses. A plain unsigned comparison would
  // get both of these wrong. Equal values give 0, which keeps the first slot.
  const SlotRuleRow rows[] = {
      {"7 then 8", 7, 8, 1},
      {"0xFFFFFFFF then 0 wraps", 0xFFFFFFFF, 0, 1},
      {"0 then 0xFFFFFFFF (fresh volume)", 0, 0xFFFFFFFF, 0},
      {"tie keeps the first", 5, 5, 0},
      {"0xFFFFFFFE then 0xFFFFFFFF", 0xFFFFFFFE, 0xFFFFFFFF, 1},
      {"8 then 7", 8, 7, 0},
      {"0 then 0", 0, 0, 0},
      {"0xFFFFFFFF twice", 0xFFFFFFFF, 0xFFFFFFFF, 0},
      {"1 then 0", 1, 0, 0},
  };
  for (const SlotRuleRow& row : rows) {
    EXPECT_EQ(qtMetarootIsNewer(row.older, row.newer), row.wins) << row.name;
  }
}

// mounted and nextSlot are slot indexes, not block numbers; in the row that cannot mount, the last
// three fields are not looked at.
struct SlotRow {
  const char* name;
  uint32_t sequence0;
  uint32_t sequence1;
  bool bad0;
  bool bad1;
  CoreStatus status;
  uint32_t mounted;
  uint32_t nextSlot;      // working slot after the first change
  uint32_t nextSequence;  // its sequence
};

TEST_F(MountTest, NewerSlotTable) {
  // The next change goes to the slot that was not mounted, with the mounted sequence plus one:
  // 0xFFFFFFFF in slot 1 leads to slot 0 with 0. In the rows with one bad slot the damaged one
  // carries the higher number, 9 against 3, so choosing by sequence before checking validity would
  // fail them.
  const SlotRow rows[] = {
      {"7 and 8", 7, 8, false, false, ERR_NONE, 1, 0, 9},
      {"0xFFFFFFFF and 0", 0xFFFFFFFF, 0, false, false, ERR_NONE, 1, 0, 1},
      {"0 and 0xFFFFFFFF", 0, 0xFFFFFFFF, false, false, ERR_NONE, 0, 1, 1},
      {"5 and 5", 5, 5, false, false, ERR_NONE, 0, 1, 6},
      {"0xFFFFFFFE and 0xFFFFFFFF", 0xFFFFFFFE, 0xFFFFFFFF, false, false, ERR_NONE, 1, 0, 0},
      {"bad and valid", 9, 3, true, false, ERR_NONE, 1, 0, 4},
      {"valid and bad", 3, 9, false, true, ERR_NONE, 0, 1, 4},
      {"bad and bad", 1, 2, true, true, ERR_NO_METAROOT, 0, 0, 0},
  };
  for (const SlotRow& row : rows) {
    SCOPED_TRACE(row.name);
    TestImageLayout l;
    DevImage image = FreshImage(512, 200, &l);
    SetSequence(image, l, 0, row.sequence0);
    SetSequence(image, l, 1, row.sequence1);
    if (row.bad0) {
      BreakSlot(image, l, 0);
    }
    if (row.bad1) {
      BreakSlot(image, l, 1);
    }
    TestVolume tv;
    VolumeObject* vol = nullptr;
    ASSERT_EQ(MountImage(image, &vol, &tv), row.status);
    if (row.status != ERR_NONE) {
      EXPECT_EQ(qtVolumeCheck(vol), ERR_NOT_MOUNTED);
      continue;
    }
    EXPECT_EQ(vol->workingSlot, row.mounted);
    EXPECT_EQ(tv.sequence(), row.mounted == 0 ? row.sequence0 : row.sequence1);
    EXPECT_EQ(vol->dirty, 0u);
    // Beginning a transaction moves to the other slot and raises the sequence in memory, which
    // leaves the mounted slot as the one to fall back on.
    qtTransactionBegin(vol);
    EXPECT_EQ(vol->workingSlot, row.nextSlot);
    EXPECT_EQ(tv.sequence(), row.nextSequence);
    EXPECT_EQ(vol->dirty, 1u);
    // A second step here would flip workingSlot back to the committed slot, and the commit would
    // then overwrite the metaroot it must preserve.
    qtTransactionBegin(vol);  // already dirty: nothing more
    EXPECT_EQ(tv.sequence(), row.nextSequence);
  }
}

TEST_F(MountTest, MountWritesNothingAndSetsUpTheVolume) {
  tv_.Format(512, 1000);
  ASSERT_EQ(tv_.Open(), ERR_NONE);
  // Cleared after the open, so that the log covers the mount alone.
  tv_.dev().clearLog();
  ASSERT_EQ(tv_.Mount(), ERR_NONE);
  EXPECT_TRUE(tv_.dev().log().empty());  // no write and no flush
  VolumeObject* v = tv_.vol();
  EXPECT_EQ(v->mounted, 1u);
  EXPECT_EQ(v->errorState, 0u);
  EXPECT_EQ(v->dirty, 0u);
  EXPECT_EQ(v->blockSize, 512u);
  EXPECT_EQ(v->totalBlocks, 1000u);
  EXPECT_EQ(v->mapBlocks, 1u);
  EXPECT_EQ(v->reserve, 21u);
  EXPECT_EQ(v->slotBlock[0], 2u);
  EXPECT_EQ(v->slotBlock[1], 4u);
  EXPECT_EQ(v->metaZoneEnd, 200u);  // c = min(1008, 1000 / 5)
  // The data zone starts one past metaZoneEnd, 200 + 1, and its end is inclusive: N - 1 = 999.
  EXPECT_EQ(v->dataZoneStart, 201u);
  EXPECT_EQ(v->dataZoneEnd, 999u);
  EXPECT_EQ(v->count1, 0u);
  EXPECT_EQ(v->count3, 0u);
  ASSERT_EQ(tv_.Remount(), ERR_NONE);
  ASSERT_EQ(tv_.Remount(), ERR_NONE);
  // The log was not cleared by this test since the first mount, so unmounting a clean volume must
  // not write either.
  EXPECT_TRUE(tv_.dev().log().empty());
}

// The Stored fields are what the image holds, the Mounted fields what the metaroot in memory holds
// after the mount.
struct CursorRow {
  const char* name;
  uint32_t dataStored;
  uint32_t metaStored;
  uint32_t dataMounted;
  uint32_t metaMounted;
};

TEST_F(MountTest, CursorsAreClampedIntoTheirZones) {
  // 512 x 1000: c = 200, slot 1 = block 4.
  const CursorRow rows[] = {
      {"fresh zeros", 0, 0, 201, 4},
      {"data at N", 1000, 0, 201, 4},
      {"data at N - 1 stays", 999, 0, 999, 4},
      {"data below the zone", 150, 0, 201, 4},
      {"inside both zones", 500, 77, 500, 77},
      {"metadata above slot 1 stays", 201, 5, 201, 5},
  };
  for (const CursorRow& row : rows) {
    SCOPED_TRACE(row.name);
    TestImageLayout l;
    DevImage image = FreshImage(512, 1000, &l);
    // Both slots get the same cursors, so the result does not depend on which one is mounted.
    for (uint32_t s = 0; s < 2; ++s) {
      TestEditMetaroot(image, 512, l.slot[s], [&](uint8_t* meta) {
        qtStore32(meta, kMetaDataCursor, row.dataStored);
        qtStore32(meta, kMetaMetaCursor, row.metaStored);
      });
    }
    TestVolume tv;
    VolumeObject* vol = nullptr;
    ASSERT_EQ(MountImage(image, &vol, &tv), ERR_NONE);
    EXPECT_EQ(qtLoad32(vol->metaroot, kMetaDataCursor), row.dataMounted);
    EXPECT_EQ(qtLoad32(vol->metaroot, kMetaMetaCursor), row.metaMounted);
  }
}

TEST_F(MountTest, BlockZeroIsReadInDeviceUnitsThenBlocks) {
  tv_.Format(4096, 300);
  ASSERT_EQ(tv_.Open(), ERR_NONE);
  ASSERT_EQ(tv_.Mount(), ERR_NONE);
  // The block size is known only once block 0 has been read, so the first read is a single
  // 512-byte unit; later reads use the volume's 4096-byte blocks.
  const std::vector<DevLogEntry> reads = tv_.dev().reads();
  ASSERT_GE(reads.size(), 3u);
  EXPECT_EQ(reads[0].first, 0u);
  EXPECT_EQ(reads[0].count, 1u);
  EXPECT_EQ(reads[0].unitSize, 512u);
  for (size_t n = 1; n < reads.size(); ++n) {
    EXPECT_EQ(reads[n].unitSize, 4096u) << "read " << n;
  }
}

// Crafted images: every field the mount takes from the medium, out of range.
struct CraftRow {
  const char* name;
  // Gets the layout too, so that an edit can find the slots and the inode map without fixed block
  // numbers.
  std::function<void(DevImage&, const TestImageLayout&)> edit;
  CoreStatus status;
};

void EditBothSlots(DevImage& image, const TestImageLayout& l, const std::function<void(uint8_t*)>& fn) {
  // Both slots have to be damaged: with one good slot left the mount would use it and succeed, as
  // the row that damages only slot 0 shows.
  TestEditMetaroot(image, l.blockSize, l.slot[0], fn);
  TestEditMetaroot(image, l.blockSize, l.slot[1], fn);
}

void EditImapInode(DevImage& image, const TestImageLayout& l, const std::function<void(uint8_t*)>& fn) {
  TestEditBlock(image, l.blockSize, l.imapBlock, fn);
}

TEST_F(MountTest, CraftedImagesAreRefusedWithTheirStatus) {
  // 512 x 200: M = 1, maps at 1 and 3, slots 2 and 4, inode map 5, root 6.
  using M = MasterRecord;
  auto master = [](std::function<void(M&)> fn) {
    // Captures fn by value, because the edit runs from the table long after this call has
    // returned. TestEditMaster leaves the block acceptable as a master, so a bad field is answered
    // with its own status and not with ERR_BAD_MASTER.
    return [fn](DevImage& image, const TestImageLayout&) { TestEditMaster(image, fn); };
  };
  auto slots = [](std::function<void(uint8_t*)> fn) {
    return [fn](DevImage& image, const TestImageLayout& l) { EditBothSlots(image, l, fn); };
  };
  auto imap = [](std::function<void(uint8_t*)> fn) {
    return [fn](DevImage& image, const TestImageLayout& l) { EditImapInode(image, l, fn); };
  };
  auto word = [](uint32_t off, uint32_t value) { return [=](uint8_t* p) { qtStore32(p, off, value); }; };
  // The statuses follow the stage that refuses: the master block first, then the metaroot slots,
  // then the inode map's inode. The volume has 200 * 512 = 102400 bytes, so a block size of 1024
  // is legal in itself but asks for 204800. The numbers 200 and 0xFFFFFFFF probe the first block
  // past the end and the wrap of sums such as start plus length.
  const CraftRow rows[] = {
      {"master signature", [](DevImage& image, const TestImageLayout&) {
         TestEditBlock(image, 512, 0, [](uint8_t* p) { p[64] = 'X'; }); }, ERR_BAD_MASTER},
      {"master checksum", [](DevImage& image, const TestImageLayout&) {
         // Edited raw and not through TestEditMaster, so the stored checksum no longer fits the
         // block.
         TestEditBlock(image, 512, 0, [](uint8_t* p) { p[100] = 1; }); }, ERR_BAD_MASTER},
      {"layout version 266", master([](M& m) { m.version = 266; }), ERR_LAYOUT_VERSION},
      {"block size 768", master([](M& m) { m.blockSize = 768; }), ERR_GEOMETRY},
      {"block size 256", master([](M& m) { m.blockSize = 256; }), ERR_GEOMETRY},
      {"block size 131072", master([](M& m) { m.blockSize = 131072; }), ERR_GEOMETRY},
      {"block size 0", master([](M& m) { m.blockSize = 0; }), ERR_GEOMETRY},
      {"block size beyond the device", master([](M& m) { m.blockSize = 1024; }), ERR_GEOMETRY},
      {"99 blocks", master([](M& m) { m.totalBlocks = 99; }), ERR_GEOMETRY},
      {"0 blocks", master([](M& m) { m.totalBlocks = 0; }), ERR_GEOMETRY},
      {"more blocks than the device", master([](M& m) { m.totalBlocks = 201; }), ERR_GEOMETRY},
      {"2^32-1 blocks", master([](M& m) { m.totalBlocks = 0xFFFFFFFF; }), ERR_GEOMETRY},
      {"map blocks one too many", master([](M& m) { m.mapBlocks = 2; }), ERR_GEOMETRY},
      {"map blocks 0", master([](M& m) { m.mapBlocks = 0; }), ERR_GEOMETRY},
      {"map blocks 2^32-1", master([](M& m) { m.mapBlocks = 0xFFFFFFFF; }), ERR_GEOMETRY},
      {"slot 0 at block 0", master([](M& m) { m.slot0 = 0; }), ERR_GEOMETRY},
      {"slot 1 at N", master([](M& m) { m.slot1 = 200; }), ERR_GEOMETRY},
      {"slot 1 at 2^32-1", master([](M& m) { m.slot1 = 0xFFFFFFFF; }), ERR_GEOMETRY},
      {"both slots one block", master([](M& m) { m.slot1 = m.slot0; }), ERR_GEOMETRY},
      {"map copy 0 at block 0", slots(word(kMetaMapStart0, 0)), ERR_NO_METAROOT},
      {"map copy 0 past the end", slots(word(kMetaMapStart0, 200)), ERR_NO_METAROOT},
      {"map copy 1 at 2^32-1", slots(word(kMetaMapStart1, 0xFFFFFFFF)), ERR_NO_METAROOT},
      {"map copies overlap", slots(word(kMetaMapStart1, 1)), ERR_NO_METAROOT},
      {"map copy over slot 0", slots(word(kMetaMapStart0, 2)), ERR_NO_METAROOT},
      {"map copy over slot 1", slots(word(kMetaMapStart1, 4)), ERR_NO_METAROOT},
      {"inode map at block 0", slots(word(kMetaImapBlock, 0)), ERR_NO_METAROOT},
      {"inode map in a map copy", slots(word(kMetaImapBlock, 3)), ERR_NO_METAROOT},
      {"inode map on a slot", slots(word(kMetaImapBlock, 2)), ERR_NO_METAROOT},
      {"inode map at N", slots(word(kMetaImapBlock, 200)), ERR_NO_METAROOT},
      {"inode map at 2^32-1", slots(word(kMetaImapBlock, 0xFFFFFFFF)), ERR_NO_METAROOT},
      {"only slot 0 damaged mounts slot 1",
       [&](DevImage& image, const TestImageLayout& l) {
         TestEditMetaroot(image, 512, l.slot[0], word(kMetaMapStart0, 0));
       },
       ERR_NONE},
      {"inode map without INOD", imap([](uint8_t* p) { p[0] = 'X'; }), ERR_CORRUPT},
      {"inode map numbered 2", imap(word(kInodeNumber, 2)), ERR_CORRUPT},
      {"inode map size not a multiple of 4", imap(word(kInodeSize, 17)), ERR_CORRUPT},
      {"inode map larger than depth 1 holds", imap([](uint8_t* p) {
         // 57348 is one 4-byte entry more than the 112 * 512 = 57344 bytes that depth 1 can map.
         qtStore32(p, kInodeSize, 57348);
         qtStore16(p, kInodeFlags, 0x41); }), ERR_CORRUPT},
      {"inode map inline with depth 1", imap([](uint8_t* p) { qtStore16(p, kInodeFlags, 0x41); }),
       ERR_CORRUPT},
      {"inode map of 452 bytes at depth 0", imap(word(kInodeSize, 452)), ERR_CORRUPT},
      {"depth-1 inode map naming block 0", imap([](uint8_t* p) {
         // 512 bytes no longer fit the 448 inline, so depth 1 is right for this size and only the
         // block number in entry 0, at byte 64, is wrong.
         qtStore32(p, kInodeSize, 512);
         qtStore16(p, kInodeFlags, 0x41);
         qtStore32(p, 64, 0); }), ERR_CORRUPT},
      {"depth-1 inode map naming a map copy", imap([](uint8_t* p) {
         qtStore32(p, kInodeSize, 512);
         qtStore16(p, kInodeFlags, 0x41);
         qtStore32(p, 64, 1); }), ERR_CORRUPT},
      {"depth-1 inode map naming a block past N", imap([](uint8_t* p) {
         qtStore32(p, kInodeSize, 512);
         qtStore16(p, kInodeFlags, 0x41);
         qtStore32(p, 64, 0xFFFFFFFF); }), ERR_CORRUPT},
      {"depth-1 inode map naming a good block", imap([](uint8_t* p) {
         qtStore32(p, kInodeSize, 512);
         qtStore16(p, kInodeFlags, 0x41);
         // Block 150 lies inside the volume and clear of the maps, slots and inode map. The same
         // inode then mounts, which shows that the three rows before it are refused for their
         // block number alone.
         qtStore32(p, 64, 150); }), ERR_NONE},
  };
  for (const CraftRow& row : rows) {
    SCOPED_TRACE(row.name);
    TestImageLayout l;
    DevImage image = FreshImage(512, 200, &l);
    row.edit(image, l);
    TestVolume tv;
    VolumeObject* vol = nullptr;
    EXPECT_EQ(MountImage(image, &vol, &tv), row.status);
    if (row.status != ERR_NONE) {
      EXPECT_EQ(qtVolumeCheck(vol), ERR_NOT_MOUNTED);
    }
    // Holds for accepted and refused images alike: the mount reports damage and does not repair
    // it.
    EXPECT_TRUE(tv.dev().writes().empty());
  }
}

// Bit 1 of a selector is never on the medium; one found there must not make
// the commit settle (and so write) the committed copy.
TEST_F(MountTest, SelectorBit1OnTheMediumIsIgnored) {
  TestImageLayout l;
  DevImage image = FreshImage(512, 200, &l);
  // The value 2 has bit 1 set and bit 0 clear, so once bit 1 is dropped the selector must read as
  // 0.
  EditBothSlots(image, l, [](uint8_t* meta) { qtSelectorPut(meta, 0, 2); });
  tv_.UseImage(image);
  ASSERT_EQ(tv_.OpenAndMount(), ERR_NONE);
  EXPECT_EQ(qtMapSelectorGet(tv_.vol(), 0), 0u);
  CommittedGuard guard(tv_.dev());
  guard.Arm();
  // Gives the commit something to write; a clean volume would never reach the settling that this
  // test is about.
  uint32_t block = 0;
  ASSERT_EQ(qtBlockAllocOne(tv_.vol(), &block, kAllocData), ERR_NONE);
  EXPECT_EQ(tv_.Commit(), ERR_NONE);
  EXPECT_EQ(guard.violations(), 0u);
  // Without this check, zero violations could also mean that the guard saw no write at all.
  EXPECT_GT(guard.writesChecked(), 0u);
}

// The commit writes the gathered cache blocks in ascending runs, flushes,
// writes the working slot alone and flushes again; nothing before the first
// flush touches the committed state.
TEST_F(MountTest, CommitOrderInTheWriteLog) {
  Start(512, 4000);
  CommittedGuard guard(tv_.dev());
  guard.Arm();
  Changes(1);
  ASSERT_EQ(CommitAndModel(), ERR_NONE);
  // Armed again because the first commit changed which blocks are the committed ones.
  guard.Arm();
  // Two rounds in one transaction: both find blocks committed by the first round to branch and
  // free, and the second also adds to maps that are already changed.
  Changes(2);
  Changes(3);
  // Taken while the transaction is open, when workingSlot names the slot that this commit is going
  // to write.
  const uint32_t slot = tv_.vol()->slotBlock[tv_.vol()->workingSlot];
  tv_.dev().clearLog();
  ASSERT_EQ(CommitAndModel(), ERR_NONE);
  const std::vector<DevLogEntry> log = tv_.dev().log();
  size_t n = 0;
  uint64_t next = 0;
  for (; n < log.size() && log[n].op == DevOp::Write; ++n) {
    EXPECT_GE(log[n].first, next) << "write " << n << " is not in ascending order";
    EXPECT_NE(log[n].first, slot) << "the metaroot went out with the data";
    // One past the end of this write, so the check above also rules out overlap: after 3 blocks at
    // 10 the next write may start at 13 or later.
    next = static_cast<uint64_t>(log[n].first) + log[n].count;
  }
  EXPECT_GT(n, 0u);
  // Exactly three entries follow the data. The first flush makes the data durable before any
  // metaroot refers to it; without it a power loss could leave a valid metaroot naming blocks that
  // were never stored. The last flush makes the metaroot itself durable.
  ASSERT_EQ(log.size(), n + 3);
  EXPECT_EQ(log[n].op, DevOp::Flush);
  EXPECT_EQ(log[n + 1].op, DevOp::Write);
  EXPECT_EQ(log[n + 1].first, slot);
  EXPECT_EQ(log[n + 1].count, 1u);
  EXPECT_EQ(log[n + 1].unitSize, 512u);
  EXPECT_EQ(log[n + 2].op, DevOp::Flush);
  EXPECT_EQ(guard.violations(), 0u);
  EXPECT_TRUE(model_.MatchesVolume(vol()));
  ASSERT_EQ(tv_.Remount(), ERR_NONE);
  // A fresh volume mounts with sequence 0, and two commits have followed.
  EXPECT_EQ(tv_.sequence(), 2u);
  EXPECT_TRUE(model_.MatchesVolume(vol()));
}

struct FailRow {
  const char* name;
  // Sets up the fault just before the commit; held is filled only by the row that keeps a buffer,
  // and the test releases it afterwards.
  std::function<void(TestVolume&, uint8_t** held)> inject;
  CoreStatus status;
  bool newCommitSurvives;
};

// A commit failing at each of its steps leaves the volume in its error
// state; a remount shows the last commit that reached the medium and accepts
// changes again.
TEST_F(MountTest, CommitFailureAtEachStep) {
  const FailRow rows[] = {
      {"settle reads the map block",
       [](TestVolume& tv, uint8_t**) {
         VolumeObject* v = tv.vol();
         const uint32_t working = qtMapCopyBlock(v, qtMapSelectorGet(v, 0) & 1u, 0);
         // Drops the cached working copy of the map block, so that the commit has to read it again
         // and meets the read fault set below. From the cache the fault would never be reached.
         ASSERT_EQ(qtCacheInvalidateRange(v->cache, working, 1, 1, 1), ERR_NONE);
         tv.dev().failBlock(DevOp::Read, working, v->blockSize, ERR_DEVICE_READ);
       },
       ERR_DEVICE_READ, false},
      {"write-back", [](TestVolume& tv, uint8_t**) { tv.dev().failNext(DevOp::Write, ERR_DEVICE_WRITE); },
       ERR_DEVICE_WRITE, false},
      {"first flush", [](TestVolume& tv, uint8_t**) { tv.dev().failNext(DevOp::Flush, ERR_DEVICE_WRITE); },
       ERR_DEVICE_WRITE, false},
      {"metaroot write",
       [](TestVolume& tv, uint8_t**) {
         VolumeObject* v = tv.vol();
         tv.dev().failBlock(DevOp::Write, v->slotBlock[v->workingSlot], v->blockSize, ERR_DEVICE_WRITE);
       },
       ERR_DEVICE_WRITE, false},
      {"second flush",
       [](TestVolume& tv, uint8_t**) {
         // Lets the flush after the data pass and fails the one after the metaroot write. The new
         // metaroot is in the image by then, so the commit reports an error although a remount
         // finds its result.
         tv.dev().failAt(DevOp::Flush, tv.dev().calls(DevOp::Flush) + 1, ERR_VERIFY_REQUIRED);
       },
       ERR_VERIFY_REQUIRED, true},
      {"a dirty buffer still held",
       [](TestVolume& tv, uint8_t** held) {
         uint32_t block = 0;
         ASSERT_EQ(qtBlockAllocOne(tv.vol(), &block, kAllocData), ERR_NONE);
         // Held for writing across the commit, which must refuse to go on instead of storing a
         // block that its holder may still be changing.
         ASSERT_EQ(qtBufferGet(tv.vol()->cache, block, kBufferWrite, 0, held), ERR_NONE);
       },
       ERR_CORRUPT, false},
  };
  for (const FailRow& row : rows) {
    SCOPED_TRACE(row.name);
    TestVolume tv;
    tv.Format(512, 4000);
    ASSERT_EQ(tv.OpenAndMount(), ERR_NONE);
    VolumeObject* v = tv.vol();
    uint32_t first = 0;
    // Goes in as the number of blocks wanted and comes back as the number granted.
    uint32_t count = 4;
    ASSERT_EQ(qtBlockAlloc(v, &first, &count, kAllocData), ERR_NONE);
    for (uint32_t j = first; j < first + count; ++j) {
      ASSERT_EQ(TestWriteBlock(v, j, 1), ERR_NONE);
    }
    ASSERT_EQ(tv.Commit(), ERR_NONE);
    // The state after commit 1, which a failed second commit has to leave exactly as it is.
    TestCommittedView before;
    ASSERT_TRUE(TestCommittedOf(tv.dev().durableImage(), &before));

    uint32_t fresh = 0;
    // The second transaction mixes a branch, a free and a metadata allocation, so that several
    // kinds of change are pending when the commit fails.
    ASSERT_EQ(qtBlockBranch(v, first, &fresh, kAllocData, 1), ERR_NONE);
    ASSERT_EQ(TestWriteBlock(v, fresh, 2), ERR_NONE);
    ASSERT_EQ(qtBlockFree(v, first + 1, 1), ERR_NONE);
    count = 3;
    uint32_t more = 0;
    ASSERT_EQ(qtBlockAlloc(v, &more, &count, kAllocMetadata), ERR_NONE);
    uint8_t* held = nullptr;
    // Comes after all the changes, so that the fault strikes inside qtTransact and is not used up
    // by the setup.
    row.inject(tv, &held);
    EXPECT_EQ(qtTransact(v), row.status);
    EXPECT_EQ(v->errorState, 1u);
    // The error state lasts: a second try is refused at once, and the disk-full path does not
    // commit either. Only the remount below clears it.
    EXPECT_EQ(qtTransact(v), ERR_READ_ONLY);
    EXPECT_EQ(qtTransactOnDiskFull(v), 0u);
    if (held != nullptr) {
      ASSERT_EQ(qtBufferRelease(v->cache, &held), ERR_NONE);
    }
    // Left out for the second flush, where the new metaroot has already replaced the old view.
    if (!row.newCommitSurvives) {
      TestCommittedView after;
      ASSERT_TRUE(TestCommittedOf(tv.dev().durableImage(), &after));
      EXPECT_EQ(after.sequence, before.sequence);
      EXPECT_EQ(after.metaroot, before.metaroot);
      EXPECT_EQ(after.states, before.states);
    }
    // Faults that are still set could otherwise hit the remount and hide what is on the medium.
    tv.dev().clearFaults();
    ASSERT_EQ(tv.Remount(), ERR_NONE);
    EXPECT_EQ(v->errorState, 0u);
    EXPECT_EQ(tv.sequence(), row.newCommitSurvives ? 2u : 1u);
    std::vector<uint8_t> data;
    // The branch moved the contents from first to fresh. If the new commit survived, fresh holds
    // the pattern of tag 2; if not, first must still hold that of tag 1, since the branch never
    // wrote to it.
    const uint32_t check = row.newCommitSurvives ? fresh : first;
    ASSERT_EQ(TestReadBlock(v, check, &data), ERR_NONE);
    EXPECT_EQ(data, TestPattern(512, check, row.newCommitSurvives ? 2 : 1));
    TestCommittedView view;
    ASSERT_TRUE(TestCommittedOf(tv.dev().durableImage(), &view));
    EXPECT_TRUE(TestCheckMapInvariants(tv.dev().durableImage(), view));
    AllocModel model;
    model.Load(view);
    EXPECT_TRUE(model.MatchesVolume(v));
    ASSERT_EQ(TestModelAlloc(v, model, kAllocData, 2, &first, &count), ERR_NONE);
    ASSERT_EQ(tv.Commit(), ERR_NONE);
    model.Committed();
    ASSERT_EQ(tv.Remount(), ERR_NONE);
    // One more commit on top of the surviving one: 2 + 1 or 1 + 1.
    EXPECT_EQ(tv.sequence(), row.newCommitSurvives ? 3u : 2u);
    EXPECT_TRUE(model.MatchesVolume(v));
  }
}

TEST_F(MountTest, EventMaskDecidesWhetherAnEventCommits) {
  Start(512, 1000);
  ASSERT_EQ(qtSetTransactionMask(vol(), TX_EVENT_DISK_FULL), ERR_NONE);
  uint32_t block = 0;
  ASSERT_EQ(qtBlockAllocOne(vol(), &block, kAllocData), ERR_NONE);
  tv_.dev().clearLog();
  EXPECT_EQ(qtTransactOnEvent(vol(), TX_EVENT_WRITE), ERR_NONE);
  // The event is not in the mask, so the call succeeds without doing anything and the transaction
  // stays open.
  EXPECT_EQ(vol()->dirty, 1u);
  EXPECT_TRUE(tv_.dev().log().empty());
  // Event 0 is not subject to the mask and commits whatever is pending.
  EXPECT_EQ(qtTransactOnEvent(vol(), 0), ERR_NONE);
  EXPECT_EQ(vol()->dirty, 0u);
  EXPECT_FALSE(tv_.dev().log().empty());
  EXPECT_EQ(qtTransactOnEvent(vol(), 0), ERR_NONE);  // clean: nothing to do
}

TEST_F(MountTest, UnmountCommitsOnlyWithTheUnmountBit) {
  Start(512, 1000);
  uint32_t block = 0;
  ASSERT_EQ(qtSetTransactionMask(vol(), TX_EVENT_DISK_FULL), ERR_NONE);
  // Allocated directly and not through the model, because this change is meant to be lost and the
  // model has to match the volume after the remount.
  ASSERT_EQ(qtBlockAllocOne(vol(), &block, kAllocData), ERR_NONE);
  ASSERT_EQ(tv_.Remount(), ERR_NONE);
  EXPECT_EQ(tv_.sequence(), 0u);  // dropped
  EXPECT_TRUE(model_.MatchesVolume(vol()));

  ASSERT_EQ(qtSetTransactionMask(vol(), TX_EVENT_UNMOUNT), ERR_NONE);
  uint32_t count = 0;
  ASSERT_EQ(TestModelAlloc(vol(), model_, kAllocData, 1, &block, &count), ERR_NONE);
  ASSERT_EQ(tv_.Remount(), ERR_NONE);
  // The commit happened inside the unmount, past CommitAndModel, so the model has to be moved on
  // by hand.
  model_.Committed();
  EXPECT_EQ(tv_.sequence(), 1u);
  EXPECT_TRUE(model_.MatchesVolume(vol()));
  EXPECT_EQ(qtUnmount(vol()), ERR_NONE);
  EXPECT_EQ(qtUnmount(vol()), ERR_NONE);  // nothing mounted
  EXPECT_EQ(qtTransact(vol()), ERR_NOT_MOUNTED);
}

// answer is 1 when nothing is left uncommitted and 0 when the transaction could not be committed.
// sequenceAfter is the sequence in memory, which already rises when a change begins, so 1 does not
// by itself mean that a commit took place.
struct DiskFullRow {
  const char* name;
  uint32_t mask;
  bool dirty;
  bool error;
  bool failFlush;
  uint32_t answer;
  uint32_t sequenceAfter;
};

TEST_F(MountTest, DiskFullAnswerTable) {
  const DiskFullRow rows[] = {
      {"mask lacks the bit", 0x4000, true, false, false, 0, 1},
      {"clean", TX_EVENT_DISK_FULL, false, false, false, 1, 0},
      {"error state", TX_EVENT_DISK_FULL, true, true, false, 0, 1},
      {"commit fails", TX_EVENT_DISK_FULL, true, false, true, 0, 1},
      {"commit succeeds", TX_EVENT_DISK_FULL, true, false, false, 1, 1},
  };
  for (const DiskFullRow& row : rows) {
    SCOPED_TRACE(row.name);
    TestVolume tv;
    tv.Format(512, 1000);
    ASSERT_EQ(tv.OpenAndMount(), ERR_NONE);
    VolumeObject* v = tv.vol();
    ASSERT_EQ(qtSetTransactionMask(v, row.mask), ERR_NONE);
    if (row.dirty) {
      uint32_t block = 0;
      ASSERT_EQ(qtBlockAllocOne(v, &block, kAllocData), ERR_NONE);
    }
    // Set after the allocation, so that the row has a pending change and an error state together.
    v->errorState = row.error ? 1 : 0;
    if (row.failFlush) {
      tv.dev().failNext(DevOp::Flush, ERR_DEVICE_WRITE);
    }
    EXPECT_EQ(qtTransactOnDiskFull(v), row.answer);
    EXPECT_EQ(v->errorState, row.error || row.failFlush ? 1u : 0u);
    EXPECT_EQ(tv.sequence(), row.sequenceAfter);
    // The volume becomes clean only through a successful commit; after a refusal or a failed flush
    // the change is still marked as pending.
    EXPECT_EQ(v->dirty, row.answer == 1 || !row.dirty ? 0u : 1u);
  }
}

TEST_F(MountTest, SelectorSetAssertsIndexAndValue) {
  Start(512, 1000);
  struct Row {
    const char* name;
    uint32_t index;
    uint32_t value;
    uint32_t line;
  };
  // This volume has one map block, so index 0 is the only valid one. The third row uses it, so
  // that the value check is reached after the index check has passed.
  const Row rows[] = {{"index M", 1, 0, 757}, {"index 2^32-1", 0xFFFFFFFF, 1, 757}, {"value 4", 0, 4, 758}};
  for (const Row& row : rows) {
    try {
      qtMapSelectorSet(vol(), row.index, row.value);
      ADD_FAILURE() << row.name << ": no assertion";
    } catch (const TestTerminated& t) {
      EXPECT_EQ(t.module, "qtmeta") << row.name;
      EXPECT_EQ(t.line, row.line) << row.name;
    }
  }
  // The assertions come before the store, so the refused calls left the selector alone.
  EXPECT_EQ(qtMapSelectorGet(vol(), 0), 0u);
}

TEST_F(MountTest, RemountAfterSequenceWrap) {
  TestImageLayout l;
  DevImage image = FreshImage(512, 1000, &l);
  // Slot 0 is the newer one, so the commits go to slot 1, slot 0 and slot 1 again, with the
  // sequences 0xFFFFFFFF, 0 and 1.
  SetSequence(image, l, 0, 0xFFFFFFFE);
  SetSequence(image, l, 1, 0xFFFFFFFD);
  tv_.UseImage(image);
  ASSERT_EQ(tv_.OpenAndMount(), ERR_NONE);
  for (uint32_t want : {0xFFFFFFFFu, 0u, 1u}) {
    uint32_t block = 0;
    ASSERT_EQ(qtBlockAllocOne(vol(), &block, kAllocData), ERR_NONE);
    ASSERT_EQ(tv_.Commit(), ERR_NONE);
    // Remounting after each commit makes the slot choice face the wrap itself: on the second round
    // it has to prefer 0 to 0xFFFFFFFF.
    ASSERT_EQ(tv_.Remount(), ERR_NONE);
    EXPECT_EQ(tv_.sequence(), want);
  }
}

}  // namespace
