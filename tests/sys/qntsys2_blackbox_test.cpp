// qntsys2 from outside: each row runs the program on a sparse image mapped as
// drive E: through a drive table in a temporary folder (formatted by qntfmt,
// filled by qtexercise where a row needs more than a fresh volume), with
// input that is not a terminal (or a terminal that answers the lock prompt),
// and compares every byte of standard output and the exit status. What a run
// left is then read from the image: block 0 byte by byte, the loader file
// through the core of this process on a copy of the medium, and qntcheck run
// on the image. A refused run must leave block 0 and both metaroot slots
// byte-identical, so that the volume mounts exactly as before.
#define _FILE_OFFSET_BITS 64

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/vslassert.h"
#include "core/qtcore.h"
#include "core/qtdisk.h"
#include "tests/support/testos.h"
#include "tests/support/testprog.h"
#include "tests/support/testvolume.h"
#include "tests/sys/hostfiles.h"
#include "tests/sys/sysfile.h"
#include "tests/sys/sysoutput.h"

#if !defined(QT_QNTSYS2) || !defined(QT_QNTFMT) || !defined(QT_QTEXERCISE) || !defined(QT_QNTCHECK)
#error "QT_QNTSYS2, QT_QNTFMT, QT_QTEXERCISE and QT_QNTCHECK name the programs"
#endif

namespace {


std::string Hex8(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

std::string Padding(uint32_t blockSize, uint32_t size) {
  if (size >= blockSize) {
    return "";
  }
  return "The boot loader file was too small, so Qntsys expanded it to " + std::to_string(blockSize) +
         " bytes,\npadding it with " + std::to_string(blockSize - size) + " zeroes.\n";
}

std::string DwordLine(uint32_t offset, uint32_t value) {
  char text[96];
  snprintf(text, sizeof text, "Updated dword in boot sector at offset 0x%X with 0x%08X\n", offset, value);
  return text;
}

// What a refusal must not change, and what a success must keep: block 0 and
// both metaroot slots of the image file.
struct ImageState {
  std::string block0;
  std::string slot0;
  std::string slot1;
};

class QntsysTest : public TestOsTest {
 protected:
  void SetUp() override {
    TestOsTest::SetUp();
    VslSignOn();
    const std::string signOn = TestOsOutput();
    TestOsClearOutput();
    title_ = "Quintara File System Sys Tool\n" + signOn;
    banner_ = "Quintara File System Driver\n" + signOn;
    ASSERT_TRUE(folder_.ok());
    ASSERT_TRUE(folder_.Make("bs.bin", PatternBytes(300, 1)));
    ASSERT_TRUE(folder_.Make("ldr.bin", PatternBytes(100, 3)));
  }
  std::string Image() const { return folder_.Path("vol.img"); }
  // E: names the image (with its sector size), G: an unformatted one; F: is
  // not mapped.
  std::vector<std::string> Env() const {
    return {"PATH=/usr/bin:/bin", "HOME=" + folder_.dir(), "XDG_CONFIG_HOME=" + folder_.dir(),
            "QUINTARA_DRIVES=" + folder_.Path("drives")};
  }
  // A fresh volume of blockSize-byte blocks on E: (test assertions).
  void Format(uint32_t blockSize, uint64_t bytes = uint64_t{2} << 20, uint32_t sector = 512) {
    blockSize_ = blockSize;
    ASSERT_TRUE(folder_.MakeSparse("vol.img", bytes));
    ASSERT_TRUE(folder_.MakeSparse("blank.img", uint64_t{1} << 20));
    ASSERT_TRUE(folder_.Make("drives", "E: \"" + Image() + "\" sector=" + std::to_string(sector) + "\nG: \"" +
                                           folder_.Path("blank.img") + "\"\n"));
    const ProgramRun run =
        RunProgram(QT_QNTFMT, {"E:", "-q", "-k", "-b:" + std::to_string(blockSize)}, Env());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
  }
  void Exercise(const std::string& script) {
    ASSERT_TRUE(folder_.Make("script.txt", script));
    const ProgramRun run = RunProgram(QT_QTEXERCISE, {"E:", folder_.Path("script.txt")}, Env());
    ASSERT_EQ(run.status, 0) << run.err;
  }
  ProgramRun Sys(const std::vector<std::string>& args, ProgramInput input = ProgramInput::kNone,
                 const std::string& answer = "") {
    return RunProgram(QT_QNTSYS2, args, Env(), input, answer);
  }
  // The usual run: the folder's loader and boot code by absolute path.
  ProgramRun SysWith(const std::string& loader, const std::string& sector, const std::vector<std::string>& more) {
    std::vector<std::string> args = {"E:", "-i:" + loader, "-s:" + sector};
    args.insert(args.end(), more.begin(), more.end());
    return Sys(args);
  }
  // qntcheck E: in a process of its own: exit 0 and no error found.
  void ExpectChecked(const std::string& trace) {
    const ProgramRun run = RunProgram(QT_QNTCHECK, {"E:"}, Env());
    EXPECT_EQ(run.status, 0) << trace << "\n" << run.out;
    EXPECT_EQ(run.out.find("Error"), std::string::npos) << trace << "\n" << run.out;
  }
  ImageState State() const {
    const DevImage image = ReadImageFile(Image());
    ImageState s;
    s.block0 = Read(image, 0);
    const auto* master = reinterpret_cast<const uint8_t*>(s.block0.data());
    s.slot0 = Read(image, qtLoad32(master, 80));
    s.slot1 = Read(image, qtLoad32(master, 84));
    return s;
  }
  std::string Read(const DevImage& image, uint32_t block) const {
    std::string bytes(blockSize_, '\0');
    EXPECT_TRUE(image.read(uint64_t{block} * blockSize_,
                           std::span<uint8_t>(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size())));
    return bytes;
  }
  void ExpectUnchanged(const ImageState& before, const std::string& trace) {
    const ImageState after = State();
    EXPECT_TRUE(after.block0 == before.block0) << trace << ": block 0";
    EXPECT_TRUE(after.slot0 == before.slot0 && after.slot1 == before.slot1) << trace << ": nothing committed";
    ExpectChecked(trace);
  }
  // The loader file name as the volume holds it, read in this process.
  SysVolumeFile Loader(const char16_t* name) {
    TestVolume tv;
    tv.UseImage(ReadImageFile(Image()));
    EXPECT_EQ(tv.OpenAndMount(), ERR_NONE);
    SysVolumeFile file = SysReadVolumeFile(tv.vol(), name);
    tv.Close();
    return file;
  }
  // The free blocks of the committed state, read in this process.
  uint32_t FreeBlocks() {
    TestVolume tv;
    tv.UseImage(ReadImageFile(Image()));
    EXPECT_EQ(tv.OpenAndMount(), ERR_NONE);
    VolumeStats stats{};
    EXPECT_EQ(qtVolumeStats(tv.vol(), &stats), ERR_NONE);
    tv.Close();
    return stats.freeBlocks;
  }
  std::string title_;
  std::string banner_;
  uint32_t blockSize_ = 512;
  HostFolder folder_;
};

struct LineRow {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out;  // after the title
};

// The command line and the mount, on a formatted volume that none of them
// may change.
TEST_F(QntsysTest, CommandLineAndMountRefusals) {
  ASSERT_NO_FATAL_FAILURE(Format(512));
  const std::string i = "-i:" + folder_.Path("ldr.bin");
  const std::string s = "-s:" + folder_.Path("bs.bin");
  const std::string long255 = "-i:" + std::string(252, 'p');
  const std::vector<LineRow> rows = {
      {"no arguments", {}, 1, kSysUsage + kSysFailed},
      {"an unknown switch", {"E:", i, s, "-x"}, 21, "Invalid argument '-x'\n" + kSysUsage + kSysFailed},
      {"a repeated key", {"E:", i, s, "-B:1", "-b:2"}, 21, "Invalid argument '-b:2'\n" + kSysUsage + kSysFailed},
      {"a sixth -d",
       {"E:", i, s, "-d:1:1=1", "-d:1:2=1", "-d:1:3=1", "-d:1:4=1", "-d:1:5=1", "-d:1:6=1"},
       21, "Invalid argument '-d:1:6=1'\n" + kSysUsage + kSysFailed},
      {"256 characters", {"E:", s, long255 + "x"}, 21, "Invalid argument '" + long255 + "x'\n" + kSysUsage + kSysFailed},
      {"a 43-character device", {std::string(43, 'E'), i, s}, 22, kSysUsage + kSysFailed},
      {"fewer than three", {"E:", i}, 23, kSysUsage + kSysFailed},
      {"a positional host path starting with a slash", {"E:", folder_.Path("ldr.bin"), folder_.Path("bs.bin")},
       21, "Invalid argument '" + folder_.Path("ldr.bin") + "'\n" + kSysUsage + kSysFailed},
      {"three switches leave the device empty", {"-e", "-b:1", "-c:2"}, 10, banner_ + kSysFailed},
      {"an unmapped drive", {"F:", i, s}, 10, banner_ + kSysFailed},
      {"an unformatted image", {"G:", i, s}, 10, banner_ + kSysFailed},
  };
  for (const LineRow& row : rows) {
    const ImageState before = State();
    const ProgramRun run = Sys(row.args);
    EXPECT_EQ(run.status, row.status) << row.name;
    EXPECT_EQ(run.out, title_ + row.out) << row.name;
    ASSERT_NO_FATAL_FAILURE(ExpectUnchanged(before, row.name));
  }
}

TEST_F(QntsysTest, AVolumeLockedElsewhereAnsweredNo) {
  ASSERT_NO_FATAL_FAILURE(Format(512));
  const ImageState before = State();
  const int holder = open(Image().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  const ProgramRun run = Sys({"E:", "-i:" + folder_.Path("ldr.bin"), "-s:" + folder_.Path("bs.bin")},
                             ProgramInput::kTerminal, "n");
  close(holder);
  EXPECT_EQ(run.status, 10);
  EXPECT_EQ(run.out, title_ + banner_ + kProgramLockPrompt + kSysFailed);
  ASSERT_NO_FATAL_FAILURE(ExpectUnchanged(before, "locked"));
}

// One -d value: offset, value, length in bytes.
struct Patch {
  uint32_t offset;
  uint32_t value;
  uint32_t length;
};

// A successful run's -e, -a, -b, -c and -d arguments; the values of -a, -b
// and -c are the loader's.
struct Options {
  bool bigEndian = false;
  uint32_t a = 0, b = 0, c = 0;
  std::vector<Patch> d;  // {offset, value, length}
  std::vector<std::string> Args() const {
    std::vector<std::string> args;
    auto hex = [](uint32_t v) {
      char text[16];
      snprintf(text, sizeof text, "0x%X", v);
      return std::string(text);
    };
    if (bigEndian) {
      args.push_back("-e");
    }
    for (const auto& [key, offset] : {std::pair{"-a:", a}, std::pair{"-b:", b}, std::pair{"-c:", c}}) {
      if (offset != 0) {
        args.push_back(key + hex(offset));
      }
    }
    for (const Patch& p : d) {
      args.push_back("-d:" + std::to_string(p.length) + ":" + hex(p.offset) + "=" + hex(p.value));
    }
    return args;
  }
};

void Store(std::string* block, uint32_t offset, uint32_t value, uint32_t length, bool bigEndian) {
  for (uint32_t i = 0; i < length; ++i) {
    const uint32_t shift = 8 * (bigEndian ? length - 1 - i : i);
    (*block)[offset + i] = static_cast<char>(value >> shift);
  }
}

class QntsysSuccessTest : public QntsysTest {
 protected:
  // Runs the tool with loader (host bytes) and checks every byte it printed
  // and left (test assertions).
  void ExpectInstalled(const std::string& loaderName, const std::string& volumeName, const std::string& sectorName,
                       const Options& o, const std::string& trace, const std::vector<std::string>& device = {"E:"}) {
    const ImageState before = State();
    const std::string host = ReadHost(loaderName);
    const std::string code = ReadHost(sectorName);
    std::vector<std::string> args = device;
    args.push_back("-i:" + folder_.Path(loaderName));
    args.push_back("-s:" + folder_.Path(sectorName));
    const std::vector<std::string> more = o.Args();
    args.insert(args.end(), more.begin(), more.end());
    const ProgramRun run = Sys(args);
    EXPECT_EQ(run.status, 0) << trace << "\n" << run.out << run.err;
    const SysVolumeFile file = Loader(WidenPath(volumeName).c_str());
    ASSERT_EQ(file.status, ERR_NONE) << trace;
    const std::string bytes = SysInstalledBytes(host, blockSize_);
    const uint32_t count = static_cast<uint32_t>((bytes.size() + blockSize_ - 1) / blockSize_);
    EXPECT_TRUE(file.bytes == bytes) << trace << ": the loader, then zeros";
    ASSERT_EQ(file.dataBlocks.size(), count) << trace;
    for (uint32_t k = 0; k < count; ++k) {
      EXPECT_EQ(file.dataBlocks[k], file.dataBlocks[0] + k) << trace << ": one run";
    }
    const uint32_t first = file.dataBlocks[0];
    // The printed lines.
    std::string expected = title_ + banner_ + Padding(blockSize_, static_cast<uint32_t>(host.size()));
    expected += o.a != 0 ? DwordLine(o.a, file.inodeBlock) : "";
    expected += o.b != 0 ? DwordLine(o.b, first) : kSysNoB;
    expected += o.c != 0 ? DwordLine(o.c, count) : kSysNoC;
    for (const Patch& p : o.d) {
      char text[96];
      const char* kind = p.length == 1 ? "byte" : p.length == 2 ? "word" : "dword";
      snprintf(text, sizeof text, "Updated %s in boot sector at offset 0x%X with 0x%0*X\n", kind, p.offset,
               static_cast<int>(2 * p.length), p.value);
      expected += text;
    }
    EXPECT_EQ(run.out, expected + kSysDone) << trace;
    // Block 0: the code around the record as it was, zeros past the code,
    // the values.
    std::string block0(blockSize_, '\0');
    memcpy(block0.data(), code.data(), 64);
    memcpy(block0.data() + 64, before.block0.data() + 64, 48);
    memcpy(block0.data() + 112, code.data() + 112, code.size() - 112);
    if (o.a != 0) {
      Store(&block0, o.a, file.inodeBlock, 4, o.bigEndian);
    }
    if (o.b != 0) {
      Store(&block0, o.b, first, 4, o.bigEndian);
    }
    if (o.c != 0) {
      Store(&block0, o.c, count, 4, o.bigEndian);
    }
    for (const Patch& p : o.d) {
      Store(&block0, p.offset, p.value, p.length, o.bigEndian);
    }
    const ImageState after = State();
    EXPECT_TRUE(after.block0 == block0) << trace << ": block 0";
    // The run holds the bytes where block 0 says, read straight from the
    // image.
    const DevImage image = ReadImageFile(Image());
    std::string raw;
    for (uint32_t k = 0; k < count; ++k) {
      raw += Read(image, first + k);
    }
    EXPECT_TRUE(raw.substr(0, bytes.size()) == bytes) << trace << ": the run";
    ExpectChecked(trace);
    // A fresh process reads the same file (by a name its script can write:
    // the exerciser takes UTF-8, the tool widens bytes).
    if (std::all_of(volumeName.begin(), volumeName.end(), [](char ch) { return (ch & 0x80) == 0; })) {
      ASSERT_NO_FATAL_FAILURE(Exercise("get \"" + volumeName + "\" \"" + folder_.Path("got.bin") + "\"\n"));
      EXPECT_TRUE(ReadHost("got.bin") == bytes) << trace;
    }
  }
  std::string ReadHost(const std::string& name) const {
    std::string bytes;
    FILE* f = fopen(folder_.Path(name).c_str(), "rb");
    EXPECT_NE(f, nullptr) << name;
    if (f != nullptr) {
      char chunk[4096];
      size_t n = 0;
      while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
        bytes.append(chunk, n);
      }
      fclose(f);
    }
    return bytes;
  }
};

// Fresh volumes at B = 512 and 4096 (on 512- and 4096-byte sectors), the
// loader at 0, 100, B and 3B + 1 bytes, each with its own options.
TEST_F(QntsysSuccessTest, FreshVolumesByLoaderSize) {
  struct Geometry {
    uint32_t blockSize;
    uint32_t sector;
  };
  for (const Geometry g : {Geometry{512, 512}, Geometry{4096, 512}, Geometry{4096, 4096}}) {
    const uint32_t b = g.blockSize;
    const std::vector<std::pair<uint32_t, Options>> rows = {
        {0, Options{false, 0, 0x1C, 0x20, {}}},
        {100, Options{true, 0x8, 0x1C, 0x20, {{b - 2, 0xAA55, 2}}}},
        {b, Options{true, 0, 0, 0, {{0x3F, 0x7F, 1}, {0x70, 0x12345678, 4}}}},
        {3 * b + 1, Options{false, 0x70, 0x1C, b - 4, {{0x10, 0xBEEF, 2}}}},
    };
    for (const auto& [size, options] : rows) {
      const std::string trace =
          std::to_string(size) + " bytes, B = " + std::to_string(b) + " on " + std::to_string(g.sector);
      ASSERT_NO_FATAL_FAILURE(Format(b, uint64_t{8} << 20, g.sector)) << trace;
      ASSERT_TRUE(folder_.Make("ldr.bin", PatternBytes(size, 7)));
      ASSERT_TRUE(folder_.Make("code.bin", PatternBytes(b == 512 ? 300 : 1000, 2)));
      ASSERT_NO_FATAL_FAILURE(ExpectInstalled("ldr.bin", "ldr.bin", "code.bin", options, trace));
    }
  }
}

// Over an earlier loader: a new run, the old one free again after the
// commit (as many blocks free as after the first run of a loader of the same
// block count, and qntcheck finds no block lost); and the device named
// otherwise.
TEST_F(QntsysSuccessTest, ASecondRunAndOtherDeviceNames) {
  ASSERT_NO_FATAL_FAILURE(Format(512));
  const Options o{false, 0, 0x1C, 0x20, {}};
  ASSERT_TRUE(folder_.Make("ldr.bin", PatternBytes(1500, 7)));
  ASSERT_NO_FATAL_FAILURE(ExpectInstalled("ldr.bin", "ldr.bin", "bs.bin", o, "first", {"e:"}));
  const SysVolumeFile first = Loader(u"ldr.bin");
  const uint32_t freeAfterFirst = FreeBlocks();
  ASSERT_TRUE(folder_.Make("ldr.bin", PatternBytes(1400, 9)));
  ASSERT_NO_FATAL_FAILURE(ExpectInstalled("ldr.bin", "ldr.bin", "bs.bin", o, "second", {"E:xyz"}));
  const SysVolumeFile second = Loader(u"ldr.bin");
  EXPECT_EQ(FreeBlocks(), freeAfterFirst) << "the old run is free again";
  EXPECT_EQ(second.dataBlocks.size(), first.dataBlocks.size());
  ASSERT_FALSE(first.dataBlocks.empty());
  ASSERT_FALSE(second.dataBlocks.empty());
  EXPECT_EQ(second.inode, first.inode) << "the same file";
  for (const uint32_t block : second.dataBlocks) {
    EXPECT_TRUE(block < first.dataBlocks.front() || block > first.dataBlocks.back()) << "a new run";
  }
}

TEST_F(QntsysSuccessTest, PositionalArguments) {
  ASSERT_NO_FATAL_FAILURE(Format(512));
  char* here = getcwd(nullptr, 0);
  ASSERT_NE(here, nullptr);
  ASSERT_EQ(chdir(folder_.dir().c_str()), 0);
  const ImageState before = State();
  const ProgramRun run = Sys({"E:", "ldr.bin", "bs.bin", "1", "0x1C"});
  EXPECT_EQ(chdir(here), 0);
  free(here);
  EXPECT_EQ(run.status, 0) << run.out;
  const SysVolumeFile file = Loader(u"ldr.bin");
  ASSERT_EQ(file.dataBlocks.size(), 1u);
  EXPECT_EQ(run.out, title_ + banner_ + Padding(512, 100) + DwordLine(0x1C, file.inodeBlock) + kSysNoB + kSysNoC + kSysDone)
      << "the fourth and fifth fill -e and -a";
  const ImageState after = State();
  std::string expected(4, '\0');
  Store(&expected, 0, file.inodeBlock, 4, true);
  EXPECT_EQ(after.block0.substr(0x1C, 4), expected);
  EXPECT_TRUE(after.block0.substr(64, 48) == before.block0.substr(64, 48));
}

// Host paths that are unusual but valid name exactly the file they name; the
// volume file takes the part after the last separator.
TEST_F(QntsysSuccessTest, UnusualHostPaths) {
  ASSERT_NO_FATAL_FAILURE(Format(512, uint64_t{4} << 20));
  const std::string umlaut = "l\xC3\xB6" "dr.bin";
  const std::string highByte = "ldr\xFF.bin";
  ASSERT_TRUE(folder_.Make(umlaut, PatternBytes(700, 1)));
  ASSERT_TRUE(folder_.Make(highByte, PatternBytes(800, 2)));
  ASSERT_TRUE(folder_.Make("a\\b.bin", PatternBytes(900, 3)));
  ASSERT_TRUE(folder_.Make("b.bin", PatternBytes(50, 4)));  // what the name alone would be
  ASSERT_TRUE(folder_.Make("target.bin", PatternBytes(1000, 5)));
  ASSERT_EQ(symlink(folder_.Path("target.bin").c_str(), folder_.Path("link.bin").c_str()), 0);
  ASSERT_EQ(symlink(folder_.Path("bs.bin").c_str(), folder_.Path("bs-link").c_str()), 0);
  const Options o{false, 0, 0x1C, 0x20, {}};
  ASSERT_NO_FATAL_FAILURE(ExpectInstalled(umlaut, umlaut, "bs.bin", o, "non-ASCII bytes"));
  ASSERT_NO_FATAL_FAILURE(ExpectInstalled(highByte, highByte, "bs.bin", o, "a 0xFF byte"));
  ASSERT_NO_FATAL_FAILURE(ExpectInstalled("a\\b.bin", "b.bin", "bs.bin", o, "a backslash in a Linux name"));
  ASSERT_NO_FATAL_FAILURE(ExpectInstalled("link.bin", "link.bin", "bs-link", o, "symbolic links"));
}

// Every refusal prints its line and status and changes nothing: block 0 and
// both metaroot slots stay byte-identical, so the volume mounts as before,
// and qntcheck finds it clean.
struct RefusalRow {
  const char* name;
  std::string loader;  // -i path
  std::string sector;  // -s path
  std::vector<std::string> more;
  int status;
  std::string out;  // after the title and the banner
};

class QntsysRefusalTest : public QntsysTest {
 protected:
  void Run(const std::vector<RefusalRow>& rows) {
    for (const RefusalRow& row : rows) {
      const ImageState before = State();
      const ProgramRun run = SysWith(row.loader, row.sector, row.more);
      EXPECT_EQ(run.status, row.status) << row.name;
      EXPECT_EQ(run.out, title_ + banner_ + row.out + kSysFailed) << row.name;
      ASSERT_NO_FATAL_FAILURE(ExpectUnchanged(before, row.name));
      EXPECT_EQ(Loader(u"ldr.bin").status, ERR_NOT_FOUND) << row.name;
    }
  }
  std::string P(const std::string& name) const { return folder_.Path(name); }
};

TEST_F(QntsysRefusalTest, BootCodeFiles) {
  ASSERT_NO_FATAL_FAILURE(Format(512));
  ASSERT_TRUE(folder_.Make("s0", ""));
  ASSERT_TRUE(folder_.Make("s64", PatternBytes(64, 1)));
  ASSERT_TRUE(folder_.Make("s111", PatternBytes(111, 1)));
  ASSERT_TRUE(folder_.Make("s513", PatternBytes(513, 1)));
  ASSERT_TRUE(folder_.Make("s*", PatternBytes(300, 1)));
  ASSERT_TRUE(folder_.Make("s?", PatternBytes(300, 1)));
  ASSERT_EQ(mkdir(P("sdir").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(P("sfifo").c_str(), 0644), 0);
  const std::string pad = Padding(512, 100);
  const std::string l = P("ldr.bin");
  const std::vector<RefusalRow> rows = {
      {"0 bytes", l, P("s0"), {"-b:0x1C"}, 10, pad + "Error reading file " + P("s0") + "\n"},
      {"64 bytes", l, P("s64"), {"-b:0x1C"}, 10, pad + "Error reading file " + P("s64") + "\n"},
      {"111 bytes", l, P("s111"), {"-b:0x1C"}, 10, pad + "Error reading file " + P("s111") + "\n"},
      {"B + 1 bytes", l, P("s513"), {}, 17, pad + "Error boot sector code is larger than the block size\n"},
      {"missing", l, P("none"), {}, 17, pad + "Unable to open " + P("none") + "\n"},
      {"a directory", l, P("sdir"), {}, 17, pad + "Unable to open " + P("sdir") + "\n"},
      {"a FIFO", l, P("sfifo"), {}, 17, pad + "Unable to open " + P("sfifo") + "\n"},
      {"a device", l, "/dev/zero", {}, 17, pad + "Unable to open /dev/zero\n"},
      {"a star", l, P("s*"), {}, 17, pad + "Unable to open " + P("s*") + "\n"},
      {"a question mark", l, P("s?"), {}, 17, pad + "Unable to open " + P("s?") + "\n"},
      {"empty", l, "", {}, 17, pad + "Unable to open \n"},
  };
  Run(rows);
}

TEST_F(QntsysRefusalTest, UnreadableFiles) {
  if (geteuid() == 0) {
    GTEST_SKIP() << "permissions do not bind root";
  }
  ASSERT_NO_FATAL_FAILURE(Format(512));
  ASSERT_TRUE(folder_.Make("locked-s", PatternBytes(512, 1), 0));
  ASSERT_TRUE(folder_.Make("locked-i", PatternBytes(100, 1), 0));
  const std::vector<RefusalRow> rows = {
      {"-s unreadable", P("ldr.bin"), P("locked-s"), {}, 17,
       Padding(512, 100) + "Error opening file " + P("locked-s") + "\n"},
      {"-i unreadable", P("locked-i"), P("bs.bin"), {}, 17, "Error opening source boot file\n"},
  };
  Run(rows);
}

TEST_F(QntsysRefusalTest, LoaderFiles) {
  ASSERT_NO_FATAL_FAILURE(Format(512));
  ASSERT_EQ(mkdir(P("idir").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0644), 0);
  ASSERT_TRUE(folder_.MakeSparse("past4g", (uint64_t{1} << 32) + 10));
  // One byte more than a file of 512-byte blocks holds; more than 2 MiB.
  ASSERT_TRUE(folder_.MakeSparse("huge", 719323137));
  ASSERT_TRUE(folder_.MakeSparse("big", uint64_t{3} << 20));
  ASSERT_TRUE(folder_.Make("ld*r.bin", PatternBytes(100, 1)));
  ASSERT_TRUE(folder_.Make("ld?r.bin", PatternBytes(100, 1)));
  const std::string s = P("bs.bin");
  const std::string contiguous = "Error creating contiguous boot file\n";
  auto unable = [](const std::string& path) { return "Unable to open " + path + "\n"; };
  const std::vector<RefusalRow> rows = {
      {"missing", P("none"), s, {}, 17, unable(P("none"))},
      {"a directory", P("idir"), s, {}, 17, unable(P("idir"))},
      {"a FIFO", P("fifo"), s, {}, 17, unable(P("fifo"))},
      {"a device", "/dev/zero", s, {}, 17, unable("/dev/zero")},
      {"4 GiB + 10 bytes", P("past4g"), s, {}, 17, unable(P("past4g"))},
      {"a star", P("ld*r.bin"), s, {}, 17, unable(P("ld*r.bin"))},
      {"a question mark", P("ld?r.bin"), s, {}, 17, unable(P("ld?r.bin"))},
      {"empty", "", s, {}, 17, unable("")},
      {"a device path", "\\\\.\\E:", s, {}, 17, unable("\\\\.\\E:")},
      {"above the largest file", P("huge"), s, {}, 13, contiguous},
      {"above the free space", P("big"), s, {}, 13, contiguous},
  };
  Run(rows);

  // A relative path whose last part after the colon is empty names no file
  // in the volume.
  ASSERT_TRUE(folder_.Make("ldr:", PatternBytes(100, 1)));
  char* here = getcwd(nullptr, 0);
  ASSERT_NE(here, nullptr);
  ASSERT_EQ(chdir(folder_.dir().c_str()), 0);
  Run({{"an empty destination name", "ldr:", s, {}, 17, "Error opening destination boot file\n"}});
  EXPECT_EQ(chdir(here), 0);
  free(here);
}

// A volume whose free space lies in runs shorter than the loader (a block
// kept at the start of the data zone, a freed run of 1,600 blocks after it,
// a block kept after that), and one whose root holds a directory of the
// loader's name.
TEST_F(QntsysRefusalTest, VolumesThatCannotTakeTheLoader) {
  ASSERT_NO_FATAL_FAILURE(Format(512));
  ASSERT_TRUE(folder_.Make("p", PatternBytes(512, 1)));
  ASSERT_TRUE(folder_.Make("f", PatternBytes(1600 * 512, 2)));
  ASSERT_NO_FATAL_FAILURE(Exercise("put " + P("p") + " \\p0\nput " + P("f") + " \\f1\nput " + P("p") +
                                   " \\p1\ncommit\ndelete \\f1\ncommit\n"));
  ASSERT_TRUE(folder_.Make("l1700", PatternBytes(1700 * 512, 3)));
  ASSERT_TRUE(folder_.Make("l1600", PatternBytes(1600 * 512, 3)));
  Run({{"no run left", P("l1700"), P("bs.bin"), {}, 13, "Error creating contiguous boot file\n"}});
  const ProgramRun fits = SysWith(P("l1600"), P("bs.bin"), {});
  EXPECT_EQ(fits.status, 0) << "a loader the freed run holds: " << fits.out;

  ASSERT_NO_FATAL_FAILURE(Format(512));
  ASSERT_NO_FATAL_FAILURE(Exercise("mkdir \\ldr.bin\ncommit\n"));
  const ImageState before = State();
  const ProgramRun run = SysWith(P("ldr.bin"), P("bs.bin"), {});
  EXPECT_EQ(run.status, 17);
  EXPECT_EQ(run.out, title_ + banner_ + "Error opening destination boot file\n" + kSysFailed);
  ASSERT_NO_FATAL_FAILURE(ExpectUnchanged(before, "a directory of the name"));
}

// Values that do not fit the boot code's part of block 0 (at B = 512): each
// refusal after the lines before it, nothing committed.
TEST_F(QntsysRefusalTest, ValuesOutOfPlace) {
  ASSERT_NO_FATAL_FAILURE(Format(512));
  const std::string pad = Padding(512, 100);
  const std::string both = std::string(kSysNoB) + kSysNoC;
  auto range = [](uint32_t offset, uint32_t size) {
    return "Offset " + Hex8(offset) + " + Size " + std::to_string(size) + " out of range.  Option ignored.\n";
  };
  const std::string l = P("ldr.bin");
  const std::string s = P("bs.bin");
  const std::vector<RefusalRow> rows = {
      {"-b past the block", l, s, {"-b:0x1FD"}, 77, pad + range(0x1FD, 4)},
      {"-c into the record", l, s, {"-c:0x3D"}, 77, pad + kSysNoB + range(0x3D, 4)},
      {"-a over the checksum", l, s, {"-a:0x6C"}, 77, pad + range(0x6C, 4)},
      {"-b at the record's end", l, s, {"-b:0x6F"}, 77, pad + range(0x6F, 4)},
      {"-d of 3 bytes", l, s, {"-d:3:0x10=1"}, 77,
       pad + both + "Offset " + Hex8(0x10) + " size:(3) is illegal.  Option ignored.\n"},
      {"-d past the block", l, s, {"-d:2:0x1FF=1"}, 77, pad + both + range(0x1FF, 2)},
      {"-d too wide", l, s, {"-d:2:0x10=0x12345"}, 77,
       pad + both + "Value " + Hex8(0x12345) + " at offset " + Hex8(0x10) + " out of range.  Option ignored.\n"},
      {"-d at the record's start", l, s, {"-d:1:0x40=1"}, 77, pad + both + range(0x40, 1)},
      {"-d into the record", l, s, {"-d:2:0x3F=1"}, 77, pad + both + range(0x3F, 2)},
      {"-d over the checksum", l, s, {"-d:4:0x6C=1"}, 77, pad + both + range(0x6C, 4)},
      {"-d after a good one", l, s, {"-d:1:0x3F=1", "-d:1:0x6F=1"}, 77,
       pad + both + "Updated byte in boot sector at offset 0x3F with 0x01\n" + range(0x6F, 1)},
  };
  Run(rows);
}

}  // namespace
