#include "pack/match_finder.h"

#include <algorithm>
#include <new>

MatchFinder::MatchFinder(uint32_t dictionary) {
  dictionary_ = std::min<uint32_t>(std::max<uint32_t>(dictionary, 0x10000), kMaxDictionary);
  uint32_t ring = 1;
  while (ring < dictionary_) ring <<= 1;
  ringMask_ = ring - 1;
  head_.assign(size_t(1) << kHashBits, 0);
  chain_.assign(ring, 0);
  head3_.assign(size_t(1) << kHash3Bits, 0);
  head2_.assign(65536, 0);
}

void MatchFinder::Reset(size_t expected) {
  // Entries from before a reset are ignored wherever they lie, so the used part of the head
  // table can change size without clearing.
  int bits = 12;
  while (bits < kHashBits && (size_t(1) << (bits - 1)) < expected) bits++;
  hashShift_ = 32 - bits;
  if (uint64_t(base_) + next_ + 1 >= 0xC0000000u) {
    std::fill(head_.begin(), head_.end(), 0);
    std::fill(head3_.begin(), head3_.end(), 0);
    std::fill(head2_.begin(), head2_.end(), 0);
    std::fill(chain_.begin(), chain_.end(), 0);
    if (tree_) {
      std::fill_n(treeHead_.get(), size_t(1) << kHashBits, 0);
      std::fill_n(tree_.get(), 2 * (size_t(ringMask_) + 1), 0);
    }
    base_ = 0;
  } else {
    base_ += uint32_t(next_) + 1;
  }
  next_ = 0;
  treeNext_ = 0;
}

void MatchFinder::InsertUpTo(const uint8_t* data, size_t pos, size_t historyEnd) {
  if (next_ > pos) next_ = pos;  // after a reset of the history
  while (next_ < pos && next_ + 4 <= historyEnd) {
    const uint8_t* p = data + next_;
    // The tables are far larger than the caches: the head a search will read 32 positions on
    // is fetched now, and 16 positions on, where that head has arrived, the first
    // candidate's bytes and link.
    if (next_ + 36 <= historyEnd) {
      __builtin_prefetch(&head_[Hash4(p + 32)]);
      const uint32_t ahead = head_[Hash4(p + 16)];
      if (ahead > base_) {
        const size_t c = ahead - base_ - 1;
        __builtin_prefetch(data + c);
        __builtin_prefetch(&chain_[c & ringMask_]);
      }
    }
    const uint32_t h = Hash4(p);
    const uint32_t entry = base_ + uint32_t(next_) + 1;
    chain_[next_ & ringMask_] = head_[h];
    head_[h] = entry;
    head3_[Hash3(p)] = entry;
    head2_[uint32_t(p[0]) | (uint32_t(p[1]) << 8)] = entry;
    next_++;
  }
}

MatchFinder::Match MatchFinder::Longest(const uint8_t* data, size_t pos, size_t floor, uint32_t limit, int depth,
                                        uint32_t nice, uint32_t bytePrice) const {
  Match best;
  if (limit < 3) return best;
  if (limit < 4) {
    // Too short for the 4-byte hash: try the nearest triple.
    return NearTriple(data, pos, floor, limit);
  }
  const uint8_t* cur = data + pos;
  uint32_t candidate = head_[Hash4(cur)];
  uint32_t bestLength = 2;
  int64_t bestScore = INT64_MIN;
  bool cutShort = false;
  while (candidate > base_ && depth-- > 0) {
    const size_t c = candidate - base_ - 1;
    if (c >= pos || c < floor) break;
    const uint32_t distance = uint32_t(pos - c);
    if (distance > dictionary_) break;
    const uint8_t* m = data + c;
    // The next link is known before this candidate is compared: its bytes and its own link
    // are fetched while the comparison runs.
    const uint32_t previous = chain_[c & ringMask_];
    if (previous > base_) {
      const size_t p = previous - base_ - 1;
      __builtin_prefetch(data + p + bestLength);
      __builtin_prefetch(&chain_[p & ringMask_]);
    }
    if (m[bestLength] == cur[bestLength] && m[0] == cur[0]) {
      const uint32_t length = CommonLength(cur, m, limit);
      const uint32_t cap = 258 + DistanceBonus(distance);
      const uint32_t usable = std::min(length, cap);
      // A farther match pays for its distance: three bits per doubling parsed best.
      const int64_t score = int64_t(usable) * bytePrice - 12 * int64_t(32 - __builtin_clz(distance));
      if (usable > bestLength && usable >= 3 + DistanceBonus(distance) && (bytePrice == 0 || score > bestScore)) {
        bestScore = score;
        bestLength = usable;
        best.length = usable;
        best.distance = distance;
        if (usable >= nice || usable == limit) break;
        // A long match leaves little to gain: a quarter of the links left is enough to
        // look for a longer one.
        if (usable >= 32 && !cutShort) {
          depth >>= 2;
          cutShort = true;
        }
      }
    }
    if (previous >= candidate) break;  // a ring entry overwritten by a newer position
    candidate = previous;
  }
  if (best.length < 4) {
    Match t = NearTriple(data, pos, floor, limit);
    if (t.length > best.length) best = t;
  }
  return best;
}

int MatchFinder::TreeMatches(const uint8_t* data, size_t pos, uint32_t limit, int depth, uint32_t nice, Match* out,
                             int maxCount) {
  if (limit < 3 || maxCount < 1) return 0;
  int count = 0;
  uint32_t bestLength = 2;
  const Match t = NearTriple(data, pos, 0, limit);
  if (t.length) {
    out[count++] = t;
    bestLength = t.length;
  }
  if (limit < 4) return count;
  if (!tree_) {
    treeHead_.reset(static_cast<uint32_t*>(std::calloc(size_t(1) << kHashBits, sizeof(uint32_t))));
    tree_.reset(static_cast<uint32_t*>(std::calloc(2 * (size_t(ringMask_) + 1), sizeof(uint32_t))));
    if (!treeHead_ || !tree_) throw std::bad_alloc();
  }
  // Positions skipped since the last search join the tree first, reading no further than
  // this search may; of a long gap (a PPM block, a history entered again) only the end.
  if (treeNext_ > pos) treeNext_ = pos;
  if (pos - treeNext_ > kTreeCatchUp) treeNext_ = pos - kTreeCatchUp;
  for (; treeNext_ < pos; treeNext_++) {
    const uint32_t reach = uint32_t(std::min<size_t>(pos + limit - treeNext_, nice));
    TreeInsert(data, treeNext_, reach, reach, depth, nice, 0, nullptr, 0);
  }
  treeNext_ = pos + 1;
  const bool more = bestLength < nice && bestLength < limit;
  count += TreeInsert(data, pos, std::min(limit, nice), limit, depth, nice, bestLength, more ? out + count : nullptr,
                      maxCount - count);
  if (count) bestLength = out[count - 1].length;
  if (dictionary_ > ringMask_ && pos >= dictionary_ && count < maxCount && bestLength < nice && bestLength < limit) {
    // The one distance the ring cannot hold: a whole dictionary back.
    const uint8_t* m = data + pos - dictionary_;
    if (m[bestLength] == data[pos + bestLength]) {
      const uint32_t usable = std::min(CommonLength(data + pos, m, limit), 258 + DistanceBonus(dictionary_));
      if (usable > bestLength && usable >= 3 + DistanceBonus(dictionary_)) out[count++] = {usable, dictionary_};
    }
  }
  return count;
}

int MatchFinder::TreeInsert(const uint8_t* data, size_t pos, uint32_t treeLimit, uint32_t limit, int depth,
                            uint32_t nice, uint32_t bestLength, Match* out, int maxCount) {
  const uint8_t* cur = data + pos;
  uint32_t& root = treeHead_[Hash4(cur)];
  uint32_t candidate = root;
  root = base_ + uint32_t(pos) + 1;
  // The walk leaves behind it two open links: where the next smaller and the next larger
  // string met on the way are to hang.
  uint32_t* smaller = &tree_[2 * (pos & ringMask_)];
  uint32_t* larger = smaller + 1;
  uint32_t lengthSmaller = 0, lengthLarger = 0;
  int count = 0;
  while (candidate > base_ && depth-- > 0) {
    const size_t c = candidate - base_ - 1;
    // A node a whole ring back shares its slot with pos.
    if (c >= pos || pos - c > dictionary_ || pos - c > ringMask_) break;
    const uint32_t distance = uint32_t(pos - c);
    uint32_t* pair = &tree_[2 * (c & ringMask_)];
    const uint8_t* m = data + c;
    const uint32_t left = pair[0], right = pair[1];
    uint32_t length = std::min(lengthSmaller, lengthLarger);
    length += CommonLength(cur + length, m + length, treeLimit - length);
    if (out && length > bestLength) {
      // Measured afresh from the start: the tree only guides the search.
      const uint32_t usable = std::min(CommonLength(cur, m, limit), 258 + DistanceBonus(distance));
      if (usable > bestLength && usable >= 3 + DistanceBonus(distance)) {
        bestLength = usable;
        out[count++] = {usable, distance};
        if (usable >= nice || usable == limit || count == maxCount) out = nullptr;
      }
    }
    if (length >= treeLimit) {
      // Equal as far as the tree looks: pos takes the candidate's place.
      *smaller = left;
      *larger = right;
      return count;
    }
    if (m[length] < cur[length]) {
      *smaller = candidate;
      smaller = &pair[1];
      candidate = right;
      lengthSmaller = length;
    } else {
      *larger = candidate;
      larger = &pair[0];
      candidate = left;
      lengthLarger = length;
    }
  }
  *smaller = 0;
  *larger = 0;
  return count;
}

MatchFinder::Match MatchFinder::LongMatch(const uint8_t* data, size_t pos, uint32_t limit, int depth,
                                          uint32_t minLength) const {
  Match best;
  if (minLength < 4 || limit < minLength) return best;
  const uint8_t* cur = data + pos;
  uint32_t candidate = head_[Hash4(cur)];
  uint32_t bestLength = minLength - 1;
  while (candidate > base_ && depth-- > 0) {
    const size_t c = candidate - base_ - 1;
    if (c >= pos) break;
    const uint32_t distance = uint32_t(pos - c);
    if (distance > dictionary_) break;
    const uint8_t* m = data + c;
    const uint32_t previous = chain_[c & ringMask_];
    if (previous > base_) {
      const size_t p = previous - base_ - 1;
      __builtin_prefetch(data + p + bestLength);
      __builtin_prefetch(&chain_[p & ringMask_]);
    }
    if (m[bestLength] == cur[bestLength]) {
      const uint32_t length = CommonLength(cur, m, limit);
      if (length > bestLength) {
        bestLength = length;
        best.length = length;
        best.distance = distance;
        if (length == limit) break;
      }
    }
    if (previous >= candidate) break;
    candidate = previous;
  }
  return best;
}

uint32_t MatchFinder::NearPair(const uint8_t* data, size_t pos, size_t floor) const {
  const uint8_t* p = data + pos;
  const uint32_t candidate = head2_[uint32_t(p[0]) | (uint32_t(p[1]) << 8)];
  if (candidate <= base_) return 0;
  const size_t c = candidate - base_ - 1;
  if (c >= pos || c < floor || pos - c > 256) return 0;
  if (data[c] != p[0] || data[c + 1] != p[1]) return 0;
  return uint32_t(pos - c);
}

MatchFinder::Match MatchFinder::NearTriple(const uint8_t* data, size_t pos, size_t floor, uint32_t limit) const {
  Match best;
  if (limit < 3) return best;
  const uint8_t* p = data + pos;
  const uint32_t candidate = head3_[Hash3(p)];
  if (candidate <= base_) return best;
  const size_t c = candidate - base_ - 1;
  if (c >= pos || c < floor || pos - c >= 0x2000) return best;
  const uint32_t length = std::min<uint32_t>(CommonLength(p, data + c, limit), 258);
  if (length >= 3) {
    best.length = length;
    best.distance = uint32_t(pos - c);
  }
  return best;
}
