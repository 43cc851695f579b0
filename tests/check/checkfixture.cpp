// The checker's test volumes (see checkfixture.h).
#define _FILE_OFFSET_BITS 64

#include "tests/check/checkfixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

#include "tests/support/testprog.h"
#include "tests/tools/imagefile.h"

#if !defined(QT_QNTFMT) || !defined(QT_QTEXERCISE) || !defined(QT_QNTCHECK)
#error "QT_QNTFMT, QT_QTEXERCISE and QT_QNTCHECK name the programs"
#endif

namespace {

// Builds the test volumes by running the real programs as children: a sparse image is formatted by
// qntfmt, then for the fuller volumes qtexercise plays a script file on drive E:. CheckFixture
// leads the way: the first request for a volume builds its image file and reads it into memory,
// and later requests get that same object. Images, scripts, drive tables and host files share one
// temporary folder. Steps that use gtest's ASSERT macros return void, and a caller with a further
// step to run checks them for failure first.
constexpr uint64_t kSector = 512;

// The temporary folder, removed when the program ends.
struct CheckTemp {
  std::string path;
  CheckTemp() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qntcheck-test-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the real name once it succeeds; on
    // failure path stays empty.
    if (mkdtemp(pattern.data()) != nullptr) {
      path = pattern;
    }
  }
  ~CheckTemp() {
    // With an error code remove_all reports a file system error instead of throwing it, and an
    // exception leaving a destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

void CheckWriteFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// qntfmt on a fresh sparse image of sectors sectors; bad sectors come from
// the drive table.
void CheckFormat(const std::string& image, uint64_t sectors, const std::vector<std::string>& args,
                 const std::vector<uint64_t>& bad = {}) {
  ASSERT_TRUE(MakeSparseFile(image, sectors * kSector));
  std::vector<std::string> env;
  if (bad.empty()) {
    env = CheckEnvironment(image);
  } else {
    std::string list;
    for (uint64_t s : bad) {
      list += (list.empty() ? "" : ",") + std::to_string(s);
    }
    const std::string table = image + ".drives";
    // Sector 1500 alone gives "bad=1500", several give a list such as "bad=1000,1002". The table
    // also maps E: to the image, so this environment leaves QUINTARA_DRIVE_E out.
    CheckWriteFile(table, "E: " + image + " bad=" + list + "\n");
    env = {"PATH=/usr/bin:/bin", "HOME=" + CheckTempDir(), "QUINTARA_DRIVES=" + table, "QUINTARA_TEST_FAULTS=1"};
  }
  std::vector<std::string> all = {"E:", "-q"};
  all.insert(all.end(), args.begin(), args.end());
  const ProgramRun run = RunProgram(CheckProgramPaths().qntfmt, all, env);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
}

std::string CheckV1Script() {
  return "mkdir \\A\nmkdir \\A\\B\nput " + CheckHostFile("s", 100, 1) + " \\A\\B\\s\nput " +
         CheckHostFile("f1", 1500, 2) + " \\f1\nput " + CheckHostFile("f2", 57856, 3) +
         " \\f2\nlabel VOL\ncommit\n";
}

std::string CheckD31Script() {
  std::string script;
  std::string deep;
  for (uint32_t i = 0; i < 129; ++i) {
    // deep gains one \a per turn, so each mkdir finds its parent already made. After 129 turns the
    // rename puts e at level 130, which carries f to level 131.
    deep += "\\a";
    script += "mkdir " + deep + "\n";
  }
  return script + "mkdir \\e\nmkdir \\e\\f\nrename \\e " + deep + "\\e\ncommit\n";
}

// every other sector from first on, count of them.
std::vector<uint64_t> CheckEveryOther(uint64_t first, uint32_t count) {
  std::vector<uint64_t> out;
  for (uint32_t i = 0; i < count; ++i) {
    // From 1000 with a count of 113 this gives 1000, 1002 and so on up to 1224, no two of them
    // adjacent.
    out.push_back(first + 2 * i);
  }
  return out;
}

void CheckBuild(CheckBase base, const std::string& image) {
  switch (base) {
    case CheckBase::kV0:
      CheckFormat(image, 2048, {"-k"});
      break;
    case CheckBase::kV1:
      // A failed ASSERT leaves just CheckFormat; without this wrapper the script would still run
      // on an image that was not formatted.
      ASSERT_NO_FATAL_FAILURE(CheckFormat(image, 2048, {"-k"}));
      CheckRunScript(image, CheckV1Script());
      break;
    case CheckBase::kV2:
      ASSERT_NO_FATAL_FAILURE(CheckFormat(image, 16384, {"-k"}));
      CheckRunScript(image, "put " + CheckHostFile("big", 12545 * 512, 4) + " \\big\ncommit\n");
      break;
    case CheckBase::kV3a:
      ASSERT_NO_FATAL_FAILURE(CheckFormat(image, 2048, {}, {1500}));
      CheckRunScript(image, CheckV1Script());
      break;
    case CheckBase::kV3b:
      ASSERT_NO_FATAL_FAILURE(CheckFormat(image, 2048, {}, CheckEveryOther(1000, 113)));
      CheckRunScript(image, CheckV1Script());
      break;
    case CheckBase::kV0Label:
      ASSERT_NO_FATAL_FAILURE(CheckFormat(image, 2048, {"-k"}));
      CheckRunScript(image, "label VOL\ncommit\n");
      break;
    case CheckBase::kD31:
      ASSERT_NO_FATAL_FAILURE(CheckFormat(image, 2048, {"-k"}));
      CheckRunScript(image, CheckD31Script());
      break;
  }
}

}  // namespace

const CheckPrograms& CheckProgramPaths() {
  static const CheckPrograms programs{QT_QNTFMT, QT_QTEXERCISE, QT_QNTCHECK};
  return programs;
}

const std::string& CheckTempDir() {
  static CheckTemp temp;
  return temp.path;
}

std::string CheckHostFile(const std::string& name, uint32_t count, uint32_t seed) {
  const std::string path = CheckTempDir() + "/" + name;
  std::string bytes(count, '\0');
  for (uint32_t i = 0; i < count; ++i) {
    // i * 7 repeats after 256 bytes and would make all 512-byte blocks alike; i / 251 sets them
    // apart. With seed 1, byte 0 is 13 and byte 512 is 15.
    bytes[i] = static_cast<char>((i * 7 + seed * 13 + i / 251) & 0xFF);
  }
  CheckWriteFile(path, bytes);
  return path;
}

std::vector<std::string> CheckEnvironment(const std::string& image, const std::string& table) {
  std::string drives = table;
  if (drives.empty()) {
    drives = CheckTempDir() + "/no-drives";
    if (access(drives.c_str(), F_OK) != 0) {
      CheckWriteFile(drives, "");
    }
  }
  // The mapping of E: must stay the last entry: the black-box test drops the last one to run with
  // the drive unmapped.
  return {"PATH=/usr/bin:/bin", "HOME=" + CheckTempDir(), "XDG_CONFIG_HOME=" + CheckTempDir(),
          "QUINTARA_DRIVES=" + drives, "QUINTARA_DRIVE_E=" + image};
}

const char* CheckBaseName(CheckBase base) {
  // Indexed by the enum's value, so the names must keep the order of CheckBase.
  static const char* const kNames[] = {"V0", "V1", "V2", "V3a", "V3b", "D31", "V0L"};
  return kNames[static_cast<int>(base)];
}

const DevImage& CheckFixture(CheckBase base) {
  static std::map<CheckBase, std::unique_ptr<DevImage>> built;
  auto it = built.find(base);
  if (it == built.end()) {
    const std::string image = CheckTempDir() + "/" + CheckBaseName(base) + ".img";
    CheckBuild(base, image);
    it = built.emplace(base, std::make_unique<DevImage>(ReadImageFile(image))).first;
  }
  // Callers share this object, so a test that alters a volume must work on a copy.
  return *it->second;
}

void CheckRunScript(const std::string& image, const std::string& script) {
  const std::string path = image + ".script";
  ASSERT_NO_FATAL_FAILURE(CheckWriteFile(path, script));
  const ProgramRun run = RunProgram(CheckProgramPaths().qtexercise, {"E:", path}, CheckEnvironment(image));
  ASSERT_EQ(run.status, 0) << run.err;
}
