// Checking sparse images: a 4 GiB one at B = 4096 holding 100,000 small
// files in 100 directories of 1,000 (0 to 8 KiB each, built once by qntfmt
// and a qtexercise script and kept for later runs), a fresh 4 GiB one
// formatted with -b:512 (the formatter takes B = 1024 there: at 512 the
// metaroot describes at most 3,612,672 blocks), and a fresh one of those
// 3,612,672 blocks at B = 512. Reports the wall seconds and the peak
// resident memory of `qntcheck E: -i` as a program (which must exit 0 and
// find nothing), and the seconds of each pass of an in-process check over
// the console programs' own ports (the passes are timed by when their
// titles are printed). Images live in QT_BENCH_DIR, else /tmp, mapped as
// drive E:.
#define _FILE_OFFSET_BITS 64

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/vslprint.h"
#include "tests/support/testscript.h"
#include "tools/check/qtchkrun.h"

#if !defined(QT_QNTFMT) || !defined(QT_QTEXERCISE) || !defined(QT_QNTCHECK)
#error "QT_QNTFMT, QT_QTEXERCISE and QT_QNTCHECK name the programs"
#endif

namespace {

constexpr uint64_t kImageBytes = uint64_t{4} << 30;
constexpr uint64_t kLargest512Bytes = uint64_t{3612672} * 512;
constexpr uint32_t kDirectories = 100;
constexpr uint32_t kFilesPerDirectory = 1000;

std::string BenchDir() {
  const char* dir = getenv("QT_BENCH_DIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// Runs a program with E: mapped to image and its standard output going to
// out (or nowhere); its status, and its peak resident memory in KiB.
int BenchRun(const std::vector<std::string>& args, const std::string& image, long* peakKb,
             const std::string& out = "/dev/null") {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("QUINTARA_DRIVE_E", image.c_str(), 1);
    const int null = open("/dev/null", O_RDWR);
    const int to = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(null, 0);
    dup2(to, 1);
    std::vector<char*> argv;
    for (const std::string& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (peakKb != nullptr) {
    *peakKb = usage.ru_maxrss;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool BenchSparse(const std::string& path, uint64_t bytes) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const bool made = fd >= 0 && ftruncate(fd, static_cast<off_t>(bytes)) == 0;
  if (fd >= 0) {
    close(fd);
  }
  return made;
}

bool BenchWrite(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    return false;
  }
  const bool done = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && done;
}

// The image of 100,000 small files, built when it is not there yet.
std::string BenchFilesImage() {
  const std::string image = BenchDir() + "/qtchk-bench-files.img";
  const std::string done = image + ".done";
  struct stat st {};
  if (stat(done.c_str(), &st) == 0) {
    return image;
  }
  if (!BenchSparse(image, kImageBytes) || BenchRun({QT_QNTFMT, "E:", "-q", "-k", "-b:4096"}, image, nullptr) != 0) {
    return "";
  }
  std::vector<std::string> hosts;
  for (uint32_t size : TestSmallFileSizes()) {
    hosts.push_back(BenchDir() + "/qtchk-bench-host" + std::to_string(size));
    if (!BenchWrite(hosts.back(), std::string(size, static_cast<char>('a' + size % 26)))) {
      return "";
    }
  }
  const std::string script = TestSmallFilesScript(kDirectories, kFilesPerDirectory, hosts, 4096);
  const std::string scriptFile = BenchDir() + "/qtchk-bench.script";
  if (!BenchWrite(scriptFile, script) || BenchRun({QT_QTEXERCISE, "E:", scriptFile}, image, nullptr) != 0) {
    return "";
  }
  BenchWrite(done, "");
  return image;
}

// A fresh image of bytes formatted with -b:512.
std::string BenchFreshImage(const char* name, uint64_t bytes) {
  const std::string image = BenchDir() + "/" + name;
  if (!BenchSparse(image, bytes) || BenchRun({QT_QNTFMT, "E:", "-q", "-k", "-b:512"}, image, nullptr) != 0) {
    return "";
  }
  return image;
}

// 0: the small files; 1: fresh, 4 GiB; 2: fresh, the most blocks at B = 512.
std::string BenchImage(int64_t which) {
  if (which == 0) {
    return BenchFilesImage();
  }
  return which == 1 ? BenchFreshImage("qtchk-bench-fresh.img", kImageBytes)
                    : BenchFreshImage("qtchk-bench-fresh512.img", kLargest512Bytes);
}

// The program's output names no error and ends with the report.
bool BenchFoundNothing(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string out = text.str();
  return out.find("Errors Detected") == std::string::npos &&
         out.find("qntcheck.exe completed.\n\nVolume Information:\n") != std::string::npos;
}

void CheckProgram(benchmark::State& state) {
  const std::string image = BenchImage(state.range(0));
  if (image.empty()) {
    state.SkipWithError("cannot build the image");
    return;
  }
  long peakKb = 0;
  const std::string out = image + ".out";
  for (auto _ : state) {
    if (BenchRun({QT_QNTCHECK, "E:", "-i"}, image, &peakKb, out) != 0 || !BenchFoundNothing(out)) {
      state.SkipWithError("the check found something");
      break;
    }
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(peakKb) / 1024.0;
}

// The pass timing: when each title is printed.
const char* const kTitles[] = {
    "Checking critical meta blocks", "Checking indices", "Checking all directory contents and inodes",
    "Checking allocation map", "Checking for stranded blocks", "qntcheck.exe completed.",
};
constexpr size_t kMarks = sizeof kTitles / sizeof kTitles[0];
std::chrono::steady_clock::time_point gMarks[kMarks];

void BenchTimeTitles(uint32_t, const char* text) {
  for (size_t i = 0; i < kMarks; ++i) {
    if (std::string(text).rfind(kTitles[i], 0) == 0) {
      gMarks[i] = std::chrono::steady_clock::now();
    }
  }
}

void CheckInProcess(benchmark::State& state) {
  const std::string image = BenchImage(state.range(0));
  if (image.empty()) {
    state.SkipWithError("cannot build the image");
    return;
  }
  setenv("QUINTARA_DRIVE_E", image.c_str(), 1);
  const VslOutputHookRecord saved = VslOutputHook;
  VslOutputHook = VslOutputHookRecord{BenchTimeTitles, 0};
  double seconds[kMarks - 1] = {};
  for (auto _ : state) {
    const CheckSwitches quiet{0, 0, 1, 0, 0, 0};
    if (CheckVolume(u"qntcheck.exe", u"E:", quiet) != ERR_NONE) {
      state.SkipWithError("the check did not end with 0");
      break;
    }
    for (size_t i = 0; i + 1 < kMarks; ++i) {
      seconds[i] = std::chrono::duration<double>(gMarks[i + 1] - gMarks[i]).count();
    }
  }
  VslOutputHook = saved;
  // The bad-block file is checked between the index pass and the directory
  // pass's title, so it counts with the index pass.
  static const char* const kCounters[] = {"critical_s", "index_s", "directories_s", "allocation_map_s",
                                          "stranded_s"};
  for (size_t i = 0; i + 1 < kMarks; ++i) {
    state.counters[kCounters[i]] = seconds[i];
  }
}

BENCHMARK(CheckProgram)->ArgName("image")->DenseRange(0, 2)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);
BENCHMARK(CheckInProcess)->ArgName("image")->DenseRange(0, 2)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
