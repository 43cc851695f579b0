// The core through its entry points, each case beside the raw device doing
// the same bytes through the same Dev* calls, on the program's device
// (benchdev.h): sequential write (with the commit) and read of a 256 MiB
// file in 1 MiB calls; create and write of 10,000 files of 4 KiB (with a
// commit) and their delete (with a commit), 100 to a directory or all in
// one; and a one-block overwrite followed by a commit. Each case runs at
// B = 512 and B = 4096 on a volume formatted fresh for it. Reported: MB/s
// (bytes_per_second), operations per second (items_per_second or the
// *_per_s counters), and what reached the medium per operation
// (device_blocks_per_*; for the sequential cases, blocks written per block
// of the file, the device's write calls per MiB, and the time of the write
// calls and of the commit apart). The raw cases start from a fresh device
// as the core's do, so an image file grows in both.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/benchdev.h"
#include "common/vslprint.h"
#include "core/qtcore.h"
#include "core/qtmeta.h"
#include "core/qtvolume.h"

namespace {

constexpr uint64_t kDeviceBytes = uint64_t{384} << 20;
constexpr uint32_t kFileBytes = 256u << 20;
constexpr uint32_t kCallBytes = 1u << 20;
constexpr uint32_t kSmallFiles = 10000;
constexpr uint32_t kSmallBytes = 4096;
constexpr uint32_t kOverwriteFileBytes = 1u << 20;

// A fresh device with a formatted volume, opened and mounted; closed at the
// end of the scope.
class BenchVolume {
 public:
  BenchVolume(benchmark::State& state, uint32_t blockSize) : blockSize_(blockSize) {
    VslOutputHook.fn = nullptr;  // the core's banner is no figure
    if (!BenchDeviceFormat(kDeviceBytes, blockSize)) {
      state.SkipWithError("the device cannot be made or formatted");
      return;
    }
    if (qtOpenVolume(&vol_, BenchDeviceIdentity(), 260, 260, u":") != ERR_NONE || qtMount(vol_) != ERR_NONE) {
      state.SkipWithError("the volume does not mount");
      Close();
    }
  }
  ~BenchVolume() { Close(); }
  BenchVolume(const BenchVolume&) = delete;
  BenchVolume& operator=(const BenchVolume&) = delete;

  VolumeObject* vol() const { return vol_; }
  bool ok() const { return vol_ != nullptr; }
  uint32_t blockSize() const { return blockSize_; }
  // Unmounts and mounts again: nothing of the volume stays cached.
  bool Remount() { return qtUnmount(vol_) == ERR_NONE && qtMount(vol_) == ERR_NONE; }

 private:
  void Close() {
    if (vol_ != nullptr) {
      qtUnmount(vol_);
      qtCloseVolume(vol_);
      vol_ = nullptr;
    }
  }

  uint32_t blockSize_;
  VolumeObject* vol_ = nullptr;
};

// The raw device of a fresh volume, in units of B, opened through Dev*.
class BenchRaw {
 public:
  BenchRaw(benchmark::State& state, uint32_t blockSize) : blockSize_(blockSize) {
    if (!BenchDeviceFormat(kDeviceBytes, blockSize) || DevOpen(BenchDeviceIdentity(), &dev_) != ERR_NONE ||
        DevSetGeometry(dev_, DevGeometry{blockSize, static_cast<uint32_t>(kDeviceBytes / blockSize)}) != ERR_NONE) {
      state.SkipWithError("the raw device cannot be opened");
      dev_ = nullptr;
    }
  }
  ~BenchRaw() {
    if (dev_ != nullptr) {
      DevClose(dev_);
    }
  }
  BenchRaw(const BenchRaw&) = delete;
  BenchRaw& operator=(const BenchRaw&) = delete;

  bool ok() const { return dev_ != nullptr; }
  DevHandle dev() const { return dev_; }
  // Where the raw transfers start: past the fixed blocks of the format.
  uint32_t first() const { return (64u << 10) / blockSize_; }
  uint32_t blocks(uint64_t bytes) const { return static_cast<uint32_t>(bytes / blockSize_); }

 private:
  uint32_t blockSize_;
  DevHandle dev_ = nullptr;
};

std::vector<uint8_t> BenchBytes(uint32_t count, uint32_t seed) {
  std::vector<uint8_t> bytes(count);
  for (uint32_t i = 0; i < count; ++i) {
    bytes[i] = static_cast<uint8_t>(i * 131 + seed * 7 + i / 4096);
  }
  return bytes;
}

bool BenchFail(benchmark::State& state, const char* what, CoreStatus st) {
  if (st == ERR_NONE) {
    return false;
  }
  state.SkipWithError((std::string(what) + " gave status " + std::to_string(st)).c_str());
  return true;
}

double BenchSeconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Writes the file of kFileBytes in calls of kCallBytes.
bool BenchWriteFile(benchmark::State& state, VolumeObject* vol, uint32_t inode, const std::vector<uint8_t>& chunk) {
  for (uint32_t at = 0; at < kFileBytes; at += kCallBytes) {
    uint32_t count = kCallBytes;
    if (BenchFail(state, "qtWrite", qtWrite(vol, inode, at, chunk.data(), &count))) {
      return false;
    }
  }
  return true;
}

// What reached the medium: bytes, and the write calls that carried them
// (per MiB of the file; the raw case moves 1 MiB a call).
struct BenchWritten {
  uint64_t bytes = 0;
  uint64_t calls = 0;
};

// Counts what reaches the medium while it lives.
class BenchWriteCount {
 public:
  explicit BenchWriteCount(BenchWritten* total)
      : total_(total), bytes_(BenchDeviceBytesWritten()), calls_(BenchDeviceWriteCalls()) {}
  ~BenchWriteCount() {
    total_->bytes += BenchDeviceBytesWritten() - bytes_;
    total_->calls += BenchDeviceWriteCalls() - calls_;
  }
  BenchWriteCount(const BenchWriteCount&) = delete;
  BenchWriteCount& operator=(const BenchWriteCount&) = delete;

 private:
  BenchWritten* total_;
  uint64_t bytes_;
  uint64_t calls_;
};

void BenchSequentialBytes(benchmark::State& state, const BenchWritten& written) {
  const double bytes = static_cast<double>(state.iterations()) * kFileBytes;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["device_blocks_per_block"] = static_cast<double>(written.bytes) / bytes;
  if (written.calls != 0) {
    state.counters["device_writes_per_MiB"] = static_cast<double>(written.calls) / (bytes / (1u << 20));
  }
}

void SequentialWrite(benchmark::State& state) {
  const uint32_t blockSize = static_cast<uint32_t>(state.range(0));
  const std::vector<uint8_t> chunk = BenchBytes(kCallBytes, 1);
  BenchWritten written;
  double writeSeconds = 0;
  double commitSeconds = 0;
  std::unique_ptr<BenchVolume> v;
  for (auto _ : state) {
    state.PauseTiming();
    v.reset();
    v = std::make_unique<BenchVolume>(state, blockSize);
    uint32_t inode = 0;
    if (!v->ok() || BenchFail(state, "qtCreateFile", qtCreateFile(v->vol(), u"\\big", 0, &inode))) {
      break;
    }
    state.ResumeTiming();
    BenchWriteCount count(&written);
    const auto start = std::chrono::steady_clock::now();
    if (!BenchWriteFile(state, v->vol(), inode, chunk)) {
      break;
    }
    const auto commit = std::chrono::steady_clock::now();
    if (BenchFail(state, "qtTransact", qtTransact(v->vol()))) {
      break;
    }
    writeSeconds += BenchSeconds(start) - BenchSeconds(commit);
    commitSeconds += BenchSeconds(commit);
  }
  BenchSequentialBytes(state, written);
  // Where the time went: the write calls, and the commit that makes the
  // bytes durable (the flushes of the medium included).
  state.counters["write_calls_ms"] = writeSeconds * 1000 / static_cast<double>(state.iterations());
  state.counters["commit_ms"] = commitSeconds * 1000 / static_cast<double>(state.iterations());
}

void RawSequentialWrite(benchmark::State& state) {
  const uint32_t blockSize = static_cast<uint32_t>(state.range(0));
  const std::vector<uint8_t> chunk = BenchBytes(kCallBytes, 1);
  BenchWritten written;
  std::unique_ptr<BenchRaw> raw;
  for (auto _ : state) {
    // A fresh device each time, as the core's case has: an image file that
    // was written once before would not have to grow again.
    state.PauseTiming();
    raw.reset();
    raw = std::make_unique<BenchRaw>(state, blockSize);
    if (!raw->ok()) {
      break;
    }
    state.ResumeTiming();
    BenchWriteCount count(&written);
    for (uint32_t at = 0; at < kFileBytes; at += kCallBytes) {
      if (BenchFail(state, "DevWrite",
                    DevWrite(raw->dev(), chunk.data(), raw->first() + raw->blocks(at), raw->blocks(kCallBytes)))) {
        break;
      }
    }
    if (BenchFail(state, "DevFlush", DevFlush(raw->dev()))) {
      break;
    }
  }
  BenchSequentialBytes(state, written);
}

void SequentialRead(benchmark::State& state) {
  const uint32_t blockSize = static_cast<uint32_t>(state.range(0));
  BenchVolume v(state, blockSize);
  uint32_t inode = 0;
  if (!v.ok() || BenchFail(state, "qtCreateFile", qtCreateFile(v.vol(), u"\\big", 0, &inode)) ||
      !BenchWriteFile(state, v.vol(), inode, BenchBytes(kCallBytes, 2)) ||
      BenchFail(state, "qtTransact", qtTransact(v.vol())) || !v.Remount()) {
    return;
  }
  std::vector<uint8_t> chunk(kCallBytes);
  for (auto _ : state) {
    for (uint32_t at = 0; at < kFileBytes; at += kCallBytes) {
      uint32_t count = kCallBytes;
      if (BenchFail(state, "qtRead", qtRead(v.vol(), inode, at, chunk.data(), &count))) {
        break;
      }
    }
    benchmark::DoNotOptimize(chunk.data());
  }
  BenchSequentialBytes(state, BenchWritten{});
}

void RawSequentialRead(benchmark::State& state) {
  const uint32_t blockSize = static_cast<uint32_t>(state.range(0));
  BenchRaw raw(state, blockSize);
  if (!raw.ok()) {
    return;
  }
  std::vector<uint8_t> chunk(kCallBytes);
  for (auto _ : state) {
    for (uint32_t at = 0; at < kFileBytes; at += kCallBytes) {
      if (BenchFail(state, "DevRead", DevRead(raw.dev(), chunk.data(), raw.first() + raw.blocks(at), raw.blocks(kCallBytes)))) {
        break;
      }
    }
    benchmark::DoNotOptimize(chunk.data());
  }
  BenchSequentialBytes(state, BenchWritten{});
}

// The path of small file i, perDirectory to a directory ("\d<n>\f<i>").
std::u16string BenchSmallPath(uint32_t i, uint32_t perDirectory, bool directoryOnly) {
  const std::string dir = "\\d" + std::to_string(i / perDirectory);
  const std::string path = directoryOnly ? dir : dir + "\\f" + std::to_string(i);
  return std::u16string(path.begin(), path.end());
}


void SmallFiles(benchmark::State& state) {
  const uint32_t blockSize = static_cast<uint32_t>(state.range(0));
  const uint32_t perDirectory = static_cast<uint32_t>(state.range(1));
  const std::vector<uint8_t> bytes = BenchBytes(kSmallBytes, 3);
  double createSeconds = 0;
  double deleteSeconds = 0;
  uint64_t createBytes = 0;
  uint64_t deleteBytes = 0;
  std::unique_ptr<BenchVolume> v;
  for (auto _ : state) {
    state.PauseTiming();
    v.reset();
    v = std::make_unique<BenchVolume>(state, blockSize);
    if (!v->ok()) {
      break;
    }
    VolumeObject* vol = v->vol();
    state.ResumeTiming();
    uint64_t before = BenchDeviceBytesWritten();
    auto start = std::chrono::steady_clock::now();
    CoreStatus st = ERR_NONE;
    for (uint32_t i = 0; i < kSmallFiles && st == ERR_NONE; ++i) {
      if (i % perDirectory == 0) {
        st = qtMakeDir(vol, BenchSmallPath(i, perDirectory, true).c_str(), 0);
      }
      uint32_t inode = 0;
      if (st == ERR_NONE) {
        st = qtCreateFile(vol, BenchSmallPath(i, perDirectory, false).c_str(), 0, &inode);
      }
      uint32_t count = kSmallBytes;
      if (st == ERR_NONE) {
        st = qtWrite(vol, inode, 0, bytes.data(), &count);
      }
    }
    if (BenchFail(state, "create and write", st) || BenchFail(state, "qtTransact", qtTransact(vol))) {
      break;
    }
    createSeconds += BenchSeconds(start);
    createBytes += BenchDeviceBytesWritten() - before;
    before = BenchDeviceBytesWritten();
    start = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < kSmallFiles && st == ERR_NONE; ++i) {
      st = qtDeleteFile(vol, BenchSmallPath(i, perDirectory, false).c_str());
    }
    if (BenchFail(state, "qtDeleteFile", st) || BenchFail(state, "qtTransact", qtTransact(vol))) {
      break;
    }
    deleteSeconds += BenchSeconds(start);
    deleteBytes += BenchDeviceBytesWritten() - before;
  }
  const double files = static_cast<double>(state.iterations()) * kSmallFiles;
  state.counters["create_write_per_s"] = files / createSeconds;
  state.counters["delete_per_s"] = files / deleteSeconds;
  state.counters["device_blocks_per_create"] = static_cast<double>(createBytes) / blockSize / files;
  state.counters["device_blocks_per_delete"] = static_cast<double>(deleteBytes) / blockSize / files;
}

void RawSmallFiles(benchmark::State& state) {
  const uint32_t blockSize = static_cast<uint32_t>(state.range(0));
  const std::vector<uint8_t> bytes = BenchBytes(kSmallBytes, 3);
  BenchRaw raw(state, blockSize);
  if (!raw.ok()) {
    return;
  }
  for (auto _ : state) {
    for (uint32_t i = 0; i < kSmallFiles; ++i) {
      const uint32_t first = raw.first() + raw.blocks(uint64_t{i} * kSmallBytes);
      if (BenchFail(state, "DevWrite", DevWrite(raw.dev(), bytes.data(), first, raw.blocks(kSmallBytes)))) {
        break;
      }
    }
    if (BenchFail(state, "DevFlush", DevFlush(raw.dev()))) {
      break;
    }
  }
  state.counters["write_per_s"] =
      benchmark::Counter(static_cast<double>(kSmallFiles), benchmark::Counter::kIsIterationInvariantRate);
}

void OverwriteCommit(benchmark::State& state) {
  const uint32_t blockSize = static_cast<uint32_t>(state.range(0));
  BenchVolume v(state, blockSize);
  uint32_t inode = 0;
  const std::vector<uint8_t> file = BenchBytes(kOverwriteFileBytes, 4);
  uint32_t count = kOverwriteFileBytes;
  if (!v.ok() || BenchFail(state, "qtCreateFile", qtCreateFile(v.vol(), u"\\file", 0, &inode)) ||
      BenchFail(state, "qtWrite", qtWrite(v.vol(), inode, 0, file.data(), &count)) ||
      BenchFail(state, "qtTransact", qtTransact(v.vol()))) {
    return;
  }
  const std::vector<uint8_t> block = BenchBytes(blockSize, 5);
  const uint32_t blocks = kOverwriteFileBytes / blockSize;
  const uint64_t before = BenchDeviceBytesWritten();
  uint32_t n = 0;
  for (auto _ : state) {
    count = blockSize;
    const uint32_t at = (n++ * 37 % blocks) * blockSize;
    if (BenchFail(state, "qtWrite", qtWrite(v.vol(), inode, at, block.data(), &count)) ||
        BenchFail(state, "qtTransact", qtTransact(v.vol()))) {
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["device_blocks_per_op"] =
      static_cast<double>(BenchDeviceBytesWritten() - before) / blockSize / static_cast<double>(state.iterations());
}

void RawOverwriteCommit(benchmark::State& state) {
  const uint32_t blockSize = static_cast<uint32_t>(state.range(0));
  BenchRaw raw(state, blockSize);
  if (!raw.ok()) {
    return;
  }
  const std::vector<uint8_t> block = BenchBytes(blockSize, 5);
  const uint32_t blocks = kOverwriteFileBytes / blockSize;
  uint32_t n = 0;
  for (auto _ : state) {
    if (BenchFail(state, "DevWrite", DevWrite(raw.dev(), block.data(), raw.first() + n++ * 37 % blocks, 1)) ||
        BenchFail(state, "DevFlush", DevFlush(raw.dev()))) {
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BlockSizes(benchmark::internal::Benchmark* b) { b->ArgName("B")->Arg(512)->Arg(4096); }

void SmallFileShapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"B", "per_dir"});
  for (int64_t blockSize : {512, 4096}) {
    for (int64_t perDirectory : {100, 10000}) {
      b->Args({blockSize, perDirectory});
    }
  }
}

BENCHMARK(SequentialWrite)->Apply(BlockSizes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(RawSequentialWrite)->Apply(BlockSizes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(SequentialRead)->Apply(BlockSizes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(RawSequentialRead)->Apply(BlockSizes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(SmallFiles)->Apply(SmallFileShapes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(RawSmallFiles)->Apply(BlockSizes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(OverwriteCommit)->Apply(BlockSizes)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(RawOverwriteCommit)->Apply(BlockSizes)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::AddCustomContext("device", BenchDeviceName());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  BenchDeviceDrop();
  return 0;
}
