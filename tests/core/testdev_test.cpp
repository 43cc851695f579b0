// The test block devices: bounds, geometry, power cuts, torn writes, the
// volatile cache, injected failures, the write hook and rebuilt images.
#include "tests/support/testdev.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Filled(size_t bytes, uint8_t value) { return std::vector<uint8_t>(bytes, value); }

// A failed open is only recorded by EXPECT, so the test carries on with a null handle. The caller
// owns the handle and closes it with DevClose.
DevHandle Open(TestDevice& dev) {
  DevHandle h = nullptr;
  EXPECT_EQ(DevOpen(dev.identity(), &h), ERR_NONE);
  return h;
}

// The byte at offset of the durable medium.
uint8_t DurableByte(const TestDevice& dev, uint64_t offset) {
  // Starts at 0, so a failed read returns 0 as well as recording a failure. The read goes to the
  // durable image and not through a handle, which is why it still works after a cut and does not
  // show writes waiting in the volatile cache.
  uint8_t b = 0;
  EXPECT_TRUE(dev.durableImage().read(offset, std::span<uint8_t>(&b, 1)));
  return b;
}

// Each row runs on its own device of 100 units of 512 bytes, 51200 bytes in all, so a geometry set
// by one row cannot affect the next.
TEST(TestDeviceBounds, TransfersAndGeometryStayInsideTheDevice) {
  struct Row {
    const char* name;
    DevGeometry set;     // {0, 0}: keep the native geometry
    CoreStatus setStatus;
    DevOp op;
    uint32_t first;
    uint32_t count;
    CoreStatus status;
  };
  // With 4096-byte units, 12 make 49152 bytes and fit, while 13 make 53248 and do not. After a
  // refused geometry the native one must still apply, which the rows show by reading unit 99 or 0
  // successfully. In write_wrapping_count, 1 + 0xFFFFFFFF is 0 in 32 bits, so a bounds check that
  // adds in that width would let the transfer through.
  const Row rows[] = {
      {"read_last_unit", {0, 0}, ERR_NONE, DevOp::Read, 99, 1, ERR_NONE},
      {"read_past_end", {0, 0}, ERR_NONE, DevOp::Read, 99, 2, ERR_DEVICE_READ},
      {"write_past_end", {0, 0}, ERR_NONE, DevOp::Write, 100, 1, ERR_DEVICE_WRITE},
      {"write_wrapping_count", {0, 0}, ERR_NONE, DevOp::Write, 1, 0xFFFFFFFF, ERR_DEVICE_WRITE},
      {"geometry_whole_device", {4096, 12}, ERR_NONE, DevOp::Write, 11, 1, ERR_NONE},
      {"geometry_past_new_count", {4096, 12}, ERR_NONE, DevOp::Read, 12, 1, ERR_DEVICE_READ},
      {"geometry_larger_than_device", {4096, 13}, ERR_GEOMETRY, DevOp::Read, 99, 1, ERR_NONE},
      {"geometry_zero_unit", {0, 5}, ERR_GEOMETRY, DevOp::Read, 0, 1, ERR_NONE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestDevice dev(512, 100);
    DevHandle h = Open(dev);
    // Only {0, 0} means keep the native geometry; {0, 5} still goes to DevSetGeometry, which has
    // to refuse it.
    if (row.set.unitSize != 0 || row.set.unitCount != 0) {
      EXPECT_EQ(DevSetGeometry(h, row.set), row.setStatus);
    }
    std::vector<uint8_t> buf(8192);
    CoreStatus got = row.op == DevOp::Read ? DevRead(h, buf.data(), row.first, row.count)
                                           : DevWrite(h, buf.data(), row.first, row.count);
    EXPECT_EQ(got, row.status);
    EXPECT_EQ(DevClose(h), ERR_NONE);
  }
}

// Unit 9 is the last of ten and unit 10 lies outside, so half of this transfer would fit. It is
// refused whole: the medium keeps its 10 * 512 = 5120 bytes and not even unit 9 gets a stored
// chunk.
TEST(TestDeviceBounds, RefusedWriteLandsNothingAndNeverGrowsTheMedium) {
  TestDevice dev(512, 10);
  DevHandle h = Open(dev);
  auto data = Filled(1024, 0xAB);
  EXPECT_EQ(DevWrite(h, data.data(), 9, 2), ERR_DEVICE_WRITE);
  EXPECT_EQ(dev.durableImage().bytes(), 5120u);
  EXPECT_EQ(dev.durableImage().storedChunks(), 0u);
  DevClose(h);
}

TEST(TestDeviceSparse, MultiGigabyteGeometryCostsOnlyWhatIsWritten) {
  TestDevice dev(512, 0xFFFFFFFF);  // about 2 TiB
  DevHandle h = Open(dev);
  // One new unit is 128 native ones, hence the division; the remainder of 0xFFFFFFFF / 128 is left
  // out so that the new geometry does not exceed the device.
  ASSERT_EQ(DevSetGeometry(h, DevGeometry{65536, 0xFFFFFFFF / 128}), ERR_NONE);
  auto data = Filled(65536, 0x5A);
  uint32_t last = 0xFFFFFFFF / 128 - 1;
  ASSERT_EQ(DevWrite(h, data.data(), last, 1), ERR_NONE);
  std::vector<uint8_t> back(65536);
  ASSERT_EQ(DevRead(h, back.data(), last, 1), ERR_NONE);
  EXPECT_EQ(back, data);
  // A unit never written reads as zeros, and the chunk count checked below shows that reading it
  // stored nothing.
  ASSERT_EQ(DevRead(h, back.data(), 0, 1), ERR_NONE);
  EXPECT_EQ(back, Filled(65536, 0));
  EXPECT_EQ(dev.durableImage().storedChunks(), 65536u / kDevImageChunk);
  // The offset is near 2^41, so the product has to be formed in 64 bits; in 32 bits it would wrap
  // to a wrong place.
  EXPECT_EQ(DurableByte(dev, static_cast<uint64_t>(last) * 65536 + 65535), 0x5A);
  DevClose(h);
}

TEST(TestDeviceSparse, SnapshotIsACopyThatLaterWritesDoNotReach) {
  TestDevice dev(512, 64);
  DevHandle h = Open(dev);
  auto first = Filled(512, 0x01);  // less than a chunk: the copy shares it
  ASSERT_EQ(DevWrite(h, first.data(), 3, 1), ERR_NONE);
  DevImage snapshot = dev.durableImage();
  auto second = Filled(512, 0x02);
  // Overwrites the same unit after the copy was taken. If the write changed the shared chunk in
  // place, the snapshot would read 0x02 as well.
  ASSERT_EQ(DevWrite(h, second.data(), 3, 1), ERR_NONE);
  uint8_t b = 0;
  ASSERT_TRUE(snapshot.read(3 * 512, std::span<uint8_t>(&b, 1)));
  EXPECT_EQ(b, 0x01);
  EXPECT_EQ(DurableByte(dev, 3 * 512), 0x02);
  EXPECT_FALSE(snapshot == dev.durableImage());
  // A device can also start from an image; its medium must then compare equal to that image before
  // anything is written.
  TestDevice restored(snapshot, 512);
  EXPECT_TRUE(restored.durableImage() == snapshot);
  DevClose(h);
}

TEST(TestDeviceOpen, CountsOpensAndClosesAndRefusesWhatIsNotADevice) {
  TestDevice dev(512, 10);
  DevHandle h = nullptr;
  EXPECT_EQ(DevOpen(nullptr, &h), ERR_UNUSABLE);
  EXPECT_EQ(h, nullptr);
  int notADevice = 7;
  EXPECT_EQ(DevOpen(&notADevice, &h), ERR_UNUSABLE);
  dev.failNext(DevOp::Open, ERR_DEVICE_READ);
  EXPECT_EQ(DevOpen(dev.identity(), &h), ERR_DEVICE_READ);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(dev.openHandles(), 0);
  h = Open(dev);
  EXPECT_EQ(h, static_cast<DevHandle>(&dev));
  EXPECT_EQ(dev.openHandles(), 1);
  EXPECT_EQ(DevClose(h), ERR_NONE);
  EXPECT_EQ(dev.openHandles(), 0);
  // The two opens are the injected failure and the good one. The null and foreign identities reach
  // no device, so they are not counted here.
  EXPECT_EQ(dev.calls(DevOp::Open), 2u);
  EXPECT_EQ(dev.calls(DevOp::Close), 1u);
}

// Writes blocks 0..4 of 4096 bytes, block i filled with i + 1.
void WriteFive(DevHandle h, std::vector<CoreStatus>* statuses) {
  // Statuses are collected and not asserted, since a cut makes the later writes fail. The fill is
  // i + 1 so that block 0 can be told from an unwritten block, which reads 0.
  for (uint32_t i = 0; i < 5; ++i) {
    auto data = Filled(4096, static_cast<uint8_t>(i + 1));
    statuses->push_back(DevWrite(h, data.data(), i, 1));
  }
}

TEST(TestDeviceCut, WritesFromTheCutOnAreLostAndEverythingFails) {
  TestDevice dev(4096, 8);
  DevHandle h = Open(dev);
  // Ordinals count from 0, so writes 0, 1 and 2 land and write 3 is the first one lost.
  dev.cutAtWrite(3);
  std::vector<CoreStatus> got;
  WriteFive(h, &got);
  EXPECT_EQ(got, (std::vector<CoreStatus>{ERR_NONE, ERR_NONE, ERR_NONE, ERR_DEVICE_WRITE, ERR_DEVICE_WRITE}));
  EXPECT_TRUE(dev.isCut());
  std::vector<uint8_t> buf(4096);
  EXPECT_EQ(DevRead(h, buf.data(), 0, 1), ERR_DEVICE_READ);
  EXPECT_EQ(DevFlush(h), ERR_DEVICE_WRITE);
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(DurableByte(dev, i * 4096ull), i < 3 ? i + 1 : 0) << "block " << i;
  }
  EXPECT_EQ(DevClose(h), ERR_NONE);  // the handle still goes after a cut
  dev.powerOn();
  h = Open(dev);
  ASSERT_EQ(DevRead(h, buf.data(), 2, 1), ERR_NONE);
  EXPECT_EQ(buf[0], 3);
  DevClose(h);
}

TEST(TestDeviceCut, TornWriteLandsOnlyASectorPrefix) {
  TestDevice dev(4096, 8);
  DevHandle h = Open(dev);
  auto old = Filled(4096, 0x11);
  ASSERT_EQ(DevWrite(h, old.data(), 2, 1), ERR_NONE);
  // The write of the old contents was ordinal 0, so the cut hits the next write, of which 3
  // sectors of 512 bytes still land. Byte 1535 of the block is then new and byte 1536 still old.
  dev.cutAtWrite(1, 3);
  auto fresh = Filled(4096, 0x22);
  EXPECT_EQ(DevWrite(h, fresh.data(), 2, 1), ERR_DEVICE_WRITE);
  EXPECT_EQ(DurableByte(dev, 2 * 4096 + 3 * 512 - 1), 0x22);
  EXPECT_EQ(DurableByte(dev, 2 * 4096 + 3 * 512), 0x11);
  auto log = dev.writes();
  // The torn write stays in the log with its failure status and the bytes that did land, 1536 of
  // 4096.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].landedBytes, 3u * 512);
  EXPECT_EQ(log[1].status, ERR_DEVICE_WRITE);
  DevClose(h);
}

TEST(TestDeviceVolatile, FlushMakesWritesDurableAndTheCutLosesTheChosenRest) {
  struct Row {
    const char* name;
    bool seeded;
    uint64_t seed;
  };
  const Row rows[] = {{"all_lost", false, 0}, {"seed_1", true, 1}, {"seed_2", true, 2}, {"seed_77", true, 77}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestDevice dev(4096, 16);
    // An empty function keeps none of the unflushed writes. A seeded one decides by write ordinal,
    // and must answer the same each time because the loop below asks it again after the device
    // has.
    DevKeepFn keep = row.seeded ? DevKeepSeeded(row.seed) : DevKeepFn{};
    dev.setVolatileCache(true, keep);
    DevHandle h = Open(dev);
    std::vector<CoreStatus> got;
    WriteFive(h, &got);  // ordinals 0..4
    ASSERT_EQ(DevFlush(h), ERR_NONE);
    for (uint32_t i = 5; i < 12; ++i) {
      auto data = Filled(4096, static_cast<uint8_t>(i + 1));
      ASSERT_EQ(DevWrite(h, data.data(), i, 1), ERR_NONE);
    }
    std::vector<uint8_t> buf(4096);
    ASSERT_EQ(DevRead(h, buf.data(), 11, 1), ERR_NONE);
    EXPECT_EQ(buf[0], 12) << "reads see the volatile cache";
    EXPECT_EQ(DurableByte(dev, 11 * 4096ull), 0) << "unflushed writes are not durable";
    dev.cutNow();
    uint32_t kept = 0;
    for (uint32_t i = 0; i < 12; ++i) {
      // Write i goes to block i, so the block number serves as the ordinal. Blocks 0 to 4 were
      // flushed and survive whatever keep says.
      bool expectKept = i < 5 || (keep && keep(i));
      kept += (i >= 5 && expectKept) ? 1 : 0;
      EXPECT_EQ(DurableByte(dev, i * 4096ull), expectKept ? i + 1 : 0) << "block " << i;
    }
    if (row.seeded) {
      EXPECT_GT(kept, 0u) << "a seed should keep some of seven writes";
      EXPECT_LT(kept, 7u) << "a seed should lose some of seven writes";
    }
    DevClose(h);
  }
}

TEST(TestDeviceFaults, InjectedFailuresHitExactlyTheirTarget) {
  struct Row {
    const char* name;
    DevOp op;
    bool byBlock;
    uint32_t at;  // ordinal or block (4096-byte units)
    CoreStatus status;
    uint32_t first;  // the transfer tried after two good ones
    uint32_t count;
    CoreStatus want;
  };
  // Ordinals count per operation from 0. The two good transfers take 0 and 1, so a failure at 2
  // hits the transfer under test and one at 3 does not. A run of 4 from block 5 covers blocks 5 to
  // 8: bad block 7 fails it, bad block 9 does not.
  const Row rows[] = {
      {"next_read_verify", DevOp::Read, false, 2, ERR_VERIFY_REQUIRED, 0, 1, ERR_VERIFY_REQUIRED},
      {"next_write_verify", DevOp::Write, false, 2, ERR_VERIFY_REQUIRED, 0, 1, ERR_VERIFY_REQUIRED},
      {"other_ordinal_untouched", DevOp::Write, false, 3, ERR_DEVICE_WRITE, 0, 1, ERR_NONE},
      {"bad_block_inside_run", DevOp::Write, true, 7, ERR_DEVICE_WRITE, 5, 4, ERR_DEVICE_WRITE},
      {"bad_block_beside_run", DevOp::Write, true, 9, ERR_DEVICE_WRITE, 5, 4, ERR_NONE},
      {"bad_block_read", DevOp::Read, true, 6, ERR_DEVICE_READ, 6, 1, ERR_DEVICE_READ},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestDevice dev(4096, 16);
    DevHandle h = Open(dev);
    if (row.byBlock) {
      dev.failBlock(row.op, row.at, 4096, row.status);
    } else {
      dev.failAt(row.op, row.at, row.status);
    }
    std::vector<uint8_t> buf(4 * 4096, 0x77);
    auto transfer = [&](uint32_t first, uint32_t count) {
      return row.op == DevOp::Read ? DevRead(h, buf.data(), first, count) : DevWrite(h, buf.data(), first, count);
    };
    // Blocks 12 and 13 lie away from every bad block in the table, so these two succeed in each
    // row.
    ASSERT_EQ(transfer(12, 1), ERR_NONE);
    ASSERT_EQ(transfer(13, 1), ERR_NONE);
    EXPECT_EQ(transfer(row.first, row.count), row.want);
    if (row.op == DevOp::Write) {
      // Looks at the first block of the run. With bad block 7 in a run from 5, block 5 must stay 0
      // too, so the blocks ahead of the bad one do not land either.
      EXPECT_EQ(DurableByte(dev, row.first * 4096ull), row.want == ERR_NONE ? 0x77 : 0) << "a failed write lands nothing";
    }
    DevClose(h);
  }
}

TEST(TestDeviceFaults, FailedFlushKeepsTheVolatileCachePending) {
  TestDevice dev(4096, 4);
  dev.setVolatileCache(true);
  DevHandle h = Open(dev);
  auto data = Filled(4096, 0x42);
  ASSERT_EQ(DevWrite(h, data.data(), 1, 1), ERR_NONE);
  dev.failNext(DevOp::Flush, ERR_DEVICE_WRITE);
  EXPECT_EQ(DevFlush(h), ERR_DEVICE_WRITE);
  EXPECT_EQ(DurableByte(dev, 4096), 0);
  EXPECT_EQ(DevFlush(h), ERR_NONE);
  EXPECT_EQ(DurableByte(dev, 4096), 0x42);
  auto log = dev.log();
  // The log holds the write and both flushes, the failed one included, but not the open. A flush
  // entry's writesBefore gives its place among the writes.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].op, DevOp::Flush);
  EXPECT_EQ(log[1].status, ERR_DEVICE_WRITE);
  EXPECT_EQ(log[2].writesBefore, 1u);
  DevClose(h);
}

TEST(TestDeviceHook, SeesEveryWriteBeforeItLandsAndMayRefuseIt) {
  TestDevice dev(512, 64);
  DevHandle h = Open(dev);
  std::vector<std::string> seen;
  dev.setWriteHook([&](const DevLogEntry& e, std::span<const uint8_t> data) {
    seen.push_back(std::to_string(e.first) + "+" + std::to_string(e.count) + (e.raw ? " raw" : "") + " " +
                   std::to_string(data.size()));
    // Holds for all three writes: the first two go to different places, and the third goes to unit
    // 0 again only after the hook refused the second.
    EXPECT_EQ(DurableByte(dev, e.offset()), 0) << "the hook runs before the write lands";
    // Refuses a write that covers the first 512 bytes unless it is marked raw. The same write to
    // unit 0 therefore fails at first and passes once raw writes are on; both are logged.
    return e.covers(0, 512) && !e.raw ? ERR_CORRUPT : ERR_NONE;
  });
  auto data = Filled(2048, 0x99);
  EXPECT_EQ(DevWrite(h, data.data(), 8, 4), ERR_NONE);
  EXPECT_EQ(DevWrite(h, data.data(), 0, 1), ERR_CORRUPT);
  EXPECT_EQ(DurableByte(dev, 0), 0);
  dev.setRawWrites(true);
  EXPECT_EQ(DevWrite(h, data.data(), 0, 1), ERR_NONE);
  dev.setRawWrites(false);
  EXPECT_EQ(seen, (std::vector<std::string>{"8+4 2048", "0+1 512", "0+1 raw 512"}));
  auto log = dev.writes();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_FALSE(log[1].raw);
  EXPECT_TRUE(log[2].raw);
  DevClose(h);
}

// A recorded run: another unit size, overlapping writes, two flushes. Once
// the device is cut the remaining calls fail, which a cut run expects.
void RecordRun(DevHandle h, bool mayFail) {
  // Asserted even for a run that may fail: the geometry is set before the first write, so a cut at
  // write 0 has not happened yet.
  ASSERT_EQ(DevSetGeometry(h, DevGeometry{1024, 32}), ERR_NONE);
  for (uint32_t i = 0; i < 12; ++i) {
    auto data = Filled(2048, static_cast<uint8_t>(0x10 + i));
    // The first units are 0, 5, 10, 15, 20, 25 and then the same again, so writes 6 to 11 replace
    // writes 0 to 5 exactly. Each has its own fill, which makes the result depend on which writes
    // landed and in what order.
    CoreStatus status = DevWrite(h, data.data(), (i * 5) % 30, 2);
    if (!mayFail) {
      ASSERT_EQ(status, ERR_NONE);
    }
    // Splits the writes into 0 to 3, 4 to 8 and 9 to 11, the last group never flushed, so a
    // volatile cut can meet both durable and pending writes.
    if (i == 3 || i == 8) {
      status = DevFlush(h);
      if (!mayFail) {
        ASSERT_EQ(status, ERR_NONE);
      }
    }
  }
}

TEST(TestDeviceRebuild, RebuiltImageEqualsALiveCutAtEveryWrite) {
  TestDevice base(512, 64);
  std::vector<uint8_t> seed(512, 0xEE);
  // Bytes 3584 to 4095 lie in 1024-byte unit 3, which the run never writes, so they show that both
  // images start from the base.
  base.poke(7 * 512, seed);
  DevImage baseImage = base.durableImage();

  TestDevice recorder(baseImage, 512);
  DevHandle h = Open(recorder);
  RecordRun(h, false);
  DevClose(h);
  auto log = recorder.log();

  // The run makes 12 writes, ordinals 0 to 11, so k = 12 is a cut after the last one.
  for (uint32_t k = 0; k <= 12; ++k) {
    for (uint32_t torn : {0u, 1u, 3u}) {
      for (bool isVolatile : {false, true}) {
        SCOPED_TRACE("cut at " + std::to_string(k) + " torn " + std::to_string(torn) +
                     (isVolatile ? " volatile" : ""));
        TestDevice live(baseImage, 512);
        // The live device and the rebuild get the same function, so they must agree on which
        // pending writes survive. The seed changes with k and torn to vary that choice.
        DevKeepFn keep = isVolatile ? DevKeepSeeded(k * 7 + torn) : DevKeepFn{};
        live.setVolatileCache(isVolatile, keep);
        live.cutAtWrite(k, torn);
        DevHandle lh = nullptr;
        ASSERT_EQ(DevOpen(live.identity(), &lh), ERR_NONE);
        RecordRun(lh, true);
        if (!live.isCut()) {
          live.cutNow();  // past the last write: the volatile cache is lost too
        }
        DevClose(lh);
        // The rebuild works from the one uncut recording, while the live device really went
        // through the cut. Equality here is what lets other tests rebuild crash images from a log
        // without running again for each cut.
        EXPECT_TRUE(live.durableImage() == DevRebuildImage(baseImage, log, k, torn, keep));
      }
    }
  }
}

}  // namespace
