// Test block devices behind the Dev* interface: a sparse RAM image and a
// fault-injecting device on top of it.
//
// The rule for DevOpen: the DevIdentity is a TestDevice* (dev.identity()), and
// the DevHandle it hands back is that same object. Both core builds link this
// one port. Every Dev* call is logged or counted; faults are set up on the
// TestDevice before or during a test.
//
// What the device models:
// - a medium of a fixed number of bytes, stored sparsely in 4 KB chunks
//   (never-written bytes read as zero), so multi-GB geometries cost nothing;
// - a unit size and count (the device's own sector until DevSetGeometry);
//   transfers beyond the unit count fail (45 read, 44 write);
// - a power cut at the k-th write, optionally tearing it to a prefix of whole
//   512-byte sectors; after the cut every operation fails and nothing lands;
// - a volatile write cache: writes since the last flush may be lost at the cut
//   (any chosen subset); DevFlush makes them durable;
// - failures of any operation by ordinal, and of reads and writes by block;
// - a write hook that sees every write before it lands (the committed-state
//   guard uses it), and a flag that marks writes as raw.
// A TestDevice is safe to use from several threads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/qtdev.h"
#include "core/qtstatus.h"

// Torn writes land whole sectors of this size.
constexpr uint32_t kTestSectorSize = 512;
// The image stores its bytes in chunks of this size.
constexpr uint32_t kDevImageChunk = 4096;

// A medium's bytes, stored as shared immutable chunks: copies are cheap and
// never alias a later write.
class DevImage {
 public:
  explicit DevImage(uint64_t bytes = 0) : bytes_(bytes) {}
  uint64_t bytes() const { return bytes_; }
  // false (nothing done) when [offset, offset + size) lies beyond the medium.
  bool read(uint64_t offset, std::span<uint8_t> out) const;
  bool write(uint64_t offset, std::span<const uint8_t> data);
  // Chunks that hold data (the memory an image costs).
  size_t storedChunks() const { return chunks_.size(); }
  // Same size and the same bytes (a stored all-zero chunk equals none).
  bool operator==(const DevImage& other) const;

 private:
  using Chunk = std::array<uint8_t, kDevImageChunk>;
  uint64_t bytes_;
  std::map<uint64_t, std::shared_ptr<const Chunk>> chunks_;
};

enum class DevOp : uint8_t {
  Open,
  Close,
  PrepareMount,
  GetGeometry,
  SetGeometry,
  Read,
  Write,
  QueryDiscard,
  Flush,
};
constexpr size_t kDevOpCount = 9;

// One logged transfer or flush.
struct DevLogEntry {
  DevOp op = DevOp::Write;
  uint32_t ordinal = 0;       // index among the calls of this operation (attempts)
  uint32_t writesBefore = 0;  // write attempts logged before this entry
  uint32_t first = 0;         // reads and writes: first unit and unit count,
  uint32_t count = 0;         // in the units of the geometry at that moment
  uint32_t unitSize = 0;
  bool raw = false;              // made while raw writes were marked
  CoreStatus status = ERR_NONE;  // what the call returned
  uint32_t landedBytes = 0;      // bytes that reached the device (a torn write: a prefix)
  // Writes: the bytes the caller asked to write.
  std::shared_ptr<const std::vector<uint8_t>> data;

  uint64_t offset() const { return static_cast<uint64_t>(first) * unitSize; }
  uint64_t bytes() const { return static_cast<uint64_t>(count) * unitSize; }
  // Whether the transfer covers block, in units of blockSize bytes.
  bool covers(uint32_t block, uint32_t blockSize) const;
};

// Chooses which pending writes survive a power cut in volatile mode, by
// write ordinal: true keeps the write.
using DevKeepFn = std::function<bool(uint32_t ordinal)>;
// Keeps each pending write with probability one half, decided by seed and
// the ordinal alone (the same seed always keeps the same writes).
DevKeepFn DevKeepSeeded(uint64_t seed);

// Sees a write before it lands; a nonzero status fails the write with it and
// nothing lands. Called with the device's lock held: it must not call back
// into the same device's Dev* functions from another thread.
using DevWriteHook = std::function<CoreStatus(const DevLogEntry& entry, std::span<const uint8_t> data)>;

class TestDevice {
 public:
  // A blank medium of unitCount units of unitSize bytes.
  TestDevice(uint32_t unitSize, uint32_t unitCount);
  // A medium holding image, whose own geometry is unitSize bytes per unit
  // (image.bytes() / unitSize units).
  TestDevice(const DevImage& image, uint32_t unitSize);
  TestDevice(const TestDevice&) = delete;
  TestDevice& operator=(const TestDevice&) = delete;

  // What DevOpen takes for this device.
  DevIdentity identity() const { return this; }

  // Geometry: the device's own, and the current one (set by DevSetGeometry).
  DevGeometry nativeGeometry() const;
  DevGeometry geometry() const;
  // Back to the device's own geometry, as a fresh attach would see it.
  void resetGeometry();

  // The medium: what survives a power cut now (durable), and what a read
  // sees (durable plus the volatile cache). Equal outside volatile mode.
  DevImage durableImage() const;
  DevImage currentImage() const;
  // Direct access to the medium for setting up a test (not logged, no
  // faults); lands durably. false when out of range.
  bool poke(uint64_t offset, std::span<const uint8_t> data);
  bool peek(uint64_t offset, std::span<uint8_t> out) const;

  // Faults. Ordinals count the calls of one operation from the device's
  // creation (or the last clearLog); failNext uses the next one. A fault by
  // ordinal fires once; a fault by block lasts until clearFaults.
  void failAt(DevOp op, uint32_t ordinal, CoreStatus status);
  void failNext(DevOp op, CoreStatus status);
  // Every read or write that covers block (in units of blockSize bytes) fails
  // with status until clearFaults.
  void failBlock(DevOp op, uint32_t block, uint32_t blockSize, CoreStatus status);
  void clearFaults();

  // Power cut at write ordinal k: writes before it land, write k lands only
  // its first tornSectors 512-byte sectors (none for 0) and fails with 44,
  // and every later operation but DevClose fails (reads 45, the others 44).
  // In volatile mode the writes since the last flush, the torn prefix
  // included, survive the cut only as keep says.
  void cutAtWrite(uint32_t k, uint32_t tornSectors = 0);
  // Cuts now, before the next write.
  void cutNow();
  bool isCut() const;
  // Power comes back: the medium shows its durable image, nothing is pending,
  // no cut is armed, the geometry is the device's own. Faults, the log, the
  // counts and the open handles stay.
  void powerOn();
  // Volatile write cache: writes stay pending until DevFlush (or DevClose);
  // at a cut the pending writes that keep accepts land, the others are lost.
  // keep null: all pending writes are lost.
  void setVolatileCache(bool on, DevKeepFn keep = {});

  // Marks the following writes as raw in the log (outside the transaction
  // promise; the committed-state guard lets them through).
  void setRawWrites(bool raw);
  void setWriteHook(DevWriteHook hook);
  // The flag DevQueryDiscard answers (0, keep, by default).
  void setDiscardAnswer(uint32_t drop);

  // Log of every write and flush, in order; reads in their own log.
  std::vector<DevLogEntry> log() const;
  std::vector<DevLogEntry> writes() const;
  std::vector<DevLogEntry> reads() const;
  // Empties both logs and restarts every ordinal and count at 0.
  void clearLog();
  // Calls of op so far (attempts, failed ones included).
  uint32_t calls(DevOp op) const;
  // Successful opens minus closes.
  int32_t openHandles() const;

  // The Dev* operations, called through the interface functions.
  CoreStatus devOpen();
  CoreStatus devClose();
  CoreStatus devPrepareMount();
  CoreStatus devGetGeometry(DevGeometry* out);
  CoreStatus devSetGeometry(DevGeometry geometry);
  CoreStatus devRead(void* buffer, uint32_t first, uint32_t count);
  CoreStatus devWrite(const void* buffer, uint32_t first, uint32_t count);
  CoreStatus devQueryDiscard(uint32_t* drop);
  CoreStatus devFlush();

  // Set in every TestDevice; DevOpen refuses a handle without it.
  static constexpr uint32_t kMagic = 0x54444556;  // "VEDT"
  uint32_t magic() const { return magic_; }

 private:
  struct Fault {
    DevOp op;
    bool byBlock;
    uint32_t ordinal;     // by ordinal
    uint64_t blockStart;  // by block: the byte range of the block
    uint64_t blockEnd;
    CoreStatus status;
  };

  CoreStatus injected(DevOp op, uint32_t ordinal, uint64_t offset, uint64_t bytes);
  uint32_t nextOrdinal(DevOp op) { return calls_[static_cast<size_t>(op)]++; }
  CoreStatus controlCall(DevOp op);
  void applyCut();
  void landWrite(const DevLogEntry& entry, uint32_t bytes);

  const uint32_t magic_ = kMagic;
  mutable std::recursive_mutex mutex_;
  DevGeometry native_;
  DevGeometry geometry_;
  DevImage durable_;
  DevImage current_;
  std::vector<DevLogEntry> pending_;  // volatile mode: landed writes since the last flush
  std::vector<DevLogEntry> log_;
  std::vector<DevLogEntry> readLog_;
  std::vector<Fault> faults_;
  uint32_t calls_[kDevOpCount] = {};
  uint32_t writeAttempts_ = 0;
  int32_t openHandles_ = 0;
  bool cutArmed_ = false;
  uint32_t cutWrite_ = 0;
  uint32_t tornSectors_ = 0;
  bool cut_ = false;
  bool volatile_ = false;
  DevKeepFn keep_;
  bool raw_ = false;
  DevWriteHook hook_;
  uint32_t discardAnswer_ = 0;
};

// The medium after a power cut during a recorded run: base, then the first
// writesLanded write attempts of log that succeeded, then (tornSectors > 0)
// the first tornSectors sectors of write attempt writesLanded. With keep set
// the log is taken as from a volatile cache: writes after the last successful
// flush that precedes the cut land only when keep accepts them (the torn
// prefix too).
DevImage DevRebuildImage(const DevImage& base, const std::vector<DevLogEntry>& log, uint32_t writesLanded,
                         uint32_t tornSectors = 0, const DevKeepFn& keep = {});
