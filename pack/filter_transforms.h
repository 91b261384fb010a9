// Forward transforms of the seven built-in filters (the decoder's filter undoes each one) and
// the program byte strings that the decoder recognises as each built-in filter.
//
// Block limits: the decoder filters blocks of x86 and Itanium type only when shorter than
// kMaxInPlaceFilterBlock, the others only when the block it receives is shorter than
// kMaxAppendFilterBlock. Parameters travel in the announcement's initial registers, see
// BuiltinFilterRegisters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "unpack/format/builtin_filters.h"

constexpr uint32_t kMaxInPlaceFilterBlock = 0x3C000;  // exclusive
constexpr uint32_t kMaxAppendFilterBlock = 0x1E000;   // exclusive

struct BuiltinFilterParams {
  BuiltinFilterType type = BuiltinNone;
  uint32_t filePos = 0;    // x86, Itanium: file position of the block's first byte (R6)
  uint32_t channels = 0;   // delta, audio: number of interleaved channels (R0)
  uint32_t width = 0;      // image: bytes per line, a multiple of 3 and at least 3 (R0 = width + 3)
  uint32_t firstRed = 0;   // image: position of the first red byte, 0..2 (R1)
  const bool* escaped = nullptr;  // escape: 256 flags, bytes to store escaped (2 always is)
};

// In-place transforms (the block keeps its size). The x86 transform throws
// std::invalid_argument for an address field the decoder cannot give back (possible only for
// file positions near 4 GB).
void EncodeX86Block(uint8_t* data, size_t size, uint32_t filePos, bool jumpsToo);
void EncodeItaniumBlock(uint8_t* data, size_t size, uint32_t filePos);

// Transforms whose encoded block the decoder expands after itself.
std::vector<uint8_t> EncodeDeltaBlock(const uint8_t* data, size_t size, uint32_t channels);
std::vector<uint8_t> EncodeRgbBlock(const uint8_t* data, size_t size, uint32_t width,
                                    uint32_t firstRed);
std::vector<uint8_t> EncodeAudioBlock(const uint8_t* data, size_t size, uint32_t channels);
std::vector<uint8_t> EncodeEscapeBlock(const uint8_t* data, size_t size, const bool* escaped);

// Any of the above by type; throws std::invalid_argument for bad parameters or a block
// beyond the type's limit.
std::vector<uint8_t> EncodeBuiltinBlock(const BuiltinFilterParams& params, const uint8_t* data,
                                        size_t size);

// Initial registers R0..R6 the announcement must set for these parameters (besides the
// ones the decoder sets itself: R3, R4, R5, R6), and the mask of them to send.
struct FilterRegisterSet {
  uint32_t values[7] = {0, 0, 0, 0, 0, 0, 0};
  uint32_t mask = 0;  // bit i: send R[i]
};
FilterRegisterSet BuiltinFilterRegisters(const BuiltinFilterParams& params);

// A program the decoder recognises as this built-in filter: the listed length and CRC-32,
// first byte the XOR of the others. Deterministic (built once per type and cached).
const std::vector<uint8_t>& BuiltinFilterProgram(BuiltinFilterType type);

// Same construction for any length >= 6 and CRC-32: a deterministic filler with a few
// bytes solved over GF(2) so both constraints hold.
std::vector<uint8_t> MakeProgramWithCrc(uint32_t length, uint32_t crc, uint32_t seed);
