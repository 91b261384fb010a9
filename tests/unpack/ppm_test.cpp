// PPM model: fixed tables, the initial model, block headers, hand-derived decoding traces
// and damaged input.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/unpack/ppm_test_support.h"
#include "unpack/format/ppm_model.h"

namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> v;
  for (int b : list) v.push_back(static_cast<uint8_t>(b));
  return v;
}

// Order 6 (code 5), new model, 1 MB.
const std::vector<uint8_t> kOrder6Header = Bytes({0xA5, 0x00});

std::vector<uint8_t> WithHeader(const std::vector<uint8_t>& header, std::initializer_list<int> rest) {
  std::vector<uint8_t> v = header;
  for (int b : rest) v.push_back(static_cast<uint8_t>(b));
  return v;
}

TEST(PpmTables, SizeClassesStepBy1Then2Then3Then4) {
  PpmAllocator a;
  const int expected[38] = {1,  2,  3,  4,  6,  8,  10, 12, 15, 18, 21, 24, 28,
                            32, 36, 40, 44, 48, 52, 56, 60, 64, 68, 72, 76, 80,
                            84, 88, 92, 96, 100, 104, 108, 112, 116, 120, 124, 128};
  for (int i = 0; i < 38; i++) EXPECT_EQ(a.indx2Units[i], expected[i]) << "class " << i;
  // The inverse map gives the smallest class that holds n units.
  for (int n = 1; n <= 128; n++) {
    int i = a.units2Indx[n - 1];
    EXPECT_GE(expected[i], n) << n;
    if (i > 0) {
      EXPECT_LT(expected[i - 1], n) << n;
    }
  }
  EXPECT_EQ(a.units2Indx[4], 4);    // 5 units -> class of 6
  EXPECT_EQ(a.units2Indx[12], 8);   // 13 units -> class of 15
}

TEST(PpmTables, MappingTablesAfterModelStart) {
  PpmModel model;
  std::vector<uint8_t> stream = WithHeader(kOrder6Header, {0, 0, 0, 0});
  VectorPpmInput in(stream);
  int esc = 2;
  ASSERT_TRUE(model.StartPpmBlock(in, esc));
  PpmModelProbe probe(model);
  // Number of symbols to column: 0 -> 0, 1 -> 2, 2..10 -> 4, 11..255 -> 6.
  EXPECT_EQ(probe.Ns2BSIndx(0), 0);
  EXPECT_EQ(probe.Ns2BSIndx(1), 2);
  EXPECT_EQ(probe.Ns2BSIndx(2), 4);
  EXPECT_EQ(probe.Ns2BSIndx(10), 4);
  EXPECT_EQ(probe.Ns2BSIndx(11), 6);
  EXPECT_EQ(probe.Ns2BSIndx(255), 6);
  // SEE rows: 0, 1, 2, then runs of 1, 2, 3, ... entries.
  const struct {
    int index, row;
  } rows[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 4}, {6, 5}, {8, 5}, {9, 6},
              {12, 6}, {13, 7}, {17, 7}, {18, 8}, {233, 23}, {234, 24}, {255, 24}};
  for (const auto& r : rows) EXPECT_EQ(probe.Ns2Indx(r.index), r.row) << r.index;
  EXPECT_EQ(probe.Hb2Flag(0x00), 0);
  EXPECT_EQ(probe.Hb2Flag(0x3F), 0);
  EXPECT_EQ(probe.Hb2Flag(0x40), 8);
  EXPECT_EQ(probe.Hb2Flag(0xFF), 8);
  EXPECT_EQ(probe.DummySeeShift(), 7);
}

TEST(PpmTables, InitialEscapeEstimates) {
  PpmModel model;
  std::vector<uint8_t> stream = WithHeader(kOrder6Header, {0, 0, 0, 0});
  VectorPpmInput in(stream);
  int esc = 2;
  ASSERT_TRUE(model.StartPpmBlock(in, esc));
  PpmModelProbe probe(model);
  // 0x4000 - initial value[column mod 8] / (row + 2), computed by hand.
  EXPECT_EQ(probe.BinSumm(0, 0), 16384 - 15581 / 2);   // 8594
  EXPECT_EQ(probe.BinSumm(0, 0), 8594);
  EXPECT_EQ(probe.BinSumm(0, 1), 12385);               // 16384 - 3999
  EXPECT_EQ(probe.BinSumm(5, 10), 13102);              // 16384 - 22975 / 7
  EXPECT_EQ(probe.BinSumm(9, 62), 14006);              // 16384 - 26162 / 11
  EXPECT_EQ(probe.BinSumm(127, 63), 16193);            // 16384 - 24657 / 129
  for (int j = 0; j < 56; j++) EXPECT_EQ(probe.BinSumm(3, j), probe.BinSumm(3, j + 8)) << j;
  // SEE contexts: sum (5 * row + 10) * 8, shift 3, count 4.
  EXPECT_EQ(probe.SeeSumm(0, 0), 80);
  EXPECT_EQ(probe.SeeSumm(1, 7), 120);
  EXPECT_EQ(probe.SeeSumm(24, 15), 1040);
  EXPECT_EQ(probe.SeeShift(12, 3), 3);
  EXPECT_EQ(probe.SeeCount(12, 3), 4);
}

TEST(PpmStart, InitialModelAndLayout) {
  const struct {
    int orderCode, order, initRL;
  } cases[] = {{1, 2, -3}, {5, 6, -7}, {11, 12, -13}, {15, 16, -13}, {31, 64, -13}};
  for (const auto& c : cases) {
    PpmModel model;
    std::vector<uint8_t> stream = Bytes({0xA0 | c.orderCode, 0x00, 0, 0, 0, 0});
    VectorPpmInput in(stream);
    int esc = 2;
    ASSERT_TRUE(model.StartPpmBlock(in, esc)) << c.order;
    PpmModelProbe probe(model);
    EXPECT_EQ(probe.MaxOrder(), c.order);
    EXPECT_EQ(probe.OrderFall(), c.order);
    EXPECT_EQ(probe.InitRL(), c.initRL);
    EXPECT_EQ(probe.RunLength(), c.initRL);
    const PpmAllocator& a = probe.Allocator();
    EXPECT_EQ(a.HeapSize(), 1u << 20);
    EXPECT_EQ(a.heapEnd, 1048572u);                 // 1 MB / 12 * 12
    EXPECT_EQ(a.unitsStart, 1048576u - 917448u);    // 12 * (1 MB / 8 / 12 * 7) units bytes
    EXPECT_EQ(a.hiUnit, 1048576u - 12u);            // root context from the top
    EXPECT_EQ(a.loUnit, a.unitsStart + 128u * 12u);  // its 256 states from the bottom
    EXPECT_EQ(a.text, 0u);
    uint32_t root = probe.MinContext();
    EXPECT_EQ(root, a.hiUnit);
    EXPECT_EQ(probe.NumStats(root), 256u);
    EXPECT_EQ(probe.SummFreq(root), 257u);
    EXPECT_EQ(probe.Suffix(root), 0u);
    EXPECT_EQ(probe.Stats(root), a.unitsStart);
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t s = probe.Stats(root) + 6 * i;
      ASSERT_EQ(probe.Symbol(s), i);
      ASSERT_EQ(probe.Freq(s), 1u);
      ASSERT_EQ(probe.Successor(s), 0u);
    }
  }
}

// Streams worked out by hand from the algorithm (not produced by our encoder).
// Root, 257 total: range / 257 = 0xFF00FF, so code 65 * 0xFF00FF selects 'A'. 'A' then
// has frequency 5 and moves before '@' (position 64); total 261, range 0xFF00FF / 261 = 64030,
// and 64 * 64030 more in the code selects 'A' again. Its successor context (order 1) is
// binary with frequency 10; its estimate is BinSumm[9][0 + 6 + 8 + 16 + 32] = 14006 against
// range >> 14 = 19, and a zero remainder keeps decoding 'A'.
TEST(PpmDecode, HandTraceRepeatedSymbol) {
  PpmModel model;
  std::vector<uint8_t> stream = WithHeader(kOrder6Header, {0x40, 0xFD, 0xC8, 0x3F});
  VectorPpmInput in(stream);
  int esc = 2;
  ASSERT_TRUE(model.StartPpmBlock(in, esc));
  PpmModelProbe probe(model);
  uint32_t root = probe.MinContext();
  uint32_t stats = probe.Stats(root);

  EXPECT_EQ(model.DecodePpmByte(), 'A');
  EXPECT_EQ(probe.Symbol(stats + 6 * 64), uint32_t('A'));
  EXPECT_EQ(probe.Freq(stats + 6 * 64), 5u);
  EXPECT_EQ(probe.Symbol(stats + 6 * 65), uint32_t('@'));
  EXPECT_EQ(probe.SummFreq(root), 261u);
  EXPECT_EQ(probe.MinContext(), root);

  EXPECT_EQ(model.DecodePpmByte(), 'A');
  uint32_t c1 = probe.MinContext();
  ASSERT_NE(c1, root);
  EXPECT_EQ(probe.Symbol(stats + 6 * 63), uint32_t('A'));
  EXPECT_EQ(probe.Successor(stats + 6 * 63), c1);
  EXPECT_EQ(probe.NumStats(c1), 1u);
  EXPECT_EQ(probe.Suffix(c1), root);
  // Inherited frequency: cf = 8, s0 = 265 - 256 - 8 = 1 -> 1 + (16 + 3 - 1) / 2 = 10.
  EXPECT_EQ(probe.Symbol(c1 + 2), uint32_t('A'));
  EXPECT_EQ(probe.Freq(c1 + 2), 10u);
  EXPECT_EQ(probe.OrderFall(), 5);

  EXPECT_EQ(model.DecodePpmByte(), 'A');
  EXPECT_EQ(probe.BinSumm(9, 62), 14025);  // 14006 + 128 - (14006 + 32) / 128
  uint32_t c2 = probe.MinContext();
  EXPECT_EQ(probe.Suffix(c2), c1);
  EXPECT_EQ(probe.Freq(c2 + 2), 11u);
  EXPECT_EQ(probe.Freq(c1 + 2), 11u);
  EXPECT_EQ(probe.SummFreq(root), 267u);  // suffix update +2
  EXPECT_EQ(probe.OrderFall(), 4);

  EXPECT_EQ(model.DecodePpmByte(), 'A');
  EXPECT_EQ(probe.BinSumm(10, 57), 15718 + 128 - (15718 + 32) / 128);
}

// As above, but the code is larger by 277586 - 0: the third decode in the binary order-1
// context sees 277586 / 19 = 14609 >= 14006 and escapes (range 19 * 2378 = 45182; one byte
// shifts in). In the root 'A' is masked, the escape estimate is 1 (256 symbols), total 256,
// range 45182, and a remainder of 11472 * 256 + 0 = 65 * 45182 + 2 picks the 66th unmasked
// symbol, 'B'. The order-1 context then gets two states: 'A' with 2 * 10 = 20 and 'B' with
// cf = 5 (2 * 5 * (23 + 6) = 290 >= 6 * 32), total 20 + 2 + 1 + 5 = 28.
TEST(PpmDecode, HandTraceBinaryEscape) {
  PpmModel model;
  std::vector<uint8_t> stream = WithHeader(kOrder6Header, {0x41, 0x02, 0x04, 0x91, 0x00});
  VectorPpmInput in(stream);
  int esc = 2;
  ASSERT_TRUE(model.StartPpmBlock(in, esc));
  PpmModelProbe probe(model);
  uint32_t root = probe.MinContext();
  uint32_t stats = probe.Stats(root);
  EXPECT_EQ(model.DecodePpmByte(), 'A');
  EXPECT_EQ(model.DecodePpmByte(), 'A');
  uint32_t c1 = probe.MinContext();
  EXPECT_EQ(in.position, 6u);
  EXPECT_EQ(model.DecodePpmByte(), 'B');
  // One byte after the escape, one more after 'B' (low 0x020490FE, range 45182).
  EXPECT_EQ(in.position, 8u);
  EXPECT_EQ(probe.BinSumm(9, 62), 14006 - (14006 + 32) / 128);
  EXPECT_EQ(probe.MinContext(), root);
  EXPECT_EQ(probe.OrderFall(), 6);
  EXPECT_EQ(probe.EscCount(), 2);
  EXPECT_EQ(probe.SummFreq(root), 269u);
  EXPECT_EQ(probe.Symbol(stats + 6 * 66), uint32_t('B'));
  EXPECT_EQ(probe.Freq(stats + 6 * 66), 5u);
  ASSERT_EQ(probe.NumStats(c1), 2u);
  EXPECT_EQ(probe.SummFreq(c1), 28u);
  uint32_t c1Stats = probe.Stats(c1);
  EXPECT_EQ(probe.Symbol(c1Stats), uint32_t('A'));
  EXPECT_EQ(probe.Freq(c1Stats), 20u);
  EXPECT_EQ(probe.Symbol(c1Stats + 6), uint32_t('B'));
  EXPECT_EQ(probe.Freq(c1Stats + 6), 5u);
}

// Memory shortages staged on the stream of HandTraceRepeatedSymbol: the first 'A' writes one
// text byte, the second writes another and needs one context for its order-1 successor. The
// text area is full when the byte just written reaches the units area; a context comes from
// the gap, else from the top of the text area when more than one unit is left between text
// and units; otherwise the model restarts.
TEST(PpmDecode, RestartExactlyWhenMemoryRunsOut) {
  const struct {
    const char* name;
    uint32_t room;   // units start - text before the first symbol
    bool closeGap;   // no units left between the two ends
    bool restart;    // the second symbol restarts the model
    bool fromText;   // the order-1 context is cut from the text area
  } cases[] = {
      {"second text byte fills the text area", 2, false, true, false},
      {"one byte to spare", 3, false, false, false},
      {"one unit left above the text: not enough", 14, true, true, false},
      {"just over a unit left above the text", 15, true, false, true},
      {"gap closed, plenty of text room", 1000, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PpmModel model;
    std::vector<uint8_t> stream = WithHeader(kOrder6Header, {0x40, 0xFD, 0xC8, 0x3F});
    VectorPpmInput in(stream);
    int esc = 2;
    ASSERT_TRUE(model.StartPpmBlock(in, esc));
    PpmModelProbe probe(model);
    PpmAllocator& a = PpmModelProbe::AllocatorOf(model);
    const uint32_t root = probe.MinContext(), units0 = a.unitsStart, hi0 = a.hiUnit;
    a.text = a.unitsStart - c.room;
    if (c.closeGap) a.loUnit = a.hiUnit;
    const uint32_t text0 = a.text;
    ASSERT_EQ(model.DecodePpmByte(), 'A');
    ASSERT_EQ(a.text, text0 + 1);
    ASSERT_EQ(probe.SummFreq(root), 261u);
    ASSERT_EQ(model.DecodePpmByte(), 'A');
    if (c.restart) {
      EXPECT_EQ(a.text, 0u);
      EXPECT_EQ(a.unitsStart, units0);
      EXPECT_EQ(a.hiUnit, hi0);
      EXPECT_EQ(a.loUnit, units0 + 128u * 12u);
      EXPECT_EQ(probe.MinContext(), root);
      EXPECT_EQ(probe.NumStats(root), 256u);
      EXPECT_EQ(probe.SummFreq(root), 257u);
      EXPECT_EQ(probe.Freq(probe.Stats(root) + 6 * 'A'), 1u);
      EXPECT_EQ(probe.OrderFall(), 6);
      EXPECT_EQ(probe.EscCount(), 1);
      continue;
    }
    EXPECT_EQ(a.text, text0 + 2);
    uint32_t c1 = probe.MinContext();
    EXPECT_EQ(probe.Suffix(c1), root);
    EXPECT_EQ(probe.Freq(c1 + 2), 10u);
    EXPECT_EQ(probe.OrderFall(), 5);
    if (c.fromText) {
      EXPECT_EQ(c1, units0 - 12u);
      EXPECT_EQ(a.unitsStart, units0 - 12u);
    } else {
      EXPECT_EQ(c1, hi0 - 12u);
      EXPECT_EQ(a.unitsStart, units0);
    }
  }
}

// Choice of the escape estimate for a multi-symbol context: row NS2Indx[unmasked - 1];
// column: 1 if fewer symbols are unmasked than the suffix has beyond this context's symbols,
// + 2 if the total is below 11 per symbol, + 4 if more are masked than unmasked, + the high
// bits flag (0 or 8). Its mean is sum >> shift (the sum keeps the rest); 256 symbols use the
// dummy with frequency 1.
TEST(PpmTables, EscapeEstimateChoice) {
  const struct {
    uint32_t numStats, summFreq, suffixStats;
    int numMasked, hiBits;
    int row, column;
  } cases[] = {
      {2, 17, 256, 1, 8, 0, 11},  // 1 < 254, 17 < 22
      {2, 30, 3, 1, 0, 0, 0},     // 1 < 1 fails although the suffix has more symbols
      {5, 40, 9, 3, 8, 1, 15},    // 2 < 4, 40 < 55, 3 > 2
      {10, 200, 12, 7, 0, 2, 4},  // 3 < 2 fails, 200 >= 110, 7 > 3
      {40, 300, 60, 10, 8, 9, 10},  // 30 unmasked: row 9 (24..30); 30 < 20 fails, 300 < 440
      {256, 300, 0, 5, 0, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.numStats);
    PpmModel model;
    std::vector<uint8_t> stream = WithHeader(kOrder6Header, {0, 0, 0, 0});
    VectorPpmInput in(stream);
    int esc = 2;
    ASSERT_TRUE(model.StartPpmBlock(in, esc));
    PpmAllocator& a = PpmModelProbe::AllocatorOf(model);
    uint32_t suffix = a.AllocContext(), ctx = a.AllocContext();
    a.Put16(suffix, static_cast<uint16_t>(c.suffixStats));
    a.Put16(ctx, static_cast<uint16_t>(c.numStats));
    a.Put16(ctx + 2, static_cast<uint16_t>(c.summFreq));
    a.Put32(ctx + 8, suffix);
    uint32_t escFreq = 0;
    int cell = PpmModelProbe::EscapeEstimate(model, ctx, c.numMasked, c.hiBits, escFreq);
    PpmModelProbe probe(model);
    if (c.row < 0) {
      EXPECT_EQ(cell, -1);
      EXPECT_EQ(escFreq, 1u);
      continue;
    }
    EXPECT_EQ(cell, c.row * 16 + c.column);
    int summ = (5 * c.row + 10) * 8;
    EXPECT_EQ(escFreq, static_cast<uint32_t>(summ >> 3));
    EXPECT_EQ(probe.SeeSumm(c.row, c.column), summ - (summ >> 3));
  }
}

TEST(PpmStart, BlockHeaders) {
  const struct {
    const char* name;
    bool modelBefore;
    std::vector<uint8_t> header;
    bool result;
    int escape;      // escape byte after the call (2 before)
    int order;       // model order afterwards, 0 = no model
  } cases[] = {
      {"continuation without a model", false, Bytes({0x80, 0, 0, 0, 0}), false, 2, 0},
      {"continuation with escape byte but no model", false, Bytes({0xC0, 7, 0, 0, 0, 0}), false, 2, 0},
      {"order code 0 asks for order 1", true, Bytes({0xA0, 0, 0, 0, 0, 0}), false, 2, 0},
      {"order code 0 with escape byte", false, Bytes({0xE0, 0, 9, 0, 0, 0, 0}), false, 9, 0},
      {"order code 1 is order 2", false, Bytes({0xA1, 0, 0, 0, 0, 0}), true, 2, 2},
      {"order code 15 is order 16", false, Bytes({0xAF, 0, 0, 0, 0, 0}), true, 2, 16},
      {"order code 16 is order 19", false, Bytes({0xB0, 0, 0, 0, 0, 0}), true, 2, 19},
      {"order code 17 is order 22", false, Bytes({0xB1, 0, 0, 0, 0, 0}), true, 2, 22},
      {"order code 31 is order 64", false, Bytes({0xBF, 0, 0, 0, 0, 0}), true, 2, 64},
      {"new model with escape byte", false, Bytes({0xE5, 0, 0x33, 0, 0, 0, 0}), true, 0x33, 6},
      {"continuation keeps the escape byte", true, Bytes({0x80, 0, 0, 0, 0}), true, 2, 4},
      {"continuation with a new escape byte", true, Bytes({0xC0, 0xF1, 0, 0, 0, 0}), true, 0xF1, 4},
      {"continuation ignores the order bits", true, Bytes({0x9F, 0, 0, 0, 0}), true, 2, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PpmModel model;
    int esc = 2;
    std::vector<uint8_t> first = Bytes({0xA3, 0x00, 0, 0, 0, 0});  // order 4
    if (c.modelBefore) {
      VectorPpmInput in0(first);
      ASSERT_TRUE(model.StartPpmBlock(in0, esc));
    }
    VectorPpmInput in(c.header);
    EXPECT_EQ(model.StartPpmBlock(in, esc), c.result);
    EXPECT_EQ(esc, c.escape);
    EXPECT_EQ(model.HasModel(), c.order != 0);
    if (c.order != 0) {
      EXPECT_EQ(PpmModelProbe(model).MaxOrder(), c.order);
    }
    if (c.order == 0) {
      EXPECT_EQ(PpmModelProbe(model).Allocator().HeapSize(), 0u);
      EXPECT_EQ(model.DecodePpmByte(), -1);
      // Nothing left to continue.
      std::vector<uint8_t> cont = Bytes({0x80, 0, 0, 0, 0});
      VectorPpmInput in2(cont);
      EXPECT_FALSE(model.StartPpmBlock(in2, esc));
    }
    // Header and the four code bytes are consumed; nothing beyond.
    if (c.result) {
      EXPECT_EQ(in.position, c.header.size());
    }
  }
}

TEST(PpmStart, MemoryIsKeptForTheSameSizeAndReplacedForAnother) {
  PpmModel model;
  int esc = 2;
  std::vector<uint8_t> h1 = Bytes({0xA5, 0x01, 0, 0, 0, 0});  // 2 MB
  VectorPpmInput in1(h1);
  ASSERT_TRUE(model.StartPpmBlock(in1, esc));
  PpmModelProbe probe(model);
  EXPECT_EQ(probe.Allocator().HeapSize(), 2u << 20);
  EXPECT_EQ(probe.Allocator().heapEnd, (2u << 20) / 12 * 12);
  for (int i = 0; i < 100; i++) ASSERT_NE(model.DecodePpmByte(), -1);
  const uint8_t* base = probe.Allocator().Base();
  VectorPpmInput in2(h1);
  ASSERT_TRUE(model.StartPpmBlock(in2, esc));
  EXPECT_EQ(probe.Allocator().Base(), base);
  EXPECT_EQ(probe.Allocator().text, 0u);  // a new model even though the memory stays
  std::vector<uint8_t> h3 = Bytes({0xA5, 0x02, 0, 0, 0, 0});  // 3 MB
  VectorPpmInput in3(h3);
  ASSERT_TRUE(model.StartPpmBlock(in3, esc));
  EXPECT_EQ(probe.Allocator().HeapSize(), 3u << 20);
}

// A forgotten model answers every header as a new model object would, and keeps its memory.
TEST(PpmStart, AForgottenModelActsAsNewAndKeepsItsMemory) {
  std::vector<uint8_t> stream = Bytes({0xA5, 0x01, 0x12, 0x34, 0x56, 0x78});  // 2 MB, order 6
  for (int i = 0; i < 64; i++) stream.push_back(uint8_t(i * 37 + 11));
  const std::vector<std::vector<uint8_t>> continuations = {Bytes({0x80, 0, 0, 0, 0}),
                                                           Bytes({0xC0, 7, 0, 0, 0, 0})};
  PpmModel used;
  int usedEscape = 2;
  VectorPpmInput first(stream);
  ASSERT_TRUE(used.StartPpmBlock(first, usedEscape));
  for (int i = 0; i < 50; i++) used.DecodePpmByte();
  const uint8_t* base = PpmModelProbe(used).Allocator().Base();
  used.ForgetModel();
  EXPECT_FALSE(used.HasModel());
  EXPECT_EQ(used.DecodePpmByte(), -1);
  for (const auto& header : continuations) {
    PpmModel fresh;
    int freshEscape = 2;
    usedEscape = 2;
    VectorPpmInput a(header), b(header);
    EXPECT_EQ(used.StartPpmBlock(a, usedEscape), fresh.StartPpmBlock(b, freshEscape));
    EXPECT_EQ(usedEscape, freshEscape);
    EXPECT_EQ(a.position, b.position);
  }
  PpmModel fresh;
  int freshEscape = 2;
  VectorPpmInput a(stream), b(stream);
  ASSERT_TRUE(used.StartPpmBlock(a, usedEscape));
  ASSERT_TRUE(fresh.StartPpmBlock(b, freshEscape));
  EXPECT_EQ(PpmModelProbe(used).Allocator().Base(), base);
  for (int i = 0; i < 50; i++) ASSERT_EQ(used.DecodePpmByte(), fresh.DecodePpmByte()) << "byte " << i;
}

TEST(PpmStart, MemoryByte255Asks256Megabytes) {
  PpmModel model;
  int esc = 2;
  std::vector<uint8_t> h = Bytes({0xA1, 0xFF, 0, 0, 0, 0});
  VectorPpmInput in(h);
  ASSERT_TRUE(model.StartPpmBlock(in, esc));
  EXPECT_EQ(PpmModelProbe(model).Allocator().HeapSize(), 256u << 20);
  for (int i = 0; i < 1000; i++) ASSERT_NE(model.DecodePpmByte(), -1);
}

// Code 0xFFFFFFFF in the fresh root gives count 0xFFFFFFFF / 0xFF00FF = 257, not below the
// total 257: damaged. The model then refuses until a header starts a new one.
TEST(PpmDamaged, CountBeyondTotalFailsAndStaysFailed) {
  PpmModel model;
  int esc = 2;
  std::vector<uint8_t> stream = WithHeader(kOrder6Header, {0xFF, 0xFF, 0xFF, 0xFF});
  VectorPpmInput in(stream);
  ASSERT_TRUE(model.StartPpmBlock(in, esc));
  EXPECT_EQ(model.DecodePpmByte(), -1);
  EXPECT_EQ(model.DecodePpmByte(), -1);
  std::vector<uint8_t> cont = Bytes({0x80, 0x40, 0xFD, 0xC8, 0x3F});
  VectorPpmInput in2(cont);
  EXPECT_TRUE(model.StartPpmBlock(in2, esc));
  EXPECT_EQ(model.DecodePpmByte(), -1);
  std::vector<uint8_t> fresh = WithHeader(kOrder6Header, {0x40, 0xFD, 0xC8, 0x3F});
  VectorPpmInput in3(fresh);
  ASSERT_TRUE(model.StartPpmBlock(in3, esc));
  EXPECT_EQ(model.DecodePpmByte(), 'A');
  EXPECT_EQ(model.DecodePpmByte(), 'A');
}

// Arbitrary bytes after a valid header: every call yields a byte or -1, and after -1 the
// model keeps refusing instead of running on a half-updated state.
TEST(PpmDamaged, RandomStreamsNeverMisbehave) {
  std::mt19937 rng(12345);
  for (int trial = 0; trial < 60; trial++) {
    std::vector<uint8_t> stream;
    int orderCode = static_cast<int>(rng() % 32);
    if (orderCode == 0) orderCode = 1;
    stream.push_back(static_cast<uint8_t>(0xA0 | orderCode));
    stream.push_back(0);
    size_t n = 200 + rng() % 4000;
    for (size_t i = 0; i < n; i++) stream.push_back(static_cast<uint8_t>(rng()));
    PpmModel model;
    VectorPpmInput in(stream);
    int esc = 2;
    ASSERT_TRUE(model.StartPpmBlock(in, esc));
    bool failed = false;
    for (int i = 0; i < 20000; i++) {
      int b = model.DecodePpmByte();
      ASSERT_GE(b, -1);
      ASSERT_LE(b, 255);
      if (failed) {
        ASSERT_EQ(b, -1);
      }
      if (b < 0) failed = true;
    }
  }
}

}  // namespace

namespace {

// The sub-allocator on its own: exhaustion, merging of free neighbours, the 128-unit cut,
// splitting, growing and shrinking of blocks.
class PpmAllocatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a.StartSubAllocator(1);
    a.InitSubAllocator();
  }
  // Takes every unit of the gap between the two ends.
  void FillGap() {
    while (a.hiUnit != a.loUnit) contexts.push_back(a.AllocContext());
  }
  PpmAllocator a;
  std::vector<uint32_t> contexts;
};

TEST_F(PpmAllocatorTest, GapIsCutFromBothEnds) {
  uint32_t start = a.unitsStart;
  EXPECT_EQ(a.AllocUnits(3), start);
  EXPECT_EQ(a.loUnit, start + 36);
  EXPECT_EQ(a.AllocUnits(5), start + 36);  // class of 6 units
  EXPECT_EQ(a.loUnit, start + 36 + 72);
  EXPECT_EQ(a.AllocContext(), (1u << 20) - 12);
  EXPECT_EQ(a.AllocContext(), (1u << 20) - 24);
  FillGap();
  // 917448 / 12 = 76454 units, 3 + 6 + 2 of them taken above.
  EXPECT_EQ(contexts.size(), 76454u - 11u);
  EXPECT_EQ(a.hiUnit, a.loUnit);
}

TEST_F(PpmAllocatorTest, ExhaustedHeapMergesAdjacentFreeBlocks) {
  FillGap();
  ASSERT_GT(contexts.size(), 200u);
  // contexts[] run downwards: contexts[i + 1] lies just below contexts[i].
  uint32_t upper = contexts[100], lower = contexts[101];
  ASSERT_EQ(upper, lower + 12);
  a.FreeUnits(upper, 1);
  a.FreeUnits(lower, 1);
  // No 2-unit block on its list and no gap: merging the two single units makes one.
  EXPECT_EQ(a.AllocUnits(2), lower);
  // Nothing free any more: a unit is taken from the top of the text area.
  uint32_t unitsStart = a.unitsStart;
  EXPECT_EQ(a.AllocUnits(1), unitsStart - 12);
  EXPECT_EQ(a.unitsStart, unitsStart - 12);
}

TEST_F(PpmAllocatorTest, MergedRunsAreCutInto128UnitPieces) {
  FillGap();
  // Free 130 neighbouring units one by one (contexts[299] is the lowest of them).
  for (int i = 170; i < 300; i++) a.FreeUnits(contexts[i], 1);
  uint32_t base = contexts[299];
  // The first allocation that finds no block glues: 130 = 128 + 2.
  EXPECT_EQ(a.AllocUnits(128), base);
  EXPECT_EQ(a.AllocUnits(2), base + 128 * 12);
}

// A merged block stops growing below 0x10000 units. 65540 neighbouring single units, freed
// from the top down: the merge walks them from the highest, each absorbing the run above it,
// so the run starting at the 65535th unit from the top reaches 65535 units; the next unit
// cannot join it (65536) and starts a new run with the four below it (5 units). Cutting:
// 65535 = 511 * 128 + 127, 127 = 124 + 3, and 5 = 4 + 1. The last 128-unit piece put on its
// list is handed out first.
TEST_F(PpmAllocatorTest, MergeStopsBelow65536UnitsAndCutsTheRest) {
  FillGap();
  ASSERT_GT(contexts.size(), 65560u);
  // Used units must not look like free blocks to the merge.
  for (uint32_t c : contexts) a.Put16(c, 0);
  const size_t first = 10, count = 65540;
  for (size_t i = first; i < first + count; i++) a.FreeUnits(contexts[i], 1);
  uint32_t big = contexts[first + 65534];   // lowest unit of the 65535-unit run
  uint32_t small = contexts[first + count - 1];
  ASSERT_EQ(big + 65534u * 12u, contexts[first]);
  ASSERT_EQ(small + 5u * 12u, big);
  EXPECT_EQ(a.AllocUnits(128), big + 510u * 1536u);
  EXPECT_EQ(a.AllocUnits(128), big + 509u * 1536u);
  EXPECT_EQ(a.AllocUnits(124), big + 511u * 1536u);
  EXPECT_EQ(a.AllocUnits(3), big + 511u * 1536u + 124u * 12u);
  EXPECT_EQ(a.AllocUnits(4), small);
  EXPECT_EQ(a.AllocUnits(1), small + 48u);
  for (int i = 2; i < 511; i++) ASSERT_NE(a.AllocUnits(128), 0u) << i;
  EXPECT_EQ(a.FreeListHead(37), 0u);
  for (int i = 0; i < 37; i++) EXPECT_EQ(a.FreeListHead(i), 0u) << i;
}

// The gap between the two ends closes; then the merge runs once, and the 255 failures after
// it take no merge: a block freed meanwhile is found only when the count has run out.
TEST_F(PpmAllocatorTest, MergeRunsAgainOnlyAfter255Failures) {
  FillGap();
  for (uint32_t c : contexts) a.Put16(c, 0);
  // Keep the text area from serving units.
  a.text = a.unitsStart - 1;
  a.FreeUnits(contexts[5], 1);
  a.FreeUnits(contexts[6], 1);
  // The first shortage merges the two units into one 2-unit block.
  EXPECT_EQ(a.AllocUnits(2), contexts[6]);
  a.FreeUnits(contexts[20], 1);
  a.FreeUnits(contexts[21], 1);
  // No 2-unit block: a 1-unit block cannot serve, so 255 shortages fail without merging.
  for (int i = 0; i < 255; i++) ASSERT_EQ(a.AllocUnits(2), 0u) << i;
  // The count is spent: this shortage merges again.
  EXPECT_EQ(a.AllocUnits(2), contexts[21]);
}

// The merge must not take the open gap for a free block, whatever stale bytes lie there: a
// freed unit just below the low end stays a single unit, the 2-unit request is served from
// the top of the text area, and the gap's last unit is still there for a context.
TEST_F(PpmAllocatorTest, MergeStopsAtTheOpenGap) {
  uint32_t start = a.unitsStart;
  ASSERT_EQ(a.AllocUnits(1), start);
  uint32_t y = a.AllocUnits(1);
  ASSERT_EQ(y, start + 12);
  while (a.hiUnit - a.loUnit > 12) contexts.push_back(a.AllocContext());
  for (uint32_t c : contexts) a.Put16(c, 0);
  uint32_t gapUnit = a.loUnit;
  a.FreeUnits(y, 1);
  // Leftovers of an earlier model that look like a free block.
  a.Put16(gapUnit, 0xFFFF);
  a.Put16(gapUnit + 2, 1);
  EXPECT_EQ(a.AllocUnits(2), start - 24);
  EXPECT_EQ(a.unitsStart, start - 24);
  EXPECT_EQ(a.AllocUnits(1), y);
  EXPECT_EQ(a.AllocContext(), gapUnit);
  EXPECT_EQ(a.hiUnit, a.loUnit);
}

TEST_F(PpmAllocatorTest, ShrinkSplitsIntoClassSizedPieces) {
  uint32_t p = a.AllocUnits(128);
  FillGap();
  // 128 -> 1 unit without a free single unit: 127 left = 124 + 3.
  EXPECT_EQ(a.ShrinkUnits(p, 128, 1), p);
  EXPECT_EQ(a.AllocUnits(124), p + 12);
  EXPECT_EQ(a.AllocUnits(3), p + 12 + 124 * 12);
}

TEST_F(PpmAllocatorTest, ExpandMovesOnlyAcrossClasses) {
  uint32_t p = a.AllocUnits(4);
  for (int i = 0; i < 48; i++) a.Base()[p + i] = static_cast<uint8_t>(i + 1);
  // 4 -> 5 units leaves the class of 4 for the class of 6.
  uint32_t q = a.ExpandUnits(p, 4);
  EXPECT_NE(q, p);
  for (int i = 0; i < 48; i++) ASSERT_EQ(a.Base()[q + i], i + 1);
  // 5 -> 6 stays in the class of 6.
  EXPECT_EQ(a.ExpandUnits(q, 5), q);
  // The old block went to the list of 4-unit blocks.
  EXPECT_EQ(a.AllocUnits(4), p);
  // Shrinking 6 -> 2 takes a free 2-unit block when one exists.
  uint32_t two = a.AllocUnits(2);
  a.FreeUnits(two, 2);
  uint32_t r = a.ShrinkUnits(q, 6, 2);
  EXPECT_EQ(r, two);
  for (int i = 0; i < 24; i++) ASSERT_EQ(a.Base()[r + i], i + 1);
  EXPECT_EQ(a.AllocUnits(5), q);
}

}  // namespace
