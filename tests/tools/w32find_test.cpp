// The stand-in's host files found by name: what FindFirstFileW finds and
// refuses, the record it fills (attributes, 64-bit sizes, times, the last
// component), that it never searches, prefixes or consults the drive
// mapping, and the runtime's length of an open file.

// Files past 4 GiB are made and measured directly, on 32-bit hosts too.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/win32.h"
#include "tests/tools/imagefile.h"

namespace {

// The span from 1601, where FILETIME starts, to 1970, where Unix time starts: 11644473600 seconds
// in units of 100 ns.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;

// A narrow path widened byte by byte with sign extension, as the console
// programs widen their arguments.
std::u16string Widen(const std::string& narrow) {
  std::u16string wide;
  for (char c : narrow) {
    // The step through int8_t gives the same result whether plain char is signed or not: 'A' stays
    // 0x0041, while the byte 0xC3 becomes 0xFFC3.
    wide.push_back(static_cast<char16_t>(static_cast<int16_t>(static_cast<int8_t>(c))));
  }
  return wide;
}

uint64_t FileTimeValue(const FILETIME& t) {
  // Widened to 64 bits before the shift, since shifting a 32-bit value by 32 is undefined.
  return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
}

bool MakeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  // The mode governs later opens, not this descriptor, so a file created as 0444 can still be
  // given its content here. The umask may take further bits away.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    return false;
  }
  // A short write counts as failure, because the tests compare exact sizes.
  const bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  close(fd);
  return written;
}

// A folder of the test's own, removed with everything in it afterwards.
class W32FindTest : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/w32find.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    // Permissions are restored first: the folder that a test leaves with mode 0 could not
    // otherwise be entered by rm, unless run as root.
    const std::string command = "chmod -R u+rwx '" + dir_ + "' && rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }
  // An empty name gives the folder with a trailing slash, which the refusal test uses to append
  // raw UTF-16 units.
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // FindFirstFileW on the widened path; on success the handle is closed.
  DWORD Find(const std::string& narrow, WIN32_FIND_DATAW* data) {
    const std::u16string wide = Widen(narrow);
    // Reset so that an error left by an earlier call can't be taken for this one's. The return
    // value is 0 on success, else the error code.
    SetLastError(0);
    HANDLE h = FindFirstFileW(wide.c_str(), data);
    if (h == INVALID_HANDLE_VALUE) {
      return GetLastError();
    }
    EXPECT_TRUE(FindClose(h));
    return 0;
  }

  std::string dir_;
};

// Read-only follows the write permission: modes 0444 and 0555 bring FILE_ATTRIBUTE_READONLY, 0644
// and 0755 don't. The size of a directory depends on the host's file system, so it is compared
// with what FileSize reports and not with a constant.
TEST_F(W32FindTest, RecordOfFilesAndDirectories) {
  ASSERT_TRUE(MakeFile(Path("loader.bin"), std::string(1000, 'x')));
  ASSERT_TRUE(MakeFile(Path("locked.bin"), "abc", 0444));
  ASSERT_EQ(mkdir(Path("boot").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("sealed").c_str(), 0555), 0);
  struct Row {
    const char* name;
    std::string path;
    DWORD attributes;
    uint64_t size;
    std::u16string last;
  };
  // The last column is the bare name: a trailing slash is dropped, so boot/ gives "boot", but the
  // root has no other name and stays "/".
  const Row rows[] = {
      {"regular file", Path("loader.bin"), FILE_ATTRIBUTE_ARCHIVE, 1000, u"loader.bin"},
      {"read-only file", Path("locked.bin"), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY, 3,
       u"locked.bin"},
      {"directory", Path("boot"), FILE_ATTRIBUTE_DIRECTORY, FileSize(Path("boot")), u"boot"},
      {"directory with a trailing slash", Path("boot") + "/", FILE_ATTRIBUTE_DIRECTORY,
       FileSize(Path("boot")), u"boot"},
      {"read-only directory", Path("sealed"), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY,
       FileSize(Path("sealed")), u"sealed"},
      {"the root", "/", FILE_ATTRIBUTE_DIRECTORY, FileSize("/"), u"/"},
  };
  for (const Row& row : rows) {
    WIN32_FIND_DATAW data{};
    ASSERT_EQ(Find(row.path, &data), 0u) << row.name;
    EXPECT_EQ(data.dwFileAttributes, row.attributes) << row.name;
    EXPECT_EQ((uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow, row.size) << row.name;
    EXPECT_EQ(std::u16string(data.cFileName), row.last) << row.name;
    // No short 8.3 name is ever offered in these records.
    EXPECT_EQ(data.cAlternateFileName[0], 0) << row.name;
  }
}

TEST_F(W32FindTest, SparseFilePastFourGibHasBothSizeWords) {
  const std::string path = Path("big.bin");
  // The size 2^32 + 10 splits into a high word of 1 and a low word of 10, so losing the upper half
  // would leave a plausible 10-byte file.
  if (!MakeSparseFile(path, (uint64_t{1} << 32) + 10)) {
    GTEST_SKIP() << "the temporary folder cannot hold a sparse 4 GiB file";
  }
  WIN32_FIND_DATAW data{};
  ASSERT_EQ(Find(path, &data), 0u);
  EXPECT_EQ(data.nFileSizeHigh, 1u);
  EXPECT_EQ(data.nFileSizeLow, 10u);
}

TEST_F(W32FindTest, TimesAreHundredNanosecondUnitsSince1601) {
  const std::string path = Path("dated.bin");
  ASSERT_TRUE(MakeFile(path, "x"));
  // Access 2001-09-09 01:46:40.123456700, write 1999-12-31 23:59:59.5.
  const timespec times[2] = {{1000000000, 123456789}, {946684799, 500000000}};
  // Set after the file is written, since writing would move the write time again. The array holds
  // the access time first, then the write time.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  WIN32_FIND_DATAW data{};
  ASSERT_EQ(Find(path, &data), 0u);
  // 1000000000 s are 10^16 units, and 123456789 ns are 1234567 units, with the last 89 ns cut off
  // rather than rounded.
  EXPECT_EQ(FileTimeValue(data.ftLastAccessTime), kFileTimeUnixEpoch + 10000000000000000ULL + 1234567);
  // 946684799.5 s times 10^7 is 9466847995000000; the half second is the final 5000000 units.
  EXPECT_EQ(FileTimeValue(data.ftLastWriteTime), kFileTimeUnixEpoch + 9466847995000000ULL);
  // The birth time where the host keeps one, else the write time.
  struct statx x {};
  // Success doesn't mean that a birth time was returned: the STATX_BTIME bit in stx_mask tells,
  // and it decides below which value is expected.
  ASSERT_EQ(statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &x), 0);
  const uint64_t expected =
      (x.stx_mask & STATX_BTIME) != 0
          ? kFileTimeUnixEpoch + uint64_t(x.stx_btime.tv_sec) * 10000000 + x.stx_btime.tv_nsec / 100
          : FileTimeValue(data.ftLastWriteTime);
  EXPECT_EQ(FileTimeValue(data.ftCreationTime), expected);
}

// Names are taken as their bytes: non-ASCII and 0xFF bytes, a backslash
// (an ordinary character in a host name), a link to the file it names.
TEST_F(W32FindTest, UnusualNamesFindExactlyTheFileNamed) {
  struct Row {
    const char* name;
    std::string file;
  };
  // The literal for byte 0xFF is split in two because a hex escape takes as many hex digits as
  // follow, and "\xFFb" would be read as one escape.
  const Row rows[] = {
      {"UTF-8 bytes", "caf\xC3\xA9.bin"},
      {"byte 0xFF", "a\xFF" "b"},
      {"backslash", "boot\\ldr.bin"},
      {"colon", "E:"},
  };
  for (const Row& row : rows) {
    // The row's label serves as content, so the size checked below follows from it: "colon" gives
    // 5 bytes.
    ASSERT_TRUE(MakeFile(Path(row.file), row.name)) << row.name;
    WIN32_FIND_DATAW data{};
    ASSERT_EQ(Find(Path(row.file), &data), 0u) << row.name;
    EXPECT_EQ(data.nFileSizeLow, strlen(row.name)) << row.name;
    // The record's name has to come back in the same sign-extended form as the argument, so that
    // 0xC3 reads as 0xFFC3 and not as a decoded character.
    EXPECT_EQ(std::u16string(data.cFileName), Widen(row.file)) << row.name;
  }
  ASSERT_TRUE(MakeFile(Path("target.bin"), std::string(77, 't')));
  // The link's text is relative to its own folder. It is 10 bytes long and the target has 77, so
  // the size tells whether the link was followed.
  ASSERT_EQ(symlink("target.bin", Path("link.bin").c_str()), 0);
  WIN32_FIND_DATAW data{};
  ASSERT_EQ(Find(Path("link.bin"), &data), 0u);
  EXPECT_EQ(data.nFileSizeLow, 77u);
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);
}

TEST_F(W32FindTest, RefusalsAndWhatIsNotFound) {
  ASSERT_TRUE(MakeFile(Path("plain"), "p"));
  // Files whose names hold the wildcards and a non-narrowing character:
  // they exist, and are still never found through such a path.
  ASSERT_TRUE(MakeFile(Path("a*b"), "w"));
  ASSERT_TRUE(MakeFile(Path("a?b"), "w"));
  // These are the UTF-8 bytes of U+20AC. With this file present, a path holding the single unit
  // 0x20AC would find it if units were encoded as UTF-8.
  ASSERT_TRUE(MakeFile(Path("\xE2\x82\xAC"), "euro"));
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = Path("sock");
  // sun_path is a short fixed array, and the copy below includes the terminating zero, so the
  // length must stay strictly under its size.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  // Binding is what creates the socket's entry in the folder.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A drive the mapping knows is still only a name in the working folder.
  setenv("QUINTARA_DRIVE_E", Path("plain").c_str(), 1);

  struct Row {
    const char* name;
    // Wide from the start, because some rows hold units that Widen can't produce: the byte 0xAC
    // becomes 0xFFAC, never 0x20AC.
    std::u16string path;
    DWORD error;
  };
  // Three kinds of refusal are kept apart. A plain file used as a folder gives
  // ERROR_PATH_NOT_FOUND; a wildcard or a unit that doesn't narrow gives ERROR_INVALID_NAME even
  // though such files exist; FIFOs, sockets and devices are reported as not found although they
  // are there.
  const Row rows[] = {
      {"missing", Widen(Path("missing")), ERROR_FILE_NOT_FOUND},
      {"empty", u"", ERROR_FILE_NOT_FOUND},
      {"through a file", Widen(Path("plain/x")), ERROR_PATH_NOT_FOUND},
      {"star", Widen(Path("a*b")), ERROR_INVALID_NAME},
      {"question mark", Widen(Path("a?b")), ERROR_INVALID_NAME},
      {"star alone", Widen(Path("*")), ERROR_INVALID_NAME},
      {"unit that does not narrow exactly", Widen(Path("")) + u"\u20ac", ERROR_INVALID_NAME},
      {"unpaired surrogate", Widen(Path("")) + u"\xDC00", ERROR_INVALID_NAME},
      {"FIFO", Widen(Path("fifo")), ERROR_FILE_NOT_FOUND},
      {"socket", Widen(Path("sock")), ERROR_FILE_NOT_FOUND},
      {"character device", u"/dev/null", ERROR_FILE_NOT_FOUND},
      {"mapped drive name", u"E:", ERROR_FILE_NOT_FOUND},
      {"mapped drive path", u"\\\\.\\E:", ERROR_FILE_NOT_FOUND},
  };
  for (const Row& row : rows) {
    WIN32_FIND_DATAW data{};
    // A marker value: finding it intact after the call shows that a failed search didn't write to
    // the size field.
    data.nFileSizeLow = 0xABCD;
    SetLastError(0);
    EXPECT_EQ(FindFirstFileW(row.path.c_str(), &data), INVALID_HANDLE_VALUE) << row.name;
    EXPECT_EQ(GetLastError(), row.error) << row.name;
    EXPECT_EQ(data.nFileSizeLow, 0xABCDu) << row.name << ": the record is left alone";
  }
  unsetenv("QUINTARA_DRIVE_E");
  close(sock);

  WIN32_FIND_DATAW data{};
  SetLastError(0);
  EXPECT_EQ(FindFirstFileW(nullptr, &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  const std::u16string plain = Widen(Path("plain"));
  EXPECT_EQ(FindFirstFileW(plain.c_str(), nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(W32FindTest, NoPermissionIsAccessDenied) {
  // Root passes permission checks, so the access would succeed and the expected error never arise.
  if (geteuid() == 0) {
    GTEST_SKIP() << "permissions do not bind root";
  }
  // Created open so that the inner file can be made, then closed. The file does exist, which makes
  // the refusal one of permission and not of a missing name.
  ASSERT_EQ(mkdir(Path("closed").c_str(), 0755), 0);
  ASSERT_TRUE(MakeFile(Path("closed/inner"), "i"));
  ASSERT_EQ(chmod(Path("closed").c_str(), 0), 0);
  WIN32_FIND_DATAW data{};
  EXPECT_EQ(Find(Path("closed/inner"), &data), ERROR_ACCESS_DENIED);
}

TEST_F(W32FindTest, FindHandlesCloseOnce) {
  ASSERT_TRUE(MakeFile(Path("plain"), "p"));
  const std::u16string path = Widen(Path("plain"));
  WIN32_FIND_DATAW data{};
  // Called directly because the Find helper closes its handle, and this test needs to close it
  // twice.
  HANDLE h = FindFirstFileW(path.c_str(), &data);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(FindClose(h));
  SetLastError(0);
  EXPECT_FALSE(FindClose(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(FindClose(INVALID_HANDLE_VALUE));
  // A semaphore is not a find handle.
  HANDLE sem = CreateSemaphoreW(nullptr, 1, 1, nullptr);
  ASSERT_NE(sem, nullptr);
  EXPECT_FALSE(FindClose(sem));
  // Succeeds only if the refused FindClose left the semaphore open.
  EXPECT_TRUE(CloseHandle(sem));
}

TEST_F(W32FindTest, FileLengthOfOpenStreams) {
  ASSERT_TRUE(MakeFile(Path("small"), std::string(300, 's')));
  FILE* small = fopen(Path("small").c_str(), "rb");
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(_fileno(small), fileno(small));
  EXPECT_EQ(_filelengthi64(_fileno(small)), 300);
  fclose(small);

  // Without room for a sparse file just this part is left out, and the checks below still run.
  if (MakeSparseFile(Path("big"), (uint64_t{1} << 32) + 10)) {
    FILE* big = fopen(Path("big").c_str(), "rb");
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(_filelengthi64(_fileno(big)), (int64_t{1} << 32) + 10);
    fclose(big);
  }

  // From here on the descriptors have no file length to report: a folder, a pipe, a character
  // device and an invalid number each give -1, not 0, which would look like an empty file.
  const int folder = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  EXPECT_EQ(_filelengthi64(folder), -1);
  close(folder);
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  EXPECT_EQ(_filelengthi64(pipeEnds[0]), -1);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  EXPECT_EQ(_filelengthi64(null), -1);
  close(null);
  EXPECT_EQ(_filelengthi64(-1), -1);
  EXPECT_EQ(_fileno(nullptr), -1);
}

}  // namespace
