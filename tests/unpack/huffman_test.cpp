#include "unpack/huffman.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "pack/bit_writer.h"
#include "unpack/bit_reader.h"

namespace {

void Load(BitReader& r, const std::vector<uint8_t>& bytes) { r.Fill(bytes.data(), bytes.size()); }

TEST(HuffmanTable, AllZeroLengthsDecodeSymbolZeroIn15Bits) {
  std::vector<uint8_t> lengths(20, 0);
  HuffmanTable t;
  BuildHuffmanTable(lengths.data(), 20, &t);
  for (uint32_t pattern : {0x0000u, 0xFFFFu, 0x1234u, 0x8001u}) {
    BitReader r;
    std::vector<uint8_t> bytes = {uint8_t(pattern >> 8), uint8_t(pattern), 0, 0};
    Load(r, bytes);
    EXPECT_EQ(DecodeSymbol(r, t), 0u) << pattern;
    EXPECT_EQ(r.bytePosition * 8 + r.bitPosition, 15) << pattern;
  }
}

TEST(HuffmanTable, SingleSymbolOfLengthOne) {
  // Symbol 7 alone: a 0 bit is it (1 bit); a 1 bit gives length 15 and a position beyond the
  // count, hence the same symbol after 15 bits.
  std::vector<uint8_t> lengths(20, 0);
  lengths[7] = 1;
  HuffmanTable t;
  BuildHuffmanTable(lengths.data(), 20, &t);
  EXPECT_EQ(t.limit[1], 0x8000u);
  struct Case {
    uint8_t first;
    int bits;
  };
  for (Case c : {Case{0x00, 1}, Case{0x7F, 1}, Case{0x80, 15}, Case{0xFF, 15}}) {
    BitReader r;
    Load(r, {c.first, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(DecodeSymbol(r, t), 7u) << int(c.first);
    EXPECT_EQ(r.bytePosition * 8 + r.bitPosition, c.bits) << int(c.first);
  }
}

TEST(HuffmanTable, LimitsAndPositionsOfASmallCode) {
  // Lengths 2, 1, 3, 3: codes 1 = 0, 0 = 10, 2 = 110, 3 = 111.
  const uint8_t lengths[4] = {2, 1, 3, 3};
  HuffmanTable t;
  BuildHuffmanTable(lengths, 4, &t);
  EXPECT_EQ(t.limit[1], 0x8000u);
  EXPECT_EQ(t.limit[2], 0xC000u);
  EXPECT_EQ(t.limit[3], 0xFFFFu);  // 0x10000 capped
  EXPECT_EQ(t.firstPosition[1], 0u);
  EXPECT_EQ(t.firstPosition[2], 1u);
  EXPECT_EQ(t.firstPosition[3], 2u);
  EXPECT_EQ(t.symbols[0], 1u);
  EXPECT_EQ(t.symbols[1], 0u);
  EXPECT_EQ(t.symbols[2], 2u);
  EXPECT_EQ(t.symbols[3], 3u);
  // 0 10 110 111 0 -> 1 0 2 3 1
  BitReader r;
  Load(r, {0x5B, 0x80, 0, 0});
  const uint32_t want[5] = {1, 0, 2, 3, 1};
  for (uint32_t w : want) EXPECT_EQ(DecodeSymbol(r, t), w);
  EXPECT_EQ(r.bytePosition * 8 + r.bitPosition, 10);
}

TEST(HuffmanTable, OverfullLengthsDecodeByTheArithmetic) {
  // Three symbols of length 1: limit[1] is capped at 0xFFFF, so every input has length 1 and
  // the position is the first bit.
  const uint8_t lengths[3] = {1, 1, 1};
  HuffmanTable t;
  BuildHuffmanTable(lengths, 3, &t);
  EXPECT_EQ(t.limit[1], 0xFFFFu);
  BitReader r;
  Load(r, {0x40, 0, 0, 0});
  EXPECT_EQ(DecodeSymbol(r, t), 0u);
  EXPECT_EQ(DecodeSymbol(r, t), 1u);
  EXPECT_EQ(r.bytePosition * 8 + r.bitPosition, 2);
}

TEST(HuffmanTable, OnlyTheLowFourBitsOfALengthCount) {
  const uint8_t lengths[2] = {0x11, 0xF1};  // both length 1
  HuffmanTable t;
  BuildHuffmanTable(lengths, 2, &t);
  BitReader r;
  Load(r, {0x40, 0, 0, 0});
  EXPECT_EQ(DecodeSymbol(r, t), 0u);
  EXPECT_EQ(DecodeSymbol(r, t), 1u);
}

// Random complete codes of up to 15 bits: every symbol encoded with its canonical code
// decodes back, consuming exactly its length.
TEST(HuffmanTable, RandomCanonicalCodesRoundTrip) {
  std::mt19937 rng(5);
  for (int round = 0; round < 200; round++) {
    uint32_t count = 2 + rng() % 298;
    // Split a complete tree at random: start from one leaf of length 0 and split leaves.
    std::vector<uint8_t> lengths(count, 0);
    std::vector<uint32_t> leaves = {0};
    std::vector<uint8_t> depth = {0};
    uint32_t used = std::min<uint32_t>(count, 2 + rng() % count);
    while (leaves.size() < used) {
      size_t i = rng() % leaves.size();
      if (depth[i] >= 15) continue;
      depth[i]++;
      depth.push_back(depth[i]);
      leaves.push_back(0);
    }
    std::vector<uint32_t> symbols(count);
    for (uint32_t i = 0; i < count; i++) symbols[i] = i;
    std::shuffle(symbols.begin(), symbols.end(), rng);
    for (size_t i = 0; i < depth.size(); i++) lengths[symbols[i]] = depth[i];
    HuffmanTable t;
    BuildHuffmanTable(lengths.data(), count, &t);
    // Canonical codes.
    std::vector<uint32_t> codes(count);
    uint32_t code = 0;
    for (int len = 1; len <= 15; len++) {
      for (uint32_t s = 0; s < count; s++)
        if (lengths[s] == len) codes[s] = code++;
      code <<= 1;
    }
    BitWriter w;
    std::vector<uint32_t> sent;
    for (int i = 0; i < 500; i++) {
      uint32_t s = symbols[rng() % depth.size()];
      sent.push_back(s);
      w.PutBits(codes[s], lengths[s]);
    }
    std::vector<uint8_t> bytes = w.Bytes();
    std::vector<uint8_t> padded(bytes);
    padded.resize(bytes.size() + 4, 0);
    BitReader r;
    ASSERT_LE(padded.size(), size_t(kBitReaderSize));
    Load(r, padded);
    int consumed = 0;
    for (uint32_t s : sent) {
      ASSERT_EQ(DecodeSymbol(r, t), s) << "round " << round;
      consumed += lengths[s];
      ASSERT_EQ(r.bytePosition * 8 + r.bitPosition, consumed);
    }
  }
}

// DecodeSymbolQuick with the constant quick size of an alphabet of count symbols.
uint32_t DecodeQuickByCount(BitReader& r, const HuffmanTable& t, uint32_t count) {
  switch (QuickBitsFor(count)) {
    case 8:
      return DecodeSymbolQuick<8>(r, t);
    case 9:
      return DecodeSymbolQuick<9>(r, t);
    default:
      return DecodeSymbolQuick<kQuickBits>(r, t);
  }
}

// The quick-table decoder against the reference decoder on random bit streams, for complete,
// incomplete, over-full and arbitrary length sets of every alphabet size: same symbol and
// same bits consumed at every step. Also a decoder's own 32-bit entries (FillQuickEntries),
// falling back to the reference decoder where they hold 0.
TEST(HuffmanTable, FastDecoderMatchesReferenceDecoder) {
  std::mt19937 rng(11);
  enum Kind { kComplete, kIncomplete, kOverfull, kArbitrary, kKinds };
  for (int round = 0; round < 4000; round++) {
    const Kind kind = Kind(round % kKinds);
    const uint32_t sizes[] = {20, 17, 28, 60, 299, 1 + uint32_t(rng() % 299)};
    const uint32_t count = sizes[rng() % 6];
    std::vector<uint8_t> lengths(count, 0);
    if (kind == kArbitrary) {
      // Any byte: only its low four bits count.
      for (uint8_t& l : lengths) l = uint8_t(rng() % 3 == 0 ? 0 : rng());
    } else {
      // Split leaves of a complete tree, then drop leaves (incomplete) or shorten codes
      // (over-full).
      std::vector<uint8_t> depth = {0};
      const uint32_t used = std::min<uint32_t>(count, 1 + rng() % count);
      const uint32_t maxDepth = 1 + rng() % 15;
      for (int tries = 0; depth.size() < used && tries < 100000; tries++) {
        size_t i = rng() % depth.size();
        if (depth[i] >= maxDepth) continue;
        depth[i]++;
        depth.push_back(depth[i]);
      }
      if (depth.size() == 1) depth[0] = uint8_t(1 + rng() % 15);
      if (kind == kIncomplete && depth.size() > 1) depth.resize(1 + rng() % (depth.size() - 1));
      if (kind == kOverfull)
        for (int j = 0; j < 1 + int(rng() % 4); j++) {
          uint8_t& d = depth[rng() % depth.size()];
          if (d > 1) d = uint8_t(d - 1 - rng() % (d - 1));
        }
      std::vector<uint32_t> symbols(count);
      for (uint32_t i = 0; i < count; i++) symbols[i] = i;
      std::shuffle(symbols.begin(), symbols.end(), rng);
      for (size_t i = 0; i < depth.size() && i < count; i++) lengths[symbols[i]] = depth[i];
    }
    HuffmanTable t;
    BuildHuffmanTable(lengths.data(), count, &t);
    // 32-bit entries of the decoder's own, over the table's quick size and a smaller one, and
    // written over junk: the symbol and the length in the fields of the per-symbol entries.
    const uint32_t wideBits = round % 2 ? t.quickBits : t.quickBits - 1 - rng() % 3;
    std::vector<uint32_t> wide(1u << wideBits, 0xA5A5A5A5u);
    std::vector<uint32_t> symbolEntries(count);
    for (uint32_t symbol = 0; symbol < count; symbol++) symbolEntries[symbol] = symbol << 12 | 0x800;
    FillQuickEntries(t, wideBits, wide.data(), symbolEntries.data());

    // Random bits, biased now and then towards runs of ones or zeros (the long codes).
    std::vector<uint8_t> bytes(600);
    const int bias = int(rng() % 3);
    for (uint8_t& b : bytes) b = uint8_t(bias == 0 ? rng() : bias == 1 ? (rng() | rng()) : (rng() & rng()));
    BitReader plain;
    BitReader fast;
    BitReader quick;
    BitReader wideReader;
    Load(plain, bytes);
    Load(fast, bytes);
    Load(quick, bytes);
    Load(wideReader, bytes);
    ASSERT_EQ(t.quickBits, QuickBitsFor(count));
    while (plain.bytePosition < 560) {
      const uint32_t expected = DecodeSymbol(plain, t);
      ASSERT_EQ(DecodeSymbolFast(fast, t), expected) << "round " << round;
      ASSERT_EQ(fast.bytePosition, plain.bytePosition) << "round " << round;
      ASSERT_EQ(fast.bitPosition, plain.bitPosition) << "round " << round;
      // The decoder's tables use the quick size of their alphabet as a constant.
      ASSERT_EQ(DecodeQuickByCount(quick, t, count), expected) << "round " << round;
      ASSERT_EQ(quick.bytePosition * 8 + quick.bitPosition, plain.bytePosition * 8 + plain.bitPosition)
          << "round " << round;
      const uint32_t e = wide[wideReader.PeekBits() >> (16 - wideBits)];
      uint32_t symbol;
      if (e != 0) {
        ASSERT_EQ(e & 0x7C0, 0u) << "round " << round;
        wideReader.SkipBits(e & 63);
        symbol = e >> 12;
      } else {
        symbol = DecodeSymbol(wideReader, t);
      }
      ASSERT_EQ(symbol, expected) << "round " << round;
      ASSERT_EQ(wideReader.bytePosition * 8 + wideReader.bitPosition, plain.bytePosition * 8 + plain.bitPosition)
          << "round " << round;
    }
  }
}

// A table rebuilt for another alphabet size or with fewer coded symbols decodes every 16-bit
// pattern exactly like a fresh table: no quick entry or listed symbol of the old build shows.
// Limits, positions and the symbol list (zeros behind the coded symbols) against a plain
// construction, and the quick entries: odd and even counts, absent symbols, over-full sets, junk in the high bits, a
// table first built from other lengths.
TEST(HuffmanTable, FieldsMatchAPlainConstruction) {
  std::mt19937 rng(11);
  const uint32_t sizes[] = {299, 60, 28, 20, 17, 1, 2, 3};
  for (int round = 0; round < 400; round++) {
    const uint32_t count = sizes[rng() % 8];
    std::vector<uint8_t> lengths(count);
    const uint32_t kind = rng() % 5;
    const uint32_t low = 1 + rng() % 9;  // kind 3: lengths low..low+6, from under- to over-full
    for (uint8_t& l : lengths) {
      const uint32_t v = kind == 0   ? rng() % 16
                         : kind == 1 ? (rng() % 4 ? 0 : rng() % 16)
                         : kind == 2 ? rng() % 256
                         : kind == 3 ? low + rng() % 7
                                     : 0;
      l = uint8_t(v);
    }
    uint32_t lengthCount[16] = {};
    for (uint8_t l : lengths) lengthCount[l & 15]++;
    lengthCount[0] = 0;
    uint32_t limit[16] = {}, first[16] = {};
    uint32_t n = 0;
    for (uint32_t L = 1; L < 16; L++) {
      n = 2 * (n + lengthCount[L]);
      limit[L] = std::min<uint32_t>(n << (15 - L), 0xFFFF);
      first[L] = first[L - 1] + lengthCount[L - 1];
    }
    std::vector<uint32_t> symbols(count, 0);
    uint32_t next[16];
    for (uint32_t L = 0; L < 16; L++) next[L] = first[L];
    for (uint32_t i = 0; i < count; i++)
      if (lengths[i] & 15) symbols[next[lengths[i] & 15]++] = i;

    HuffmanTable table;
    std::vector<uint8_t> other(299);
    for (uint8_t& l : other) l = uint8_t(1 + rng() % 15);
    BuildHuffmanTable(other.data(), 299, &table);
    BuildHuffmanTable(lengths.data(), count, &table);
    ASSERT_EQ(table.symbolCount, count) << round;
    for (uint32_t L = 0; L < 16; L++) {
      ASSERT_EQ(table.limit[L], limit[L]) << round << " " << L;
      ASSERT_EQ(table.firstPosition[L], first[L]) << round << " " << L;
    }
    for (uint32_t i = 0; i < count; i++) ASSERT_EQ(table.symbols[i], symbols[i]) << round << " " << i;
    // Quick entries: the symbol and length of every pattern whose code fits in the quick bits.
    const uint32_t bits = QuickBitsFor(count);
    ASSERT_EQ(table.quickBits, bits) << round;
    for (uint32_t index = 0; index < (1u << bits); index++) {
      const uint32_t b = index << (16 - bits);
      uint32_t L = 1;
      while (L < 15 && b >= limit[L]) L++;
      const uint32_t want = L <= bits ? symbols[first[L] + ((b - limit[L - 1]) >> (16 - L))] << 6 | L : 0;
      ASSERT_EQ(table.quick[index], want) << round << " " << index;
    }
  }
}

// The build that also fills a decoder's own entries gives the table and the entries of the
// build and FillQuickEntries apart, over any length set, rebuilt over a table and entries of
// other lengths.
TEST(HuffmanTable, BuildWithEntriesEqualsBuildThenFill) {
  std::mt19937 rng(29);
  const uint32_t sizes[] = {299, 60, 28, 20, 17, 2};
  for (int round = 0; round < 600; round++) {
    const uint32_t count = round % 7 == 6 ? 1 + uint32_t(rng() % 299) : sizes[round % 7 % 6];
    const uint32_t kind = rng() % 4;
    const uint32_t low = 1 + rng() % 9;  // kind 2: lengths low..low+6, from under- to over-full
    std::vector<uint8_t> lengths(count), other(299);
    for (uint8_t& l : lengths)
      l = uint8_t(kind == 0 ? rng() % 16 : kind == 1 ? (rng() % 4 ? 0 : rng() % 16) : kind == 2 ? low + rng() % 7 : rng());
    for (uint8_t& l : other) l = uint8_t(1 + rng() % 15);
    std::vector<uint32_t> symbolEntries(count);
    for (uint32_t symbol = 0; symbol < count; symbol++) symbolEntries[symbol] = (symbol + 1) << 12 | (rng() & 0x800);
    const uint32_t bits = QuickBitsFor(count);

    HuffmanTable apart;
    BuildHuffmanTable(lengths.data(), count, &apart);
    std::vector<uint32_t> apartEntries(1u << bits, 0x5A5A5A5Au);
    FillQuickEntries(apart, bits, apartEntries.data(), symbolEntries.data());

    HuffmanTable together;
    std::vector<uint32_t> otherEntries(symbolEntries.size() > 299 ? symbolEntries.size() : 299, 0x800);
    std::vector<uint32_t> togetherEntries(1u << kQuickBits, 0xA5A5A5A5u);
    BuildHuffmanTable(other.data(), 299, &together, togetherEntries.data(), otherEntries.data());
    BuildHuffmanTable(lengths.data(), count, &together, togetherEntries.data(), symbolEntries.data());

    ASSERT_EQ(together.symbolCount, apart.symbolCount) << round;
    ASSERT_EQ(together.quickBits, apart.quickBits) << round;
    for (uint32_t L = 0; L < 16; L++) {
      ASSERT_EQ(together.limit[L], apart.limit[L]) << round << " " << L;
      ASSERT_EQ(together.firstPosition[L], apart.firstPosition[L]) << round << " " << L;
      ASSERT_EQ(together.lengthCount[L], apart.lengthCount[L]) << round << " " << L;
    }
    for (uint32_t i = 0; i < count; i++) ASSERT_EQ(together.symbols[i], apart.symbols[i]) << round << " " << i;
    for (uint32_t index = 0; index < (1u << bits); index++) {
      ASSERT_EQ(together.quick[index], apart.quick[index]) << round << " " << index;
      ASSERT_EQ(togetherEntries[index], apartEntries[index]) << round << " " << index;
    }
  }
}

TEST(HuffmanTable, RebuiltTableEqualsAFreshOne) {
  std::mt19937 rng(3);
  auto lengthsFor = [&](uint32_t count, uint32_t coded) {
    std::vector<uint8_t> l(count, 0);
    for (uint32_t i = 0; i < coded; i++) l[rng() % count] = uint8_t(1 + rng() % 15);
    return l;
  };
  const uint32_t sizes[] = {299, 60, 28, 20, 17};
  for (int round = 0; round < 60; round++) {
    const uint32_t firstCount = sizes[rng() % 5];
    const uint32_t count = sizes[rng() % 5];
    const std::vector<uint8_t> before = lengthsFor(firstCount, firstCount);
    const std::vector<uint8_t> after = lengthsFor(count, 1 + rng() % 6);
    HuffmanTable reused;
    BuildHuffmanTable(before.data(), firstCount, &reused);
    BuildHuffmanTable(after.data(), count, &reused);
    HuffmanTable fresh;
    BuildHuffmanTable(after.data(), count, &fresh);
    for (uint32_t pattern = 0; pattern < 0x10000; pattern += 1 + rng() % 7) {
      const std::vector<uint8_t> bytes = {uint8_t(pattern >> 8), uint8_t(pattern), 0, 0};
      BitReader a, b, c;
      Load(a, bytes);
      Load(b, bytes);
      Load(c, bytes);
      const uint32_t want = DecodeSymbol(a, fresh);
      ASSERT_EQ(DecodeSymbol(b, reused), want) << round << " " << pattern;
      ASSERT_EQ(DecodeQuickByCount(c, reused, count), want) << round << " " << pattern;
      ASSERT_EQ(c.bytePosition * 8 + c.bitPosition, a.bytePosition * 8 + a.bitPosition) << round << " " << pattern;
    }
  }
}

// A table rebuilt from a different length set keeps no quick entries of the old one.
TEST(HuffmanTable, RebuiltTableForgetsItsQuickEntries) {
  std::vector<uint8_t> full(20, 0);
  for (int i = 0; i < 16; i++) full[i] = 4;
  std::vector<uint8_t> sparse(20, 0);
  sparse[3] = 1;
  HuffmanTable t;
  BuildHuffmanTable(full.data(), 20, &t);
  BuildHuffmanTable(sparse.data(), 20, &t);
  for (uint8_t first : {0x00, 0x40, 0x80, 0xC0, 0xFF}) {
    BitReader plain;
    BitReader fast;
    std::vector<uint8_t> bytes = {first, 0x5A, 0, 0};
    Load(plain, bytes);
    Load(fast, bytes);
    EXPECT_EQ(DecodeSymbolFast(fast, t), DecodeSymbol(plain, t)) << int(first);
    EXPECT_EQ(fast.bytePosition * 8 + fast.bitPosition, plain.bytePosition * 8 + plain.bitPosition) << int(first);
  }
}

}  // namespace
