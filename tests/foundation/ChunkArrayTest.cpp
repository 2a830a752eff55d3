#include "foundation/ChunkArray.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace chunk_array_test {

TEST(ChunkArray, NewArrayHasTwoChunksAndGrowsByWholeChunks) {
  ChunkArray a;
  ASSERT_TRUE(a.Init(sizeof(int32_t), 100));
  EXPECT_EQ(a.ChunkCount(), 2u);
  EXPECT_EQ(a.Capacity(), 200u);
  ASSERT_TRUE(a.Grow(199));  // already addressable
  EXPECT_EQ(a.Capacity(), 200u);
  ASSERT_TRUE(a.Grow(200));
  EXPECT_EQ(a.Capacity(), 300u);
  ASSERT_TRUE(a.Grow(1050));
  EXPECT_EQ(a.Capacity(), 1100u);
  EXPECT_EQ(a.Get<int32_t>(1099), 0);  // new elements are zero
}

// Growing never moves an element: pointers taken early stay valid and the
// values written through them survive every later growth.
TEST(ChunkArray, ElementsNeverMove) {
  ChunkArray a;
  ASSERT_TRUE(a.Init(sizeof(uint64_t), 7));
  std::vector<uint64_t *> taken;
  for (size_t i = 0; i < 1000; ++i) {
    ASSERT_TRUE(a.Grow(i));
    a.Get<uint64_t>(i) = i * 2654435761u;
    taken.push_back(&a.Get<uint64_t>(i));
  }
  for (size_t i = 0; i < 1000; ++i) {
    EXPECT_EQ(taken[i], a.At(i));
    EXPECT_EQ(*taken[i], i * 2654435761u);
    // The direct chunk/slot addressing users rely on.
    EXPECT_EQ(a.Chunk(i / 7) + (i % 7) * sizeof(uint64_t), static_cast<uint8_t *>(a.At(i)));
  }
  a.Free();
  EXPECT_EQ(a.Capacity(), 0u);
  ASSERT_TRUE(a.Init(1, 4096));  // reusable after Free
  EXPECT_EQ(a.Capacity(), 8192u);
}

}  // namespace chunk_array_test
