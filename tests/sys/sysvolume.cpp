// Volumes for the sys tool's in-process tests (see sysvolume.h).
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include "tests/sys/sysvolume.h"

#include <gtest/gtest.h>
#include <stdlib.h>


#include "core/qtcore.h"
#include "core/qtdisk.h"
#include "core/qtinodcm.h"
#include "core/qtmeta.h"
#include "core/qtvolume.h"
#include "tools/common/qtw32dev.h"
#include "tools/format/qtfmtmain.h"
#include "tools/sys/qtoefile.h"

// Gives each test a drive E: backed by a sparse image, and a mounted view to inspect it
// afterwards. A test maps or formats the image first, runs the tool, then opens a view, whose
// destructor unmounts and closes the volume. The mapping travels through environment variables,
// which are process-wide, so teardown removes them before the next test.
void SysVolumeTest::SetUp() {
  TestOsTest::SetUp();
  ASSERT_TRUE(folder_.ok());
}

void SysVolumeTest::TearDown() {
  // The unmount comes first, while any core and Win32 calls the test put in place are still
  // active.
  OeUnmount();
  OeSetCoreCalls(nullptr);
  DevSetWin32Calls(nullptr);
  unsetenv("QUINTARA_DRIVE_E");
  unsetenv("QUINTARA_DRIVES");
  TestOsTest::TearDown();
}

void SysVolumeTest::MapImage(uint64_t bytes, uint32_t sector) {
  ASSERT_TRUE(folder_.MakeSparse("volume.img", bytes));
  // The table gets one line, such as E: "<folder>/volume.img" sector=512; the quotes keep a path
  // with spaces whole.
  ASSERT_TRUE(folder_.Make("drives", "E: \"" + ImagePath() + "\" sector=" + std::to_string(sector) + "\n"));
  unsetenv("QUINTARA_DRIVE_E");
  setenv("QUINTARA_DRIVES", folder_.Path("drives").c_str(), 1);
}

void SysVolumeTest::FormatImage(uint32_t blockSize, uint64_t bytes, uint32_t sector) {
  // A fatal assertion in MapImage returns only from MapImage; this wrapper stops the formatting as
  // well.
  ASSERT_NO_FATAL_FAILURE(MapImage(bytes, sector));
  // b must outlive args, which keeps only a pointer to its characters; a block size of 4096 gives
  // -b:4096.
  const std::u16string b = u"-b:" + WidenPath(std::to_string(blockSize));
  const char16_t* args[] = {u"E:", b.c_str(), u"-k", u"-q"};
  ASSERT_EQ(FormatRun(u"qntfmt.exe", 4, args, nullptr), ERR_NONE) << TestOsOutput();
  TestOsClearOutput();
}

SysVolumeView::SysVolumeView() {
  VolumeObject* vol = nullptr;
  const CoreStatus opened = qtOpenVolume(&vol, u"E:", kMaxPathLength, kMaxPathLength, u"");
  EXPECT_EQ(opened, ERR_NONE);
  // Fatal assertions return from the function and can't be used in a constructor, so failures are
  // tested by hand and leave vol_ null; callers check ok() before using the view.
  if (opened != ERR_NONE) {
    return;
  }
  const CoreStatus mounted = qtMount(vol);
  EXPECT_EQ(mounted, ERR_NONE);
  if (mounted != ERR_NONE) {
    // Opened but not mounted: it is closed here because the destructor acts only on vol_, which is
    // still null.
    qtCloseVolume(vol);
    return;
  }
  vol_ = vol;
}

SysVolumeView::~SysVolumeView() {
  if (vol_ != nullptr) {
    EXPECT_EQ(qtUnmount(vol_), ERR_NONE);
    EXPECT_EQ(qtCloseVolume(vol_), ERR_NONE);
  }
}

uint32_t SysVolumeView::freeBlocks() const {
  VolumeStats stats{};
  EXPECT_EQ(qtVolumeStats(vol_, &stats), ERR_NONE);
  return stats.freeBlocks;
}
