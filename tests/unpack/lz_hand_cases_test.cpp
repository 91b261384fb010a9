// Hand-built LZ streams for the steps the other decoder tests leave open: the escape forms of
// the code-length alphabet, every code-length run code in full and difference form, the low
// distance state across new tables, match state after a full reset, and window copies whose
// distance exceeds the window size. Expected bytes are worked out by hand in the comments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "archive/packed_data_stream.h"
#include "pack/filter_assembler.h"
#include "pack/ppm_encoder.h"
#include "tests/unpack/lz_test_support.h"
#include "unpack/lz_decoder.h"

namespace {

using lztest::FullPlan;
using lztest::LzAssembler;
using lztest::MemoryCodec;
using lztest::Text;

// Bits written as text, most significant first; spaces are ignored. Pads with zero bits to
// the next byte.
class BitText {
 public:
  BitText& operator<<(const char* text) {
    for (const char* p = text; *p; p++) {
      if (*p == ' ') continue;
      Put(*p == '1');
    }
    return *this;
  }
  void Align() {
    while (count_ % 8) Put(false);
  }
  std::vector<uint8_t> Bytes() const { return bytes_; }

 private:
  void Put(bool bit) {
    if (count_ % 8 == 0) bytes_.push_back(0);
    if (bit) bytes_.back() |= uint8_t(0x80 >> (count_ % 8));
    count_++;
  }
  std::vector<uint8_t> bytes_;
  size_t count_ = 0;
};

// Table A, lengths sent in full.
// Code-length alphabet: 2 and 4 at 3 bits, 3 at 15 bits (sent as 15, z = 0), 16 and 19 at
// 2 bits, 17 and 18 at 4 bits. Canonical codes: 16 = 00, 19 = 01, 2 = 100, 4 = 101,
// 17 = 1100, 18 = 1101, 3 = 1110 0000 0000 000.
// Main: 'a'..'d' (97..100) 3 bits, 256 2 bits, 271..274 4 bits: 256 = 00, a = 010, b = 011,
// c = 100, d = 101, 271 = 1100, 272 = 1101, 273 = 1110, 274 = 1111.
// Distance slots 3..6 at 2 bits: 00, 01, 10, 11.
const char* const kTableA[] = {
    "0 0",                       // LZ block, lengths in full
    "0000 0000 0011",            // code lengths of 0, 1, 2
    "1111 0000",                 // 3: 15 then z = 0 is the length 15
    "0011",                      // 4
    "1111 1001",                 // 5..15: z = 9 gives 11 zeros
    "0010 0100 0100 0010",       // 16, 17, 18, 19
    "01 1010110",                // 19: 86 + 11 = 97 zeros (0..96)
    "1110 0000 0000 000",        // 3: 'a' gets length 3
    "00 000",                    // 16: 3 more of length 3 (98..100)
    "1101 111",                  // 18: 7 + 3 = 10 zeros (101..110)
    "1100 1111111",              // 17: repeats the 0 before it 127 + 11 = 138 times (111..248)
    "00 100",                    // 16: 4 + 3 = 7 more zeros (249..255)
    "100",                       // 2: 256 gets length 2
    "01 0000011",                // 19: 14 zeros (257..270)
    "101",                       // 4: 271
    "00 000",                    // 16: 272..274
    "01 0001101",                // 19: 24 zeros (275..298)
    "1101 000",                  // 18: 3 zeros (distance slots 0..2)
    "100",                       // 2: distance slot 3
    "00 000",                    // 16: slots 4..6
    "01 1010111",                // 19: 98 zeros (slots 7..59, low and repeat tables)
};

// Data under table A (expected text after each step):
const char* const kDataA[] = {
    "010 011 100 101",  // abcd
    "1100 00",          // 271: length 3; slot 3: distance 4 -> abcdabc
    "1101 10 0",        // 272: length 4; slot 5, bit 0: distance 7 -> abcdabcabcd
    "1111 01 1",        // 274: length 6; slot 4, bit 1: distance 6 -> ...bcabcd (overlapping)
    "1110 11 10",       // 273: length 5; slot 6, bits 10: distance 11 -> ...cabcd
};
const char kTextA[] = "abcdabcabcdbcabcdcabcd";

// Table B, sent as differences to table A after a block end.
// Code-length alphabet: 17 at 2 bits; 1, 12, 13, 15, 16, 18 at 3 bits; 19 absent, its zero
// run cut at the alphabet's end. Codes: 17 = 00, 1 = 010, 12 = 011, 13 = 100, 15 = 101,
// 16 = 110, 18 = 111.
// Target: 'x' (120) and 256 at 1 bit (x = 0, 256 = 1), every other length 0, although
// table A had lengths at 97..100, 256, 271..274 and distance slots 3..6.
const char* const kTableB[] = {
    "0 1",                                 // LZ block, differences
    "0000 0011",                           // code lengths of 0, 1
    "1111 1000",                           // 2..11: 10 zeros
    "0011 0011 0000 0011 0011 0010 0011",  // 12, 13, 14 (0), 15, 16, 17, 18
    "1111 1111",                           // 19: 17 zeros from 19, cut at the end
    "111 111",                             // 18: 10 zeros (0..9)
    "00 1001100",                          // 17: the 0 before repeated 76 + 11 = 87 times (..96)
    "100",                                 // 13 at 97: (13 + 3) mod 16 = 0
    "111 000",                             // 18 at 98..100: zeros put directly, not added
    "00 0001000",                          // 17: 19 zeros (101..119)
    "010",                                 // 1 at 120: length 1
    "111 111",                             // 18: 121..130
    "00 1110010",                          // 17: 114 + 11 = 125 zeros (131..255)
    "101",                                 // 15 at 256: (15 + 2) mod 16 = 1
    "111 111 111 001",                     // 18, 18: 10 + 4 zeros (257..270)
    "011",                                 // 12 at 271: (12 + 4) mod 16 = 0
    "110 000",                             // 16: repeats the new 0 at 272..274 (old ones were 4)
    "00 1110110",                          // 17: 118 + 11 = 129 zeros (275..403)
};

std::vector<uint8_t> Assemble(const std::vector<std::vector<const char*>>& pieces) {
  BitText bits;
  for (const auto& piece : pieces) {
    for (const char* p : piece) {
      if (std::strcmp(p, "|") == 0)
        bits.Align();
      else
        bits << p;
    }
  }
  return bits.Bytes();
}

std::vector<const char*> Of(const char* const* begin, size_t n) { return std::vector<const char*>(begin, begin + n); }

#define PIECE(array) Of(array, sizeof(array) / sizeof(array[0]))

TEST(LzHandTables, FullLengthsWithEveryRunCodeAndTheLength15Escape) {
  std::vector<uint8_t> packed = Assemble({PIECE(kTableA), PIECE(kDataA), {"00", "0 0"}});
  MemoryCodec codec;
  EXPECT_EQ(Text(codec.Decode(packed, 1000)), kTextA);
  EXPECT_TRUE(codec.decoder.tablesRead);  // the end bits asked for no new tables
  EXPECT_EQ(codec.decoder.previousLengths[97], 3);
  EXPECT_EQ(codec.decoder.previousLengths[256], 2);
  EXPECT_EQ(codec.decoder.previousLengths[274], 4);
  EXPECT_EQ(codec.decoder.previousLengths[305], 2);
  EXPECT_EQ(codec.decoder.previousLengths[306], 0);
}

TEST(LzHandTables, DifferenceFormAddsModulo16ButRunsPutTheirLengthsDirectly) {
  // Block end with the new-tables bit; the next header starts at the next byte boundary.
  std::vector<uint8_t> packed =
      Assemble({PIECE(kTableA), PIECE(kDataA), {"00 1", "|"}, PIECE(kTableB), {"0 0 0", "1 0 0"}});
  MemoryCodec codec;
  EXPECT_EQ(Text(codec.Decode(packed, 1000)), std::string(kTextA) + "xxx");
  for (uint32_t i = 0; i < kCodeLengthCount; i++) {
    const uint8_t want = (i == 120 || i == 256) ? 1 : 0;
    EXPECT_EQ(codec.decoder.previousLengths[i], want) << i;
  }
}

TEST(LzHandTables, HeaderFlagChoosesFullLengthsOverDifferences) {
  // Table B's bits sent with the full-lengths flag: nothing is added to table A's lengths, so
  // 97 gets 13, 256 gets 15, 271 gets 12, and the repeats after 271 copy that 12 up to the
  // last length (only the kept lengths are checked).
  std::vector<const char*> tableB = PIECE(kTableB);
  tableB[0] = "0 0";
  std::vector<uint8_t> packed = Assemble({PIECE(kTableA), PIECE(kDataA), {"00 1", "|"}, tableB});
  MemoryCodec codec;
  codec.Decode(packed, 1000);
  EXPECT_EQ(codec.decoder.previousLengths[97], 13);
  EXPECT_EQ(codec.decoder.previousLengths[98], 0);
  EXPECT_EQ(codec.decoder.previousLengths[120], 1);
  EXPECT_EQ(codec.decoder.previousLengths[256], 15);
  EXPECT_EQ(codec.decoder.previousLengths[271], 12);
  EXPECT_EQ(codec.decoder.previousLengths[272], 12);
  EXPECT_EQ(codec.decoder.previousLengths[302], 12);
  EXPECT_EQ(codec.decoder.previousLengths[403], 12);
}

// Low distance state: a new LZ table clears both the previous low bits and the repeat count.
TEST(LzHandSymbols, NewTablesClearTheLowBitsAndTheirRepeatCount) {
  std::string want;
  auto copy = [&want](uint32_t length, uint32_t distance) {
    for (uint32_t i = 0; i < length; i++) want += want[want.size() - distance];
  };
  LzAssembler a;
  a.Tables(FullPlan().all);
  for (int i = 0; i < 100; i++) {
    a.Literal(uint8_t(i * 37 + 11));
    want += char(uint8_t(i * 37 + 11));
  }
  a.Main(271);    // length 3
  a.Distance(10); // base 32, 4 bits: all of them low bits
  a.Low(5);       // 32 + 1 + 5
  copy(3, 38);
  a.Main(271);
  a.Distance(10);
  a.Low(16);  // 15 repeats to come; this one adds the previous 5 as well
  copy(3, 38);
  a.Main(272);     // length 4
  a.Distance(11);  // base 48: 48 + 1 + 5, no low symbol
  copy(4, 54);
  a.EndBlock();
  a.Tables(FullPlan().all);
  // The repeat count is 0 again, so a low symbol follows; the previous low bits are 0.
  a.Main(271);
  a.Distance(10);
  a.Low(16);  // 32 + 1 + 0
  copy(3, 33);
  a.Main(271);
  a.Distance(12);  // base 64, 5 bits: one high bit, then the repeated low bits 0
  a.Bits(1, 1);    // 64 + 1 + 16 + 0
  copy(3, 81);
  a.EndBlock();
  a.Tables(FullPlan().all);
  a.Main(271);
  a.Distance(10);
  a.Low(7);  // 32 + 1 + 7
  copy(3, 40);
  a.EndFile(false);
  MemoryCodec codec;
  EXPECT_EQ(Text(codec.Decode(a.Finish(), 1000)), want);
  EXPECT_EQ(codec.decoder.previousLowBits, 7u);
  EXPECT_EQ(codec.decoder.lowBitsRepeatCount, 0);
  EXPECT_EQ(codec.decoder.oldDistances[0], 40u);
  EXPECT_EQ(codec.decoder.oldDistances[1], 81u);
  EXPECT_EQ(codec.decoder.oldDistances[2], 33u);
  EXPECT_EQ(codec.decoder.oldDistances[3], 54u);
}

// A file that is not solid starts with old distances, last distance and last length at 0,
// but with the window as the previous file left it and the window position at 0.
TEST(LzHandSymbols, FullResetClearsMatchStateButNotTheWindow) {
  LzAssembler a;
  a.Tables(FullPlan().all);
  a.Literals("hello");
  a.NewMatch(3, 2);  // hellolol
  a.EndFile(false);
  LzAssembler b;
  b.Tables(FullPlan().all);
  b.Main(258);          // last length 0: nothing
  b.RepeatOld(0, 2);    // old distance 0: window[0..1] stay "he" and are passed on
  b.Main(258);          // last match again: length 2, distance 0 at position 2: "ll"
  b.Literal('Z');
  b.EndFile(false);
  MemoryCodec codec;
  EXPECT_EQ(Text(codec.Decode(a.Finish(), 100)), "hellolol");
  EXPECT_EQ(Text(codec.Decode(b.Finish(), 100)), "hellZ");
  EXPECT_EQ(codec.decoder.lastLength, 2u);
  EXPECT_EQ(codec.decoder.lastDistance, 0u);
  EXPECT_EQ(codec.decoder.windowPosition, 5u);
}

// Window copies are cyclic: a distance above the window size (a PPM long match reaches
// 0xFFFFFF + 2) copies from (position - distance) mod 4 MB, byte by byte.
// The one-piece copy of a source behind the window's start must not take such a distance for
// one clear of the destination (it overlapped and, with memcpy, copied wrong bytes).
TEST(LzHandCopyMatch, DistancesAboveTheWindowSizeWrap) {
  PackedDataStream stream;
  LzDecoder decoder(&stream);
  decoder.SetWindow(nullptr);
  std::vector<uint8_t> reference(kWindowSize);
  for (uint32_t i = 0; i < kWindowSize; i++) reference[i] = uint8_t(i * 7 + (i >> 9));
  std::memcpy(decoder.window, reference.data(), kWindowSize);
  struct Case {
    uint32_t position, length, distance;
  };
  const Case cases[] = {
      {100, 50, 0x400001},        // effectively distance 1
      {100, 287, 0x400000 + 37},  // 37, overlapping
      {5, 40, 0x1000001},         // 1 (24-bit value 0xFFFFFF + 2)
      {1000, 32, 0x800000 + 300}, // 300, clear of the destination
      {0x3FFF00, 287, 0x400002},  // 2, across the window's end
      {0, 10, 0x400003},          // 3, source at the window's end
  };
  for (const Case& c : cases) {
    decoder.windowPosition = c.position;
    decoder.CopyMatch(c.length, c.distance);
    uint32_t q = c.position;
    for (uint32_t i = 0; i < c.length; i++) {
      reference[q] = reference[(q - c.distance) & kWindowMask];
      q = (q + 1) & kWindowMask;
    }
    EXPECT_EQ(decoder.windowPosition & kWindowMask, q) << c.position << " " << c.distance;
    ASSERT_EQ(std::memcmp(decoder.window, reference.data(), kWindowSize), 0)
        << c.position << " " << c.length << " " << c.distance;
  }
}

// PPM blocks: escape sequences are plain bytes to the PPM coder.
struct PpmFile {
  PpmEncoder enc;
  std::vector<uint8_t> out;
  void Bytes(std::initializer_list<int> bytes) {
    for (int b : bytes) enc.EncodeByte(uint8_t(b));
  }
  std::vector<uint8_t> End() {
    enc.EndBlock();
    return out;
  }
};

TEST(LzHandPpm, LongMatchDistanceIsTakenModuloTheWindow) {
  // Code 4 with the 24-bit value 0x3FFFFF: distance 0x400001, i.e. the previous byte; with
  // 0xFFFFFF: 0x1000001, the previous byte again. Length values 0 and 3: 32 and 35 bytes.
  PpmFile p;
  p.enc.StartNewModel(p.out, 4, 1, -1);
  p.Bytes({'x', 'y', 'z', 2, 4, 0x3F, 0xFF, 0xFF, 0, 'w', 2, 4, 0xFF, 0xFF, 0xFF, 3, 2, 2});
  std::string want = "xyz" + std::string(32, 'z') + "w" + std::string(35, 'w');
  MemoryCodec codec;
  EXPECT_EQ(Text(codec.Decode(p.End(), want.size())), want);
}

TEST(LzHandPpm, FullResetRestoresEscapeByte2) {
  PpmFile first;
  first.enc.StartNewModel(first.out, 4, 1, 7);
  first.Bytes({'a', 2, 7, 1, 7, 2});  // 2 is a literal; escape 7 with code 1 is a 7; end
  PpmFile second;
  second.enc.StartNewModel(second.out, 4, 1, -1);  // no escape byte in the header
  second.Bytes({'a', 7, 'b', 2, 1, 2, 2});  // 7 is a literal now; 2, 1 is a 2; end
  MemoryCodec codec;
  EXPECT_EQ(Text(codec.Decode(first.End(), 100)), "a\x02\x07");
  EXPECT_EQ(codec.decoder.escapeByte, 7);
  EXPECT_EQ(Text(codec.Decode(second.End(), 100)), "a\x07" "b\x02");
  EXPECT_EQ(codec.decoder.escapeByte, 2);
}

TEST(LzHandPpm, LzBlockEndSwitchesToPpmAndTheNextSolidFileReadsAHeader) {
  // 256 with the new-tables bit, then a PPM header at the next byte boundary. The PPM block
  // leaves tables read false, so the next solid file starts with a block header although the
  // first LZ table was complete.
  LzAssembler a;
  a.Tables(FullPlan().all);
  a.Literals("lz, ");
  a.EndBlock();
  std::vector<uint8_t> packed = a.Finish();
  PpmFile p;
  p.enc.StartNewModel(p.out, 5, 1, -1);
  p.Bytes({'p', 'p', 'm', 2, 2});
  std::vector<uint8_t> ppm = p.End();
  packed.insert(packed.end(), ppm.begin(), ppm.end());
  LzAssembler b;
  b.Tables(FullPlan().all);
  b.Literals("next");
  b.EndFile(false);
  MemoryCodec codec;
  EXPECT_EQ(Text(codec.Decode(packed, 100)), "lz, ppm");
  EXPECT_EQ(codec.decoder.blockKind, 1);
  EXPECT_FALSE(codec.decoder.tablesRead);
  EXPECT_EQ(Text(codec.Decode(b.Finish(), 100, true)), "next");
  EXPECT_EQ(codec.decoder.blockKind, 0);
}

// XOR 0x55 over the block, in place.
std::vector<uint8_t> XorProgram() {
  FilterAssembler a;
  int loop = a.NewLabel(), done = a.NewLabel();
  a.Emit(OpMov, Reg(0), Imm(0));
  a.Bind(loop);
  a.Emit(OpCmp, Reg(0), Reg(4));
  a.Jump(OpJae, done);
  a.EmitByte(OpXor, MemReg(0), Imm(0x55));
  a.Emit(OpInc, Reg(0));
  a.Jump(OpJmp, loop);
  a.Bind(done);
  a.Emit(OpRet);
  return a.Finish();
}

// Plain stretches are cut at the destination size; filter output goes on whole.
TEST(LzHandFlush, FilterOutputIsNotCutAtTheDestinationSize) {
  std::vector<uint8_t> code = XorProgram();
  ASSERT_LT(code.size(), 256u);
  // Body: slot number 1 ("00 0001"), S = 0 ("00 0000"), block length 20 ("01" + 8 bits),
  // code size (8-bit form), the code.
  std::vector<bool> bits;
  auto put = [&bits](uint32_t v, int n) {
    for (int i = n - 1; i >= 0; i--) bits.push_back((v >> i) & 1);
  };
  put(0, 2), put(1, 4), put(0, 2), put(0, 4), put(1, 2), put(20, 8), put(1, 2), put(uint32_t(code.size()), 8);
  for (uint8_t c : code) put(c, 8);
  while (bits.size() % 8) bits.push_back(false);
  std::vector<uint8_t> body(bits.size() / 8, 0);
  for (size_t i = 0; i < bits.size(); i++)
    if (bits[i]) body[i / 8] |= uint8_t(0x80 >> (i % 8));
  ASSERT_GE(body.size(), 7u);
  ASSERT_LE(body.size(), 262u);

  LzAssembler a;
  a.Tables(FullPlan().all);
  std::string want;
  for (int i = 0; i < 80; i++) {
    if (i == 50) {
      a.Main(257);
      a.Bits(0x80 | 0x20 | 6, 8);  // slot number, block length; body length in the next byte
      a.Bits(uint32_t(body.size() - 7), 8);
      for (uint8_t b : body) a.Bits(b, 8);
    }
    a.Literal(uint8_t('A' + i % 26));
    want += char('A' + i % 26);
  }
  a.EndFile(false);
  // Destination size 55: the plain 50 bytes before the block pass, the filter's 20 bytes go
  // on whole, the 10 plain bytes after it are dropped; all 80 count as written.
  for (int i = 50; i < 70; i++) want[size_t(i)] = char(want[size_t(i)] ^ 0x55);
  want.resize(70);
  MemoryCodec codec;
  EXPECT_EQ(Text(codec.Decode(a.Finish(), 55)), want);
  EXPECT_EQ(codec.decoder.writtenSize, 80u);
}

// A literal decoder of LZ symbols, one step after the other, with no refill tricks: the
// decoder's word-wide bit cursor and block copies must give the same bytes and stop at the
// same place on arbitrary input. The main table leaves out 256 and 257, so random bits give
// literals and every kind of match until the input runs out.
struct PlainTable {
  uint32_t count = 0, limit[16] = {}, first[16] = {};
  std::vector<uint32_t> symbols;
  explicit PlainTable(const uint8_t* lengths, uint32_t n) : count(n), symbols(n, 0) {
    uint32_t per[16] = {};
    for (uint32_t i = 0; i < n; i++) per[lengths[i] & 15]++;
    per[0] = 0;
    uint32_t v = 0;
    for (int l = 1; l < 16; l++) {
      v = 2 * (v + per[l]);
      limit[l] = std::min(v << (15 - l), 0xFFFFu);
      first[l] = first[l - 1] + per[l - 1];
    }
    uint32_t next[16];
    for (int l = 0; l < 16; l++) next[l] = first[l];
    for (uint32_t i = 0; i < n; i++)
      if (lengths[i] & 15) symbols[next[lengths[i] & 15]++] = i;
  }
};

struct PlainLz {
  std::vector<uint8_t> in;
  size_t bit = 0;
  uint32_t Peek() const {
    size_t b = bit / 8;
    uint32_t v = uint32_t(in[b]) << 16 | uint32_t(in[b + 1]) << 8 | in[b + 2];
    return (v >> (8 - bit % 8)) & 0xFFFF;
  }
  uint32_t Read(uint32_t n) {
    uint32_t v = Peek() >> (16 - n);
    bit += n;
    return v;
  }
  uint32_t Decode(const PlainTable& t) {
    uint32_t b = Peek() & 0xFFFE;
    uint32_t l = 15;
    for (uint32_t k = 1; k <= 14; k++)
      if (b < t.limit[k]) {
        l = k;
        break;
      }
    bit += l;
    uint32_t n = t.first[l] + ((b - t.limit[l - 1]) >> (16 - l));
    return t.symbols[n < t.count ? n : 0];
  }
};

// Random input after the tables of plan, decoded by the plain decoder and by the decoder
// under test: same bytes, same stopping place, same match state. size: packed bytes. The
// last symbols may read past the data; the plain decoder sees zeros there, as does the
// decoder while its input buffer has never been compacted (up to 16384 bytes). For longer
// inputs the buffer behind the data holds earlier bytes, so only the output of the symbols
// that end inside the data is compared.
void CompareWithPlainDecoder(const lztest::LengthPlan& plan, std::mt19937& rng, size_t size, int bias,
                             const std::string& what) {
  const PlainTable mainT(plan.all.data(), 299), distT(plan.all.data() + 299, 60),
      lowT(plan.all.data() + 359, 17), repT(plan.all.data() + 376, 28);
  lztest::DistanceSlots slots;
  LzAssembler a;
  a.Tables(plan.all);
  const size_t start = a.w.BitCount();
  std::vector<uint8_t> packed = a.Finish();
  while (packed.size() < size) {
    uint8_t b = uint8_t(rng());
    if (bias == 1) b &= uint8_t(rng());
    if (bias == 2) b |= uint8_t(rng());
    packed.push_back(b);
  }

  PlainLz p;
  p.in = packed;
  p.in.resize(packed.size() + 64, 0);
  p.bit = start;
  std::vector<uint8_t> window(kWindowSize, 0);
  std::vector<uint8_t> want;
  uint32_t old[4] = {}, lastDist = 0, lastLen = 0, lowBits = 0;
  int lowRepeat = 0;
  auto copy = [&](uint32_t length, uint32_t distance) {
    for (uint32_t i = 0; i < length; i++) {
      uint32_t wp = uint32_t(want.size()) & kWindowMask;
      uint8_t c = window[(wp - distance) & kWindowMask];
      window[wp] = c;
      want.push_back(c);
    }
  };
  auto push = [&](uint32_t d) {
    old[3] = old[2], old[2] = old[1], old[1] = old[0], old[0] = d;
  };
  size_t inside = 0;  // output of the symbols that ended inside the data
  while (p.bit / 8 <= packed.size()) {  // a refill past the read top ends the file
    if (p.bit <= packed.size() * 8) inside = want.size();
    uint32_t s = p.Decode(mainT);
    ASSERT_NE(s, 256u);
    ASSERT_NE(s, 257u);
    if (s < 256) {
      window[want.size() & kWindowMask] = uint8_t(s);
      want.push_back(uint8_t(s));
    } else if (s >= 271) {
      uint32_t slot = s - 271;
      uint32_t length = lztest::kLengthBase[slot] + 3;
      if (lztest::kLengthBits[slot]) length += p.Read(lztest::kLengthBits[slot]);
      uint32_t d = p.Decode(distT);
      uint32_t distance = slots.base[d] + 1, b = slots.bits[d];
      if (b > 0 && d > 9) {
        if (b > 4) distance += p.Read(b - 4) << 4;
        if (lowRepeat > 0) {
          lowRepeat--;
          distance += lowBits;
        } else {
          uint32_t t = p.Decode(lowT);
          if (t == 16) {
            lowRepeat = 15;
            distance += lowBits;
          } else {
            distance += t;
            lowBits = t;
          }
        }
      } else if (b > 0) {
        distance += p.Read(b);
      }
      if (distance >= 0x2000) length++;
      if (distance >= 0x40000) length++;
      push(distance);
      lastDist = distance, lastLen = length;
      copy(length, distance);
    } else if (s == 258) {
      if (lastLen) copy(lastLen, lastDist);
    } else if (s <= 262) {
      uint32_t n = s - 259, distance = old[n];
      for (uint32_t i = n; i > 0; i--) old[i] = old[i - 1];
      old[0] = distance;
      uint32_t r = p.Decode(repT);
      uint32_t length = lztest::kLengthBase[r] + 2;
      if (lztest::kLengthBits[r]) length += p.Read(lztest::kLengthBits[r]);
      lastDist = distance, lastLen = length;
      copy(length, distance);
    } else {
      uint32_t n = s - 263;
      uint32_t distance = lztest::kShortBase[n] + 1 + p.Read(lztest::kShortBits[n]);
      push(distance);
      lastDist = distance, lastLen = 2;
      copy(2, distance);
    }
  }
  MemoryCodec codec;
  std::vector<uint8_t> got = codec.Decode(packed, uint64_t(1) << 26, false, 29, uint32_t(want.size()) + 1);
  if (p.bit <= packed.size() * 8) inside = want.size();
  if (packed.size() > 16384) {
    ASSERT_GE(got.size(), inside) << what;
    ASSERT_TRUE(std::equal(want.begin(), want.begin() + long(inside), got.begin())) << what;
    return;
  }
  ASSERT_EQ(got.size(), want.size()) << what;
  ASSERT_TRUE(got == want) << what;
  for (int i = 0; i < 4; i++) EXPECT_EQ(codec.decoder.oldDistances[i], old[i]) << what;
  EXPECT_EQ(codec.decoder.lastDistance, lastDist) << what;
  EXPECT_EQ(codec.decoder.lastLength, lastLen) << what;
  EXPECT_EQ(codec.decoder.previousLowBits, lowBits) << what;
  EXPECT_EQ(codec.decoder.lowBitsRepeatCount, lowRepeat) << what;
}

TEST(LzHandSymbols, WordCursorAndBlockCopiesMatchAPlainStepByStepDecoder) {
  lztest::LengthPlan plan;
  plan.MainRange(0, 214, 8).MainRange(215, 255, 9).MainRange(258, 298, 9);
  plan.DistanceRange(0, 3, 5).DistanceRange(4, 59, 6);
  for (uint32_t s = 0; s < 17; s++) plan.all[359 + s] = s < 15 ? 4 : 5;
  for (uint32_t s = 0; s < 28; s++) plan.all[376 + s] = s < 4 ? 4 : 5;
  std::mt19937 rng(1234);
  for (int round = 0; round < 40; round++) {
    // Some rounds favour long runs of zero or one bits.
    CompareWithPlainDecoder(plan, rng, 200 + rng() % 6000, round % 4, "round " + std::to_string(round));
  }
}

// Codes longer than the fast loop's look-ups in every table (main 10 bits, distance 9, low
// distance and repeat length 8), next to short ones, with the symbols shuffled over the
// lengths: the fast loop's fallbacks must take the fields behind a long code as its entries
// take them behind a short one.
TEST(LzHandSymbols, LongCodesInEveryTableMatchAPlainStepByStepDecoder) {
  // Code lengths by count, shortest first, for each table.
  struct Share {
    uint32_t count;
    uint8_t length;
  };
  const std::vector<Share> mainShares = {{2, 2}, {4, 4}, {8, 6}, {16, 8}, {32, 10}, {64, 12}, {96, 13}, {75, 15}};
  const std::vector<Share> distanceShares = {{2, 2}, {4, 4}, {8, 6}, {16, 9}, {30, 11}};
  const std::vector<Share> lowShares = {{2, 2}, {4, 4}, {4, 6}, {7, 10}};
  const std::vector<Share> repeatShares = {{2, 2}, {4, 4}, {8, 6}, {14, 10}};
  std::mt19937 rng(99);
  auto assign = [&](lztest::LengthPlan& plan, std::vector<uint32_t> symbols, uint32_t offset,
                    const std::vector<Share>& shares) {
    std::shuffle(symbols.begin(), symbols.end(), rng);
    size_t k = 0;
    for (const Share& share : shares)
      for (uint32_t i = 0; i < share.count; i++) plan.all[offset + symbols.at(k++)] = share.length;
    ASSERT_EQ(k, symbols.size());
  };
  auto range = [](uint32_t n) {
    std::vector<uint32_t> v(n);
    for (uint32_t i = 0; i < n; i++) v[i] = i;
    return v;
  };
  // The main symbols without the block end and the filter.
  std::vector<uint32_t> mainSymbols;
  for (uint32_t s = 0; s < 299; s++)
    if (s != 256 && s != 257) mainSymbols.push_back(s);
  for (int round = 0; round < 24; round++) {
    lztest::LengthPlan plan;
    assign(plan, mainSymbols, 0, mainShares);
    assign(plan, range(60), 299, distanceShares);
    assign(plan, range(17), 359, lowShares);
    assign(plan, range(28), 376, repeatShares);
    CompareWithPlainDecoder(plan, rng, 2000 + rng() % 12000, round % 3, "round " + std::to_string(round));
  }
}

// Literals only, more than a window of them: the decoder must stop for the flush in time
// while it writes one literal after another, or it overwrites the window's first bytes
// before they are written out. The same with a few short matches among the literals.
TEST(LzHandSymbols, WindowOfLiteralsIsFlushedBeforeItIsOverwritten) {
  std::mt19937 rng(7);
  lztest::LengthPlan literals;
  literals.MainRange(0, 255, 8);
  CompareWithPlainDecoder(literals, rng, 0x400000 + 50000, 0, "literals");
  lztest::LengthPlan mixed;
  mixed.MainRange(0, 255, 9).MainRange(263, 270, 6).MainRange(271, 286, 6).MainRange(287, 298, 7);
  mixed.DistanceRange(0, 59, 6).LowAll(5).RepeatAll(5);
  CompareWithPlainDecoder(mixed, rng, 0x300000, 0, "mixed");
}

// Lengths for the symbols of one table from a random split tree of at most 15 levels (so
// codes far longer than the quick tables), over a random subset; some sets are left
// incomplete. Symbols in skip keep length 0.
void RandomLengths(std::mt19937& rng, uint8_t* lengths, uint32_t count, std::vector<uint32_t> skip) {
  std::vector<uint32_t> symbols;
  for (uint32_t s = 0; s < count; s++)
    if (std::find(skip.begin(), skip.end(), s) == skip.end()) symbols.push_back(s);
  std::shuffle(symbols.begin(), symbols.end(), rng);
  const size_t used = 1 + rng() % symbols.size();
  std::vector<uint8_t> depth = {0};
  for (int tries = 0; depth.size() < used && tries < 100000; tries++) {
    size_t i = rng() % depth.size();
    if (depth[i] >= 15) continue;
    depth[i]++;
    depth.push_back(depth[i]);
  }
  if (depth.size() == 1) depth[0] = uint8_t(1 + rng() % 15);
  if (rng() % 4 == 0 && depth.size() > 1) depth.resize(1 + rng() % (depth.size() - 1));
  for (uint32_t s = 0; s < count; s++) lengths[s] = 0;
  for (size_t i = 0; i < depth.size(); i++) lengths[symbols[i]] = depth[i];
}

// The same comparison with random code lengths up to 15 bits in every table, so that all
// four tables also decode codes longer than their quick tables, and with long inputs whose
// output passes the window's end and the flush point.
TEST(LzHandSymbols, RandomTablesWithLongCodesMatchThePlainDecoder) {
  std::mt19937 rng(99);
  for (int round = 0; round < 24; round++) {
    lztest::LengthPlan plan;
    RandomLengths(rng, plan.all.data(), 299, {256, 257});
    RandomLengths(rng, plan.all.data() + 299, 60, {});
    RandomLengths(rng, plan.all.data() + 359, 17, {});
    RandomLengths(rng, plan.all.data() + 376, 28, {});
    if (round % 6 == 5) {
      // Mostly long matches at short distances: megabytes of output.
      for (uint32_t s = 0; s < 299; s++) plan.all[s] = s < 256 ? 12 : 0;
      plan.all[258] = 2;
      plan.all[298] = 2;
      plan.all[259] = 2;
      plan.all[297] = 3;
      for (uint32_t s = 0; s < 60; s++) plan.all[299 + s] = s < 2 ? 1 : 0;
    }
    const size_t size = round % 6 == 5 ? 40000 : 100 + rng() % 20000;
    CompareWithPlainDecoder(plan, rng, size, round % 3, "round " + std::to_string(round));
  }
}

}  // namespace
