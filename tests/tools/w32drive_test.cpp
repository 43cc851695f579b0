// The stand-in's drive mapping: reading a drive table, and the order in
// which the environment and the tables are consulted.
#include "platform/win32/w32drive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Failures name the case rather than dump its bytes.
template <typename Case>
requires requires(const Case& c) { c.name; }
// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter. The
// constraint admits just types with a `name` member, here TableCase and FaultSwitchCase, so other
// types keep the library's own printing.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// ---- One table -------------------------------------------------------------

struct TableCase {
  // Becomes the suffix of the test's name through the generator at the end of the suite, so it
  // must be unique in the suite and made of letters and digits.
  const char* name;
  std::string text;
  char letter;
  // Handed to the parser as its fault switch: with false, a bad= list is accepted but leaves no
  // sectors, even when it is malformed.
  bool faults;
  W32DriveStatus status;
  std::string path;           // Found
  // 0 stands for a line that gives no sector= option; a written sector=0 is refused instead, so
  // the two can't be confused.
  uint32_t sector;            // Found
  // In ascending order with repeats dropped, whatever order the table has: bad=7,3,7,1000000000000
  // is expected as 3, 7, 1000000000000.
  std::vector<uint64_t> bad;  // Found
  // An Invalid case needs some text here, because searching for an empty string succeeds in any
  // problem line.
  std::string problem;        // Invalid: a part of the problem line
};

// Holds no state of its own; parsing takes the text as an argument, so these cases need neither
// files nor environment variables.
class W32DriveTableTest : public testing::TestWithParam<TableCase> {};

TEST_P(W32DriveTableTest, ReadsTheDrivesLine) {
  const TableCase& c = GetParam();
  W32DriveEntry entry;
  std::string problem;
  const W32DriveStatus status =
      W32DriveParseTable(c.text, c.letter, c.faults, "drives", "/etc/quintara", &entry, &problem);
  // Fatal on a mismatch, since the checks below choose what to compare by the status. The parser's
  // own problem text is printed to show why a table was refused.
  ASSERT_EQ(status, c.status) << problem;
  // An Absent result has nothing more to compare: the status is its whole answer.
  if (status == W32DriveStatus::Found) {
    EXPECT_EQ(entry.path, c.path);
    EXPECT_EQ(entry.sectorSize, c.sector);
    EXPECT_EQ(entry.bad, c.bad);
  }
  if (status == W32DriveStatus::Invalid) {
    // Compares a fragment, so the wording around it can change without touching the table of
    // cases.
    EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    EXPECT_EQ(problem.find('\n'), std::string::npos) << "a hint is one line";
  }
}

using S = W32DriveStatus;

INSTANTIATE_TEST_SUITE_P(
    Tables, W32DriveTableTest,
    testing::Values(
        TableCase{"PlainEntry", "E: /img/e.img\n", 'E', false, S::Found, "/img/e.img", 0, {}, ""},
        TableCase{"LowerCaseInTable", "e: /x\n", 'E', false, S::Found, "/x", 0, {}, ""},
        TableCase{"LowerCaseAsked", "E: /x", 'e', false, S::Found, "/x", 0, {}, ""},
        TableCase{"CommentsAndBlankLines",
                  "# drives\n\n   # indented\nE: /x   # trailing\n",
                  'E',
                  false,
                  S::Found,
                  "/x",
                  0,
                  {},
                  ""},
        TableCase{"HashInsideAWord", "E: /a#b\n", 'E', false, S::Found, "/a#b", 0, {}, ""},
        TableCase{"CarriageReturns", "E: /x\r\n", 'E', false, S::Found, "/x", 0, {}, ""},
        TableCase{
            "TabsBetweenWords", "E:\t/x\tsector=4096", 'E', false, S::Found, "/x", 4096, {}, ""},
        TableCase{"OtherDrivesOnly", "D: /d\nF: /f\n", 'E', false, S::Absent, "", 0, {}, ""},
        TableCase{"EmptyTable", "", 'E', false, S::Absent, "", 0, {}, ""},
        TableCase{"SectorSize", "E: /x sector=4096", 'E', false, S::Found, "/x", 4096, {}, ""},
        TableCase{"SectorZero", "E: /x sector=0", 'E', false, S::Invalid, "", 0, {}, "sector="},
        TableCase{
            "SectorWithSuffix", "E: /x sector=4k", 'E', false, S::Invalid, "", 0, {}, "sector="},
        TableCase{"SectorPast32Bits",
                  "E: /x sector=4294967296",
                  'E',
                  false,
                  S::Invalid,
                  "",
                  0,
                  {},
                  "sector="},
        TableCase{"SectorWithoutValue",
                  "E: /x sector",
                  'E',
                  false,
                  S::Invalid,
                  "",
                  0,
                  {},
                  "needs a value"},
        TableCase{"BadSectorsWithFaults",
                  "E: /x bad=7,3,7,1000000000000",
                  'E',
                  true,
                  S::Found,
                  "/x",
                  0,
                  {3, 7, 1000000000000},
                  ""},
        TableCase{"BadSectorsIgnoredWithoutFaults",
                  "E: /x bad=7,3",
                  'E',
                  false,
                  S::Found,
                  "/x",
                  0,
                  {},
                  ""},
        TableCase{"MalformedBadIgnoredWithoutFaults",
                  "E: /x bad=x",
                  'E',
                  false,
                  S::Found,
                  "/x",
                  0,
                  {},
                  ""},
        TableCase{
            "MalformedBadWithFaults", "E: /x bad=1,,2", 'E', true, S::Invalid, "", 0, {}, "bad="},
        TableCase{"ControlEndpointAccepted",
                  "E: /x ctl=/run/quintara.sock",
                  'E',
                  false,
                  S::Found,
                  "/x",
                  0,
                  {},
                  ""},
        TableCase{"UnknownKey",
                  "E: /x sectors=512",
                  'E',
                  false,
                  S::Invalid,
                  "",
                  0,
                  {},
                  "unknown option 'sectors=512'"},
        TableCase{"UnknownWord",
                  "E: /x readonly",
                  'E',
                  false,
                  S::Invalid,
                  "",
                  0,
                  {},
                  "unknown option 'readonly'"},
        TableCase{"RepeatedKey",
                  "E: /x sector=512 sector=4096",
                  'E',
                  false,
                  S::Invalid,
                  "",
                  0,
                  {},
                  "given twice"},
        TableCase{"QuotedPathWithBlanks",
                  "E: \"/my images/e.img\" sector=512",
                  'E',
                  false,
                  S::Found,
                  "/my images/e.img",
                  512,
                  {},
                  ""},
        TableCase{"UnclosedQuote", "E: \"/my images", 'E', false, S::Invalid, "", 0, {}, "quote"},
        TableCase{"NoPath", "E:\n", 'E', false, S::Invalid, "", 0, {}, "no path"},
        TableCase{"MappedTwice",
                  "E: /a\nE: /b\n",
                  'E',
                  false,
                  S::Invalid,
                  "",
                  0,
                  {},
                  "already mapped on line 1"},
        TableCase{"FirstWordNotADrive",
                  "EE: /a\nE: /b\n",
                  'E',
                  false,
                  S::Invalid,
                  "",
                  0,
                  {},
                  "'EE:' is not a drive name"},
        TableCase{"OtherDrivesOptionsNotRead",
                  "F: /f bogus\nE: /e\n",
                  'E',
                  false,
                  S::Found,
                  "/e",
                  0,
                  {},
                  ""},
        TableCase{"RelativePathFromTheTablesFolder",
                  "E: images/e.img",
                  'E',
                  false,
                  S::Found,
                  "/etc/quintara/images/e.img",
                  0,
                  {},
                  ""},
        TableCase{"ProblemNamesItsLine",
                  "\n\nE: /x what\n",
                  'E',
                  false,
                  S::Invalid,
                  "",
                  0,
                  {},
                  "drives line 3: "}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Where a drive is looked up --------------------------------------------

// Every variable the lookup reads, set only as a test says and put back
// afterwards; the tables live in a folder of the test's own.
class W32DriveResolveTest : public testing::Test {
 protected:
  // Clears the variables first, so that settings of the person running the tests can't reach the
  // lookup. If the folder can't be made, the test body is skipped but TearDown still runs and
  // restores the environment.
  void SetUp() override {
    for (const char* name : kVariables) {
      const char* value = getenv(name);
      // The optional keeps "unset" apart from "set but empty", so each is restored as it was. The
      // value is copied before unsetenv, after which the pointer from getenv may no longer be
      // good.
      saved_[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
      unsetenv(name);
    }
    // A writable array, because mkdtemp replaces the six X characters in place.
    char dir[] = "/tmp/w32drive.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    // Newest first, because remove() deletes a directory only when it is empty.
    // Table("quintara/drives", ...) records the folder and then the file, so the file has to go
    // before the folder.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      remove(it->c_str());
    }
    // Works only on an empty folder, so anything a test creates in dir_ by other means than Table
    // must be added to made_.
    rmdir(dir_.c_str());
  }

  // Writes a table at dir_/relative (making its folders) and returns its path.
  std::string Table(const std::string& relative, const std::string& text) {
    std::string path = dir_;
    size_t start = 0;
    // Makes one folder per slash, outermost first. For ".config/quintara/drives" the slashes at 7
    // and 16 give dir_/.config and then dir_/.config/quintara; the last word has no slash after it
    // and is left to be the file.
    for (size_t slash; (slash = relative.find('/', start)) != std::string::npos;
         start = slash + 1) {
      path = dir_ + "/" + relative.substr(0, slash);
      // mkdir fails on a folder that is already there, so a folder shared by two tables is
      // recorded just once.
      if (mkdir(path.c_str(), 0700) == 0) {
        made_.push_back(path);
      }
    }
    path = dir_ + "/" + relative;
    FILE* f = fopen(path.c_str(), "w");
    // The ASSERT macros return without a value and can't be used in a function that returns a
    // string, hence the explicit null check that follows.
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
      fputs(text.c_str(), f);
      fclose(f);
      made_.push_back(path);
    }
    return path;
  }

  // Leaves its results in entry_ and problem_ for the test to inspect.
  W32DriveStatus Resolve(char letter) { return W32DriveResolve(letter, &entry_, &problem_); }

  // SetUp and TearDown both work from this list. A variable the lookup starts to read must be
  // added here, or its value from outside would leak into the tests. Of the per-drive variables
  // only the one for E is listed, so tests that set one should use that letter.
  static constexpr const char* kVariables[] = {"QUINTARA_DRIVE_E", "QUINTARA_DRIVES",
                                               "XDG_CONFIG_HOME", "HOME", "QUINTARA_TEST_FAULTS"};
  std::map<std::string, std::optional<std::string>> saved_;
  // In order of creation, which TearDown relies on.
  std::vector<std::string> made_;
  std::string dir_;
  W32DriveEntry entry_;
  std::string problem_;
};

// Both sources map the drive, so the path shows which one won. Asking for 'e' also shows that the
// letter's case doesn't matter to the variable's name. Unlike a path in a table, the variable's
// relative path is not joined to any folder.
TEST_F(W32DriveResolveTest, VariableComesFirst) {
  setenv("QUINTARA_DRIVES", Table("drives", "E: /from-table\n").c_str(), 1);
  setenv("QUINTARA_DRIVE_E", "relative/e.img", 1);
  ASSERT_EQ(Resolve('e'), W32DriveStatus::Found);
  EXPECT_EQ(entry_.path, "relative/e.img") << "taken from the working directory as written";
}

// Here the variable exists with an empty value, and the lookup goes on to the table instead of
// reporting an empty path.
TEST_F(W32DriveResolveTest, EmptyVariableCountsAsUnset) {
  setenv("QUINTARA_DRIVES", Table("drives", "E: /from-table\n").c_str(), 1);
  setenv("QUINTARA_DRIVE_E", "", 1);
  ASSERT_EQ(Resolve('E'), W32DriveStatus::Found);
  EXPECT_EQ(entry_.path, "/from-table");
}

// The user's table does map E, but the table named by QUINTARA_DRIVES lists only F. Absent shows
// that the lookup doesn't fall back to the user's table once another is named.
TEST_F(W32DriveResolveTest, NamedTableStandsAlone) {
  setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  Table("quintara/drives", "E: /from-user-table\n");
  setenv("QUINTARA_DRIVES", Table("named", "F: /f\n").c_str(), 1);
  EXPECT_EQ(Resolve('E'), W32DriveStatus::Absent);
  // Compared whole, so a change to this message must be made here too.
  EXPECT_EQ(problem_, "E: is not mapped (set QUINTARA_DRIVE_E or add it to the drive table)");
}

// The folder exists and only the file is missing. The answer is Invalid, not Absent: naming a
// table that isn't there is an error, not an unmapped drive.
TEST_F(W32DriveResolveTest, NamedTableMustExist) {
  setenv("QUINTARA_DRIVES", (dir_ + "/missing").c_str(), 1);
  EXPECT_EQ(Resolve('E'), W32DriveStatus::Invalid);
  EXPECT_NE(problem_.find("does not exist"), std::string::npos) << problem_;
}

// The relative e.img is joined to the folder that holds the table, dir_/quintara, and not to
// XDG_CONFIG_HOME itself.
TEST_F(W32DriveResolveTest, UserTableInTheConfigurationFolder) {
  setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  Table("quintara/drives", "E: e.img sector=4096\n");
  ASSERT_EQ(Resolve('E'), W32DriveStatus::Found);
  EXPECT_EQ(entry_.path, dir_ + "/quintara/e.img");
  EXPECT_EQ(entry_.sectorSize, 4096u);
}

// SetUp has unset XDG_CONFIG_HOME, so the lookup falls back to .config under HOME.
TEST_F(W32DriveResolveTest, UserTableUnderHomeWithoutConfigurationFolder) {
  setenv("HOME", dir_.c_str(), 1);
  Table(".config/quintara/drives", "E: /home-table\n");
  ASSERT_EQ(Resolve('E'), W32DriveStatus::Found);
  EXPECT_EQ(entry_.path, "/home-table");
}

// A relative XDG_CONFIG_HOME counts as unset, as the XDG base directory rules ask, and the table
// under HOME is found instead.
TEST_F(W32DriveResolveTest, RelativeConfigurationFolderIsNotUsed) {
  setenv("XDG_CONFIG_HOME", "relative", 1);
  setenv("HOME", dir_.c_str(), 1);
  Table(".config/quintara/drives", "E: /home-table\n");
  ASSERT_EQ(Resolve('E'), W32DriveStatus::Found);
  EXPECT_EQ(entry_.path, "/home-table");
}

struct FaultSwitchCase {
  const char* name;
  const char* value;  // of QUINTARA_TEST_FAULTS; null: unset
  std::vector<uint64_t> bad;
};

// Takes the clean environment and folder from the resolve fixture and adds just the parameter;
// WithParamInterface is used because the base is already a testing::Test.
class W32DriveFaultSwitchTest : public W32DriveResolveTest,
                                public testing::WithParamInterface<FaultSwitchCase> {};

TEST_P(W32DriveFaultSwitchTest, BadSectorsOnlyForTests) {
  setenv("QUINTARA_DRIVES", Table("drives", "E: /x bad=9,2\n").c_str(), 1);
  if (GetParam().value != nullptr) {
    setenv("QUINTARA_TEST_FAULTS", GetParam().value, 1);
  }
  ASSERT_EQ(Resolve('E'), W32DriveStatus::Found);
  // The drive is Found in all four cases and only the list differs: bad=9,2 comes back as 2, 9
  // with faults on, and empty with faults off.
  EXPECT_EQ(entry_.bad, GetParam().bad);
}

// Only the exact value "1" is shown to switch faults on; being set to something else, such as
// "yes", is not enough.
INSTANTIATE_TEST_SUITE_P(Faults, W32DriveFaultSwitchTest,
                         testing::Values(FaultSwitchCase{"On", "1", {2, 9}},
                                         FaultSwitchCase{"Unset", nullptr, {}},
                                         FaultSwitchCase{"OtherValue", "yes", {}},
                                         FaultSwitchCase{"Zero", "0", {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A plain open of a FIFO for reading waits until a writer appears. None ever does here, so a
// lookup that opened it that way would hang the test rather than fail it.
TEST_F(W32DriveResolveTest, TableThatIsAFifoIsRefusedWithoutWaiting) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Not made through Table, so it is recorded by hand for TearDown.
  made_.push_back(fifo);
  setenv("QUINTARA_DRIVES", fifo.c_str(), 1);
  EXPECT_EQ(Resolve('E'), W32DriveStatus::Invalid);
  EXPECT_NE(problem_.find("not a regular file"), std::string::npos) << problem_;
}

// A character that can't name a drive is Invalid, as opposed to Absent for a letter without a
// mapping.
TEST_F(W32DriveResolveTest, NotALetter) { EXPECT_EQ(Resolve('1'), W32DriveStatus::Invalid); }

}  // namespace
