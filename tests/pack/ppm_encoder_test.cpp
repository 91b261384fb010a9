// PPM encoder against the decoder: round trips over orders, memory sizes, model restarts,
// continued models and escape bytes; the encoder's bytes for a hand-worked input; damaged
// encoded streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypt/crc32.h"
#include "pack/ppm_encoder.h"
#include "tests/unpack/ppm_test_support.h"
#include "unpack/format/ppm_model.h"

class PpmEncoderProbe {
 public:
  static PpmModel& ModelOf(PpmEncoder& e) { return e.model; }
  // The search of an escape context staged on the encoder's model.
  static void EncodeInEscapeContext(PpmEncoder& e, uint32_t symbol) { e.EncodeSymbol2(symbol); }
};

namespace {

std::vector<uint8_t> TextData(size_t n, uint32_t seed) {
  static const char* words[] = {"the ",   "model ",  "context ", "of ",    "archive ", "data ",
                                "file ",  "window ", "symbol ",  "and ",   "escape ",  "order ",
                                "block\n", "a ",     "memory ",  "range ", "coder, ",  "with "};
  std::mt19937 rng(seed);
  std::vector<uint8_t> v;
  while (v.size() < n) {
    const char* w = words[rng() % (sizeof(words) / sizeof(words[0]))];
    for (const char* p = w; *p && v.size() < n; p++) v.push_back(static_cast<uint8_t>(*p));
  }
  return v;
}

std::vector<uint8_t> RandomData(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Text, random stretches, runs, repeats of earlier data and slowly varying binary records,
// so that contexts of all kinds keep appearing and the model memory fills up.
std::vector<uint8_t> VariedData(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v;
  while (v.size() < n) {
    size_t len = 256 + rng() % 8192;
    switch (rng() % 5) {
      case 0: {
        auto t = TextData(len, rng());
        v.insert(v.end(), t.begin(), t.end());
        break;
      }
      case 1: {
        auto r = RandomData(len, rng());
        v.insert(v.end(), r.begin(), r.end());
        break;
      }
      case 2:
        v.insert(v.end(), len % 600, static_cast<uint8_t>(rng()));
        break;
      case 3:
        if (v.size() > len) {
          size_t from = rng() % (v.size() - len);
          for (size_t i = 0; i < len; i++) v.push_back(v[from + i]);
        }
        break;
      default:
        for (size_t i = 0; i < len; i++)
          v.push_back(static_cast<uint8_t>((i * 7 + (i >> 4) * (rng() % 3)) ^ (i % 13)));
        break;
    }
  }
  v.resize(n);
  return v;
}

// Runs of five letters, run i being 1 + i * step % 400 long: frequencies climb to the
// rescale limit over and over.
std::vector<uint8_t> RunsData(size_t n, uint32_t step) {
  std::vector<uint8_t> v;
  for (uint32_t i = 0; v.size() < n; i++) v.insert(v.end(), 1 + (i * step) % 400, static_cast<uint8_t>('a' + i % 5));
  v.resize(n);
  return v;
}

std::vector<uint8_t> EncodeBlock(const std::vector<uint8_t>& data, int order, int mb, int esc = -1) {
  PpmEncoder enc;
  std::vector<uint8_t> out;
  enc.StartNewModel(out, order, mb, esc);
  enc.Encode(data.data(), data.size());
  enc.EndBlock();
  return out;
}

// Decodes count bytes; counts model restarts on the way (the text area starts again).
std::vector<uint8_t> DecodeBlock(const std::vector<uint8_t>& packed, size_t count,
                                 int* restarts = nullptr, size_t* consumed = nullptr) {
  PpmModel model;
  VectorPpmInput in(packed);
  int esc = 2;
  EXPECT_TRUE(model.StartPpmBlock(in, esc));
  PpmModelProbe probe(model);
  std::vector<uint8_t> out;
  out.reserve(count);
  uint32_t lastText = probe.Text();
  int r = 0;
  for (size_t i = 0; i < count; i++) {
    int b = model.DecodePpmByte();
    if (b < 0) {
      ADD_FAILURE() << "decode failed at " << i;
      break;
    }
    out.push_back(static_cast<uint8_t>(b));
    uint32_t t = probe.Text();
    if (t + 1 < lastText) r++;
    lastText = t;
  }
  if (restarts) *restarts = r;
  if (consumed) *consumed = in.position;
  return out;
}

// "AAAA" from a new order-6 model: the coder's low is 65 * 0xFF00FF + 64 * 64030 after two
// symbols and does not move for the next two (zero remainders in the binary contexts); no
// byte is shifted out before the flush.
TEST(PpmEncoder, BytesOfAHandWorkedInput) {
  std::vector<uint8_t> data = {'A', 'A', 'A', 'A'};
  std::vector<uint8_t> expected = {0xA5, 0x00, 0x40, 0xFD, 0xC8, 0x3F};
  EXPECT_EQ(EncodeBlock(data, 6, 1), expected);
  std::vector<uint8_t> withEscape = {0xE5, 0x00, 0x11, 0x40, 0xFD, 0xC8, 0x3F};
  EXPECT_EQ(EncodeBlock(data, 6, 1, 0x11), withEscape);
}

TEST(PpmEncoder, HeaderOrderCodes) {
  const struct {
    int order;
    uint8_t code;
  } cases[] = {{2, 1}, {6, 5}, {16, 15}, {19, 16}, {22, 17}, {64, 31}};
  for (const auto& c : cases) {
    EXPECT_TRUE(PpmEncoder::OrderIsCodable(c.order));
    EXPECT_EQ(PpmEncoder::OrderCode(c.order), c.code) << c.order;
    std::vector<uint8_t> packed = EncodeBlock({1, 2, 3}, c.order, 3);
    EXPECT_EQ(packed[0], 0xA0 | c.code);
    EXPECT_EQ(packed[1], 2);
  }
  for (int bad : {0, 1, 17, 18, 20, 65, 67}) EXPECT_FALSE(PpmEncoder::OrderIsCodable(bad)) << bad;
  PpmEncoder enc;
  std::vector<uint8_t> out;
  EXPECT_THROW(enc.StartNewModel(out, 17, 1), std::invalid_argument);
  EXPECT_THROW(enc.StartNewModel(out, 6, 0), std::invalid_argument);
  EXPECT_THROW(enc.StartNewModel(out, 6, 257), std::invalid_argument);
  EXPECT_THROW(enc.ContinueModel(out), std::logic_error);
  EXPECT_THROW(enc.EncodeByte(1), std::logic_error);
  enc.StartNewModel(out, 6, 1);
  EXPECT_THROW(enc.ContinueModel(out), std::logic_error);  // the open block must end first
  enc.EndBlock();
  EXPECT_THROW(enc.EndBlock(), std::logic_error);
}

TEST(PpmEncoder, RoundTrips) {
  const struct {
    const char* name;
    std::vector<uint8_t> data;
    int order, mb;
  } cases[] = {
      {"empty", {}, 6, 1},
      {"one byte", {0x42}, 6, 1},
      {"small text", TextData(3000, 1), 6, 1},
      {"random binary", RandomData(50000, 2), 4, 1},
      {"all byte values", [] { std::vector<uint8_t> v; for (int r = 0; r < 40; r++) for (int i = 0; i < 256; i++) v.push_back(uint8_t(i * 37 + r)); return v; }(), 8, 1},
      {"long run", std::vector<uint8_t>(100000, 0x20), 6, 1},
      {"order 2 varied", VariedData(200000, 3), 2, 1},
      {"order 6 varied", VariedData(200000, 4), 6, 4},
      {"order 16 varied", VariedData(200000, 5), 16, 16},
      {"order 64 varied", VariedData(200000, 6), 64, 8},
      {"order 64 repeats", [] { auto t = TextData(20000, 9); std::vector<uint8_t> v; for (int i = 0; i < 10; i++) v.insert(v.end(), t.begin(), t.end()); return v; }(), 64, 1},
      {"order 19 text", TextData(100000, 7), 19, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> packed = EncodeBlock(c.data, c.order, c.mb);
    size_t consumed = 0;
    std::vector<uint8_t> back = DecodeBlock(packed, c.data.size(), nullptr, &consumed);
    ASSERT_EQ(back.size(), c.data.size());
    EXPECT_TRUE(back == c.data);
    // The decoder has read exactly the block: the next block would start right after it.
    EXPECT_EQ(consumed, packed.size());
  }
}

TEST(PpmEncoder, TextCompresses) {
  std::vector<uint8_t> text = TextData(200000, 11);
  std::vector<uint8_t> packed = EncodeBlock(text, 6, 8);
  EXPECT_LT(packed.size(), text.size() / 3);
}

// 1 MB of model memory over several megabytes: the model runs out and starts afresh many
// times; the decoder must restart at the same symbols.
TEST(PpmEncoder, SmallMemoryRestartsRoundTrip) {
  const struct {
    int order;
    size_t size;
  } cases[] = {{8, 2u << 20}, {64, 400u << 10}, {3, 600u << 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order);
    std::vector<uint8_t> data = VariedData(c.size, 100 + c.order);
    std::vector<uint8_t> packed = EncodeBlock(data, c.order, 1);
    int restarts = 0;
    size_t consumed = 0;
    std::vector<uint8_t> back = DecodeBlock(packed, data.size(), &restarts, &consumed);
    EXPECT_GE(restarts, 2);
    ASSERT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
    EXPECT_EQ(consumed, packed.size());
  }
}

// Restarts happen only when the model is out of memory, and leave exactly the state of a
// fresh model: the text area is full (the symbol just written reached the units area), or the
// gap between the unit ends is too small for the largest request of an update and the text
// area cannot give it either. After a restart: empty free lists, the initial layout, a fresh
// root, the initial order fall and run length, the initial estimates, cleared masks.
TEST(PpmEncoder, RestartOnlyWhenOutOfMemoryAndAsAFreshModel) {
  const struct {
    int order;
    size_t size;
    uint32_t seed;
  } cases[] = {{4, 900u << 10, 7}, {64, 300u << 10, 8}, {2, 700u << 10, 9}};
  int textFull = 0, unitsFull = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order);
    std::vector<uint8_t> data = VariedData(c.size, c.seed);
    std::vector<uint8_t> packed = EncodeBlock(data, c.order, 1);
    PpmModel model;
    VectorPpmInput in(packed);
    int esc = 2;
    ASSERT_TRUE(model.StartPpmBlock(in, esc));
    PpmModelProbe probe(model);
    const PpmAllocator& a = probe.Allocator();
    const uint32_t unitsStart0 = a.unitsStart, loUnit0 = a.loUnit, hiUnit0 = a.hiUnit;
    int restarts = 0;
    for (size_t i = 0; i < data.size(); i++) {
      uint32_t text = a.text, unitsStart = a.unitsStart, gap = a.hiUnit - a.loUnit;
      int b = model.DecodePpmByte();
      ASSERT_EQ(b, data[i]) << i;
      if (a.loUnit != loUnit0 || a.hiUnit != hiUnit0 || a.text != 0) continue;
      // Restarted by this symbol.
      restarts++;
      bool full = text + 1 == unitsStart;
      bool noUnits = gap < 128u * 12u && unitsStart - text <= 128u * 12u;
      ASSERT_TRUE(full || noUnits) << i << " text " << text << " units " << unitsStart << " gap " << gap;
      textFull += full;
      unitsFull += !full;
      ASSERT_EQ(a.unitsStart, unitsStart0);
      for (int k = 0; k < PpmAllocator::kNumIndexes; k++) ASSERT_EQ(a.FreeListHead(k), 0u) << k;
      uint32_t root = probe.MinContext();
      ASSERT_EQ(root, hiUnit0);
      ASSERT_EQ(probe.MaxContext(), root);
      ASSERT_EQ(probe.NumStats(root), 256u);
      ASSERT_EQ(probe.SummFreq(root), 257u);
      ASSERT_EQ(probe.Suffix(root), 0u);
      ASSERT_EQ(probe.Stats(root), unitsStart0);
      for (uint32_t k = 0; k < 256; k++) {
        uint32_t st = probe.Stats(root) + 6 * k;
        ASSERT_EQ(probe.Symbol(st), k);
        ASSERT_EQ(probe.Freq(st), 1u);
        ASSERT_EQ(probe.Successor(st), 0u);
      }
      ASSERT_EQ(probe.OrderFall(), c.order);
      ASSERT_EQ(probe.RunLength(), probe.InitRL());
      ASSERT_EQ(probe.EscCount(), 1);
      for (int k = 0; k < 256; k++) ASSERT_EQ(probe.CharMask(k), 0) << k;
      static const int initBinEsc[8] = {15581, 7999, 22975, 18675, 25761, 23228, 26162, 24657};
      for (int r = 0; r < 128; r++)
        for (int col = 0; col < 64; col++)
          ASSERT_EQ(probe.BinSumm(r, col), 16384 - initBinEsc[col % 8] / (r + 2)) << r << " " << col;
      for (int r = 0; r < 25; r++)
        for (int col = 0; col < 16; col++) {
          ASSERT_EQ(probe.SeeSumm(r, col), (5 * r + 10) * 8);
          ASSERT_EQ(probe.SeeShift(r, col), 3);
          ASSERT_EQ(probe.SeeCount(r, col), 4);
        }
    }
    EXPECT_GE(restarts, 1);
  }
  // Both kinds of shortage occur among the cases.
  EXPECT_GE(textFull, 1);
  EXPECT_GE(unitsFull, 1);
}

// Secondary escape estimation in a context below the root, worked by hand for order 2.
// After "abacaba" the order-2 context "ba" holds only 'c' (frequency 2) and its suffix, the
// order-1 context "a", holds 'b' (8) and 'c' (4) with total 17. An eighth symbol other than
// 'c' escapes from "ba" (binary) into "a" with one symbol masked: row NS2Indx[2 - 1 - 1] = 0,
// column (1 < 256 - 2) + 2 * (17 < 11 * 2) + 4 * (1 > 1) + 8 (the previous symbol 'a' has the
// high bits flag) = 11. Its mean is 80 >> 3 = 10, leaving a sum of 70; total 10 + 8 = 18.
// 'b' is found there: the count drops 4 -> 3. Anything else escapes again: the sum grows by
// the total (70 + 18 = 88) and the count stays; the root uses the dummy context.
TEST(PpmEncoder, SecondaryEscapeEstimateBelowTheRoot) {
  const struct {
    char last;
    int summ, count;
    int orderFall;  // 'b' moves on to its known order-2 successor; 'z' is new at the root
  } cases[] = {{'b', 70, 3, 0}, {'z', 88, 4, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last);
    std::string text = std::string("abacaba") + c.last;
    std::vector<uint8_t> data(text.begin(), text.end());
    std::vector<uint8_t> packed = EncodeBlock(data, 2, 1);
    PpmModel model;
    VectorPpmInput in(packed);
    int esc = 2;
    ASSERT_TRUE(model.StartPpmBlock(in, esc));
    PpmModelProbe probe(model);
    for (size_t i = 0; i + 1 < data.size(); i++) ASSERT_EQ(model.DecodePpmByte(), data[i]);
    uint32_t ba = probe.MinContext();
    ASSERT_EQ(probe.NumStats(ba), 1u);
    EXPECT_EQ(probe.Symbol(ba + 2), uint32_t('c'));
    EXPECT_EQ(probe.Freq(ba + 2), 2u);
    uint32_t a = probe.Suffix(ba);
    ASSERT_EQ(probe.NumStats(a), 2u);
    EXPECT_EQ(probe.SummFreq(a), 17u);
    EXPECT_EQ(probe.Symbol(probe.Stats(a)), uint32_t('b'));
    EXPECT_EQ(probe.Freq(probe.Stats(a)), 8u);
    EXPECT_EQ(probe.Freq(probe.Stats(a) + 6), 4u);
    EXPECT_EQ(probe.OrderFall(), 0);
    for (int r = 0; r < 25; r++)
      for (int col = 0; col < 16; col++) ASSERT_EQ(probe.SeeSumm(r, col), (5 * r + 10) * 8) << r << " " << col;
    EXPECT_EQ(model.DecodePpmByte(), c.last);
    for (int r = 0; r < 25; r++)
      for (int col = 0; col < 16; col++) {
        bool cell = r == 0 && col == 11;
        EXPECT_EQ(probe.SeeSumm(r, col), cell ? c.summ : (5 * r + 10) * 8) << r << " " << col;
        EXPECT_EQ(probe.SeeCount(r, col), cell ? c.count : 4) << r << " " << col;
        EXPECT_EQ(probe.SeeShift(r, col), 3) << r << " " << col;
      }
    EXPECT_EQ(probe.OrderFall(), c.orderFall);
  }
}

// Two blocks in one stream: the second continues the first block's model.
TEST(PpmEncoder, ContinuedModelAcrossBlocks) {
  std::vector<uint8_t> a = TextData(60000, 21), b = TextData(60000, 22);
  PpmEncoder enc;
  std::vector<uint8_t> out;
  enc.StartNewModel(out, 8, 2);
  enc.Encode(a.data(), a.size());
  enc.EndBlock();
  size_t firstEnd = out.size();
  enc.ContinueModel(out, 0x77);
  enc.Encode(b.data(), b.size());
  enc.EndBlock();
  size_t secondSize = out.size() - firstEnd;
  // The same text coded with a fresh model costs more.
  EXPECT_LT(secondSize, EncodeBlock(b, 8, 2).size());

  PpmModel model;
  VectorPpmInput in(out);
  int esc = 2;
  ASSERT_TRUE(model.StartPpmBlock(in, esc));
  std::vector<uint8_t> got;
  for (size_t i = 0; i < a.size(); i++) got.push_back(static_cast<uint8_t>(model.DecodePpmByte()));
  EXPECT_TRUE(got == a);
  EXPECT_EQ(in.position, firstEnd);
  EXPECT_EQ(esc, 2);
  ASSERT_TRUE(model.StartPpmBlock(in, esc));
  EXPECT_EQ(esc, 0x77);
  got.clear();
  for (size_t i = 0; i < b.size(); i++) {
    int v = model.DecodePpmByte();
    ASSERT_GE(v, 0) << i;
    got.push_back(static_cast<uint8_t>(v));
  }
  EXPECT_TRUE(got == b);
  EXPECT_EQ(in.position, out.size());

  // Without the first block there is no model to continue.
  PpmModel fresh;
  VectorPpmInput in2(out, firstEnd);
  EXPECT_FALSE(fresh.StartPpmBlock(in2, esc));
}

// The escape byte travels only in headers that carry it; lzenc's escape sequences are plain
// bytes to the model, so a stream with escape codes round-trips like any other.
TEST(PpmEncoder, EscapeBytesInHeaders) {
  std::vector<uint8_t> data = {0x10, 0x10, 0x00, 0x10, 0x05, 0x07, 0x10, 0x02};
  PpmEncoder enc;
  std::vector<uint8_t> out;
  enc.StartNewModel(out, 6, 1, 0x10);
  enc.Encode(data.data(), data.size());
  enc.EndBlock();
  enc.ContinueModel(out);
  enc.Encode(data.data(), data.size());
  enc.EndBlock();
  enc.ContinueModel(out, 0x99);
  enc.Encode(data.data(), data.size());
  enc.EndBlock();
  PpmModel model;
  VectorPpmInput in(out);
  int esc = 2;
  const int expectedEscape[3] = {0x10, 0x10, 0x99};
  for (int block = 0; block < 3; block++) {
    ASSERT_TRUE(model.StartPpmBlock(in, esc));
    EXPECT_EQ(esc, expectedEscape[block]);
    for (uint8_t d : data) EXPECT_EQ(model.DecodePpmByte(), d);
  }
  EXPECT_EQ(in.position, out.size());
}

TEST(PpmEncoder, EscapeByteChoice) {
  const struct {
    const char* name;
    std::vector<uint8_t> data;
    int preferred, expected;
  } cases[] = {
      {"empty data keeps the preferred byte", {}, 2, 2},
      {"preferred byte absent", {0, 1, 3, 4}, 2, 2},
      {"preferred byte present, 5 absent", {2, 2, 0, 1, 3, 4, 6}, 2, 5},
      {"all present: rarest wins", [] { std::vector<uint8_t> v; for (int r = 0; r < 3; r++) for (int i = 0; i < 256; i++) if (r < 2 || i != 0x9C) v.push_back(uint8_t(i)); return v; }(), 2, 0x9C},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PpmEncoder::ChooseEscapeByte(c.data.data(), c.data.size(), c.preferred), c.expected)
        << c.name;
}

// A new-model header after earlier blocks resets everything, even with the same memory size.
TEST(PpmEncoder, NewModelHeaderResets) {
  std::vector<uint8_t> a = TextData(30000, 31), b = VariedData(30000, 32);
  PpmEncoder enc;
  std::vector<uint8_t> out;
  enc.StartNewModel(out, 6, 1);
  enc.Encode(a.data(), a.size());
  enc.EndBlock();
  size_t firstEnd = out.size();
  enc.StartNewModel(out, 12, 1);
  enc.Encode(b.data(), b.size());
  enc.EndBlock();
  std::vector<uint8_t> second(out.begin() + static_cast<long>(firstEnd), out.end());
  EXPECT_EQ(second, EncodeBlock(b, 12, 1));
  PpmModel model;
  VectorPpmInput in(out);
  int esc = 2;
  ASSERT_TRUE(model.StartPpmBlock(in, esc));
  for (uint8_t d : a) ASSERT_EQ(model.DecodePpmByte(), d);
  ASSERT_TRUE(model.StartPpmBlock(in, esc));
  for (uint8_t d : b) ASSERT_EQ(model.DecodePpmByte(), d);
}

// An escape context codes its first i unmasked states, i = its symbols less those masked
// above. Normally every unmasked state is among them; a context that lost symbols of the
// context above in a rescale has more, and the extra ones take no part (neither in the total
// nor in the masks an escape leaves). Staged on the root (escape frequency 1) of a model that
// has seen some text, with "missing" masked symbols counted in numMasked. The encoder's search
// (its pass without mask branches when nothing is missing, its state-by-state walk otherwise)
// must choose the interval the decoder takes: the same states, and for a symbol past them an
// escape.
TEST(PpmEncoder, EscapeContextCodesItsFirstUnmaskedStatesOnly) {
  const std::vector<uint8_t> text = TextData(4000, 71);
  const std::vector<uint8_t> packed = EncodeBlock(text, 4, 1);
  std::vector<uint8_t> sink;
  auto trainedModel = [&](PpmModel& model, VectorPpmInput& in) {
    int esc = 2;
    ASSERT_TRUE(model.StartPpmBlock(in, esc));
    for (uint8_t b : text) ASSERT_EQ(model.DecodePpmByte(), b);
  };
  // The symbols masked: those of the root's states 0, 5, 6 and 40, and of every state past 200.
  const struct {
    const char* name;
    int missing;  // masked symbols counted in numMasked but not held by the root
    int target;   // index among the coded states (past the end: the last), -1 escape at the
                  // first count past them, -2 escape at the last count
  } cases[] = {
      {"all unmasked coded, first", 0, 0},
      {"all unmasked coded, last", 0, 1000},
      {"all unmasked coded, escape", 0, -1},
      {"two missing, first", 2, 0},
      {"two missing, middle", 2, 77},
      {"two missing, last coded", 2, 1000},
      {"two missing, escape", 2, -1},
      {"nine missing, escape at the last count", 9, -2},
      {"nine missing, middle", 9, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PpmModel model;
    VectorPpmInput in(packed);
    trainedModel(model, in);
    PpmModelProbe probe(model);
    uint32_t root = probe.MinContext();
    while (probe.Suffix(root) != 0) root = probe.Suffix(root);
    ASSERT_EQ(probe.NumStats(root), 256u);
    const uint32_t stats = probe.Stats(root);
    std::vector<uint8_t> masked;
    std::vector<bool> isMasked(256, false);
    for (int k = 0; k < 256; k++)
      if (k == 0 || k == 5 || k == 6 || k == 40 || k > 200) {
        masked.push_back(static_cast<uint8_t>(probe.Symbol(stats + 6 * k)));
        isMasked[k] = true;
      }
    const int numMasked = static_cast<int>(masked.size()) + c.missing;
    const int coded = 256 - numMasked;
    std::vector<int> codedStates;
    uint32_t hiCnt = 0;
    for (int k = 0; k < 256 && static_cast<int>(codedStates.size()) < coded; k++)
      if (!isMasked[k]) {
        codedStates.push_back(k);
        hiCnt += probe.Freq(stats + 6 * k);
      }
    const uint32_t total = hiCnt + 1;  // the root's escape frequency is 1
    const uint32_t r = 0xFFFFFFFFu / total;
    int target = c.target >= 0 ? std::min(c.target, coded - 1) : c.target;
    uint32_t count = 0, lowCount = 0, freq = 0;
    if (target >= 0) {
      for (int j = 0; j < target; j++) lowCount += probe.Freq(stats + 6 * codedStates[j]);
      freq = probe.Freq(stats + 6 * codedStates[target]);
      count = lowCount + freq / 2;
    } else {
      lowCount = hiCnt;
      freq = 1;
      count = target == -1 ? hiCnt : total - 1;
    }
    // The encoder, trained on the same text, codes the target (or the first unmasked state
    // past the coded ones) in the same staged context.
    if (target >= 0 || c.missing > 0) {
      PpmEncoder enc;
      enc.StartNewModel(sink, 4, 1);
      enc.Encode(text.data(), text.size());
      PpmModel& em = PpmEncoderProbe::ModelOf(enc);
      PpmModelProbe::StageEscape(em, root, masked, numMasked);
      int k = target >= 0 ? codedStates[target] : codedStates.back() + 1;
      while (target < 0 && isMasked[k]) k++;
      const uint32_t symbol = probe.Symbol(stats + 6 * static_cast<uint32_t>(k));
      PpmEncoderProbe::EncodeInEscapeContext(enc, symbol);
      PpmModelProbe::CodedInterval got = PpmModelProbe::LastInterval(em);
      EXPECT_EQ(got.lowCount, lowCount);
      EXPECT_EQ(got.highCount, lowCount + freq);
      EXPECT_EQ(got.scale, total);
      PpmModelProbe encoded(em);
      if (target >= 0) {
        EXPECT_EQ(encoded.Symbol(got.foundState), symbol);
        EXPECT_EQ(got.numMasked, numMasked);
      } else {
        EXPECT_EQ(got.foundState, 0u);
        EXPECT_EQ(got.numMasked, 256);
        for (int j = 0; j < 256; j++) {
          bool wasCoded = std::find(codedStates.begin(), codedStates.end(), j) != codedStates.end();
          EXPECT_EQ(encoded.Masked(static_cast<int>(probe.Symbol(stats + 6 * j))), isMasked[j] || wasCoded) << j;
        }
      }
    }
    PpmModelProbe::EscapeStep step = PpmModelProbe::DecodeInEscapeContext(model, root, masked, numMasked, r * count + r - 1);
    ASSERT_TRUE(step.ok);
    EXPECT_EQ(step.low, r * lowCount);
    EXPECT_EQ(step.range, r * freq);
    if (target >= 0) {
      EXPECT_EQ(step.foundState, stats + 6 * static_cast<uint32_t>(codedStates[target]));
      EXPECT_EQ(step.numMasked, numMasked);
    } else {
      EXPECT_EQ(step.foundState, 0u);
      EXPECT_EQ(step.numMasked, 256);
      // The coded states are masked now; the ones past them are not.
      int extra = 0;
      for (int k = 0; k < 256; k++) {
        bool wasCoded = std::find(codedStates.begin(), codedStates.end(), k) != codedStates.end();
        uint32_t sym = probe.Symbol(stats + 6 * k);
        EXPECT_EQ(probe.Masked(static_cast<int>(sym)), isMasked[k] || wasCoded) << k;
        extra += !isMasked[k] && !wasCoded;
      }
      EXPECT_EQ(extra, c.missing);
    }
  }
  // More masked states than numMasked allows: fewer unmasked states than the context codes.
  PpmModel model;
  VectorPpmInput in(packed);
  trainedModel(model, in);
  PpmModelProbe probe(model);
  uint32_t root = probe.MinContext();
  while (probe.Suffix(root) != 0) root = probe.Suffix(root);
  std::vector<uint8_t> masked;
  for (int k = 0; k < 10; k++) masked.push_back(static_cast<uint8_t>(probe.Symbol(probe.Stats(root) + 6 * k)));
  EXPECT_FALSE(PpmModelProbe::DecodeInEscapeContext(model, root, masked, 9, 0).ok);
}

// The model's exact behaviour pinned down: the encoder shares every model routine with the
// decoder, so a changed estimate, update, rescale, allocation or restart changes its bytes.
// The CRC-32 values and sizes were recorded from the code before the model was tuned for
// speed; a faster model must produce them unchanged (and decode back to the input).
TEST(PpmEncoder, PackedBytesStayExactlyTheSame) {
  const struct {
    const char* name;
    std::vector<uint8_t> (*make)(size_t, uint32_t);
    size_t size;
    uint32_t seed;
    int order, mb, esc;
    bool restarts;
    uint32_t crc;
    size_t packedSize;
  } cases[] = {
      {"varied, order 6, 1 MB", VariedData, 1500u << 10, 51, 6, 1, 2, true, 0x6C26E7BCu, 965164},
      {"varied, order 64, 1 MB", VariedData, 800u << 10, 52, 64, 1, -1, true, 0x126DE143u, 551143},
      {"varied, order 2, 1 MB", VariedData, 1000u << 10, 53, 2, 1, 7, true, 0x0DAB9205u, 605320},
      {"varied, order 16, 3 MB", VariedData, 1000u << 10, 54, 16, 3, -1, false, 0x49F8E6FEu, 618385},
      {"text, order 4, 8 MB", TextData, 600u << 10, 55, 4, 8, -1, false, 0x9D449394u, 57252},
      {"random, order 8, 2 MB", RandomData, 200u << 10, 56, 8, 2, -1, false, 0x2F2CD30Cu, 209873},
      {"text, order 2, 4 MB", TextData, 150000, 51, 2, 4, -1, false, 0x23159744u, 16811},
      {"text, order 6, 4 MB", TextData, 150000, 52, 6, 4, -1, false, 0xB9E93B9Cu, 14341},
      {"text, order 16, 8 MB", TextData, 150000, 53, 16, 8, -1, false, 0x279896CCu, 15328},
      {"varied, order 3, 1 MB", VariedData, 700000, 59, 3, 1, -1, true, 0x62C0BF21u, 465590},
      {"runs (rescaling), order 8, 1 MB", RunsData, 58250, 7, 8, 1, -1, false, 0x8E79048Bu, 437},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> data = c.make(c.size, c.seed);
    std::vector<uint8_t> packed = EncodeBlock(data, c.order, c.mb, c.esc);
    uint32_t crc = ~UpdateCrc32(0xFFFFFFFFu, packed.data(), static_cast<uint32_t>(packed.size()));
    EXPECT_EQ(packed.size(), c.packedSize);
    EXPECT_EQ(crc, c.crc);
    int restarts = 0;
    std::vector<uint8_t> back = DecodeBlock(packed, data.size(), &restarts);
    EXPECT_TRUE(back == data);
    if (c.restarts) {
      EXPECT_GE(restarts, 2);
    }
  }
}

// Continued models and a new model in the middle of the stream: the CRC-32 covers all blocks.
TEST(PpmEncoder, PackedBytesOfBlockSequencesStayExactlyTheSame) {
  std::vector<uint8_t> a = VariedData(500u << 10, 61), b = TextData(300u << 10, 62),
                       c = VariedData(400u << 10, 63);
  PpmEncoder enc;
  std::vector<uint8_t> out;
  enc.StartNewModel(out, 8, 1, 3);
  enc.Encode(a.data(), a.size());
  enc.EndBlock();
  enc.ContinueModel(out, 0x20);
  enc.Encode(b.data(), b.size());
  enc.EndBlock();
  enc.StartNewModel(out, 22, 2);
  enc.Encode(c.data(), c.size());
  enc.EndBlock();
  enc.ContinueModel(out);
  enc.Encode(a.data(), a.size());
  enc.EndBlock();
  uint32_t crc = ~UpdateCrc32(0xFFFFFFFFu, out.data(), static_cast<uint32_t>(out.size()));
  EXPECT_EQ(out.size(), 912071u);
  EXPECT_EQ(crc, 0xB5FC2F78u);
  PpmModel model;
  VectorPpmInput in(out);
  int esc = 2;
  for (const std::vector<uint8_t>* block : {&a, &b, &c, &a}) {
    ASSERT_TRUE(model.StartPpmBlock(in, esc));
    for (size_t i = 0; i < block->size(); i++) ASSERT_EQ(model.DecodePpmByte(), (*block)[i]) << i;
  }
  EXPECT_EQ(in.position, out.size());
}

// Corrupted packed bytes: each decode is a byte or -1, -1 is final, nothing crashes.
TEST(PpmEncoder, CorruptedStreamsFailCleanly) {
  std::vector<uint8_t> data = VariedData(120000, 41);
  std::mt19937 rng(4242);
  for (int order : {2, 6, 64}) {
    std::vector<uint8_t> packed = EncodeBlock(data, order, 1);
    for (int trial = 0; trial < 12; trial++) {
      std::vector<uint8_t> bad = packed;
      int flips = 1 + static_cast<int>(rng() % 8);
      for (int f = 0; f < flips; f++) bad[2 + rng() % (bad.size() - 2)] ^= static_cast<uint8_t>(1 + rng() % 255);
      if (trial % 3 == 0) bad.resize(2 + rng() % (bad.size() - 2));  // truncated as well
      PpmModel model;
      VectorPpmInput in(bad);
      int esc = 2;
      ASSERT_TRUE(model.StartPpmBlock(in, esc));
      bool failed = false;
      for (size_t i = 0; i < data.size() + 1000; i++) {
        int b = model.DecodePpmByte();
        ASSERT_GE(b, -1);
        ASSERT_LE(b, 255);
        if (failed) {
          ASSERT_EQ(b, -1);
          break;
        }
        failed = b < 0;
      }
    }
  }
}

}  // namespace
