#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "analysis/ZeroedArray.h"

namespace zeroed_array_test {

// Both ways of getting the memory, on either side of the size where mapping starts:
// every element zero, the start on a cache line, and zeros again after a refill.
TEST(ZeroedArray, ZeroedAndAlignedWhetherAllocatedOrMapped) {
  const size_t mapped = ZeroedBlock::kMappedBytes / sizeof(float);
  for (size_t count : {size_t(1), size_t(1000), mapped - 1, mapped, mapped + 12345}) {
    ZeroedArray<float> a;
    ASSERT_TRUE(a.Allocate(count)) << count;
    EXPECT_EQ(a.size(), count);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data()) % ZeroedBlock::kAlignment, 0u) << count;
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(a[i], 0.0f) << count << " at " << i;
    std::memset(static_cast<void *>(a.data()), 0x5a, count * sizeof(float));
    ASSERT_TRUE(a.Allocate(count)) << count;
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(a[i], 0.0f) << count << " refilled, at " << i;
  }
}

// A mapped array ends at a page that cannot be touched: running off its end faults
// at once instead of corrupting whatever lies beyond.
TEST(ZeroedArrayDeathTest, RunningOffAMappedArrayFaults) {
  ZeroedArray<uint8_t> a;
  const size_t count = ZeroedBlock::kMappedBytes;
  ASSERT_TRUE(a.Allocate(count));
  a[count - 1] = 1;  // the last element is writable
  EXPECT_DEATH(
      {
        volatile uint8_t *p = a.data();
        p[count + ZeroedBlock::kAlignment] = 1;
      },
      "");
}

}  // namespace zeroed_array_test
