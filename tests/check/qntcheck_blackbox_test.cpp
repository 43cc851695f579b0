// qntcheck from outside: each row runs the program as a child in a session
// of its own with input from /dev/null, drive E: mapped to a sparse image
// formatted by qntfmt (or a corpus image), and compares every byte of its
// standard output and its exit status with what the checker prints. The
// image must be byte for byte the same afterwards.
#define _FILE_OFFSET_BITS 64

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/vslassert.h"
#include "tests/check/checkfixture.h"
#include "tests/support/testos.h"
#include "tests/support/testpatch.h"
#include "tests/support/testprog.h"
#include "tests/tools/imagefile.h"

namespace {

// Checks the checker's whole standard output, so the constants here spell out its usage text, pass
// titles and volume reports to the last space. A test makes the image with Format or from a
// patched fixture, runs qntcheck through Check, and compares status and text with a string put
// together from these pieces. Check reads the image before and after the run, so each run also
// proves that nothing was written. The sign-on lines are the one part not spelled out: SetUp
// captures them from the library itself.
const std::string kUsage =
    "qntcheck.exe {device}\n-v       Check verbosely\n-y       Don't ask for confirmation; answer yes "
    "automatically\n-p       Don't show progress\n-q       Quiet mode (displays nothing)\n\n";
const std::string kC1 = "Checking critical meta blocks.................................";
const std::string kC2 = "Checking indices..............................................";
const std::string kC3 = "Checking all directory contents and inodes....................";
const std::string kC4 = "Checking allocation map.......................................";
const std::string kC5 = "Checking for stranded blocks..................................";
const std::string kOk = "OK  \n";

std::string ErrorLine(uint32_t status) { return "\nError (" + std::to_string(status) + ") checking the media\n"; }

// The figures must add up: 2,048 blocks less 8 of overhead (4,096 bytes) and 1 for the root
// directory leave 2,039, and 2,039 * 512 is 1,043,968.
const std::string kR512 =
    "\nVolume Information:\n"
    "    1,048,576 bytes in volume\n"
    "            0 bytes in 0 files\n"
    "          512 bytes in 1 directories\n"
    "        4,096 bytes system overhead\n"
    "    1,043,968 bytes available for use\n"
    "\n"
    "          512 bytes per block\n"
    "        2,048 total blocks in volume\n"
    "        2,039 blocks available\n";

// The same sum with 4,096-byte blocks: 262,144 less 38 of overhead (155,648 bytes) and 1 directory
// block leave 262,105.
const std::string kR4096 =
    "\nVolume Information:\n"
    "1,073,741,824 bytes in volume\n"
    "            0 bytes in 0 files\n"
    "        4,096 bytes in 1 directories\n"
    "      155,648 bytes system overhead\n"
    "1,073,582,080 bytes available for use\n"
    "\n"
    "        4,096 bytes per block\n"
    "      262,144 total blocks in volume\n"
    "      262,105 blocks available\n";

// Removes every run of n digits followed by n backspaces (the progress
// display), counting the runs that directly follow each of the titles.
std::string StripProgress(const std::string& s, const std::vector<std::string>& titles, std::vector<int>* after) {
  std::string out;
  after->assign(titles.size(), 0);
  for (size_t i = 0; i < s.size();) {
    size_t d = i;
    while (d < s.size() && s[d] >= '0' && s[d] <= '9') {
      ++d;
    }
    const size_t n = d - i;
    // "12" followed by two backspaces is dropped whole. When the counts differ, one digit is kept
    // and the scan starts again at the next, so in "712" with two backspaces the 7 stays and the
    // 12 goes. Digits with no backspaces after them, such as those of the volume report, pass
    // through unchanged.
    if (n > 0 && s.compare(d, n, std::string(n, '\b')) == 0) {
      for (size_t t = 0; t < titles.size(); ++t) {
        const std::string& title = titles[t];
        // The comparison is with the end of the stripped text. A dropped run adds nothing to it,
        // so several runs in a row after one title are each counted for that title.
        if (out.size() >= title.size() && out.compare(out.size() - title.size(), title.size(), title) == 0) {
          (*after)[t] += 1;
        }
      }
      i = d + n;
      continue;
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

class QntcheckTest : public TestOsTest {
 protected:
  void SetUp() override {
    TestOsTest::SetUp();
    // The sign-on is printed into the test's own output, read back as expected text and cleared,
    // so the tests need no copy of its wording. title_ is what the program prints and -q
    // suppresses; banner_ comes from the core and appears even then.
    VslSignOn();
    const std::string signOn = TestOsOutput();
    TestOsClearOutput();
    title_ = "Quintara File System Integrity Checker\n" + signOn;
    banner_ = "Quintara File System Driver\n" + signOn;
    image_ = CheckTempDir() + "/blackbox.img";
  }
  void TearDown() override {
    unlink(image_.c_str());
    TestOsTest::TearDown();
  }
  // A fresh image of sectors 512-byte sectors formatted by qntfmt with args.
  void Format(uint64_t sectors, const std::vector<std::string>& args) {
    ASSERT_TRUE(MakeSparseFile(image_, sectors * 512));
    std::vector<std::string> all = {"E:", "-q", "-k"};
    all.insert(all.end(), args.begin(), args.end());
    const ProgramRun run = RunProgram(CheckProgramPaths().qntfmt, all, CheckEnvironment(image_));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
  }
  // Runs qntcheck on E: and checks that the image stayed as it was.
  ProgramRun Check(const std::vector<std::string>& args, bool mapE = true) {
    // The image must exist before any run, even one that names no drive, because it is read here
    // first.
    const DevImage before = ReadImageFile(image_);
    std::vector<std::string> env = CheckEnvironment(image_);
    if (!mapE) {
      // The last entry maps E: to the image. The drive table is an empty file, so without that
      // entry nothing maps E: at all.
      env.pop_back();
    }
    const ProgramRun run = RunProgram(CheckProgramPaths().qntcheck, args, env);
    // EXPECT rather than ASSERT, since an ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(ReadImageFile(image_) == before) << "the image changed";
    return run;
  }
  std::string Clean512() const {
    // Holds for runs without progress digits; 2,048 sectors of 512 bytes are the 1,024K of the
    // drive line.
    return title_ + banner_ + "Checking 1,024K Byte drive\n\n" + kC1 + kOk + kC2 + kOk + kC3 + kOk + kC4 + kOk +
           kC5 + kOk + "qntcheck.exe completed.\n" + kR512;
  }

  std::string title_;
  std::string banner_;
  std::string image_;
};

struct Row {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out;
  bool mapE = true;
};

TEST_F(QntcheckTest, CommandLineTable) {
  ASSERT_NO_FATAL_FAILURE(Format(2048, {}));
  const std::string e128 = title_ + banner_ + ErrorLine(128);
  // An unknown switch is reported ahead of the title, so that row's text begins with the
  // complaint. Status 1, 21 and 22 come with the usage text, while 128 means the device could not
  // be opened and ends in an error line unless -q is given.
  const std::vector<Row> rows = {
      {"no arguments", {}, 1, title_ + kUsage},
      {"unknown switch", {"-x"}, 21, "Invalid argument '-x'\n" + title_ + kUsage},
      {"unknown switch after the device", {"E:", "-x"}, 21, "Invalid argument '-x'\n" + title_ + kUsage},
      {"a 41-character name", {std::string(41, 'E')}, 22, title_ + kUsage},
      {"switches only: an empty device", {"-v"}, 128, e128},
      {"quiet keeps the core's banner", {"-q"}, 128, banner_},
      {"not a drive", {"PhysicalDrive0"}, 128, e128},
      {"an unmapped drive", {"E:"}, 128, e128, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ProgramRun run = Check(row.args, row.mapE);
    EXPECT_EQ(run.status, row.status);
    EXPECT_EQ(run.out, row.out);
  }
}

TEST_F(QntcheckTest, AVolumeLockedElsewhereIsNotChecked) {
  ASSERT_NO_FATAL_FAILURE(Format(2048, {}));
  // O_CLOEXEC keeps the descriptor out of the child.
  const int holder = open(image_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  // An flock lock belongs to this open of the file, so the child's own open conflicts with it.
  // LOCK_NB makes the test fail at once, rather than hang, if the lock is already taken.
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  const ProgramRun run = Check({"E:"});
  close(holder);
  EXPECT_EQ(run.status, 128);
  // The child's input is /dev/null, so the lock prompt is printed but gets no answer, and the run
  // ends with 128.
  EXPECT_EQ(run.out, title_ + banner_ + kProgramLockPrompt + ErrorLine(128));
}

TEST_F(QntcheckTest, AFreshVolumeAt512IsClean) {
  ASSERT_NO_FATAL_FAILURE(Format(2048, {}));
  // In the verbose row the blocks listed are 0 to 8, nine in all, which matches the 2,039 of 2,048
  // blocks that the report calls available.
  const std::vector<Row> rows = {
      {"no progress", {"E:", "-i"}, 0, Clean512()},
      {"-y and -r change nothing", {"E:", "-i", "-y", "-r"}, 0, Clean512()},
      {"the index report", {"E:", "-i", "-p"}, 0,
       title_ + banner_ + "Checking 1,024K Byte drive\n\n" + kC1 + kOk + kC2 +
           "Results of check on indices..................................." + kOk + kC3 + kOk + kC4 + kOk + kC5 +
           kOk + "qntcheck.exe completed.\n" + kR512},
      {"verbose", {"E:", "-i", "-v"}, 0,
       title_ + banner_ + "Checking 1,024K Byte drive\n\n" + kC1 + "Reserved: Master Block @ 0x00000000.\n" +
           "Reserved: IMap Block @ 0x00000001.\nReserved: IMap Block @ 0x00000002.\n" +
           "Reserved: Meta Root Block @ 0x00000003.\nReserved: IMap Block @ 0x00000004.\n" +
           "Reserved: IMap Block @ 0x00000005.\nReserved: Meta Root Block @ 0x00000006.\n" + kOk + kC2 +
           "IndexFile: Meta Block @ 0x00000007 from Index entry 0x00000001.\n" +
           "IndexFile: Meta Block @ 0x00000008 from Index entry 0x00000002.\n" + kOk + kC3 + "\n" +
           "Results of check on all directory contents and inodes........." + kOk + kC4 + kOk + kC5 + kOk +
           "qntcheck.exe completed.\n" + kR512},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ProgramRun run = Check(row.args);
    EXPECT_EQ(run.status, row.status);
    EXPECT_EQ(run.out, row.out);
  }
  // A second positional argument fills the next row of the option table,
  // the -v row: the run is verbose.
  const ProgramRun second = Check({"E:", "x", "-i"});
  EXPECT_EQ(second.status, 0);
  // Relies on the verbose row being the last of the table.
  EXPECT_EQ(second.out, rows.back().out);
}

TEST_F(QntcheckTest, ProgressIsDrawnOverAfterEveryTitle) {
  ASSERT_NO_FATAL_FAILURE(Format(2048, {}));
  const ProgramRun run = Check({"E:"});
  EXPECT_EQ(run.status, 0);
  std::vector<int> after;
  // Without -i the progress digits are drawn; once they are taken out, the text must equal that of
  // a run with -i.
  EXPECT_EQ(StripProgress(run.out, {kC1, kC2, kC3, kC4, kC5}, &after), Clean512());
  for (size_t t = 0; t < after.size(); ++t) {
    EXPECT_GE(after[t], 1) << "no progress after title " << t + 1;
  }
}

TEST_F(QntcheckTest, AFreshGigabyteAt4096IsClean) {
  // 2,097,152 sectors of 512 bytes make 1 GiB, or 262,144 blocks of 4,096 bytes; the drive line
  // then counts in M instead of K.
  ASSERT_NO_FATAL_FAILURE(Format(2097152, {"-b:4096"}));
  const ProgramRun run = Check({"E:", "-i"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, title_ + banner_ + "Checking 1,024M Byte drive\n\n" + kC1 + kOk + kC2 + kOk + kC3 + kOk + kC4 +
                         kOk + kC5 + kOk + "qntcheck.exe completed.\n" + kR4096);
}

// Quiet on a damaged volume: no title, no drive line, no final error line,
// but the passes, the summary and the closing lines.
TEST_F(QntcheckTest, QuietStillShowsTheDamage) {
  // A copy, because the fixture is shared by the whole test program and must stay undamaged.
  DevImage image = CheckFixture(CheckBase::kV1);
  {
    TestPatcher patch(image);
    // Changes one entry of the allocation map, looked for from block 1000 on, from state 0 to
    // state 2. The expected text therefore has ERROR after the allocation map title alone, and OK
    // after the other four.
    patch.SetState(patch.FindState(0, 1000), 2);
  }
  ASSERT_TRUE(WriteImageFile(image_, image));
  const ProgramRun run = Check({"E:", "-i", "-q"});
  // The exit status is the same number as in the closing "Error = 211" line, which is printed even
  // with -q.
  EXPECT_EQ(run.status, 211);
  EXPECT_EQ(run.out, banner_ + kC1 + kOk + kC2 + kOk + kC3 + kOk + kC4 + "ERROR\n" + kC5 + kOk +
                         "\nErrors Detected:\nLost Block(s) found in allocation map.\n\nVolume Information:\n"
                         "          512 bytes per block.\n        2,048 total blocks in volume.\n"
                         "qntcheck.exe Error = 211.\n");
}

}  // namespace
