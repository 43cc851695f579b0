// The library's allocator over the test port.
#include "common/vslmem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/support/testos.h"

namespace {

class VslMemTest : public TestOsTest {};

TEST_F(VslMemTest, RoundsRequestsUpToMultiplesOfFour) {
  const struct {
    uint32_t size;
    uint32_t asked;
  } cases[] = {{0, 0}, {1, 4}, {4, 4}, {5, 8}, {7, 8}, {8, 8}, {4097, 4100}};
  for (const auto& c : cases) {
    TestOsReset();
    void* block = VslMemAlloc(c.size);
    ASSERT_NE(block, nullptr) << c.size;
    EXPECT_EQ(TestOsAllocSizes(), std::vector<uint32_t>{c.asked}) << c.size;
    EXPECT_EQ(VslMemFree(block), 0u);
    EXPECT_EQ(TestOsAllocBalance(), 0) << c.size;
  }
}

TEST_F(VslMemTest, AllocZeroClearsOnlyTheRequestedBytes) {
  unsigned char* block = static_cast<unsigned char*>(VslMemAllocZero(5));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(TestOsAllocSizes(), std::vector<uint32_t>{8});
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(block[i], 0) << i;
  }
  for (int i = 5; i < 8; ++i) {
    EXPECT_EQ(block[i], 0xA5) << i;  // the port's fill, untouched
  }
  VslMemFree(block);
}

// Sizes whose rounding would wrap are refused before the layer is asked.
TEST_F(VslMemTest, RefusesSizesThatWouldWrap) {
  for (uint32_t size : {0xFFFFFFFDu, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
    EXPECT_EQ(VslMemAlloc(size), nullptr) << size;
    EXPECT_EQ(VslMemAllocZero(size), nullptr) << size;
  }
  EXPECT_TRUE(TestOsAllocSizes().empty());
  // The largest size still reaches the layer (made to fail, so nothing of
  // that size is really allocated).
  TestOsFailNth(TestOsOp::kMemAlloc, 1);
  EXPECT_EQ(VslMemAlloc(0xFFFFFFFCu), nullptr);
  EXPECT_EQ(TestOsAllocSizes(), std::vector<uint32_t>{0xFFFFFFFCu});
}

TEST_F(VslMemTest, ExhaustedMemoryGivesNull) {
  TestOsFailNth(TestOsOp::kMemAlloc, 1);
  EXPECT_EQ(VslMemAlloc(16), nullptr);
  TestOsFailNth(TestOsOp::kMemAlloc, 1);
  EXPECT_EQ(VslMemAllocZero(16), nullptr);
  EXPECT_EQ(TestOsAllocBalance(), 0);
}

TEST_F(VslMemTest, MisalignedBlockIsGivenBack) {
  TestOsMisalignNextAlloc();
  EXPECT_EQ(VslMemAllocZero(16), nullptr);
  EXPECT_EQ(TestOsCalls(TestOsOp::kMemAlloc), 1u);
  EXPECT_EQ(TestOsAllocBalance(), 0);
}

}  // namespace
