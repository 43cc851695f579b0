// Volumes for the sys tool's in-process tests (see sysvolume.h).
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include "tests/sys/sysvolume.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "core/qtcore.h"
#include "core/qtdisk.h"
#include "core/qtinodcm.h"
#include "core/qtmeta.h"
#include "core/qtvolume.h"
#include "tools/common/qtw32dev.h"
#include "tools/format/qtfmtmain.h"
#include "tools/sys/qtoefile.h"

void SysVolumeTest::SetUp() {
  TestOsTest::SetUp();
  ASSERT_TRUE(folder_.ok());
}

void SysVolumeTest::TearDown() {
  OeUnmount();
  OeSetCoreCalls(nullptr);
  DevSetWin32Calls(nullptr);
  unsetenv("QUINTARA_DRIVE_E");
  unsetenv("QUINTARA_DRIVES");
  TestOsTest::TearDown();
}

void SysVolumeTest::MapImage(uint64_t bytes, uint32_t sector) {
  ASSERT_TRUE(folder_.MakeSparse("volume.img", bytes));
  ASSERT_TRUE(folder_.Make("drives", "E: \"" + ImagePath() + "\" sector=" + std::to_string(sector) + "\n"));
  unsetenv("QUINTARA_DRIVE_E");
  setenv("QUINTARA_DRIVES", folder_.Path("drives").c_str(), 1);
}

void SysVolumeTest::FormatImage(uint32_t blockSize, uint64_t bytes, uint32_t sector) {
  ASSERT_NO_FATAL_FAILURE(MapImage(bytes, sector));
  const std::u16string b = u"-b:" + WidenPath(std::to_string(blockSize));
  const char16_t* args[] = {u"E:", b.c_str(), u"-k", u"-q"};
  ASSERT_EQ(FormatRun(u"qntfmt.exe", 4, args, nullptr), ERR_NONE) << TestOsOutput();
  TestOsClearOutput();
}

std::string SysVolumeTest::ImageBytes() const {
  std::ifstream in(ImagePath(), std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

SysVolumeView::SysVolumeView() {
  VolumeObject* vol = nullptr;
  const CoreStatus opened = qtOpenVolume(&vol, u"E:", kMaxPathLength, kMaxPathLength, u"");
  EXPECT_EQ(opened, ERR_NONE);
  if (opened != ERR_NONE) {
    return;
  }
  const CoreStatus mounted = qtMount(vol);
  EXPECT_EQ(mounted, ERR_NONE);
  if (mounted != ERR_NONE) {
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

uint32_t SysVolumeView::blockSize() const {
  VolumeStats stats{};
  EXPECT_EQ(qtVolumeStats(vol_, &stats), ERR_NONE);
  return stats.blockSize;
}

uint32_t SysVolumeView::freeBlocks() const {
  VolumeStats stats{};
  EXPECT_EQ(qtVolumeStats(vol_, &stats), ERR_NONE);
  return stats.freeBlocks;
}

uint32_t SysVolumeView::sequence() const {
  TransactionCountRecord count{};
  EXPECT_EQ(qtVolumeRequest(vol_, VOLREQ_TRANSACTION_COUNT, &count), ERR_NONE);
  return count.sequence;
}

std::string SysVolumeView::Blocks(uint32_t first, uint32_t count) const {
  std::string bytes(static_cast<size_t>(count) * blockSize(), '\0');
  BlockTransferRecord transfer = {first, count, bytes.data()};
  EXPECT_EQ(qtVolumeRequest(vol_, VOLREQ_READ_BLOCKS, &transfer), ERR_NONE);
  return bytes;
}

SysVolumeFile SysVolumeView::File(const char16_t* name) const {
  SysVolumeFile file;
  file.status = qtGetInfoByPath(vol_, name, nullptr, &file.inode);
  if (file.status != ERR_NONE) {
    return file;
  }
  uint64_t size = 0;
  EXPECT_EQ(qtGetInfo(vol_, file.inode, INFO_SIZE, &size), ERR_NONE);
  file.bytes.assign(static_cast<size_t>(size), '\0');
  uint32_t count = static_cast<uint32_t>(size);
  EXPECT_EQ(qtRead(vol_, file.inode, 0, file.bytes.data(), &count), ERR_NONE);
  EXPECT_EQ(count, size);
  InodeBlockRecord where = {file.inode, 0};
  EXPECT_EQ(qtVolumeRequest(vol_, VOLREQ_INODE_BLOCK, &where), ERR_NONE);
  file.inodeBlock = where.block;
  std::string block = Blocks(where.block, 1);
  InodeRecord record{};
  record.buffer = reinterpret_cast<uint8_t*>(block.data());
  qtInodeLoad(&record);
  EXPECT_EQ(record.number, file.inode);
  if ((record.flags & kInodeDepthMask) == 1) {
    for (uint32_t at = kInodeHeaderBytes; at + 4 <= block.size(); at += 4) {
      const uint32_t entry = qtLoad32(record.buffer, at);
      if (entry == kUnusedEntry) {
        break;
      }
      file.dataBlocks.push_back(entry);
    }
  }
  return file;
}

std::string SysInstalledBytes(const std::string& host, uint32_t blockSize) {
  std::string bytes = host;
  if (bytes.size() < blockSize) {
    bytes.resize(blockSize, '\0');
  }
  return bytes;
}
