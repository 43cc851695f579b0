// Files for core tests, driven through the inode handle operations the way
// the core's entry points drive them: each call takes the volume lock, gets
// the handle from the open-inode cache, works on it and puts it back on
// every path. Writing branches the inode, extends when the bytes reach past
// the end, makes each block writable with seek-for-write (keeping the old
// contents only for partial blocks) and stores the header touched.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include "core/qtstatus.h"
#include "core/qtvolume.h"

struct InodeHandle;
class TestVolume;

// Runs op on the handle of inode number with the volume lock taken in mode,
// putting the handle back whatever op returns. Returns op's status, or the
// lock's or the get's failure.
CoreStatus TestWithHandle(VolumeObject* vol, uint32_t number, VolumeEntry::Mode mode,
                          const std::function<CoreStatus(InodeHandle*)>& op);

// A new empty file (qtInodeCreate). Returns 0 with *number, or the failure.
CoreStatus TestFileCreate(VolumeObject* vol, uint32_t* number, uint16_t flags = 0);
// Formats a fresh volume of blockCount blocks of blockSize bytes into tv,
// mounts it and makes one new file of size bytes (test assertions).
void TestFreshFile(TestVolume& tv, uint32_t blockSize, uint32_t blockCount, uint32_t size, uint32_t* number);
// Truncates to 0 and drops the last link.
CoreStatus TestFileDelete(VolumeObject* vol, uint32_t number);
CoreStatus TestFileExtend(VolumeObject* vol, uint32_t number, uint32_t size);
CoreStatus TestFileTruncate(VolumeObject* vol, uint32_t number, uint32_t size);
// The file's size from its handle.
CoreStatus TestFileSize(VolumeObject* vol, uint32_t number, uint32_t* size);
// Writes data at offset, extending the file first when needed.
CoreStatus TestFileWrite(VolumeObject* vol, uint32_t number, uint32_t offset, std::span<const uint8_t> data);
// Reads up to length bytes from offset (fewer at the end of the file).
CoreStatus TestFileRead(VolumeObject* vol, uint32_t number, uint32_t offset, uint32_t length,
                        std::vector<uint8_t>* out);

// The bytes a test wrote into one file, by offset; a truncation forgets what
// lies past the new size, since growing again leaves those bytes undefined.
class TestWrittenBytes {
 public:
  void Put(uint32_t offset, std::vector<uint8_t> bytes) { ranges_[offset] = std::move(bytes); }
  void Cut(uint32_t size);
  // Every range that lies below size reads back as written.
  ::testing::AssertionResult Check(VolumeObject* vol, uint32_t number, uint32_t size = 0xFFFFFFFF) const;

 private:
  std::map<uint32_t, std::vector<uint8_t>> ranges_;
};

// count bytes of a pattern that differs with seed.
std::vector<uint8_t> TestBytes(uint32_t count, uint32_t seed);
