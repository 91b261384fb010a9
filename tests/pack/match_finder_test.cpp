#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "pack/match_finder.h"
#include "tests/pack/lz_codec_support.h"

namespace {

// Longest match at pos within the dictionary, by trying every distance.
uint32_t LongestByHand(const std::vector<uint8_t>& d, size_t pos, uint32_t dictionary, uint32_t limit) {
  uint32_t best = 0;
  for (size_t c = pos > dictionary ? pos - dictionary : 0; c < pos; c++)
    best = std::max(best, CommonLength(d.data() + pos, d.data() + c, limit));
  return best;
}

// The tree finder searched at every step-th position (the rest join the tree late): every
// match it offers is real, within the dictionary and longer and farther than the one before;
// with depth to spare the longest is found whenever it has 5 bytes or more (no length bonus
// stands in the way), as far as nice.
TEST(MatchFinderTree, MatchesAreRealOrderedAndTheLongest) {
  const struct {
    const char* name;
    std::function<std::vector<uint8_t>()> data;
    uint32_t dictionary;
    size_t step;
    size_t checkEvery;  // positions compared with the search by hand
    uint32_t nice;
    uint32_t limit;
  } cases[] = {
      {"three symbols, every position", [] {
         DataMaker m(1);
         for (int i = 0; i < 20000; i++) m.out.push_back(uint8_t('a' + m.Next() % 3));
         return m.out;
       }, 0x10000, 1, 7, 32, 40},
      {"text, every fifth position", [] {
         DataMaker m(2);
         m.Text(30000);
         return m.out;
       }, 0x10000, 5, 5, 64, 64},
      {"runs up to the longest lengths", [] {
         DataMaker m(3);
         m.Fill(3000, 'a');
         m.Random(50);
         m.Fill(600, 'a');
         m.Fill(300, 'b');
         m.Random(50);
         m.Fill(1000, 'b');
         return m.out;
       }, 0x10000, 1, 3, 128, 260},
      {"copies a whole small window back and one byte beyond it", [] {
         DataMaker m(4);
         m.Random(0x10000);
         m.Copy(0x10000, 300);  // a whole ring back: shares its slot with pos
         m.Copy(0xFFFF, 300);
         m.Random(1000);
         m.Copy(0x10001, 300);  // beyond the dictionary
         m.Random(0x10000);
         m.Copy(0xFFFF, 300);
         m.Random(500);
         return m.out;
       }, 0x10000, 1, 11, 64, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> d = c.data();
    MatchFinder finder(c.dictionary);
    finder.Reset(d.size());
    MatchFinder::Match out[64];
    size_t checked = 0;
    for (size_t pos = 0; pos + 4 <= d.size(); pos += c.step) {
      finder.InsertUpTo(d.data(), pos, d.size());
      const uint32_t limit = uint32_t(std::min<size_t>(c.limit, d.size() - pos));
      const int count = finder.TreeMatches(d.data(), pos, limit, 1 << 20, c.nice, out, 64);
      uint32_t longest = 0, nearest = 0;
      for (int k = 0; k < count; k++) {
        const MatchFinder::Match& m = out[k];
        ASSERT_GT(m.distance, nearest) << pos;
        ASSERT_GT(m.length, longest) << pos;
        ASSERT_LE(m.distance, c.dictionary) << pos;
        ASSERT_LE(m.distance, pos) << pos;
        ASSERT_GE(m.length, 3 + DistanceBonus(m.distance)) << pos;
        ASSERT_LE(m.length, limit) << pos;
        ASSERT_GE(CommonLength(d.data() + pos, d.data() + pos - m.distance, limit), m.length) << pos;
        nearest = m.distance;
        longest = m.length;
      }
      if (pos % c.checkEvery == 0 && pos + c.limit <= d.size()) {
        const uint32_t byHand = LongestByHand(d, pos, c.dictionary, limit);
        if (byHand >= 5) {
          EXPECT_GE(longest, std::min(byHand, c.nice)) << pos;
          checked++;
        }
      }
    }
    EXPECT_GT(checked, 40u);
  }
}

}  // namespace
