#include "unpack/lz_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "platform/heap.h"
#include "tests/unpack/lz_test_support.h"

using namespace lztest;

namespace {

std::vector<uint8_t> FromBitString(const std::string& bits) {
  BitWriter w;
  for (char c : bits)
    if (c == '0' || c == '1') w.PutBits(c == '1', 1);
  return w.Bytes();
}

// Worked by hand from the format rules: code-length alphabet {1: '0', 19: '1'}, main table
// {'a': '0', 256: '1'}, data "aaa" and the end of the file.
const char kHandBuiltAaa[] =
    "0 0"                      // LZ block, lengths sent in full
    "0000 0001 1111 1111 0001" // code-length lengths: 0, 1, then 17 zeros (15, z = 15), 1
    "1 1010110"                // 19: 86 + 11 = 97 zeros (symbols 0..96)
    "0"                        // 1: length 1 for 'a' (97)
    "1 1111111"                // 19: 138 zeros (98..235)
    "1 0001001"                // 19: 20 zeros (236..255)
    "0"                        // 1: length 1 for 256
    "1 1111111"                // 19: 138 zeros (257..394)
    "1 0000000"                // 19: 11 zeros, cut at 404
    "0 0 0"                    // 'a' 'a' 'a'
    "1 0 0";                   // 256, end of file, no new tables for the next file

TEST(LzDecoderHandBuilt, DecodesTheWorkedExample) {
  MemoryCodec codec;
  EXPECT_EQ(Text(codec.Decode(FromBitString(kHandBuiltAaa), 3)), "aaa");
  EXPECT_TRUE(codec.decoder.tablesRead);
  EXPECT_EQ(codec.decoder.writtenSize, 3u);
}

// A repeat run of 138 that starts 8 lengths before the end is cut there; the lengths before
// it and the tables stay as sent. Code-length alphabet {19: '0', 1: '10', 17: '11'}.
TEST(LzDecoderHandBuilt, RepeatRunIsCutAtTheLastLength) {
  const char bits[] =
      "0 0"
      "0000 0010 1111 1101 0010 0000 0001"  // 0, 2 at 1, 15 zeros (15, z = 13), 2 at 17, 0, 1 at 19
      "0 1010110"                           // 19: 97 zeros (0..96)
      "10"                                  // 1: 'a' (97)
      "0 1111111"                           // 19: 138 zeros (98..235)
      "0 0001001"                           // 19: 20 zeros (236..255)
      "10"                                  // 1: 256
      "0 1111111"                           // 19: 138 zeros (257..394)
      "10"                                  // 1 at 395
      "11 1111111"                          // 17: repeat 138 times, cut after 403
      "0 0 0"                               // 'a' 'a' 'a'
      "1 0 0";                              // 256, end of file
  MemoryCodec codec;
  EXPECT_EQ(Text(codec.Decode(FromBitString(bits), 3)), "aaa");
  EXPECT_TRUE(codec.decoder.tablesRead);
  for (uint32_t i = 0; i < kCodeLengthCount; i++) {
    const uint8_t want = i == 97 || i == 256 || i >= 395 ? 1 : 0;
    ASSERT_EQ(codec.decoder.previousLengths[i], want) << i;
  }
}

TEST(LzDecoderHandBuilt, OtherVersionsWriteNothing) {
  for (int version : {0, 20, 26, 28, 30, 35, 37}) {
    MemoryCodec codec;
    EXPECT_TRUE(codec.Decode(FromBitString(kHandBuiltAaa), 3, false, version).empty()) << version;
    EXPECT_EQ(codec.stream.packedBytesRead, 0u) << version;
  }
  MemoryCodec codec;
  EXPECT_EQ(Text(codec.Decode(FromBitString(kHandBuiltAaa), 3, false, 36)), "aaa");
}

TEST(LzDecoderHandBuilt, RepeatAtTheFirstCodeLengthIsDamage) {
  // Code-length alphabet {16: '0', 1: '1'}; the first of the 404 lengths is a repeat.
  const char bits[] =
      "0 0"
      "0000 0001 1111 1101 0001 1111 0001"  // 0, 1, 14 zeros (15, 12), 1 at 16, 3 zeros (15, 1)
      "0 000"                               // 16: repeat the previous length 3 times
      "1 1 1 1 1 1 1 1";
  MemoryCodec codec;
  std::vector<uint8_t> out = codec.Decode(FromBitString(bits), 100);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(codec.decoder.writtenSize, 0u);
  EXPECT_FALSE(codec.decoder.tablesRead);
}

TEST(LzDecoder, LiteralsAndNewMatchesOverEverySlot) {
  LzAssembler a;
  a.Tables(FullPlan().all);
  std::string expected;
  // Seed some text, then matches of many lengths at distances that reach back into it.
  for (int i = 0; i < 300; i++) {
    char c = char('a' + (i * 7 + i / 13) % 26);
    a.Literal(uint8_t(c));
    expected += c;
  }
  struct Case {
    uint32_t length, distance;
  };
  const Case cases[] = {{3, 1},   {4, 2},    {5, 3},    {10, 4},   {11, 5},   {12, 6},   {13, 7},
                        {20, 8},  {30, 9},   {40, 12},  {60, 16},  {100, 17}, {200, 25}, {257, 33},
                        {258, 64}, {3, 100}, {7, 257},  {9, 299},  {6, 5}, {34, 290}};
  for (const Case& c : cases) {
    a.NewMatch(c.length, c.distance);
    for (uint32_t i = 0; i < c.length; i++) expected += expected[expected.size() - c.distance];
  }
  a.EndFile(false);
  MemoryCodec codec;
  EXPECT_EQ(Difference(Text(codec.Decode(a.Finish(), expected.size())), expected), "");
  EXPECT_EQ(codec.decoder.oldDistances[0], 290u);
  EXPECT_EQ(codec.decoder.oldDistances[1], 5u);
  EXPECT_EQ(codec.decoder.lastLength, 34u);
}

// Builds len bytes of data, matches at distances that cross the length-bonus borders, and
// compares with the expected bytes.
TEST(LzDecoder, DistanceBonusesAndLongDistances) {
  struct Case {
    const char* name;
    uint32_t distance;
    uint32_t length;  // decoded length (bonus included)
  };
  const Case cases[] = {
      {"no bonus below 0x2000", 0x1FFF, 3}, {"bonus 1 at 0x2000", 0x2000, 4}, {"bonus 1 below 0x40000", 0x3FFFF, 259},
      {"bonus 2 at 0x40000", 0x40000, 5},  {"bonus 2 far", 0x3FFFF0, 260},  {"slot 10 high bits", 1000, 50},
      {"slot 59", 4194304 - 7, 9},
  };
  for (const Case& c : cases) {
    LzAssembler a;
    a.Tables(FullPlan().all);
    std::string expected;
    uint32_t seed = 12345;
    // Enough literals to cover the distance (zeros of the cleared window are fine too, but
    // real data shows the copy source).
    uint32_t literals = c.distance < 300000 ? c.distance + 10 : 300000;
    for (uint32_t i = 0; i < literals; i++) {
      seed = seed * 1103515245 + 12345;
      char ch = char(seed >> 24);
      a.Literal(uint8_t(ch));
      expected += ch;
    }
    a.NewMatch(c.length, c.distance);
    for (uint32_t i = 0; i < c.length; i++) {
      size_t at = expected.size();
      expected += at >= c.distance ? expected[at - c.distance] : '\0';
    }
    a.EndFile(false);
    MemoryCodec codec;
    EXPECT_EQ(Difference(Text(codec.Decode(a.Finish(), expected.size())), expected), "") << c.name;
    EXPECT_EQ(codec.decoder.lastLength, c.length) << c.name;
  }
}

TEST(LzDecoder, LowDistanceRepeatSymbolReusesTheLowBitsSixteenTimes) {
  LzAssembler a;
  a.Tables(FullPlan().all);
  std::string expected;
  for (int i = 0; i < 5000; i++) {
    char c = char((i * 31) ^ (i >> 3));
    a.Literal(uint8_t(c));
    expected += c;
  }
  auto copy = [&](uint32_t length, uint32_t distance) {
    for (uint32_t i = 0; i < length; i++) expected += expected[expected.size() - distance];
  };
  // Low bits 5, then the repeat symbol: 16 more slot>=10 distances use low bits 5 without a
  // low symbol; a short-slot distance in between uses no low bits at all.
  a.NewMatch(4, 0x106);  // slot 16, extra 261 - 256: low bits 5
  copy(4, 0x106);
  a.Main(271 + 1);  // length 4
  a.Distance(20);   // slot 20: base 1024 (bits 9), distance 1025 + extra
  a.Bits(3, 5);     // high bits: 3 << 4 = 48
  a.Low(16);        // repeat: this distance uses low bits 5 too
  copy(4, 1025 + 48 + 5);
  for (int i = 0; i < 15; i++) {
    a.Main(271 + 1);
    a.Distance(20);
    a.Bits(uint32_t(i), 5);
    copy(4, 1025 + uint32_t(i) * 16 + 5);
    if (i == 7) {
      a.NewMatch(3, 7);  // slot below 10: does not use up a repeat
      copy(3, 7);
    }
  }
  // The 16th reuse is over: a low symbol is read again.
  a.Main(271 + 1);
  a.Distance(20);
  a.Bits(1, 5);
  a.Low(9);
  copy(4, 1025 + 16 + 9);
  a.EndFile(false);
  MemoryCodec codec;
  EXPECT_EQ(Difference(Text(codec.Decode(a.Finish(), expected.size())), expected), "");
  EXPECT_EQ(codec.decoder.previousLowBits, 9u);
}

TEST(LzDecoder, RepeatedAndShortDistances) {
  LzAssembler a;
  a.Tables(FullPlan().all);
  std::string expected;
  for (int i = 0; i < 400; i++) {
    char c = char('A' + (i * 11) % 53);
    a.Literal(uint8_t(c));
    expected += c;
  }
  auto copy = [&](uint32_t length, uint32_t distance) {
    for (uint32_t i = 0; i < length; i++) expected += expected[expected.size() - distance];
  };
  a.Main(258);  // no match yet: nothing
  a.NewMatch(5, 10);
  copy(5, 10);
  a.NewMatch(6, 20);
  copy(6, 20);
  a.NewMatch(7, 30);
  copy(7, 30);
  a.NewMatch(8, 40);
  copy(8, 40);  // old distances: 40 30 20 10
  a.RepeatOld(3, 9);  // 10 moves to the front: 10 40 30 20
  copy(9, 10);
  a.RepeatOld(2, 2);  // 30: 30 10 40 20
  copy(2, 30);
  a.Main(258);  // last match again: 2 bytes at 30
  copy(2, 30);
  a.RepeatOld(0, 257);
  copy(257, 30);
  a.Short(1);
  copy(2, 1);  // 1 30 10 40
  a.Short(200);
  copy(2, 200);  // 200 1 30 10
  a.Short(256);
  copy(2, 256);  // 256 200 1 30
  a.Short(9);
  copy(2, 9);  // 9 256 200 1
  a.RepeatOld(3, 3);
  copy(3, 1);  // 1 9 256 200
  a.Main(258);
  copy(3, 1);
  a.EndFile(false);
  MemoryCodec codec;
  EXPECT_EQ(Difference(Text(codec.Decode(a.Finish(), expected.size())), expected), "");
  const uint32_t old[4] = {1, 9, 256, 200};
  for (int i = 0; i < 4; i++) EXPECT_EQ(codec.decoder.oldDistances[i], old[i]) << i;
}

TEST(LzDecoder, RepeatedDistanceGetsNoBonus) {
  LzAssembler a;
  a.Tables(FullPlan().all);
  std::string expected;
  for (int i = 0; i < 0x40010; i++) {
    char c = char(i * 13 + (i >> 9));
    a.Literal(uint8_t(c));
    expected += c;
  }
  auto copy = [&](uint32_t length, uint32_t distance) {
    for (uint32_t i = 0; i < length; i++) expected += expected[expected.size() - distance];
  };
  a.NewMatch(5, 0x40000);  // 3 + bonus 2
  copy(5, 0x40000);
  a.RepeatOld(0, 3);  // exactly 3
  copy(3, 0x40000);
  a.EndFile(false);
  MemoryCodec codec;
  EXPECT_EQ(Difference(Text(codec.Decode(a.Finish(), expected.size())), expected), "");
  EXPECT_EQ(codec.decoder.lastLength, 3u);
}

TEST(LzDecoder, DistanceBeyondDecodedDataReadsZeros) {
  // The window is cleared when allocated: no leftover memory reaches the output.
  LzAssembler a;
  a.Tables(FullPlan().all);
  a.Literals("xy");
  a.NewMatch(200, 100000);
  a.NewMatch(10, 3000000);
  a.EndFile(false);
  std::vector<uint8_t> packed = a.Finish();
#ifdef __GLIBC__
  // Keep large blocks on the heap, where a freed block comes back with its old contents
  // (fresh mappings would be zero anyway and hide a missing clear).
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
  for (int round = 0; round < 2; round++) {
    void* dirty = Allocate(kWindowSize + 4096);
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0xA5, kWindowSize + 4096);
    Free(dirty);
    MemoryCodec codec;
    std::string out = Text(codec.Decode(packed, 212));
    ASSERT_EQ(out.size(), 212u);
    EXPECT_EQ(out.substr(0, 2), "xy");
    EXPECT_EQ(out.substr(2), std::string(210, '\0'));
  }
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
#endif
}

TEST(LzDecoder, NewTablesInTheMiddleAndDifferenceForm) {
  LzAssembler a;
  LengthPlan first = FullPlan();
  a.Tables(first.all);
  a.Literals("first block ");
  a.EndBlock();
  LengthPlan second;
  second.MainRange('a', 'z', 5).Main(' ', 5).Main(256, 5).Main(258, 5);
  a.Tables(second.all, true);
  a.Literals("second block");
  a.Main(258);  // repeats nothing: no match so far
  a.EndBlock();
  LengthPlan third;
  third.MainRange(0, 255, 9).Main(256, 9).Main(271, 9).Distance(3, 1).Distance(4, 1);
  a.Tables(third.all, false);
  a.Literals("!");
  a.NewMatch(3, 4);  // main 271 (length slot 0), distance slot 3
  a.EndFile(false);
  MemoryCodec codec;
  EXPECT_EQ(Text(codec.Decode(a.Finish(), 100)), "first block second block!ock");
}

TEST(LzDecoder, SolidSequenceKeepsTablesWindowAndDistances) {
  LzAssembler a;
  a.Tables(FullPlan().all);
  a.Literals("solid one ");
  a.NewMatch(4, 10);
  a.EndFile(false);  // the next file starts with symbols
  std::vector<uint8_t> first = a.Finish();

  LzAssembler b;
  b.lengths = a.lengths;
  b.codes = a.codes;
  b.RepeatOld(0, 4);  // the first file's distance carries over
  b.NewMatch(3, 14);  // reaches back into the first file's bytes
  b.EndFile(true);    // the next file starts with tables
  std::vector<uint8_t> second = b.Finish();

  LzAssembler c;
  c.Tables(FullPlan().all);
  c.Literals("3");
  c.EndFile(false);
  std::vector<uint8_t> third = c.Finish();

  MemoryCodec codec;
  EXPECT_EQ(Text(codec.Decode(first, 14)), "solid one soli");
  EXPECT_TRUE(codec.decoder.tablesRead);
  EXPECT_EQ(Text(codec.Decode(second, 7, true)), "d ond o");
  EXPECT_FALSE(codec.decoder.tablesRead);
  EXPECT_EQ(Text(codec.Decode(third, 1, true)), "3");

  // Not solid: the same second file has no tables to use and decodes nothing useful.
  MemoryCodec fresh;
  std::vector<uint8_t> out = fresh.Decode(second, 7, false);
  EXPECT_NE(Text(out), "d ond o");
}

TEST(LzDecoder, DestinationSizeCutsTheOutput) {
  LzAssembler a;
  a.Tables(FullPlan().all);
  std::string expected;
  for (int i = 0; i < 1000; i++) {
    a.Literal(uint8_t('a' + i % 26));
    expected += char('a' + i % 26);
  }
  a.EndFile(false);
  std::vector<uint8_t> packed = a.Finish();
  MemoryCodec codec;
  EXPECT_EQ(Text(codec.Decode(packed, 10)), expected.substr(0, 10));
  EXPECT_EQ(codec.decoder.writtenSize, 1000u);  // counted in full
  EXPECT_EQ(codec.stream.unpackedBytesWritten, 10u);
}

TEST(LzDecoder, DestinationCutStopsAfterTheFirstFlushAboveIt) {
  // 5 MB of output from few bits: one literal, then matches of distance 1. The loop flushes
  // when the window fills up; the first flush takes the written size above 100 and stops it.
  LzAssembler a;
  a.Tables(FullPlan().all);
  a.Literal('z');
  for (int i = 0; i < 20000; i++) a.NewMatch(258, 1);
  a.EndFile(false);
  MemoryCodec codec;
  std::vector<uint8_t> out = codec.Decode(a.Finish(), 100);
  EXPECT_EQ(out, std::vector<uint8_t>(100, 'z'));
  EXPECT_GT(codec.decoder.writtenSize, 100u);
  EXPECT_LT(codec.decoder.writtenSize, uint64_t(kWindowSize));
}

TEST(LzDecoder, OutputAcrossTheWindowEndWraps) {
  // More than one window of data: the flush writes the wrapped ranges in order.
  LzAssembler a;
  a.Tables(FullPlan().all);
  std::string expected;
  uint32_t seed = 7;
  for (int i = 0; i < 1000; i++) {
    seed = seed * 69069 + 1;
    a.Literal(uint8_t(seed >> 24));
    expected += char(seed >> 24);
  }
  while (expected.size() < kWindowSize + 100000) {
    a.NewMatch(258, 1000);
    for (int i = 0; i < 258; i++) expected += expected[expected.size() - 1000];
  }
  a.EndFile(false);
  MemoryCodec codec;
  std::string out = Text(codec.Decode(a.Finish(), expected.size()));
  ASSERT_EQ(out.size(), expected.size());
  EXPECT_TRUE(out == expected);
}

TEST(LzDecoder, CopyMatchEqualsThePlainByteLoop) {
  // Positions and distances covering the unmasked path (with and without overlap), a source
  // behind position 0 that continues at the window's end (clear of the destination, reaching
  // it, wrapping again), distances beyond the window size, and the masked path near the
  // window's end and across position 0.
  PackedDataStream stream;
  LzDecoder decoder(&stream);
  decoder.SetWindow(nullptr);
  std::vector<uint8_t> reference(kWindowSize);
  uint32_t seed = 99;
  for (uint32_t i = 0; i < kWindowSize; i++) {
    seed = seed * 1664525 + 1013904223;
    reference[i] = uint8_t(seed >> 23);
  }
  std::memcpy(decoder.window, reference.data(), kWindowSize);
  const uint32_t positions[] = {0, 5, 1000, 0x3FFEFB, 0x3FFEFC, 0x3FFF00, 0x3FFFFF};
  const uint32_t lengths[] = {2, 3, 4, 5, 7, 8, 9, 16, 17, 23, 100, 257, 260, 287};
  // Beyond 0x400000: PPM long matches (up to 0x1000001), which wrap to a short distance.
  const uint32_t distances[] = {1,        2,        3,        7,        8,        9,        15,       300,
                                2000,     0x200000, 0x3FFE00, 0x3FFF00, 0x3FFFFF, 0x400000, 0x400001, 0x400009,
                                0x7FFF00, 0x1000001};
  for (uint32_t p : positions)
    for (uint32_t l : lengths)
      for (uint32_t d : distances) {
        decoder.windowPosition = p;
        decoder.CopyMatch(l, d);
        uint32_t q = p;
        for (uint32_t i = 0; i < l; i++) {
          reference[q] = reference[(q - d) & kWindowMask];
          q = (q + 1) & kWindowMask;
        }
        ASSERT_EQ(decoder.windowPosition & kWindowMask, q) << p << " " << l << " " << d;
        ASSERT_EQ(std::memcmp(decoder.window, reference.data(), kWindowSize), 0) << p << " " << l << " " << d;
      }
}

TEST(LzDecoder, InputRunningOutStopsWithAFlush) {
  LzAssembler a;
  a.Tables(FullPlan().all);
  a.Literals("truncated data here");
  std::vector<uint8_t> packed = a.Finish();  // no end symbol
  MemoryCodec codec;
  std::string out = Text(codec.Decode(packed, 1000));
  EXPECT_EQ(out.substr(0, 19), "truncated data here");
  EXPECT_LT(out.size(), 40u);
}

}  // namespace

// PPM blocks, hand-built through the PPM coder: the escape sequences are plain bytes to it.
#include "pack/ppm_encoder.h"

namespace {

struct PpmScript {
  PpmEncoder enc;
  std::vector<uint8_t> out;
  std::string expected;
  int escape = 2;

  void Start(int order, int escapeByte) {
    enc.StartNewModel(out, order, 1, escapeByte);
    if (escapeByte >= 0) escape = escapeByte;
  }
  void Literal(uint8_t c) {
    if (c == escape) {
      enc.EncodeByte(uint8_t(escape));
      enc.EncodeByte(1);  // any code other than 0, 2..5: the escape byte itself
    } else {
      enc.EncodeByte(c);
    }
    expected += char(c);
  }
  void Run(uint32_t length) {  // 4..259, distance 1
    enc.EncodeByte(uint8_t(escape));
    enc.EncodeByte(5);
    enc.EncodeByte(uint8_t(length - 4));
    for (uint32_t i = 0; i < length; i++) expected += expected.back();
  }
  void LongMatch(uint32_t length, uint32_t distance) {  // 32..287, 2..
    enc.EncodeByte(uint8_t(escape));
    enc.EncodeByte(4);
    uint32_t d = distance - 2;
    enc.EncodeByte(uint8_t(d >> 16));
    enc.EncodeByte(uint8_t(d >> 8));
    enc.EncodeByte(uint8_t(d));
    enc.EncodeByte(uint8_t(length - 32));
    for (uint32_t i = 0; i < length; i++) {
      size_t at = expected.size();
      expected += at >= distance ? expected[at - distance] : '\0';
    }
  }
  // Grows the output to exactly n bytes.
  void AdvanceTo(size_t n) {
    while (expected.size() + 259 + 4 <= n) Run(259);
    if (n - expected.size() >= 4) Run(uint32_t(n - expected.size()));
    while (expected.size() < n) Literal(uint8_t(expected.size()));
  }
  void Code(uint8_t code) {
    enc.EncodeByte(uint8_t(escape));
    enc.EncodeByte(code);
  }
  std::vector<uint8_t> End() {
    Code(2);
    enc.EndBlock();
    return out;
  }
};

TEST(LzDecoderPpm, EscapeCodes) {
  PpmScript p;
  p.Start(6, 7);
  for (char c : std::string("ppm text ")) p.Literal(uint8_t(c));
  p.Literal(7);  // code 1
  p.enc.EncodeByte(7);
  p.enc.EncodeByte(6);  // code 6: also the escape byte
  p.expected += '\x07';
  p.Run(4);
  p.Run(259);
  p.LongMatch(32, 2);
  p.LongMatch(287, 270);
  for (char c : std::string("end")) p.Literal(uint8_t(c));
  std::vector<uint8_t> packed = p.End();
  MemoryCodec codec;
  EXPECT_EQ(Difference(Text(codec.Decode(packed, p.expected.size())), p.expected), "");
  EXPECT_EQ(codec.decoder.escapeByte, 7);
  EXPECT_EQ(codec.decoder.blockKind, 1);
  EXPECT_FALSE(codec.decoder.tablesRead);
  // PPM matches leave the LZ match state alone.
  EXPECT_EQ(codec.decoder.lastLength, 0u);
  EXPECT_EQ(codec.decoder.oldDistances[0], 0u);
}

TEST(LzDecoderPpm, BlockEndSwitchesToAnLzBlock) {
  PpmScript p;
  p.Start(4, -1);  // escape byte stays 2
  for (char c : std::string("from ppm, ")) p.Literal(uint8_t(c));
  p.Code(0);
  p.enc.EndBlock();
  LzAssembler a;
  a.Tables(FullPlan().all);
  a.Literals("then lz");
  a.NewMatch(4, 9);
  a.EndFile(false);
  std::vector<uint8_t> packed = p.out;
  std::vector<uint8_t> lz = a.Finish();
  packed.insert(packed.end(), lz.begin(), lz.end());
  MemoryCodec codec;
  EXPECT_EQ(Text(codec.Decode(packed, 100)), "from ppm, then lz, th");
  EXPECT_EQ(codec.decoder.escapeByte, 2);
  EXPECT_EQ(codec.decoder.blockKind, 0);
}

TEST(LzDecoderPpm, SolidFileContinuesTheModel) {
  PpmScript p;
  p.Start(8, 0x33);
  for (int i = 0; i < 200; i++) p.Literal(uint8_t("solid ppm model "[i % 16]));
  std::vector<uint8_t> first = p.End();
  std::string firstText = p.expected;

  // The same coder goes on with the model of the first file.
  p.out.clear();
  p.enc.ContinueModel(p.out);
  p.expected.clear();
  for (int i = 0; i < 50; i++) p.Literal(uint8_t("solid ppm model "[i % 16]));
  std::vector<uint8_t> secondPacked = p.End();

  MemoryCodec codec;
  EXPECT_EQ(Text(codec.Decode(first, firstText.size())), firstText);
  EXPECT_EQ(Text(codec.Decode(secondPacked, p.expected.size(), true)), p.expected);

  // Without a model a continuing header fails: nothing is decoded.
  MemoryCodec fresh;
  EXPECT_TRUE(fresh.Decode(secondPacked, p.expected.size(), false).empty());
}

TEST(LzDecoderPpm, LongMatchNeverOverwritesUnflushedData) {
  // The first flush comes at 4 MB - 259. A second window later, a 287-byte match starts
  // 270 bytes before the unflushed data: more than the 260-byte margin, less than the match.
  // The data it would overwrite must be written out first.
  PpmScript p;
  p.Start(2, 0xFF);
  for (int i = 0; i < 2000; i++) p.Literal(uint8_t(i * 37 + (i >> 5)));
  p.AdvanceTo(kWindowSize - 300);
  while (p.expected.size() < kWindowSize - 259) p.Literal(uint8_t(p.expected.size() * 13));
  const size_t firstFlush = kWindowSize - 259;
  // Distinct bytes right after the flushed position.
  for (int i = 0; i < 400; i++) p.Literal(uint8_t(i * 101 + 7));
  p.AdvanceTo(kWindowSize + firstFlush - 270);
  p.LongMatch(287, 1000);
  for (int i = 0; i < 100; i++) p.Literal(uint8_t(i));
  std::vector<uint8_t> packed = p.End();
  MemoryCodec codec;
  EXPECT_EQ(Difference(Text(codec.Decode(packed, p.expected.size())), p.expected), "");
}

}  // namespace

// Through the packer's encoder: more than a window of data with LZ and PPM stretches and
// filtered regions on both sides of window wraps, as two files of a solid sequence.
#include "pack/lz_encoder.h"

namespace {

TEST(LzDecoderRoundTrip, MixedBlocksAndFiltersAcrossWindowWraps) {
  std::vector<uint8_t> data;
  uint32_t seed = 77;
  auto next = [&] { return seed = seed * 1103515245 + 12345; };
  while (data.size() < 11u << 19) {
    switch ((next() >> 16) % 4) {
      case 0:  // text
        for (int i = 0; i < 20000; i++) data.push_back(uint8_t("abcdefgh ijkl\n"[(next() >> 16) % 14]));
        break;
      case 1:  // x86-like calls
        for (int i = 0; i < 4000; i++) {
          data.push_back(0xE8);
          uint32_t target = (next() >> 8) & 0xFFFF;
          for (int k = 0; k < 4; k++) data.push_back(uint8_t(target >> (8 * k)));
        }
        break;
      case 2:  // repeats far back
        if (data.size() > 300000) {
          size_t from = data.size() - 200000 - (next() >> 16) % 100000;
          for (int i = 0; i < 30000; i++) data.push_back(data[from + size_t(i)]);
        }
        break;
      default:  // noise
        for (int i = 0; i < 3000; i++) data.push_back(uint8_t(next() >> 24));
    }
  }
  const size_t half = data.size() / 2;
  FilePlan plans[2];
  for (int f = 0; f < 2; f++) {
    size_t size = f == 0 ? half : data.size() - half;
    plans[f].segments.push_back(Segment());
    Segment ppm;
    ppm.start = size / 3;
    ppm.ppm = true;
    ppm.ppmSettings.memoryMb = 4;
    ppm.ppmSettings.newModel = f == 0;
    plans[f].segments.push_back(ppm);
    Segment lz;
    lz.start = size / 3 + 200000;
    plans[f].segments.push_back(lz);
    for (size_t start = 100000; start + 70000 < size / 3; start += 300000) {
      FilterRegion x86;
      x86.start = start;
      x86.length = 60000;
      FilterStep step;
      step.type = BuiltinE8;
      x86.steps.push_back(step);
      plans[f].filters.push_back(x86);
    }
    for (size_t start = size / 3 + 300000; start + 70000 < size; start += 700000) {
      FilterRegion delta;
      delta.start = start;
      delta.length = 50000;
      FilterStep step;
      step.type = BuiltinDelta;
      step.channels = 4;
      delta.steps.push_back(step);
      plans[f].filters.push_back(delta);
    }
  }
  LzEncoderOptions options;
  options.level = 1;
  LzEncoder encoder(options);
  std::vector<uint8_t> first = encoder.EncodeFile(data.data(), half, false, plans[0]);
  std::vector<uint8_t> second = encoder.EncodeFile(data.data() + half, data.size() - half, true, plans[1]);
  ASSERT_GT(encoder.Stats().filterAnnouncements, 4u);
  ASSERT_GT(encoder.Stats().ppmBlocks, 1u);
  MemoryCodec codec;
  std::vector<uint8_t> out1 = codec.Decode(first, half);
  std::vector<uint8_t> out2 = codec.Decode(second, data.size() - half, true);
  EXPECT_TRUE(out1 == std::vector<uint8_t>(data.begin(), data.begin() + long(half)));
  EXPECT_TRUE(out2 == std::vector<uint8_t>(data.begin() + long(half), data.end()));
}

}  // namespace

// The fast part of the LZ loop (pointer output, copies that write ahead) against the careful
// part alone, on packer output whose matches take every copy form: short distances 1..7
// (byte steps and runs), overlapping and distant copies, matches reaching behind the window's
// start after a wrap, and small solid files that start close to the flushed position.
namespace {

TEST(LzDecoderFastLoop, DecodesAsTheCarefulLoopAlone) {
  struct Case {
    const char* name;
    size_t size;
    int kind;  // 0 text, 1 short periods, 2 long runs, 3 noise with far repeats, 4 periods 8..20
  };
  const Case cases[] = {
      {"text", 300000, 0},
      {"periods 1..7", 200000, 1},
      {"periods 8..20: overlapping wide copies", 200000, 4},
      {"long runs and distance 1", 200000, 2},
      {"far repeats across a window wrap", 6u << 20, 3},
  };
  for (const Case& c : cases) {
    uint32_t seed = 5;
    auto next = [&] { return seed = seed * 1103515245 + 12345; };
    std::vector<uint8_t> data;
    while (data.size() < c.size) {
      switch (c.kind) {
        case 0:
          data.push_back(uint8_t("the quick brown fox \n"[(next() >> 16) % 21]));
          break;
        case 1:
        case 4: {
          const uint32_t period = c.kind == 1 ? 1 + (next() >> 16) % 7 : 8 + (next() >> 16) % 13;
          const uint32_t n = 3 + (next() >> 16) % 60;
          for (uint32_t i = 0; i < period; i++) data.push_back(uint8_t(next() >> 24));
          for (uint32_t i = 0; i < n; i++) data.push_back(data[data.size() - period]);
          break;
        }
        case 2:
          data.insert(data.end(), 1 + (next() >> 16) % 600, uint8_t(next() >> 24));
          break;
        default:
          if (data.size() > 100000 && (next() >> 16) % 3 == 0) {
            const size_t from = data.size() - 1 - (next() >> 8) % (data.size() < 0x3F0000 ? data.size() - 1 : 0x3F0000);
            for (int i = 0; i < 2000 && from + size_t(i) < data.size(); i++) data.push_back(data[from + size_t(i)]);
          } else {
            for (int i = 0; i < 3000; i++) data.push_back(uint8_t(next() >> 24));
          }
      }
    }
    data.resize(c.size);
    LzEncoderOptions options;
    options.level = 2;
    LzEncoder encoder(options);
    // Small solid files first, then the rest: every file starts at another window position.
    std::vector<std::vector<uint8_t>> packed;
    std::vector<size_t> sizes;
    for (size_t at = 0; at < data.size();) {
      const size_t n = packed.size() < 6 ? 1 + 97 * packed.size() : data.size() - at;
      packed.push_back(encoder.EncodeFile(data.data() + at, n, !packed.empty()));
      sizes.push_back(n);
      at += n;
    }
    std::vector<uint8_t> results[2];
    for (int fast = 0; fast < 2; fast++) {
      MemoryCodec codec;
      codec.decoder.fastLzLoop = fast == 1;
      for (size_t f = 0; f < packed.size(); f++) {
        std::vector<uint8_t> out = codec.Decode(packed[f], sizes[f], f > 0, 29, uint32_t(sizes[f]) + 1);
        results[fast].insert(results[fast].end(), out.begin(), out.end());
      }
    }
    EXPECT_TRUE(results[0] == data) << c.name << ": the careful loop";
    EXPECT_TRUE(results[1] == results[0]) << c.name << ": the fast loop differs";
  }
}

}  // namespace

// A match reaching nearly the window size back reads the bytes just ahead of the write
// position: the oldest in the window, or zeros before the first wrap. The fast loop writes
// ahead of its output (wide match copies, runs); those bytes must hold their old values when
// such a match comes next. Each case puts one copy of the kind named, then a far match whose
// source lies within that copy's write-ahead, in the middle of a file long enough for the
// fast loop: once in a fresh window and once as a solid file after one that filled the
// window with a pattern. In the fresh window the copy also comes after other runs of
// literals, around the points (256 bytes from the loop's start, then every 4 KB) where
// x86-32 moves on the span of old bytes it keeps aside. Both loops are compared with a plain
// ring-buffer model.
TEST(LzDecoderFastLoop, FarMatchesReadTheBytesAheadOfTheOutput) {
  struct Op {
    uint32_t length;
    uint32_t distance;  // 0: a literal (length is its byte); top bit: old distance 0; length 2: a short match
  };
  struct Case {
    const char* name;
    Op before;
    uint32_t farDistance;
  };
  const uint32_t kOld = 0x80000000u;
  const Case cases[] = {
      {"wide copy, window size back", {40, 20}, kWindowSize},
      {"wide copy, 5 short of the window size", {40, 20}, kWindowSize - 5},
      {"short wide copy, 1 short", {9, 300}, kWindowSize - 1},
      {"wide copy, 14 short", {33, 16}, kWindowSize - 14},
      {"wide copy at distance 8, 12 short", {17, 8}, kWindowSize - 12},
      {"long wide copy, 9 short", {70, 1000}, kWindowSize - 9},
      {"longest copy, 2 short", {258, 5000}, kWindowSize - 2},
      {"run of one byte, 1 short", {30, 1}, kWindowSize - 1},
      {"run of one byte, 4 short", {11, 1}, kWindowSize - 4},
      {"period 3, 2 short", {25, 3}, kWindowSize - 2},
      {"a literal, 1 short", {'q', 0}, kWindowSize - 1},
      {"an old distance, 3 short", {21, 2000 | kOld}, kWindowSize - 3},
      {"copy of 3, 1 short", {3, 40}, kWindowSize - 1},
      {"copy of 6, window size back", {6, 300}, kWindowSize},
      {"copy of 16 at distance 8, 1 short", {16, 8}, kWindowSize - 1},
      {"copy of 23 at distance 9, 3 short", {23, 9}, kWindowSize - 3},
      {"run of one byte of 5, 1 short", {5, 1}, kWindowSize - 1},
      // The far ends of the write-ahead: the first pieces of a copy write up to 30 bytes past
      // a match of 2.
      {"short match, 15 short", {2, 100}, kWindowSize - 15},
      {"short match, 16 short", {2, 100}, kWindowSize - 16},
      {"short match, 29 short", {2, 100}, kWindowSize - 29},
      {"copy of 3, 28 short", {3, 40}, kWindowSize - 28},
      {"copy of 9, 20 short", {9, 300}, kWindowSize - 20},
  };
  std::vector<uint8_t> model(kWindowSize);
  uint32_t pos = 0;
  // Assembles ops into a and appends their bytes to expected, by the model.
  auto put = [&](LzAssembler& a, const std::vector<Op>& ops, std::vector<uint8_t>& expected) {
    for (const Op& o : ops) {
      if (o.distance == 0) {
        a.Literal(uint8_t(o.length));
        model[pos] = uint8_t(o.length);
        expected.push_back(model[pos]);
        pos = (pos + 1) & kWindowMask;
        continue;
      }
      const uint32_t distance = o.distance & ~kOld;
      if (o.distance & kOld)
        a.RepeatOld(0, o.length);
      else if (o.length == 2)
        a.Short(distance);
      else
        a.NewMatch(o.length, distance);
      for (uint32_t i = 0; i < o.length; i++) {
        model[pos] = model[(pos - distance) & kWindowMask];
        expected.push_back(model[pos]);
        pos = (pos + 1) & kWindowMask;
      }
    }
  };
  for (int filled = 0; filled < 2; filled++) {
    // Literals before the copy.
    const std::vector<uint32_t> leads =
        filled ? std::vector<uint32_t>{300}
               : std::vector<uint32_t>{250, 254, 255, 256, 257, 258, 260, 300, 4350, 4352, 4353, 4354, 4355, 4356,
                                       4358, 8448, 8452};
    for (const Case& c : cases) {
      for (const uint32_t lead : leads) {
        std::fill(model.begin(), model.end(), 0);
        pos = 0;
        LzAssembler a;
        a.Tables(FullPlan().all);
        std::vector<uint8_t> fill, expected;
        std::vector<uint8_t> first;
        if (filled) {
          std::vector<Op> ops;
          for (uint32_t i = 0; i < 26; i++) ops.push_back({'a' + i, 0});
          for (uint32_t n = 26; n < kWindowSize + 1000; n += 258) ops.push_back({258, 26});
          put(a, ops, fill);
          a.EndFile(false);
          first = a.Finish();
          LzAssembler b;
          b.lengths = a.lengths;
          b.codes = a.codes;
          a = b;
        }
        std::vector<Op> ops;
        for (uint32_t i = 0; i < lead; i++) ops.push_back({uint32_t("far matches\n"[i % 12]), 0});
        if (c.before.distance & kOld) {
          ops.push_back({12, c.before.distance & ~kOld});
          ops.push_back({uint32_t('-'), 0});
        }
        ops.push_back(c.before);
        ops.push_back({12, c.farDistance});
        for (uint32_t i = 0; i < 300; i++) ops.push_back({uint32_t("end of the case\n"[i % 16]), 0});
        put(a, ops, expected);
        a.EndFile(false);
        const std::vector<uint8_t> packed = a.Finish();
        for (int fast = 0; fast < 2; fast++) {
          MemoryCodec codec;
          codec.decoder.fastLzLoop = fast == 1;
          if (filled) {
            ASSERT_TRUE(codec.Decode(first, fill.size(), false, 29, uint32_t(fill.size()) + 1) == fill);
          }
          const std::vector<uint8_t> out =
              codec.Decode(packed, expected.size(), filled == 1, 29, uint32_t(expected.size()) + 1);
          EXPECT_EQ(Difference(Text(out), Text(expected)), "")
              << c.name << ", " << lead << " literals before" << (filled ? ", filled window" : ", fresh window")
              << (fast ? ", fast loop" : ", careful loop");
        }
      }
    }
  }
}
