// The stand-in's raw volumes over real image files: what opens, transfers
// bounded by the image's length at 64-bit positions, geometry, verify with
// test faults, lock and dismount between handles, and read-only media.

// Image files past 4 GiB are made and read back directly, on 32-bit hosts too.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "platform/win32/win32.h"
#include "tests/tools/imagefile.h"

namespace {

// Failures name the case rather than dump its bytes.
template <typename Case>
requires requires(const Case& c) { c.name; }
// GoogleTest finds this by argument-dependent lookup, so it has to share a namespace with the case
// structs. The constraint keeps it away from types without a name member.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr const char16_t* kDriveE = u"\\\\.\\E:";

// Both sharing flags are given so that a second handle can be opened while the first is still in
// use, as the lock test needs.
HANDLE OpenDrive(const char16_t* path = kDriveE, DWORD access = GENERIC_READ | GENERIC_WRITE) {
  return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                     nullptr);
}

// The returned byte count is dropped, so callers judge a request by its result, the last error and
// what lands in the out buffer.
BOOL Control(HANDLE h, DWORD code, void* in = nullptr, DWORD inSize = 0, void* out = nullptr,
             DWORD outSize = 0) {
  DWORD returned = 0;
  return DeviceIoControl(h, code, in, inSize, out, outSize, &returned, nullptr);
}

BOOL Verify(HANDLE h, uint64_t offset, DWORD length) {
  VERIFY_INFORMATION info{};
  info.StartingOffset.QuadPart = static_cast<LONGLONG>(offset);
  info.Length = length;
  return Control(h, IOCTL_DISK_VERIFY, &info, sizeof info);
}

// 0xFFFFFFFF is also a valid lower half, for example of position 0x1FFFFFFFF. The return value
// alone therefore can't tell failure, and the last error has to decide.
bool Seek(HANDLE h, uint64_t offset) {
  LONG high = static_cast<LONG>(offset >> 32);
  const DWORD low = SetFilePointer(h, static_cast<LONG>(offset & 0xFFFFFFFF), &high, FILE_BEGIN);
  return !(low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR);
}

// A folder of the test's own with a drive table in it (QUINTARA_DRIVES) and
// an image file; every variable the stand-in reads is put back afterwards.
class W32DiskTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char dir[] = "/tmp/w32disk.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    image_ = dir_ + "/volume.img";
    table_ = dir_ + "/drives";
    setenv("QUINTARA_DRIVES", table_.c_str(), 1);
    // A mapping of E: inherited from the environment could stand in for the table a test writes,
    // and inherited faults could fail its reads.
    unsetenv("QUINTARA_DRIVE_E");
    unsetenv("QUINTARA_TEST_FAULTS");
  }
  void TearDown() override {
    unsetenv("QUINTARA_DRIVES");
    unsetenv("QUINTARA_TEST_FAULTS");
    // The extras go first because rmdir removes only an empty directory. remove is used since an
    // extra may be a folder or a fifo.
    for (const std::string& extra : extras_) {
      remove(extra.c_str());
    }
    unlink(image_.c_str());
    unlink(table_.c_str());
    rmdir(dir_.c_str());
  }

  // Replaces the whole table at each call. It returns void because a fatal assertion can only
  // stand in a function that returns nothing.
  void WriteTable(const std::string& text) {
    FILE* f = fopen(table_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
  }

  // Reports failure instead of asserting, so that tests needing several GiB can skip where the
  // file system has no room.
  bool MakeImage(uint64_t bytes) { return MakeSparseFile(image_, bytes); }

  // Maps E: to the image, its table line ending in options, and opens it.
  HANDLE OpenMapped(const std::string& options = "") {
    // The options follow the path directly, so a caller starts them with a space, as in "
    // sector=4096".
    WriteTable("E: " + image_ + options + "\n");
    return OpenDrive();
  }
  // Asks the host's file system by path, independent of what an open volume handle reports.
  uint64_t ImageSize() const { return FileSize(image_); }

  std::string dir_;
  std::string image_;
  std::string table_;
  // Further entries a test puts in the folder; TearDown removes them.
  std::vector<std::string> extras_;
};

// ---- What opens ------------------------------------------------------------

enum class Target { Image, Directory, Fifo, CharacterDevice, Missing, Unmapped };

struct OpenCase {
  const char* name;
  // What E: is mapped to, which is separate from the path the test then asks for.
  Target target;
  const char16_t* path;
  DWORD disposition;
  bool opens;
  DWORD error;       // when it does not open
  const char* hint;  // a part of the line on standard error; null: none
};

class W32DiskOpenTest : public W32DiskTest, public testing::WithParamInterface<OpenCase> {};

TEST_P(W32DiskOpenTest, OnlyAMappedImageOrBlockDeviceOpens) {
  const OpenCase& c = GetParam();
  ASSERT_TRUE(MakeImage(1 << 20));
  // The default serves the cases that are about the path or the disposition. The switch replaces
  // it where the mapped object itself is what should be refused.
  std::string target = image_;
  switch (c.target) {
    case Target::Image:
      break;
    case Target::Directory:
      target = dir_ + "/folder";
      ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
      extras_.push_back(target);
      break;
    case Target::Fifo:
      target = dir_ + "/fifo";
      ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
      extras_.push_back(target);
      break;
    case Target::CharacterDevice:
      // Not added to extras_, because TearDown would then try to remove the system's device.
      target = "/dev/null";
      break;
    case Target::Missing:
      target = dir_ + "/missing.img";
      break;
    case Target::Unmapped:
      // An empty target marks the unmapped case. The table then gets a line for F:, so it exists
      // and is valid but says nothing about E:.
      target.clear();
      break;
  }
  WriteTable(target.empty() ? "F: " + image_ + "\n" : "E: " + target + "\n");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  HANDLE h = CreateFileW(c.path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, c.disposition, 0, nullptr);
  // Read straight after the open, before the capture calls below can disturb the last error.
  const DWORD error = GetLastError();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "") << "standard output is the tools' own";
  if (c.opens) {
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(CloseHandle(h));
  } else {
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, c.error);
    if (c.hint == nullptr) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(c.hint), std::string::npos) << err;
      // The first newline must also be the last character, which rules out a second line as well
      // as a missing line end.
      EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line";
    }
  }
  struct stat st {};
  // Checked in all cases, but it matters most for the missing image opened with a disposition that
  // would normally create the file.
  EXPECT_NE(stat((dir_ + "/missing.img").c_str(), &st), 0) << "nothing is ever created";
}

// Names that are not a bare drive, and a disposition other than OPEN_EXISTING, are refused
// silently with an error code. Trouble with the mapping or with the object behind it also prints a
// hint, since the user can correct that.
INSTANTIATE_TEST_SUITE_P(
    Open, W32DiskOpenTest,
    testing::Values(
        OpenCase{"MappedImage", Target::Image, kDriveE, OPEN_EXISTING, true, 0, nullptr},
        OpenCase{"LowerCaseDrive", Target::Image, u"\\\\.\\e:", OPEN_EXISTING, true, 0, nullptr},
        OpenCase{"Directory", Target::Directory, kDriveE, OPEN_EXISTING, false, ERROR_ACCESS_DENIED,
                 "not an image file or a block device"},
        OpenCase{"Fifo", Target::Fifo, kDriveE, OPEN_EXISTING, false, ERROR_ACCESS_DENIED,
                 "not an image file or a block device"},
        OpenCase{"CharacterDevice", Target::CharacterDevice, kDriveE, OPEN_EXISTING, false,
                 ERROR_ACCESS_DENIED, "not an image file or a block device"},
        OpenCase{"MissingImage", Target::Missing, kDriveE, OPEN_EXISTING, false,
                 ERROR_FILE_NOT_FOUND, "cannot open"},
        OpenCase{"UnmappedDrive", Target::Unmapped, kDriveE, OPEN_EXISTING, false,
                 ERROR_FILE_NOT_FOUND,
                 "E: is not mapped (set QUINTARA_DRIVE_E or add it to the drive table)"},
        OpenCase{"MissingImageWithOpenAlways", Target::Missing, kDriveE, 4, false,
                 ERROR_INVALID_PARAMETER, nullptr},
        OpenCase{"PathAfterTheDrive", Target::Image, u"\\\\.\\E:\\volume.img", OPEN_EXISTING, false,
                 ERROR_INVALID_NAME, nullptr},
        OpenCase{"HostPath", Target::Image, u"/tmp/volume.img", OPEN_EXISTING, false,
                 ERROR_INVALID_NAME, nullptr},
        OpenCase{"OtherDeviceName", Target::Image, u"\\\\.\\PhysicalDrive0", OPEN_EXISTING, false,
                 ERROR_INVALID_NAME, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Transfers -------------------------------------------------------------

TEST_F(W32DiskTest, TransfersStopAtTheEndAndNeverGrowTheImage) {
  // The extra 100 bytes put the end in the middle of a sector, so the limit is shown to be the
  // exact length and not a rounded one.
  constexpr uint64_t kBytes = (uint64_t{1} << 20) + 100;
  ASSERT_TRUE(MakeImage(kBytes));
  HANDLE h = OpenMapped();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<uint8_t> buffer(512, 0xC3);
  // Starts at a value no transfer here returns, so the 0 after the refused write proves that the
  // call set it.
  DWORD done = 99;

  ASSERT_TRUE(Seek(h, kBytes - 100));
  // 512 bytes from 100 before the end would overrun by 412. The write is refused whole instead of
  // being cut to the part that fits.
  EXPECT_FALSE(WriteFile(h, buffer.data(), 512, &done, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SECTOR_NOT_FOUND);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(ImageSize(), kBytes) << "a refused write moves nothing";

  // Seeks again so that the next write doesn't depend on where the refused one left the position.
  ASSERT_TRUE(Seek(h, kBytes - 100));
  EXPECT_TRUE(WriteFile(h, buffer.data(), 100, &done, nullptr));
  EXPECT_EQ(done, 100u);

  ASSERT_TRUE(Seek(h, kBytes - 100));
  EXPECT_TRUE(ReadFile(h, buffer.data(), 512, &done, nullptr));
  EXPECT_EQ(done, 100u) << "only what lies before the end is read";
  // A read at the end succeeds with 0 bytes, which is how a caller recognises the end. A write
  // there has no such quiet outcome.
  EXPECT_TRUE(ReadFile(h, buffer.data(), 512, &done, nullptr));
  EXPECT_EQ(done, 0u);

  // Seeking beyond the end is allowed. It is the write that fails, even for one byte, and the
  // image keeps its size.
  ASSERT_TRUE(Seek(h, kBytes + 4096));
  EXPECT_FALSE(WriteFile(h, buffer.data(), 1, &done, nullptr));
  EXPECT_EQ(ImageSize(), kBytes);
  EXPECT_TRUE(FlushFileBuffers(h));
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_FALSE(ReadFile(h, buffer.data(), 1, &done, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(W32DiskTest, PositionsPastFourGiB) {
  // Five GiB doesn't fit 32 bits, so both halves of a position are put to use. The file is sparse
  // and takes up little real space.
  constexpr uint64_t kBytes = uint64_t{5} << 30;
  if (!MakeImage(kBytes)) {
    GTEST_SKIP() << "no room for a sparse 5 GiB image";
  }
  HANDLE h = OpenMapped();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Splits into an upper half of 1 and a lower half of 12345. If the upper half were lost, the
  // data would land at 12345.
  constexpr uint64_t kAt = (uint64_t{4} << 30) + 12345;
  LONG high = static_cast<LONG>(kAt >> 32);
  EXPECT_EQ(SetFilePointer(h, static_cast<LONG>(kAt & 0xFFFFFFFF), &high, FILE_BEGIN),
            static_cast<DWORD>(kAt & 0xFFFFFFFF));
  EXPECT_EQ(high, 1);
  const char data[] = "past four";
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(h, data, sizeof data, &done, nullptr));

  // From the current position and from the end.
  high = -1;
  // The upper half of -1 and the negative lower half together form a 64-bit -10, the size of the
  // data with its terminator. That leads from the end of the write back to kAt.
  EXPECT_EQ(SetFilePointer(h, -static_cast<LONG>(sizeof data), &high, FILE_CURRENT),
            static_cast<DWORD>(kAt & 0xFFFFFFFF));
  high = 0;
  // The end is 0x140000000, so the call returns 0x40000000 and puts 1 in the upper half.
  EXPECT_EQ(SetFilePointer(h, 0, &high, FILE_END), static_cast<DWORD>(kBytes & 0xFFFFFFFF));
  EXPECT_EQ(high, static_cast<LONG>(kBytes >> 32));
  // Before the start: refused, position kept.
  high = -1;
  // An upper half of -1 with a lower half of 0 means 4 GiB before the start.
  EXPECT_EQ(SetFilePointer(h, 0, &high, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  // Without the upper half a position must fit 32 bits.
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
  EXPECT_NE(GetLastError(), NO_ERROR);
  EXPECT_TRUE(CloseHandle(h));

  // Read back through the host's own calls, so a mistake in the position that affected writing and
  // reading alike couldn't cancel itself out.
  const int fd = open(image_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char back[sizeof data] = {};
  EXPECT_EQ(pread(fd, back, sizeof back, static_cast<off_t>(kAt)),
            static_cast<ssize_t>(sizeof back));
  close(fd);
  // The terminator was written along with the text, so the bytes read back form a complete C
  // string.
  EXPECT_STREQ(back, data);
  EXPECT_EQ(ImageSize(), kBytes);
}

// ---- Geometry and partition ------------------------------------------------

TEST_F(W32DiskTest, GeometryAndLengthOfAnImage) {
  // Three GiB is beyond a signed 32-bit number, so a length held in one would come out wrong.
  constexpr uint64_t kBytes = uint64_t{3} << 30;
  if (!MakeImage(kBytes)) {
    GTEST_SKIP() << "no room for a sparse 3 GiB image";
  }
  HANDLE h = OpenMapped(" sector=4096");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DISK_GEOMETRY g{};
  ASSERT_TRUE(Control(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g));
  EXPECT_EQ(g.BytesPerSector, 4096u);
  EXPECT_EQ(g.TracksPerCylinder, 255u);
  EXPECT_EQ(g.SectorsPerTrack, 63u);
  // The division drops the remainder: a cylinder is 255 * 63 * 4096 = 65802240 bytes, which gives
  // 48 whole cylinders. Their product falls short of the image, so the exact length has to come
  // from the partition request below.
  EXPECT_EQ(g.Cylinders.QuadPart, static_cast<LONGLONG>(kBytes / (255 * 63 * 4096)));
  EXPECT_EQ(g.MediaType, FixedMedia);
  PARTITION_INFORMATION p{};
  ASSERT_TRUE(Control(h, IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, &p, sizeof p));
  EXPECT_EQ(p.PartitionLength.QuadPart, static_cast<LONGLONG>(kBytes));

  // One byte too few must be refused rather than filled in part.
  EXPECT_FALSE(Control(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g - 1));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_FALSE(Control(h, 0x00070FFF));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(W32DiskTest, ImageWithoutSectorSizeReports512) {
  ASSERT_TRUE(MakeImage(1 << 20));
  HANDLE h = OpenMapped();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DISK_GEOMETRY g{};
  ASSERT_TRUE(Control(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g));
  EXPECT_EQ(g.BytesPerSector, 512u);
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(W32DiskTest, PartitionTypeIsNeverWritten) {
  ASSERT_TRUE(MakeImage(1 << 20));
  HANDLE h = OpenMapped();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  SET_PARTITION_INFORMATION type{};
  type.PartitionType = 7;
  EXPECT_FALSE(Control(h, IOCTL_DISK_SET_PARTITION_INFO, &type, sizeof type));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(CloseHandle(h));
  const int fd = open(image_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Filled with 0xFF so that the zeros compared below must come from the file and not from the
  // buffer's initial state.
  std::vector<uint8_t> first(512, 0xFF);
  EXPECT_EQ(pread(fd, first.data(), first.size(), 0), 512);
  close(fd);
  EXPECT_EQ(first, std::vector<uint8_t>(512, 0));
}

// ---- Verify and test faults ------------------------------------------------

struct VerifyCase {
  const char* name;
  // The table line marks the bad sectors in all cases; they take effect only when this is set.
  bool faults;  // QUINTARA_TEST_FAULTS=1
  uint64_t offset;
  DWORD length;
  bool verifies;
  DWORD error;
};

class W32DiskVerifyTest : public W32DiskTest, public testing::WithParamInterface<VerifyCase> {};

// 4 MiB of 512-byte sectors, of which 3 and 5000 are marked bad.
TEST_P(W32DiskVerifyTest, ReadsTheRange) {
  const VerifyCase& c = GetParam();
  ASSERT_TRUE(MakeImage(4 << 20));
  if (c.faults) {
    // Set before the volume is opened, so the faults are in force for everything done with the
    // handle.
    setenv("QUINTARA_TEST_FAULTS", "1", 1);
  }
  // The sectors are listed out of order on purpose: the result must not depend on the list being
  // sorted.
  HANDLE h = OpenMapped(" bad=5000,3");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Verify(h, c.offset, c.length), c.verifies ? TRUE : FALSE);
  if (!c.verifies) {
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_TRUE(CloseHandle(h));
}

// A range excludes its end: 4996 sectors from sector 4 stop at 4999, just before the bad 5000. A
// length of 0 succeeds even on a bad sector, and a range that only partly passes the end fails as
// a whole.
INSTANTIATE_TEST_SUITE_P(
    Verify, W32DiskVerifyTest,
    testing::Values(VerifyCase{"WholeImage", false, 0, 4 << 20, true, 0},
                    VerifyCase{"BadSectorsIgnoredWithoutFaults", false, 3 * 512, 512, true, 0},
                    VerifyCase{"BeforeTheBadSector", true, 0, 3 * 512, true, 0},
                    VerifyCase{"TheBadSector", true, 3 * 512, 512, false, ERROR_CRC},
                    VerifyCase{"RangeAroundTheBadSector", true, 2 * 512, 1024, false, ERROR_CRC},
                    VerifyCase{"BetweenTheBadSectors", true, 4 * 512, 4996 * 512, true, 0},
                    VerifyCase{"WholeImageWithFaults", true, 0, 4 << 20, false, ERROR_CRC},
                    VerifyCase{"NothingToVerify", true, 3 * 512, 0, true, 0},
                    VerifyCase{"PastTheEnd", false, (4 << 20) - 512, 1024, false,
                               ERROR_SECTOR_NOT_FOUND},
                    VerifyCase{"StartPastTheEnd", false, uint64_t{1} << 40, 512, false,
                               ERROR_SECTOR_NOT_FOUND}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(W32DiskTest, FaultSectorsFailReadsButNotWrites) {
  ASSERT_TRUE(MakeImage(1 << 20));
  setenv("QUINTARA_TEST_FAULTS", "1", 1);
  HANDLE h = OpenMapped(" bad=100");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<uint8_t> buffer(1024);
  DWORD done = 0;
  // Two sectors from 99 take in the bad one, and the whole read fails. The same start with a
  // single sector then succeeds, so the fault stays with sector 100.
  ASSERT_TRUE(Seek(h, 99 * 512));
  EXPECT_FALSE(ReadFile(h, buffer.data(), 1024, &done, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_CRC);
  ASSERT_TRUE(Seek(h, 99 * 512));
  EXPECT_TRUE(ReadFile(h, buffer.data(), 512, &done, nullptr));
  EXPECT_EQ(done, 512u);
  ASSERT_TRUE(Seek(h, 100 * 512));
  // Writing to the marked sector works, because the marks affect reading and verifying only.
  EXPECT_TRUE(WriteFile(h, buffer.data(), 512, &done, nullptr));
  EXPECT_TRUE(CloseHandle(h));
}

// ---- Lock and dismount -----------------------------------------------------

TEST_F(W32DiskTest, LockBelongsToOneHandle) {
  ASSERT_TRUE(MakeImage(1 << 20));
  WriteTable("E: " + image_ + "\n");
  // Two handles on the same image in one process: the lock has to be tied to the handle, not to
  // the process.
  HANDLE first = OpenDrive();
  HANDLE second = OpenDrive();
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  ASSERT_NE(second, INVALID_HANDLE_VALUE);

  EXPECT_TRUE(Control(first, FSCTL_LOCK_VOLUME));
  EXPECT_FALSE(Control(second, FSCTL_LOCK_VOLUME));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // A lock also bars others from dismounting, not just from locking.
  EXPECT_FALSE(Control(second, FSCTL_DISMOUNT_VOLUME)) << "another handle holds the volume";
  EXPECT_TRUE(Control(first, FSCTL_DISMOUNT_VOLUME)) << "the holder may dismount";

  EXPECT_TRUE(Control(first, FSCTL_UNLOCK_VOLUME));
  // A second unlock is an error, so locks don't nest and a caller has to pair them.
  EXPECT_FALSE(Control(first, FSCTL_UNLOCK_VOLUME));
  EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
  EXPECT_TRUE(Control(second, FSCTL_DISMOUNT_VOLUME)) << "nothing holds it now";
  EXPECT_TRUE(Control(second, FSCTL_LOCK_VOLUME));
  EXPECT_FALSE(Control(first, FSCTL_LOCK_VOLUME));

  // Closed while it still holds the lock and without unlocking first, as happens when a tool stops
  // early.
  EXPECT_TRUE(CloseHandle(second));
  EXPECT_TRUE(Control(first, FSCTL_LOCK_VOLUME)) << "closing a handle gives its lock back";
  EXPECT_TRUE(CloseHandle(first));
}

// ---- Read-only media -------------------------------------------------------

// Opens the read-only image and reports each check that did not hold as a
// bit: 1 open, 2 read, 4 write refused as write-protected, 8 flush.
int ReadOnlyChecks() {
  int failed = 0;
  HANDLE h = OpenDrive();
  if (h == INVALID_HANDLE_VALUE) {
    // Without a handle the other checks mean nothing, so only this bit is reported.
    return 1;
  }
  std::vector<uint8_t> buffer(512);
  DWORD done = 0;
  if (!ReadFile(h, buffer.data(), 512, &done, nullptr) || done != 512) {
    failed |= 2;
  }
  // Fails both when the write goes through and when it is refused for another reason.
  if (WriteFile(h, buffer.data(), 512, &done, nullptr) || GetLastError() != ERROR_WRITE_PROTECT) {
    failed |= 4;
  }
  if (!FlushFileBuffers(h)) {
    failed |= 8;
  }
  CloseHandle(h);
  return failed;
}

TEST_F(W32DiskTest, ReadOnlyImageOpensAndRefusesWrites) {
  ASSERT_TRUE(MakeImage(1 << 20));
  WriteTable("E: " + image_ + "\n");
  ASSERT_EQ(chmod(image_.c_str(), 0444), 0);
  // mkdtemp makes the folder accessible to its owner only. The unprivileged child has to enter it
  // and read the drive table, hence this mode and the next.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(table_.c_str(), 0644), 0);
  if (geteuid() != 0) {
    EXPECT_EQ(ReadOnlyChecks(), 0);
    return;
  }
  // The superuser may write any file: the checks run as an unprivileged user.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is changed first, since after setuid the process no longer has the right to change
    // it.
    if (setgid(65534) != 0 || setuid(65534) != 0) {
      _exit(64);
    }
    // _exit ends the child without running exit handlers or returning into the test, so the folder
    // is removed once, by the parent.
    _exit(ReadOnlyChecks());
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit status to read, so that counts as a failure here.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 64) {
    GTEST_SKIP() << "cannot become an unprivileged user";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits): " << WEXITSTATUS(status);
}

}  // namespace
