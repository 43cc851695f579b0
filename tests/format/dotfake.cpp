// The format engine's device-operations fake (see dotfake.h).
#include "tests/format/dotfake.h"

#include <gtest/gtest.h>

namespace {

// Puts a stand-alone device under the format engine. The static table of plain functions forwards
// each slot to a DotFake, whose status-returning bodies first ask injected for a planted status
// and then log their answer through record. gCurrent joins the two halves: the map-name and open
// slots receive no handle and use it directly, and open then gives out the fake itself as the
// handle for the later slots. A DotFake must therefore exist before DotFormat runs the engine.
DotFake* gCurrent = nullptr;

DotFake* Fake(DevHandle dev) {
  EXPECT_EQ(dev, gCurrent) << "a slot called with a handle the fake did not give";
  return static_cast<DotFake*>(dev);
}

const char16_t* SlotMapName(const char16_t* argument) { return gCurrent->mapName(argument); }
CoreStatus SlotOpen(const char16_t*, DevHandle* out) { return gCurrent->open(out); }
CoreStatus SlotGetGeometry(DevHandle dev, DevGeometry* out) { return Fake(dev)->getGeometry(out); }
CoreStatus SlotSetGeometry(DevHandle dev, DevGeometry g) { return Fake(dev)->setGeometry(g); }
CoreStatus SlotUnused(DevHandle dev) { return Fake(dev)->control(DotSlot::Unused); }
CoreStatus SlotVerify(DevHandle dev, void*, uint32_t first, uint32_t count) {
  return Fake(dev)->verify(first, count);
}
CoreStatus SlotWrite(DevHandle dev, const void* buffer, uint32_t first, uint32_t count) {
  return Fake(dev)->write(buffer, first, count);
}
CoreStatus SlotBegin(DevHandle dev) { return Fake(dev)->control(DotSlot::Begin); }
CoreStatus SlotFlush(DevHandle dev) { return Fake(dev)->control(DotSlot::Flush); }
CoreStatus SlotEnd(DevHandle dev) { return Fake(dev)->control(DotSlot::End); }
CoreStatus SlotClose(DevHandle dev) { return Fake(dev)->control(DotSlot::Close); }

// Filled by position, in the same order as DotSlot; an entry moved here would send calls to the
// wrong body.
const DeviceOpsTable kTable = {
    SlotMapName, SlotOpen,  SlotGetGeometry, SlotSetGeometry, SlotUnused, SlotVerify,
    SlotWrite,   SlotBegin, SlotFlush,       SlotEnd,         SlotClose,
};

}  // namespace

DotFake::DotFake(TestDevice& device) : device_(device) { gCurrent = this; }

DotFake::~DotFake() {
  // A fake made later has already taken over gCurrent, and destroying the older one must not
  // unhook it.
  if (gCurrent == this) {
    gCurrent = nullptr;
  }
}

const DeviceOpsTable* DotFake::Table() { return &kTable; }

void DotFake::failAt(DotSlot slot, uint32_t ordinal, CoreStatus status) {
  faults_[{static_cast<uint32_t>(slot), ordinal}] = status;
}

void DotFake::setBad(uint32_t block) { bad_.insert(block); }
void DotFake::setFlaky(uint32_t block, uint32_t times) { flaky_[block] = times; }
void DotFake::setVerifyStatus(uint32_t block, CoreStatus status) { verifyStatus_[block] = status; }

std::vector<DotSlot> DotFake::slots() const {
  std::vector<DotSlot> out;
  for (const DotCall& c : log_) {
    out.push_back(c.slot);
  }
  return out;
}

std::vector<uint32_t> DotFake::writtenBlocks() const {
  std::vector<uint32_t> out;
  for (const DotCall& c : log_) {
    if (c.slot == DotSlot::Write) {
      out.push_back(c.first);
    }
  }
  return out;
}

CoreStatus DotFake::injected(DotSlot slot) {
  // The count before the increment is this call's ordinal: after failAt(Write, 2, s) the third
  // write finds 2 and answers s. The entry stays in the map, but the count has moved on.
  const uint32_t ordinal = calls_[static_cast<size_t>(slot)]++;
  const auto it = faults_.find({static_cast<uint32_t>(slot), ordinal});
  return it == faults_.end() ? ERR_NONE : it->second;
}

CoreStatus DotFake::record(DotSlot slot, CoreStatus status, uint32_t first, uint32_t count) {
  log_.push_back(DotCall{slot, first, count, status});
  return status;
}

const char16_t* DotFake::mapName(const char16_t* argument) {
  // Counted here and not through injected, because this slot answers a string and has no status to
  // plant.
  calls_[static_cast<size_t>(DotSlot::MapName)]++;
  record(DotSlot::MapName, ERR_NONE);
  return mapNothing_ ? nullptr : argument;
}

CoreStatus DotFake::open(DevHandle* out) {
  CoreStatus st = injected(DotSlot::Open);
  if (st == ERR_NONE) {
    st = device_.devOpen();
  }
  *out = st == ERR_NONE ? this : nullptr;
  return record(DotSlot::Open, st);
}

CoreStatus DotFake::getGeometry(DevGeometry* out) {
  CoreStatus st = injected(DotSlot::GetGeometry);
  if (st == ERR_NONE) {
    st = device_.devGetGeometry(out);
  }
  return record(DotSlot::GetGeometry, st);
}

CoreStatus DotFake::setGeometry(DevGeometry geometry) {
  CoreStatus st = injected(DotSlot::SetGeometry);
  if (st == ERR_NONE) {
    st = device_.devSetGeometry(geometry);
  }
  // The log entry carries the unit size as first and the unit count as count.
  return record(DotSlot::SetGeometry, st, geometry.unitSize, geometry.unitCount);
}

// The first source that fails decides: planted status, chosen status, bad block, flaky block. The
// device is not asked.
CoreStatus DotFake::verify(uint32_t first, uint32_t count) {
  CoreStatus st = injected(DotSlot::Verify);
  // 64 bits keep the end above the last block: first 4294967295 with count 1 ends at 4294967296,
  // not 0.
  const uint64_t end = uint64_t{first} + count;
  for (auto it = verifyStatus_.lower_bound(first); st == ERR_NONE && it != verifyStatus_.end() && it->first < end;
       ++it) {
    st = it->second;
  }
  const auto bad = bad_.lower_bound(first);
  if (st == ERR_NONE && bad != bad_.end() && *bad < end) {
    st = ERR_DEVICE_VERIFY;
  }
  // A failing call uses up one count of one block, as the loop stops at the first failure. With
  // block 5 set to 2 and block 6 to 1, verify(4, 4) fails three times and then passes.
  for (auto it = flaky_.lower_bound(first); st == ERR_NONE && it != flaky_.end() && it->first < end; ++it) {
    if (it->second > 0) {
      it->second -= 1;
      st = ERR_DEVICE_VERIFY;
    }
  }
  return record(DotSlot::Verify, st, first, count);
}

CoreStatus DotFake::write(const void* buffer, uint32_t first, uint32_t count) {
  CoreStatus st = injected(DotSlot::Write);
  if (st == ERR_NONE && !discard_) {
    st = device_.devWrite(buffer, first, count);
  }
  return record(DotSlot::Write, st, first, count);
}

// Begin, End and Unused do nothing on the device; they are only counted and logged.
CoreStatus DotFake::control(DotSlot slot) {
  CoreStatus st = injected(slot);
  if (st == ERR_NONE && slot == DotSlot::Flush) {
    st = device_.devFlush();
  }
  if (slot == DotSlot::Close) {
    // Close always closes; an injected status is only what it answers.
    const CoreStatus closed = device_.devClose();
    st = st != ERR_NONE ? st : closed;
  }
  return record(slot, st);
}

std::vector<std::pair<uint32_t, uint32_t>>& DotDisplayLog() {
  static std::vector<std::pair<uint32_t, uint32_t>> calls;
  return calls;
}

void DotDisplay(uint32_t done, uint32_t total, uint32_t*) { DotDisplayLog().emplace_back(done, total); }

CoreStatus DotFormat(const DotFormatArgs& args) {
  // The log is one static shared by all formats, so without this it would still hold an earlier
  // run's calls.
  DotDisplayLog().clear();
  return qtFormat(DotFake::Table(), u"qntfmt.exe", u"E:", args.blockSize, args.scan ? 1 : 0,
                  args.quiet ? 1 : 0, args.summary ? 1 : 0, args.progress ? 1 : 0, DotDisplay);
}

std::vector<uint8_t> DotBlock(const DevImage& image, uint32_t blockSize, uint32_t block) {
  std::vector<uint8_t> data(blockSize, 0);
  EXPECT_TRUE(image.read(uint64_t{block} * blockSize, data)) << "block " << block << " beyond the image";
  return data;
}
