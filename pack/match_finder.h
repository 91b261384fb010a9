// Match finder over the encoder's history (everything the decoder's window has seen): hash
// chains on 4-byte prefixes over a ring the size of the dictionary, plus two direct-mapped
// heads for the nearest 3-byte and 2-byte repeats (the short-match symbols), and a binary tree
// for the optimal parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

constexpr uint32_t kMaxDictionary = 0x400000;

// Bytes equal at a and b, at most limit.
inline uint32_t CommonLength(const uint8_t* a, const uint8_t* b, uint32_t limit) {
  uint32_t n = 0;
  while (n + 8 <= limit) {
    uint64_t x, y;
    __builtin_memcpy(&x, a + n, 8);
    __builtin_memcpy(&y, b + n, 8);
    const uint64_t d = x ^ y;
    if (d) return n + uint32_t(__builtin_ctzll(d) >> 3);
    n += 8;
  }
  while (n < limit && a[n] == b[n]) n++;
  return n;
}

// Extra length the decoder adds for far distances; a new match is sent as length - bonus.
inline uint32_t DistanceBonus(uint32_t distance) { return (distance >= 0x2000) + (distance >= 0x40000); }

class MatchFinder {
 public:
  // dictionary: largest distance offered (at most kMaxDictionary).
  explicit MatchFinder(uint32_t dictionary = kMaxDictionary);

  // Starts afresh. expected: bytes the history will hold at most (for one small file, say);
  // the head table then uses only as many entries as that needs, which keeps it in cache.
  void Reset(size_t expected = SIZE_MAX);
  // Adds the positions before pos to the chains; a position needs 4 bytes of history after
  // it (historyEnd), so the last three wait until more history arrives.
  void InsertUpTo(const uint8_t* data, size_t pos, size_t historyEnd);

  struct Match {
    uint32_t length = 0;
    uint32_t distance = 0;
  };
  // Best new match at pos going back at most to floor, not longer than limit bytes; each
  // distance needs 3 + its bonus bytes. depth bounds the chain links followed (a quarter of
  // those left once a match reaches 32 bytes). A farther
  // match must be longer by enough to pay for its longer distance at bytePrice (quarter
  // bits per byte; 0: longest wins).
  Match Longest(const uint8_t* data, size_t pos, size_t floor, uint32_t limit, int depth, uint32_t nice,
                uint32_t bytePrice = 0) const;
  // Every match at pos longer than all nearer ones, nearest first (for a parser that prices
  // each length): the nearest triple, then the matches of a binary tree of the earlier
  // positions ordered by their bytes; each distance needs 3 + its bonus bytes, and a match
  // of nice bytes ends the list. Returns the count, at most maxCount. pos joins the tree by
  // the same walk, and so do the positions skipped since the last call (the optimal parse
  // searches nearly every position). A walk reads no further than limit bytes from pos and
  // follows at most depth nodes. The tree shares the chains' ring; a dictionary the ring's
  // size is reached by one more look.
  int TreeMatches(const uint8_t* data, size_t pos, uint32_t limit, int depth, uint32_t nice, Match* out,
                  int maxCount);
  // Longest match of at least minLength bytes (0 length if none) within depth links: a
  // candidate costs one byte compare until it reaches that length, so a search for only long
  // matches is quick.
  Match LongMatch(const uint8_t* data, size_t pos, uint32_t limit, int depth, uint32_t minLength) const;
  // Nearest earlier position with the same 2 bytes (distance, 0 if none within 256).
  uint32_t NearPair(const uint8_t* data, size_t pos, size_t floor) const;
  // Nearest earlier position with the same 3 bytes within the no-bonus range.
  Match NearTriple(const uint8_t* data, size_t pos, size_t floor, uint32_t limit) const;

  uint32_t Dictionary() const { return dictionary_; }
  // The head table is in use only in part (Reset was given a small expected size).
  bool SizedForLess() const { return hashShift_ != 32 - kHashBits; }

 private:
  uint32_t Hash4(const uint8_t* p) const {
    uint32_t v;
    __builtin_memcpy(&v, p, 4);
    return (v * 2654435761u) >> hashShift_;
  }
  static uint32_t Hash3(const uint8_t* p) {
    const uint32_t v = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
    return (v * 2654435761u) >> (32 - kHash3Bits);
  }
  int TreeInsert(const uint8_t* data, size_t pos, uint32_t treeLimit, uint32_t limit, int depth, uint32_t nice,
                 uint32_t bestLength, Match* out, int maxCount);
  static constexpr int kHashBits = 20;
  static constexpr int kHash3Bits = 14;
  static constexpr size_t kTreeCatchUp = 0x10000;

  uint32_t dictionary_;
  int hashShift_ = 32 - kHashBits;
  uint32_t ringMask_;
  // Entries hold base_ + position + 1; values up to base_ are left from before the last
  // reset, so a reset needs no clearing.
  uint32_t base_ = 0;
  std::vector<uint32_t> head_;   // newest entry per hash
  std::vector<uint32_t> chain_;  // ring: the previous entry with the same hash
  std::vector<uint32_t> head3_;
  std::vector<uint32_t> head2_;
  size_t next_ = 0;  // first position not yet inserted
  // The tree: a root per hash and, per ring position, the subtrees of smaller and of larger
  // byte strings; allocated by the first TreeMatches, zeroed by the system, so that only the
  // pages a small file reaches become resident.
  struct Free {
    void operator()(uint32_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint32_t[], Free> treeHead_;
  std::unique_ptr<uint32_t[], Free> tree_;
  size_t treeNext_ = 0;  // first position not yet in the tree
};
