// Path resolution on a small tree (\a a directory, \a\b and \f files, the
// label "VOL" and a file stored as "x:y", a name the volume refuses as
// input), in both core builds: separators and blanks, inner components that
// are no directories, the root itself, the length limits, the refuse-through
// check, the label kept out of plain lookups, and damaged or foreign names
// reached by walking a listing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "core/qtdir.h"
#include "core/qtinodcm.h"
#include "core/qtname.h"
#include "core/qtpath.h"
#include "core/qtvolume.h"
#include "tests/support/testdir.h"
#include "tests/support/testfile.h"
#include "tests/support/testvolume.h"

namespace {

using Units = std::u16string;

// Table rows are constants, while the inode numbers exist only once SetUp has run, so a row names
// its expected entry here and InodeOf turns that into a number. kMade means the inode the row
// itself enters, and kNothing means the result is not looked at.
enum class Names { kNothing, kRoot, kA, kB, kF, kLabel, kMade };

// Find and Make reach the volume through paths. The tests turn to TestDirLookup, TestDirInstall
// and TestDirRemove where a path could not produce the directory contents they need.
class PathTest : public DirVolumeTest {
 protected:
  void SetUp() override {
    DirVolumeTest::SetUp();
    // The order matters twice. \a must exist before a\b, since a missing inner component gives
    // ERR_BAD_PATH, and the listing test counts on x:y being entered last among the root's four
    // entries.
    a_ = Make(u"\\a", kDirKindDirectory);
    b_ = Make(u"a\\b", kDirKindFile);
    f_ = Make(u"f", kDirKindFile);
    DirEntryInfo label{};
    ASSERT_EQ(Find(u"VOL", kDirCreateSameInode, kDirKindLabel, 1, kDirLabelInode, &label), ERR_NONE);
    ASSERT_EQ(TestFileCreate(vol_, &xy_), ERR_NONE);
    DirEntryInfo e{};
    // The name goes straight into the root directory, because qtFindPath refuses "x:y" with
    // ERR_BAD_PATH before anything could be entered.
    ASSERT_EQ(TestDirLookup(vol_, kDirRootInode, u"x:y", kDirCreate, kDirKindFile, 1, xy_, &e), ERR_NONE);
  }

  // Holds the exclusive lock for just this one call, so callers hold none themselves. The argument
  // order differs from qtFindPath, which takes the inode before the kind. No length is passed on,
  // so a zero unit inside the path would end it there.
  CoreStatus Find(const Units& path, uint32_t mode, uint32_t kind, uint32_t check, uint32_t inode,
                  DirEntryInfo* out, uint32_t refuseThrough = 0, uint32_t refuseInode = 0) {
    const VolumeEntry lock(vol_, VolumeEntry::kExclusive);
    return qtFindPath(vol_, path.c_str(), inode, kind, check, mode, out, refuseThrough, refuseInode);
  }
  // A new inode entered under path.
  uint32_t Make(const Units& path, uint8_t kind) {
    // The inode's flag has to agree with the entry's kind: a directory entry naming a plain file
    // inode makes later walks through it end in ERR_CORRUPT.
    const uint32_t inode = NewInode(kind == kDirKindDirectory ? kInodeDirectory : 0);
    DirEntryInfo e{};
    // EXPECT and not ASSERT, because the fatal form can only be used in a function returning void.
    EXPECT_EQ(Find(path, kDirCreate, kind, 1, inode, &e), ERR_NONE) << TestUnitsText(path);
    return inode;
  }
  uint32_t InodeOf(Names n) const {
    switch (n) {
      case Names::kRoot:
        return kDirRootInode;
      case Names::kA:
        return a_;
      case Names::kB:
        return b_;
      case Names::kF:
        return f_;
      case Names::kLabel:
        return kDirLabelInode;
      // kNothing and kMade have no fixed inode, and the row test handles both before it asks.
      default:
        return 0;
    }
  }

  uint32_t a_ = 0, b_ = 0, f_ = 0, xy_ = 0;
};

// In the rows kDirFindAny goes with check off, and every other mode goes with check on. The status
// and the found entry are separate expectations, since a failing call can still fill in its
// result.
struct PathRow {
  const char* name;
  const char16_t* path;
  uint32_t mode;
  uint32_t kind;
  uint32_t check;
  CoreStatus status;
  Names found;
};

// GoogleTest finds this by argument lookup and prints the row's name in failures instead of its
// raw bytes.
void PrintTo(const PathRow& row, std::ostream* os) { *os << row.name; }

// Each row gets its own fixture object and so its own newly built tree. An entry created by one
// row cannot change the outcome of another.
class PathRowTest : public PathTest, public ::testing::WithParamInterface<PathRow> {};

TEST_P(PathRowTest, ResolvesToItsEntryOrGivesItsStatus) {
  const PathRow& row = GetParam();
  // Every row passes a new inode, even one that only searches. A search that handed back its input
  // instead of the stored entry would then fail the comparison.
  uint32_t fresh = 0;
  ASSERT_EQ(TestFileCreate(vol_, &fresh), ERR_NONE);
  DirEntryInfo out{};
  ASSERT_EQ(Find(row.path, row.mode, row.kind, row.check, fresh, &out), row.status);
  if (row.found == Names::kMade) {
    EXPECT_EQ(out.inode, fresh);
  } else if (row.found != Names::kNothing) {
    // This is also reached after an error: RootAsFile expects ERR_IS_DIRECTORY and still the
    // root's inode in the result.
    EXPECT_EQ(out.inode, InodeOf(row.found));
  }
  // The root is reported with itself as its directory and with zero for run length, position and
  // previous, so callers can rely on these fixed values.
  if (row.found == Names::kRoot) {
    EXPECT_EQ(out.directory, kDirRootInode);
    EXPECT_EQ(out.flags, 3);
    EXPECT_EQ(out.mark, 0);
    EXPECT_EQ(out.runLength, 0u);
    EXPECT_EQ(out.position, 0u);
    EXPECT_EQ(out.previous, 0u);
  }
}

constexpr uint32_t kOn = 1;
constexpr uint32_t kOff = 0;

// One leading and one trailing separator are dropped, and an inner pair counts as one, but three
// in a row, or two at either end, are refused. Trailing dots and blanks go before the comparison,
// so "A.\B. " reaches a\b. The label is missed by plain lookups yet still occupies its name when
// something is entered. The alias number 4294967301 is 2^32 + 5; cut to 32 bits it would wrongly
// mean inode 5, so it is refused.
INSTANTIATE_TEST_SUITE_P(
    Rows, PathRowTest,
    ::testing::Values(
        PathRow{"Relative", u"a\\b", kDirFind, kDirKindFile, kOn, ERR_NONE, Names::kB},
        PathRow{"LeadingSeparator", u"\\a\\b", kDirFind, kDirKindFile, kOn, ERR_NONE, Names::kB},
        PathRow{"DoubledInnerSeparator", u"\\a\\\\b", kDirFind, kDirKindFile, kOn, ERR_NONE, Names::kB},
        PathRow{"TripledInnerSeparator", u"\\a\\\\\\b", kDirFind, kDirKindFile, kOn, ERR_BAD_PATH, Names::kNothing},
        PathRow{"TwoLeadingSeparators", u"\\\\a", kDirFindAny, kDirKindFile, kOff, ERR_BAD_PATH, Names::kNothing},
        PathRow{"CaseAndTrailingDotsDoNotMatter", u"A.\\B. ", kDirFind, kDirKindFile, kOn, ERR_NONE, Names::kB},
        PathRow{"TrailingSeparatorIsIgnored", u"a\\", kDirFind, kDirKindDirectory, kOn, ERR_NONE, Names::kA},
        PathRow{"TwoTrailingSeparators", u"a\\\\", kDirFind, kDirKindDirectory, kOn, ERR_BAD_PATH, Names::kNothing},
        PathRow{"TrailingSeparatorAndBlank", u"a\\ ", kDirFindAny, kDirKindFile, kOff, ERR_BAD_PATH,
                Names::kNothing},
        PathRow{"FileAsInnerComponent", u"\\f\\x", kDirFindAny, kDirKindFile, kOff, ERR_BAD_PATH, Names::kNothing},
        PathRow{"FileInDirectoryAsInner", u"a\\b\\c", kDirCreate, kDirKindFile, kOn, ERR_BAD_PATH,
                Names::kNothing},
        PathRow{"LabelAsInnerComponent", u"\\VOL\\x", kDirFindAny, kDirKindFile, kOff, ERR_BAD_PATH,
                Names::kNothing},
        PathRow{"MissingInnerComponent", u"\\none\\x", kDirCreate, kDirKindFile, kOn, ERR_BAD_PATH,
                Names::kNothing},
        PathRow{"MissingLastComponent", u"\\a\\none", kDirFindAny, kDirKindFile, kOff, ERR_NOT_FOUND,
                Names::kNothing},
        PathRow{"FileAskedAsDirectory", u"\\a\\b", kDirFind, kDirKindDirectory, kOn, ERR_NOT_DIRECTORY,
                Names::kNothing},
        PathRow{"DirectoryAskedAsFile", u"\\a", kDirFind, kDirKindFile, kOn, ERR_IS_DIRECTORY, Names::kNothing},
        PathRow{"RefusedCharacter", u"x:y", kDirFindAny, kDirKindFile, kOff, ERR_BAD_PATH, Names::kNothing},
        PathRow{"LabelTextIsNoPath", u"VOL", kDirFindAny, kDirKindFile, kOff, ERR_NOT_FOUND, Names::kNothing},
        PathRow{"LabelAliasIsNoPath", u".tfs0004", kDirFindAny, kDirKindFile, kOff, ERR_NOT_FOUND,
                Names::kNothing},
        PathRow{"FileOverTheLabelConflicts", u"vol", kDirCreate, kDirKindFile, kOn, ERR_NOT_DIRECTORY,
                Names::kNothing},
        PathRow{"RenameOverTheLabelConflicts", u"\\VOL", kDirCreateSameInode, kDirKindFile, kOn, ERR_EXISTS,
                Names::kNothing},
        PathRow{"CreateInADirectory", u"\\a\\c", kDirCreate, kDirKindFile, kOn, ERR_NONE, Names::kMade},
        PathRow{"CreateOverADirectory", u"a\\", kDirCreate, kDirKindFile, kOn, ERR_IS_DIRECTORY, Names::kNothing},
        PathRow{"CreateAliasForm", u".tfs", kDirCreate, kDirKindFile, kOn, ERR_BAD_PATH, Names::kNothing},
        PathRow{"CreateAliasWithoutDigits", u".tfsx", kDirCreate, kDirKindFile, kOn, ERR_BAD_PATH, Names::kNothing},
        PathRow{"CreateAlias", u".tfs12", kDirCreate, kDirKindFile, kOn, ERR_BAD_PATH, Names::kNothing},
        PathRow{"AliasPastTheLargestNumber", u".tfs4294967301", kDirFindAny, kDirKindFile, kOff, ERR_BAD_PATH,
                Names::kNothing},
        PathRow{"AliasOfAnInodeElsewhere", u"\\a\\.tfs0007", kDirFindAny, kDirKindFile, kOff, ERR_NOT_FOUND,
                Names::kNothing},
        PathRow{"RootAsDirectory", u"", kDirFind, kDirKindDirectory, kOn, ERR_NONE, Names::kRoot},
        PathRow{"RootAsFile", u"\\", kDirFind, kDirKindFile, kOn, ERR_IS_DIRECTORY, Names::kRoot},
        PathRow{"RootAnyKind", u"\\", kDirFindAny, kDirKindFile, kOff, ERR_NONE, Names::kRoot},
        PathRow{"RootWithBlanks", u"\\  \t", kDirFindAny, kDirKindFile, kOff, ERR_NONE, Names::kRoot},
        PathRow{"RootIsNeverCreated", u"\\", kDirCreate, kDirKindDirectory, kOn, ERR_BAD_PATH, Names::kNothing},
        PathRow{"EmptyNameInADirectory", u"a\\\\", kDirCreate, kDirKindFile, kOn, ERR_BAD_PATH, Names::kNothing},
        PathRow{"EmptyLabelIsNeverEntered", u"", kDirCreateSameInode, kDirKindLabel, kOn, ERR_BAD_PATH,
                Names::kNothing},
        PathRow{"BlankLabelIsNeverEntered", u"   ", kDirCreateSameInode, kDirKindLabel, kOn, ERR_BAD_PATH,
                Names::kNothing},
        PathRow{"LabelOfSeparatorIsNeverEntered", u"\\", kDirCreateSameInode, kDirKindLabel, kOn, ERR_BAD_PATH,
                Names::kNothing},
        PathRow{"LabelInADirectoryIsNeverEntered", u"a\\\\", kDirCreateSameInode, kDirKindLabel, kOn, ERR_BAD_PATH,
                Names::kNothing},
        PathRow{"FindTheLabel", u"", kDirFindKind, kDirKindLabel, kOn, ERR_NONE, Names::kLabel},
        PathRow{"FindByKindTakesNoInnerComponent", u"a\\x", kDirFindKind, kDirKindLabel, kOn, ERR_BAD_PATH,
                Names::kNothing},
        PathRow{"ModeOutsideTheFive", u"a", 3, kDirKindFile, kOn, ERR_INVALID_PARAMETER, Names::kNothing}),
    [](const auto& info) { return std::string(info.param.name); });

// Each component counts its units plus one, so with a maximum path of 260
// a name of 259 units is the longest.
TEST_F(PathTest, PathCountMakes259TheLongestName) {
  DirEntryInfo out{};
  // 259 + 1 = 260 just fits. The inode is incidental here, so f_ is entered under several names.
  EXPECT_EQ(Find(Units(259, u'n'), kDirCreate, kDirKindFile, 1, f_, &out), ERR_NONE);
  EXPECT_EQ(out.runLength, 608u);
  // The text has 260 units, but the trailing dot is dropped before counting, which leaves 259 and
  // a match regardless of case.
  EXPECT_EQ(Find(Units(259, u'N') + u".", kDirFind, kDirKindFile, 1, 0, &out), ERR_NONE);
  EXPECT_EQ(out.inode, f_);
  EXPECT_EQ(Find(Units(260, u'm'), kDirCreate, kDirKindFile, 1, f_, &out), ERR_BAD_PATH);
  // The inner component takes 1 + 1 = 2 and the last 257 + 1 = 258, together 260. One unit more in
  // the next call makes 261 and is refused.
  EXPECT_EQ(Find(u"a\\" + Units(257, u'n'), kDirCreate, kDirKindFile, 1, f_, &out), ERR_NONE);
  EXPECT_EQ(Find(u"a\\" + Units(258, u'm'), kDirCreate, kDirKindFile, 1, f_, &out), ERR_BAD_PATH);
  EXPECT_EQ(Find(u"\\" + Units(261, u'm'), kDirFindAny, kDirKindFile, 0, 0, &out), ERR_BAD_PATH);
  // The refused names must not have left a partial entry behind, so the root is checked as a
  // whole.
  EXPECT_TRUE(TestCheckDir(vol_, kDirRootInode));
}

// Moving a directory beneath itself would cut it off from the root. The last two arguments of Find
// switch the check on and give the inode that no inner component may have.
TEST_F(PathTest, RefuseThroughStopsAWalkThroughTheDirectoryBeingMoved) {
  const uint32_t e = Make(u"a\\e", kDirKindDirectory);
  DirEntryInfo out{};
  // The first call meets a_ as the outer of two inner components, the second as the only one, and
  // the third meets e as the innermost, so the check has to run at every step of the walk.
  EXPECT_EQ(Find(u"\\a\\e\\x", kDirCreateSameInode, kDirKindDirectory, 1, a_, &out, 1, a_), ERR_BAD_PATH);
  EXPECT_EQ(Find(u"\\a\\x", kDirCreateSameInode, kDirKindDirectory, 1, a_, &out, 1, a_), ERR_BAD_PATH);
  EXPECT_EQ(Find(u"\\a\\e\\x", kDirCreateSameInode, kDirKindDirectory, 1, e, &out, 1, e), ERR_BAD_PATH);
  EXPECT_EQ(Find(u"\\a", kDirFindAny, kDirKindFile, 0, 0, &out, 1, a_), ERR_NONE) << "only inner components";
  // With f_ refused, the same path goes through, because f_ is not on it. The result's directory
  // is e, the last inner component.
  EXPECT_EQ(Find(u"\\a\\e\\x", kDirCreateSameInode, kDirKindDirectory, 1, f_, &out, 1, f_), ERR_NONE);
  EXPECT_EQ(out.directory, e);
}

TEST_F(PathTest, PathToInodeAndNullArguments) {
  uint32_t inode = 0;
  {
    // qtPathToInode is called directly, so the test takes the lock that Find would otherwise take.
    // Shared is enough, as nothing is entered.
    const VolumeEntry lock(vol_, VolumeEntry::kShared);
    EXPECT_EQ(qtPathToInode(vol_, u"\\", &inode), ERR_NONE);
    EXPECT_EQ(inode, kDirRootInode);
    EXPECT_EQ(qtPathToInode(vol_, u"a\\B", &inode), ERR_NONE);
    EXPECT_EQ(inode, b_);
    // No kind is passed in, so a directory and a file resolve alike, while the label stays hidden
    // as in other plain lookups.
    EXPECT_EQ(qtPathToInode(vol_, u"a", &inode), ERR_NONE);
    EXPECT_EQ(inode, a_);
    EXPECT_EQ(qtPathToInode(vol_, u"VOL", &inode), ERR_NOT_FOUND);
    EXPECT_EQ(qtPathToInode(nullptr, u"a", &inode), ERR_NULL_ARGUMENT);
    EXPECT_EQ(qtPathToInode(vol_, nullptr, &inode), ERR_NULL_ARGUMENT);
    EXPECT_EQ(qtPathToInode(vol_, u"a", nullptr), ERR_NULL_ARGUMENT);
  }
  DirEntryInfo out{};
  const VolumeEntry lock(vol_, VolumeEntry::kShared);
  // The path and the result pointer are each null in turn with the other valid, so neither check
  // can hide behind the other.
  EXPECT_EQ(qtFindPath(vol_, nullptr, 0, 0, 0, kDirFindAny, &out, 0, 0), ERR_NULL_ARGUMENT);
  EXPECT_EQ(qtFindPath(vol_, u"a", 0, 0, 0, kDirFindAny, nullptr, 0, 0), ERR_NULL_ARGUMENT);
}

// The root's listing shows the refused name by its alias, and that alias
// leads back to it; every other listed name (the label aside, which the
// driver skips) resolves to its own entry.
TEST_F(PathTest, EveryListedNameOfTheRootLeadsBackToItsEntry) {
  std::vector<TestDirListed> listed;
  // ERR_NO_MORE_ENTRIES is the normal end of a complete listing, not a failure.
  ASSERT_EQ(TestDirList(vol_, kDirRootInode, &listed), ERR_NO_MORE_ENTRIES);
  // The four are a, f, VOL and x:y; b lies in \a and does not count.
  ASSERT_EQ(listed.size(), 4u);
  char alias[16];
  // The number is padded to at least four digits, so 7 would give .tfs0007. The longest case is 4
  // characters, 10 digits and the closing zero, 15 in all, which fits the buffer.
  std::snprintf(alias, sizeof alias, ".tfs%04u", static_cast<unsigned>(xy_));
  EXPECT_EQ(listed[3].name, Units(alias, alias + std::strlen(alias)));
  for (const TestDirListed& l : listed) {
    if (l.isLabel != 0) {
      continue;
    }
    DirEntryInfo out{};
    EXPECT_EQ(Find(u"\\" + l.name, kDirFindAny, kDirKindFile, 0, 0, &out), ERR_NONE) << TestUnitsText(l.name);
    EXPECT_EQ(out.inode, l.inode) << TestUnitsText(l.name);
  }
}

// Names this system never writes, as a damaged or foreign volume may hold
// them, are shown by their aliases, and a path built from the listing
// reaches the same entry, never a neighbour or the parent.
TEST_F(PathTest, ListedNamesThatWouldNotParseBackLeadBackToTheirEntries) {
  const uint32_t d = Make(u"d", kDirKindDirectory);
  // The zero inside the sixth name needs the explicit length 3, or the string would end at "a".
  // The plain "a" is the neighbour a wrong lookup would hit: "a." loses its dot and "a\0b" ends at
  // the zero, and both then read "a".
  const Units stored[] = {u"a\\b", u" a", u"a.", u"..", u".tfs7", Units(u"a\0b", 3), u"a"};
  std::vector<uint8_t> data;
  for (size_t i = 0; i < std::size(stored); ++i) {
    // The inodes 100 to 106 differ, so the comparison below can tell which entry was reached even
    // where the names look alike.
    const std::vector<uint8_t> e = TestDirEntryBytes(stored[i], 100 + static_cast<uint32_t>(i), kDirKindFile);
    data.insert(data.end(), e.begin(), e.end());
  }
  // The entries are installed as finished bytes, since a path could not carry these names
  // unchanged.
  ASSERT_EQ(TestDirInstall(vol_, d, data), ERR_NONE);
  std::vector<TestDirListed> listed;
  ASSERT_EQ(TestDirList(vol_, d, &listed), ERR_NO_MORE_ENTRIES);
  ASSERT_EQ(listed.size(), std::size(stored));
  for (size_t i = 0; i < listed.size(); ++i) {
    const TestDirListed& l = listed[i];
    SCOPED_TRACE(TestUnitsText(stored[i]) + " shown as " + TestUnitsText(l.name));
    // For the seven entries the right side is true only at i = 6, so this demands both that the
    // first six are altered and that "a" is left alone.
    EXPECT_EQ(l.name == stored[i], i + 1 == listed.size()) << "only the last name is shown as it is";
    DirEntryInfo out{};
    EXPECT_EQ(Find(u"d\\" + l.name, kDirFindAny, kDirKindFile, 0, 0, &out), ERR_NONE);
    EXPECT_EQ(out.inode, l.inode);
  }
}

// A label entry that a damaged volume keeps outside the root is never the
// volume's label, and no plain lookup reaches it there either.
TEST_F(PathTest, LabelEntryOutsideTheRootIsNoLabel) {
  DirEntryInfo out{};
  // This search supplies the position and the previous entry's position that the removal needs.
  // The real label has to go first, or the later search by kind would find it in the root.
  ASSERT_EQ(TestDirLookup(vol_, kDirRootInode, u"VOL", kDirFindKind, kDirKindLabel, 1, 0, &out), ERR_NONE);
  ASSERT_EQ(TestDirRemove(vol_, kDirRootInode, out.position, out.previous), ERR_NONE);
  ASSERT_EQ(TestDirLookup(vol_, a_, u"inner", kDirCreate, kDirKindLabel, 1, kDirLabelInode, &out), ERR_NONE);
  EXPECT_EQ(Find(u"", kDirFindKind, kDirKindLabel, 1, 0, &out), ERR_NOT_FOUND);
  EXPECT_EQ(Find(u"a\\inner", kDirFindAny, kDirKindFile, 0, 0, &out), ERR_NOT_FOUND);
  // Asking for the label kind by full path does find the entry. This shows that the two
  // ERR_NOT_FOUND results above come from the rules and not from a missing entry.
  EXPECT_EQ(Find(u"a\\inner", kDirFind, kDirKindLabel, 1, 0, &out), ERR_NONE);
}

// An entry of the directory kind naming an inode that is no directory
// stops the walk.
TEST_F(PathTest, DirectoryEntryOfAFileInodeStopsTheWalk) {
  DirEntryInfo e{};
  // The entry claims a directory while f_ is a plain file, a mismatch that Make avoids by choosing
  // the inode's flag from the kind.
  ASSERT_EQ(TestDirLookup(vol_, kDirRootInode, u"fake", kDirCreate, kDirKindDirectory, 1, f_, &e), ERR_NONE);
  DirEntryInfo out{};
  // The entry's kind alone does not let the walk go on; the inode must be a directory too. The
  // result is ERR_CORRUPT, unlike the ERR_BAD_PATH for \f\x, where the entry openly says it is a
  // file.
  EXPECT_EQ(Find(u"fake\\x", kDirFindAny, kDirKindFile, 0, 0, &out), ERR_CORRUPT);
  EXPECT_EQ(Find(u"fake\\x", kDirCreate, kDirKindFile, 1, b_, &out), ERR_CORRUPT);
  // As the last component the entry is returned without its inode having to be a directory, so a
  // damaged entry can still be looked up by name.
  EXPECT_EQ(Find(u"fake", kDirFind, kDirKindDirectory, 1, 0, &out), ERR_NONE) << "the entry itself is found";
}

}  // namespace
