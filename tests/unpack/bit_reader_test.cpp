/*
 * Checks how bits are taken from a zero-padded buffer and how that buffer is topped up from a
 * packed stream. The first two tests drive a BitReader alone; the others go through an LzDecoder
 * whose RefillInput moves unread bytes down, requests more and updates readTop and readBorder. The
 * tests set bytePosition by hand between refills to stand for input already consumed, so a first
 * refill has to come before such a jump.
 */
#include "unpack/bit_reader.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/unpack/lz_test_support.h"

namespace {

TEST(BitReader, PeekTakesSixteenBitsAtTheBitPosition) {
  BitReader r;
  const uint8_t bytes[] = {0xA5, 0x3C, 0xF0, 0x0F};
  r.Fill(bytes, sizeof bytes);
  struct Case {
    int skip;
    uint32_t peek;
    int bytePosition, bitPosition;
  };
  // Cumulative skips over A5 3C F0 0F.
  const Case cases[] = {{0, 0xA53C, 0, 0}, {1, 0x4A79, 0, 1}, {3, 0x53CF, 0, 4},
                        {4, 0x3CF0, 1, 0}, {7, 0x7807, 1, 7}, {9, 0x0F00, 3, 0}};
  for (const Case& c : cases) {
    r.SkipBits(uint32_t(c.skip));
    EXPECT_EQ(r.PeekBits(), c.peek) << c.skip;
    EXPECT_EQ(r.bytePosition, c.bytePosition);
    EXPECT_EQ(r.bitPosition, c.bitPosition);
  }
}

TEST(BitReader, FillCopiesAtMost32768BytesAndReadsZerosBehindThem) {
  BitReader r;
  std::vector<uint8_t> big(40000, 0xFF);
  EXPECT_EQ(r.Fill(big.data(), big.size()), kBitReaderSize);
  // Only one filled byte is left here, so the low half of the peek comes from the zeros behind the
  // buffer.
  r.bytePosition = kBitReaderSize - 1;
  EXPECT_EQ(r.PeekBits(), 0xFF00u);
  const uint8_t one[] = {0x81};
  // The second Fill also moves the position back from 32767 to the start, and the old 0xFF bytes
  // behind the new one must no longer be visible.
  EXPECT_EQ(r.Fill(one, 1), 1);
  EXPECT_EQ(r.ReadBits(8), 0x81u);
  EXPECT_EQ(r.ReadBits(16), 0u);
}

// A source that hands out the bytes it holds and counts the requests.
struct Refill {
  PackedDataStream stream;
  LzDecoder decoder{&stream};
  std::vector<uint8_t> data;

  explicit Refill(size_t size) : data(size) {
    // The low byte of i * 7 repeats every 256 bytes. Adding i >> 8 tells the pages apart: byte
    // 32000 is 125 * 256 and would otherwise equal byte 0, hiding a missing move.
    for (size_t i = 0; i < size; i++) data[i] = uint8_t(i * 7 + (i >> 8));
    decoder.SetWindow(nullptr);
    stream.SetMemorySource(data.data(), data.size());
  }
};

TEST(BitReaderRefill, CompactsOnlyAbove16384) {
  struct Case {
    int32_t position;
    bool compacts;
  };
  for (Case c : {Case{16384, false}, Case{16385, true}, Case{0, false}, Case{32000, true}}) {
    Refill f(100000);
    ASSERT_TRUE(f.decoder.RefillInput());
    ASSERT_EQ(f.decoder.readTop, kBitReaderSize);
    f.decoder.reader.bytePosition = c.position;
    uint8_t next = f.decoder.reader.buffer[c.position];
    ASSERT_TRUE(f.decoder.RefillInput());
    if (c.compacts) {
      EXPECT_EQ(f.decoder.reader.bytePosition, 0) << c.position;
      EXPECT_EQ(f.decoder.reader.buffer[0], next);
      // The left bytes moved down, the free room filled in multiples of 16.
      int32_t left = kBitReaderSize - c.position;
      // Position 16385 leaves 16383 bytes and 16385 free, of which 16384 are filled, so readTop is
      // 32767. Position 32000 leaves 768 and fills all 32000.
      EXPECT_EQ(f.decoder.readTop, left + ((kBitReaderSize - left) & ~15)) << c.position;
      EXPECT_EQ(f.decoder.reader.buffer[left], f.data[kBitReaderSize]);
    } else {
      EXPECT_EQ(f.decoder.reader.bytePosition, c.position);
      EXPECT_EQ(f.decoder.readTop, kBitReaderSize);
    }
    EXPECT_EQ(f.decoder.readBorder, f.decoder.readTop - 30);
  }
}

TEST(BitReaderRefill, ExhaustedStreamAddsNothingAndKeepsGoing) {
  Refill f(1000);
  ASSERT_TRUE(f.decoder.RefillInput());
  EXPECT_EQ(f.decoder.readTop, 1000);
  // Adding no bytes is still a success while the position has not passed readTop.
  EXPECT_TRUE(f.decoder.RefillInput());
  EXPECT_EQ(f.decoder.readTop, 1000);
  EXPECT_EQ(f.decoder.readBorder, 970);
  // Past the read top the refill reports the end.
  f.decoder.reader.bytePosition = 1001;
  EXPECT_FALSE(f.decoder.RefillInput());
}

TEST(BitReaderRefill, RequestsAreMultiplesOf16) {
  Refill f(100000);
  ASSERT_TRUE(f.decoder.RefillInput());
  f.decoder.reader.bytePosition = 20000;  // 12768 left, 20000 free -> 20000 requested
  ASSERT_TRUE(f.decoder.RefillInput());
  EXPECT_EQ(f.decoder.readTop, 12768 + 20000);
  f.decoder.reader.bytePosition = 16391;  // 16377 left, 16391 free -> 16384 requested
  ASSERT_TRUE(f.decoder.RefillInput());
  EXPECT_EQ(f.decoder.readTop, 16377 + 16384);
  EXPECT_EQ(f.stream.packedBytesRead, uint64_t(32768 + 20000 + 16384));
}

TEST(BitReaderRefill, InputBytesPastTheEndAreZeros) {
  Refill f(3);
  ASSERT_TRUE(f.decoder.RefillInput());
  EXPECT_EQ(f.decoder.GetInputByte(), f.data[0]);
  EXPECT_EQ(f.decoder.GetInputByte(), f.data[1]);
  EXPECT_EQ(f.decoder.GetInputByte(), f.data[2]);
  for (int i = 0; i < 100; i++) EXPECT_EQ(f.decoder.GetInputByte(), 0);
  // Reading on past the end must not carry the position beyond the zero bytes, however many more
  // are asked for.
  EXPECT_LT(f.decoder.reader.bytePosition, 3 + kBitReaderSlack);
  EXPECT_FALSE(f.decoder.RefillInput());
}

}  // namespace
