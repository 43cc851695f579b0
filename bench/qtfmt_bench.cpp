// Formatting a 4 GiB sparse image through the console's device operations,
// with the bad-block scan and without it (-k). Reports the time of one
// format and the blocks it lays out per second. The image lives in a
// temporary folder (QT_BENCH_DIR, else /tmp) and is mapped as drive E:.
#define _FILE_OFFSET_BITS 64

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "tools/format/qtfmt.h"
#include "tools/format/qtfmtmain.h"

namespace {

constexpr uint64_t kImageBytes = uint64_t{4} << 30;

// Gives the image back its holes: truncated to nothing, then to its size.
bool ResetImage(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  const bool done = fd >= 0 && ftruncate(fd, 0) == 0 && ftruncate(fd, static_cast<off_t>(kImageBytes)) == 0;
  if (fd >= 0) {
    close(fd);
  }
  return done;
}

void FormatSparseImage(benchmark::State& state) {
  const bool scan = state.range(0) != 0;
  const char* dir = getenv("QT_BENCH_DIR");
  const std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/qtfmt-bench.img";
  setenv("QUINTARA_DRIVE_E", path.c_str(), 1);
  // The volume of 4 GiB at 512-byte sectors comes out at B = 1024.
  const uint64_t blocks = kImageBytes / 1024;
  for (auto _ : state) {
    state.PauseTiming();
    if (!ResetImage(path)) {
      state.SkipWithError("cannot make the sparse image");
      break;
    }
    state.ResumeTiming();
    const CoreStatus st = qtFormat(&kConsoleDeviceOps, u"qntfmt.exe", u"E:", 0, scan ? 1 : 0, 1, 0, 0, nullptr);
    if (st != ERR_NONE) {
      state.SkipWithError("the format failed");
      break;
    }
  }
  state.counters["blocks_per_second"] =
      benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsIterationInvariantRate);
  unlink(path.c_str());
}

BENCHMARK(FormatSparseImage)
    ->ArgName("scan")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
