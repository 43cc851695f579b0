// qntfmt from outside: each row runs the program with a drive mapped to a
// sparse image in a temporary folder, input that is not a terminal (or a
// terminal that answers a prompt), and compares every byte of its standard
// output and its exit status with what the formatter prints.
#define _FILE_OFFSET_BITS 64

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/vslassert.h"
#include "core/qtdisk.h"
#include "core/qtinodcm.h"
#include "tests/support/testimage.h"
#include "tests/support/testmodel.h"
#include "tests/support/testos.h"
#include "tests/support/testprog.h"
#include "tests/support/testvolume.h"
#include "tests/tools/imagefile.h"

#ifndef QT_QNTFMT
#error "QT_QNTFMT names the program under test"
#endif

namespace {

// Checks the formatter as a separate process: a test makes a sparse image and, where needed, a
// drive table in its own temporary folder, runs the program with the environment from Env, and
// compares output and status. The expected text is rebuilt for each case, from the fixture's
// banner followed by Formatted for a success or ErrorLine for a failure. Formatted works out the
// block counts from the size alone, so it must follow the on-disk layout. Some tests also read the
// image back and check its structures, and the last one holds a lock on the image while the
// program runs.
const std::string kUsage =
    "qntfmt.exe {device}\n-b:{blocksize}\n-t:{totalblocks} (Unused on some ports)\n"
    "-q  Quiet mode (displays nothing)\n-s  Hide summary\n-p  Hide progress\n"
    "-k  Don't scan for bad blocks\n\n";
const std::string kPrompt = kProgramLockPrompt;

using Input = ProgramInput;

// Fixes the program under test; by default a run gets no terminal and no answer.
ProgramRun RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      Input input = Input::kNone, const std::string& answer = "") {
  return RunProgram(QT_QNTFMT, args, env, input, answer);
}

// "%3u%%" steps from first to total, each drawn over the last.
std::string Percentages(uint32_t first, uint32_t total) {
  std::string s;
  // 101 is no possible percentage, so the first step is drawn in any case, and without backspaces.
  uint32_t shown = 101;
  for (uint32_t done = first; done <= total; ++done) {
    // 64 bits, as done * 100 no longer fits 32 bits from 42949673 on. With a total of 20000, steps
    // 1 to 199 all give 0% and draw once; step 200 gives 1%.
    const auto percent = static_cast<uint32_t>(uint64_t{done} * 100 / total);
    if (percent != shown) {
      char text[8];
      std::snprintf(text, sizeof text, "%3u%%", percent);
      // Every figure is four characters wide, padded on the left, so four backspaces return to its
      // start.
      s += (shown == 101 ? "" : "\b\b\b\b") + std::string(text);
      shown = percent;
    }
  }
  return s;
}

// The tests fill this by position, so the field order matters: {512, 4000, 0, true, false} means
// no bad blocks, scan on, progress off.
struct Expect {
  uint32_t blockSize;
  uint32_t blocks;
  uint32_t bad = 0;
  bool scan = true;
  bool progress = true;
  bool summary = true;
  uint32_t indirect = 0;  // the bad-block file's indirect blocks
};

// Everything a successful run prints after the banner.
std::string Formatted(const Expect& e) {
  // The map blocks in one copy, rounded up. At 512 bytes a map block covers 2016 blocks, so 20000
  // blocks need 10.
  const uint32_t n = (e.blocks + (4 * e.blockSize - 32) - 1) / (4 * e.blockSize - 32);
  // Two map copies and five single blocks: block 0, the two slots, the inode map and the block
  // behind its entry 2. With 10 map blocks that is 25, which is both the last progress step and
  // the used count.
  const uint32_t steps = 2 * n + 5;
  // Bad blocks add the inode of the file that lists them, and its indirect blocks. With 4000
  // blocks of 512 and 113 bad ones this is 9 + 1 + 2 = 12 used, leaving 4000 - 12 - 113 = 3875
  // free.
  const uint32_t used = steps + (e.bad > 0 ? 1 + e.indirect : 0);
  std::string s;
  if (e.scan && e.progress) {
    s += "Checking for bad blocks..." + Percentages(1, e.blocks) + "\n";
  }
  if (e.progress) {
    s += "Writing file system..." + Percentages(0, steps);
  }
  if (e.summary) {
    // The progress line stays open at 100% and the summary closes it; without a summary the output
    // ends there, with no newline.
    s += e.progress ? "\n" : "";
    s += "Block size: " + std::to_string(e.blockSize) + "\nTotal blocks: " + std::to_string(e.blocks) + "\n";
    if (e.bad > 0) {
      s += "Bad blocks: " + std::to_string(e.bad) + "\n";
    }
    s += "Used blocks: " + std::to_string(used) + "\nFree blocks: " +
         std::to_string(e.blocks - used - e.bad) + "\n";
  }
  return s;
}

std::string ErrorLine(uint32_t status) {
  return "\nError (" + std::to_string(status) + ") formatting the media\n";
}

// Gives each test its own folder, an empty drive table and the expected banner. The image is not
// made here: a test calls MakeImage with the size it needs before it runs the program.
class QntfmtTest : public TestOsTest {
 protected:
  void SetUp() override {
    TestOsTest::SetUp();
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qntfmt-test-XXXXXX";
    // mkdtemp replaces the X's inside pattern, so dir_ can be taken only afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    image_ = dir_ + "/vol.img";
    table_ = dir_ + "/drives";
    WriteTable("");
    // The sign-on runs in this process and its output is joined to the name line, so the expected
    // banner follows the library's text. Clearing the output then leaves nothing behind for the
    // test.
    VslSignOn();
    banner_ = "Quintara File System Formatter\n" + TestOsOutput();
    TestOsClearOutput();
  }
  void TearDown() override {
    // rmdir removes only an empty folder, so a file that a new test adds must be named here too.
    // Names that were not created just fail to unlink, which is ignored.
    for (const char* name : {"/vol.img", "/drives", "/small.img"}) {
      unlink((dir_ + name).c_str());
    }
    rmdir(dir_.c_str());
    TestOsTest::TearDown();
  }
  void WriteTable(const std::string& text) {
    FILE* f = std::fopen(table_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  // Drive E: is the image (unless mapped otherwise); nothing else is mapped.
  std::vector<std::string> Env(bool mapE = true) const {
    // The home and configuration folders point into the temporary folder, so a lookup there does
    // not reach the user's own settings.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir_, "XDG_CONFIG_HOME=" + dir_,
                                    "QUINTARA_DRIVES=" + table_};
    // With mapE false, E: is left to the drive table.
    if (mapE) {
      env.push_back("QUINTARA_DRIVE_E=" + image_);
    }
    return env;
  }
  // The size is in 512-byte sectors, whatever block size the format uses.
  void MakeImage(uint64_t sectors) { ASSERT_TRUE(MakeSparseFile(image_, sectors * 512)); }

  std::string dir_;
  std::string image_;
  std::string table_;
  std::string banner_;
};

struct Row {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out;  // after the banner, unless noBanner
  bool noBanner = false;
};

TEST_F(QntfmtTest, CommandLineTable) {
  // 20000 blocks at 512, or 2500 at 4096. The rows share one image, so a row may format over what
  // an earlier one left.
  constexpr uint32_t kSectors = 20000;
  MakeImage(kSectors);
  // 40 characters still pass as a device name and one more gives 22. The long argument is a dash
  // and 255 letters, 256 in all, one over the limit.
  const std::string device40(40, 'E');
  const std::string long256 = "-" + std::string(255, 'b');
  const std::vector<Row> rows = {
      {"no arguments", {}, 1, kUsage},
      {"unknown key", {"E:", "-x"}, 21, kUsage},
      {"unknown key while quiet", {"-q", "-x"}, 21, kUsage},
      {"argument over 255 characters", {"E:", long256}, 21, kUsage},
      {"41-character device", {device40 + "E"}, 22, kUsage},
      {"40-character device is parsed, then not opened", {device40}, 128, ErrorLine(128)},
      {"switch alone: an empty device", {"-k"}, 128, ErrorLine(128)},
      {"quiet success prints nothing", {"E:", "-q"}, 0, "", true},
      {"quiet with no device prints nothing", {"-q"}, 128, "", true},
      {"-qp sets both", {"E:", "-qp", "-k"}, 0, "", true},
      {"no summary ends at 100%", {"E:", "-s"}, 0, Formatted({512, kSectors, 0, true, true, false})},
      {"no progress", {"E:", "-p"}, 0, Formatted({512, kSectors, 0, true, false, true})},
      {"no scan", {"E:", "-k"}, 0, Formatted({512, kSectors, 0, false, true, true})},
      {"combined switches", {"E:", "-kp"}, 0, Formatted({512, kSectors, 0, false, false, true})},
      {"-q- switches quiet off again", {"E:", "-q", "-q-", "-k"}, 0, Formatted({512, kSectors, 0, false})},
      {"-t is ignored", {"E:", "-t:1000"}, 0, Formatted({512, kSectors})},
      {"success at 512", {"E:"}, 0, Formatted({512, kSectors})},
      {"success at 4096", {"E:", "-b:4096"}, 0, Formatted({4096, kSectors / 8})},
      {"switches before the device", {"/B4096", "E:"}, 0, Formatted({4096, kSectors / 8})},
      {"second positional is -b", {"e:", "4096"}, 0, Formatted({4096, kSectors / 8})},
      {"unmapped drive", {"F:", "-k"}, 128, ErrorLine(128)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = row.args;
    const ProgramRun run = RunProgram(args, Env());
    EXPECT_EQ(run.status, row.status);
    std::string expected = row.noBanner ? row.out : banner_ + row.out;
    // Status 21 quotes the argument ahead of the banner, so a row with this status must put the
    // offending argument last.
    if (row.status == 21) {
      expected = "Invalid argument '" + row.args.back() + "'\n" + expected;
    }
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(FileSize(image_), uint64_t{kSectors} * 512) << "the image never grows";
    // Matched by the row's name; renaming the row would silently drop this check.
    if (std::string(row.name) == "unmapped drive") {
      EXPECT_NE(run.err.find("F: is not mapped"), std::string::npos) << run.err;
    }
  }
}

TEST_F(QntfmtTest, TooSmallADeviceIs34) {
  // The run ends before any progress is drawn, so the error follows the banner directly.
  MakeImage(99);
  const ProgramRun run = RunProgram({"E:"}, Env());
  EXPECT_EQ(run.status, 34);
  EXPECT_EQ(run.out, banner_ + ErrorLine(34));
}

TEST_F(QntfmtTest, BadSectorsFromTheDriveTableAreFoundAndCounted) {
  MakeImage(4000);
  WriteTable("E: " + image_ + " bad=1500,1501,3999\n");
  // E: is mapped by the table line that carries the bad= list, so Env leaves its own mapping out.
  std::vector<std::string> env = Env(false);
  env.push_back("QUINTARA_TEST_FAULTS=1");
  const ProgramRun run = RunProgram({"E:"}, env);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, banner_ + Formatted({512, 4000, 3}));
  // Without the test switch the same table line names no faults.
  env.pop_back();
  // This formats the same image again, so it also shows that the three bad blocks of the first run
  // are not carried over.
  const ProgramRun plain = RunProgram({"E:", "-p"}, env);
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, banner_ + Formatted({512, 4000, 0, true, false}));
}

// Block size bytes at block of the image file.
std::vector<uint8_t> ReadBlock(const std::string& path, uint32_t blockSize, uint32_t block) {
  std::vector<uint8_t> data(blockSize, 0);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  // A read that runs past the end of the file comes back short and fails this comparison.
  EXPECT_EQ(pread(fd, data.data(), blockSize, static_cast<off_t>(uint64_t{block} * blockSize)),
            static_cast<ssize_t>(blockSize));
  close(fd);
  return data;
}

TEST_F(QntfmtTest, ASparseSixGigabyteImageIsFormattedAt1024) {
  // 12582912 sectors. No -b is given, so the program picks 1024 itself, which makes 6291456
  // blocks.
  constexpr uint64_t kSectors = (uint64_t{6} << 30) / 512;
  MakeImage(kSectors);
  const ProgramRun run = RunProgram({"E:", "-k", "-p"}, Env());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, banner_ + Formatted({1024, 6291456, 0, false, false}));
  std::vector<uint8_t> b0 = ReadBlock(image_, 1024, 0);
  MasterRecord m{};
  // The record points into b0, which must stay alive and keep its size while the record is in use.
  m.block0 = b0.data();
  qtMasterLoad(&m);
  EXPECT_EQ(qtMasterVerify(&m), ERR_NONE);
  EXPECT_EQ(m.blockSize, 1024u);
  EXPECT_EQ(m.totalBlocks, 6291456u);
  // At 1024 bytes a map block covers 4064 blocks; 6291456 / 4064 is 1548 with 384 left over, so
  // one more is needed.
  EXPECT_EQ(m.mapBlocks, 1549u);
  // Starts at 1 so that the 0 expected below can only come from the call.
  uint32_t sequence = 1;
  const std::vector<uint8_t> slot0 = ReadBlock(image_, 1024, m.slot0);
  EXPECT_EQ(qtMetarootVerify(1024, slot0.data(), &sequence), ERR_NONE);
  EXPECT_EQ(sequence, 0u);
  EXPECT_EQ(FileSize(image_), kSectors * 512);
}

struct BadSectorRow {
  const char* name;
  uint64_t sectors;              // the image, in 512-byte sectors
  std::vector<uint64_t> faults;  // bad= sectors of the drive table
  std::vector<std::string> args;
  uint32_t blockSize;
  // In ascending order, because the list read back from the image is compared entry by entry.
  std::vector<uint32_t> bad;  // the blocks that must come out bad
  uint32_t indirect;          // INDI blocks of the bad-block file (0: depth 1)
};

// count sectors from first on, every other one: each its own bad block.
std::vector<uint64_t> EveryOther(uint64_t first, uint32_t count) {
  // The step of 2 leaves a good sector between bad ones: EveryOther(1000, 113) runs from 1000 to
  // 1224.
  std::vector<uint64_t> out;
  for (uint32_t i = 0; i < count; ++i) {
    out.push_back(first + 2 * i);
  }
  return out;
}

// Bad sectors named in the drive table reach the volume: the scan finds
// them, no metadata block is laid on one, both map copies mark them in use,
// the bad-block file holds exactly them at its depth, the summary counts
// them, and the core mounts the result.
TEST_F(QntfmtTest, BadSectorsFromTheDriveTableEndInTheBadBlockFile) {
  // At 512 bytes a block is one sector, so the sector numbers serve as the expected block numbers.
  std::vector<uint32_t> scattered;
  for (uint64_t s : EveryOther(1000, 113)) {
    scattered.push_back(static_cast<uint32_t>(s));
  }
  // A 4096-byte block holds 8 sectors: sector 9 falls in block 1, 4000 and 4007 both in block 500,
  // and 7999 in block 999, so four faults make three bad blocks. A 512-byte inode has room for 112
  // entries, so 113 is the smallest count that needs depth 2.
  const std::vector<BadSectorRow> rows = {
      {"in the metadata area at 512", 4000, {2, 3, 1500, 3999}, {"E:"}, 512, {2, 3, 1500, 3999}, 0},
      {"sectors inside 4096-byte blocks", 8000, {9, 4000, 4007, 7999}, {"E:", "-b:4096"}, 4096,
       {1, 500, 999}, 0},
      {"113 bad blocks need depth 2", 4000, EveryOther(1000, 113), {"E:", "-p"}, 512, scattered, 2},
  };
  for (const BadSectorRow& row : rows) {
    SCOPED_TRACE(row.name);
    MakeImage(row.sectors);
    std::string list;
    for (uint64_t s : row.faults) {
      list += (list.empty() ? "" : ",") + std::to_string(s);
    }
    WriteTable("E: " + image_ + " bad=" + list + "\n");
    std::vector<std::string> env = Env(false);
    env.push_back("QUINTARA_TEST_FAULTS=1");
    const ProgramRun run = RunProgram(row.args, env);
    ASSERT_EQ(run.status, 0) << run.err;
    const uint32_t b = row.blockSize;
    const auto k = static_cast<uint32_t>(row.bad.size());
    // Looks for "-p" as an argument of its own; a row that combined it, as in "-kp", would not be
    // recognised here.
    const bool progress = std::find(row.args.begin(), row.args.end(), "-p") == row.args.end();
    const auto blocks = static_cast<uint32_t>(row.sectors * 512 / b);
    EXPECT_EQ(run.out, banner_ + Formatted({b, blocks, k, true, progress, true, row.indirect}));

    const DevImage image = ReadImageFile(image_);
    TestCommittedView view;
    std::string why;
    ASSERT_TRUE(TestReadCommitted(image, &view, &why)) << why;
    EXPECT_TRUE(TestCheckMapInvariants(image, view));
    ASSERT_EQ(view.blockSize, b);
    const std::set<uint32_t> bad(row.bad.begin(), row.bad.end());
    for (uint32_t blk : row.bad) {
      EXPECT_EQ(view.states[blk], 2u) << "bad block " << blk;
    }
    EXPECT_EQ(qtLoad32(view.metaroot.data(), kMetaBadCount), k);

    // Every block the format laid metadata on, none of them bad.
    std::vector<uint32_t> metadata = {0, view.slot[0], view.slot[1]};
    // Gathers the blocks of both map copies, and requires each to equal its counterpart in the
    // other copy.
    for (uint32_t c = 0; c < 2; ++c) {
      for (uint32_t i = 0; i < view.mapBlocks; ++i) {
        metadata.push_back(view.mapStart(c) + i);
        EXPECT_EQ(TestImageBlock(image, b, view.mapStart(c) + i),
                  TestImageBlock(image, b, view.mapStart(1 - c) + i));
      }
    }
    // The metaroot leads to the inode map, whose 32-bit entries start at byte 64. Entry 3, at byte
    // 76, gives the block of the bad-block file's inode.
    const uint32_t imapBlock = qtLoad32(view.metaroot.data(), kMetaImapBlock);
    const std::vector<uint8_t> imap = TestImageBlock(image, b, imapBlock);
    auto entry = [&](uint32_t n) { return qtLoad32(imap.data(), 64 + 4 * n); };
    const uint32_t inodeBlock = entry(3);
    metadata.insert(metadata.end(), {imapBlock, entry(2), inodeBlock});
    const std::vector<uint8_t> inode = TestImageBlock(image, b, inodeBlock);
    EXPECT_EQ(qtLoad32(inode.data(), kInodeSignature), kSigInod);
    EXPECT_EQ(qtLoad32(inode.data(), kInodeNumber), 3u);
    EXPECT_EQ(qtLoad32(inode.data(), kInodeSize), k * b);
    // The low bits follow the depth: 0x141 when the inode lists the bad blocks itself, 0x142 when
    // it lists indirect blocks.
    EXPECT_EQ(qtLoad16(inode.data(), kInodeFlags), 0x140u | (row.indirect > 0 ? 2u : 1u));
    // Entries that fit after the 64-byte header: (512 - 64) / 4 = 112, or 1008 at 4096.
    const uint32_t e = (b - 64) / 4;
    std::vector<uint32_t> listed;
    for (uint32_t i = 0; i < e; ++i) {
      const uint32_t value = qtLoad32(inode.data(), 64 + 4 * i);
      // At depth 2 the inode's entries name indirect blocks, so 113 bad blocks use only 2 of them;
      // the others must be marked unused.
      const uint32_t inUse = row.indirect > 0 ? row.indirect : k;
      if (i >= inUse) {
        EXPECT_EQ(value, kUnusedEntry) << "entry " << i;
      } else if (row.indirect == 0) {
        listed.push_back(value);
      } else {
        // Depth 2: inode-map numbers 5.., each naming an "INDI" block that
        // carries its own number.
        EXPECT_EQ(entry(4), 0u) << "the label's number has no block";
        EXPECT_EQ(value, 5 + i);
        metadata.push_back(entry(value));
        const std::vector<uint8_t> indi = TestImageBlock(image, b, entry(value));
        EXPECT_EQ(qtLoad32(indi.data(), kIndirectSignature), kSigIndi);
        EXPECT_EQ(qtLoad32(indi.data(), kIndirectNumber), value);
        // Indirect block i continues the list at position i * e: the first yields positions 0 to
        // 111, the second only position 112.
        for (uint32_t j = 0; j < e && i * e + j < k; ++j) {
          listed.push_back(qtLoad32(indi.data(), 64 + 4 * j));
        }
      }
    }
    EXPECT_EQ(listed, row.bad);
    // The metadata and the bad blocks must not overlap, yet the map shows both as in use.
    for (uint32_t blk : metadata) {
      EXPECT_EQ(bad.count(blk), 0u) << "metadata laid on bad block " << blk;
      EXPECT_EQ(view.states[blk], 2u) << "metadata block " << blk;
    }

    // The checks above rest on this test's own reading of the layout; here the core has to accept
    // the same image.
    TestVolume tv;
    tv.UseImage(image);
    EXPECT_EQ(tv.OpenAndMount(), ERR_NONE);
    tv.Close();
  }
}

struct LockRow {
  const char* name;
  Input input;
  std::string keys;
  std::string after;  // printed after the prompt
};

TEST_F(QntfmtTest, AVolumeLockedByAnotherProcessIsNotFormatted) {
  MakeImage(2000);
  // The descriptor closes on exec, so the program does not inherit it and closing it here at the
  // end releases the lock.
  const int holder = open(image_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  // Rows that need a terminal are skipped where no pseudo-terminal can be opened; the row without
  // one still runs.
  const int probe = open("/dev/ptmx", O_RDWR | O_NOCTTY);
  const bool terminals = probe >= 0;
  if (probe >= 0) {
    close(probe);
  }
  // Keys other than an answer are passed over, so "xN" declines at the N. Every row ends in 128,
  // and only a y gets as far as the failed dismount.
  const std::vector<LockRow> rows = {
      {"no terminal: declined at once", Input::kNone, "", ""},
      {"answered n", Input::kTerminal, "n", ""},
      {"other keys, then N", Input::kTerminal, "xN", ""},
      {"answered y: the holder keeps it", Input::kTerminal, "y", "Failed to dismount the volume.\n"},
      {"end of input: the terminal goes away", Input::kHangUp, "", ""},
      {"other keys, then the end of input", Input::kHangUp, "xq", ""},
  };
  for (const LockRow& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.input != Input::kNone && !terminals) {
      continue;
    }
    for (const bool quiet : {false, true}) {
      std::vector<std::string> args = {"E:", "-k"};
      if (quiet) {
        args.push_back("-q");
      }
      const ProgramRun run = RunProgram(args, Env(), row.input, row.keys);
      EXPECT_EQ(run.status, 128);
      // Quiet drops the banner and the error line, but not the prompt or the dismount message.
      EXPECT_EQ(run.out, quiet ? kPrompt + row.after : banner_ + kPrompt + row.after + ErrorLine(128));
    }
  }
  close(holder);
  // Released: the same command formats.
  const ProgramRun run = RunProgram({"E:", "-k", "-q"}, Env());
  EXPECT_EQ(run.status, 0);
}

}  // namespace
