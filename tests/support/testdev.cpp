// Test block devices: the sparse image, the fault-injecting device and the
// Dev* interface over them.
#include "tests/support/testdev.h"

#include <algorithm>
#include <cstring>

// DevImage --------------------------------------------------------------------

namespace {

// Calls visit(chunk index, offset in the chunk, offset in the span, bytes)
// for each piece of [offset, offset + size) that lies in one chunk.
template <typename Visit>
void DevImageWalk(uint64_t offset, size_t size, Visit visit) {
  // The first piece ends at a chunk border unless the range ends sooner, and later pieces start at
  // offset 0 of their chunk. A range that starts 100 bytes before a border and is 150 long gives
  // pieces of 100 and 50. A size of 0 visits nothing.
  size_t done = 0;
  while (done < size) {
    uint64_t at = offset + done;
    size_t inChunk = static_cast<size_t>(at % kDevImageChunk);
    size_t n = std::min(size - done, kDevImageChunk - inChunk);
    visit(at / kDevImageChunk, inChunk, done, n);
    done += n;
  }
}

}  // namespace

bool DevImage::read(uint64_t offset, std::span<uint8_t> out) const {
  // The length is compared with the room left after offset, not added to it, so a huge offset
  // cannot wrap around and pass.
  if (offset > bytes_ || out.size() > bytes_ - offset) {
    return false;
  }
  DevImageWalk(offset, out.size(), [&](uint64_t index, size_t inChunk, size_t done, size_t n) {
    auto it = chunks_.find(index);
    // A chunk that was not written has no entry and reads as zeros; this is what keeps the image
    // sparse.
    if (it == chunks_.end()) {
      std::memset(out.data() + done, 0, n);
    } else {
      std::memcpy(out.data() + done, it->second->data() + inChunk, n);
    }
  });
  return true;
}

bool DevImage::write(uint64_t offset, std::span<const uint8_t> data) {
  // Checked before the walk, so a write that does not fit is refused whole and changes nothing.
  if (offset > bytes_ || data.size() > bytes_ - offset) {
    return false;
  }
  DevImageWalk(offset, data.size(), [&](uint64_t index, size_t inChunk, size_t done, size_t n) {
    // Chunks are never changed in place: copies of the image share them.
    auto fresh = std::make_shared<Chunk>();
    // Creates a null entry for a chunk not seen before, which the branch below treats as zeros.
    auto& slot = chunks_[index];
    if (n != kDevImageChunk) {  // partly replaced: keep the rest
      if (slot == nullptr) {
        fresh->fill(0);
      } else {
        *fresh = *slot;
      }
    }
    std::memcpy(fresh->data() + inChunk, data.data() + done, n);
    // Only this image's pointer changes. A copy taken earlier keeps the old chunk and its bytes.
    slot = std::move(fresh);
  });
  return true;
}

// Compares content, not layout: a stored chunk full of zeros equals a missing one. Each pass
// visits the chunks of its first image alone, so both directions are needed to catch a chunk that
// just one side has.
bool DevImage::operator==(const DevImage& other) const {
  if (bytes_ != other.bytes_) {
    return false;
  }
  static const Chunk kZero{};
  auto sameAs = [](const DevImage& a, const DevImage& b) {
    for (const auto& [index, chunk] : a.chunks_) {
      auto it = b.chunks_.find(index);
      const Chunk& theirs = it == b.chunks_.end() ? kZero : *it->second;
      if (*chunk != theirs) {
        return false;
      }
    }
    return true;
  };
  return sameAs(*this, other) && sameAs(other, *this);
}

// DevLogEntry -----------------------------------------------------------------

bool DevLogEntry::covers(uint32_t block, uint32_t blockSize) const {
  // Compares byte ranges, so the block size may differ from the unit size of the entry. An entry
  // over bytes 4096 to 6144 covers block 1 of 4096 bytes, but not block 2, which starts at 8192.
  uint64_t start = static_cast<uint64_t>(block) * blockSize;
  return count != 0 && offset() < start + blockSize && start < offset() + bytes();
}

// The answer depends on nothing but seed and ordinal, so a loss pattern can be repeated and does
// not change with the order of the questions.
DevKeepFn DevKeepSeeded(uint64_t seed) {
  return [seed](uint32_t ordinal) {
    // splitmix64 of seed and ordinal: a fixed, well-mixed bit per write.
    uint64_t z = seed + 0x9E3779B97F4A7C15ull * (static_cast<uint64_t>(ordinal) + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return (z & 1) != 0;
  };
}

// TestDevice ------------------------------------------------------------------

TestDevice::TestDevice(uint32_t unitSize, uint32_t unitCount)
    : native_{unitSize, unitCount},
      geometry_{unitSize, unitCount},
      durable_(static_cast<uint64_t>(unitSize) * unitCount),
      current_(durable_) {}

// A unit size of 0 gives a device of zero units and avoids the division. Bytes beyond the last
// whole unit stay in the image but are outside the native geometry.
TestDevice::TestDevice(const DevImage& image, uint32_t unitSize)
    : native_{unitSize, static_cast<uint32_t>(unitSize ? image.bytes() / unitSize : 0)},
      geometry_(native_),
      durable_(image),
      current_(image) {}

DevGeometry TestDevice::nativeGeometry() const {
  std::lock_guard lock(mutex_);
  return native_;
}

DevGeometry TestDevice::geometry() const {
  std::lock_guard lock(mutex_);
  return geometry_;
}

void TestDevice::resetGeometry() {
  std::lock_guard lock(mutex_);
  geometry_ = native_;
}

// What a power cut would leave if it lost the pending writes; currentImage includes them as well.
DevImage TestDevice::durableImage() const {
  std::lock_guard lock(mutex_);
  return durable_;
}

DevImage TestDevice::currentImage() const {
  std::lock_guard lock(mutex_);
  return current_;
}

// Changes both images so that they stay in step, and bypasses the log, the ordinals, the faults
// and a cut.
bool TestDevice::poke(uint64_t offset, std::span<const uint8_t> data) {
  std::lock_guard lock(mutex_);
  return durable_.write(offset, data) && current_.write(offset, data);
}

bool TestDevice::peek(uint64_t offset, std::span<uint8_t> out) const {
  std::lock_guard lock(mutex_);
  return current_.read(offset, out);
}

// The ordinal counts calls of this op since the last clearLog. The fault is spent by the call that
// meets it.
void TestDevice::failAt(DevOp op, uint32_t ordinal, CoreStatus status) {
  std::lock_guard lock(mutex_);
  faults_.push_back(Fault{op, false, ordinal, 0, 0, status});
}

void TestDevice::failNext(DevOp op, CoreStatus status) {
  std::lock_guard lock(mutex_);
  // The number of calls made so far serves as the ordinal of the next one. failAt locks mutex_
  // again while it is held here, so the mutex must be a recursive one.
  failAt(op, calls_[static_cast<size_t>(op)], status);
}

// Stored as a byte range, so it still fits after a change of geometry: block 3 of 4096 bytes is
// 12288 to 16384. Unlike an ordinal fault it keeps failing until clearFaults.
void TestDevice::failBlock(DevOp op, uint32_t block, uint32_t blockSize, CoreStatus status) {
  std::lock_guard lock(mutex_);
  uint64_t start = static_cast<uint64_t>(block) * blockSize;
  faults_.push_back(Fault{op, true, 0, start, start + blockSize, status});
}

void TestDevice::clearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

// Just arms the cut; devWrite carries it out. With tornSectors 0 nothing of the cut write lands.
void TestDevice::cutAtWrite(uint32_t k, uint32_t tornSectors) {
  std::lock_guard lock(mutex_);
  cutArmed_ = true;
  cutWrite_ = k;
  tornSectors_ = tornSectors;
}

void TestDevice::cutNow() {
  std::lock_guard lock(mutex_);
  applyCut();
}

bool TestDevice::isCut() const {
  std::lock_guard lock(mutex_);
  return cut_;
}

// Drops what is still pending and goes back to the durable image and the native geometry. Faults,
// log and ordinals stay, so a test can look at them or clear them itself.
void TestDevice::powerOn() {
  std::lock_guard lock(mutex_);
  cut_ = false;
  cutArmed_ = false;
  pending_.clear();
  current_ = durable_;
  geometry_ = native_;
}

// Writes already pending stay pending when the mode changes. Without a keep function, a cut loses
// all of them.
void TestDevice::setVolatileCache(bool on, DevKeepFn keep) {
  std::lock_guard lock(mutex_);
  volatile_ = on;
  keep_ = std::move(keep);
}

void TestDevice::setRawWrites(bool raw) {
  std::lock_guard lock(mutex_);
  raw_ = raw;
}

// The hook is called from devWrite with the mutex held, before injected faults are looked up. A
// status other than ERR_NONE makes the write fail with nothing landed.
void TestDevice::setWriteHook(DevWriteHook hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

void TestDevice::setDiscardAnswer(uint32_t drop) {
  std::lock_guard lock(mutex_);
  discardAnswer_ = drop;
}

std::vector<DevLogEntry> TestDevice::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<DevLogEntry> TestDevice::writes() const {
  std::lock_guard lock(mutex_);
  std::vector<DevLogEntry> out;
  std::copy_if(log_.begin(), log_.end(), std::back_inserter(out),
               [](const DevLogEntry& e) { return e.op == DevOp::Write; });
  return out;
}

std::vector<DevLogEntry> TestDevice::reads() const {
  std::lock_guard lock(mutex_);
  return readLog_;
}

// Ordinals restart at 0 for every op. Ordinal faults and an armed cut are not cleared and count
// from the new start, while writes still pending keep their old ordinals.
void TestDevice::clearLog() {
  std::lock_guard lock(mutex_);
  log_.clear();
  readLog_.clear();
  std::fill(std::begin(calls_), std::end(calls_), 0u);
  writeAttempts_ = 0;
}

uint32_t TestDevice::calls(DevOp op) const {
  std::lock_guard lock(mutex_);
  return calls_[static_cast<size_t>(op)];
}

int32_t TestDevice::openHandles() const {
  std::lock_guard lock(mutex_);
  return openHandles_;
}

// The faults are searched in the order they were set and the first match wins. The caller must
// hold the mutex, as the list may change here.
CoreStatus TestDevice::injected(DevOp op, uint32_t ordinal, uint64_t offset, uint64_t bytes) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->op != op) {
      continue;
    }
    // Overlap of two byte ranges. Calls without data pass 0 bytes, so a block fault does not match
    // them.
    if (it->byBlock && bytes != 0 && offset < it->blockEnd && it->blockStart < offset + bytes) {
      return it->status;
    }
    if (!it->byBlock && it->ordinal == ordinal) {
      // Fires once, so restarted ordinals (clearLog) never meet it again.
      CoreStatus status = it->status;
      faults_.erase(it);
      return status;
    }
  }
  return ERR_NONE;
}

// The first bytes of the write land: durably, or into the volatile cache.
void TestDevice::landWrite(const DevLogEntry& entry, uint32_t bytes) {
  std::span<const uint8_t> data(entry.data->data(), bytes);
  // Reads see the write at once in both modes; the modes differ in what survives a cut.
  current_.write(entry.offset(), data);
  if (volatile_) {
    DevLogEntry landed = entry;
    // A torn write may land in part, and a later flush must write no more than that part.
    landed.landedBytes = bytes;
    pending_.push_back(std::move(landed));
  } else {
    durable_.write(entry.offset(), data);
  }
}

void TestDevice::applyCut() {
  // Applied in the order written, so where two kept writes overlap the later one wins, and a lost
  // one leaves the older bytes.
  for (const DevLogEntry& p : pending_) {
    if (keep_ && keep_(p.ordinal)) {
      durable_.write(p.offset(), std::span<const uint8_t>(p.data->data(), p.landedBytes));
    }
  }
  pending_.clear();
  current_ = durable_;
  cut_ = true;
  cutArmed_ = false;
}

CoreStatus TestDevice::devOpen() {
  std::lock_guard lock(mutex_);
  // Opening does not look at cut_, so a device without power can still be opened; the calls that
  // follow fail.
  CoreStatus status = injected(DevOp::Open, nextOrdinal(DevOp::Open), 0, 0);
  if (status == ERR_NONE) {
    openHandles_++;
  }
  return status;
}

CoreStatus TestDevice::devClose() {
  std::lock_guard lock(mutex_);
  CoreStatus status = injected(DevOp::Close, nextOrdinal(DevOp::Close), 0, 0);
  // A failed close keeps the handle counted and the writes pending.
  if (status != ERR_NONE) {
    return status;
  }
  // A close makes everything written durable, as a flush would; after a cut
  // nothing is pending and the handle simply goes.
  for (const DevLogEntry& p : pending_) {
    durable_.write(p.offset(), std::span<const uint8_t>(p.data->data(), p.landedBytes));
  }
  pending_.clear();
  openHandles_--;
  return ERR_NONE;
}

// A call that moves no data: counted, then failed by a cut or an injection.
CoreStatus TestDevice::controlCall(DevOp op) {
  // The fault is looked up even after a cut, so the ordinal advances and an ordinal fault is used
  // up, though the cut decides the status.
  CoreStatus status = injected(op, nextOrdinal(op), 0, 0);
  return cut_ ? ERR_DEVICE_WRITE : status;
}

CoreStatus TestDevice::devPrepareMount() {
  std::lock_guard lock(mutex_);
  return controlCall(DevOp::PrepareMount);
}

CoreStatus TestDevice::devGetGeometry(DevGeometry* out) {
  std::lock_guard lock(mutex_);
  CoreStatus status = controlCall(DevOp::GetGeometry);
  if (status == ERR_NONE) {
    *out = geometry_;
  }
  return status;
}

CoreStatus TestDevice::devSetGeometry(DevGeometry geometry) {
  std::lock_guard lock(mutex_);
  CoreStatus status = controlCall(DevOp::SetGeometry);
  if (status != ERR_NONE) {
    return status;
  }
  // The new geometry may cover less than the image but not more. On 4096000 bytes, 1000 units of
  // 4096 are accepted and 1001 are refused.
  if (geometry.unitSize == 0 || static_cast<uint64_t>(geometry.unitSize) * geometry.unitCount > durable_.bytes()) {
    return ERR_GEOMETRY;
  }
  geometry_ = geometry;
  return ERR_NONE;
}

CoreStatus TestDevice::devRead(void* buffer, uint32_t first, uint32_t count) {
  std::lock_guard lock(mutex_);
  DevLogEntry entry;
  entry.op = DevOp::Read;
  // Taken before any check, so refused reads count and are logged as well.
  entry.ordinal = nextOrdinal(DevOp::Read);
  entry.writesBefore = writeAttempts_;
  entry.first = first;
  entry.count = count;
  entry.unitSize = geometry_.unitSize;
  // Added in 64 bits, so first + count cannot wrap around and look in range.
  bool inRange = static_cast<uint64_t>(first) + count <= geometry_.unitCount;
  CoreStatus status = ERR_NONE;
  if (cut_ || buffer == nullptr || !inRange) {
    status = ERR_DEVICE_READ;
  } else {
    status = injected(DevOp::Read, entry.ordinal, entry.offset(), entry.bytes());
  }
  // An empty read succeeds without touching the buffer.
  if (status == ERR_NONE && entry.bytes() != 0 &&
      !current_.read(entry.offset(), std::span<uint8_t>(static_cast<uint8_t*>(buffer), entry.bytes()))) {
    status = ERR_DEVICE_READ;
  }
  entry.status = status;
  readLog_.push_back(std::move(entry));
  return status;
}

// The checks run in a fixed order: power, buffer and range, then the hook, then injected faults,
// then the armed cut. A write stopped by an earlier one does not reach the later ones, and it is
// logged with its status either way.
CoreStatus TestDevice::devWrite(const void* buffer, uint32_t first, uint32_t count) {
  std::lock_guard lock(mutex_);
  DevLogEntry entry;
  entry.op = DevOp::Write;
  entry.ordinal = nextOrdinal(DevOp::Write);
  // Holds the number of attempts before this one; flushes store the same count, which ties them to
  // their place among the writes.
  entry.writesBefore = writeAttempts_++;
  entry.first = first;
  entry.count = count;
  entry.unitSize = geometry_.unitSize;
  entry.raw = raw_;
  bool inRange = static_cast<uint64_t>(first) + count <= geometry_.unitCount;
  CoreStatus status = ERR_NONE;
  if (cut_ || buffer == nullptr || !inRange) {
    status = ERR_DEVICE_WRITE;
  } else {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    // The log and the volatile cache keep this copy because the caller may reuse its buffer. A
    // refused write has no data, and DevRebuildImage skips it.
    entry.data = std::make_shared<const std::vector<uint8_t>>(bytes, bytes + entry.bytes());
    if (hook_) {
      status = hook_(entry, std::span<const uint8_t>(*entry.data));
    }
    if (status == ERR_NONE) {
      status = injected(DevOp::Write, entry.ordinal, entry.offset(), entry.bytes());
    }
  }
  // Uses >= because the write with ordinal k may have failed above; the cut then falls on the next
  // write that would have succeeded.
  if (status == ERR_NONE && cutArmed_ && entry.ordinal >= cutWrite_) {
    // Capped at the length of the write: 3 sectors of a 1024-byte write land as 1024 bytes.
    uint64_t torn = std::min<uint64_t>(static_cast<uint64_t>(tornSectors_) * kTestSectorSize, entry.bytes());
    entry.landedBytes = static_cast<uint32_t>(torn);
    if (torn != 0) {
      landWrite(entry, entry.landedBytes);
    }
    // Comes after the torn part has landed. With a volatile cache that part is pending like the
    // rest, and the keep function decides whether it survives.
    applyCut();
    status = ERR_DEVICE_WRITE;
  } else if (status == ERR_NONE) {
    entry.landedBytes = static_cast<uint32_t>(entry.bytes());
    landWrite(entry, entry.landedBytes);
  }
  entry.status = status;
  log_.push_back(std::move(entry));
  return status;
}

CoreStatus TestDevice::devQueryDiscard(uint32_t* drop) {
  std::lock_guard lock(mutex_);
  CoreStatus status = controlCall(DevOp::QueryDiscard);
  if (status == ERR_NONE) {
    *drop = discardAnswer_;
  }
  return status;
}

CoreStatus TestDevice::devFlush() {
  std::lock_guard lock(mutex_);
  DevLogEntry entry;
  entry.op = DevOp::Flush;
  entry.ordinal = nextOrdinal(DevOp::Flush);
  entry.writesBefore = writeAttempts_;
  entry.unitSize = geometry_.unitSize;
  // After a cut no fault is looked up, unlike in controlCall, so an ordinal fault for this flush
  // is not used up.
  CoreStatus status = cut_ ? ERR_DEVICE_WRITE : injected(DevOp::Flush, entry.ordinal, 0, 0);
  // A failed flush makes nothing durable: the writes stay pending for a later flush, a close or a
  // cut.
  if (status == ERR_NONE) {
    for (const DevLogEntry& p : pending_) {
      durable_.write(p.offset(), std::span<const uint8_t>(p.data->data(), p.landedBytes));
    }
    pending_.clear();
  }
  entry.status = status;
  log_.push_back(std::move(entry));
  return status;
}

// Rebuilding a cut image --------------------------------------------------------

DevImage DevRebuildImage(const DevImage& base, const std::vector<DevLogEntry>& log, uint32_t writesLanded,
                         uint32_t tornSectors, const DevKeepFn& keep) {
  // With a volatile cache only writes up to the last successful flush before
  // the cut are certain; the ones after it are pending.
  uint32_t pendingFrom = 0;
  if (keep) {
    for (const DevLogEntry& e : log) {
      // The log is in call order, so the last match stands. With flushes after 5 and 9 writes and
      // 7 writes landed, the first one counts: writes 0 to 4 are certain, and 5 and 6 depend on
      // keep.
      if (e.op == DevOp::Flush && e.status == ERR_NONE && e.writesBefore <= writesLanded) {
        pendingFrom = e.writesBefore;
      }
    }
  }
  // The torn write at the cut is asked about too, so it can be lost entirely.
  auto lands = [&](const DevLogEntry& e) { return !keep || e.ordinal < pendingFrom || keep(e.ordinal); };
  DevImage image = base;
  for (const DevLogEntry& e : log) {
    if (e.op != DevOp::Write || e.data == nullptr || !lands(e)) {
      continue;
    }
    // Ordinals are compared directly, so the log must count its writes from 0, and base must be
    // the image before write 0.
    if (e.ordinal < writesLanded && e.landedBytes != 0) {
      image.write(e.offset(), std::span<const uint8_t>(e.data->data(), e.landedBytes));
    } else if (e.ordinal == writesLanded && tornSectors != 0) {
      // Measured from the full data, not from landedBytes, because the write may have landed whole
      // when it was recorded.
      uint64_t torn = std::min<uint64_t>(static_cast<uint64_t>(tornSectors) * kTestSectorSize, e.data->size());
      image.write(e.offset(), std::span<const uint8_t>(e.data->data(), static_cast<size_t>(torn)));
    }
  }
  return image;
}

// The Dev* interface --------------------------------------------------------------

namespace {

// Identities and handles are both plain pointers to the device. The magic value rejects other
// objects, but it is read through the pointer, so a non-null one must point to readable memory.
TestDevice* testDeviceOf(const void* p) {
  auto* dev = const_cast<TestDevice*>(static_cast<const TestDevice*>(p));
  return dev != nullptr && dev->magic() == TestDevice::kMagic ? dev : nullptr;
}

}  // namespace

CoreStatus DevOpen(DevIdentity identity, DevHandle* out) {
  if (out == nullptr) {
    return ERR_NULL_ARGUMENT;
  }
  *out = nullptr;
  TestDevice* dev = testDeviceOf(identity);
  if (dev == nullptr) {
    return ERR_UNUSABLE;
  }
  // The device itself serves as the handle, so opening twice gives the same pointer and the
  // device's own count tells the opens apart. On failure the caller's handle stays null.
  CoreStatus status = dev->devOpen();
  if (status == ERR_NONE) {
    *out = dev;
  }
  return status;
}

CoreStatus DevClose(DevHandle handle) {
  TestDevice* dev = testDeviceOf(handle);
  return dev ? dev->devClose() : ERR_UNUSABLE;
}

CoreStatus DevPrepareMount(DevHandle handle) {
  TestDevice* dev = testDeviceOf(handle);
  return dev ? dev->devPrepareMount() : ERR_UNUSABLE;
}

CoreStatus DevGetGeometry(DevHandle handle, DevGeometry* out) {
  TestDevice* dev = testDeviceOf(handle);
  // Checked before the device, so a null out gives ERR_NULL_ARGUMENT even with a bad handle.
  if (out == nullptr) {
    return ERR_NULL_ARGUMENT;
  }
  return dev ? dev->devGetGeometry(out) : ERR_UNUSABLE;
}

CoreStatus DevSetGeometry(DevHandle handle, DevGeometry geometry) {
  TestDevice* dev = testDeviceOf(handle);
  return dev ? dev->devSetGeometry(geometry) : ERR_UNUSABLE;
}

CoreStatus DevRead(DevHandle handle, void* buffer, uint32_t first, uint32_t count) {
  TestDevice* dev = testDeviceOf(handle);
  // A bad handle is reported as a read error here, and as a write error in DevWrite, where the
  // other calls return ERR_UNUSABLE.
  return dev ? dev->devRead(buffer, first, count) : ERR_DEVICE_READ;
}

CoreStatus DevWrite(DevHandle handle, const void* buffer, uint32_t first, uint32_t count) {
  TestDevice* dev = testDeviceOf(handle);
  return dev ? dev->devWrite(buffer, first, count) : ERR_DEVICE_WRITE;
}

CoreStatus DevQueryDiscard(DevHandle handle, uint32_t* drop) {
  TestDevice* dev = testDeviceOf(handle);
  if (drop == nullptr) {
    return ERR_NULL_ARGUMENT;
  }
  return dev ? dev->devQueryDiscard(drop) : ERR_UNUSABLE;
}

CoreStatus DevFlush(DevHandle handle) {
  TestDevice* dev = testDeviceOf(handle);
  return dev ? dev->devFlush() : ERR_UNUSABLE;
}
