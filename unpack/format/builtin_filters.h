// Built-in filters: seven programs recognised by their length and CRC-32 and run natively on
// the filter machine's memory, with the machine's registers as parameters (R0 channels or
// image width, R1 first red byte, R4 block length, R6 file position of the block).
// Types 1..3 rewrite the block in place; types 4..7 write their output right after it and set
// the output position (and type 7 the output size) in the global area.
#pragma once

#include <cstdint>

enum BuiltinFilterType : uint32_t {
  BuiltinNone = 0,
  BuiltinE8 = 1,
  BuiltinE8E9 = 2,
  BuiltinItanium = 3,
  BuiltinRgb = 4,
  BuiltinAudio = 5,
  BuiltinDelta = 6,
  BuiltinEscape = 7,
};

struct BuiltinProgram {
  uint32_t length;
  uint32_t crc;  // CRC-32 of the whole program
  BuiltinFilterType type;
};
constexpr int kBuiltinProgramCount = 7;
extern const BuiltinProgram kBuiltinPrograms[kBuiltinProgramCount];

// The type of the known program with this length and CRC-32, or BuiltinNone.
BuiltinFilterType FindBuiltinFilter(uint32_t length, uint32_t crc);

// Runs a built-in filter on memory (the machine's 0x40000 + 4 bytes) with registers R0..R7.
void RunBuiltinFilter(BuiltinFilterType type, uint8_t* memory, const uint32_t* registers);

// The image and audio filters take SSE2 paths where the processor has SSE2 (asked once per
// process). For tests: false forces the scalar paths, true restores the processor's choice.
// Returns whether the SSE2 paths are now in use.
bool SetBuiltinFiltersSse2(bool enabled);
