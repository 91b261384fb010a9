// Code-length construction under the 15-bit limit, canonical codes read back by the
// decoder's tables, and the table header read back by the decoder.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "archive/packed_data_stream.h"
#include "pack/bit_writer.h"
#include "pack/huffman_encoder.h"
#include "unpack/bit_reader.h"
#include "unpack/huffman.h"
#include "unpack/lz_decoder.h"

namespace {

struct FrequencyCase {
  const char* name;
  std::vector<uint32_t> frequencies;
};

// Each weight is the sum of the two before it, which makes an unlimited Huffman tree grow one
// level per symbol. Up to 47 values fit in 32 bits.
std::vector<uint32_t> Fibonacci(size_t n) {
  std::vector<uint32_t> f(n);
  uint32_t a = 1, b = 1;
  for (size_t i = 0; i < n; i++) {
    f[i] = a;
    const uint32_t c = a + b;
    a = b;
    b = c;
  }
  return f;
}

std::vector<FrequencyCase> FrequencyCases() {
  std::vector<uint32_t> skewed(299, 1);
  skewed[5] = 1000000;
  std::vector<uint32_t> sparse(60, 0);
  sparse[3] = 7;
  // The last index is in use, so the builder has to look at the whole array.
  sparse[59] = 1;
  sparse[20] = 2;
  std::vector<uint32_t> single(28, 0);
  single[17] = 5;
  return {
      {"Fibonacci weights: an unlimited tree would be 30 deep", Fibonacci(30)},
      {"299 equal weights", std::vector<uint32_t>(299, 3)},
      {"one heavy symbol and 298 light ones", skewed},
      {"three symbols used of 60", sparse},
      {"a single symbol", single},
      {"two symbols", {0, 9, 0, 1}},
      {"no symbol used", std::vector<uint32_t>(20, 0)},
  };
}

TEST(HuffmanEncoder, LengthsAreLimitedAndComplete) {
  for (const FrequencyCase& c : FrequencyCases()) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> lengths = BuildCodeLengths(c.frequencies.data(), c.frequencies.size(), 15);
    ASSERT_EQ(lengths.size(), c.frequencies.size());
    size_t used = 0;
    // The Kraft sum in units of 2^-15: a code of length 1 adds 16384 and one of length 15 adds 1.
    // A complete code adds up to exactly 32768; less wastes code space, more cannot be decoded.
    uint64_t kraft = 0;
    for (size_t i = 0; i < lengths.size(); i++) {
      EXPECT_LE(lengths[i], 15);
      // A symbol has a code exactly when it has a weight, so the case without symbols must give
      // only zeros.
      EXPECT_EQ(lengths[i] != 0, c.frequencies[i] != 0) << i;
      if (lengths[i]) {
        used++;
        kraft += uint64_t(1) << (15 - lengths[i]);
      }
    }
    if (used == 1) {
      EXPECT_EQ(kraft, uint64_t(1) << 14);
    }  // the lone symbol has length 1
    if (used >= 2) {
      EXPECT_EQ(kraft, uint64_t(1) << 15);
    }
  }
}

TEST(HuffmanEncoder, HeavierSymbolsNeverGetLongerCodes) {
  const std::vector<uint32_t> f = Fibonacci(30);
  const std::vector<uint8_t> lengths = BuildCodeLengths(f.data(), f.size(), 15);
  // The weights never fall with the index, so the lengths must never rise, even where the limit
  // has reshaped the tree.
  for (size_t i = 1; i < f.size(); i++) EXPECT_LE(lengths[i], lengths[i - 1]) << i;
}

TEST(HuffmanEncoder, CanonicalCodesDecodeWithTheDecoderTables) {
  std::mt19937 rng(3);
  for (const FrequencyCase& c : FrequencyCases()) {
    SCOPED_TRACE(c.name);
    HuffmanCode code;
    code.Build(c.frequencies.data(), c.frequencies.size());
    std::vector<uint32_t> used;
    for (size_t i = 0; i < c.frequencies.size(); i++)
      if (c.frequencies[i]) used.push_back(uint32_t(i));
    // With no symbols there is no message to draw, and the modulo below would divide by zero.
    if (used.empty()) continue;
    std::vector<uint32_t> message;
    // Symbols are drawn evenly, not by weight, so that the rare ones with the longest codes are
    // tested as well.
    for (int i = 0; i < 3000; i++) message.push_back(used[rng() % used.size()]);
    BitWriter w;
    for (uint32_t s : message) code.Put(w, s);
    // Zero bits behind the message give the decoder defined bytes when it looks ahead at the last
    // code.
    w.PutBits(0, 32);
    std::vector<uint8_t> bytes = w.Bytes();
    // The whole message has to fit in the reader's buffer, as it is filled only once. 3000 codes
    // of at most 15 bits take 5625 bytes.
    ASSERT_LT(bytes.size(), size_t(kBitReaderSize));

    HuffmanTable table;
    BuildHuffmanTable(code.lengths.data(), uint32_t(code.lengths.size()), &table);
    BitReader reader;
    reader.Fill(bytes.data(), bytes.size());
    for (size_t i = 0; i < message.size(); i++) ASSERT_EQ(DecodeSymbol(reader, table), message[i]) << i;
  }
}

TEST(BitWriter, WritesMostSignificantBitFirstAndPatches) {
  BitWriter w;
  w.PutBits(1, 1);
  w.PutBits(0, 2);
  w.PutBits(0x1F, 5);
  w.PutBits(0xABCD, 16);
  w.PutBits(0x3, 3);
  // Bit positions count from the first bit written: the first byte is 1 00 11111, or 0x9F, and
  // setting bit 1 makes it 0xDF.
  w.PatchBit(1, true);
  const std::vector<uint8_t>& b = w.Bytes();
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[0], 0xDF);
  EXPECT_EQ(b[1], 0xAB);
  EXPECT_EQ(b[2], 0xCD);
  // The last three bits, 011, are followed by zero padding.
  EXPECT_EQ(b[3], 0x60);
}

// Reads the table header the way the decoder does, through LzDecoder::ReadCodeTables.
struct TableCase {
  const char* name;
  // Both arrays arrive filled with zeros, so a case sets only what it needs.
  std::function<void(uint8_t* lengths, uint8_t* previous)> make;
  TableForm form;
};

std::vector<uint8_t> RandomLengths(uint32_t seed, int zeroPercent) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> l(kTableLengthCount);
  // A length is zero in about zeroPercent of the cases and otherwise 1 to 15.
  for (auto& v : l) v = (int(rng() % 100) < zeroPercent) ? 0 : uint8_t(1 + rng() % 15);
  return l;
}

// The first symbol of the 404 lengths in the code-length alphabet, decoded by hand.
uint32_t FirstLengthSymbol(const std::vector<uint8_t>& bytes) {
  BitReader r;
  r.Fill(bytes.data(), bytes.size());
  // Two header bits come before the code-length alphabet.
  r.SkipBits(2);
  uint8_t alphabet[20] = {};
  for (int i = 0; i < 20;) {
    const uint32_t v = r.ReadBits(4);
    // 15 is an escape: a following 0 means a real length of 15, any other z means z + 2 zeros, so
    // 15, 3 stands for five zeros. The bound on i stops a run at the end of the alphabet.
    if (v == 15) {
      const uint32_t z = r.ReadBits(4);
      if (z == 0) {
        alphabet[i++] = 15;
      } else {
        for (uint32_t k = 0; k < z + 2 && i < 20; k++) alphabet[i++] = 0;
      }
    } else {
      alphabet[i++] = uint8_t(v);
    }
  }
  HuffmanTable t;
  BuildHuffmanTable(alphabet, 20, &t);
  return DecodeSymbol(r, t);
}

TEST(HuffmanEncoder, TablesReadBackByTheDecoder) {
  const std::vector<TableCase> cases = {
      {"random lengths in full",
       [](uint8_t* l, uint8_t*) {
         auto v = RandomLengths(1, 30);
         std::copy(v.begin(), v.end(), l);
       },
       TableForm::Full},
      {"all lengths equal: repeats, but none at the first length",
       [](uint8_t* l, uint8_t*) { std::fill(l, l + kTableLengthCount, 9); }, TableForm::Full},
      {"long zero runs and repeats",
       [](uint8_t* l, uint8_t*) {
         // Blocks of 50 alternate between a fixed length and zero: 3, 0, 4, 0 and so on.
         for (size_t i = 0; i < kTableLengthCount; i++) l[i] = (i / 50) % 2 ? 0 : uint8_t(3 + (i / 100));
       },
       TableForm::Full},
      {"all zero", [](uint8_t* l, uint8_t*) { std::fill(l, l + kTableLengthCount, 0); }, TableForm::Full},
      {"differences to random previous lengths",
       [](uint8_t* l, uint8_t* p) {
         auto a = RandomLengths(2, 20), b = RandomLengths(3, 20);
         std::copy(a.begin(), a.end(), l);
         std::copy(b.begin(), b.end(), p);
       },
       TableForm::Differences},
      {"differences, equal to the previous lengths almost everywhere",
       [](uint8_t* l, uint8_t* p) {
         auto a = RandomLengths(4, 25);
         std::copy(a.begin(), a.end(), l);
         std::copy(a.begin(), a.end(), p);
         l[100] = 15;
         // Changes the first length modulo 16, so the list of differences starts with a nonzero
         // value before the long run of zeros.
         l[0] = uint8_t((l[0] + 3) & 15);
       },
       TableForm::Differences},
      {"automatic form", [](uint8_t* l, uint8_t* p) {
         auto a = RandomLengths(5, 25);
         std::copy(a.begin(), a.end(), l);
         std::copy(a.begin(), a.end(), p);
         l[7] = 0;
       },
       TableForm::Automatic},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t lengths[kTableLengthCount] = {}, previous[kTableLengthCount] = {};
    c.make(lengths, previous);
    BitWriter w;
    // The result tells whether differences were written, which the automatic form decides by
    // itself.
    const bool diff = WriteCodeTables(w, lengths, previous, c.form);
    if (c.form != TableForm::Automatic) {
      EXPECT_EQ(diff, c.form == TableForm::Differences);
    }
    // The cost function must predict the written size to the bit.
    EXPECT_EQ(w.BitCount(), CodeTablesCost(lengths, previous, diff ? TableForm::Differences : TableForm::Full));
    if (c.form == TableForm::Automatic) {
      EXPECT_EQ(w.BitCount(), CodeTablesCost(lengths, previous, TableForm::Automatic));
    }
    w.PutBits(0, 32);
    const std::vector<uint8_t> bytes = w.Bytes();
    const uint32_t first = FirstLengthSymbol(bytes);
    // Symbols 16 and 17 repeat the length before them, and the first position has none.
    EXPECT_TRUE(first < 16 || first >= 18) << "repeat of a previous length at the first position";

    PackedDataStream stream;
    LzDecoder decoder(&stream);
    decoder.SetWindow(nullptr);
    decoder.ResetDecoder(false);
    // Copied after the reset, so that the reset cannot replace them. The differences form is
    // decoded against these values.
    std::copy(previous, previous + kTableLengthCount, decoder.previousLengths);
    stream.SetMemorySource(bytes.data(), bytes.size());
    ASSERT_TRUE(decoder.RefillInput());
    ASSERT_TRUE(decoder.ReadCodeTables());
    EXPECT_EQ(decoder.blockKind, 0);
    // After reading, this array holds the new lengths themselves, in the differences form too,
    // ready as the base for the next table.
    for (size_t i = 0; i < kTableLengthCount; i++) ASSERT_EQ(decoder.previousLengths[i], lengths[i]) << i;
  }
}

}  // namespace
