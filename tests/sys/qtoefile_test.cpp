// The sys tool's in-process file API on a volume of its own: opening a file
// by path (found, created, or refused with the core's status as the last
// result), writes at a running position, the volume's figures, and the core
// calls a test can put in place. The volume is an image file mapped as E:,
// formatted in process.

#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include <gtest/gtest.h>

#include <string>

#include "core/qtcore.h"
#include "core/qtvolume.h"
#include "platform/win32/win32.h"
#include "tests/sys/sysvolume.h"
#include "tools/common/qtw32dev.h"
#include "tools/sys/qtoefile.h"

namespace {

// The file API takes no volume argument. OeMount, OeTransact and OeUnmount act on one current
// volume, and OeLastResult tells how the latest call ended, so the order of calls inside a test
// matters.
class OeFileTest : public SysVolumeTest {
 protected:
  // A fresh volume mounted, and a new file name on it opened (test
  // assertions; null when that failed).
  OeFileHandle* OpenOnFresh(const char16_t* name) {
    FormatImage();
    // An ASSERT macro cannot be used in a function that returns a value, so failures here are
    // recorded with EXPECT and the helper runs on. The caller has to check the handle for null
    // before it uses it.
    EXPECT_EQ(OeMount(u"E:"), ERR_NONE);
    OeFileHandle* file = OeFileOpen(name);
    EXPECT_NE(file, nullptr);
    EXPECT_EQ(OeLastResult(), ERR_NONE);
    return file;
  }
};

// The Win32 last error is set before FALSE is returned, because the tool reads the reason from
// there: ERROR_WRITE_FAULT comes out of the unmount as ERR_DEVICE_WRITE.
BOOL FailingFlush(HANDLE) {
  SetLastError(ERROR_WRITE_FAULT);
  return FALSE;
}

// A close whose flush fails leaves the volume held (and its drive locked):
// the next unmount or mount closes it again instead of losing it.
TEST_F(OeFileTest, AVolumeWhoseCloseFailsIsKeptForTheNextClose) {
  FormatImage();
  ASSERT_EQ(OeMount(u"E:"), ERR_NONE);
  DevWin32Calls calls{};
  calls.flushFileBuffers = FailingFlush;
  // The flush is replaced after the mount, so that it is the close that meets the failure.
  DevSetWin32Calls(&calls);
  EXPECT_EQ(OeUnmount(), ERR_DEVICE_WRITE);
  EXPECT_EQ(qtOpenVolumeCount(), 1u);
  // Mounting first closes the volume still held. That close meets the same failing flush, so its
  // status is returned and no second volume is opened: the count stays at 1.
  EXPECT_EQ(OeMount(u"E:"), ERR_DEVICE_WRITE) << "the earlier volume still holds the drive";
  EXPECT_EQ(OeLastResult(), ERR_DEVICE_WRITE);
  EXPECT_EQ(qtOpenVolumeCount(), 1u);
  EXPECT_EQ(OeTransact(), ERR_NOT_MOUNTED) << "held, but unmounted";
  // With the real flush back, the close inside the next mount succeeds. The count of 1 after it is
  // the new volume alone; a leaked old one would make it 2.
  DevSetWin32Calls(nullptr);
  EXPECT_EQ(OeMount(u"E:"), ERR_NONE) << "closed at last, then mounted afresh";
  EXPECT_EQ(qtOpenVolumeCount(), 1u);
  EXPECT_EQ(OeTransact(), ERR_NONE);
  EXPECT_EQ(OeUnmount(), ERR_NONE);
  EXPECT_EQ(qtOpenVolumeCount(), 0u);
}

// Even with the unmount event in the mask, what was never committed is not
// written by the unmount.
TEST_F(OeFileTest, UnmountWritesNothingUncommitted) {
  OeFileHandle* file = OpenOnFresh(u"ldr.bin");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(OeFileWrite("abc", 3, file), 3u);
  OeFileClose(file);
  // The mask is set after the file was made and closed, so the change is pending when the unmount
  // comes. The missing OeTransact is the point of the test.
  ASSERT_EQ(OeSetTransactionMask(TX_EVENT_UNMOUNT), ERR_NONE);
  ASSERT_EQ(OeUnmount(), ERR_NONE);
  // The view is taken after the unmount, so it shows what reached the image and not what the tool
  // held in memory.
  SysVolumeView view;
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view.File(u"ldr.bin").status, ERR_NOT_FOUND);
}

TEST_F(OeFileTest, OpenFindsOrCreatesOrRefuses) {
  OeFileHandle* made = OpenOnFresh(u"ldr.bin");
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->position, 0u);
  // Kept aside because the handle is not to be used after its close; the inode number is what
  // proves below that the second open found the same file.
  const uint32_t inode = made->inode;
  EXPECT_EQ(OeFileWrite("abc", 3, made), 3u);
  OeFileClose(made);

  OeFileHandle* again = OeFileOpen(u"\\LDR.BIN");
  ASSERT_NE(again, nullptr) << "the same file, found without regard to case";
  EXPECT_EQ(again->inode, inode);
  // The position belongs to the handle, not to the file: three bytes were written, yet a new open
  // starts at 0 again.
  EXPECT_EQ(again->position, 0u);
  OeFileClose(again);
  OeFileHandle* inTheWay = OeFileOpen(u"boot");  // a file where a directory is looked for
  ASSERT_NE(inTheWay, nullptr);
  OeFileClose(inTheWay);
  // Closing null is allowed and leaves the last result at ERR_NONE.
  OeFileClose(nullptr);
  EXPECT_EQ(OeLastResult(), ERR_NONE);

  struct Row {
    const char* name;
    const char16_t* path;
    CoreStatus last;
  };
  // The second row relies on boot having been created as a file above. A parent that is missing or
  // is no directory gives ERR_BAD_PATH, while both spellings of the root name a directory.
  const Row rows[] = {
      {"a directory that does not exist", u"nodir\\ldr.bin", ERR_BAD_PATH},
      {"through a file", u"boot\\ldr.bin", ERR_BAD_PATH},
      {"the root", u"\\", ERR_IS_DIRECTORY},
      {"the empty path", u"", ERR_IS_DIRECTORY},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(OeFileOpen(row.path), nullptr) << row.name;
    EXPECT_EQ(OeLastResult(), row.last) << row.name;
  }
  // Committed so that the view can find the files. The contents then show that neither the second
  // open nor the refused ones changed them: ldr.bin keeps its three bytes, and boot, opened but
  // not written, is empty.
  ASSERT_EQ(OeTransact(), ERR_NONE);
  ASSERT_EQ(OeUnmount(), ERR_NONE);
  SysVolumeView view;
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view.File(u"ldr.bin").bytes, "abc");
  EXPECT_EQ(view.File(u"boot").bytes, "");
}

TEST_F(OeFileTest, OpenOfADirectoryGivesNone) {
  ASSERT_NO_FATAL_FAILURE(FormatImage());
  {
    // The directory is made through the core, in a scope of its own: the view has to be gone
    // before OeMount opens the same image, and the transaction has to put the directory there
    // first.
    SysVolumeView view;
    ASSERT_TRUE(view.ok());
    ASSERT_EQ(qtMakeDir(view.vol(), u"boot", 0), ERR_NONE);
    ASSERT_EQ(qtTransact(view.vol()), ERR_NONE);
  }
  ASSERT_EQ(OeMount(u"E:"), ERR_NONE);
  EXPECT_EQ(OeFileOpen(u"boot"), nullptr);
  EXPECT_EQ(OeLastResult(), ERR_IS_DIRECTORY);
}

TEST_F(OeFileTest, OpenWithoutVolumeOrMemory) {
  EXPECT_EQ(OeFileOpen(u"ldr.bin"), nullptr);
  EXPECT_EQ(OeLastResult(), ERR_NULL_ARGUMENT) << "no volume to look in";
  ASSERT_NO_FATAL_FAILURE(FormatImage());
  ASSERT_EQ(OeMount(u"E:"), ERR_NONE);
  // Armed after the mount, so that the allocation that fails is the one made by the open and not
  // one the mount needs.
  TestOsFailNth(TestOsOp::kMemAlloc, 1);
  EXPECT_EQ(OeFileOpen(u"ldr.bin"), nullptr);
  EXPECT_EQ(OeLastResult(), ERR_NO_MEMORY);
  ASSERT_EQ(OeUnmount(), ERR_NONE);
  SysVolumeView view;
  EXPECT_EQ(view.File(u"ldr.bin").status, ERR_NOT_FOUND) << "nothing was made";
}

TEST_F(OeFileTest, OpenWithoutPathIsAnInternalError) {
  // In the tests an assertion failure throws TestTerminated instead of ending the process, so
  // control must not come back from the open.
  try {
    OeFileOpen(nullptr);
    ADD_FAILURE() << "the assertion path returned";
  } catch (const TestTerminated& t) {
    EXPECT_EQ(t.module, "qtoefile");
    // This is the line of the assertion in the qtoefile source. An edit that moves it has to
    // change the number here and in the text below.
    EXPECT_EQ(t.line, 185u);
  }
  EXPECT_NE(TestOsOutput().find("Assertion failure in module qtoefile line 185\n"), std::string::npos);
}

TEST_F(OeFileTest, WritesAdvanceThePosition) {
  OeFileHandle* file = OpenOnFresh(u"data");
  ASSERT_NE(file, nullptr);
  // The two patterns start from different seeds, so a second write landing on the first, or the
  // two in the wrong order, would show in the bytes read back.
  const std::string first = PatternBytes(100, 1);
  const std::string second = PatternBytes(100, 7);
  EXPECT_EQ(OeFileWrite(first.data(), 100, file), 100u);
  EXPECT_EQ(file->position, 100u);
  EXPECT_EQ(OeFileWrite(second.data(), 100, file), 100u);
  EXPECT_EQ(file->position, 200u);
  EXPECT_EQ(OeLastResult(), ERR_NONE);
  OeFileClose(file);
  ASSERT_EQ(OeTransact(), ERR_NONE);
  ASSERT_EQ(OeUnmount(), ERR_NONE);
  SysVolumeView view;
  EXPECT_EQ(view.File(u"data").bytes, first + second);
}

TEST_F(OeFileTest, AFailedWriteKeepsThePositionOfWhatWasWritten) {
  OeFileHandle* file = OpenOnFresh(u"data");
  ASSERT_NE(file, nullptr);
  // The volume is unmounted under the open file. The handle itself stays usable for its position
  // and its close, but a write through it finds no volume.
  ASSERT_EQ(OeUnmount(), ERR_NONE);
  EXPECT_EQ(OeFileWrite("abc", 3, file), 0u);
  EXPECT_EQ(OeLastResult(), ERR_BAD_VOLUME);
  EXPECT_EQ(file->position, 0u);
  OeFileClose(file);
}

TEST_F(OeFileTest, StatFsIsTheCoresFiguresWithoutTheFormatTime) {
  // 8 MiB in blocks of 4096 bytes is 8388608 / 4096 = 2048 blocks, the total expected below.
  ASSERT_NO_FATAL_FAILURE(FormatImage(4096, uint64_t{8} << 20));
  VolumeStats stats{};
  {
    // The reference figures come straight from the core, before the tool mounts the same image.
    SysVolumeView view;
    ASSERT_TRUE(view.ok());
    ASSERT_EQ(qtVolumeStats(view.vol(), &stats), ERR_NONE);
  }
  ASSERT_EQ(OeMount(u"E:"), ERR_NONE);
  OeStatFsRecord figures{};
  ASSERT_EQ(OeStatFs(&figures), ERR_NONE);
  EXPECT_EQ(figures.blockSize, 4096u);
  EXPECT_EQ(figures.totalBlocks, 2048u);
  EXPECT_EQ(figures.freeBlocks, stats.freeBlocks);
  EXPECT_EQ(figures.usedBlocks, 2048u - stats.freeBlocks);
  // A block less 64 bytes: 4096 - 64 = 4032.
  EXPECT_EQ(figures.inlineCapacity, 4096u - 64);
  EXPECT_EQ(figures.limit1, stats.limit1);
  EXPECT_EQ(figures.limit2, stats.limit2);
  EXPECT_EQ(figures.limit3, stats.limit3);

  ASSERT_EQ(OeUnmount(), ERR_NONE);
  // A value that is neither zero nor the real size, so the zero found afterwards must have been
  // stored by the failing call.
  figures.blockSize = 7;
  EXPECT_EQ(OeStatFs(&figures), ERR_BAD_VOLUME);
  EXPECT_EQ(OeLastResult(), ERR_BAD_VOLUME);
  EXPECT_EQ(figures.blockSize, 0u) << "zero on failure";
}

// What the core calls put in place answer, and that null restores the core.
CoreStatus RefuseTransact(VolumeObject*) { return ERR_DEVICE_WRITE; }
CoreStatus RefuseStats(VolumeObject*, VolumeStats*) { return ERR_LOCK; }
CoreStatus RefuseGetMask(const VolumeObject*, uint32_t*) { return ERR_LOCK; }
CoreStatus RefuseSetMask(VolumeObject*, uint32_t) { return ERR_READ_ONLY; }

TEST_F(OeFileTest, CoreCallsPutInPlace) {
  ASSERT_NO_FATAL_FAILURE(FormatImage());
  ASSERT_EQ(OeMount(u"E:"), ERR_NONE);
  // The members stand in the order figures, request, transact, get mask, set mask. The null one is
  // the request, which is the call that OeControl goes through for VOLREQ_VERSION.
  const OeCoreCalls calls = {RefuseStats, nullptr, RefuseTransact, RefuseGetMask, RefuseSetMask};
  OeSetCoreCalls(&calls);
  OeStatFsRecord figures{};
  uint32_t mask = 0;
  VersionRecord version{};
  EXPECT_EQ(OeStatFs(&figures), ERR_LOCK);
  EXPECT_EQ(OeTransact(), ERR_DEVICE_WRITE);
  EXPECT_EQ(OeGetTransactionMask(&mask), ERR_LOCK);
  EXPECT_EQ(OeSetTransactionMask(0), ERR_READ_ONLY);
  EXPECT_EQ(OeLastResult(), ERR_READ_ONLY);
  EXPECT_EQ(OeControl(VOLREQ_VERSION, &version), ERR_NONE) << "a null member keeps the core's";
  // The volume mounted before the replacement is still mounted, so the same calls now reach the
  // core and succeed without a new mount.
  OeSetCoreCalls(nullptr);
  EXPECT_EQ(OeStatFs(&figures), ERR_NONE);
  EXPECT_EQ(OeTransact(), ERR_NONE);
  EXPECT_EQ(OeGetTransactionMask(&mask), ERR_NONE);
  EXPECT_EQ(OeSetTransactionMask(0), ERR_NONE);
}

}  // namespace
