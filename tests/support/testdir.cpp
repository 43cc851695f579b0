// Directories for core tests.
#include "tests/support/testdir.h"

#include <cstdio>
#include <string>

#include "core/qtdir.h"
#include "core/qtdisk.h"
#include "core/qtinode.h"
#include "core/qtname.h"
#include "core/qtvolume.h"
#include "tests/support/testfile.h"

namespace {

// The layout, written out again here so that a fault in the core's codec
// cannot hide itself.
constexpr uint32_t kSlot = 16;
// The fields sit unaligned in a 16-byte header slot, so they are read and written only through the
// qtLoad and qtStore helpers. Bytes 0 to 14 have a meaning; byte 15 belongs to no field.
constexpr uint32_t kOffHash = 1;
constexpr uint32_t kOffRun = 3;
constexpr uint32_t kOffNameLength = 7;
constexpr uint32_t kOffFlags = 9;
constexpr uint32_t kOffSpare = 10;
constexpr uint32_t kOffInode = 11;
constexpr uint32_t kUnitsPerSlot = 7;

// A name slot carries 14 bytes, seven units, so the division rounds up: 0 bytes need no slot, 14
// need one, 16 need two.
uint32_t NameSlots(uint32_t nameBytes) { return (nameBytes + 13) / 14; }

std::string Where(uint32_t position) { return "run at " + std::to_string(position) + ": "; }

// Decodes the name of the run in use at p into run->name, checking its
// countdowns and hash.
::testing::AssertionResult DecodeName(const std::vector<uint8_t>& b, uint32_t p, uint16_t nameLength,
                                      TestDirRun* run) {
  // Relies on DecodeRun having matched the run length to the name length, which keeps every slot
  // read here inside b.
  const uint32_t slots = NameSlots(nameLength);
  for (uint32_t i = 0; i < slots; ++i) {
    const uint32_t s = p + kSlot * (i + 1);
    // The countdown ends at 1 in the last slot: a 16-byte name has slots marked 2 and 1. Being one
    // byte, it can't match in a name of more than 255 slots, so such a run is refused.
    if (b[s] != slots - i) {
      return ::testing::AssertionFailure() << Where(p) << "countdown " << int{b[s]} << " in name slot " << i;
    }
    // The second bound stops at the name's last unit, so leftover units in the last slot are
    // neither decoded nor checked.
    for (uint32_t k = 0; k < kUnitsPerSlot && run->name.size() < nameLength / 2u; ++k) {
      run->name.push_back(static_cast<char16_t>(qtLoad16(b.data(), s + 2 + 2 * k)));
    }
  }
  const uint16_t hash = qtNameHash(run->name.data(), static_cast<uint32_t>(run->name.size()));
  if (hash != run->hash) {
    return ::testing::AssertionFailure() << Where(p) << "stored hash " << run->hash << ", name hash " << hash;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult DecodeRun(const std::vector<uint8_t>& b, uint32_t p, TestDirRun* run) {
  // Needs p below size with both multiples of kSlot, so that a whole header can be read before the
  // run length is known to be good.
  const uint32_t size = static_cast<uint32_t>(b.size());
  run->position = p;
  run->hash = qtLoad16(b.data(), p + kOffHash);
  run->length = qtLoad32(b.data(), p + kOffRun);
  run->flags = b[p + kOffFlags];
  run->inode = qtLoad32(b.data(), p + kOffInode);
  if (b[p] != 0x80) {
    return ::testing::AssertionFailure() << Where(p) << "mark " << int{b[p]};
  }
  // Comparing with size - p avoids an overflow in p + length. With size 64 and p 48, a length of
  // 32 is refused because only 16 bytes remain. The lower bound of one slot makes the caller's
  // walk advance.
  if (run->length < kSlot || run->length % kSlot != 0 || run->length > size - p) {
    return ::testing::AssertionFailure() << Where(p) << "run length " << run->length << " in size " << size;
  }
  // A free run needs only a good mark and length. Its hash and inode are copied out unchecked and
  // its name stays empty.
  if (!run->inUse()) {
    return ::testing::AssertionSuccess();
  }
  const uint16_t nameLength = qtLoad16(b.data(), p + kOffNameLength);
  // The run must be exactly the header plus the name slots: a 16-byte name needs 16 * (2 + 1) =
  // 48. An in-use run with slack is an error.
  if (nameLength % 2 != 0 || run->length != kSlot * (NameSlots(nameLength) + 1)) {
    return ::testing::AssertionFailure() << Where(p) << "name length " << nameLength << ", run " << run->length;
  }
  if (run->inode == 0 || run->inode == 0xFFFFFFFF) {
    return ::testing::AssertionFailure() << Where(p) << "inode " << run->inode;
  }
  return DecodeName(b, p, nameLength, run);
}

::testing::AssertionResult CheckNamesUnique(const std::vector<TestDirRun>& runs) {
  // Compares each pair once, which is quadratic but needs no ordering of the runs.
  for (size_t i = 0; i < runs.size(); ++i) {
    for (size_t j = i + 1; j < runs.size(); ++j) {
      if (runs[i].inUse() && runs[j].inUse() && qtNameCompare(runs[i].name.c_str(), runs[j].name.c_str())) {
        return ::testing::AssertionFailure() << "runs at " << runs[i].position << " and " << runs[j].position
                                             << " have equal names";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

CoreStatus TestDirBytes(VolumeObject* vol, uint32_t dirInode, std::vector<uint8_t>* bytes) {
  return TestFileRead(vol, dirInode, 0, 0xFFFFFFFF, bytes);
}

::testing::AssertionResult TestCheckDirBytes(const std::vector<uint8_t>& bytes, std::vector<TestDirRun>* runs,
                                             bool allowFreeTail) {
  // An empty directory passes: no run is decoded and the caller gets an empty list.
  const uint32_t size = static_cast<uint32_t>(bytes.size());
  if (size % kSlot != 0) {
    return ::testing::AssertionFailure() << "size " << size << " is not whole slots";
  }
  std::vector<TestDirRun> found;
  // The step is the run's own length, which DecodeRun has bounded, so the walk ends exactly at
  // size.
  for (uint32_t p = 0; p < size;) {
    TestDirRun run;
    const ::testing::AssertionResult ok = DecodeRun(bytes, p, &run);
    if (!ok) {
      return ok;
    }
    p += run.length;
    found.push_back(std::move(run));
  }
  if (!allowFreeTail && !found.empty() && !found.back().inUse()) {
    return ::testing::AssertionFailure() << "the directory ends in a free run at " << found.back().position;
  }
  const ::testing::AssertionResult unique = CheckNamesUnique(found);
  if (!unique) {
    return unique;
  }
  // Filled only when every check has passed; after a failure the caller's vector is unchanged.
  if (runs != nullptr) {
    *runs = std::move(found);
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult TestCheckDir(VolumeObject* vol, uint32_t dirInode, std::vector<TestDirRun>* runs,
                                        bool allowFreeTail) {
  std::vector<uint8_t> bytes;
  const CoreStatus st = TestDirBytes(vol, dirInode, &bytes);
  if (st != ERR_NONE) {
    return ::testing::AssertionFailure() << "directory " << dirInode << " cannot be read: " << st;
  }
  return TestCheckDirBytes(bytes, runs, allowFreeTail) << " (directory " << dirInode << ")";
}

// Stores the values as given, without checks, so a test can also build headers that DecodeRun
// refuses. Only byte 15 keeps fill.
std::vector<uint8_t> TestDirHeaderBytes(uint16_t hash, uint32_t runLength, uint16_t nameLength, uint8_t flags,
                                        uint32_t inode, uint8_t fill) {
  std::vector<uint8_t> b(kSlot, fill);
  b[0] = 0x80;
  qtStore16(b.data(), kOffHash, hash);
  qtStore32(b.data(), kOffRun, runLength);
  qtStore16(b.data(), kOffNameLength, nameLength);
  b[kOffFlags] = flags;
  b[kOffSpare] = 0;
  qtStore32(b.data(), kOffInode, inode);
  return b;
}

// Byte 1 and the unused units keep fill; units past the seventh are dropped.
std::vector<uint8_t> TestDirNameSlotBytes(uint8_t countdown, const std::u16string& units, uint8_t fill) {
  std::vector<uint8_t> b(kSlot, fill);
  b[0] = countdown;
  for (size_t k = 0; k < units.size() && k < kUnitsPerSlot; ++k) {
    qtStore16(b.data(), static_cast<uint32_t>(2 + 2 * k), units[k]);
  }
  return b;
}

// An eight-unit name gives 16 name bytes, two name slots and a 48-byte run, with countdowns 2 and
// 1 and one unit in the last slot.
std::vector<uint8_t> TestDirEntryBytes(const std::u16string& name, uint32_t inode, uint8_t kind, uint8_t fill) {
  const uint32_t nameBytes = static_cast<uint32_t>(2 * name.size());
  const uint32_t slots = NameSlots(nameBytes);
  std::vector<uint8_t> b = TestDirHeaderBytes(qtNameHash(name.data(), static_cast<uint32_t>(name.size())),
                                              kSlot * (slots + 1), static_cast<uint16_t>(nameBytes),
                                              static_cast<uint8_t>(kind | 1), inode, fill);
  for (uint32_t i = 0; i < slots; ++i) {
    const std::vector<uint8_t> slot =
        TestDirNameSlotBytes(static_cast<uint8_t>(slots - i), name.substr(kUnitsPerSlot * i, kUnitsPerSlot), fill);
    b.insert(b.end(), slot.begin(), slot.end());
  }
  return b;
}

// The length must be at least one slot, since the header fields are written into it. Bytes outside
// the mark, length and flags keep fill, which DecodeRun accepts in a free run.
std::vector<uint8_t> TestDirFreeBytes(uint32_t length, uint8_t fill) {
  std::vector<uint8_t> b(length, fill);
  b[0] = 0x80;
  qtStore32(b.data(), kOffRun, length);
  b[kOffFlags] = 0;
  return b;
}

// Truncating first keeps the tail of longer old contents from surviving behind the new bytes. The
// bytes aren't checked, so damaged directories can be installed too.
CoreStatus TestDirInstall(VolumeObject* vol, uint32_t dirInode, const std::vector<uint8_t>& bytes) {
  const CoreStatus st = TestFileTruncate(vol, dirInode, 0);
  return st != ERR_NONE || bytes.empty() ? st : TestFileWrite(vol, dirInode, 0, bytes);
}

std::string TestUnitsText(const std::u16string& units) {
  std::string out;
  for (const char16_t c : units) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      // A unit of 0x00E9 becomes <00E9>, six characters and the terminator, which fits the buffer.
      char buf[12];
      std::snprintf(buf, sizeof buf, "<%04X>", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

CoreStatus TestDirLookup(VolumeObject* vol, uint32_t dirInode, const std::u16string& name, uint32_t mode,
                         uint32_t kind, uint32_t kindCheck, uint32_t inode, DirEntryInfo* out) {
  // Held until the lookup returns.
  const VolumeEntry entry(vol, VolumeEntry::kExclusive);
  if (entry.status() != ERR_NONE) {
    return entry.status();
  }
  // The lookup takes the name length in bytes, hence 2 * units, while the hash takes it in units.
  const auto units = static_cast<uint32_t>(name.size());
  return qtDirLookup(dirInode, name.c_str(), vol, 2 * units, qtNameHash(name.data(), units), inode, kind,
                     kindCheck, mode, out);
}

CoreStatus TestDirRemove(VolumeObject* vol, uint32_t dirInode, uint32_t position, uint32_t previous) {
  return TestWithHandle(vol, dirInode, VolumeEntry::kExclusive, [&](InodeHandle* h) {
    // The run to remove is passed through the handle's position; only previous is an argument.
    h->position = position;
    return qtDirRemoveEntry(h, previous);
  });
}

CoreStatus TestDirIsEmpty(VolumeObject* vol, uint32_t dirInode) {
  return TestWithHandle(vol, dirInode, VolumeEntry::kExclusive, [](InodeHandle* h) { return qtDirIsEmpty(h); });
}

// Leaves the loop only with a nonzero status, so the end of the directory also reaches the caller
// as one, never as ERR_NONE. Entries found before it stay in out.
CoreStatus TestDirList(VolumeObject* vol, uint32_t dirInode, std::vector<TestDirListed>* out) {
  out->clear();
  DirEnumHandle e;
  qtDirEnumOpen(&e, vol, dirInode);
  for (;;) {
    const uint32_t before = e.position;
    CoreStatus st = ERR_NONE;
    {
      // Entered anew for each step and left before the result is stored, so the volume isn't held
      // across the whole listing.
      const VolumeEntry entry(vol, VolumeEntry::kShared);
      st = entry.status() != ERR_NONE ? entry.status() : qtDirEnumNext(&e);
    }
    if (st != ERR_NONE) {
      return st;
    }
    // Without this check, a cursor that failed to advance would keep the loop running forever.
    if (e.position <= before) {
      ADD_FAILURE() << "the enumeration stood still at " << before;
      return ERR_CORRUPT;
    }
    TestDirListed listed;
    listed.name = e.name;
    listed.inode = e.inode;
    listed.isDirectory = e.isDirectory;
    listed.isLabel = e.isLabel;
    listed.cursor = e.position;
    out->push_back(std::move(listed));
  }
}

void DirVolumeTest::SetUp() {
  VolumeTest::SetUp();
  tv_.Format(512, 4000);
  // A failed mount leaves SetUp here, before vol_ is set.
  ASSERT_EQ(tv_.OpenAndMount(), ERR_NONE);
  vol_ = tv_.vol();
}

uint32_t DirVolumeTest::NewInode(uint16_t flags) {
  uint32_t n = 0;
  // A failed creation is recorded but doesn't stop the test. If n wasn't set, the result is 0,
  // which DecodeRun refuses as an entry's inode.
  EXPECT_EQ(TestFileCreate(vol_, &n, flags), ERR_NONE);
  return n;
}
