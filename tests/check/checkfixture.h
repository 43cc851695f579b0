// The checker's test volumes, built the way a user builds them: formatted
// by qntfmt on a sparse image mapped as a drive, then filled by a
// qtexercise script (images made by the core's own entry points). Each
// fixture is built once per test program, in a temporary folder removed at
// exit, and handed out as a medium.
//
//   V0   a fresh 1 MiB volume, B = 512 (N = 2048), formatted with -k
//   V1   V0 after: mkdir \A, mkdir \A\B, put 100 bytes as \A\B\s (inline),
//        put 1,500 bytes as \f1 (depth 1), put 57,856 bytes as \f2 (depth 2,
//        two "INDI" blocks), label VOL, commit
//   V2   N = 16384 holding one file \big of 12,545 blocks (depth 3)
//   V3a  2048 blocks formatted with one bad sector, then the V1 script
//   V3b  2048 blocks formatted with 113 bad sectors (a depth-2 bad-block
//        file), then the V1 script
//   V0L  V0 after label VOL and a commit (the inode map stays at 16 bytes)
//   D31  V0 after 129 nested one-letter directories and \e holding the
//        directory \e\f, \e renamed into the deepest: f lies 131 levels down
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/testdev.h"

enum class CheckBase { kV0, kV1, kV2, kV3a, kV3b, kD31, kV0Label };

// The programs the fixtures and the black-box tests run, from the build.
struct CheckPrograms {
  std::string qntfmt;
  std::string qtexercise;
  std::string qntcheck;
};
const CheckPrograms& CheckProgramPaths();

// A temporary folder of this test program (made once, removed at exit).
const std::string& CheckTempDir();

// The environment every program runs with: drive E: mapped to image, the
// drive table (QUINTARA_DRIVES) the given file or an empty one.
std::vector<std::string> CheckEnvironment(const std::string& image, const std::string& table = "");

// The medium of a fixture (built on first use).
const DevImage& CheckFixture(CheckBase base);
// Its name, as the corpus calls it.
const char* CheckBaseName(CheckBase base);

// A host file of count bytes in the temporary folder, of a pattern that
// differs with seed; its path.
std::string CheckHostFile(const std::string& name, uint32_t count, uint32_t seed);

// Runs a qtexercise script on the image file (test assertions).
void CheckRunScript(const std::string& image, const std::string& script);
