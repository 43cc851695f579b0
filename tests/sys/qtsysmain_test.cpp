// The sys tool program's own part and its in-process file API: the command
// line (every byte of the usage and of the argument messages, and the fields
// filled), the mount of a drive by its first two characters, the version
// check over volume request 48 (with a seam on the request for the words no
// core of this build reports), the saving and clearing of the transaction
// mask, and whole runs from the banner to the result line with the failures
// only a seam reaches (the core calls, the port's Win32 calls, the test OS
// port's allocations). The volume is an image file in a temporary folder
// mapped as drive E: through the Win32 stand-in, formatted in process by the
// formatter; output is captured by the test OS port.

#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/vslassert.h"
#include "common/vslversion.h"
#include "core/qtcore.h"
#include "core/qtvolume.h"
#include "tests/support/testos.h"
#include "tests/sys/hostfiles.h"
#include "tests/sys/sysoutput.h"
#include "tests/sys/sysvolume.h"
#include "tools/common/qtucmdln.h"
#include "tools/common/qtw32dev.h"
#include "tools/format/qtfmtmain.h"
#include "tools/sys/qtoefile.h"
#include "tools/sys/qtsysmain.h"

namespace {


// Narrow arguments widened as the program widens its own.
struct Args {
  explicit Args(const std::vector<std::string>& narrow) {
    for (const std::string& arg : narrow) {
      text.push_back(WidenPath(arg));
    }
    for (const std::u16string& wide : text) {
      pointers.push_back(wide.c_str());
    }
  }
  uint32_t count() const { return static_cast<uint32_t>(pointers.size()); }
  std::vector<std::u16string> text;
  std::vector<const char16_t*> pointers;
};

std::u16string Field(const char16_t* field) { return field; }

class SysProgramTest : public SysVolumeTest {};

struct ParseRow {
  const char* name;
  std::vector<std::string> args;
  CoreStatus status;
  std::string printed;
  std::function<void(const SysToolContext&)> check;  // may be empty
};

TEST_F(SysProgramTest, ParseArgsTable) {
  const std::string longPath(252, 'p');
  const std::string device42(42, 'E');
  const std::vector<ParseRow> rows = {
      {"no arguments", {}, ERR_HELP, kSysUsage, nullptr},
      {"unknown switch", {"E:", "-i:a", "-s:b", "-x"}, ERR_UNKNOWN_CODE,
       "Invalid argument '-x'\n" + kSysUsage, nullptr},
      {"repeated -i", {"E:", "-i:a", "-i:b", "-s:c"}, ERR_UNKNOWN_CODE,
       "Invalid argument '-i:b'\n" + kSysUsage, nullptr},
      {"repeated -e", {"E:", "a", "b", "-e", "-E"}, ERR_UNKNOWN_CODE,
       "Invalid argument '-E'\n" + kSysUsage, nullptr},
      {"sixth -d",
       {"E:", "-i:a", "-s:b", "-d:1:1=1", "-d:1:2=1", "-d:1:3=1", "-d:1:4=1", "-d:1:5=1",
        "-d:1:6=1"},
       ERR_UNKNOWN_CODE, "Invalid argument '-d:1:6=1'\n" + kSysUsage, nullptr},
      {"256 characters", {"E:", "-s:b", "-i:" + longPath + "x"}, ERR_UNKNOWN_CODE,
       "Invalid argument '-i:" + longPath + "x'\n" + kSysUsage, nullptr},
      {"255 characters", {"E:", "-s:b", "-i:" + longPath}, ERR_NONE, "",
       [&](const SysToolContext& c) { EXPECT_EQ(Field(c.loaderPath), WidenPath(longPath)); }},
      {"43-character device", {device42 + "E", "a", "b"}, ERR_INVALID_VALUE, kSysUsage, nullptr},
      {"42-character device", {device42, "a", "b"}, ERR_NONE, "",
       [&](const SysToolContext& c) { EXPECT_EQ(Field(c.device), WidenPath(device42)); }},
      {"fewer than three", {"E:", "-i:a"}, ERR_NULL_ARGUMENT, kSysUsage, nullptr},
      {"a host path starting with a slash", {"E:", "/tmp/l.bin", "/tmp/b.bin"}, ERR_UNKNOWN_CODE,
       "Invalid argument '/tmp/l.bin'\n" + kSysUsage, nullptr},
      {"positional", {"E:", "ldr.bin", "bs.bin"}, ERR_NONE, "",
       [](const SysToolContext& c) {
         EXPECT_EQ(Field(c.device), u"E:");
         EXPECT_EQ(Field(c.loaderPath), u"ldr.bin");
         EXPECT_EQ(Field(c.sectorPath), u"bs.bin");
         EXPECT_EQ(c.bigEndian, 0u);
         EXPECT_EQ(c.bOffset, 0u);
       }},
      {"fourth and fifth positional fill -e and -a", {"E:", "a", "b", "yes", "0x40"}, ERR_NONE, "",
       [](const SysToolContext& c) {
         EXPECT_EQ(c.bigEndian, 1u);
         EXPECT_EQ(c.aOffset, 0x40u);
       }},
      {"every switch",
       {"E:xyz", "-i:C:\\boot\\ldr.bin", "/s:bs.bin", "-e", "-a:8", "-B:0x1C", "-c32",
        "-d:2:0x1FE=0xAA55", "-D:1:0x10=7"},
       ERR_NONE, "",
       [](const SysToolContext& c) {
         EXPECT_EQ(Field(c.device), u"E:xyz");
         EXPECT_EQ(Field(c.loaderPath), u"C:\\boot\\ldr.bin");
         EXPECT_EQ(Field(c.sectorPath), u"bs.bin");
         EXPECT_EQ(c.bigEndian, 1u);
         EXPECT_EQ(c.aOffset, 8u);
         EXPECT_EQ(c.bOffset, 0x1Cu);
         EXPECT_EQ(c.cOffset, 32u);
         EXPECT_EQ(c.patches[0].length, 2u);
         EXPECT_EQ(c.patches[0].offset, 0x1FEu);
         EXPECT_EQ(c.patches[0].value, 0xAA55u);
         EXPECT_EQ(c.patches[1].length, 1u);
         EXPECT_EQ(c.patches[1].offset, 0x10u);
         EXPECT_EQ(c.patches[1].value, 7u);
         EXPECT_EQ(c.patches[2].length, 0u);
         EXPECT_EQ(c.aValue, 0u);
         EXPECT_EQ(c.bValue, 0u);
         EXPECT_EQ(c.cValue, 0u);
       }},
      {"any three switches leave the device empty", {"-e", "-b:1", "-c:2"}, ERR_NONE, "",
       [](const SysToolContext& c) {
         EXPECT_EQ(Field(c.device), u"");
         EXPECT_EQ(Field(c.loaderPath), u"");
         EXPECT_EQ(c.bOffset, 1u);
         EXPECT_EQ(c.cOffset, 2u);
       }},
  };
  for (const ParseRow& row : rows) {
    TestOsClearOutput();
    SysToolContext context{};
    const Args args(row.args);
    EXPECT_EQ(SysParseArgs(&context, kSysProgramName, args.count(), args.pointers.data()), row.status)
        << row.name;
    EXPECT_EQ(TestOsOutput(), row.printed) << row.name;
    if (row.check) {
      row.check(context);
    }
  }
}

TEST_F(SysProgramTest, UsageNamesTheProgram) {
  SysPrintUsage(u"other.exe");
  EXPECT_EQ(TestOsOutput(), "other.exe" + kSysUsage.substr(kSysUsage.find(' ')));
}

TEST_F(SysProgramTest, MountTakesTheDriveLetterAndColonOnly) {
  ASSERT_NO_FATAL_FAILURE(FormatImage());
  EXPECT_EQ(OeMount(u"E:xyz"), ERR_NONE);
  EXPECT_EQ(OeLastResult(), ERR_NONE);
  EXPECT_EQ(qtOpenVolumeCount(), 1u);
  EXPECT_EQ(OeTransact(), ERR_NONE);
  // A second mount lets the first volume go before it opens the drive again.
  EXPECT_EQ(OeMount(u"e:"), ERR_NONE);
  EXPECT_EQ(qtOpenVolumeCount(), 1u);
  EXPECT_EQ(OeUnmount(), ERR_NONE);
  EXPECT_EQ(qtOpenVolumeCount(), 0u);
  EXPECT_EQ(OeUnmount(), ERR_NONE);
  EXPECT_EQ(OeTransact(), ERR_BAD_VOLUME);
}

TEST_F(SysProgramTest, MountFailuresLeaveNoVolume) {
  ASSERT_NO_FATAL_FAILURE(FormatImage());
  struct Row {
    const char* name;
    const char16_t* device;
  };
  const Row rows[] = {
      {"unmapped drive", u"Q:"}, {"one character", u"E"}, {"empty", u""},
      {"null", nullptr},         {"not a drive", u"EE"},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(OeMount(u"E:"), ERR_NONE) << row.name;
    const CoreStatus status = OeMount(row.device);
    EXPECT_NE(status, ERR_NONE) << row.name;
    EXPECT_EQ(OeLastResult(), status) << row.name;
    EXPECT_EQ(qtOpenVolumeCount(), 0u) << row.name;
    EXPECT_EQ(OeTransact(), ERR_BAD_VOLUME) << row.name;
    EXPECT_EQ(OeInit(1), ERR_NONE) << row.name;
    EXPECT_EQ(OeLastResult(), ERR_NONE) << row.name;
  }
}

TEST_F(SysProgramTest, MountOfUnformattedImageFails) {
  ASSERT_NO_FATAL_FAILURE(MapImage(uint64_t{1} << 20));
  EXPECT_EQ(OeMount(u"E:"), ERR_BAD_MASTER);
  EXPECT_EQ(qtOpenVolumeCount(), 0u);
}

// What the request hook makes of the version request: the word it puts in
// the record the core filled, and the status it answers (the core's when 0).
uint32_t gReportedWord = 0;
CoreStatus gRequestStatus = ERR_NONE;

CoreStatus ReportOtherVersion(VolumeObject* vol, uint32_t code, void* record) {
  const CoreStatus status = qtVolumeRequest(vol, code, record);
  if (code == VOLREQ_VERSION && status == ERR_NONE) {
    static_cast<VersionRecord*>(record)->productVersion = gReportedWord;
  }
  return code == VOLREQ_VERSION && gRequestStatus != ERR_NONE ? gRequestStatus : status;
}

TEST_F(SysProgramTest, VersionCheck) {
  ASSERT_NO_FATAL_FAILURE(FormatImage());
  ASSERT_EQ(OeMount(u"E:"), ERR_NONE);
  TestOsClearOutput();  // the banner of the process's first volume
  EXPECT_EQ(SysCheckVersion(), ERR_NONE);
  struct Row {
    const char* name;
    uint32_t word;
    CoreStatus request;
    CoreStatus status;
  };
  const Row rows[] = {
      {"this tool's word", PRODUCT_VERSION_WORD, ERR_NONE, ERR_NONE},
      {"another word", PRODUCT_VERSION_WORD + 0x00010000, ERR_NONE, ERR_VERSION_MISMATCH},
      {"word 0", 0, ERR_NONE, ERR_VERSION_QUERY},
      {"request failed", PRODUCT_VERSION_WORD, ERR_UNKNOWN_CODE, ERR_VERSION_QUERY},
  };
  const OeCoreCalls otherVersion = {nullptr, ReportOtherVersion, nullptr, nullptr, nullptr};
  OeSetCoreCalls(&otherVersion);
  for (const Row& row : rows) {
    gReportedWord = row.word;
    gRequestStatus = row.request;
    EXPECT_EQ(SysCheckVersion(), row.status) << row.name;
  }
  OeSetCoreCalls(nullptr);
  EXPECT_EQ(TestOsOutput(), "");
  // Without a volume the request fails.
  ASSERT_EQ(OeUnmount(), ERR_NONE);
  EXPECT_EQ(SysCheckVersion(), ERR_VERSION_QUERY);
}

TEST_F(SysProgramTest, TransactionStateKeepsTheMaskAndClearsIt) {
  ASSERT_NO_FATAL_FAILURE(FormatImage());
  ASSERT_EQ(OeMount(u"E:"), ERR_NONE);
  TestOsClearOutput();  // the banner of the process's first volume
  ASSERT_EQ(OeSetTransactionMask(0x1234), ERR_NONE);
  uint32_t saved = 0;
  EXPECT_EQ(SysTransactionState(&saved), ERR_NONE);
  EXPECT_EQ(saved, 0x1234u);
  uint32_t now = 7;
  EXPECT_EQ(OeGetTransactionMask(&now), ERR_NONE);
  EXPECT_EQ(now, 0u);
  EXPECT_EQ(OeSetTransactionMask(saved), ERR_NONE);
  EXPECT_EQ(OeGetTransactionMask(&now), ERR_NONE);
  EXPECT_EQ(now, 0x1234u);
  EXPECT_EQ(TestOsOutput(), "");

  ASSERT_EQ(OeUnmount(), ERR_NONE);
  saved = 99;
  EXPECT_EQ(SysTransactionState(&saved), ERR_BAD_VOLUME);
  EXPECT_EQ(saved, 99u);
  EXPECT_EQ(TestOsOutput(), "Error getting current Transaction state.\n");
}

// Whole runs in process. The volume's banner is printed once per process,
// before the first row; each row then gets a fresh volume with a 100-byte
// loader and a 512-byte boot-sector file, and runs
//   qntsys2 E: -i:<loader> -s:<bootcode> -b:0x1C -c:0x20
// with one call made to fail. Afterwards the volume shows either the new
// loader committed with the new block 0, or the committed state and block 0
// it had before.
class SysRunTest : public SysProgramTest {
 protected:
  void SetUp() override {
    SysProgramTest::SetUp();
    VslSignOn();
    title_ = "Quintara File System Sys Tool\n" + TestOsOutput();
    TestOsClearOutput();
    ASSERT_TRUE(folder_.Make("ldr.bin", PatternBytes(100, 3)));
    ASSERT_TRUE(folder_.Make("bs.bin", PatternBytes(512, 1)));
  }
  // A fresh volume, its state noted; the banner of the process's first open
  // is printed and cleared.
  void Fresh() {
    ASSERT_NO_FATAL_FAILURE(FormatImage());
    SysVolumeView view;
    ASSERT_TRUE(view.ok());
    sequence_ = view.sequence();
    block0_ = view.Blocks(0, 1);
    TestOsClearOutput();
  }
  CoreStatus Run() {
    const std::string loader = "-i:" + folder_.Path("ldr.bin");
    const std::string sector = "-s:" + folder_.Path("bs.bin");
    const Args args({"E:", loader, sector, "-b:0x1C", "-c:0x20"});
    return SysRun(kSysProgramName, args.count(), args.pointers.data());
  }
  // What a run prints before its closing steps when all went well: the
  // padding lines and the location of the loader the volume now holds.
  std::string Installed() {
    SysVolumeView view;
    const SysVolumeFile file = view.File(u"ldr.bin");
    EXPECT_EQ(file.status, ERR_NONE);
    EXPECT_FALSE(file.dataBlocks.empty());
    if (file.dataBlocks.empty()) {
      return "";
    }
    char b[80];
    char c[80];
    snprintf(b, sizeof b, "Updated dword in boot sector at offset 0x1C with 0x%08X\n", file.dataBlocks[0]);
    snprintf(c, sizeof c, "Updated dword in boot sector at offset 0x20 with 0x%08X\n",
             static_cast<unsigned>(file.dataBlocks.size()));
    EXPECT_NE(view.Blocks(0, 1), block0_) << "block 0 is the new one";
    return "The boot loader file was too small, so Qntsys expanded it to 512 bytes,\n"
           "padding it with 412 zeroes.\n" +
           std::string(b) + c;
  }
  void ExpectAsBefore(const std::string& trace) {
    SysVolumeView view;
    ASSERT_TRUE(view.ok()) << trace;
    EXPECT_EQ(view.sequence(), sequence_) << trace;
    EXPECT_TRUE(view.Blocks(0, 1) == block0_) << trace;
    EXPECT_EQ(view.File(u"ldr.bin").status, ERR_NOT_FOUND) << trace;
  }
  std::string title_;
  uint32_t sequence_ = 0;
  std::string block0_;
};


TEST_F(SysRunTest, ASuccessfulRun) {
  ASSERT_NO_FATAL_FAILURE(Fresh());
  EXPECT_EQ(Run(), ERR_NONE);
  const std::string out = TestOsOutput();
  EXPECT_EQ(out, title_ + Installed() + kSysDone);
  EXPECT_EQ(qtOpenVolumeCount(), 0u) << "unmounted and closed";
}

TEST_F(SysRunTest, NoMemoryForTheRunRecordOrTheArguments) {
  ASSERT_NO_FATAL_FAILURE(Fresh());
  TestOsFailNth(TestOsOp::kMemAlloc, 1);
  EXPECT_EQ(Run(), ERR_NO_MEMORY);
  EXPECT_EQ(TestOsOutput(), title_ + kSysFailed);

  TestOsClearOutput();
  const char* argv[] = {"qntsys2", "E:", "-i:a", "-s:b"};
  const int64_t balance = TestOsAllocBalance();
  TestOsFailNth(TestOsOp::kMemAlloc, 2);
  EXPECT_EQ(SysMain(4, argv), ERR_UNUSABLE);
  const std::string out = TestOsOutput();
  EXPECT_EQ(out.rfind("Memory allocation failed.  (0x", 0), 0u) << out;
  EXPECT_EQ(out.size(), std::string("Memory allocation failed.  (0x00000000)\r\n").size()) << out;
  EXPECT_EQ(TestOsAllocBalance(), balance) << "nothing stays allocated";
  ASSERT_NO_FATAL_FAILURE(ExpectAsBefore("no memory"));
}

// The answers of the core calls put in place: the n-th call of a kind fails
// with the status given, or the version word differs.
struct RunFault {
  uint32_t transact = 0;  // which transaction point fails (1 = the first)
  uint32_t setMask = 0;   // which mask setting fails
  bool getMask = false;
  uint32_t requestCode = 0;  // a request that fails
  uint32_t versionWord = 0;  // nonzero: the version request reports it
  CoreStatus status = ERR_LOCK;
};
RunFault gFault;
uint32_t gTransacts = 0;
uint32_t gMaskSets = 0;

CoreStatus FaultTransact(VolumeObject* vol) {
  return ++gTransacts == gFault.transact ? gFault.status : qtTransact(vol);
}
CoreStatus FaultGetMask(const VolumeObject* vol, uint32_t* mask) {
  return gFault.getMask ? gFault.status : qtGetTransactionMask(vol, mask);
}
CoreStatus FaultSetMask(VolumeObject* vol, uint32_t mask) {
  return ++gMaskSets == gFault.setMask ? gFault.status : qtSetTransactionMask(vol, mask);
}
CoreStatus FaultRequest(VolumeObject* vol, uint32_t code, void* record) {
  if (code == gFault.requestCode) {
    return gFault.status;
  }
  const CoreStatus status = qtVolumeRequest(vol, code, record);
  if (code == VOLREQ_VERSION && gFault.versionWord != 0) {
    static_cast<VersionRecord*>(record)->productVersion = gFault.versionWord;
  }
  return status;
}

TEST_F(SysRunTest, FailuresOnlyTheCoreCallsReach) {
  enum class After { kAsBefore, kInstalled };
  struct Row {
    const char* name;
    RunFault fault;
    CoreStatus status;
    std::string printed;  // between the title and the closing lines
    After after;
    bool installedLines;  // the lines of a successful install come first
  };
  const std::string version = "Not a Quintara volume or incompatible Quintara version\n";
  const std::string transaction = "Error performing a transaction point\n";
  const std::vector<Row> rows = {
      {"another version", {.versionWord = PRODUCT_VERSION_WORD + 1}, ERR_VERSION_MISMATCH, version,
       After::kAsBefore, false},
      {"the version request", {.requestCode = VOLREQ_VERSION}, ERR_VERSION_QUERY, version, After::kAsBefore, false},
      {"reading the mask", {.getMask = true}, ERR_LOCK, "Error getting current Transaction state.\n",
       After::kAsBefore, false},
      {"clearing the mask", {.setMask = 1}, ERR_LOCK, "Error setting clear Transaction state.\n",
       After::kAsBefore, false},
      {"restoring the mask", {.setMask = 2}, ERR_NONE, "Error setting previous Transaction state.\n",
       After::kInstalled, true},
      {"the first transaction point", {.transact = 1}, ERR_ACCESS, transaction, After::kAsBefore, false},
      {"the commit before block 0", {.transact = 2}, ERR_ACCESS, transaction, After::kAsBefore, true},
      {"the closing transaction point", {.transact = 3}, ERR_ACCESS, transaction, After::kInstalled, true},
      {"reading block 0", {.requestCode = VOLREQ_READ_BLOCKS}, ERR_DEVICE_READ, "Error reading boot sector\n",
       After::kAsBefore, true},
  };
  for (const Row& row : rows) {
    ASSERT_NO_FATAL_FAILURE(Fresh()) << row.name;
    gFault = row.fault;
    gTransacts = 0;
    gMaskSets = 0;
    const OeCoreCalls calls = {nullptr, FaultRequest, FaultTransact, FaultGetMask, FaultSetMask};
    OeSetCoreCalls(&calls);
    EXPECT_EQ(Run(), row.status) << row.name;
    OeSetCoreCalls(nullptr);
    const std::string out = TestOsOutput();
    EXPECT_EQ(qtOpenVolumeCount(), 0u) << row.name;
    if (row.after == After::kAsBefore) {
      ASSERT_NO_FATAL_FAILURE(ExpectAsBefore(row.name));
      // The padding and location lines come before a failure after the
      // install, so they are part of what the row prints.
      const std::string head = row.installedLines
                                   ? "The boot loader file was too small, so Qntsys expanded it to 512 bytes,\n"
                                     "padding it with 412 zeroes.\n"
                                   : "";
      if (row.installedLines) {
        EXPECT_EQ(out.rfind(title_ + head, 0), 0u) << row.name << out;
        const std::string end = row.printed + kSysFailed;
        EXPECT_EQ(out.substr(out.size() - std::min(out.size(), end.size())), end) << row.name;
      } else {
        EXPECT_EQ(out, title_ + row.printed + kSysFailed) << row.name;
      }
      continue;
    }
    const std::string installed = Installed();
    const std::string tail = row.status == ERR_NONE ? kSysDone : kSysFailed;
    EXPECT_EQ(out, title_ + installed + row.printed + tail) << row.name;
  }
}

// Block 0's write and the device under the tool: a failure of the port's
// Win32 calls. A volume whose close failed stays held (its device open and
// locked) so that a later close could still save it; the test closes it
// with the real calls.
bool gBlock0Written = false;
bool gFailFlushes = false;        // every flush fails
bool gFailFlushesAfter0 = false;  // every flush after block 0's write fails

// Whether the next transfer on file starts at block 0.
bool AtBlock0(HANDLE file) {
  LONG high = 0;
  return SetFilePointer(file, 0, &high, FILE_CURRENT) == 0 && high == 0;
}
BOOL WatchWrite(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped) {
  if (AtBlock0(file)) {
    gBlock0Written = true;
  }
  return WriteFile(file, buffer, size, done, overlapped);
}
BOOL FailingFlush(HANDLE file) {
  if (gFailFlushes || (gFailFlushesAfter0 && gBlock0Written)) {
    SetLastError(ERROR_WRITE_FAULT);
    return FALSE;
  }
  return FlushFileBuffers(file);
}

class SysRunDeviceTest : public SysRunTest {
 protected:
  void RunWithFailingFlush(bool always, bool afterBlock0) {
    gBlock0Written = false;
    gFailFlushes = always;
    gFailFlushesAfter0 = afterBlock0;
    DevWin32Calls calls{};
    calls.writeFile = WatchWrite;
    calls.flushFileBuffers = FailingFlush;
    DevSetWin32Calls(&calls);
    status_ = Run();
    gFailFlushes = false;
    gFailFlushesAfter0 = false;
    heldAfterRun_ = qtOpenVolumeCount();
    EXPECT_NE(DevFindByName(u"E:"), nullptr) << "the failed close keeps the device";
    DevSetWin32Calls(nullptr);
    EXPECT_EQ(OeUnmount(), ERR_NONE);
    EXPECT_EQ(DevFindByName(u"E:"), nullptr);
    EXPECT_EQ(qtOpenVolumeCount(), 0u);
  }
  uint32_t heldAfterRun_ = 0;
  CoreStatus status_ = ERR_NONE;
};

TEST_F(SysRunDeviceTest, TheCommitFails) {
  ASSERT_NO_FATAL_FAILURE(Fresh());
  RunWithFailingFlush(true, false);
  EXPECT_EQ(status_, ERR_ACCESS);
  const std::string out = TestOsOutput();
  const std::string end = std::string("Error performing a transaction point\n") + kSysFailed;
  EXPECT_EQ(out.substr(out.size() - end.size()), end) << out;
  EXPECT_FALSE(gBlock0Written) << "block 0 is never written after a failed commit";
  EXPECT_EQ(heldAfterRun_, 1u) << "its close failed too";
  ASSERT_NO_FATAL_FAILURE(ExpectAsBefore("a failed commit"));
}

TEST_F(SysRunDeviceTest, TheCloseFailsAfterASuccessfulRun) {
  ASSERT_NO_FATAL_FAILURE(Fresh());
  RunWithFailingFlush(false, true);
  EXPECT_EQ(status_, ERR_DEVICE_WRITE);
  EXPECT_TRUE(gBlock0Written);
  EXPECT_EQ(heldAfterRun_, 1u);
  const std::string out = TestOsOutput();
  EXPECT_EQ(out, title_ + Installed() + "Error writing boot sector\n" + kSysFailed);
}

// Block 0 read or written through the port's Win32 calls, failing at the
// device: every read of block 0 after the mount's own, or every write of it.
uint32_t gBlock0Reads = 0;
bool gFailBlock0Reads = false;
bool gFailBlock0Writes = false;

BOOL FailingBlock0Read(HANDLE file, LPVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped) {
  if (AtBlock0(file) && ++gBlock0Reads > 1 && gFailBlock0Reads) {
    SetLastError(ERROR_READ_FAULT);
    return FALSE;
  }
  return ReadFile(file, buffer, size, done, overlapped);
}
BOOL FailingBlock0Write(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped) {
  if (AtBlock0(file) && gFailBlock0Writes) {
    SetLastError(ERROR_WRITE_FAULT);
    return FALSE;
  }
  return WriteFile(file, buffer, size, done, overlapped);
}

TEST_F(SysRunDeviceTest, Block0FailsAtTheDevice) {
  struct Row {
    const char* name;
    bool failReads;
    CoreStatus status;
    const char* line;
    CoreStatus loader;  // the loader's lookup afterwards
  };
  const Row rows[] = {
      {"the read", true, ERR_DEVICE_READ, "Error reading boot sector\n", ERR_NOT_FOUND},
      {"the write", false, ERR_DEVICE_WRITE, "Error writing boot sector\n", ERR_NONE},
  };
  for (const Row& row : rows) {
    ASSERT_NO_FATAL_FAILURE(Fresh()) << row.name;
    gBlock0Reads = 0;
    gFailBlock0Reads = row.failReads;
    gFailBlock0Writes = !row.failReads;
    DevWin32Calls calls{};
    calls.readFile = FailingBlock0Read;
    calls.writeFile = FailingBlock0Write;
    DevSetWin32Calls(&calls);
    EXPECT_EQ(Run(), row.status) << row.name;
    DevSetWin32Calls(nullptr);
    gFailBlock0Reads = false;
    gFailBlock0Writes = false;
    EXPECT_GE(gBlock0Reads, 2u) << row.name << ": the mount's read and the tool's";
    const std::string out = TestOsOutput();
    const std::string end = std::string(row.line) + kSysFailed;
    EXPECT_EQ(out.substr(out.size() - std::min(out.size(), end.size())), end) << row.name << out;
    EXPECT_EQ(qtOpenVolumeCount(), 0u) << row.name << ": unmounted and closed";
    // A failed read comes before the commit: nothing changed. A failed
    // write comes after it: the loader is committed, block 0 as it was.
    SysVolumeView view;
    ASSERT_TRUE(view.ok()) << row.name;
    EXPECT_EQ(view.File(u"ldr.bin").status, row.loader) << row.name;
    EXPECT_TRUE(view.Blocks(0, 1) == block0_) << row.name;
  }
}

TEST_F(SysRunTest, Block0CannotBeWritten) {
  ASSERT_NO_FATAL_FAILURE(Fresh());
  gFault = RunFault{.requestCode = VOLREQ_WRITE_BLOCKS, .status = ERR_DEVICE_WRITE};
  const OeCoreCalls calls = {nullptr, FaultRequest, nullptr, nullptr, nullptr};
  OeSetCoreCalls(&calls);
  EXPECT_EQ(Run(), ERR_DEVICE_WRITE);
  OeSetCoreCalls(nullptr);
  const std::string out = TestOsOutput();
  const std::string end = std::string("Error writing boot sector\n") + kSysFailed;
  EXPECT_EQ(out.substr(out.size() - end.size()), end) << out;
  // The loader was committed first: it is there, block 0 is as it was.
  SysVolumeView view;
  EXPECT_EQ(view.File(u"ldr.bin").status, ERR_NONE);
  EXPECT_TRUE(view.Blocks(0, 1) == block0_);
}

}  // namespace
