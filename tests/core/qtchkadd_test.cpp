// The core's additions for the checker: opening and closing a directory
// enumeration by path and by inode number, with the refusals each makes
// before and after the lock; the map-block signature test; and the
// indirect header decode as the exact reverse of its encode.
#include "core/qtchkadd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/qtdir.h"
#include "core/qtdisk.h"
#include "core/qtinodcm.h"
#include "core/qtvolume.h"
#include "tests/support/testdir.h"
#include "tests/support/testos.h"
#include "tests/support/testtree.h"

namespace {

// Inode numbers are handed out at run time, so the row tables below carry placeholder values and
// each loop swaps in dir_ or file_ just before the call.
class ChkAddTest : public DirVolumeTest {
 protected:
  // A directory \d holding the file \d\f, and the file \g in the root.
  void SetUp() override {
    // The base class makes vol_, which NewInode and the lookups need, so it has to run first.
    DirVolumeTest::SetUp();
    dir_ = NewInode(kInodeDirectory);
    file_ = NewInode(0);
    other_ = NewInode(0);
    DirEntryInfo info{};
    // Entries are added under a parent's inode number, 2 being the root, so no path is resolved
    // while the tree is built.
    ASSERT_EQ(TestDirLookup(vol_, 2, u"d", kDirCreate, kDirKindDirectory, 1, dir_, &info), ERR_NONE);
    ASSERT_EQ(TestDirLookup(vol_, dir_, u"f", kDirCreate, kDirKindFile, 1, file_, &info), ERR_NONE);
    ASSERT_EQ(TestDirLookup(vol_, 2, u"g", kDirCreate, kDirKindFile, 1, other_, &info), ERR_NONE);
  }
  // A handle filled with a pattern, to see what an open writes.
  static DirEnumHandle Scribbled() {
    DirEnumHandle h;
    // The fill covers the whole object, so a field that an open leaves alone still reads as 0x5A
    // bytes, neither zero nor an expected number.
    std::memset(&h, 0x5A, sizeof h);
    return h;
  }
  // Looks at the name, the two flags and the inode; signature, volume, directory and position are
  // nonzero or have their own expected value, so the caller checks them.
  static bool AllZeroBut(const DirEnumHandle& h) {
    for (char16_t unit : h.name) {
      if (unit != 0) {
        return false;
      }
    }
    return h.isDirectory == 0 && h.isLabel == 0 && h.inode == 0;
  }
  uint32_t dir_ = 0;
  uint32_t file_ = 0;
  uint32_t other_ = 0;
};

TEST_F(ChkAddTest, OpenByPathFillsTheWholeHandle) {
  struct Row {
    const char* name;
    const char16_t* path;
    uint32_t inode;
  };
  // An inode of 0 in a row stands for dir_, whose number is not known when the table is written.
  const Row rows[] = {{"the root", u"\\", 2}, {"the empty path is the root", u"", 2}, {"a directory", u"\\d", 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DirEnumHandle h = Scribbled();
    ASSERT_EQ(qtOpenDir(vol_, row.path, &h), ERR_NONE);
    EXPECT_EQ(h.signature, kSigOdir);
    EXPECT_EQ(h.volume, vol_);
    EXPECT_EQ(h.directory, row.inode != 0 ? row.inode : dir_);
    EXPECT_EQ(h.position, 0u);
    EXPECT_TRUE(AllZeroBut(h));
    EXPECT_EQ(qtCloseDir(&h), ERR_NONE);
  }
}

TEST_F(ChkAddTest, OpenByPathRefusals) {
  // Zero-filled, so it is a valid pointer that still does not pass as a volume.
  VolumeObject fake{};
  struct Row {
    const char* name;
    VolumeObject* vol;
    const char16_t* path;
    bool handle;
    CoreStatus status;
  };
  // The row with both path and volume null expects ERR_NULL_ARGUMENT, which fixes the order of the
  // checks. The last two rows separate a missing last name (ERR_NOT_FOUND) from a file used as a
  // directory on the way (ERR_BAD_PATH).
  const Row rows[] = {
      {"null path", vol_, nullptr, true, ERR_NULL_ARGUMENT},
      {"null handle", vol_, u"\\", false, ERR_NULL_ARGUMENT},
      {"null path before the volume", nullptr, nullptr, true, ERR_NULL_ARGUMENT},
      {"no volume", nullptr, u"\\", true, ERR_BAD_VOLUME},
      {"not a volume", &fake, u"\\", true, ERR_BAD_VOLUME},
      {"a file", vol_, u"\\g", true, ERR_NOT_DIRECTORY},
      {"a file inside", vol_, u"\\d\\f", true, ERR_NOT_DIRECTORY},
      {"missing", vol_, u"\\x", true, ERR_NOT_FOUND},
      {"through a file", vol_, u"\\g\\x", true, ERR_BAD_PATH},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DirEnumHandle h = Scribbled();
    const DirEnumHandle before = h;
    EXPECT_EQ(qtOpenDir(row.vol, row.path, row.handle ? &h : nullptr), row.status);
    EXPECT_EQ(std::memcmp(&h, &before, sizeof h), 0) << "the handle changed";
  }
}

TEST_F(ChkAddTest, OpenNotMountedIs6) {
  // The unmount leaves the volume object in place, so the answer is ERR_NOT_MOUNTED and not
  // ERR_BAD_VOLUME.
  ASSERT_EQ(tv_.Unmount(), ERR_NONE);
  DirEnumHandle h{};
  EXPECT_EQ(qtOpenDir(vol_, u"\\", &h), ERR_NOT_MOUNTED);
  EXPECT_EQ(qtOpenDirByInode(vol_, 2, &h), ERR_NOT_MOUNTED);
}

TEST_F(ChkAddTest, OpenByInode) {
  struct Row {
    const char* name;
    uint32_t inode;
    CoreStatus status;
  };
  const Row rows[] = {
      {"the root", 2, ERR_NONE},
      {"a directory", 0, ERR_NONE},  // dir_
      {"number 0", 0xFFFFFFFE, ERR_BAD_HANDLE},
      {"the inode map", 1, ERR_BAD_HANDLE},
      {"0xFFFFFFFF", 0xFFFFFFFF, ERR_BAD_HANDLE},
      {"past the map", 100000, ERR_BAD_HANDLE},
      {"the bad-block file's unused number", 3, ERR_BAD_HANDLE},
      {"a file", 0xFFFFFFFD, ERR_NOT_DIRECTORY},  // file_
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    uint32_t inode = row.inode;
    // Placeholders become real numbers here: 0 turns into dir_, 0xFFFFFFFE into 0 and 0xFFFFFFFD
    // into file_. Other values, 0xFFFFFFFF among them, pass through as they are.
    inode = inode == 0 ? dir_ : inode == 0xFFFFFFFE ? 0 : inode == 0xFFFFFFFD ? file_ : inode;
    DirEnumHandle h = Scribbled();
    const DirEnumHandle before = h;
    ASSERT_EQ(qtOpenDirByInode(vol_, inode, &h), row.status);
    if (row.status == ERR_NONE) {
      EXPECT_EQ(h.signature, kSigOdir);
      EXPECT_EQ(h.directory, inode);
      EXPECT_EQ(h.position, 0u);
      EXPECT_TRUE(AllZeroBut(h));
    } else {
      EXPECT_EQ(std::memcmp(&h, &before, sizeof h), 0) << "the handle changed";
    }
  }
  EXPECT_EQ(qtOpenDirByInode(vol_, 2, nullptr), ERR_NULL_ARGUMENT);
  DirEnumHandle h{};
  EXPECT_EQ(qtOpenDirByInode(nullptr, 2, &h), ERR_BAD_VOLUME);
}

// A block the map names for a directory that carries no inode is damage.
TEST_F(ChkAddTest, OpenByInodeOfADamagedBlockIs3) {
  std::vector<uint8_t> block;
  const uint32_t where = TestMapEntry(vol_, dir_);
  ASSERT_EQ(TestReadBlock(vol_, where, &block), ERR_NONE);
  // The commit comes before the poke, so the changed block belongs to the committed state that the
  // remount goes back to.
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  block[0] ^= 1;
  ASSERT_TRUE(tv_.dev().poke(uint64_t{where} * 512, block));
  // Remounting makes the open read the block from the device instead of using a copy kept in
  // memory from before the poke.
  ASSERT_EQ(tv_.Remount(), ERR_NONE);
  DirEnumHandle h{};
  EXPECT_EQ(qtOpenDirByInode(tv_.vol(), dir_, &h), ERR_CORRUPT);
}

TEST_F(ChkAddTest, CloseZeroesSoASecondCloseIs16) {
  DirEnumHandle h{};
  ASSERT_EQ(qtOpenDir(vol_, u"\\d", &h), ERR_NONE);
  // Position and inode get nonzero values first, so the comparison with a zero handle proves that
  // the close wipes them too.
  h.position = 32;
  h.inode = file_;
  EXPECT_EQ(qtCloseDir(&h), ERR_NONE);
  const DirEnumHandle zero{};
  EXPECT_EQ(std::memcmp(&h, &zero, sizeof h), 0);
  EXPECT_EQ(qtCloseDir(&h), ERR_BAD_HANDLE);
  EXPECT_EQ(qtCloseDir(nullptr), ERR_NULL_ARGUMENT);
}

TEST_F(ChkAddTest, CloseOfAnUnmountedVolumeKeepsTheHandle) {
  DirEnumHandle h{};
  ASSERT_EQ(qtOpenDir(vol_, u"\\", &h), ERR_NONE);
  ASSERT_EQ(tv_.Unmount(), ERR_NONE);
  // A refused close must not wipe the handle, or the caller would lose an enumeration that was
  // never closed.
  EXPECT_EQ(qtCloseDir(&h), ERR_NOT_MOUNTED);
  EXPECT_EQ(h.signature, kSigOdir);
}

TEST(ChkAddBlocks, AllocMapSignature) {
  std::vector<uint8_t> block(512, 0);
  EXPECT_EQ(qtIsAllocMapBlock(nullptr), 0u);
  EXPECT_EQ(qtIsAllocMapBlock(block.data()), 0u);
  // The first word alone is set and the rest stays zero, so the signature by itself decides the
  // answer.
  qtStore32(block.data(), 0, kSigImap);
  EXPECT_EQ(qtIsAllocMapBlock(block.data()), 1u);
  qtStore32(block.data(), 0, kSigInod);
  EXPECT_EQ(qtIsAllocMapBlock(block.data()), 0u);
}

TEST(ChkAddBlocks, IndirectLoadReversesStore) {
  std::vector<uint8_t> block(512, 0xA5);
  IndirectRecord out{};
  out.buffer = block.data();
  qtIndirectInit(112, &out, kSigDbli, 4711);
  for (uint32_t i = 0; i < 14; ++i) {
    // Each reserved word gets its own value, 0x01010101 up to 0x0E0E0E0E, so a dropped or shifted
    // word shows. Signature, number and these 14 words make 16 words, which is why the entries
    // start at byte 64.
    out.reserved[i] = 0x01010101u * (i + 1);
  }
  qtIndirectStore(&out);
  // A copy is needed because both records point into block itself and the second store writes over
  // it.
  const std::vector<uint8_t> stored = block;
  IndirectRecord in{};
  in.buffer = block.data();
  EXPECT_EQ(qtIndirectLoad(&in), block.data() + 64);
  EXPECT_EQ(in.entries, block.data() + 64);
  EXPECT_EQ(in.signature, kSigDbli);
  EXPECT_EQ(in.number, 4711u);
  for (uint32_t i = 0; i < 14; ++i) {
    EXPECT_EQ(in.reserved[i], out.reserved[i]);
  }
  qtIndirectStore(&in);
  EXPECT_EQ(block, stored) << "load then store gives the same bytes";
}

}  // namespace
