// A match that ends exactly at the flushed position fills the whole window. The decoder must
// still write that window out before anything overwrites it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unpack/lz_test_support.h"

namespace {

using lztest::FullPlan;
using lztest::LzAssembler;
using lztest::MemoryCodec;

TEST(LzWindowFull, MatchThatFillsTheRoomBeforeTheFlushedPositionLosesNothing) {
  constexpr uint32_t kWindow = 0x400000;
  std::vector<uint8_t> want;
  auto copy = [&want](uint32_t length, uint32_t distance) {
    for (uint32_t i = 0; i < length; i++) want.push_back(want[want.size() - distance]);
  };
  LzAssembler a;
  a.Tables(FullPlan().all);
  for (int i = 0; i < 300; i++) {
    a.Literal(uint8_t(i * 7 + 3));
    want.push_back(uint8_t(i * 7 + 3));
  }
  // Nothing is flushed before fewer than 260 bytes are left: fill the window up to exactly
  // 260 bytes before the flushed position (0), then send one 260-byte match.
  while (want.size() + 258 <= kWindow - 260) {
    a.NewMatch(258, 300);
    copy(258, 300);
  }
  uint32_t rest = kWindow - 260 - uint32_t(want.size());
  if (rest >= 3) {
    a.NewMatch(rest, 300);
    copy(rest, 300);
  }
  while (want.size() < kWindow - 260) {
    a.Literal('r');
    want.push_back('r');
  }
  ASSERT_EQ(want.size(), kWindow - 260);
  a.NewMatch(260, 0x40000);  // the longest match: 258 plus both distance bonuses
  copy(260, 0x40000);
  for (const char* p = "after the full window"; *p; p++) {
    a.Literal(uint8_t(*p));
    want.push_back(uint8_t(*p));
  }
  a.EndFile(false);

  MemoryCodec codec;
  std::vector<uint8_t> got = codec.Decode(a.Finish(), want.size());
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the decoded bytes differ";
}

}  // namespace
