// Files for core tests, through the inode handle operations.
#include "tests/support/testfile.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "core/qtcache.h"
#include "core/qticache.h"
#include "core/qtinode.h"
#include "core/qtresize.h"
#include "core/qtvolume.h"
#include "tests/support/testvolume.h"

namespace {

// The changes and reads below run under the exclusive lock.
CoreStatus WithHandle(VolumeObject* vol, uint32_t number, const std::function<CoreStatus(InodeHandle*)>& op) {
  return TestWithHandle(vol, number, VolumeEntry::kExclusive, op);
}

// Copies one piece of a write into the current block of the handle, made
// writable first.
CoreStatus WritePiece(InodeHandle* h, uint32_t position, std::span<const uint8_t> piece, bool whole) {
  VolumeObject* vol = h->volume;
  h->position = position;
  // The same flag goes to the seek and to the buffer get: 0 when the piece overwrites the whole
  // block, 1 when bytes around it must survive.
  CoreStatus st = qtInodeSeekForWrite(h, whole ? 0 : 1);
  uint8_t* data = nullptr;
  if (st == ERR_NONE) {
    st = qtBufferGet(vol->cache, h->currentBlock, kBufferWrite, whole ? 0 : 1, &data);
  }
  // The buffer is copied into and released only after a successful get; on a failed seek or get
  // there is nothing to give back.
  if (st == ERR_NONE) {
    std::memcpy(data + h->currentOffset, piece.data(), piece.size());
    qtBufferRelease(vol->cache, &data);
  }
  return st;
}

}  // namespace

CoreStatus TestWithHandle(VolumeObject* vol, uint32_t number, VolumeEntry::Mode mode,
                          const std::function<CoreStatus(InodeHandle*)>& op) {
  const VolumeEntry entry(vol, mode);
  if (entry.status() != ERR_NONE) {
    return entry.status();
  }
  InodeHandle h{};
  CoreStatus st = qtInodeHandleGet(vol, number, &h);
  if (st != ERR_NONE) {
    // No handle was obtained here, so none is put back; past this point the put below runs
    // whatever op returns.
    return st;
  }
  st = op(&h);
  // Runs before entry goes out of scope, so the handle is put back while the lock is still held.
  qtInodeHandlePut(&h);
  return st;
}

CoreStatus TestFileCreate(VolumeObject* vol, uint32_t* number, uint16_t flags) {
  const VolumeEntry entry(vol, VolumeEntry::kExclusive);
  return entry.status() != ERR_NONE ? entry.status() : qtInodeCreate(vol, flags, number);
}

void TestFreshFile(TestVolume& tv, uint32_t blockSize, uint32_t blockCount, uint32_t size, uint32_t* number) {
  tv.Format(blockSize, blockCount);
  // A failed ASSERT returns from this function only. A caller that needs the volume must check for
  // a fatal failure itself before going on.
  ASSERT_EQ(tv.OpenAndMount(), ERR_NONE);
  ASSERT_EQ(TestFileCreate(tv.vol(), number), ERR_NONE);
  if (size > 0) {
    ASSERT_EQ(TestFileExtend(tv.vol(), *number, size), ERR_NONE);
  }
}

CoreStatus TestFileDelete(VolumeObject* vol, uint32_t number) {
  return WithHandle(vol, number, [](InodeHandle* h) {
    // The link is dropped only after the truncation worked; otherwise the file keeps its link and
    // the truncation's status is returned.
    const CoreStatus st = qtInodeTruncate(h, 0);
    return st != ERR_NONE ? st : qtInodeDropLink(h);
  });
}

CoreStatus TestFileExtend(VolumeObject* vol, uint32_t number, uint32_t size) {
  return WithHandle(vol, number, [size](InodeHandle* h) { return qtInodeExtend(h, size); });
}

CoreStatus TestFileTruncate(VolumeObject* vol, uint32_t number, uint32_t size) {
  return WithHandle(vol, number, [size](InodeHandle* h) { return qtInodeTruncate(h, size); });
}

CoreStatus TestFileSize(VolumeObject* vol, uint32_t number, uint32_t* size) {
  return WithHandle(vol, number, [size](InodeHandle* h) {
    *size = h->record.size;
    return ERR_NONE;
  });
}

CoreStatus TestFileWrite(VolumeObject* vol, uint32_t number, uint32_t offset, std::span<const uint8_t> data) {
  return WithHandle(vol, number, [&](InodeHandle* h) {
    CoreStatus st = qtInodeBranch(h);
    // Summed in 64 bits so that it cannot wrap: offset 0xFFFFFFF0 with 0x20 bytes gives
    // 0x100000010, which is refused below instead of becoming 0x10.
    const uint64_t end = static_cast<uint64_t>(offset) + data.size();
    if (st == ERR_NONE && end > h->record.size) {
      st = end > 0xFFFFFFFFu ? ERR_TOO_LARGE : qtInodeExtend(h, static_cast<uint32_t>(end));
    }
    const uint32_t b = vol->blockSize;
    size_t done = 0;
    while (st == ERR_NONE && done < data.size()) {
      const uint32_t position = static_cast<uint32_t>(offset + done);
      const bool inlineFile = qtInodeDepth(h) == 0;
      // At depth 0 the data is inline and bounded by inlineCapacity; otherwise a piece ends at the
      // block boundary. With 512-byte blocks, 600 bytes at offset 500 go out as 12, 512 and 76,
      // and only the middle piece counts as whole.
      const uint32_t room = inlineFile ? vol->inlineCapacity - position : b - position % b;
      const size_t n = std::min<size_t>(room, data.size() - done);
      st = WritePiece(h, position, data.subspan(done, n), !inlineFile && n == b);
      done += n;
    }
    // The header is stored once, after the last piece, and not at all if a step failed.
    return st == ERR_NONE ? qtInodeWriteBack(h, 1) : st;
  });
}

CoreStatus TestFileRead(VolumeObject* vol, uint32_t number, uint32_t offset, uint32_t length,
                        std::vector<uint8_t>* out) {
  out->clear();
  return WithHandle(vol, number, [&](InodeHandle* h) {
    const uint32_t size = h->record.size;
    // An offset at or past the end makes the range empty, so the read succeeds with no bytes. The
    // 64-bit sum lets a huge length clamp to the file size instead of wrapping.
    const uint32_t end = offset >= size ? offset : static_cast<uint32_t>(std::min<uint64_t>(size, uint64_t{offset} + length));
    const uint32_t b = vol->blockSize;
    uint32_t position = offset;
    while (position < end) {
      h->position = position;
      CoreStatus st = qtInodeSeek(h);
      uint8_t* data = nullptr;
      if (st == ERR_NONE) {
        st = qtBufferGet(vol->cache, h->currentBlock, kBufferRead, 1, &data);
      }
      if (st != ERR_NONE) {
        return st;
      }
      // Inline data is taken in one piece up to the file size; block data stops at each block
      // boundary.
      const uint32_t room = qtInodeDepth(h) == 0 ? size - position : b - position % b;
      const uint32_t n = std::min(room, end - position);
      out->insert(out->end(), data + h->currentOffset, data + h->currentOffset + n);
      qtBufferRelease(vol->cache, &data);
      position += n;
    }
    return ERR_NONE;
  });
}

void TestWrittenBytes::Cut(uint32_t size) {
  for (auto it = ranges_.begin(); it != ranges_.end();) {
    // A range that crosses the new size is forgotten whole: 50 bytes at 100 cut at 120 also lose
    // 100 to 119. One that ends exactly at size stays.
    if (it->first + it->second.size() > size) {
      it = ranges_.erase(it);
    } else {
      ++it;
    }
  }
}

::testing::AssertionResult TestWrittenBytes::Check(VolumeObject* vol, uint32_t number, uint32_t size) const {
  for (const auto& [offset, bytes] : ranges_) {
    if (offset + bytes.size() > size) {
      continue;
    }
    std::vector<uint8_t> got;
    const CoreStatus st = TestFileRead(vol, number, offset, static_cast<uint32_t>(bytes.size()), &got);
    if (st != ERR_NONE) {
      return ::testing::AssertionFailure() << "reading " << bytes.size() << " bytes at " << offset << ": " << st;
    }
    // Also catches a short read, since TestFileRead returns fewer bytes at the end of the file
    // without failing.
    if (got != bytes) {
      return ::testing::AssertionFailure() << "the bytes at " << offset << " differ";
    }
  }
  return ::testing::AssertionSuccess();
}

std::vector<uint8_t> TestBytes(uint32_t count, uint32_t seed) {
  std::vector<uint8_t> v(count);
  for (uint32_t i = 0; i < count; ++i) {
    // Only the low byte is kept, so the pattern repeats every 256 bytes and for seeds 256 apart.
    // Seed 1 starts 106, 119, 132.
    v[i] = static_cast<uint8_t>(i * 13 + seed * 101 + 5);
  }
  return v;
}
