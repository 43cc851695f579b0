// The console programs' block-device port: sharing by name, the lock and the
// forced-dismount prompt, the unit size, transfers, flush and verify, first
// on a scripted device behind the Win32 calls, then on real sparse image
// files through the stand-in, and across two processes.

// Image files past 4 GiB are made and read back directly, on 32-bit hosts too.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include "tools/common/qtw32dev.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/testos.h"
#include "tests/tools/imagefile.h"

extern char** environ;

namespace {

// Failures name the case rather than dump its bytes.
template <typename Case>
requires requires(const Case& c) { c.name; }
// GoogleTest finds this printer by argument-dependent lookup. The constraint limits it to types
// with a name member, so other types keep their default printing.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Compared as part of the whole output, both for the scripted device and for the standard output
// of a second process, so the line break at the end counts too.
constexpr char kPrompt[] =
    "The volume cannot be locked, likely due to open handles.  Do you want to force a dismount? "
    "(Y/N)\n";

// ---- The scripted device behind the Win32 calls ----------------------------

struct FakeVolume {
  // What the disk driver reports.
  uint32_t sector = 512;
  // 512,000 bytes, which is 1000 units of 512. The geometry tests count on this default.
  uint64_t bytes = uint64_t{512} * 1000;
  // With heads and sectors per track this gives the size when the partition query fails: 1000
  // cylinders are 1000 * 255 * 63 = 16,065,000 sectors.
  int64_t cylinders = 0;
  DWORD heads = 255;
  DWORD sectorsPerTrack = 63;
  bool geometryFails = false;
  bool partitionFails = false;
  // Faults.
  uint32_t createFailsAt = 0;  // this create (counting from 1) fails; 0: none
  // Counts down with each refused lock. 1 refuses the lock of the open and grants the one after a
  // forced dismount; 2 refuses both.
  uint32_t lockFailures = 0;   // so many lock requests fail, from the next one
  bool dismountFails = false;
  bool seekFails = false;
  bool shortTransfers = false;
  bool flushFails = false;
  std::set<uint64_t> badSectors;  // verify requests that cover one fail
  // The keyboard: these keys, then no key can come.
  std::string keys;
  // What happened.
  std::vector<std::string> log;
  // Verify requests are recorded here and not in the log, whether they pass or fail.
  std::vector<std::pair<uint64_t, uint64_t>> verifies;   // offset, length
  // Holds the size asked for, even when a short transfer moves less.
  std::vector<std::pair<uint64_t, uint64_t>> transfers;  // offset, length
  // Handles created and not yet closed. The fakes check the handle they are given against this
  // set, so use after close fails the test.
  std::set<HANDLE> open;
  HANDLE lockedBy = nullptr;
  std::u16string lastPath;
  // Counts failed creates as well, and gives each handle its own value.
  uint32_t creates = 0;
  uint32_t flushes = 0;
  // Reads made after the keys ran out. More than one would mean the prompt keeps polling an input
  // that has ended.
  uint32_t keysAfterEnd = 0;
  // -1 until a set-partition request arrives.
  int partitionType = -1;
  uint64_t position = 0;
  DWORD lastError = 0;
  size_t keyAt = 0;
};

// The Win32 calls are plain functions with no context argument, so they reach the current test's
// device through this pointer. It is set only while a Win32DevPortTest fixture is set up.
FakeVolume* gFake = nullptr;

// Stands in for opening the drive. The expectations pin the exact arguments: read and write
// access, shared with others, existing device, no flags.
HANDLE FakeCreateFile(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                      DWORD disposition, DWORD flags, HANDLE templateFile) {
  FakeVolume& f = *gFake;
  EXPECT_EQ(access, GENERIC_READ | GENERIC_WRITE);
  EXPECT_EQ(share, FILE_SHARE_READ | FILE_SHARE_WRITE);
  EXPECT_EQ(security, nullptr);
  EXPECT_EQ(disposition, OPEN_EXISTING);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(templateFile, nullptr);
  f.lastPath = path;
  f.creates += 1;
  // The count was raised just before, so 1 fails the first open, 2 fails the reopen after a
  // dismount, and 0 never matches.
  if (f.creates == f.createFailsAt) {
    f.log.push_back("create-failed");
    f.lastError = ERROR_FILE_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  f.log.push_back("create");
  // Values run 0x1001, 0x1002 and so on, so a reopened drive gets a different handle and a stale
  // one is noticed.
  HANDLE handle = reinterpret_cast<HANDLE>(uintptr_t{0x1000} + f.creates);
  f.open.insert(handle);
  return handle;
}

// Finds the first bad sector at or after the start of the range and checks that it is not past the
// range's last sector. With sector 10 bad, offset 5120 and length 512 cover sectors 10 to 10 and
// fail; offset 5632 starts at sector 11 and passes. The length test keeps an empty range from
// covering anything, since length - 1 would otherwise step back before the offset.
bool FakeCoversBad(uint64_t offset, uint64_t length) {
  const FakeVolume& f = *gFake;
  const auto it = f.badSectors.lower_bound(offset / f.sector);
  return length != 0 && it != f.badSectors.end() && *it <= (offset + length - 1) / f.sector;
}

// Logs the request under its name, with "-failed" added when it is refused, so one log comparison
// checks both the order of the calls and their results.
BOOL FakeAnswer(bool ok, const char* what) {
  gFake->log.push_back(ok ? what : std::string(what) + "-failed");
  return ok ? TRUE : FALSE;
}

// Answers the control requests the port makes. The byte-count pointer must not be null, because
// Win32 requires it for calls without an overlapped structure.
BOOL FakeDeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                         DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped) {
  FakeVolume& f = *gFake;
  EXPECT_TRUE(f.open.count(device) == 1) << "request on a handle that is not open";
  EXPECT_EQ(overlapped, nullptr);
  EXPECT_NE(returned, nullptr);
  switch (code) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY: {
      EXPECT_EQ(outSize, sizeof(DISK_GEOMETRY));
      // The structure is filled in even when the request is then reported as failed, so the port
      // has to go by the result and not by the contents.
      auto* g = static_cast<DISK_GEOMETRY*>(out);
      g->Cylinders.QuadPart = f.cylinders;
      g->MediaType = FixedMedia;
      g->TracksPerCylinder = f.heads;
      g->SectorsPerTrack = f.sectorsPerTrack;
      g->BytesPerSector = f.sector;
      return FakeAnswer(!f.geometryFails, "geometry");
    }
    case IOCTL_DISK_GET_PARTITION_INFO: {
      EXPECT_EQ(outSize, sizeof(PARTITION_INFORMATION));
      auto* p = static_cast<PARTITION_INFORMATION*>(out);
      p->PartitionLength.QuadPart = static_cast<LONGLONG>(f.bytes);
      return FakeAnswer(!f.partitionFails, "partition");
    }
    case FSCTL_LOCK_VOLUME:
      // A refused lock uses up one failure and leaves lockedBy as it was.
      if (f.lockFailures > 0) {
        f.lockFailures -= 1;
        return FakeAnswer(false, "lock");
      }
      f.lockedBy = device;
      return FakeAnswer(true, "lock");
    case FSCTL_UNLOCK_VOLUME:
      // The lock belongs to a handle, so the unlock must come through the same handle that took
      // it.
      EXPECT_EQ(f.lockedBy, device);
      f.lockedBy = nullptr;
      return FakeAnswer(true, "unlock");
    case FSCTL_DISMOUNT_VOLUME:
      return FakeAnswer(!f.dismountFails, "dismount");
    case IOCTL_DISK_VERIFY: {
      EXPECT_EQ(inSize, sizeof(VERIFY_INFORMATION));
      const auto* v = static_cast<const VERIFY_INFORMATION*>(in);
      const auto offset = static_cast<uint64_t>(v->StartingOffset.QuadPart);
      f.verifies.emplace_back(offset, v->Length);
      return FakeCoversBad(offset, v->Length) ? FALSE : TRUE;
    }
    case IOCTL_DISK_SET_PARTITION_INFO:
      EXPECT_EQ(inSize, sizeof(SET_PARTITION_INFORMATION));
      f.partitionType = static_cast<const SET_PARTITION_INFORMATION*>(in)->PartitionType;
      return FakeAnswer(true, "set-partition");
    // A request the script does not know fails the test, so a new control code in the port needs a
    // case here.
    default:
      ADD_FAILURE() << "unexpected request " << code;
      return FALSE;
  }
}

// Rebuilds the 64-bit position from its two halves. Byte 5,120,000,000 arrives as high 1 and low
// 825,032,704.
DWORD FakeSetFilePointer(HANDLE file, LONG low, LPLONG high, DWORD method) {
  FakeVolume& f = *gFake;
  EXPECT_TRUE(f.open.count(file) == 1);
  EXPECT_EQ(method, FILE_BEGIN);
  EXPECT_NE(high, nullptr);
  f.log.push_back("seek");
  if (f.seekFails) {
    f.lastError = ERROR_NEGATIVE_SEEK;
    return INVALID_SET_FILE_POINTER;
  }
  // Both halves pass through uint32_t first. A low half with its top bit set is a negative LONG,
  // and widening it directly would fill the upper 32 bits with ones.
  f.position =
      (static_cast<uint64_t>(static_cast<uint32_t>(*high)) << 32) | static_cast<uint32_t>(low);
  // A low half of 0xFFFFFFFF is a valid position that equals INVALID_SET_FILE_POINTER, so the last
  // error must be cleared for the caller to tell success from failure.
  f.lastError = NO_ERROR;
  return static_cast<DWORD>(low);
}

// Moves no data and records only the position and size. A short transfer still returns TRUE, as
// Win32 may, so the port can notice it only by comparing the count done: 2048 bytes asked, 1024
// reported.
BOOL FakeTransfer(HANDLE file, DWORD size, LPDWORD done, const char* what) {
  FakeVolume& f = *gFake;
  EXPECT_TRUE(f.open.count(file) == 1);
  f.log.push_back(what);
  f.transfers.emplace_back(f.position, size);
  *done = f.shortTransfers ? size / 2 : size;
  f.position += *done;
  return TRUE;
}

BOOL FakeReadFile(HANDLE file, LPVOID, DWORD size, LPDWORD done, LPOVERLAPPED) {
  return FakeTransfer(file, size, done, "read");
}

BOOL FakeWriteFile(HANDLE file, LPCVOID, DWORD size, LPDWORD done, LPOVERLAPPED) {
  return FakeTransfer(file, size, done, "write");
}

BOOL FakeFlushFileBuffers(HANDLE file) {
  FakeVolume& f = *gFake;
  EXPECT_TRUE(f.open.count(file) == 1);
  // Failed flushes are counted too.
  f.flushes += 1;
  return FakeAnswer(!f.flushFails, "flush");
}

// Erasing the handle both checks that it was open and marks it closed. The lock is left alone, so
// a close that skips the unlock shows up as a lock still held.
BOOL FakeCloseHandle(HANDLE object) {
  FakeVolume& f = *gFake;
  EXPECT_TRUE(f.open.erase(object) == 1) << "closing a handle that is not open";
  f.log.push_back("close");
  return TRUE;
}

DWORD FakeGetLastError() { return gFake->lastError; }

int FakeReadKey() {
  FakeVolume& f = *gFake;
  if (f.keyAt < f.keys.size()) {
    // Going through unsigned char keeps a key of 0x80 or above from turning negative and being
    // taken for the -1 that marks the end of input.
    return static_cast<unsigned char>(f.keys[f.keyAt++]);
  }
  f.keysAfterEnd += 1;
  return -1;
}

// The entries are matched by position, so their order must follow the fields of DevWin32Calls.
constexpr DevWin32Calls kFakeCalls = {
    FakeCreateFile,       FakeDeviceIoControl, FakeSetFilePointer, FakeReadFile, FakeWriteFile,
    FakeFlushFileBuffers, FakeCloseHandle,     FakeGetLastError,   FakeReadKey,
};

using Log = std::vector<std::string>;

// Puts the scripted device behind the port for one test. GoogleTest builds a new fixture for each
// test, so every test starts with an empty log and default faults.
class Win32DevPortTest : public TestOsTest {
 protected:
  void SetUp() override {
    TestOsTest::SetUp();
    // Set before the calls are installed, because each fake dereferences it.
    gFake = &fake_;
    DevSetWin32Calls(&kFakeCalls);
  }
  void TearDown() override {
    // The fakes are taken out before gFake becomes null, so none of them can run without a device
    // behind it.
    DevSetWin32Calls(nullptr);
    gFake = nullptr;
    TestOsTest::TearDown();
  }

  // Opens u"E:" and checks it opened.
  OpenVolumeRecord* OpenDrive() {
    DevHandle dev = nullptr;
    EXPECT_EQ(DevOpen(u"E:", &dev), ERR_NONE);
    // DevHandle is opaque to callers; the cast lets tests look at the record's name and reference
    // count.
    return static_cast<OpenVolumeRecord*>(dev);
  }

  // Nothing of the device is held: no handle, no lock, no record.
  void ExpectNothingHeld() {
    // Meant for after the last close or a failed open. The allocation balance also catches a
    // record that was unlinked from the name lookup but not freed.
    EXPECT_TRUE(fake_.open.empty());
    EXPECT_EQ(fake_.lockedBy, nullptr);
    EXPECT_EQ(DevFindByName(u"E:"), nullptr);
    EXPECT_EQ(TestOsAllocBalance(), 0);
  }

  FakeVolume fake_;
};

template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& info) {
  // GoogleTest accepts only letters, digits and underscores here and needs unique names within a
  // suite, so case names are written as single words.
  return info.param.name;
}

// ---- Sharing by name -------------------------------------------------------

TEST_F(Win32DevPortTest, SameNameSharesOneRecordUntilTheLastClose) {
  OpenVolumeRecord* first = OpenDrive();
  DevHandle second = nullptr;
  ASSERT_EQ(DevOpen(u"E:", &second), ERR_NONE);
  EXPECT_EQ(second, first);
  // The second open adds a reference and makes no new create call.
  EXPECT_EQ(first->references, 2);
  EXPECT_EQ(fake_.creates, 1u);

  // Cleared so that the comparisons below see only the calls made by the two closes.
  fake_.log.clear();
  EXPECT_EQ(DevClose(first), ERR_NONE);
  EXPECT_EQ(fake_.log, (Log{"flush"}));
  EXPECT_NE(fake_.lockedBy, nullptr) << "the first close must keep the lock";

  EXPECT_EQ(DevClose(second), ERR_NONE);
  // The log still holds the first close's flush, so the last close accounts for the remaining four
  // calls. The volume is flushed and dismounted while the lock is held, and the handle goes last.
  EXPECT_EQ(fake_.log, (Log{"flush", "flush", "dismount", "unlock", "close"}));
  ExpectNothingHeld();
  EXPECT_EQ(DevClose(second), ERR_BAD_HANDLE) << "a closed record is refused, not freed again";
}

// The name is kept as typed and compared exactly: another case, a longer name or a mere prefix
// does not find the record.
TEST_F(Win32DevPortTest, RecordKeepsTheNameAndFindsItExactly) {
  DevHandle dev = nullptr;
  ASSERT_EQ(DevOpen(u"e:", &dev), ERR_NONE);
  auto* rec = static_cast<OpenVolumeRecord*>(dev);
  EXPECT_EQ(std::u16string(rec->name), u"e:");
  EXPECT_EQ(fake_.lastPath, u"\\\\.\\e:");
  EXPECT_EQ(DevFindByName(u"e:"), rec);
  EXPECT_EQ(DevFindByName(u"E:"), nullptr);
  EXPECT_EQ(DevFindByName(u"e:x"), nullptr);
  EXPECT_EQ(DevFindByName(u"e"), nullptr);
  EXPECT_EQ(DevClose(dev), ERR_NONE);
}

// ---- Names -----------------------------------------------------------------

struct NameCase {
  const char* name;
  std::u16string device;
  CoreStatus status;
};

class Win32DevNameTest : public Win32DevPortTest, public testing::WithParamInterface<NameCase> {};

// Accepts one ASCII letter followed by a colon and nothing else. Refused names must leave the
// handle null and cause no create call, since the name would become part of a device path.
TEST_P(Win32DevNameTest, OnlyADriveNameOpens) {
  const NameCase& c = GetParam();
  DevHandle dev = nullptr;
  EXPECT_EQ(DevOpen(c.device.c_str(), &dev), c.status);
  if (c.status == ERR_NONE) {
    EXPECT_EQ(fake_.lastPath, u"\\\\.\\" + c.device);
    EXPECT_EQ(DevClose(dev), ERR_NONE);
  } else {
    EXPECT_EQ(dev, nullptr);
    EXPECT_EQ(fake_.creates, 0u) << "a refused name must never reach the system";
  }
  ExpectNothingHeld();
}

// WidenedHighByte is the byte 0xC5 after sign extension to 16 bits; it must not pass for a letter.
// FortyOneCharacters is a good drive name followed by 39 more characters, checking that a long
// name is refused and not cut down to its valid start.
INSTANTIATE_TEST_SUITE_P(
    Names, Win32DevNameTest,
    testing::Values(NameCase{"UpperCaseDrive", u"E:", ERR_NONE},
                    NameCase{"LowerCaseDrive", u"e:", ERR_NONE},
                    NameCase{"LastLetter", u"Z:", ERR_NONE}, NameCase{"Empty", u"", ERR_UNUSABLE},
                    NameCase{"LetterAlone", u"E", ERR_UNUSABLE},
                    NameCase{"TextAfterTheColon", u"E:x", ERR_UNUSABLE},
                    NameCase{"HostPath", u"/dev/sda", ERR_UNUSABLE},
                    NameCase{"DeviceNamespace", u"\\\\.\\PhysicalDrive0", ERR_UNUSABLE},
                    NameCase{"DigitDrive", u"1:", ERR_UNUSABLE},
                    NameCase{"OtherSeparator", u"E;", ERR_UNUSABLE},
                    NameCase{"WidenedHighByte", u"\xFFC5:", ERR_UNUSABLE},
                    NameCase{"FortyOneCharacters", u"E:" + std::u16string(39, u'x'), ERR_UNUSABLE}),
    CaseName<NameCase>);

TEST_F(Win32DevPortTest, NullNameDoesNotOpen) {
  DevHandle dev = nullptr;
  EXPECT_EQ(DevOpen(nullptr, &dev), ERR_UNUSABLE);
  EXPECT_EQ(fake_.creates, 0u);
}

// ---- Lock and the forced-dismount prompt -----------------------------------

struct PromptCase {
  const char* name;
  std::string keys;
  uint32_t lockFailures;
  bool dismountFails;
  // Which create fails: 2 is the reopen after the dismount, 0 means none.
  uint32_t createFailsAt;
  CoreStatus status;
  std::string afterPrompt;  // printed after the prompt
  Log log;                  // the device calls of the open
};

// After a no there is neither a dismount nor an unlock, since the lock was never held; the handle
// is simply closed.
const Log kDeclined = {"create", "geometry", "partition", "lock-failed", "close"};

class Win32DevPromptTest : public Win32DevPortTest,
                           public testing::WithParamInterface<PromptCase> {};

// Runs one answer to a refused lock and checks the output, the device calls and the status
// together. After a yes the volume must end up locked through the new handle.
TEST_P(Win32DevPromptTest, AnswersTheLockFailure) {
  const PromptCase& c = GetParam();
  fake_.keys = c.keys;
  fake_.lockFailures = c.lockFailures;
  fake_.dismountFails = c.dismountFails;
  fake_.createFailsAt = c.createFailsAt;
  DevHandle dev = nullptr;
  EXPECT_EQ(DevOpen(u"E:", &dev), c.status);
  EXPECT_EQ(TestOsOutput(), kPrompt + c.afterPrompt);
  EXPECT_EQ(fake_.log, c.log);
  // The prompt may discover the end of input once and must then give up.
  EXPECT_LE(fake_.keysAfterEnd, 1u) << "nothing may wait on an input that has ended";
  if (c.status == ERR_NONE) {
    EXPECT_NE(fake_.lockedBy, nullptr);
    EXPECT_EQ(DevClose(dev), ERR_NONE);
  }
  ExpectNothingHeld();
}

// A yes dismounts through the old handle, closes it, opens a new one and locks again, without
// repeating the geometry and partition queries. ReopenFails ends without a close because the old
// handle is already gone and no new one exists. The extended key is built with an explicit length,
// since its first byte is zero and would otherwise end the string.
INSTANTIATE_TEST_SUITE_P(
    Prompt, Win32DevPromptTest,
    testing::Values(
        PromptCase{"OtherKeysThenNo", "xqn", 1, false, 0, ERR_UNUSABLE, "", kDeclined},
        PromptCase{"UpperCaseNo", "N", 1, false, 0, ERR_UNUSABLE, "", kDeclined},
        PromptCase{"EndOfInput", "", 1, false, 0, ERR_UNUSABLE, "", kDeclined},
        PromptCase{"OtherKeysThenEndOfInput", "xq", 1, false, 0, ERR_UNUSABLE, "", kDeclined},
        // The second half of an extended key is not an answer, even when it
        // is the code of 'y'.
        PromptCase{"ExtendedKeyEndingInY", std::string("\0y", 2), 1, false, 0, ERR_UNUSABLE, "",
                   kDeclined},
        PromptCase{"YesDismountsReopensAndLocks",
                   "y",
                   1,
                   false,
                   0,
                   ERR_NONE,
                   "",
                   {"create", "geometry", "partition", "lock-failed", "dismount", "close", "create",
                    "lock"}},
        PromptCase{"UpperCaseYesAfterOtherKeys",
                   "aY",
                   1,
                   false,
                   0,
                   ERR_NONE,
                   "",
                   {"create", "geometry", "partition", "lock-failed", "dismount", "close", "create",
                    "lock"}},
        PromptCase{"DismountFails",
                   "y",
                   1,
                   true,
                   0,
                   ERR_UNUSABLE,
                   "Failed to dismount the volume.\n",
                   {"create", "geometry", "partition", "lock-failed", "dismount-failed", "close"}},
        PromptCase{"ReopenFails",
                   "y",
                   1,
                   false,
                   2,
                   ERR_UNUSABLE,
                   "Failed to re-open the volume after dismounting.\n",
                   {"create", "geometry", "partition", "lock-failed", "dismount", "close",
                    "create-failed"}},
        PromptCase{"SecondLockFails",
                   "y",
                   2,
                   false,
                   0,
                   ERR_UNUSABLE,
                   "Failed to lock the volume.\n",
                   {"create", "geometry", "partition", "lock-failed", "dismount", "close", "create",
                    "lock-failed", "close"}}),
    CaseName<PromptCase>);

TEST_F(Win32DevPortTest, OpenWithoutLockTroubleAsksNothing) {
  // A key is waiting, so a prompt shown by mistake would consume it and move keyAt off zero.
  fake_.keys = "n";
  OpenVolumeRecord* rec = OpenDrive();
  EXPECT_EQ(TestOsOutput(), "");
  EXPECT_EQ(fake_.keyAt, 0u);
  EXPECT_EQ(fake_.log, (Log{"create", "geometry", "partition", "lock"}));
  EXPECT_EQ(DevClose(rec), ERR_NONE);
  ExpectNothingHeld();
}

// ---- Unit size and count ---------------------------------------------------

struct UnitCase {
  const char* name;
  uint32_t sector;
  uint64_t bytes;
  bool partitionFails;
  int64_t cylinders;  // used when the partition query fails
  CoreStatus status;
  // Checked, like the count, only when the open succeeds.
  uint32_t unitSize;
  uint32_t unitCount;
};

class Win32DevUnitTest : public Win32DevPortTest, public testing::WithParamInterface<UnitCase> {};

// Opens a device of the given sector size and length and reads back the unit the port settled on.
// A refused device must leave nothing held.
TEST_P(Win32DevUnitTest, ChoosesTheUnit) {
  const UnitCase& c = GetParam();
  fake_.sector = c.sector;
  fake_.bytes = c.bytes;
  fake_.partitionFails = c.partitionFails;
  fake_.cylinders = c.cylinders;
  DevHandle dev = nullptr;
  ASSERT_EQ(DevOpen(u"E:", &dev), c.status);
  if (c.status == ERR_NONE) {
    DevGeometry g{};
    ASSERT_EQ(DevGetGeometry(dev, &g), ERR_NONE);
    EXPECT_EQ(g.unitSize, c.unitSize);
    EXPECT_EQ(g.unitCount, c.unitCount);
    EXPECT_EQ(DevClose(dev), ERR_NONE);
  }
  ExpectNothingHeld();
}

// The unit starts at the sector size, but at least 512, and doubles until the count fits 32 bits.
// Three tebibytes are 6,442,450,944 sectors of 512, which is too many, so the unit becomes 1024
// with 3,221,225,472 units. The limit is 65536 * 0xFFFFFFFF bytes; one unit more is refused.
// Partial units are dropped: 256 * 1,000,001 bytes give 500,000 units of 512. Without partition
// information, 16,065,000 sectors of 256 bytes become 8,032,500 units.
INSTANTIATE_TEST_SUITE_P(
    Units, Win32DevUnitTest,
    testing::Values(
        UnitCase{"ThreeTebibytesOf512", 512, uint64_t{6442450944} * 512, false, 0, ERR_NONE, 1024,
                 3221225472u},
        UnitCase{"FourKibibyteSectorsKept", 4096, uint64_t{4096} * 1000000, false, 0, ERR_NONE,
                 4096, 1000000},
        UnitCase{"FourKibibyteSectorsFullCount", 4096, uint64_t{4096} * 0xFFFFFFFF, false, 0,
                 ERR_NONE, 4096, 0xFFFFFFFFu},
        UnitCase{"LargestDevice", 512, uint64_t{65536} * 0xFFFFFFFF, false, 0, ERR_NONE, 65536,
                 0xFFFFFFFFu},
        UnitCase{"TooLargeEvenFor64KiBUnits", 512, uint64_t{65536} << 32, false, 0, ERR_GEOMETRY, 0,
                 0},
        UnitCase{"SectorAbove64KiB", 131072, uint64_t{131072} * 100, false, 0, ERR_GEOMETRY, 0, 0},
        UnitCase{"SectorNotAPowerOfTwo", 3000, uint64_t{3000} * 1000, false, 0, ERR_GEOMETRY, 0, 0},
        UnitCase{"SectorZero", 0, uint64_t{512} * 1000, false, 0, ERR_GEOMETRY, 0, 0},
        // The count is taken in 512-byte units, not in the device's sectors.
        UnitCase{"SectorBelow512", 256, uint64_t{256} * 1000001, false, 0, ERR_NONE, 512, 500000},
        UnitCase{"LengthNotAWholeUnit", 512, uint64_t{512} * 100 + 300, false, 0, ERR_NONE, 512,
                 100},
        UnitCase{"PartitionQueryFails", 512, 0, true, 1000, ERR_NONE, 512, 16065000},
        UnitCase{"PartitionQueryFailsSmallSectors", 256, 0, true, 1000, ERR_NONE, 512, 8032500},
        UnitCase{"CylindersOverflow", 512, 0, true, INT64_MAX, ERR_GEOMETRY, 0, 0}),
    CaseName<UnitCase>);

// A zero sector size ends the open right after the geometry query, before any partition query or
// lock.
TEST_F(Win32DevPortTest, UnusableSectorIsRefusedBeforeTheLock) {
  fake_.sector = 0;
  DevHandle dev = nullptr;
  EXPECT_EQ(DevOpen(u"E:", &dev), ERR_GEOMETRY);
  EXPECT_EQ(fake_.log, (Log{"create", "geometry", "close"}));
}

// The size is judged after the lock is taken, so this failure path has to unlock before it closes.
TEST_F(Win32DevPortTest, DeviceTooLargeGivesBackTheLock) {
  fake_.bytes = uint64_t{65536} << 32;
  DevHandle dev = nullptr;
  EXPECT_EQ(DevOpen(u"E:", &dev), ERR_GEOMETRY);
  EXPECT_EQ(fake_.log, (Log{"create", "geometry", "partition", "lock", "unlock", "close"}));
  ExpectNothingHeld();
}

// A geometry query that fails gives ERR_UNUSABLE, unlike a geometry that is read but cannot be
// used, which gives ERR_GEOMETRY.
TEST_F(Win32DevPortTest, UnreadableGeometryDoesNotOpen) {
  fake_.geometryFails = true;
  DevHandle dev = nullptr;
  EXPECT_EQ(DevOpen(u"E:", &dev), ERR_UNUSABLE);
  EXPECT_EQ(fake_.log, (Log{"create", "geometry-failed", "close"}));
  ExpectNothingHeld();
}

TEST_F(Win32DevPortTest, DeviceThatDoesNotOpen) {
  fake_.createFailsAt = 1;
  DevHandle dev = nullptr;
  EXPECT_EQ(DevOpen(u"E:", &dev), ERR_UNUSABLE);
  EXPECT_EQ(TestOsOutput(), "") << "the tool reports the status itself";
  ExpectNothingHeld();
}

// ---- Geometry set by the mount ---------------------------------------------

struct SetGeometryCase {
  const char* name;
  DevGeometry geometry;
  CoreStatus status;
};

class Win32DevSetGeometryTest : public Win32DevPortTest,
                                public testing::WithParamInterface<SetGeometryCase> {};

// A refused geometry must leave the earlier one in force, which is why the values are read back in
// both cases.
TEST_P(Win32DevSetGeometryTest, StaysWithinTheDevice) {
  const SetGeometryCase& c = GetParam();
  OpenVolumeRecord* rec = OpenDrive();  // 512 x 1000
  EXPECT_EQ(DevSetGeometry(rec, c.geometry), c.status);
  DevGeometry g{};
  ASSERT_EQ(DevGetGeometry(rec, &g), ERR_NONE);
  const DevGeometry expected = c.status == ERR_NONE ? c.geometry : DevGeometry{512, 1000};
  EXPECT_EQ(g.unitSize, expected.unitSize);
  EXPECT_EQ(g.unitCount, expected.unitCount);
  EXPECT_EQ(DevClose(rec), ERR_NONE);
}

// The device holds 512,000 bytes. 125 blocks of 4096 fill it exactly, while 126 need 516,096. The
// product past 4 GiB does not fit 32 bits and has to be compared in 64.
INSTANTIATE_TEST_SUITE_P(
    SetGeometry, Win32DevSetGeometryTest,
    testing::Values(SetGeometryCase{"WholeDevice", {512, 1000}, ERR_NONE},
                    SetGeometryCase{"LargerBlocks", {4096, 125}, ERR_NONE},
                    SetGeometryCase{"OneBlockTooMany", {4096, 126}, ERR_GEOMETRY},
                    SetGeometryCase{"ProductPastFourGiB", {65536, 0xFFFFFFFF}, ERR_GEOMETRY},
                    SetGeometryCase{"ZeroUnitSize", {0, 5}, ERR_GEOMETRY}),
    CaseName<SetGeometryCase>);

// ---- Transfers -------------------------------------------------------------

enum class Fault { None, Seek, Short };

struct TransferCase {
  const char* name;
  bool write;
  uint32_t first;
  uint32_t count;
  Fault fault;
  CoreStatus status;
  // True when at least the seek is issued, even if that seek then fails.
  bool reachesDevice;
};

class Win32DevTransferTest : public Win32DevPortTest,
                             public testing::WithParamInterface<TransferCase> {};

TEST_P(Win32DevTransferTest, BoundedAndChecked) {
  const TransferCase& c = GetParam();
  // 20,000,000 units are 10,240,000,000 bytes, so units from 8,388,608 on lie past 4 GiB.
  fake_.bytes = uint64_t{512} * 20000000;
  OpenVolumeRecord* rec = OpenDrive();
  // Faults are set after the open and the log is cleared, so that only the transfer under test is
  // affected and recorded.
  fake_.seekFails = c.fault == Fault::Seek;
  fake_.shortTransfers = c.fault == Fault::Short;
  fake_.log.clear();
  std::vector<uint8_t> buffer(uint64_t{c.count} * 512);
  const CoreStatus status = c.write ? DevWrite(rec, buffer.data(), c.first, c.count)
                                    : DevRead(rec, buffer.data(), c.first, c.count);
  EXPECT_EQ(status, c.status);
  if (c.reachesDevice) {
    ASSERT_FALSE(fake_.log.empty());
    EXPECT_EQ(fake_.log[0], "seek");
    // After a failed seek no transfer is expected, so there is no entry to look at.
    if (c.fault != Fault::Seek) {
      ASSERT_EQ(fake_.transfers.size(), 1u);
      EXPECT_EQ(fake_.transfers[0].first, uint64_t{c.first} * 512) << "64-bit byte offset";
      EXPECT_EQ(fake_.transfers[0].second, uint64_t{c.count} * 512);
    }
  } else {
    EXPECT_TRUE(fake_.log.empty()) << "a refused range must not reach the device";
  }
  fake_.seekFails = false;
  EXPECT_EQ(DevClose(rec), ERR_NONE);
}

// In 32 bits 0xFFFFFFFF + 2 wraps to 1, which would look like a range inside the device, so the
// bound has to be checked without wrapping. A range past the end reports the error of its own
// direction, but a failed seek reports ERR_DEVICE_READ even for a write. A count of zero succeeds
// without touching the device.
INSTANTIATE_TEST_SUITE_P(
    Transfers, Win32DevTransferTest,
    testing::Values(
        TransferCase{"Read", false, 10, 2, Fault::None, ERR_NONE, true},
        TransferCase{"Write", true, 10, 2, Fault::None, ERR_NONE, true},
        TransferCase{"ReadPastFourGiB", false, 10000000, 1, Fault::None, ERR_NONE, true},
        TransferCase{"WritePastFourGiB", true, 19999999, 1, Fault::None, ERR_NONE, true},
        TransferCase{"ReadPastTheEnd", false, 19999999, 2, Fault::None, ERR_DEVICE_READ, false},
        TransferCase{"WritePastTheEnd", true, 20000000, 1, Fault::None, ERR_DEVICE_WRITE, false},
        TransferCase{"RangeThatWraps32Bits", true, 0xFFFFFFFF, 2, Fault::None, ERR_DEVICE_WRITE,
                     false},
        TransferCase{"NothingToMove", true, 5, 0, Fault::None, ERR_NONE, false},
        TransferCase{"SeekFailsOnRead", false, 1, 1, Fault::Seek, ERR_DEVICE_READ, true},
        TransferCase{"SeekFailsOnWrite", true, 1, 1, Fault::Seek, ERR_DEVICE_READ, true},
        TransferCase{"ShortRead", false, 1, 4, Fault::Short, ERR_DEVICE_READ, true},
        TransferCase{"ShortWrite", true, 1, 4, Fault::Short, ERR_DEVICE_WRITE, true}),
    CaseName<TransferCase>);

// ---- Flush and close -------------------------------------------------------

TEST_F(Win32DevPortTest, FlushReachesTheDevice) {
  OpenVolumeRecord* rec = OpenDrive();
  EXPECT_EQ(DevFlush(rec), ERR_NONE);
  EXPECT_EQ(fake_.flushes, 1u);
  fake_.flushFails = true;
  EXPECT_EQ(DevFlush(rec), ERR_DEVICE_WRITE);
  fake_.flushFails = false;
  EXPECT_EQ(DevClose(rec), ERR_NONE);
}

// When the flush of the last close fails, the record, its reference and the lock all stay, so the
// caller still has a valid handle and can close again once the device recovers.
TEST_F(Win32DevPortTest, CloseThatCannotFlushKeepsTheVolume) {
  OpenVolumeRecord* rec = OpenDrive();
  fake_.flushFails = true;
  fake_.log.clear();
  EXPECT_EQ(DevClose(rec), ERR_DEVICE_WRITE);
  EXPECT_EQ(fake_.log, (Log{"flush-failed"}));
  EXPECT_EQ(rec->references, 1);
  EXPECT_NE(fake_.lockedBy, nullptr);
  fake_.flushFails = false;
  EXPECT_EQ(DevClose(rec), ERR_NONE);
  ExpectNothingHeld();
}

// ---- Verify ----------------------------------------------------------------

using Range = std::pair<uint32_t, uint32_t>;    // first unit, units
using Request = std::pair<uint64_t, uint64_t>;  // byte offset, bytes

struct VerifyCase {
  const char* name;
  uint32_t sectors;    // of 512 bytes
  uint32_t blockSize;  // set before verifying; 0 keeps the device's unit
  std::set<uint64_t> bad;
  // Made in order on one open record, so what the first call learns about the device carries over
  // to the later ones.
  std::vector<Range> calls;
  std::vector<CoreStatus> statuses;
  // Every request the device should see, in order, over all the calls together.
  std::vector<Request> requests;
};

// 4,294,966,784 bytes, the largest multiple of 512 that fits the 32-bit length of a verify
// request.
constexpr uint64_t kPiece512 = uint64_t{8388607} * 512;  // the most units of 512 per request

class Win32DevVerifyTest : public Win32DevPortTest,
                           public testing::WithParamInterface<VerifyCase> {};

TEST_P(Win32DevVerifyTest, ProbesThenVerifiesEachRange) {
  const VerifyCase& c = GetParam();
  fake_.bytes = uint64_t{c.sectors} * 512;
  fake_.badSectors = c.bad;
  OpenVolumeRecord* rec = OpenDrive();
  if (c.blockSize != 0) {
    // Set before the first verify, because the pieces of the probe are measured in the units in
    // force at that time.
    ASSERT_EQ(DevSetGeometry(rec, {c.blockSize, static_cast<uint32_t>(fake_.bytes / c.blockSize)}),
              ERR_NONE);
  }
  std::vector<CoreStatus> statuses;
  for (const Range& r : c.calls) {
    statuses.push_back(DevVerify(rec, nullptr, r.first, r.second));
  }
  EXPECT_EQ(statuses, c.statuses);
  EXPECT_EQ(fake_.verifies, c.requests);
  EXPECT_EQ(DevClose(rec), ERR_NONE);
}

// The first call verifies the whole device in the largest pieces that fit: 10,000,000 units split
// into 8,388,607 and 1,611,393. If all pieces pass, later calls cost nothing. If one fails, the
// probe stops there and each call, the first included, verifies its own range. Blocks of 4096 give
// pieces of 1,048,575 blocks, leaving 201,425 of 1,250,000. A range beyond the device is refused
// before any probe.
INSTANTIATE_TEST_SUITE_P(
    Verify, Win32DevVerifyTest,
    testing::Values(
        VerifyCase{"HealthyDeviceCostsOnlyTheProbe",
                   10000000,
                   0,
                   {},
                   {{0, 1}, {1, 1}, {9999999, 1}},
                   {ERR_NONE, ERR_NONE, ERR_NONE},
                   {{0, kPiece512}, {kPiece512, uint64_t{1611393} * 512}}},
        VerifyCase{
            "ProbePiecesPastFourGiB",
            20000000,
            0,
            {},
            {{7, 1}},
            {ERR_NONE},
            {{0, kPiece512}, {kPiece512, kPiece512}, {2 * kPiece512, uint64_t{3222786} * 512}}},
        VerifyCase{"FailingPieceThenEachCallItsOwnRange",
                   20000000,
                   0,
                   {19000000},
                   {{5, 1}, {19000000, 1}, {19000001, 1}},
                   {ERR_NONE, ERR_DEVICE_VERIFY, ERR_NONE},
                   {{0, kPiece512},
                    {kPiece512, kPiece512},
                    {2 * kPiece512, uint64_t{3222786} * 512},
                    {5 * 512, 512},
                    {uint64_t{19000000} * 512, 512},
                    {uint64_t{19000001} * 512, 512}}},
        VerifyCase{"FailingFirstPieceEndsTheProbe",
                   10000000,
                   0,
                   {10},
                   {{10, 1}, {11, 1}},
                   {ERR_DEVICE_VERIFY, ERR_NONE},
                   {{0, kPiece512}, {10 * 512, 512}, {11 * 512, 512}}},
        VerifyCase{
            "PiecesCountBlocksOfTheSetGeometry",
            10000000,
            4096,
            {},
            {{0, 1}},
            {ERR_NONE},
            {{0, uint64_t{1048575} * 4096}, {uint64_t{1048575} * 4096, uint64_t{201425} * 4096}}},
        VerifyCase{"RangeBeyondTheDevice", 1000, 0, {}, {{999, 2}}, {ERR_DEVICE_READ}, {}}),
    CaseName<VerifyCase>);

// ---- The formatter's extras ------------------------------------------------

TEST_F(Win32DevPortTest, FormatterReachesTheHandleAndTheDevice) {
  OpenVolumeRecord* rec = OpenDrive();
  HANDLE handle = nullptr;
  ASSERT_EQ(DevGetHandle(rec, &handle), ERR_NONE);
  EXPECT_EQ(fake_.open.count(handle), 1u);
  SET_PARTITION_INFORMATION type{};
  type.PartitionType = 7;
  // The last argument is null here while the fake insists on a byte-count pointer, so the port has
  // to supply its own.
  EXPECT_TRUE(
      DevIoControl(rec, IOCTL_DISK_SET_PARTITION_INFO, &type, sizeof type, nullptr, 0, nullptr));
  EXPECT_EQ(fake_.partitionType, 7);
  EXPECT_EQ(DevFormatBegin(rec), ERR_NONE);
  EXPECT_EQ(DevFormatEnd(rec), ERR_NONE);
  EXPECT_EQ(DevPrepareMount(rec), ERR_NONE);
  // Starts away from zero so the check shows that the call really wrote it.
  uint32_t drop = 5;
  EXPECT_EQ(DevQueryDiscard(rec, &drop), ERR_NONE);
  EXPECT_EQ(drop, 0u);
  const char16_t* name = u"E:";
  // Compares pointers, not text: the same name pointer must come back.
  EXPECT_EQ(DevMapName(name), name);
  EXPECT_EQ(DevClose(rec), ERR_NONE);
}

// ---- Real image files through the stand-in ---------------------------------

// A sparse image file of a given length, mapped as drive E: for the test.
class Win32DevImageTest : public TestOsTest {
 protected:
  void SetUp() override {
    TestOsTest::SetUp();
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char dir[] = "/tmp/qtw32dev.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/volume.img";
    setenv("QUINTARA_DRIVE_E", path_.c_str(), 1);
    // Names a file that does not exist, so a drive table on the machine running the tests cannot
    // affect them.
    setenv("QUINTARA_DRIVES", (dir_ + "/no-table").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QUINTARA_DRIVE_E");
    unsetenv("QUINTARA_DRIVES");
    unlink(path_.c_str());
    // Removes the directory only if it is empty, so a test that creates further files there must
    // delete them itself.
    rmdir(dir_.c_str());
    TestOsTest::TearDown();
  }

  bool MakeImage(uint64_t bytes) { return MakeSparseFile(path_, bytes); }
  uint64_t ImageSize() const { return FileSize(path_); }

  std::string dir_;
  std::string path_;
};

TEST_F(Win32DevImageTest, BlockPastFourGiBWritesAndReadsBack) {
  constexpr uint64_t kBytes = uint64_t{5} << 30;
  // The file system may not hold a file this large, so a failure here skips the test.
  if (!MakeImage(kBytes)) {
    GTEST_SKIP() << "no room for a sparse 5 GiB image";
  }
  DevHandle dev = nullptr;
  ASSERT_EQ(DevOpen(u"E:", &dev), ERR_NONE);
  DevGeometry g{};
  ASSERT_EQ(DevGetGeometry(dev, &g), ERR_NONE);
  EXPECT_EQ(g.unitSize, 512u);
  EXPECT_EQ(g.unitCount, kBytes / 512);
  // 5 GiB are 1,310,720 blocks of 4096, so the block chosen below lies inside the device.
  ASSERT_EQ(DevSetGeometry(dev, {4096, static_cast<uint32_t>(kBytes / 4096)}), ERR_NONE);

  constexpr uint32_t kBlock = 1200000;  // byte 4,915,200,000
  std::vector<uint8_t> data(4096);
  for (size_t i = 0; i < data.size(); ++i) {
    // A varying pattern, so the data cannot be mistaken for the zeros that a hole in a sparse file
    // reads as.
    data[i] = static_cast<uint8_t>(i * 7 + 3);
  }
  ASSERT_EQ(DevWrite(dev, data.data(), kBlock, 1), ERR_NONE);
  EXPECT_EQ(DevFlush(dev), ERR_NONE);
  std::vector<uint8_t> back(4096);
  ASSERT_EQ(DevRead(dev, back.data(), kBlock, 1), ERR_NONE);
  EXPECT_EQ(back, data);
  EXPECT_EQ(DevClose(dev), ERR_NONE);

  // The bytes are where a 64-bit offset puts them.
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> onDisk(4096);
  // Reads past the port through a separate descriptor. If write and read both cut the offset to 32
  // bits, they would agree with each other at byte 620,232,704, and only this check would notice.
  EXPECT_EQ(pread(fd, onDisk.data(), onDisk.size(), static_cast<off_t>(uint64_t{kBlock} * 4096)),
            4096);
  close(fd);
  EXPECT_EQ(onDisk, data);
  EXPECT_EQ(ImageSize(), kBytes);
}

TEST_F(Win32DevImageTest, NothingPassesTheEndOfTheImage) {
  // 2048 units of 512 and 100 bytes over; the remainder belongs to no unit and cannot be reached.
  constexpr uint64_t kBytes = (uint64_t{1} << 20) + 100;
  ASSERT_TRUE(MakeImage(kBytes));
  DevHandle dev = nullptr;
  ASSERT_EQ(DevOpen(u"E:", &dev), ERR_NONE);
  DevGeometry g{};
  ASSERT_EQ(DevGetGeometry(dev, &g), ERR_NONE);
  EXPECT_EQ(g.unitCount, 2048u);
  // Large enough for every transfer below, the largest being one block of 4096.
  std::vector<uint8_t> block(8192, 0x5A);
  EXPECT_EQ(DevWrite(dev, block.data(), 2048, 1), ERR_DEVICE_WRITE);
  EXPECT_EQ(DevWrite(dev, block.data(), 2047, 2), ERR_DEVICE_WRITE);
  EXPECT_EQ(DevRead(dev, block.data(), 2048, 1), ERR_DEVICE_READ);
  EXPECT_EQ(DevSetGeometry(dev, {512, 2049}), ERR_GEOMETRY);
  EXPECT_EQ(DevSetGeometry(dev, {4096, 257}), ERR_GEOMETRY);
  // 256 * 4096 is exactly 1 MiB. From here on block numbers count 4096 bytes, so 255 is the last
  // valid one.
  EXPECT_EQ(DevSetGeometry(dev, {4096, 256}), ERR_NONE);
  EXPECT_EQ(DevWrite(dev, block.data(), 255, 1), ERR_NONE);
  EXPECT_EQ(DevWrite(dev, block.data(), 256, 1), ERR_DEVICE_WRITE);
  EXPECT_EQ(DevClose(dev), ERR_NONE);
  EXPECT_EQ(ImageSize(), kBytes) << "an image never grows";
}

TEST_F(Win32DevImageTest, UnmappedDriveDoesNotOpen) {
  ASSERT_TRUE(MakeImage(1 << 20));
  const std::string table = dir_ + "/drives";
  // Creates an empty table, so the drive is missing from a table that does exist as well as from
  // the environment.
  const int fd = open(table.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  setenv("QUINTARA_DRIVES", table.c_str(), 1);
  unsetenv("QUINTARA_DRIVE_Q");
  // The real streams are captured because the message is expected on standard error, while the
  // port's own console output must stay empty.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  DevHandle dev = nullptr;
  const CoreStatus status = DevOpen(u"Q:", &dev);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, ERR_UNUSABLE);
  EXPECT_EQ(out, "");
  EXPECT_EQ(TestOsOutput(), "");
  EXPECT_EQ(err, "Q: is not mapped (set QUINTARA_DRIVE_Q or add it to the drive table)\n");
  EXPECT_EQ(TestOsAllocBalance(), 0);
  // Must go before TearDown, whose rmdir needs an empty directory.
  unlink(table.c_str());
}

// Runs the probe program on drive, with no keyboard at all: standard input
// at its end and no controlling terminal. Returns its exit status and
// standard output.
std::pair<int, std::string> RunProbe(const char* drive) {
  int out[2];
  if (pipe(out) != 0) {
    return {-1, ""};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A new session has no controlling terminal, so the child cannot fall back to reading keys from
  // the terminal of the test run.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  char program[] = QT_W32DEV_PROBE;
  char name[8] = {};
  // Copies at most 7 characters into a zeroed array, which leaves the terminator in place.
  strncpy(name, drive, sizeof name - 1);
  char* argv[] = {program, name, nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program, &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's copy of the write end must be closed, or the read loop below would never see the
  // end of the pipe.
  close(out[1]);
  std::string text;
  char chunk[256];
  ssize_t n = 0;
  // The pipe is drained before waiting, so a child that prints more than the pipe holds cannot
  // block forever.
  while ((n = read(out[0], chunk, sizeof chunk)) > 0) {
    text.append(chunk, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  // The spawn result is tested first, since without a child there is no process to wait for. A
  // child ended by a signal also gives -1, which no normal exit status can be.
  if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    return {-1, text};
  }
  return {WEXITSTATUS(status), text};
}

TEST_F(Win32DevImageTest, SecondProcessFindsTheVolumeLocked) {
  ASSERT_TRUE(MakeImage(1 << 20));
  DevHandle dev = nullptr;
  ASSERT_EQ(DevOpen(u"E:", &dev), ERR_NONE);
  // The volume stays open in this process meanwhile, so the lock must hold between processes and
  // not just within the port's own records.
  const auto [heldStatus, heldOutput] = RunProbe("E:");
  EXPECT_EQ(heldStatus, 128) << "the prompt is declined at the end of input";
  EXPECT_EQ(heldOutput, kPrompt);
  EXPECT_EQ(DevClose(dev), ERR_NONE);

  // The same program succeeds silently once the volume is closed, which shows that the close
  // released the lock and that the earlier refusal came from it.
  const auto [freeStatus, freeOutput] = RunProbe("E:");
  EXPECT_EQ(freeStatus, 0);
  EXPECT_EQ(freeOutput, "");
}

}  // namespace
