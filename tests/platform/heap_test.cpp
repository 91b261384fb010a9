/*
 * Checks that AllocateCleared returns zeros even where used memory comes back, and that it obeys
 * the same refusal seam as Allocate. The seam's settings outlast a call, so the test that uses
 * them has to switch them off at the end.
 */
#include "platform/heap.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct ClearedCase {
  size_t size;
  const char* shows;
};

class AllocateClearedTest : public testing::TestWithParam<ClearedCase> {};

// Memory that the heap hands out again after it was written must still come back cleared.
TEST_P(AllocateClearedTest, ReturnsZerosWhereDirtyMemoryWas) {
  const ClearedCase& c = GetParam();
  for (int round = 0; round < 3; round++) {
    uint8_t* dirty = static_cast<uint8_t*>(Allocate(c.size));
    ASSERT_NE(dirty, nullptr);
    // Memory fresh from the system is often zero anyway; filling and freeing a block of the same
    // size first makes a missing clear visible.
    std::memset(dirty, 0xA5, c.size);
    Free(dirty);
    uint8_t* cleared = static_cast<uint8_t*>(AllocateCleared(c.size));
    ASSERT_NE(cleared, nullptr) << c.shows;
    // Index of the first byte that is not zero; it stays at the size when there is none.
    size_t firstSet = c.size;
    for (size_t i = 0; i < c.size && firstSet == c.size; i++)
      if (cleared[i] != 0) firstSet = i;
    EXPECT_EQ(firstSet, c.size) << c.shows << ", round " << round;
    std::memset(cleared, 0x5A, c.size);  // the whole block is usable
    Free(cleared);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, AllocateClearedTest,
                         testing::Values(ClearedCase{1, "one byte"}, ClearedCase{3088, "a small block"},
                                         ClearedCase{0x10000, "a copy buffer"},
                                         ClearedCase{0x400000, "the decoder's window"}));

TEST(AllocateClearedTest, GivesABlockForZeroBytes) {
  void* block = AllocateCleared(0);
  EXPECT_NE(block, nullptr);
  Free(block);
}

TEST(AllocateClearedTest, IsRefusedByTheSeamLikeAllocate) {
  // Refuses just the second allocation from here on, whichever of the two functions makes it.
  RefuseAllocationForTests(2);
  void* first = AllocateCleared(64);
  void* second = AllocateCleared(64);
  void* third = Allocate(64);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  EXPECT_EQ(AllocationsRefused(), 1u);
  Free(first);
  Free(third);

  // With true, each allocation from the first on is refused. The count starts again, so it is 2
  // and not 3.
  RefuseAllocationForTests(1, true);
  EXPECT_EQ(Allocate(16), nullptr);
  EXPECT_EQ(AllocateCleared(16), nullptr);
  EXPECT_EQ(AllocationsRefused(), 2u);
  RefuseAllocationForTests(0);
  void* after = AllocateCleared(16);
  EXPECT_NE(after, nullptr);
  Free(after);
}

}  // namespace
