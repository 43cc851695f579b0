// Host files for the sys tool's tests: a folder of the test's own, removed
// with everything in it afterwards, files made in it with given bytes (or
// sparse, past 4 GiB), and narrow paths widened the way the programs widen
// their arguments. Include after defining _FILE_OFFSET_BITS 64 (before any
// system header), so sizes past 4 GiB work on 32-bit hosts too. No state
// beyond each folder object.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

static_assert(sizeof(off_t) == 8, "host files need a 64-bit off_t");

// A narrow path widened byte by byte with sign extension.
inline std::u16string WidenPath(const std::string& narrow) {
  std::u16string wide;
  for (char c : narrow) {
    wide.push_back(static_cast<char16_t>(static_cast<int16_t>(static_cast<int8_t>(c))));
  }
  return wide;
}

// The size stat gives for path, 0 when there is none.
inline uint64_t FileSizeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Bytes 0, 1, 2, ... (mod 251) plus a tag, so that any slice is recognisable.
inline std::string PatternBytes(uint64_t size, uint8_t tag) {
  std::string bytes(size, '\0');
  for (uint64_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i % 251) + tag);
  }
  return bytes;
}

class HostFolder {
 public:
  HostFolder() {
    char dir[] = "/tmp/qtsys.XXXXXX";
    if (mkdtemp(dir) != nullptr) {
      dir_ = dir;
    }
  }
  ~HostFolder() {
    if (!dir_.empty()) {
      const std::string command = "chmod -R u+rwx '" + dir_ + "' && rm -rf '" + dir_ + "'";
      EXPECT_EQ(system(command.c_str()), 0);
    }
  }
  HostFolder(const HostFolder&) = delete;
  HostFolder& operator=(const HostFolder&) = delete;

  bool ok() const { return !dir_.empty(); }
  const std::string& dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Creates (or replaces) name with bytes and mode; false when it cannot.
  bool Make(const std::string& name, const std::string& bytes, mode_t mode = 0644) const {
    const std::string path = Path(name);
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
      return false;
    }
    const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    return written;
  }

  // A sparse file of size bytes; false when the folder cannot hold it.
  bool MakeSparse(const std::string& name, uint64_t size) const {
    const int fd = open(Path(name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool made = fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) == 0;
    if (fd >= 0) {
      close(fd);
    }
    return made;
  }

 private:
  std::string dir_;
};
