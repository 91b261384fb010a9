// Most-significant-bit-first reader over a 32768-byte buffer. A peek reads three bytes at the
// byte position, so the buffer carries zeroed slack past its 32768 bytes: a reader that has
// run a few bytes past its data still reads inside its own memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr int32_t kBitReaderSize = 0x8000;
// Slack after the buffer; readers never move more than this past their valid bytes.
constexpr int32_t kBitReaderSlack = 64;

// The 16 bits at bit position bit (0..7) of p[0..2], most significant first. Read as one
// 32-bit big-endian load; the fourth byte only feeds bits that the shift drops.
inline uint32_t PeekBitsAt(const uint8_t* p, int32_t bit) {
  uint32_t v;
  memcpy(&v, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return (v >> (16 - bit)) & 0xFFFF;
}

class BitReader {
 public:
  BitReader();  // allocates the buffer (memory error on failure) and clears it
  ~BitReader();
  BitReader(const BitReader&) = delete;
  BitReader& operator=(const BitReader&) = delete;

  void Rewind() {
    bytePosition = 0;
    bitPosition = 0;
  }

  // The next 16 bits, not consumed.
  uint32_t PeekBits() const {
    return PeekBitsAt(buffer + bytePosition, bitPosition);
  }
  void SkipBits(uint32_t count) {
    uint32_t bits = uint32_t(bitPosition) + count;
    bytePosition += int32_t(bits >> 3);
    bitPosition = int32_t(bits & 7);
  }
  // The next count bits (0..16) as a number.
  uint32_t ReadBits(uint32_t count) {
    uint32_t v = count ? PeekBits() >> (16 - count) : 0;
    SkipBits(count);
    return v;
  }
  void AlignToByte() {
    if (bitPosition) {
      bytePosition++;
      bitPosition = 0;
    }
  }

  // For the in-memory readers of the filter parsers: copies at most 32768 bytes to the start of
  // the buffer, clears the slack behind them and rewinds. Returns the bytes copied.
  int32_t Fill(const uint8_t* data, size_t size);

  int32_t bytePosition = 0;
  int32_t bitPosition = 0;  // bits of the current byte already consumed, from its top
  uint8_t* buffer = nullptr;  // kBitReaderSize + kBitReaderSlack bytes
};
