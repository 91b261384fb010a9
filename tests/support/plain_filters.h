// The image and audio filters step by step, as plain as they can be written: the references
// that the fast filters are checked against and measured beside.
#pragma once

#include <cstdint>

#include "unpack/format/filter_machine.h"

namespace plain_filters {

inline int Abs(int v) { return v < 0 ? -v : v; }

// The image filter one channel after the other, every neighbour read masked.
inline void PlainImageFilter(uint8_t* memory, int32_t n, uint32_t widthParam, uint32_t firstRed) {
  if (n >= 0x1E000) return;
  const int64_t w = int64_t(int32_t(widthParam)) - 3;
  const uint8_t* src = memory;
  for (int32_t k = 0; k < 3; ++k) {
    uint32_t previous = 0;
    for (int32_t i = k; i < n; i += 3) {
      const int64_t u = i - w;
      uint32_t predicted = previous;
      if (u >= 3) {
        const int upper = memory[uint32_t(n + u) & kFilterMemoryMask];
        const int upperLeft = memory[uint32_t(n + u - 3) & kFilterMemoryMask];
        const int p = int(previous) + upper - upperLeft;
        const int pa = Abs(p - int(previous));
        const int pb = Abs(p - upper);
        const int pc = Abs(p - upperLeft);
        if (pa > pb || pa > pc) predicted = uint32_t(pc < pb ? upperLeft : upper);
      }
      previous = (predicted - *src++) & 0xFF;
      memory[n + i] = uint8_t(previous);
    }
  }
  for (uint32_t i = firstRed; int64_t(i) < int64_t(n) - 2; i += 3) {
    const uint8_t g = memory[n + i + 1];
    memory[n + i] = uint8_t(memory[n + i] + g);
    memory[n + i + 2] = uint8_t(memory[n + i + 2] + g);
  }
}

// The audio filter byte by byte, with its seven error sums in an array.
inline void PlainAudioFilter(uint8_t* memory, int32_t n, int32_t channels) {
  if (n >= 0x1E000) return;
  uint8_t* d = memory + n;
  const uint8_t* src = memory;
  for (int32_t k = 0; k < channels && k < n; ++k) {
    uint32_t prevByte = 0;
    int prevDelta = 0, d1 = 0, d2 = 0, d3 = 0;
    int weight[3] = {0, 0, 0};
    uint32_t err[7] = {};
    uint32_t byteCount = 0;
    for (int64_t i = k; i < n; i += channels) {
      d3 = d2;
      d2 = prevDelta - d1;
      d1 = prevDelta;
      const uint32_t predicted =
          ((8 * prevByte + uint32_t(weight[0] * d1 + weight[1] * d2 + weight[2] * d3)) >> 3) & 0xFF;
      const uint32_t s = *src++;
      const uint32_t r = (predicted - s) & 0xFF;
      d[i] = uint8_t(r);
      prevDelta = int8_t(uint8_t(r - prevByte));
      prevByte = r;
      const int e = int8_t(uint8_t(s)) * 8;
      const int deltas[3] = {d1, d2, d3};
      err[0] += uint32_t(Abs(e));
      for (int j = 0; j < 3; j++) {
        err[1 + 2 * j] += uint32_t(Abs(e - deltas[j]));
        err[2 + 2 * j] += uint32_t(Abs(e + deltas[j]));
      }
      if (byteCount % 32 == 0) {
        int which = 0;
        for (int j = 1; j < 7; j++)
          if (err[j] < err[which]) which = j;
        for (uint32_t& v : err) v = 0;
        if (which > 0) {
          int& w = weight[(which - 1) / 2];
          if (which % 2 == 1 && w >= -16) w--;
          if (which % 2 == 0 && w < 16) w++;
        }
      }
      byteCount++;
    }
  }
}

}  // namespace plain_filters
