// The sys tool program's own part and its in-process file API: the command
// line (every byte of the usage and of the argument messages, and the fields
// filled), the mount of a drive by its first two characters, the version
// check over volume request 48 (with a seam on the request for the words no
// core of this build reports), and the saving and clearing of the
// transaction mask. The volume is an image file in a temporary folder mapped
// as drive E: through the Win32 stand-in, formatted in process by the
// formatter; output is captured by the test OS port.

#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/vslversion.h"
#include "core/qtcore.h"
#include "core/qtvolume.h"
#include "tests/support/testos.h"
#include "tests/sys/hostfiles.h"
#include "tools/common/qtucmdln.h"
#include "tools/format/qtfmtmain.h"
#include "tools/sys/qtoefile.h"
#include "tools/sys/qtsysmain.h"

namespace {

const std::string kUsage =
    "qntsys2.exe devname -i:bootloaderfile -s:bootsectorfile [options]\n"
    "\n"
    "devname\n"
    "    This required argument is the device to be made bootable and\n"
    "    is in a form specific to the operating system where this utility\n"
    "    is executed.\n"
    "    Drive is specified by a drive letter(e.g. \"D:\")\n"
    "-i:bootloaderfile\n"
    "    This required argument is the path to the binary image file\n"
    "    that the boot sector code will load and execute. This utility\n"
    "    will copy this file to the Quintara device being made bootable.\n"
    "-s:bootsectorfile\n"
    "    This required argument is the path to the boot sector code in\n"
    "    compiled binary form. This code will be copied to the first\n"
    "    sector of the Quintara device being made bootable.\n"
    "-e\n"
    "    This optional argument indicates that the values associated\n"
    "    with the -b, -c, and -d arguments should be written in big\n"
    "    Endian byte order.\n"
    "-b:0x0000\n"
    "    This optional argument specifies the byte offset into the boot\n"
    "    sector code where the 32-bit starting logical block of the boot\n"
    "    image should be stored. The value is determined by the utility.\n"
    "    Most boot sector implementations will make use of this value\n"
    "    in order to read the boot image.\n"
    "-c:0x0000\n"
    "    This optional argument specifies the byte offset into the boot\n"
    "    sector code where the 32-bit length (in logical blocks) of the\n"
    "    boot image should be stored. The value is determined by the\n"
    "    utility. Most boot sector implementations will make use of\n"
    "    this value in order to read the boot image.\n"
    "-d:l:0x00=0x00\n"
    "    This optional argument specifies an arbitrary value that should\n"
    "    be stored in the boot sector code. This argument has 3\n"
    "    components. The byte length of a value, an offset into the\n"
    "    boot sector code where the value should be stored, and the\n"
    "    value. While this argument is optional for this utility, its use\n"
    "    may be required depending on the boot sector code\n"
    "    implementation. With regard to the syntax, l is the data\n"
    "    length in bytes, either 1, 2, or 4. The second component is the\n"
    "    offset into the boot sector. The final value is the actual value to\n"
    "    set at the specified offset and length. Different arguments of\n"
    "    this type may only be specified up to five times on the\n"
    "    command line.\n";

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

class SysProgramTest : public TestOsTest {
 protected:
  void TearDown() override {
    OeUnmount();
    OeSetRequestHook(nullptr);
    unsetenv("QUINTARA_DRIVE_E");
    unsetenv("QUINTARA_DRIVES");
    TestOsTest::TearDown();
  }
  // Maps E: (and no other drive) to an image of bytes in the folder.
  void MapImage(uint64_t bytes) {
    ASSERT_TRUE(folder_.ok());
    ASSERT_TRUE(folder_.MakeSparse("volume.img", bytes));
    ASSERT_TRUE(folder_.Make("drives", ""));
    setenv("QUINTARA_DRIVES", folder_.Path("drives").c_str(), 1);
    setenv("QUINTARA_DRIVE_E", folder_.Path("volume.img").c_str(), 1);
  }
  // A formatted volume of 512-byte blocks on E:.
  void FormatImage() {
    MapImage(uint64_t{2} << 20);
    const Args args({"E:", "-b:512", "-k", "-q"});
    ASSERT_EQ(FormatRun(u"qntfmt.exe", args.count(), args.pointers.data(), nullptr), ERR_NONE)
        << TestOsOutput();
    TestOsClearOutput();
  }
  HostFolder folder_;
};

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
      {"no arguments", {}, ERR_HELP, kUsage, nullptr},
      {"unknown switch", {"E:", "-i:a", "-s:b", "-x"}, ERR_UNKNOWN_CODE,
       "Invalid argument '-x'\n" + kUsage, nullptr},
      {"repeated -i", {"E:", "-i:a", "-i:b", "-s:c"}, ERR_UNKNOWN_CODE,
       "Invalid argument '-i:b'\n" + kUsage, nullptr},
      {"repeated -e", {"E:", "a", "b", "-e", "-E"}, ERR_UNKNOWN_CODE,
       "Invalid argument '-E'\n" + kUsage, nullptr},
      {"sixth -d",
       {"E:", "-i:a", "-s:b", "-d:1:1=1", "-d:1:2=1", "-d:1:3=1", "-d:1:4=1", "-d:1:5=1",
        "-d:1:6=1"},
       ERR_UNKNOWN_CODE, "Invalid argument '-d:1:6=1'\n" + kUsage, nullptr},
      {"256 characters", {"E:", "-s:b", "-i:" + longPath + "x"}, ERR_UNKNOWN_CODE,
       "Invalid argument '-i:" + longPath + "x'\n" + kUsage, nullptr},
      {"255 characters", {"E:", "-s:b", "-i:" + longPath}, ERR_NONE, "",
       [&](const SysToolContext& c) { EXPECT_EQ(Field(c.loaderPath), WidenPath(longPath)); }},
      {"43-character device", {device42 + "E", "a", "b"}, ERR_INVALID_VALUE, kUsage, nullptr},
      {"42-character device", {device42, "a", "b"}, ERR_NONE, "",
       [&](const SysToolContext& c) { EXPECT_EQ(Field(c.device), WidenPath(device42)); }},
      {"fewer than three", {"E:", "-i:a"}, ERR_NULL_ARGUMENT, kUsage, nullptr},
      {"a host path starting with a slash", {"E:", "/tmp/l.bin", "/tmp/b.bin"}, ERR_UNKNOWN_CODE,
       "Invalid argument '/tmp/l.bin'\n" + kUsage, nullptr},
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
  EXPECT_EQ(TestOsOutput(), "other.exe" + kUsage.substr(kUsage.find(' ')));
}

TEST_F(SysProgramTest, MountTakesTheDriveLetterAndColonOnly) {
  FormatImage();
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
  FormatImage();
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
  MapImage(uint64_t{1} << 20);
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
  FormatImage();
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
  OeSetRequestHook(ReportOtherVersion);
  for (const Row& row : rows) {
    gReportedWord = row.word;
    gRequestStatus = row.request;
    EXPECT_EQ(SysCheckVersion(), row.status) << row.name;
  }
  OeSetRequestHook(nullptr);
  EXPECT_EQ(TestOsOutput(), "");
  // Without a volume the request fails.
  ASSERT_EQ(OeUnmount(), ERR_NONE);
  EXPECT_EQ(SysCheckVersion(), ERR_VERSION_QUERY);
}

TEST_F(SysProgramTest, TransactionStateKeepsTheMaskAndClearsIt) {
  FormatImage();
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

}  // namespace
