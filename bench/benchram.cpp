// The RAM device of the core's benchmarks: the Dev* layer over one block of
// memory, touched whole when made so that no page fault lands inside a
// measurement, and the formatter's device operations over it.
#include <cstdlib>
#include <cstring>

#include "bench/benchdev.h"
#include "tools/format/qtfmt.h"

namespace {

// A new device starts with units of this size, and BenchDeviceFormat returns to it once the
// formatter is done.
constexpr uint32_t kBenchSector = 512;

// size is the memory in bytes and bounds the transfers; unitSize and unitCount are the current
// geometry, which may cover less than size.
struct BenchRam {
  uint8_t* bytes = nullptr;
  uint64_t size = 0;
  uint32_t unitSize = kBenchSector;
  uint32_t unitCount = 0;
  uint64_t written = 0;
  uint64_t writeCalls = 0;
};

BenchRam gRam;

// A handle is good only while the device holds memory, so after BenchDeviceDrop the calls that
// look it up here fail.
BenchRam* BenchRamOf(DevHandle dev) { return dev == &gRam && gRam.bytes != nullptr ? &gRam : nullptr; }

// Whether [first, first + count) units lie on the device; their byte range.
bool BenchRamRange(const BenchRam* ram, uint32_t first, uint32_t count, uint64_t* at, uint64_t* length) {
  *at = uint64_t{first} * ram->unitSize;
  *length = uint64_t{count} * ram->unitSize;
  // Subtracting after the first test keeps the sum from overflowing. With size 1024 and 512-byte
  // units, first 1 and count 2 give at 512 and length 1024, more than the 512 bytes left: false.
  return *at <= ram->size && *length <= ram->size - *at;
}

CoreStatus BenchRamOpenName(const char16_t*, DevHandle* out) { return DevOpen(&gRam, out); }
const char16_t* BenchRamMapName(const char16_t* name) { return name; }
CoreStatus BenchRamVerify(DevHandle, void*, uint32_t, uint32_t) { return ERR_NONE; }
CoreStatus BenchRamNothing(DevHandle) { return ERR_NONE; }

// The entries go by position, and several share one signature, so the compiler would not notice
// two of them swapped.
const DeviceOpsTable kBenchRamOps = {
    BenchRamMapName, BenchRamOpenName, DevGetGeometry, DevSetGeometry, BenchRamNothing, BenchRamVerify,
    DevWrite,        BenchRamNothing,  DevFlush,       BenchRamNothing, DevClose,
};

}  // namespace

// The identity is the address of gRam itself; opening fails until BenchDeviceFormat has given it
// memory.
CoreStatus DevOpen(DevIdentity identity, DevHandle* out) {
  if (identity != &gRam || gRam.bytes == nullptr) {
    return ERR_DEVICE_READ;
  }
  *out = &gRam;
  return ERR_NONE;
}

// Closing keeps the memory and its contents, so the volume can be opened again after the formatter
// closes the device.
CoreStatus DevClose(DevHandle) { return ERR_NONE; }
CoreStatus DevPrepareMount(DevHandle) { return ERR_NONE; }

CoreStatus DevGetGeometry(DevHandle dev, DevGeometry* out) {
  const BenchRam* ram = BenchRamOf(dev);
  if (ram == nullptr) {
    return ERR_DEVICE_READ;
  }
  *out = DevGeometry{ram->unitSize, ram->unitCount};
  return ERR_NONE;
}

CoreStatus DevSetGeometry(DevHandle dev, DevGeometry geometry) {
  BenchRam* ram = BenchRamOf(dev);
  // The product is taken in 64 bits. At 384 MiB, 4096-byte units allow a count up to 98304; a
  // refused geometry leaves the old one in place.
  if (ram == nullptr || geometry.unitSize == 0 || uint64_t{geometry.unitSize} * geometry.unitCount > ram->size) {
    return ERR_GEOMETRY;
  }
  ram->unitSize = geometry.unitSize;
  ram->unitCount = geometry.unitCount;
  return ERR_NONE;
}

CoreStatus DevRead(DevHandle dev, void* buffer, uint32_t first, uint32_t count) {
  const BenchRam* ram = BenchRamOf(dev);
  uint64_t at = 0;
  uint64_t length = 0;
  if (ram == nullptr || !BenchRamRange(ram, first, count, &at, &length)) {
    return ERR_DEVICE_READ;
  }
  std::memcpy(buffer, ram->bytes + at, static_cast<size_t>(length));
  return ERR_NONE;
}

CoreStatus DevWrite(DevHandle dev, const void* buffer, uint32_t first, uint32_t count) {
  BenchRam* ram = BenchRamOf(dev);
  uint64_t at = 0;
  uint64_t length = 0;
  if (ram == nullptr || !BenchRamRange(ram, first, count, &at, &length)) {
    return ERR_DEVICE_WRITE;
  }
  std::memcpy(ram->bytes + at, buffer, static_cast<size_t>(length));
  // Counted in bytes, so the totals hold across a change of unit size; a refused write adds
  // nothing.
  ram->written += length;
  ++ram->writeCalls;
  return ERR_NONE;
}

CoreStatus DevQueryDiscard(DevHandle, uint32_t* drop) {
  *drop = 0;
  return ERR_NONE;
}

// DevWrite has already copied the bytes into the memory, so nothing is pending.
CoreStatus DevFlush(DevHandle) { return ERR_NONE; }

const char* BenchDeviceName() { return "RAM device"; }

bool BenchDeviceFormat(uint64_t bytes, uint32_t blockSize) {
  BenchDeviceDrop();
  gRam.bytes = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(bytes), 1));
  if (gRam.bytes == nullptr) {
    return false;
  }
  // Every page touched now, through a volatile store the compiler keeps
  // (fresh zeroed memory would otherwise fault page by page inside the
  // measurement).
  volatile uint8_t* touch = gRam.bytes;
  for (uint64_t at = 0; at < bytes; at += 4096) {
    touch[at] = 0;
  }
  // The geometry must stand before qtFormat, which reaches the device through the Dev* calls.
  gRam.size = bytes;
  gRam.unitSize = kBenchSector;
  gRam.unitCount = static_cast<uint32_t>(bytes / kBenchSector);
  const CoreStatus st = qtFormat(&kBenchRamOps, u"qntfmt.exe", u"RAM:", blockSize, 0, 1, 0, 0, nullptr);
  // The formatter can change the geometry through its table, and its writes were counted; both are
  // reset so that a measurement starts at 512-byte units and zero.
  gRam.unitSize = kBenchSector;
  gRam.unitCount = static_cast<uint32_t>(bytes / kBenchSector);
  gRam.written = 0;
  gRam.writeCalls = 0;
  return st == ERR_NONE;
}

DevIdentity BenchDeviceIdentity() { return &gRam; }

uint64_t BenchDeviceBytesWritten() { return gRam.written; }
uint64_t BenchDeviceWriteCalls() { return gRam.writeCalls; }

// Works with no device too, as free takes null. The counters go with the memory, so read them
// first.
void BenchDeviceDrop() {
  std::free(gRam.bytes);
  gRam = BenchRam{};
}
