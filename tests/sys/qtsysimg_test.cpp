// The boot loader installed as a contiguous file of the volume's root: the
// name it gets, the file by the loader's size (its bytes, its run, the
// values recorded for the boot sector, the padding lines), a second
// installation over the first, each refusal with its line and status and
// nothing committed, and the copy's buffer and bounded reads. The volume is
// an image file mapped as E:, formatted in process; the core calls and the
// test OS port's allocations fail where a refusal cannot be reached
// otherwise.

#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/qtcore.h"
#include "tests/sys/sysvolume.h"
#include "tools/sys/qtoefile.h"
#include "tools/sys/qtsysimg.h"

namespace {

TEST(SysDestinationName, AfterTheLastSeparatorElseTheLastColon) {
  struct Row {
    const char16_t* path;
    const char16_t* name;
  };
  const Row rows[] = {
      {u"D:\\boot\\ldr.bin", u"ldr.bin"}, {u"a/b/ldr.bin", u"ldr.bin"},
      {u"D:ldr.bin", u"ldr.bin"},         {u"ldr.bin", u"ldr.bin"},
      {u"C:\\boot/ldr.bin", u"ldr.bin"},  {u"a/b\\ldr.bin", u"ldr.bin"},
      {u"a\\b:c", u"b:c"},                {u"dir/", u""},
      {u"D:", u""},                       {u"", u""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(std::u16string(SysDestinationName(row.path)), row.name)
        << std::string(row.path, row.path + std::char_traits<char16_t>::length(row.path));
  }
}

class BootImageTest : public SysVolumeTest {
 protected:
  // Installs the folder's file name as the loader on the mounted volume.
  CoreStatus Install(const std::string& name) {
    TestOsClearOutput();
    const std::u16string path = HostPath(name);
    return SysInstallBootImage(&context_, path.c_str());
  }
  // Commits, unmounts, and checks what the volume holds as ldr.bin against
  // the host bytes (test assertions).
  void ExpectInstalled(const std::string& host, uint32_t blockSize, const std::string& trace) {
    ASSERT_EQ(OeTransact(), ERR_NONE) << trace;
    ASSERT_EQ(OeUnmount(), ERR_NONE) << trace;
    SysVolumeView view;
    ASSERT_TRUE(view.ok()) << trace;
    const SysVolumeFile file = view.File(u"ldr.bin");
    ASSERT_EQ(file.status, ERR_NONE) << trace;
    const std::string bytes = SysInstalledBytes(host, blockSize);
    EXPECT_TRUE(file.bytes == bytes) << trace << ": the loader, then zeros";
    EXPECT_EQ(file.inodeBlock, context_.aValue) << trace;
    const uint32_t count = static_cast<uint32_t>((bytes.size() + blockSize - 1) / blockSize);
    EXPECT_EQ(context_.cValue, count) << trace;
    std::vector<uint32_t> run;
    for (uint32_t i = 0; i < count; ++i) {
      run.push_back(context_.bValue + i);
    }
    EXPECT_EQ(file.dataBlocks, run) << trace << ": one run, in file order";
    std::string raw = view.Blocks(context_.bValue, count);
    EXPECT_TRUE(raw.substr(0, bytes.size()) == bytes) << trace << ": the run holds the bytes";
  }
  SysToolContext context_{};
};

std::string PaddingLines(uint32_t blockSize, uint32_t size) {
  return "The boot loader file was too small, so Qntsys expanded it to " + std::to_string(blockSize) +
         " bytes,\npadding it with " + std::to_string(blockSize - size) + " zeroes.\n";
}

TEST_F(BootImageTest, TheFileByTheLoadersSize) {
  struct Row {
    uint32_t blockSize;
    uint32_t size;
  };
  const Row rows[] = {{4096, 0},    {4096, 100},  {4096, 4096}, {4096, 12289},
                      {512, 0},     {512, 100},   {512, 512},   {512, 3 * 512 + 1}};
  for (const Row& row : rows) {
    const std::string trace = std::to_string(row.size) + " bytes at B = " + std::to_string(row.blockSize);
    ASSERT_NO_FATAL_FAILURE(FormatImage(row.blockSize, uint64_t{8} << 20)) << trace;
    const std::string host = PatternBytes(row.size, 5);
    ASSERT_TRUE(folder_.Make("ldr.bin", host));
    ASSERT_EQ(OeMount(u"E:"), ERR_NONE) << trace;
    context_ = SysToolContext{};
    EXPECT_EQ(Install("ldr.bin"), ERR_NONE) << trace << TestOsOutput();
    EXPECT_EQ(TestOsOutput(), row.size < row.blockSize ? PaddingLines(row.blockSize, row.size) : "")
        << trace;
    ASSERT_NO_FATAL_FAILURE(ExpectInstalled(host, row.blockSize, trace));
  }
}

// Over an earlier loader: the file keeps its name and inode but gets a new
// run, and once that is committed the old run is free again.
TEST_F(BootImageTest, ASecondLoaderGetsANewRunAndFreesTheOld) {
  ASSERT_NO_FATAL_FAILURE(FormatImage(512));
  const std::string first = PatternBytes(1500, 1);
  const std::string second = PatternBytes(1400, 9);
  ASSERT_EQ(mkdir(folder_.Path("one").c_str(), 0755), 0);
  ASSERT_TRUE(folder_.Make("one/ldr.bin", first));
  ASSERT_TRUE(folder_.Make("ldr.bin", second));
  ASSERT_EQ(OeMount(u"E:"), ERR_NONE);
  ASSERT_EQ(Install("one/ldr.bin"), ERR_NONE) << TestOsOutput();
  ASSERT_NO_FATAL_FAILURE(ExpectInstalled(first, 512, "first"));
  const SysToolContext before = context_;
  uint32_t freeBefore = 0;
  {
    SysVolumeView view;
    freeBefore = view.freeBlocks();
  }
  ASSERT_EQ(OeMount(u"E:"), ERR_NONE);
  ASSERT_EQ(Install("ldr.bin"), ERR_NONE) << TestOsOutput();
  EXPECT_TRUE(context_.bValue >= before.bValue + before.cValue ||
              context_.bValue + context_.cValue <= before.bValue)
      << "the old run stays in the committed state until the commit";
  ASSERT_NO_FATAL_FAILURE(ExpectInstalled(second, 512, "second"));
  SysVolumeView view;
  EXPECT_EQ(view.freeBlocks(), freeBefore) << "the old run is free again";
}

// What the volume must still show after a refusal: no loader file committed,
// the same committed state, block 0 as it was.
struct Untouched {
  uint32_t sequence = 0;
  std::string block0;
};

class BootImageRefusalTest : public BootImageTest {
 protected:
  void SetUp() override {
    BootImageTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(FormatImage(512));
    SysVolumeView view;
    ASSERT_TRUE(view.ok());
    before_ = {view.sequence(), view.Blocks(0, 1)};
  }
  void ExpectNothingCommitted(const std::string& trace, CoreStatus loader = ERR_NOT_FOUND) {
    ASSERT_EQ(OeUnmount(), ERR_NONE) << trace;
    SysVolumeView view;
    ASSERT_TRUE(view.ok()) << trace;
    EXPECT_EQ(view.sequence(), before_.sequence) << trace;
    EXPECT_TRUE(view.Blocks(0, 1) == before_.block0) << trace;
    EXPECT_EQ(view.File(u"ldr.bin").status, loader) << trace;
  }
  Untouched before_;
};

// The seams' answers: the n-th call of the hooked request code fails.
uint32_t gFailCode = 0;
CoreStatus FailOneCode(VolumeObject* vol, uint32_t code, void* record) {
  return code == gFailCode ? ERR_DEVICE_READ : qtVolumeRequest(vol, code, record);
}
CoreStatus FailTransact(VolumeObject*) { return ERR_LOCK; }
CoreStatus FailStats(VolumeObject*, VolumeStats*) { return ERR_LOCK; }

TEST_F(BootImageRefusalTest, EachRefusalWithItsLine) {
  ASSERT_TRUE(folder_.Make("ldr.bin", PatternBytes(700, 2)));
  struct Row {
    const char* name;
    OeCoreCalls calls;
    uint32_t failCode;
    CoreStatus status;
    std::string printed;
  };
  const std::vector<Row> rows = {
      {"the first transaction point", {nullptr, nullptr, FailTransact, nullptr, nullptr}, 0, ERR_ACCESS,
       "Error performing a transaction point\n"},
      {"the figures", {FailStats, nullptr, nullptr, nullptr, nullptr}, 0, ERR_ACCESS,
       "Error insufficient memory\n"},
      {"the inode of the name", {nullptr, FailOneCode, nullptr, nullptr, nullptr}, VOLREQ_PATH_TO_INODE,
       ERR_DISK_FULL, "Error retrieving info on destination boot file\n"},
      {"the preallocation", {nullptr, FailOneCode, nullptr, nullptr, nullptr}, VOLREQ_PREALLOCATE,
       ERR_DISK_FULL, "Error creating contiguous boot file\n"},
      {"the inode's block", {nullptr, FailOneCode, nullptr, nullptr, nullptr}, VOLREQ_INODE_BLOCK, ERR_ACCESS,
       "Error creating contiguous boot file\n"},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(OeMount(u"E:"), ERR_NONE) << row.name;
    gFailCode = row.failCode;
    OeSetCoreCalls(&row.calls);
    context_ = SysToolContext{};
    EXPECT_EQ(Install("ldr.bin"), row.status) << row.name;
    OeSetCoreCalls(nullptr);
    EXPECT_EQ(TestOsOutput(), row.printed) << row.name;
    EXPECT_EQ(context_.aValue | context_.bValue | context_.cValue, 0u) << row.name;
    ASSERT_NO_FATAL_FAILURE(ExpectNothingCommitted(row.name));
  }
}

TEST_F(BootImageRefusalTest, LoadersTheVolumeCannotHold) {
  // 719,323,137 bytes: one more than a file of 512-byte blocks can hold.
  ASSERT_TRUE(folder_.MakeSparse("huge.bin", 719323137));
  ASSERT_TRUE(folder_.MakeSparse("big.bin", uint64_t{3} << 20));
  ASSERT_TRUE(folder_.MakeSparse("past4g.bin", (uint64_t{1} << 32) + 10));
  struct Row {
    const char* name;
    const char* file;
    CoreStatus status;
    std::string printed;
  };
  const Row rows[] = {
      {"above the largest file", "huge.bin", ERR_DISK_FULL, "Error creating contiguous boot file\n"},
      {"above the free space", "big.bin", ERR_DISK_FULL, "Error creating contiguous boot file\n"},
      {"4 GiB and more", "past4g.bin", ERR_BAD_PATH, "Unable to open " + folder_.Path("past4g.bin") + "\n"},
      {"missing", "missing.bin", ERR_BAD_PATH, "Unable to open " + folder_.Path("missing.bin") + "\n"},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(OeMount(u"E:"), ERR_NONE) << row.name;
    EXPECT_EQ(Install(row.file), row.status) << row.name;
    EXPECT_EQ(TestOsOutput(), row.printed) << row.name;
    ASSERT_NO_FATAL_FAILURE(ExpectNothingCommitted(row.name));
  }
}

TEST_F(BootImageRefusalTest, ADirectoryOfTheName) {
  {
    SysVolumeView view;
    ASSERT_EQ(qtMakeDir(view.vol(), u"ldr.bin", 0), ERR_NONE);
    ASSERT_EQ(qtTransact(view.vol()), ERR_NONE);
    before_.sequence = view.sequence();
  }
  ASSERT_TRUE(folder_.Make("ldr.bin", PatternBytes(700, 2)));
  ASSERT_EQ(OeMount(u"E:"), ERR_NONE);
  EXPECT_EQ(Install("ldr.bin"), ERR_BAD_PATH);
  EXPECT_EQ(TestOsOutput(), "Error opening destination boot file\n");
  ASSERT_EQ(OeUnmount(), ERR_NONE);
  SysVolumeView view;
  EXPECT_EQ(view.sequence(), before_.sequence);
  uint32_t attributes = 0;
  uint32_t inode = 0;
  ASSERT_EQ(qtGetInfoByPath(view.vol(), u"ldr.bin", &attributes, &inode), ERR_NONE);
  EXPECT_NE(attributes & 0x1000, 0u) << "still the directory";
}

// The copy on its own: the buffer it can get, and reads that never pass the
// size it was given, whatever the file's length.
class BootCopyTest : public BootImageRefusalTest {
 protected:
  // Makes name an empty file of the mounted volume.
  void MakeVolumeFile(const char16_t* name) {
    OeFileHandle* file = OeFileOpen(name);
    ASSERT_NE(file, nullptr);
    OeFileClose(file);
  }
  // The volume file's bytes once committed.
  std::string Committed(const char16_t* name) {
    EXPECT_EQ(OeTransact(), ERR_NONE);
    EXPECT_EQ(OeUnmount(), ERR_NONE);
    SysVolumeView view;
    return view.File(name).bytes;
  }
};

TEST_F(BootCopyTest, ReadsNeverPassTheSizeGiven) {
  const std::string host = PatternBytes(5000, 4);
  ASSERT_TRUE(folder_.Make("ldr.bin", host));
  const std::u16string path = HostPath("ldr.bin");
  struct Row {
    const char* name;
    uint32_t hostSize;
    uint32_t size;
    CoreStatus status;
    const char* printed;
  };
  const Row rows[] = {
      {"the file is longer", 100, 512, ERR_NONE, ""},
      {"the file is longer than a buffer", 4999, 4999, ERR_NONE, ""},
      {"the file is shorter", 5001, 5120, ERR_ACCESS, "Error reading source boot file\n"},
      {"the file is much shorter", 70000, 70000, ERR_ACCESS, "Error reading source boot file\n"},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(OeMount(u"E:"), ERR_NONE) << row.name;
    ASSERT_NO_FATAL_FAILURE(MakeVolumeFile(u"copy"));
    TestOsClearOutput();
    EXPECT_EQ(SysCopyBootFile(u"copy", path.c_str(), row.hostSize, row.size), row.status) << row.name;
    EXPECT_EQ(TestOsOutput(), row.printed) << row.name;
    if (row.status != ERR_NONE) {
      ASSERT_EQ(OeUnmount(), ERR_NONE);
      continue;
    }
    std::string expected = host.substr(0, row.hostSize);
    expected.resize(row.size, '\0');
    EXPECT_TRUE(Committed(u"copy") == expected) << row.name;
  }
}

// The copy takes the largest buffer it can get and copies the same bytes
// with any of them; with none it stops before it writes.
TEST_F(BootCopyTest, TheLargestBufferToBeHad) {
  const std::string host = PatternBytes(40000, 5);
  ASSERT_TRUE(folder_.Make("ldr.bin", host));
  const std::u16string path = HostPath("ldr.bin");
  struct Row {
    const char* name;
    uint32_t largestAlloc;  // every allocation above this fails
    const char16_t* file;   // a new volume file
    CoreStatus status;
    const char* printed;
  };
  const Row rows[] = {
      {"32 KB", 32768, u"copy32k", ERR_NONE, ""},
      {"8 KB", 32767, u"copy8k", ERR_NONE, ""},
      {"2 KB", 8191, u"copy2k", ERR_NONE, ""},
      {"512 bytes", 2047, u"copy512", ERR_NONE, ""},
      {"none", 511, u"copynone", ERR_NO_MEMORY, "Error insufficient memory\n"},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(OeMount(u"E:"), ERR_NONE) << row.name;
    ASSERT_NO_FATAL_FAILURE(MakeVolumeFile(row.file));
    TestOsClearOutput();
    TestOsFailAllocAbove(true, row.largestAlloc);
    const CoreStatus status = SysCopyBootFile(row.file, path.c_str(), 40000, 40448);
    TestOsFailAllocAbove(false);
    EXPECT_EQ(status, row.status) << row.name;
    EXPECT_EQ(TestOsOutput(), row.printed) << row.name;
    std::string expected = row.status == ERR_NONE ? host : "";
    expected.resize(row.status == ERR_NONE ? 40448 : 0, '\0');
    EXPECT_TRUE(Committed(row.file) == expected) << row.name;
  }
}

TEST_F(BootCopyTest, OpenAndWriteFailures) {
  ASSERT_TRUE(folder_.Make("ldr.bin", PatternBytes(3000, 4)));
  const std::u16string path = HostPath("ldr.bin");
  ASSERT_EQ(OeMount(u"E:"), ERR_NONE);
  const std::u16string missing = HostPath("missing.bin");
  struct Row {
    const char* name;
    const char16_t* volumeName;
    const char16_t* hostPath;
    uint32_t size;
    CoreStatus status;
    const char* printed;
  };
  const Row rows[] = {
      {"no source", u"copy", missing.c_str(), 3000, ERR_BAD_PATH, "Error opening source boot file\n"},
      {"no destination", u"nodir\\copy", path.c_str(), 3000, ERR_BAD_PATH,
       "Error opening destination boot file\n"},
      // More than the 2 MiB volume holds: the writes run out of space.
      {"the volume is full", u"copy", path.c_str(), 4u << 20, ERR_ACCESS,
       "Error writing destination boot file\n"},
  };
  for (const Row& row : rows) {
    TestOsClearOutput();
    EXPECT_EQ(SysCopyBootFile(row.volumeName, row.hostPath, 3000, row.size), row.status) << row.name;
    EXPECT_EQ(TestOsOutput(), row.printed) << row.name;
  }
  ASSERT_NO_FATAL_FAILURE(ExpectNothingCommitted("after the failures"));
}

TEST_F(BootCopyTest, AnUnreadableSource) {
  if (geteuid() == 0) {
    GTEST_SKIP() << "permissions do not bind root";
  }
  ASSERT_TRUE(folder_.Make("ldr.bin", PatternBytes(3000, 4), 0));
  ASSERT_EQ(OeMount(u"E:"), ERR_NONE);
  EXPECT_EQ(Install("ldr.bin"), ERR_BAD_PATH);
  EXPECT_EQ(TestOsOutput(), "Error opening source boot file\n");
  ASSERT_NO_FATAL_FAILURE(ExpectNothingCommitted("unreadable"));
}

}  // namespace
