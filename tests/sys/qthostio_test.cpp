// The sys tool's host-file services over the console programs' real
// operating-system port (its code-page conversion) and the Win32 stand-in:
// the checked path conversion, HostStat's record, the stream calls and the
// length of an open file, and the file-time conversion.

// Files past 4 GiB are made and measured directly, on 32-bit hosts too.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/sys/hostfiles.h"
#include "tools/sys/qthostio.h"

namespace {

// The Unix epoch as a Win32 file time: the 11644473600 seconds from 1601-01-01 to 1970-01-01,
// counted in units of 100 ns.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;

// Ten file-time units make one microsecond and the division truncates, so nine units past the
// epoch still give 0. A time before 1970 is not clamped or made negative: the subtraction wraps in
// 64 bits first, so ten units early gives (2^64 - 10) / 10 = 1844674407370955160, not -1.
TEST(HostFileTime, MicrosecondsSince1970) {
  struct Row {
    const char* name;
    uint64_t fileTime;
    uint64_t micros;
  };
  const Row rows[] = {
      {"the epoch", kFileTimeUnixEpoch, 0},
      {"ten units later", kFileTimeUnixEpoch + 10, 1},
      {"nine units later", kFileTimeUnixEpoch + 9, 0},
      {"2001-09-09 01:46:40", kFileTimeUnixEpoch + 10000000000000000ULL, 1000000000000000ULL},
      {"before 1970 wraps", kFileTimeUnixEpoch - 10, (~uint64_t{0} - 9) / 10},
  };
  for (const Row& row : rows) {
    // Starts as a value no row expects, so the rows that expect 0 pass only if the call stores its
    // result.
    uint64_t out = 12345;
    FileTimeToMicroseconds(&out, row.fileTime);
    EXPECT_EQ(out, row.micros) << row.name;
  }
}

class HostFileTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(folder_.ok()); }
  // Takes a name in the test folder through the conversion under test, giving the byte path the
  // host calls expect. The check is EXPECT because a fatal ASSERT cannot be used in a function
  // that returns a value. The file need not exist.
  std::string Narrow(const std::string& name) {
    char out[kHostPathBytes];
    EXPECT_TRUE(HostPathFromWide(WidenPath(folder_.Path(name)).c_str(), out)) << name;
    return out;
  }
  HostFolder folder_;
};

TEST_F(HostFileTest, PathConversionIsExactOrRefused) {
  const std::string dir = folder_.dir() + "/";
  struct Row {
    const char* name;
    std::u16string wide;
    bool converts;
    std::string narrow;  // when it converts
  };
  // Sized so that dir plus this name fills the buffer exactly, with one byte left for the
  // terminator. One more character must then be refused, not cut short.
  const std::string longest(kHostPathBytes - 1 - dir.size(), 'n');
  // Accepted paths must come back byte for byte, with backslash and colon left untranslated.
  // Refused ones expect an empty string, so a caller never sees a partly converted path.
  const Row rows[] = {
      {"plain", WidenPath(dir + "ldr.bin"), true, dir + "ldr.bin"},
      {"UTF-8 bytes", WidenPath(dir + "caf\xC3\xA9"), true, dir + "caf\xC3\xA9"},
      {"byte 0xFF", WidenPath(dir + "\xFF"), true, dir + "\xFF"},
      {"backslash and colon", WidenPath("C:\\boot/ldr.bin"), true, "C:\\boot/ldr.bin"},
      {"260 bytes", WidenPath(dir + longest), true, dir + longest},
      {"261 bytes", WidenPath(dir + longest + "x"), false, ""},
      {"empty", u"", false, ""},
      {"star", WidenPath(dir + "*.bin"), false, ""},
      {"question mark", WidenPath(dir + "ldr?.bin"), false, ""},
      {"a unit no argument byte widens to", WidenPath(dir) + u"\u20ac", false, ""},
      {"unpaired surrogate", WidenPath(dir) + u"\xD800", false, ""},
  };
  for (const Row& row : rows) {
    char out[kHostPathBytes];
    // Filling the buffer with nonzero bytes exposes a missing terminator, and a refusal that
    // leaves the output untouched.
    memset(out, 'z', sizeof out);
    EXPECT_EQ(HostPathFromWide(row.wide.c_str(), out), row.converts) << row.name;
    EXPECT_EQ(std::string(out), row.narrow) << row.name;
  }
  char out[kHostPathBytes] = "x";
  EXPECT_FALSE(HostPathFromWide(nullptr, out));
  EXPECT_EQ(out[0], '\0');
}

TEST_F(HostFileTest, StatOfFilesAndDirectories) {
  ASSERT_TRUE(folder_.Make("ldr.bin", std::string(1000, 'l')));
  ASSERT_TRUE(folder_.Make("locked.bin", "abc", 0444));
  ASSERT_EQ(mkdir(folder_.Path("boot").c_str(), 0755), 0);
  struct Row {
    const char* name;
    std::string file;
    uint16_t attributes;
    uint64_t size;
  };
  // Attributes are compared whole, so a directory must not carry the archive bit as well. Its size
  // depends on the host file system and is therefore measured, not written as a constant.
  const Row rows[] = {
      {"file", "ldr.bin", HOST_ATTR_ARCHIVE, 1000},
      {"read-only file", "locked.bin", HOST_ATTR_ARCHIVE | HOST_ATTR_READONLY, 3},
      {"directory", "boot", HOST_ATTR_DIRECTORY, FileSizeOf(folder_.Path("boot"))},
  };
  for (const Row& row : rows) {
    HostFileInfo info{};
    ASSERT_EQ(HostStat(Narrow(row.file).c_str(), &info), 0) << row.name;
    EXPECT_EQ(info.attributes, row.attributes) << row.name;
    EXPECT_EQ(info.size, row.size) << row.name;
  }
}

TEST_F(HostFileTest, StatTimesInMicroseconds) {
  ASSERT_TRUE(folder_.Make("dated.bin", "d"));
  // utimensat takes the access time first, then the modification time. The nanoseconds are
  // truncated: 123456789 ns becomes 123456 microseconds.
  const timespec times[2] = {{1000000000, 123456789}, {946684799, 500000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, folder_.Path("dated.bin").c_str(), times, 0), 0);
  HostFileInfo info{};
  ASSERT_EQ(HostStat(Narrow("dated.bin").c_str(), &info), 0);
  EXPECT_EQ(info.accessTime, 1000000000123456ULL);
  EXPECT_EQ(info.writeTime, 946684799500000ULL);
  // utimensat cannot set this time, so only its presence is checked.
  EXPECT_NE(info.creationTime, 0u);
}

TEST_F(HostFileTest, StatOfSparseFilePastFourGibKeepsAllSixtyFourBits) {
  // Ten bytes past 2^32: a size cut to 32 bits would read as 10.
  if (!folder_.MakeSparse("big.bin", (uint64_t{1} << 32) + 10)) {
    GTEST_SKIP() << "the temporary folder cannot hold a sparse 4 GiB file";
  }
  HostFileInfo info{};
  ASSERT_EQ(HostStat(Narrow("big.bin").c_str(), &info), 0);
  EXPECT_EQ(info.size, (uint64_t{1} << 32) + 10);
  FILE* f = HostFileOpen(Narrow("big.bin").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(HostFileLength(f), (int64_t{1} << 32) + 10);
  EXPECT_EQ(HostFileClose(f), 0);
}

TEST_F(HostFileTest, StatThatFindsNothingLeavesTheRecordAlone) {
  ASSERT_EQ(mkfifo(folder_.Path("fifo").c_str(), 0644), 0);
  // The FIFO and the device exist but are neither regular files nor directories, so they must fail
  // just as the missing name does. The empty path is passed directly, since the conversion refuses
  // it.
  const std::string paths[] = {Narrow("missing.bin"), Narrow("fifo"), "/dev/zero", ""};
  for (const std::string& path : paths) {
    HostFileInfo info{};
    // Marker values that must survive the failed call.
    info.size = 77;
    info.attributes = 0x55;
    EXPECT_EQ(HostStat(path.c_str(), &info), -1) << path;
    EXPECT_EQ(info.size, 77u) << path;
    EXPECT_EQ(info.attributes, 0x55u) << path;
  }
  HostFileInfo info{};
  EXPECT_EQ(HostStat(nullptr, &info), -1);
  EXPECT_EQ(HostStat(Narrow("missing.bin").c_str(), nullptr), -1);
}

// Names are their bytes: each opens exactly the file named.
TEST_F(HostFileTest, UnusualNamesOpenTheFileNamed) {
  // The second literal is split because a hex escape would otherwise take the following b as
  // another digit. On this host the backslash is part of a single file name, and no boot directory
  // is involved.
  const std::string names[] = {"caf\xC3\xA9.bin", "a\xFF" "b", "boot\\ldr.bin", "E:"};
  for (const std::string& name : names) {
    ASSERT_TRUE(folder_.Make(name, "content of " + name)) << name;
  }
  ASSERT_TRUE(folder_.Make("target.bin", "content of the target"));
  // The relative target resolves against the link's own folder. The size expected below is the
  // target's 21 bytes, not the 10 of the path stored in the link, so HostStat must follow links.
  ASSERT_EQ(symlink("target.bin", folder_.Path("link.bin").c_str()), 0);
  const struct {
    std::string name;
    std::string content;
  } rows[] = {
      {names[0], "content of " + names[0]}, {names[1], "content of " + names[1]},
      {names[2], "content of " + names[2]}, {names[3], "content of " + names[3]},
      {"link.bin", "content of the target"},
  };
  for (const auto& row : rows) {
    const std::string narrow = Narrow(row.name);
    HostFileInfo info{};
    ASSERT_EQ(HostStat(narrow.c_str(), &info), 0) << row.name;
    EXPECT_EQ(info.size, row.content.size()) << row.name;
    FILE* f = HostFileOpen(narrow.c_str(), "rb");
    ASSERT_NE(f, nullptr) << row.name;
    // Eight spare bytes let a read that runs past the expected content show up in the count.
    std::string read(row.content.size() + 8, '\0');
    EXPECT_EQ(HostFileRead(read.data(), 1, static_cast<uint32_t>(read.size()), f), row.content.size())
        << row.name;
    read.resize(row.content.size());
    EXPECT_EQ(read, row.content) << row.name;
    HostFileClose(f);
  }
}

TEST_F(HostFileTest, StreamCalls) {
  ASSERT_TRUE(folder_.Make("ldr.bin", PatternBytes(300, 0)));
  FILE* f = HostFileOpen(Narrow("ldr.bin").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(HostFileLength(f), 300);
  uint8_t buffer[16] = {};
  ASSERT_EQ(HostFileSeek(f, 112, 0), 0);
  // The result counts items, not bytes: two items of 4 move the position from 112 to 120. The
  // relative seek by 2 then lands on 122, and the pattern's byte there equals its offset.
  EXPECT_EQ(HostFileRead(buffer, 4, 2, f), 2u);
  EXPECT_EQ(buffer[0], 112);
  ASSERT_EQ(HostFileSeek(f, 2, 1), 0);
  EXPECT_EQ(HostFileRead(buffer, 1, 1, f), 1u);
  EXPECT_EQ(buffer[0], 122);
  ASSERT_EQ(HostFileSeek(f, -1, 2), 0);
  // Only one byte remains at offset 299, so a request for four returns 1. The pattern repeats
  // every 251 bytes, which makes that byte 48.
  EXPECT_EQ(HostFileRead(buffer, 1, 4, f), 1u);
  EXPECT_EQ(buffer[0], 299 % 251);
  // Origin 3 is no origin: refused without a seek.
  ASSERT_EQ(HostFileSeek(f, 5, 0), 0);
  EXPECT_EQ(HostFileSeek(f, 0, 3), -1);
  // Reading byte 5 proves the refused seek left the position where it was.
  EXPECT_EQ(HostFileRead(buffer, 1, 1, f), 1u);
  EXPECT_EQ(buffer[0], 5);
  EXPECT_EQ(HostFileClose(f), 0);

  EXPECT_EQ(HostFileOpen(Narrow("missing.bin").c_str(), "rb"), nullptr);
  EXPECT_EQ(HostFileOpen(nullptr, "rb"), nullptr);
  EXPECT_EQ(HostFileClose(nullptr), -1);
  EXPECT_EQ(HostFileSeek(nullptr, 0, 0), -1);
  EXPECT_EQ(HostFileLength(nullptr), -1);
}

// Only a regular file has a length: a directory or a device opened as a
// stream does not.
TEST_F(HostFileTest, LengthOfWhatIsNotARegularFile) {
  for (const std::string& path : {folder_.dir(), std::string("/dev/zero")}) {
    FILE* f = HostFileOpen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr) << path;
    // Both opens succeed, so the refusal has to come from the kind of file and not from a null
    // stream.
    EXPECT_EQ(HostFileLength(f), -1) << path;
    HostFileClose(f);
  }
}

}  // namespace
