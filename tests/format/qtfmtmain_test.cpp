// The formatter program's own part: the progress byte stream, the widening
// of its arguments, the allocation failures of its start, and the partition
// type, which is set only after a successful format and whose failure does
// not change the exit status. The device is a scripted drive E: behind the
// block-device port's Win32 calls, holding what is written in memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/qtdisk.h"
#include "tests/support/testos.h"
#include "tools/common/qtw32dev.h"
#include "tools/format/qtfmtmain.h"

namespace {

// One scripted drive.
struct ScriptedDrive {
  // The image starts as zeros, and its size is also the length the drive reports: 512 * 2000 bytes
  // make a drive of 2000 sectors.
  explicit ScriptedDrive(uint64_t bytes) : image(bytes, 0) {}
  std::vector<uint8_t> image;
  // The byte offset of the next write, set by DriveSetFilePointer and moved on by DriveWriteFile.
  // All open handles share it.
  uint64_t position = 0;
  bool lockFails = false;
  bool setPartitionFails = false;
  std::vector<int> partitionTypes;  // every set-partition request
  uint32_t opens = 0;
  // Goes up with each open and down with each close, so it must be 0 again when the program
  // returns. opens only goes up.
  uint32_t handles = 0;
};

// The Win32 calls are plain functions that carry no context, so they find their drive through this
// pointer. It does not own the drive, and it must be set before the first call.
ScriptedDrive* gDrive = nullptr;
int gHandle = 0;  // its handle is this word's address

HANDLE DriveCreateFile(LPCWSTR path, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
  // Only the device path of drive E: opens. Any other path gets the Win32 failure value and is not
  // counted.
  if (std::u16string(path) != u"\\\\.\\E:") {
    return INVALID_HANDLE_VALUE;
  }
  gDrive->opens += 1;
  gDrive->handles += 1;
  return &gHandle;
}

BOOL DriveIoControl(HANDLE, DWORD code, LPVOID in, DWORD, LPVOID out, DWORD, LPDWORD, LPOVERLAPPED) {
  ScriptedDrive& d = *gDrive;
  switch (code) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY: {
      DISK_GEOMETRY g{};
      // Only the sector size is filled in. The number of sectors comes from the partition length
      // reported below: 1024000 / 512 = 2000.
      g.BytesPerSector = 512;
      *static_cast<DISK_GEOMETRY*>(out) = g;
      return TRUE;
    }
    case IOCTL_DISK_GET_PARTITION_INFO: {
      PARTITION_INFORMATION p{};
      p.PartitionLength.QuadPart = static_cast<LONGLONG>(d.image.size());
      *static_cast<PARTITION_INFORMATION*>(out) = p;
      return TRUE;
    }
    case FSCTL_LOCK_VOLUME:
      return d.lockFails ? FALSE : TRUE;
    case IOCTL_DISK_SET_PARTITION_INFO:
      // The type is noted before the outcome is decided, so a request that then fails is still
      // seen by the test.
      d.partitionTypes.push_back(static_cast<const SET_PARTITION_INFORMATION*>(in)->PartitionType);
      return d.setPartitionFails ? FALSE : TRUE;
    default:  // unlock, dismount, verify
      return TRUE;
  }
}

DWORD DriveSetFilePointer(HANDLE, LONG low, LPLONG high, DWORD) {
  // The low half arrives as a signed LONG and is made unsigned before it is joined to the high
  // half; otherwise an offset with bit 31 set would be extended by its sign and spoil the upper 32
  // bits. The high half is read unconditionally, so it must not be null.
  gDrive->position = (uint64_t{static_cast<uint32_t>(*high)} << 32) | static_cast<uint32_t>(low);
  return static_cast<DWORD>(low);
}

BOOL DriveWriteFile(HANDLE, LPCVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED) {
  std::vector<uint8_t>& image = gDrive->image;
  // A write is done whole or not at all. One that ends exactly at the end of the image still fits:
  // 512 bytes at 1023488 fill the last sector of 1024000 bytes. One that goes past it copies
  // nothing and reports 0 bytes.
  const bool written = gDrive->position + size <= image.size();
  if (written) {
    std::memcpy(image.data() + gDrive->position, buffer, size);
  }
  gDrive->position += size;
  *done = written ? size : 0;
  return written ? TRUE : FALSE;
}

BOOL DriveCloseHandle(HANDLE) {
  gDrive->handles -= 1;
  return TRUE;
}

BOOL DriveFlush(HANDLE) { return TRUE; }
int DriveNoKey() { return -1; }

// The entries follow the order of the members in DevWin32Calls. Two of them are null, so a test
// that needs those calls has to supply them first.
constexpr DevWin32Calls kDriveCalls = {
    DriveCreateFile, DriveIoControl, DriveSetFilePointer, nullptr, DriveWriteFile,
    DriveFlush,      DriveCloseHandle, nullptr,           DriveNoKey,
};

class FormatProgramTest : public TestOsTest {
 protected:
  // The drives are local to the test bodies and already gone here, so the scripted calls are taken
  // out and the pointer is dropped before the next test starts.
  void TearDown() override {
    DevSetWin32Calls(nullptr);
    gDrive = nullptr;
    TestOsTest::TearDown();
  }
  // The drive stays with the caller and has to outlive each call of Main that uses it.
  void UseDrive(ScriptedDrive* drive) {
    gDrive = drive;
    DevSetWin32Calls(&kDriveCalls);
  }
  // Puts the program's own name in front, as a real start does, so the first argument given by a
  // test becomes argument 1.
  CoreStatus Main(std::vector<const char*> args) {
    args.insert(args.begin(), "qntfmt");
    return FormatMain(static_cast<int>(args.size()), args.data());
  }
};

struct ProgressStep {
  uint32_t done;
  uint32_t total;
  const char* printed;
};

struct ProgressCase {
  const char* name;
  std::vector<ProgressStep> steps;
};

TEST_F(FormatProgramTest, ProgressByteStream) {
  // The percentage is rounded down: 3 of 200 is still 1%, so nothing is printed. It always takes
  // four characters, hence the four backspaces. Half of 100,000,000 already needs more than 32
  // bits, as 50,000,000 x 100 is 5,000,000,000. After a reset even 0% must be printed, so the
  // state has to tell "nothing shown" from "0% shown".
  const std::vector<ProgressCase> cases = {
      {"first number without backspaces, then redrawn",
       {{0, 0, ""}, {1, 200, "  0%"}, {2, 200, "\b\b\b\b  1%"}, {3, 200, ""}, {4, 200, "\b\b\b\b  2%"},
        {200, 200, "\b\b\b\b100%"}}},
      {"a reset starts without backspaces again", {{0, 0, ""}, {5, 10, " 50%"}, {0, 0, ""}, {5, 10, " 50%"}}},
      {"half of 100,000,000", {{0, 0, ""}, {50000000, 100000000, " 50%"}}},
      {"no overflow near 2^32",
       {{0, 0, ""}, {2147483648u, 4294967295u, " 50%"}, {4294967295u, 4294967295u, "\b\b\b\b100%"}}},
      {"the same number twice prints once", {{0, 0, ""}, {0, 7, "  0%"}, {0, 7, ""}, {1, 7, "\b\b\b\b 14%"}}},
  };
  for (const ProgressCase& c : cases) {
    SCOPED_TRACE(c.name);
    // One state serves all steps of a case, since each step's output depends on what the step
    // before it left on the screen.
    uint32_t state = 0;
    for (const ProgressStep& s : c.steps) {
      TestOsClearOutput();
      FormatProgress(s.done, s.total, &state);
      EXPECT_EQ(TestOsOutput(), s.printed) << s.done << " of " << s.total;
    }
  }
}

TEST_F(FormatProgramTest, ArgumentBytesAreWidenedWithTheirSign) {
  // The test port narrows wide text as UTF-8, so the unit each byte became
  // shows in the refusal: 0x41 -> U+0041, 0x80 -> U+FF80, 0xFF -> U+FFFF.
  struct Case {
    const char* arg;
    const char* shown;
  };
  const Case cases[] = {
      {"-\x41", "-A"},
      {"-\x80", "-\xEF\xBE\x80"},
      {"-\xFF", "-\xEF\xBF\xBF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    TestOsClearOutput();
    EXPECT_EQ(Main({c.arg}), ERR_UNKNOWN_CODE);
    // Searching backwards from position 0 tests only whether the output starts with this line, so
    // more text may follow it.
    EXPECT_EQ(TestOsOutput().rfind(std::string("Invalid argument '") + c.shown + "'\n", 0), 0u)
        << TestOsOutput();
  }
  EXPECT_EQ(TestOsAllocBalance(), 0);
}

TEST_F(FormatProgramTest, NoMemoryForTheArgumentsIs128WithTheMessageAlone) {
  for (const uint32_t n : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(n);
    TestOsClearOutput();
    TestOsFailNth(TestOsOp::kMemAlloc, n);  // the array, then each argument (its own name first)
    EXPECT_EQ(Main({"E:", "-k"}), ERR_UNUSABLE);
    const std::string out = TestOsOutput();
    // The digits in the brackets are not fixed, so the test compares the total length, then the
    // beginning and the end. The equal length also shows that nothing else was printed.
    ASSERT_EQ(out.size(), std::string("Memory allocation failed.  (0x00000000)\r\n").size()) << out;
    EXPECT_EQ(out.rfind("Memory allocation failed.  (0x", 0), 0u);
    EXPECT_EQ(out.substr(out.size() - 3), ")\r\n");
    EXPECT_EQ(TestOsAllocBalance(), 0);
  }
  TestOsClearOutput();
  // The array and the three arguments, with the program name among them, take allocations 1 to 4.
  // From the fifth on the status is the ordinary no-memory one, and nothing is printed.
  TestOsFailNth(TestOsOp::kMemAlloc, 5);  // the options
  EXPECT_EQ(Main({"E:", "-k"}), ERR_NO_MEMORY);
  EXPECT_EQ(TestOsOutput(), "");
  EXPECT_EQ(TestOsAllocBalance(), 0);
}

struct PartitionCase {
  const char* name;
  std::vector<const char*> args;
  uint64_t bytes;
  bool setFails;
  CoreStatus status;
  std::vector<int> types;
};

TEST_F(FormatProgramTest, PartitionTypeSevenOnlyAfterSuccess) {
  // 2000 sectors give 250 blocks at 4096, so that request still fits, while 99 sectors are one
  // short of the smallest volume. Both refusals leave the list of types empty, and the failing set
  // shows that the attempt was made but did not change the status.
  const std::vector<PartitionCase> cases = {
      {"formatted", {"E:", "-k", "-q"}, 512 * 2000, false, ERR_NONE, {7}},
      {"switches first", {"-b:4096", "-q", "E:", "-k"}, 512 * 2000, false, ERR_NONE, {7}},
      {"a failing set still exits 0", {"E:", "-k", "-q"}, 512 * 2000, true, ERR_NONE, {7}},
      {"too small: no set", {"E:", "-k", "-q"}, 512 * 99, false, ERR_GEOMETRY, {}},
      {"refused command line: no set", {"E:", "-x"}, 512 * 2000, false, ERR_UNKNOWN_CODE, {}},
  };
  for (const PartitionCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestOsClearOutput();
    ScriptedDrive drive(c.bytes);
    drive.setPartitionFails = c.setFails;
    UseDrive(&drive);
    EXPECT_EQ(Main(c.args), c.status);
    EXPECT_EQ(drive.partitionTypes, c.types);
    EXPECT_EQ(drive.handles, 0u);
    if (c.status == ERR_NONE) {
      EXPECT_EQ(TestOsOutput(), "");  // -q: nothing at all
      EXPECT_EQ(drive.opens, 2u);     // the format, then the partition type
      EXPECT_EQ(qtLoad32(drive.image.data(), kMasterSignature), kSigMast);
    }
    // Once the program returns, its device must no longer be found by name, just as no handle may
    // stay open.
    EXPECT_EQ(DevFindByName(u"E:"), nullptr);
  }
}

TEST_F(FormatProgramTest, TheLockPromptAppearsAlsoWhenQuiet) {
  ScriptedDrive drive(512 * 2000);
  drive.lockFails = true;
  UseDrive(&drive);
  // The lock fails and no key agrees to the dismount, so the run ends with 128 and no partition
  // type is set. The quiet switch does not hide the prompt, because it is a question that needs an
  // answer.
  EXPECT_EQ(Main({"E:", "-q"}), ERR_UNUSABLE);
  EXPECT_EQ(TestOsOutput(),
            "The volume cannot be locked, likely due to open handles.  Do you want to force a "
            "dismount? (Y/N)\n");
  EXPECT_TRUE(drive.partitionTypes.empty());
}

}  // namespace
