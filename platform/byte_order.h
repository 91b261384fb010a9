// Fields at any alignment: little-endian as every stored format here writes them, and
// big-endian for the words of SHA-1.
#pragma once

#include <cstdint>

// Always inlined: a size-optimised caller would otherwise make a call of each, and the
// inlined form (a move, and a byte swap for big-endian) is no larger than the call.
#define ZEF_BYTES inline __attribute__((always_inline))

ZEF_BYTES uint16_t Load16Le(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

ZEF_BYTES uint32_t Load32Le(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

ZEF_BYTES void Store32Le(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

ZEF_BYTES uint32_t Load32Be(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

ZEF_BYTES void Store32Be(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
