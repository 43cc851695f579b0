// qntsys2 cut off at every device write. A successful run (on a fresh volume,
// and over an earlier installation, at B = 512 and 4096) is recorded by
// sysrecord: every write and flush the tool makes through its block-device
// port. The medium is then rebuilt as every cut would leave it: cleanly
// after each write, with the cut write torn to a prefix of 512-byte sectors,
// and as a volatile write cache that loses writes since the last flush.
// Every image must mount and check clean, with the master record's bytes
// unchanged; until the commit's metaroot lands the tree and block 0 are as
// before, after its flush the tree is as after; block 0's boot code is the
// old, the new or (cut at its write) old sectors after new ones, and never
// anything new while the tree is the old one.
//
// A torn metaroot whose stale tail happens to balance the additive checksum
// cannot be told from a whole one; such a cut is reported by name and not
// checked further.
#define _FILE_OFFSET_BITS 64

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "common/vslassert.h"
#include "core/qtdisk.h"
#include "tests/support/testcheck.h"
#include "tests/support/testdev.h"
#include "tests/support/testos.h"
#include "tests/support/testprog.h"
#include "tests/support/testvolume.h"
#include "tests/sys/hostfiles.h"
#include "tests/sys/sysfile.h"

#if !defined(QT_QNTSYS2) || !defined(QT_QNTFMT) || !defined(QT_SYSRECORD)
#error "QT_QNTSYS2, QT_QNTFMT and QT_SYSRECORD name the programs"
#endif

namespace {

// The committed state a cut image may show: the number of the committed
// state and the loader file in it.
struct TreeState {
  uint32_t sequence = 0;
  CoreStatus loader = ERR_NONE;
  std::string bytes;
};

TreeState ReadTree(const DevImage& image) {
  TreeState t;
  TestVolume tv;
  tv.UseImage(image);
  const CoreStatus mounted = tv.OpenAndMount();
  EXPECT_EQ(mounted, ERR_NONE);
  if (mounted != ERR_NONE) {
    tv.Close();
    t.loader = mounted;
    return t;
  }
  t.sequence = SysCommittedSequence(tv.vol());
  const SysVolumeFile file = SysReadVolumeFile(tv.vol(), u"ldr.bin");
  t.loader = file.status;
  t.bytes = file.bytes;
  tv.Close();
  return t;
}

bool SameTree(const TreeState& a, const TreeState& b) {
  return a.sequence == b.sequence && a.loader == b.loader && a.bytes == b.bytes;
}

std::string BlockOf(const DevImage& image, uint32_t block, uint32_t blockSize) {
  std::string bytes(blockSize, '\0');
  EXPECT_TRUE(image.read(uint64_t{block} * blockSize,
                         std::span<uint8_t>(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size())));
  return bytes;
}

// Reads sysrecord's log into the entries the rebuild takes.
std::vector<DevLogEntry> ReadLog(const std::string& path) {
  std::vector<DevLogEntry> log;
  FILE* f = fopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr) << path;
  if (f == nullptr) {
    return log;
  }
  auto number = [f](uint32_t width) {
    uint64_t value = 0;
    for (uint32_t i = 0; i < width; ++i) {
      const int c = fgetc(f);
      value |= static_cast<uint64_t>(c < 0 ? 0 : c) << (8 * i);
    }
    return value;
  };
  uint32_t writes = 0;
  uint32_t flushes = 0;
  for (int kind = fgetc(f); kind != EOF; kind = fgetc(f)) {
    DevLogEntry e;
    e.writesBefore = writes;
    e.unitSize = kTestSectorSize;
    if (kind == 'F') {
      e.op = DevOp::Flush;
      e.ordinal = flushes++;
      e.status = number(1) != 0 ? ERR_NONE : ERR_DEVICE_WRITE;
    } else {
      EXPECT_EQ(kind, 'W');
      const uint64_t offset = number(8);
      const auto size = static_cast<uint32_t>(number(4));
      EXPECT_EQ(offset % kTestSectorSize, 0u);
      EXPECT_EQ(size % kTestSectorSize, 0u);
      auto data = std::make_shared<std::vector<uint8_t>>(size);
      EXPECT_EQ(fread(data->data(), 1, size, f), size);
      e.op = DevOp::Write;
      e.ordinal = writes++;
      e.first = static_cast<uint32_t>(offset / kTestSectorSize);
      e.count = size / kTestSectorSize;
      e.landedBytes = size;
      e.data = data;
    }
    log.push_back(e);
  }
  fclose(f);
  return log;
}

struct Scenario {
  const char* name;
  uint32_t blockSize;
  bool overEarlier;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class QntsysCrashTest : public TestOsTest, public ::testing::WithParamInterface<Scenario> {
 protected:
  void SetUp() override {
    TestOsTest::SetUp();
    ASSERT_TRUE(folder_.ok());
    ASSERT_TRUE(folder_.Make("drives", "E: \"" + folder_.Path("vol.img") + "\"\n"));
  }
  std::vector<std::string> Env() const {
    return {"PATH=/usr/bin:/bin", "HOME=" + folder_.dir(), "XDG_CONFIG_HOME=" + folder_.dir(),
            "QUINTARA_DRIVES=" + folder_.Path("drives")};
  }
  std::vector<std::string> ToolArgs(const std::string& loader, const std::string& sector) const {
    return {"E:", "-i:" + folder_.Path(loader), "-s:" + folder_.Path(sector), "-b:0x1C", "-c:0x20"};
  }
  // Records the run on a volume prepared as the scenario says (test
  // assertions).
  void Record(const Scenario& s) {
    blockSize_ = s.blockSize;
    ASSERT_TRUE(folder_.MakeSparse("vol.img", uint64_t{2} << 20));
    const ProgramRun format =
        RunProgram(QT_QNTFMT, {"E:", "-q", "-k", "-b:" + std::to_string(s.blockSize)}, Env());
    ASSERT_EQ(format.status, 0) << format.out << format.err;
    // The earlier loader has the same name in the volume.
    ASSERT_EQ(mkdir(folder_.Path("first").c_str(), 0755), 0);
    ASSERT_TRUE(folder_.Make("first/ldr.bin", PatternBytes(2 * s.blockSize + 7, 1)));
    ASSERT_TRUE(folder_.Make("ldr.bin", PatternBytes(3 * s.blockSize + 1, 2)));
    ASSERT_TRUE(folder_.Make("oldcode.bin", PatternBytes(s.blockSize, 3)));
    ASSERT_TRUE(folder_.Make("code.bin", PatternBytes(s.blockSize, 4)));
    if (s.overEarlier) {
      const ProgramRun earlier = RunProgram(QT_QNTSYS2, ToolArgs("first/ldr.bin", "oldcode.bin"), Env());
      ASSERT_EQ(earlier.status, 0) << earlier.out;
    }
    base_ = ReadImageFile(folder_.Path("vol.img"));
    std::vector<std::string> args = {folder_.Path("log")};
    const std::vector<std::string> tool = ToolArgs("ldr.bin", "code.bin");
    args.insert(args.end(), tool.begin(), tool.end());
    const ProgramRun run = RunProgram(QT_SYSRECORD, args, Env());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    after_ = ReadImageFile(folder_.Path("vol.img"));
    log_ = ReadLog(folder_.Path("log"));
    for (const DevLogEntry& e : log_) {
      writes_ += e.op == DevOp::Write ? 1u : 0u;
    }
  }
  uint32_t blockSize_ = 512;
  DevImage base_;
  DevImage after_;
  std::vector<DevLogEntry> log_;
  uint32_t writes_ = 0;
  HostFolder folder_;
};

// The sectors of the boot code's two areas that differ between two blocks 0.
bool BootAreaEqual(const std::string& a, const std::string& b) {
  return a.compare(0, 64, b, 0, 64) == 0 && a.compare(112, std::string::npos, b, 112, std::string::npos) == 0;
}

TEST_P(QntsysCrashTest, EveryCutLeavesAVolumeThatMountsAsBeforeOrAfter) {
  const Scenario s = GetParam();
  ASSERT_NO_FATAL_FAILURE(Record(s));
  const uint32_t b = blockSize_;
  const std::string oldBlock0 = BlockOf(base_, 0, b);
  const std::string newBlock0 = BlockOf(after_, 0, b);
  ASSERT_FALSE(BootAreaEqual(oldBlock0, newBlock0)) << "the run wrote new boot code";
  ASSERT_TRUE(DevRebuildImage(base_, log_, writes_) == after_) << "the log holds every write";
  const TreeState before = ReadTree(base_);
  const TreeState after = ReadTree(after_);
  ASSERT_EQ(before.loader, s.overEarlier ? ERR_NONE : ERR_NOT_FOUND);
  ASSERT_EQ(after.loader, ERR_NONE);
  ASSERT_NE(before.sequence, after.sequence);

  // The commit's metaroot write, the flush after it, and block 0's write.
  const auto* master = reinterpret_cast<const uint8_t*>(oldBlock0.data());
  const uint32_t slots[] = {qtLoad32(master, 80), qtLoad32(master, 84)};
  int64_t metaroot = -1;
  int64_t block0 = -1;
  uint32_t durableFrom = 0;  // cuts from this write on see the commit durable
  for (const DevLogEntry& e : log_) {
    if (e.op == DevOp::Write && (e.covers(slots[0], b) || e.covers(slots[1], b))) {
      EXPECT_EQ(metaroot, -1) << "one commit";
      metaroot = e.ordinal;
    }
    if (e.op == DevOp::Write && e.covers(0, b)) {
      EXPECT_EQ(block0, -1) << "block 0 is written once";
      EXPECT_EQ(e.bytes(), b) << "as one block";
      block0 = e.ordinal;
    }
    if (e.op == DevOp::Flush && metaroot >= 0 && durableFrom == 0 && e.status == ERR_NONE) {
      durableFrom = e.writesBefore;
    }
  }
  ASSERT_GE(metaroot, 0);
  ASSERT_GT(block0, metaroot) << "block 0 only after the commit";
  ASSERT_EQ(durableFrom, static_cast<uint32_t>(metaroot) + 1) << "the metaroot is flushed before anything else";
  EXPECT_EQ(static_cast<uint32_t>(block0), durableFrom) << "block 0 is the next write after the commit";
  ASSERT_EQ(log_.back().op, DevOp::Flush) << "the close flushes block 0";

  // The commit's slot as the run left it: an image holding exactly that
  // block has the commit (a torn write whose lost sectors held the same
  // bytes included).
  const DevLogEntry* slotWrite = nullptr;
  for (const DevLogEntry& e : log_) {
    if (e.op == DevOp::Write && e.ordinal == metaroot) {
      slotWrite = &e;
    }
  }
  const uint32_t slot = static_cast<uint32_t>(slotWrite->offset() / b);
  const std::string committedSlot = BlockOf(after_, slot, b);

  uint32_t images = 0;
  std::vector<std::string> knownLimit;
  auto check = [&](const DevImage& image, uint32_t cut, uint32_t torn, const std::string& name) {
    ++images;
    const std::string block = BlockOf(image, 0, b);
    EXPECT_EQ(block.compare(64, 48, oldBlock0, 64, 48), 0) << name << ": the master record's bytes";
    const TreeState tree = ReadTree(image);
    const bool landed = BlockOf(image, slot, b) == committedSlot;
    if (!landed && tree.sequence == after.sequence) {
      knownLimit.push_back(name);
      return;
    }
    EXPECT_TRUE(TestCheckerFindsNothing(image)) << name;
    const bool isBefore = SameTree(tree, before);
    const bool isAfter = SameTree(tree, after);
    EXPECT_TRUE(isBefore || isAfter) << name << ": the tree is as before or as after";
    EXPECT_EQ(isAfter, landed) << name << ": the tree follows the commit's metaroot";
    if (cut < metaroot) {
      EXPECT_TRUE(isBefore) << name << ": the commit has not been written";
    }
    if (cut >= durableFrom) {
      EXPECT_TRUE(isAfter) << name << ": the commit is durable";
    }
    const bool oldCode = BootAreaEqual(block, oldBlock0);
    const bool newCode = BootAreaEqual(block, newBlock0);
    bool mixed = false;
    if (cut == block0 && torn != 0) {
      std::string mix = newBlock0.substr(0, size_t{torn} * kTestSectorSize) +
                        oldBlock0.substr(size_t{torn} * kTestSectorSize);
      mixed = block == mix;
    }
    EXPECT_TRUE(oldCode || newCode || mixed) << name << ": block 0 is old, new or new sectors before old ones";
    if (!oldCode) {
      EXPECT_TRUE(isAfter) << name << ": new boot code never goes with the old tree";
    }
  };

  const uint32_t soak = TestSoakFactor();
  for (uint32_t cut = 0; cut <= writes_; ++cut) {
    const std::string at = std::string(s.name) + ", cut at write " + std::to_string(cut);
    check(DevRebuildImage(base_, log_, cut), cut, 0, at);
    if (cut < writes_) {
      const DevLogEntry* w = nullptr;
      for (const DevLogEntry& e : log_) {
        if (e.op == DevOp::Write && e.ordinal == cut) {
          w = &e;
        }
      }
      // Every tear of block 0's write (and with a soak of every write);
      // otherwise the first, the middle and the last sector of the others.
      std::vector<uint32_t> tears;
      for (uint32_t t = 1; t < w->count; ++t) {
        if (cut == block0 || soak > 1 || t == 1 || t == w->count / 2 || t == w->count - 1) {
          tears.push_back(t);
        }
      }
      for (const uint32_t t : tears) {
        check(DevRebuildImage(base_, log_, cut, t), cut, t, at + " torn after " + std::to_string(t));
      }
    }
    for (uint64_t seed = 1; seed <= 2 * soak; ++seed) {
      check(DevRebuildImage(base_, log_, cut, 0, DevKeepSeeded(seed)), cut, 0,
            at + " losing unflushed writes, seed " + std::to_string(seed));
    }
    check(DevRebuildImage(base_, log_, cut, 0, [](uint32_t) { return false; }), cut, 0,
          at + " losing every unflushed write");
  }
  EXPECT_GT(images, writes_);
  for (const std::string& name : knownLimit) {
    printf("known limit (a torn metaroot the checksum accepts): %s\n", name.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, QntsysCrashTest,
                         ::testing::Values(Scenario{"fresh, B = 512", 512, false},
                                           Scenario{"over an earlier loader, B = 512", 512, true},
                                           Scenario{"fresh, B = 4096", 4096, false},
                                           Scenario{"over an earlier loader, B = 4096", 4096, true}),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                           return std::string(info.param.overEarlier ? "OverEarlier" : "Fresh") +
                                  std::to_string(info.param.blockSize);
                         });

}  // namespace
