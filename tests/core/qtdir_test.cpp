// Directory entries on fresh 512-byte-block volumes, in both core builds:
// the byte image of entries and free runs, best-fit insertion, removal with
// merging and the tail cut, the emptiness test, the lookup modes, the
// enumeration with its cursors, and damaged directory data, which must give
// a status (never a loop or an access outside the buffers) and change
// nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "core/qtdir.h"
#include "core/qtdisk.h"
#include "core/qtinodcm.h"
#include "core/qtinode.h"
#include "core/qtname.h"
#include "core/qtvolume.h"
#include "tests/support/testdir.h"
#include "tests/support/testfile.h"
#include "tests/support/testvolume.h"

namespace {

using Units = std::u16string;
using Bytes = std::vector<uint8_t>;

// A name whose entry takes size bytes (32, 48, 64, ...: the most units that
// size holds), starting with tag so that names differ.
Units NameOfSize(uint32_t size, char16_t tag) {
  // An entry is a 16-byte header plus 16-byte slots of seven units each, so size 48 gives (3 - 1)
  // * 7 = 14 units. Size must be a multiple of 16 and at least 32: 16 would give an empty name,
  // with no first unit for the tag.
  Units name((size / 16 - 1) * 7, u'x');
  name[0] = tag;
  return name;
}

// name00, name01, ...: names that differ in more than case.
Units NumberedName(int i) {
  // Two digits are built, so i must stay within 0 to 99. The result is six units long and fits one
  // name slot, which makes such an entry 32 bytes.
  return u"name" + Units(1, static_cast<char16_t>(u'0' + i / 10)) + Units(1, static_cast<char16_t>(u'0' + i % 10));
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Shared helpers for the tests below. They work on the volume of the base fixture and report
// trouble through EXPECT, so a failed step is recorded but the test runs on with whatever the
// helper returns.
class DirTest : public DirVolumeTest {
 protected:
  uint32_t NewDir() { return NewInode(kInodeDirectory); }

  // The inode argument matters to the two create modes, which enter it; the find calls in these
  // tests pass 0.
  CoreStatus Lookup(uint32_t dir, const Units& name, uint32_t mode, uint32_t kind, uint32_t check, uint32_t inode,
                    DirEntryInfo* out) {
    return TestDirLookup(vol_, dir, name, mode, kind, check, inode, out);
  }
  // Enters name for a new inode of kind (label entries name inode 4).
  DirEntryInfo Add(uint32_t dir, const Units& name, uint8_t kind = kDirKindFile) {
    const uint32_t inode = kind == kDirKindLabel ? kDirLabelInode
                                                 : NewInode(kind == kDirKindDirectory ? kInodeDirectory : 0);
    // EXPECT_EQ and not ASSERT_EQ, because an ASSERT returns without a value and so cannot be used
    // in a function that returns one. After a failure the caller gets the entry as the lookup left
    // it.
    DirEntryInfo e{};
    EXPECT_EQ(Lookup(dir, name, kDirCreate, kind, 1, inode, &e), ERR_NONE) << TestUnitsText(name);
    return e;
  }
  // Looks name up afresh (any kind) and removes it.
  CoreStatus Remove(uint32_t dir, const Units& name) {
    // Position and previous run are looked up again because inserts and removals made since the
    // entry was added may have changed the runs around it. The any-kind mode passes over labels,
    // so a label cannot be removed through this helper. A failed lookup is returned as it is and
    // nothing is removed.
    DirEntryInfo e{};
    const CoreStatus st = Lookup(dir, name, kDirFindAny, kDirKindFile, 0, 0, &e);
    return st != ERR_NONE ? st : TestDirRemove(vol_, dir, e.position, e.previous);
  }
  uint32_t Size(uint32_t dir) {
    uint32_t size = 0;
    EXPECT_EQ(TestFileSize(vol_, dir, &size), ERR_NONE);
    return size;
  }
  Bytes Data(uint32_t dir) {
    Bytes b;
    EXPECT_EQ(TestDirBytes(vol_, dir, &b), ERR_NONE);
    return b;
  }
  // The runs as (position, length, in use), checked.
  std::vector<std::vector<uint32_t>> Runs(uint32_t dir, bool allowFreeTail = false) {
    // The plain number triples compare directly with the literal tables: {32, 64, 0} is a free run
    // of 64 bytes at position 32. The structural check runs first, so a test that compares runs
    // also proves the directory sound.
    std::vector<TestDirRun> runs;
    EXPECT_TRUE(TestCheckDir(vol_, dir, &runs, allowFreeTail));
    std::vector<std::vector<uint32_t>> out;
    for (const TestDirRun& r : runs) {
      out.push_back({r.position, r.length, r.inUse() ? 1u : 0u});
    }
    return out;
  }
};

// Layout ---------------------------------------------------------------------

TEST(DirLayoutTest, EntrySizeCountsSevenUnitsPerNameSlot) {
  // The size is 16 for the header plus 16 for each begun group of seven units. Eight units need
  // two slots, so 48 bytes; 259 units fill exactly 37 slots, so 608; one unit more opens another
  // slot and gives 624. An empty name is the bare header.
  const struct {
    uint32_t units;
    uint32_t size;
  } rows[] = {{0, 16}, {1, 32}, {7, 32}, {8, 48}, {14, 48}, {15, 64}, {259, 608}, {260, 624}};
  for (const auto& row : rows) {
    // The function takes the name length in bytes, hence two per unit.
    EXPECT_EQ(qtDirEntrySize(2 * row.units), row.size) << row.units << " units";
  }
}

TEST(DirLayoutTest, HeaderFieldsSitAtTheirOffsetsAndByte15IsNotWritten) {
  // The filler makes an untouched byte visible. The header goes to offset 16, so the first half of
  // the block also proves that nothing is written in front of it.
  Bytes block(32, 0xEE);
  DirEntryInfo info{};
  // Deliberately not the header mark: encoding sets 0x80 both in the block and in the structure
  // passed in.
  info.mark = 0;
  info.hash = 0x1234;
  info.runLength = 0x30;
  info.nameLength = 0x12;
  info.flags = 0x03;
  info.spare = 0x5A;
  info.inode = 0xA1B2C3D4;
  qtDirEntryEncode(&info, block.data(), 16);
  EXPECT_EQ(info.mark, 0x80);
  // Numbers are stored low byte first and without padding: mark at 0, hash at 1, run length at 3,
  // name length at 7, flags at 9, spare at 10, inode at 11 to 14. Byte 15 keeps the filler.
  const Bytes expected = Concat({Bytes(16, 0xEE), {0x80, 0x34, 0x12, 0x30, 0x00, 0x00, 0x00, 0x12, 0x00, 0x03, 0x5A,
                                                   0xD4, 0xC3, 0xB2, 0xA1, 0xEE}});
  EXPECT_EQ(block, expected);
  DirEntryInfo back{};
  back.position = 77;  // not one of the seven header fields: kept
  qtDirEntryDecode(block.data(), 16, &back);
  EXPECT_EQ(back.mark, 0x80);
  EXPECT_EQ(back.hash, 0x1234);
  EXPECT_EQ(back.runLength, 0x30u);
  EXPECT_EQ(back.nameLength, 0x12);
  EXPECT_EQ(back.flags, 0x03);
  EXPECT_EQ(back.spare, 0x5A);
  EXPECT_EQ(back.inode, 0xA1B2C3D4u);
  EXPECT_EQ(back.position, 77u);
}

// An entry put into a free run of bytes 0xEE: the header, two name slots
// counting down, and the free remainder behind it, with every byte the
// format leaves unwritten still 0xEE.
TEST_F(DirTest, ByteImageOfAnEntryAndTheFreeRemainderBehindIt) {
  const uint32_t dir = NewDir();
  // Installing a ready-made free run lets the insert split old bytes; an append to an empty
  // directory would give zeros and hide which bytes are left unwritten.
  ASSERT_EQ(TestDirInstall(vol_, dir, TestDirFreeBytes(96, 0xEE)), ERR_NONE);
  const uint32_t inode = NewInode(0);
  DirEntryInfo e{};
  ASSERT_EQ(Lookup(dir, u"abcdefghi", kDirCreate, kDirKindFile, 1, inode, &e), ERR_NONE);
  EXPECT_EQ(e.position, 0u);
  EXPECT_EQ(e.runLength, 48u);
  const uint16_t h = qtNameHash(u"abcdefghi", 9);
  const auto lo = [](uint32_t v, int shift) { return static_cast<uint8_t>(v >> shift); };
  // Nine units are 18 bytes and need two slots, counted 2 then 1, so the entry takes 48 of the 96
  // bytes. In the second slot only two units are written. The free header behind it gets just its
  // mark, its run length of 48 and its flags; the rest of that run stays as it was.
  const Bytes expected = Concat({
      {0x80, lo(h, 0), lo(h, 8), 48, 0, 0, 0, 18, 0, 0x01, 0x00, lo(inode, 0), lo(inode, 8), lo(inode, 16),
       lo(inode, 24), 0xEE},
      {2, 0xEE, 'a', 0, 'b', 0, 'c', 0, 'd', 0, 'e', 0, 'f', 0, 'g', 0},
      {1, 0xEE, 'h', 0, 'i', 0, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE},
      {0x80, 0xEE, 0xEE, 48, 0, 0, 0, 0xEE, 0xEE, 0x00, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE},
      Bytes(32, 0xEE),
  });
  EXPECT_EQ(Data(dir), expected);
}

TEST_F(DirTest, FirstEntryOfAnEmptyDirectoryIsAppendedInline) {
  const uint32_t dir = NewDir();
  EXPECT_EQ(Size(dir), 0u);
  const DirEntryInfo e = Add(dir, u"a");
  EXPECT_EQ(e.position, 0u);
  // The first run has none before it, and its previous position is then 0, the same as its own.
  // Removing the first entry therefore passes 0 for both.
  EXPECT_EQ(e.previous, 0u);
  EXPECT_EQ(e.flags, kDirInUse | kDirKindFile);
  EXPECT_EQ(Size(dir), 32u);
  EXPECT_EQ(Data(dir), TestDirEntryBytes(u"a", e.inode, kDirKindFile)) << "unwritten bytes of a fresh block are 0";
}

// Insert ---------------------------------------------------------------------

struct InsertRow {
  const char* name;
  std::vector<uint32_t> sizes;   // entries made, in order
  std::vector<size_t> removed;   // which of them are removed again
  uint32_t entrySize;            // the entry inserted then
  uint32_t position;             // where it must go
  std::vector<std::vector<uint32_t>> runs;  // the runs afterwards
};

// The test framework prints parameters through this; without it a failing row would be shown as
// raw bytes of the structure.
void PrintTo(const InsertRow& row, std::ostream* os) { *os << row.name; }

class DirInsertTest : public DirTest, public ::testing::WithParamInterface<InsertRow> {};

// Builds a directory, punches holes by removing some entries, then inserts one more and checks
// both the place chosen and the complete run list. In the rows with removals the last entry stays,
// since a free run at the end would be cut off and no longer be a candidate.
TEST_P(DirInsertTest, GoesIntoTheSmallestFreeRunThatFitsElseAtTheEnd) {
  const InsertRow& row = GetParam();
  const uint32_t dir = NewDir();
  for (size_t i = 0; i < row.sizes.size(); ++i) {
    // The tag comes from the index, so the removal loop can rebuild the same name from the row
    // alone.
    Add(dir, NameOfSize(row.sizes[i], static_cast<char16_t>(u'a' + i)));
  }
  for (const size_t i : row.removed) {
    ASSERT_EQ(Remove(dir, NameOfSize(row.sizes[i], static_cast<char16_t>(u'a' + i))), ERR_NONE);
  }
  // Names match without regard to case, so this tag also has to differ from the lower-case ones.
  // It would meet index 13, and the rows stop at six entries.
  const DirEntryInfo e = Add(dir, NameOfSize(row.entrySize, u'N'));
  EXPECT_EQ(e.position, row.position);
  EXPECT_EQ(e.runLength, row.entrySize);
  EXPECT_EQ(Runs(dir), row.runs);
}

// In the first row the entries start at 0, 64, 96, 144, 176 and 224, and removal leaves free runs
// of 64 at 0, 48 at 96 and 48 at 176. The new 48-byte entry skips the larger run and takes the
// earlier of the two equal ones, at 96. The third row puts 48 bytes into 64, which leaves a free
// run of 16, a header with no slot behind it.
INSTANTIATE_TEST_SUITE_P(
    Rows, DirInsertTest,
    ::testing::Values(
        InsertRow{"FirstOfTwoEqualBestFits", {64, 32, 48, 32, 48, 32}, {0, 2, 4}, 48, 96,
                  {{0, 64, 0}, {64, 32, 1}, {96, 48, 1}, {144, 32, 1}, {176, 48, 0}, {224, 32, 1}}},
        InsertRow{"ExactFitBeforeAnEarlierLargerRun", {64, 32, 48, 32}, {0, 2}, 48, 96,
                  {{0, 64, 0}, {64, 32, 1}, {96, 48, 1}, {144, 32, 1}}},
        InsertRow{"LargerRunLeavesAFreeRemainder", {64, 32}, {0}, 48, 0, {{0, 48, 1}, {48, 16, 0}, {64, 32, 1}}},
        InsertRow{"NoRunFitsSoItIsAppended", {32, 32}, {0}, 48, 64, {{0, 32, 0}, {32, 32, 1}, {64, 48, 1}}},
        InsertRow{"EmptyDirectory", {}, {}, 64, 0, {{0, 64, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Remove ---------------------------------------------------------------------

struct RemoveRow {
  const char* name;
  std::vector<size_t> removed;  // of five 32-byte entries, in this order
  uint32_t size;
  std::vector<std::vector<uint32_t>> runs;
};

void PrintTo(const RemoveRow& row, std::ostream* os) { *os << row.name; }

class DirRemoveTest : public DirTest, public ::testing::WithParamInterface<RemoveRow> {};

// The five one-letter entries lie at 0, 32, 64, 96 and 128. The order of removal decides which
// neighbours are already free when the last one goes, so it is part of each case.
TEST_P(DirRemoveTest, MergesFreeNeighboursAndCutsAFreeTail) {
  const RemoveRow& row = GetParam();
  const uint32_t dir = NewDir();
  for (int i = 0; i < 5; ++i) {
    Add(dir, Units(1, static_cast<char16_t>(u'a' + i)));
  }
  for (const size_t i : row.removed) {
    ASSERT_EQ(Remove(dir, Units(1, static_cast<char16_t>(u'a' + i))), ERR_NONE);
  }
  EXPECT_EQ(Size(dir), row.size);
  EXPECT_EQ(Runs(dir), row.runs);
}

// With 1 and 3 free, removing 2 joins three runs into one of 96 bytes at 32. In the tail case
// entry 3 leaves a free run at 96; removing 4 then cuts at 96, not at 128. In the last row entry 4
// cuts the size to 96, and entry 2 joins the free 64 bytes before it, which brings the size to 0.
INSTANTIATE_TEST_SUITE_P(
    Rows, DirRemoveTest,
    ::testing::Values(
        RemoveRow{"NoFreeNeighbour", {2}, 160, {{0, 32, 1}, {32, 32, 1}, {64, 32, 0}, {96, 32, 1}, {128, 32, 1}}},
        RemoveRow{"FreeBefore", {1, 2}, 160, {{0, 32, 1}, {32, 64, 0}, {96, 32, 1}, {128, 32, 1}}},
        RemoveRow{"FreeAfter", {3, 2}, 160, {{0, 32, 1}, {32, 32, 1}, {64, 64, 0}, {128, 32, 1}}},
        RemoveRow{"FreeOnBothSides", {1, 3, 2}, 160, {{0, 32, 1}, {32, 96, 0}, {128, 32, 1}}},
        RemoveRow{"LastEntryIsCutOff", {4}, 128, {{0, 32, 1}, {32, 32, 1}, {64, 32, 1}, {96, 32, 1}}},
        RemoveRow{"TailCutTakesTheFreeRunBefore", {3, 4}, 96, {{0, 32, 1}, {32, 32, 1}, {64, 32, 1}}},
        RemoveRow{"EveryEntryLeavesSizeZero", {1, 3, 0, 4, 2}, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The previous run a lookup gave may since have been split by an insert
// (a rename enters the new name before it removes the old one).
TEST_F(DirTest, RemoveMergesThroughARunSplitSinceTheLookup) {
  // The third entry is there to keep the freed space off the end, where it would be cut and the
  // merge could not be seen.
  const uint32_t dir = NewDir();
  Add(dir, NameOfSize(64, u'a'));
  Add(dir, u"b");
  Add(dir, u"c");
  ASSERT_EQ(Remove(dir, NameOfSize(64, u'a')), ERR_NONE);
  DirEntryInfo b{};
  ASSERT_EQ(Lookup(dir, u"b", kDirFind, kDirKindFile, 1, 0, &b), ERR_NONE);
  EXPECT_EQ(b.previous, 0u);
  EXPECT_EQ(Add(dir, u"n").position, 0u);  // [0, 32) in use, [32, 64) free
  // The removal still gets 0 as the previous run, but that run now ends at 32. It has to walk on
  // from there to the run at 32, which is the real neighbour, and merge [32, 64) with [64, 96).
  // Taking 0 as the direct neighbour would free or overrun the new entry.
  ASSERT_EQ(TestDirRemove(vol_, dir, b.position, b.previous), ERR_NONE);
  EXPECT_EQ(Runs(dir), (std::vector<std::vector<uint32_t>>{{0, 32, 1}, {32, 64, 0}, {96, 32, 1}}));
}

TEST_F(DirTest, EmptyTestCutsADirectoryOfFreeRunsToSizeZero) {
  const uint32_t dir = NewDir();
  EXPECT_EQ(TestDirIsEmpty(vol_, dir), ERR_NONE);
  // Two free runs side by side are installed as bytes because removals would have merged them and
  // cut them off. The emptiness test must therefore walk over more than one free run.
  ASSERT_EQ(TestDirInstall(vol_, dir, Concat({TestDirFreeBytes(64), TestDirFreeBytes(32)})), ERR_NONE);
  EXPECT_EQ(TestDirIsEmpty(vol_, dir), ERR_NONE);
  // The emptiness test is not read-only: on finding only free runs it also sets the size to 0.
  EXPECT_EQ(Size(dir), 0u);
  Add(dir, u"a");
  Add(dir, u"b");
  EXPECT_EQ(TestDirIsEmpty(vol_, dir), ERR_DIR_NOT_EMPTY);
  ASSERT_EQ(Remove(dir, u"a"), ERR_NONE);
  // The free run in front must not end the scan early; the second entry is still behind it.
  EXPECT_EQ(TestDirIsEmpty(vol_, dir), ERR_DIR_NOT_EMPTY);
  ASSERT_EQ(Remove(dir, u"b"), ERR_NONE);
  EXPECT_EQ(Size(dir), 0u);
  EXPECT_EQ(TestDirIsEmpty(vol_, dir), ERR_NONE);
}

TEST_F(DirTest, ALabelEntryKeepsADirectoryFromBeingEmpty) {
  const uint32_t dir = NewDir();
  // Ordinary lookups pass over a label, but it is still an entry in use, so the emptiness test
  // counts it.
  Add(dir, u"VOL", kDirKindLabel);
  EXPECT_EQ(TestDirIsEmpty(vol_, dir), ERR_DIR_NOT_EMPTY);
}

// A directory grown past the inline capacity and back.
TEST_F(DirTest, EntriesSurviveGrowthPastTheInlineCapacityAndTheCutBack) {
  const uint32_t dir = NewDir();
  std::vector<DirEntryInfo> made;
  for (int i = 0; i < 40; ++i) {
    made.push_back(Add(dir, NumberedName(i)));
  }
  // Forty entries of 32 bytes are 1280 bytes, which spans three blocks of 512.
  EXPECT_EQ(Size(dir), 40u * 32);
  for (int i = 0; i < 40; ++i) {
    // The changed case proves that the lookup, hash included, treats both spellings as one name,
    // wherever in the grown directory the entry lies.
    Units upper = NumberedName(i);
    upper[0] = u'N';
    DirEntryInfo e{};
    ASSERT_EQ(Lookup(dir, upper, kDirFind, kDirKindFile, 1, 0, &e), ERR_NONE);
    EXPECT_EQ(e.inode, made[i].inode);
  }
  // Going from the end backwards makes each removal a tail cut, so the directory shrinks step by
  // step to the first two entries, 64 bytes. Front to back it would keep its size until the last
  // removal.
  for (int i = 39; i >= 2; --i) {
    ASSERT_EQ(Remove(dir, NumberedName(i)), ERR_NONE);
  }
  EXPECT_EQ(Size(dir), 64u);
  EXPECT_EQ(Runs(dir).size(), 2u);
  // The commit and remount make the last check read the runs from the stored volume and not from
  // state still held in memory.
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  ASSERT_EQ(tv_.Remount(), ERR_NONE);
  EXPECT_EQ(Runs(dir).size(), 2u);
}

// Lookup modes ---------------------------------------------------------------

enum class Existing { kNone, kFile, kDir, kLabel };
enum class Asked { kPlain, kAlias };

struct ModeRow {
  const char* name;
  uint32_t mode;
  uint32_t kind;
  // Off in the any-kind rows and on in the others.
  uint32_t check;
  Existing existing;
  Asked asked;
  bool sameInode;  // create modes: the inode given is the existing entry's
  CoreStatus status;
};

void PrintTo(const ModeRow& row, std::ostream* os) { *os << row.name; }

class DirModeTest : public DirTest, public ::testing::WithParamInterface<ModeRow> {};

// One body serves finds and creates. The mode and the expected status select which results are
// checked; the check for held buffers at the end applies to failures as well as successes.
TEST_P(DirModeTest, StatusOfEachModeForEachExistingEntry) {
  const ModeRow& row = GetParam();
  const uint32_t dir = NewDir();
  // Puts the tested entry at position 32, so that a zero left in the output cannot pass for its
  // position.
  Add(dir, u"other");
  DirEntryInfo existing{};
  if (row.existing != Existing::kNone) {
    existing = Add(dir, u"x",
                   row.existing == Existing::kFile  ? kDirKindFile
                   : row.existing == Existing::kDir ? kDirKindDirectory
                                                    : kDirKindLabel);
  }
  const uint32_t fresh = NewInode(0);
  // Where no entry exists, the alias uses the number of a new inode that no directory entry names,
  // so a miss is really a miss.
  const uint32_t named = row.existing == Existing::kNone ? fresh : existing.inode;
  char alias[16];
  // The longest text is four characters of prefix, ten digits and the terminator, 15 bytes in all,
  // so it fits.
  std::snprintf(alias, sizeof alias, ".tfs%04u", static_cast<unsigned>(named));
  const Units asked = row.asked == Asked::kPlain ? Units(u"X") : Units(alias, alias + std::strlen(alias));
  const bool creating = row.mode == kDirCreate || row.mode == kDirCreateSameInode;
  // A rename onto itself passes the inode that the existing entry already has; other creates pass
  // the new one, so that it differs from the existing entry's.
  const uint32_t inode = !creating ? 0 : row.sameInode ? existing.inode : fresh;
  DirEntryInfo out{};
  const uint32_t sizeBefore = Size(dir);
  EXPECT_EQ(Lookup(dir, asked, row.mode, row.kind, row.check, inode, &out), row.status);
  if (row.status != ERR_NONE) {
    EXPECT_EQ(Size(dir), sizeBefore) << "a refused create changes nothing";
  } else if (creating) {
    EXPECT_EQ(out.inode, inode);
    EXPECT_EQ(out.flags, row.kind | kDirInUse);
    // Nothing has been removed here, so there is no free run to reuse and the new entry must start
    // at the old end. Its one-letter name takes 32 bytes.
    EXPECT_EQ(out.position, sizeBefore);
    EXPECT_EQ(Size(dir), sizeBefore + 32);
  } else {
    EXPECT_EQ(out.inode, existing.inode);
    EXPECT_EQ(out.position, existing.position);
    EXPECT_EQ(out.previous, existing.previous);
    EXPECT_EQ(out.directory, dir);
  }
  if (!row.sameInode) {  // only then may a second entry of the name exist
    EXPECT_TRUE(TestCheckDir(vol_, dir));
  }
  EXPECT_EQ(TestHeldBuffers(vol_), 0u);
}

constexpr uint32_t kOn = 1;
constexpr uint32_t kOff = 0;
constexpr Existing kNo = Existing::kNone;
constexpr Existing kF = Existing::kFile;
constexpr Existing kD = Existing::kDir;
constexpr Existing kL = Existing::kLabel;
constexpr Asked kPlain = Asked::kPlain;
constexpr Asked kAlias = Asked::kAlias;

// A plain create reports what is in the way: a directory gives one status, a file or label the
// other, even for the same inode. The rename mode reports any other entry as existing, but lets
// the same inode through and adds a second entry. Both refuse an alias. Finding by name or alias
// passes over a label unless a label is asked for, and checks the kind; the any-kind mode ignores
// the kind, and the by-kind mode answers not found when a label is wanted and a file has the name.
INSTANTIATE_TEST_SUITE_P(
    Rows, DirModeTest,
    ::testing::Values(
        ModeRow{"CreateNew", kDirCreate, kDirKindFile, kOn, kNo, kPlain, false, ERR_NONE},
        ModeRow{"CreateOverFile", kDirCreate, kDirKindFile, kOn, kF, kPlain, false, ERR_NOT_DIRECTORY},
        ModeRow{"CreateOverDirectory", kDirCreate, kDirKindFile, kOn, kD, kPlain, false, ERR_IS_DIRECTORY},
        ModeRow{"CreateDirectoryOverFile", kDirCreate, kDirKindDirectory, kOn, kF, kPlain, false, ERR_NOT_DIRECTORY},
        ModeRow{"CreateOverLabel", kDirCreate, kDirKindFile, kOn, kL, kPlain, false, ERR_NOT_DIRECTORY},
        ModeRow{"CreateSameInodeIsStillAConflict", kDirCreate, kDirKindFile, kOn, kF, kPlain, true,
                ERR_NOT_DIRECTORY},
        ModeRow{"CreateUnderAlias", kDirCreate, kDirKindFile, kOn, kNo, kAlias, false, ERR_BAD_PATH},
        ModeRow{"CreateUnderAliasOfFile", kDirCreate, kDirKindFile, kOn, kF, kAlias, false, ERR_BAD_PATH},
        ModeRow{"RenameNew", kDirCreateSameInode, kDirKindFile, kOn, kNo, kPlain, false, ERR_NONE},
        ModeRow{"RenameOverFile", kDirCreateSameInode, kDirKindFile, kOn, kF, kPlain, false, ERR_EXISTS},
        ModeRow{"RenameOverDirectory", kDirCreateSameInode, kDirKindFile, kOn, kD, kPlain, false, ERR_EXISTS},
        ModeRow{"RenameOverLabel", kDirCreateSameInode, kDirKindFile, kOn, kL, kPlain, false, ERR_EXISTS},
        ModeRow{"RenameOntoItself", kDirCreateSameInode, kDirKindFile, kOn, kF, kPlain, true, ERR_NONE},
        ModeRow{"LabelOntoItself", kDirCreateSameInode, kDirKindLabel, kOn, kL, kPlain, true, ERR_NONE},
        ModeRow{"RenameUnderAlias", kDirCreateSameInode, kDirKindFile, kOn, kF, kAlias, false, ERR_BAD_PATH},
        ModeRow{"FindMissing", kDirFind, kDirKindFile, kOn, kNo, kPlain, false, ERR_NOT_FOUND},
        ModeRow{"FindFile", kDirFind, kDirKindFile, kOn, kF, kPlain, false, ERR_NONE},
        ModeRow{"FindFileAsDirectory", kDirFind, kDirKindDirectory, kOn, kF, kPlain, false, ERR_NOT_DIRECTORY},
        ModeRow{"FindDirectoryAsFile", kDirFind, kDirKindFile, kOn, kD, kPlain, false, ERR_IS_DIRECTORY},
        ModeRow{"FindDirectory", kDirFind, kDirKindDirectory, kOn, kD, kPlain, false, ERR_NONE},
        ModeRow{"FindPassesOverTheLabel", kDirFind, kDirKindFile, kOn, kL, kPlain, false, ERR_NOT_FOUND},
        ModeRow{"FindTheLabelWhenAskedFor", kDirFind, kDirKindLabel, kOn, kL, kPlain, false, ERR_NONE},
        ModeRow{"FindFileByAlias", kDirFind, kDirKindFile, kOn, kF, kAlias, false, ERR_NONE},
        ModeRow{"FindDirectoryByAliasAsFile", kDirFind, kDirKindFile, kOn, kD, kAlias, false, ERR_IS_DIRECTORY},
        ModeRow{"FindFileByAliasAsDirectory", kDirFind, kDirKindDirectory, kOn, kF, kAlias, false,
                ERR_NOT_DIRECTORY},
        ModeRow{"FindLabelByAliasPassesOver", kDirFind, kDirKindFile, kOn, kL, kAlias, false, ERR_NOT_FOUND},
        ModeRow{"FindLabelByAliasWhenAskedFor", kDirFind, kDirKindLabel, kOn, kL, kAlias, false, ERR_NONE},
        ModeRow{"FindMissingAlias", kDirFind, kDirKindFile, kOn, kNo, kAlias, false, ERR_NOT_FOUND},
        ModeRow{"AnyKindMissing", kDirFindAny, kDirKindFile, kOff, kNo, kPlain, false, ERR_NOT_FOUND},
        ModeRow{"AnyKindFile", kDirFindAny, kDirKindFile, kOff, kF, kPlain, false, ERR_NONE},
        ModeRow{"AnyKindDirectory", kDirFindAny, kDirKindFile, kOff, kD, kPlain, false, ERR_NONE},
        ModeRow{"AnyKindPassesOverTheLabel", kDirFindAny, kDirKindFile, kOff, kL, kPlain, false, ERR_NOT_FOUND},
        ModeRow{"AnyKindDirectoryByAlias", kDirFindAny, kDirKindFile, kOff, kD, kAlias, false, ERR_NONE},
        ModeRow{"AnyKindLabelByAlias", kDirFindAny, kDirKindFile, kOff, kL, kAlias, false, ERR_NOT_FOUND},
        ModeRow{"KindFindsTheLabel", kDirFindKind, kDirKindLabel, kOn, kL, kPlain, false, ERR_NONE},
        ModeRow{"KindFindsNoLabel", kDirFindKind, kDirKindLabel, kOn, kF, kPlain, false, ERR_NOT_FOUND},
        ModeRow{"KindFindsADirectory", kDirFindKind, kDirKindDirectory, kOn, kD, kPlain, false, ERR_NONE},
        ModeRow{"KindNoDirectory", kDirFindKind, kDirKindDirectory, kOn, kNo, kPlain, false, ERR_NOT_FOUND}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DirTest, ModeOutsideTheFiveIsRefused) {
  const uint32_t dir = NewDir();
  DirEntryInfo out{};
  for (const uint32_t mode : {0u, 3u, 7u}) {
    EXPECT_EQ(Lookup(dir, u"a", mode, kDirKindFile, 1, 9, &out), ERR_INVALID_PARAMETER) << mode;
  }
}

TEST_F(DirTest, CreateRefusesAnEmptyNameAndMalformedAliases) {
  const uint32_t dir = NewDir();
  DirEntryInfo out{};
  // An empty name could not be looked up again, and names of the alias form are reserved for
  // access by inode number, whether or not digits follow the prefix.
  for (const Units& name : {Units(u""), Units(u".tfs"), Units(u".tfsx"), Units(u".tfs12")}) {
    EXPECT_EQ(Lookup(dir, name, kDirCreate, kDirKindFile, 1, 9, &out), ERR_BAD_PATH) << TestUnitsText(name);
  }
  // A malformed alias is a bad path for a find too; it is not searched for as an ordinary name.
  EXPECT_EQ(Lookup(dir, u".tfs", kDirFind, kDirKindFile, 1, 0, &out), ERR_BAD_PATH);
  // This number is 2 to the power 32, one more than a 32-bit inode number can hold. It must be
  // refused and not wrap to 0.
  EXPECT_EQ(Lookup(dir, u".tfs4294967296", kDirFind, kDirKindFile, 1, 0, &out), ERR_BAD_PATH);
  EXPECT_EQ(Size(dir), 0u);
}

// An alias names the first entry in use with that inode, whatever its
// stored name; a hash of 0 on either side makes the names compared.
TEST_F(DirTest, AliasAndZeroHashFindEntries) {
  const uint32_t dir = NewDir();
  const DirEntryInfo a = Add(dir, u"plain");
  DirEntryInfo out{};
  char alias[16];
  std::snprintf(alias, sizeof alias, ".tfs%u", static_cast<unsigned>(a.inode));
  EXPECT_EQ(Lookup(dir, Units(alias, alias + std::strlen(alias)), kDirFind, kDirKindFile, 1, 0, &out), ERR_NONE);
  EXPECT_EQ(out.inode, a.inode);
  // The next two calls go straight to the core function and not through the test helper, so the
  // volume has to be entered here first.
  const VolumeEntry lock(vol_, VolumeEntry::kShared);
  // The length is in bytes: five units make 10. The hash of 0 forces a comparison of the names,
  // which succeeds despite the different case.
  EXPECT_EQ(qtDirLookup(dir, u"PLAIN", vol_, 10, 0, 0, kDirKindFile, 1, kDirFind, &out), ERR_NONE);
  EXPECT_EQ(qtDirLookup(dir, u"PLAIN", vol_, 10, 0x7777, 0, kDirKindFile, 1, kDirFind, &out), ERR_NOT_FOUND)
      << "another hash skips the name";
}

// Enumeration ----------------------------------------------------------------

class DirEnumTest : public DirTest {
 protected:
  // The finished layout is a at 0, a free run of 64 at 32, sub at 96, the label at 128 and z at
  // 160 with 48 bytes, so the size is 208. The cursor tests depend on these places.
  void SetUp() override {
    DirTest::SetUp();
    dir_ = NewDir();
    a_ = Add(dir_, u"a");
    // Removed only after the others are in place. Removed at once it would be the tail and be cut
    // off, leaving no hole to step over. The later entries are appended behind it, so its position
    // and previous run still hold.
    const DirEntryInfo gone = Add(dir_, NameOfSize(64, u'g'));
    sub_ = Add(dir_, u"sub", kDirKindDirectory);
    label_ = Add(dir_, u"VOL", kDirKindLabel);
    z_ = Add(dir_, NameOfSize(48, u'z'));
    ASSERT_EQ(TestDirRemove(vol_, dir_, gone.position, gone.previous), ERR_NONE);
  }

  // One step from cursor; *e as the step left it.
  CoreStatus Step(uint32_t cursor, DirEnumHandle* e) {
    // Each step starts from a newly opened record, so steps cannot influence one another. The
    // cursor is set after opening, since opening fills in the record.
    qtDirEnumOpen(e, vol_, dir_);
    e->position = cursor;
    const VolumeEntry lock(vol_, VolumeEntry::kShared);
    return qtDirEnumNext(e);
  }

  uint32_t dir_ = 0;
  DirEntryInfo a_{}, sub_{}, label_{}, z_{};
};

TEST_F(DirEnumTest, EntriesInPositionOrderWithTheCursorAfterEachThenNoMore) {
  std::vector<TestDirListed> listed;
  // Running out of entries is the normal end of a listing, not a failure.
  EXPECT_EQ(TestDirList(vol_, dir_, &listed), ERR_NO_MORE_ENTRIES);
  ASSERT_EQ(listed.size(), 4u);
  const DirEntryInfo* expected[] = {&a_, &sub_, &label_, &z_};
  const char16_t* names[] = {u"a", u"sub", u"VOL", nullptr};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(listed[i].inode, expected[i]->inode);
    // The cursor is the end of the entry just returned: 32, 128, 160 and 208. The free run is
    // skipped when the next step starts, so the cursor after a is 32 and not 96.
    EXPECT_EQ(listed[i].cursor, expected[i]->position + expected[i]->runLength);
    EXPECT_EQ(listed[i].name, names[i] != nullptr ? Units(names[i]) : NameOfSize(48, u'z'));
    EXPECT_EQ(listed[i].isDirectory, i == 1 ? 1u : 0u);
    EXPECT_EQ(listed[i].isLabel, i == 2 ? 1u : 0u);
  }
}

TEST_F(DirEnumTest, CursorsOutsideWholeSlotsAndPastTheEnd) {
  DirEnumHandle e;
  EXPECT_EQ(Step(8, &e), ERR_BAD_HANDLE);
  EXPECT_EQ(e.position, 8u) << "a failed step changes nothing";
  EXPECT_EQ(e.inode, 0u);
  EXPECT_EQ(Step(Size(dir_), &e), ERR_NO_MORE_ENTRIES);
  // A multiple of 16, so it passes as a slot position, but adding one slot to it wraps to 0. The
  // step must end there and not begin again at the first entry.
  EXPECT_EQ(Step(0xFFFFFFF0, &e), ERR_NO_MORE_ENTRIES);
  // Inside the free run left by the removal, over the old name slots.
  ASSERT_EQ(Step(a_.position + 32 + 16, &e), ERR_NONE);
  EXPECT_EQ(e.inode, sub_.inode);
  // The cursor was 48, where bytes of the removed name may still lie. The step moves on slot by
  // slot to the next header, at 96, and leaves the cursor behind that entry, at 128.
  EXPECT_EQ(e.position, sub_.position + 32);
  // Into the name slot of an entry: the next header.
  ASSERT_EQ(Step(sub_.position + 16, &e), ERR_NONE);
  EXPECT_EQ(e.inode, label_.inode);
  EXPECT_EQ(Step(z_.position + 16, &e), ERR_NO_MORE_ENTRIES);
  // A cursor comes from the caller, so a bad one says nothing about the volume and must not set
  // its error state.
  EXPECT_EQ(vol_->errorState, 0u);
}

TEST_F(DirEnumTest, RecordWithoutItsTagIsRefused) {
  DirEnumHandle e;
  qtDirEnumOpen(&e, vol_, dir_);
  EXPECT_EQ(e.signature, kSigOdir);
  // Clearing the tag stands for a record that was never opened; it must be refused before its
  // other fields are used.
  e.signature = 0;
  const VolumeEntry lock(vol_, VolumeEntry::kShared);
  EXPECT_EQ(qtDirEnumNext(&e), ERR_BAD_HANDLE);
  EXPECT_EQ(e.position, 0u);
}

TEST_F(DirTest, EnumeratingAnEmptyDirectoryEndsAtOnce) {
  std::vector<TestDirListed> listed;
  EXPECT_EQ(TestDirList(vol_, NewDir(), &listed), ERR_NO_MORE_ENTRIES);
  EXPECT_TRUE(listed.empty());
}

// Damaged directory data -----------------------------------------------------

// What each operation must answer on one crafted directory. The lookup is of
// a name that either matches the damaged entry or is missing; the removal is
// of a sound entry placed just before the damage.
struct DamageRow {
  const char* name;
  Bytes data;         // the damaged directory
  Units lookupName;
  CoreStatus lookup;  // mode 4, a file, kind check on
  CoreStatus listing; // the step that ends the enumeration (10 sets the error state)
  CoreStatus empty;
  CoreStatus removeBefore;
};

void PrintTo(const DamageRow& row, std::ostream* os) { *os << row.name; }

Bytes OneSlotName(uint8_t countdown, const Units& units) { return TestDirNameSlotBytes(countdown, units); }

// Sound name slots for a name of nameBytes bytes, so that only its length
// can be what is wrong.
Bytes NameSlots(uint32_t nameBytes) {
  Bytes out;
  // Rounds up to whole slots of 14 bytes: 2000 bytes need 143 slots and 520 need 38. With the
  // header that gives the run lengths 2304 and 624 used in the rows below.
  const uint32_t slots = (nameBytes + 13) / 14;
  for (uint32_t i = 0; i < slots; ++i) {
    const Bytes slot = OneSlotName(static_cast<uint8_t>(slots - i), Units(7, u'x'));
    out.insert(out.end(), slot.begin(), slot.end());
  }
  return out;
}

// The first seven rows break the run structure, so every walk over the runs fails. The others have
// sound runs around a bad entry: lookup and listing read its contents, while the emptiness test
// and the removal of a neighbour need only the runs and still work. A stored hash of 0 makes a
// lookup of zz compare the name and so meet the bad length or countdown. The wrapping length
// matters behind a 32-byte entry, where 32 + 0xFFFFFFF0 becomes 16.
std::vector<DamageRow> DamageRows() {
  return {
      {"InUseRunLengthZero", Concat({TestDirHeaderBytes(0, 0, 2, 1, 7), OneSlotName(1, u"a")}), u"zz", ERR_CORRUPT,
       ERR_ACCESS, ERR_CORRUPT, ERR_CORRUPT},
      {"FreeRunLengthZero", Concat({TestDirHeaderBytes(0, 0, 0, 0, 0), Bytes(16, 0)}), u"zz", ERR_CORRUPT,
       ERR_ACCESS, ERR_CORRUPT, ERR_CORRUPT},
      {"RunLengthNotWholeSlots", Concat({TestDirHeaderBytes(0, 24, 0, 0, 0), Bytes(16, 0)}), u"zz", ERR_CORRUPT,
       ERR_ACCESS, ERR_CORRUPT, ERR_CORRUPT},
      {"RunLengthThatWouldWrap", Concat({TestDirHeaderBytes(0, 0xFFFFFFF0, 0, 0, 0), Bytes(16, 0)}), u"zz",
       ERR_CORRUPT, ERR_ACCESS, ERR_CORRUPT, ERR_CORRUPT},
      {"RunEndsPastTheSize", Concat({TestDirHeaderBytes(0, 48, 0, 0, 0), Bytes(16, 0)}), u"zz", ERR_CORRUPT,
       ERR_ACCESS, ERR_CORRUPT, ERR_CORRUPT},
      {"InUseRunLongerThanItsEntry",
       Concat({TestDirHeaderBytes(0, 48, 2, 1, 7), OneSlotName(1, u"a"), Bytes(16, 0)}), u"zz", ERR_CORRUPT,
       ERR_ACCESS, ERR_CORRUPT, ERR_CORRUPT},
      {"NoHeaderWhereARunStarts", Concat({OneSlotName(1, u"a"), OneSlotName(1, u"b")}), u"zz", ERR_CORRUPT,
       ERR_NO_MORE_ENTRIES, ERR_CORRUPT, ERR_CORRUPT},
      {"OddNameLength", Concat({TestDirHeaderBytes(0, 32, 9, 1, 7), OneSlotName(1, u"abcde")}), u"zz", ERR_CORRUPT,
       ERR_CORRUPT, ERR_DIR_NOT_EMPTY, ERR_NONE},
      {"NameLongerThanAnyName", Concat({TestDirHeaderBytes(0, 2304, 2000, 1, 7), NameSlots(2000)}), u"zz",
       ERR_CORRUPT, ERR_CORRUPT, ERR_DIR_NOT_EMPTY, ERR_NONE},
      {"NameOfTheMaximumLengthPlusOne", Concat({TestDirHeaderBytes(0, 624, 520, 1, 7), NameSlots(520)}), u"zz",
       ERR_CORRUPT, ERR_CORRUPT, ERR_DIR_NOT_EMPTY, ERR_NONE},
      {"CountdownBreaks", Concat({TestDirHeaderBytes(0, 32, 2, 1, 7), OneSlotName(2, u"a")}), u"zz", ERR_CORRUPT,
       ERR_CORRUPT, ERR_DIR_NOT_EMPTY, ERR_NONE},
      {"UnknownFlagBit", Concat({TestDirHeaderBytes(qtNameHash(u"a", 1), 32, 2, 0x09, 7), OneSlotName(1, u"a")}),
       u"a", ERR_NOT_DIRECTORY, ERR_NO_MORE_ENTRIES, ERR_DIR_NOT_EMPTY, ERR_NONE},
      {"InodeZero", TestDirEntryBytes(u"a", 0, kDirKindFile), u"a", ERR_BAD_HANDLE, ERR_BAD_HANDLE,
       ERR_DIR_NOT_EMPTY, ERR_NONE},
      {"InodeAllOnes", TestDirEntryBytes(u"a", 0xFFFFFFFF, kDirKindFile), u"a", ERR_BAD_HANDLE, ERR_BAD_HANDLE,
       ERR_DIR_NOT_EMPTY, ERR_NONE},
  };
}

class DirDamageTest : public DirTest, public ::testing::WithParamInterface<DamageRow> {
 protected:
  // Writes the bytes directly, since inserts would not produce them. Operations that may change a
  // directory each get their own copy.
  uint32_t Crafted(const Bytes& data) {
    const uint32_t dir = NewDir();
    EXPECT_EQ(TestDirInstall(vol_, dir, data), ERR_NONE);
    return dir;
  }
};

TEST_P(DirDamageTest, EachOperationGivesItsStatusAndChangesNothing) {
  const DamageRow& row = GetParam();
  const uint32_t dir = Crafted(row.data);
  DirEntryInfo out{};
  EXPECT_EQ(Lookup(dir, row.lookupName, kDirFind, kDirKindFile, 1, 0, &out), row.lookup);
  EXPECT_EQ(Lookup(dir, u"new", kDirCreate, kDirKindFile, 1, 9, &out),
            row.lookup == ERR_CORRUPT ? ERR_CORRUPT : ERR_NONE)
      << "a create scans the whole directory";
  // In the other rows the create succeeds and adds an entry, so the bytes rightly differ.
  if (row.lookup == ERR_CORRUPT) {
    EXPECT_EQ(Data(dir), row.data);
  }
  EXPECT_EQ(vol_->errorState, 0u);

  std::vector<TestDirListed> listed;
  // Where the create succeeded, the new entry lies behind the damage, so the listing still meets
  // the damaged entry first.
  EXPECT_EQ(TestDirList(vol_, dir, &listed), row.listing);
  EXPECT_EQ(vol_->errorState, row.listing == ERR_ACCESS ? 1u : 0u);
  // The error state belongs to the volume and not to one directory, so it is cleared before the
  // remaining operations are checked for leaving it at 0.
  vol_->errorState = 0;

  const uint32_t damagedDir = Crafted(row.data);
  EXPECT_EQ(TestDirIsEmpty(vol_, damagedDir), row.empty);
  EXPECT_EQ(Data(damagedDir), row.data);

  // A sound 32-byte entry in front moves the damage to position 32. Removing that entry has to
  // look at the run behind it for the merge, and must find it bad before it has written anything.
  const Bytes before = Concat({TestDirEntryBytes(u"b", 8, kDirKindFile), row.data});
  const uint32_t neighbour = Crafted(before);
  EXPECT_EQ(TestDirRemove(vol_, neighbour, 0, 0), row.removeBefore);
  if (row.removeBefore != ERR_NONE) {
    EXPECT_EQ(Data(neighbour), before);
  }
  EXPECT_EQ(vol_->errorState, 0u);
  EXPECT_EQ(TestHeldBuffers(vol_), 0u) << "every path gives its buffers back";
}

INSTANTIATE_TEST_SUITE_P(Rows, DirDamageTest, ::testing::ValuesIn(DamageRows()),
                         [](const auto& info) { return std::string(info.param.name); });

// A removal whose position is no entry in use, or whose previous run does
// not lead to it, changes nothing.
TEST_F(DirTest, RemoveOfAPositionThatIsNoEntryChangesNothing) {
  const uint32_t dir = NewDir();
  Add(dir, u"a");
  Add(dir, NameOfSize(48, u'b'));
  Add(dir, u"c");
  const Bytes before = Data(dir);
  const struct {
    uint32_t position;
    uint32_t previous;
  } rows[] = {{16, 16}, {40, 40}, {32, 48}, {32, 8}, {80, 16}, {112, 0}, {0xFFFFFFF0, 0}};
  for (const auto& row : rows) {
    EXPECT_EQ(TestDirRemove(vol_, dir, row.position, row.previous), ERR_CORRUPT)
        << row.position << " after " << row.previous;
  }
  EXPECT_EQ(Data(dir), before);
}

// A handle that is no directory, or one whose size is not whole slots,
// is never read as runs.
TEST_F(DirTest, InodesThatAreNoDirectoriesAreRefused) {
  const uint32_t file = NewInode(0);
  // The bytes are a perfectly good entry, so only the kind of the inode can be the reason for
  // refusing it.
  ASSERT_EQ(TestFileWrite(vol_, file, 0, TestDirEntryBytes(u"a", 9, kDirKindFile)), ERR_NONE);
  DirEntryInfo out{};
  EXPECT_EQ(Lookup(file, u"a", kDirFind, kDirKindFile, 1, 0, &out), ERR_CORRUPT);
  std::vector<TestDirListed> listed;
  EXPECT_EQ(TestDirList(vol_, file, &listed), ERR_CORRUPT);
  EXPECT_EQ(TestDirIsEmpty(vol_, file), ERR_CORRUPT);

  const uint32_t odd = NewDir();
  // Forty bytes are two slots and a half, so a walk in steps of 16 would run past the end.
  ASSERT_EQ(TestFileExtend(vol_, odd, 40), ERR_NONE);
  EXPECT_EQ(Lookup(odd, u"a", kDirFind, kDirKindFile, 1, 0, &out), ERR_CORRUPT);
  EXPECT_EQ(TestDirList(vol_, odd, &listed), ERR_CORRUPT);
  // Once it is loaded again, the inode's own check refuses it.
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  ASSERT_EQ(tv_.Remount(), ERR_NONE);
  EXPECT_EQ(Lookup(odd, u"a", kDirFind, kDirKindFile, 1, 0, &out), ERR_BAD_HANDLE);
}

TEST_F(DirTest, NameSlotsOfMoreThan127AreRefused) {
  const uint32_t dir = NewDir();
  // Room for 130 slots, more than the name needs, so lack of space cannot be the reason for the
  // refusal.
  ASSERT_EQ(TestDirInstall(vol_, dir, TestDirFreeBytes(16 * 130)), ERR_NONE);
  // 890 units need 128 slots. The first slot would carry the count 128, which is 0x80, the same
  // byte that marks a header.
  const Units name(127 * 7 + 1, u'n');
  EXPECT_EQ(TestWithHandle(vol_, dir, VolumeEntry::kExclusive,
                           [&](InodeHandle* h) {
                             // The slots are written from the handle's current position, so it has
                             // to be set first.
                             h->position = 0;
                             return qtDirWriteNameSlots(h, name.c_str(), 2 * static_cast<uint32_t>(name.size()));
                           }),
            ERR_CORRUPT);
  // The count is checked before the first slot is written; otherwise part of the name would be
  // left in the free run.
  EXPECT_EQ(Data(dir), TestDirFreeBytes(16 * 130));
}

}  // namespace
