// qtexercise scripts that both a test and a benchmark build, so that the
// volume a benchmark measures has the shape of one the tests hold to the
// checker: directories full of small files.
//
// State: none. Header only, for the benchmarks, which link no test support.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

// The sizes of the host files a volume of small files is built from: 0 to
// 8 KiB in steps of 256 bytes.
inline std::vector<uint32_t> TestSmallFileSizes() {
  std::vector<uint32_t> sizes;
  for (uint32_t size = 0; size <= 8192; size += 256) {
    sizes.push_back(size);
  }
  return sizes;
}

// The script of a volume of small files: directories \d0, \d1, ... of
// `files` files \dD\fF each, every file a copy of one of the host files
// (chosen by a generator seeded with seed), a commit after each directory.
inline std::string TestSmallFilesScript(uint32_t directories, uint32_t files, const std::vector<std::string>& hosts,
                                        uint32_t seed) {
  std::mt19937 rng(seed);
  std::string script;
  for (uint32_t d = 0; d < directories; ++d) {
    const std::string dir = "\\d" + std::to_string(d);
    script += "mkdir " + dir + "\n";
    for (uint32_t f = 0; f < files; ++f) {
      script += "put " + hosts[rng() % hosts.size()] + " " + dir + "\\f" + std::to_string(f) + "\n";
    }
    script += "commit\n";
  }
  return script;
}
