// What a run left on a mounted volume (see sysfile.h).
#include "tests/sys/sysfile.h"

#include <gtest/gtest.h>

#include "core/qtcore.h"
#include "core/qtdisk.h"
#include "core/qtinodcm.h"

// Reads back what a volume holds by asking the mounted core, and reports each failed call as a
// non-fatal test failure, so a caller still gets a value. Raw block reads size their buffer from
// the volume's own statistics. The file reader looks the name up, reads the content, then loads
// the inode's block raw to list the data blocks. The volume must already be mounted.
uint32_t SysCommittedSequence(VolumeObject* vol) {
  TransactionCountRecord count{};
  EXPECT_EQ(qtVolumeRequest(vol, VOLREQ_TRANSACTION_COUNT, &count), ERR_NONE);
  return count.sequence;
}

namespace {

uint32_t SysBlockSize(VolumeObject* vol) {
  VolumeStats stats{};
  EXPECT_EQ(qtVolumeStats(vol, &stats), ERR_NONE);
  return stats.blockSize;
}

}  // namespace

std::string SysReadBlocks(VolumeObject* vol, uint32_t first, uint32_t count) {
  // The cast widens count before the multiplication, so the product isn't cut to 32 bits where
  // size_t is larger.
  std::string bytes(static_cast<size_t>(count) * SysBlockSize(vol), '\0');
  BlockTransferRecord transfer = {first, count, bytes.data()};
  EXPECT_EQ(qtVolumeRequest(vol, VOLREQ_READ_BLOCKS, &transfer), ERR_NONE);
  return bytes;
}

SysVolumeFile SysReadVolumeFile(VolumeObject* vol, const char16_t* name) {
  SysVolumeFile file;
  // A failed lookup is returned as a result, not reported as a test failure, so tests can check
  // that a file is absent.
  file.status = qtGetInfoByPath(vol, name, nullptr, &file.inode);
  if (file.status != ERR_NONE) {
    return file;
  }
  uint64_t size = 0;
  EXPECT_EQ(qtGetInfo(vol, file.inode, INFO_SIZE, &size), ERR_NONE);
  file.bytes.assign(static_cast<size_t>(size), '\0');
  // count goes in as the room in the buffer and comes back as the bytes read; a size past 32 bits
  // can't pass the comparison below.
  uint32_t count = static_cast<uint32_t>(size);
  EXPECT_EQ(qtRead(vol, file.inode, 0, file.bytes.data(), &count), ERR_NONE);
  EXPECT_EQ(count, size);
  InodeBlockRecord where = {file.inode, 0};
  EXPECT_EQ(qtVolumeRequest(vol, VOLREQ_INODE_BLOCK, &where), ERR_NONE);
  file.inodeBlock = where.block;
  std::string block = SysReadBlocks(vol, where.block, 1);
  InodeRecord record{};
  // The record points into block, so block must stay alive and unresized while the record is used.
  record.buffer = reinterpret_cast<uint8_t*>(block.data());
  qtInodeLoad(&record);
  EXPECT_EQ(record.number, file.inode);
  // Only at depth 1 are the entries listed; at another depth dataBlocks stays empty. The scan ends
  // at the first unused entry or at the last whole one: in a 512-byte block none starts past
  // offset 508.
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
  // With 512-byte blocks, 300 host bytes grow to 512, while 700 stay 700 and are not rounded up to
  // 1024.
  if (bytes.size() < blockSize) {
    bytes.resize(blockSize, '\0');
  }
  return bytes;
}
