// Sparse image files for the tests of raw volumes. Include after defining
// _FILE_OFFSET_BITS 64 (before any system header), so sizes past 4 GiB work
// on 32-bit hosts too. No state.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

static_assert(sizeof(off_t) == 8, "image files need a 64-bit off_t");

// Creates (or truncates) path as a sparse file of bytes. False when the
// folder cannot hold it.
inline bool MakeSparseFile(const std::string& path, uint64_t bytes) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const bool made = fd >= 0 && ftruncate(fd, static_cast<off_t>(bytes)) == 0;
  if (fd >= 0) {
    close(fd);
  }
  return made;
}

// The length of the file at path, 0 when there is none.
inline uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}
