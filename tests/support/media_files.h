// Bitmaps and waves for tests of the content choice: the headers it reads, with the pixels or
// samples left for the test to fill.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

inline void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
inline void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  Put16(b, at, v & 0xFFFF);
  Put16(b, at + 2, v >> 16);
}

constexpr size_t kBitmapPixels = 54;
constexpr size_t kWaveSamples = 44;

// Bytes of one pixel line of a 24-bit bitmap, padded to four.
inline uint32_t BitmapLine(uint32_t width) { return (width * 3 + 3) & ~3u; }

// A 24-bit bitmap, bottom-up, all pixels zero.
inline std::vector<uint8_t> BlankBitmap(uint32_t width, uint32_t height) {
  std::vector<uint8_t> b(kBitmapPixels + size_t(BitmapLine(width)) * height, 0);
  b[0] = 'B';
  b[1] = 'M';
  Put32(b, 2, uint32_t(b.size()));
  Put32(b, 10, uint32_t(kBitmapPixels));
  Put32(b, 14, 40);
  Put32(b, 18, width);
  Put32(b, 22, height);
  Put16(b, 26, 1);
  Put16(b, 28, 24);
  return b;
}

// A PCM wave of two 16-bit channels at 44100 Hz, all samples zero.
inline std::vector<uint8_t> BlankWave(size_t frames) {
  std::vector<uint8_t> b(kWaveSamples + frames * 4, 0);
  std::memcpy(b.data(), "RIFF", 4);
  Put32(b, 4, uint32_t(b.size() - 8));
  std::memcpy(b.data() + 8, "WAVEfmt ", 8);
  Put32(b, 16, 16);
  Put16(b, 20, 1);
  Put16(b, 22, 2);
  Put32(b, 24, 44100);
  Put32(b, 28, 44100 * 4);
  Put16(b, 32, 4);
  Put16(b, 34, 16);
  std::memcpy(b.data() + 36, "data", 4);
  Put32(b, 40, uint32_t(frames * 4));
  return b;
}
