// A device-operations table for the format engine's tests. It stores what the
// engine writes on a TestDevice (so the core can mount the result, and power
// cuts, torn writes and a volatile cache come from the device), logs every
// slot call, and injects faults: any slot failing at a chosen call, verify
// answering 46 for bad blocks, 46 a few times for flaky ones, or any status
// for chosen blocks, writes that are counted but not stored (for geometries
// too large to keep), and a map-name slot that gives no name.
//
// State: the one fake of the running test is the current one (the table's
// open slot reaches it); tests are single-threaded.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "core/qtstatus.h"
#include "tests/support/testdev.h"
#include "tools/format/qtfmt.h"

enum class DotSlot : uint8_t {
  MapName,
  Open,
  GetGeometry,
  SetGeometry,
  Unused,
  Verify,
  Write,
  Begin,
  Flush,
  End,
  Close,
};
constexpr size_t kDotSlotCount = 11;

struct DotCall {
  DotSlot slot;
  uint32_t first = 0;  // verify and write
  uint32_t count = 0;
  CoreStatus status = ERR_NONE;
};

class DotFake {
 public:
  // Formats onto device; becomes the current fake until destroyed.
  explicit DotFake(TestDevice& device);
  ~DotFake();
  DotFake(const DotFake&) = delete;
  DotFake& operator=(const DotFake&) = delete;

  // The table whose slots reach the current fake.
  static const DeviceOpsTable* Table();

  // Call ordinal (0: the first) of slot fails with status, once.
  void failAt(DotSlot slot, uint32_t ordinal, CoreStatus status);
  // Verify of a range holding block (in the units of the current geometry):
  // 46 every time; 46 for the first times calls; status every time.
  void setBad(uint32_t block);
  void setFlaky(uint32_t block, uint32_t times);
  void setVerifyStatus(uint32_t block, CoreStatus status);
  // Writes are logged and answered but not stored.
  void discardWrites(bool on) { discard_ = on; }
  // Slot 0 answers null.
  void mapToNothing() { mapNothing_ = true; }

  const std::vector<DotCall>& log() const { return log_; }
  uint32_t calls(DotSlot slot) const { return calls_[static_cast<size_t>(slot)]; }
  // The slots called, in order.
  std::vector<DotSlot> slots() const;
  // The blocks written, in order (first of each write).
  std::vector<uint32_t> writtenBlocks() const;
  TestDevice& device() { return device_; }

  // Slot bodies.
  const char16_t* mapName(const char16_t* argument);
  CoreStatus open(DevHandle* out);
  CoreStatus getGeometry(DevGeometry* out);
  CoreStatus setGeometry(DevGeometry geometry);
  CoreStatus verify(uint32_t first, uint32_t count);
  CoreStatus write(const void* buffer, uint32_t first, uint32_t count);
  CoreStatus control(DotSlot slot);

 private:
  // The injected status for this call of slot, or 0; counts the call.
  CoreStatus injected(DotSlot slot);
  CoreStatus record(DotSlot slot, CoreStatus status, uint32_t first = 0, uint32_t count = 0);

  TestDevice& device_;
  std::vector<DotCall> log_;
  uint32_t calls_[kDotSlotCount] = {};
  std::map<std::pair<uint32_t, uint32_t>, CoreStatus> faults_;  // (slot, ordinal)
  std::set<uint32_t> bad_;
  std::map<uint32_t, uint32_t> flaky_;  // block -> failures left
  std::map<uint32_t, CoreStatus> verifyStatus_;
  bool discard_ = false;
  bool mapNothing_ = false;
};

// A progress display that records its calls (the state word is not used).
void DotDisplay(uint32_t done, uint32_t total, uint32_t* state);
// The calls since the last clear, as (done, total).
std::vector<std::pair<uint32_t, uint32_t>>& DotDisplayLog();

// The engine's switches, with the console program's defaults.
struct DotFormatArgs {
  uint32_t blockSize = 0;
  bool scan = false;
  bool quiet = false;
  bool summary = true;
  bool progress = true;
};
// Clears the display log and formats the current fake's device ("E:").
CoreStatus DotFormat(const DotFormatArgs& args);

// Block (B bytes) of an image.
std::vector<uint8_t> DotBlock(const DevImage& image, uint32_t blockSize, uint32_t block);
