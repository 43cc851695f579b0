// The checker agrees with the core: on every volume the core made through
// qtexercise (the corpus's base volumes, a tree nested as deep as a path
// allows, the benchmark's volume of small files, and a seeded random script
// of several hundred operations with commits between them) qntcheck -i
// exits 0, finds nothing and prints a report that adds up, and the image is
// unchanged.
#define _FILE_OFFSET_BITS 64

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/check/checkfixture.h"
#include "tests/support/testcheck.h"
#include "tests/support/testos.h"
#include "tests/support/testprog.h"
#include "tests/support/testscript.h"
#include "tests/support/testvolume.h"
#include "tests/tools/imagefile.h"

namespace {

class AgreeTest : public TestOsTest {
 protected:
  // qntcheck -i on the image file: a clean run, and the file unchanged.
  void ExpectClean(const std::string& file) {
    const DevImage before = ReadImageFile(file);
    const ProgramRun run = RunProgram(CheckProgramPaths().qntcheck, {"E:", "-i"}, CheckEnvironment(file));
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("Errors Detected"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("qntcheck.exe completed.\n"), std::string::npos) << run.out;
    EXPECT_TRUE(TestReportAddsUp(run.out));
    EXPECT_TRUE(ReadImageFile(file) == before) << "the image changed";
  }
};

TEST_F(AgreeTest, TheCorpusBaseVolumesAreClean) {
  for (CheckBase base : {CheckBase::kV0, CheckBase::kV1, CheckBase::kV2, CheckBase::kV3a, CheckBase::kV3b,
                         CheckBase::kV0Label}) {
    SCOPED_TRACE(CheckBaseName(base));
    const std::string file = CheckTempDir() + "/agree.img";
    ASSERT_TRUE(WriteImageFile(file, CheckFixture(base)));
    ExpectClean(file);
  }
}

// 130 nested directories of one letter: a path of 260 units, the deepest
// the walk enters, with a file at the bottom.
TEST_F(AgreeTest, ATreeAsDeepAsAPathAllowsIsClean) {
  const std::string file = CheckTempDir() + "/deep.img";
  ASSERT_TRUE(MakeSparseFile(file, 2048 * 512));
  const ProgramRun format = RunProgram(CheckProgramPaths().qntfmt, {"E:", "-q", "-k"}, CheckEnvironment(file));
  ASSERT_EQ(format.status, 0);
  std::string script;
  std::string path;
  for (uint32_t level = 0; level < 130; ++level) {
    path += "\\d";
    script += "mkdir " + path + "\n";
  }
  script += "create \\d\\f\ncommit\n";
  ASSERT_NO_FATAL_FAILURE(CheckRunScript(file, script));
  ExpectClean(file);
}

// The benchmark's volume: 4 GiB at B = 4096, directories of files of 0 to
// 8 KiB. Four directories of 250 files here; the long setting builds the
// benchmark's own 100 directories of 1,000.
TEST_F(AgreeTest, TheBenchmarkVolumeOfSmallFilesIsClean) {
  const bool whole = TestSoakFactor() > 1;
  const std::string file = CheckTempDir() + "/small-files.img";
  ASSERT_TRUE(MakeSparseFile(file, uint64_t{4} << 30));
  const ProgramRun format =
      RunProgram(CheckProgramPaths().qntfmt, {"E:", "-q", "-k", "-b:4096"}, CheckEnvironment(file));
  ASSERT_EQ(format.status, 0) << format.out << format.err;
  std::vector<std::string> hosts;
  for (uint32_t size : TestSmallFileSizes()) {
    hosts.push_back(CheckHostFile("small" + std::to_string(size), size, size / 256));
  }
  ASSERT_NO_FATAL_FAILURE(CheckRunScript(file, TestSmallFilesScript(whole ? 100 : 4, whole ? 1000 : 250, hosts, 4096)));
  ExpectClean(file);
  unlink(file.c_str());
}

// The model of a random script: the directories and files it has made.
struct ScriptModel {
  std::vector<std::string> dirs = {""};  // "" is the root
  std::map<std::string, uint32_t> files;  // path -> size
  uint32_t names = 0;
};

std::string RandomOperation(ScriptModel& m, std::mt19937& rng, const std::vector<std::string>& hosts) {
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto anyFile = [&]() {
    auto it = m.files.begin();
    std::advance(it, static_cast<long>(pick(m.files.size())));
    return it->first;
  };
  const uint32_t kind = rng() % 100;
  const std::string dir = m.dirs[pick(m.dirs.size())];
  const std::string name = dir + "\\n" + std::to_string(m.names++);
  if (kind < 12 && m.dirs.size() < 40) {
    m.dirs.push_back(name);
    return "mkdir " + name;
  }
  if (kind < 45 || m.files.empty()) {
    const size_t h = pick(hosts.size());
    m.files[name] = 0;
    return "put " + hosts[h] + " " + name;
  }
  const std::string f = anyFile();
  if (kind < 60) {
    const uint32_t size = rng() % 4 == 0 ? 57344 + rng() % 70000 : rng() % 6000;
    m.files[f] = size;
    return "size " + f + " " + std::to_string(size);
  }
  if (kind < 70) {
    const std::string to = m.dirs[pick(m.dirs.size())] + "\\r" + std::to_string(m.names++);
    m.files[to] = m.files[f];
    m.files.erase(f);
    return "rename " + f + " " + to;
  }
  if (kind < 80) {
    m.files.erase(f);
    return "delete " + f;
  }
  if (kind < 86) {
    return "attr " + f + " 0" + std::to_string(1 + rng() % 8) + "00";
  }
  if (kind < 90) {
    return "label L" + std::to_string(rng() % 1000);
  }
  return "commit";
}

TEST_F(AgreeTest, ASeededRandomScriptLeavesACleanVolume) {
  const uint32_t soak = TestSoakFactor();
  for (uint32_t round = 0; round < soak; ++round) {
    const uint32_t seed = 20261 + round;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::string file = CheckTempDir() + "/random.img";
    ASSERT_TRUE(MakeSparseFile(file, 65536 * 512));
    const ProgramRun format = RunProgram(CheckProgramPaths().qntfmt, {"E:", "-q", "-k"}, CheckEnvironment(file));
    ASSERT_EQ(format.status, 0);
    std::vector<std::string> hosts;
    for (uint32_t size : {0u, 100u, 449u, 1500u, 5000u, 60000u}) {
      const std::string host = CheckTempDir() + "/host" + std::to_string(size);
      std::string bytes(size, 'q');
      FILE* f = std::fopen(host.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
      hosts.push_back(host);
    }
    ScriptModel model;
    std::string script;
    for (uint32_t i = 0; i < 400; ++i) {
      script += RandomOperation(model, rng, hosts) + "\n";
    }
    script += "commit\n";
    ASSERT_NO_FATAL_FAILURE(CheckRunScript(file, script));
    ExpectClean(file);
  }
}

}  // namespace
