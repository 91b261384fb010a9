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

// The audio filter's adaptation after each 32 bytes of a channel: err holds the channel's
// error sums against the three weights moved down and up; the weight of the smallest sum
// moves one step (the first one wins ties), within -17..16.
inline void AudioAdapt(const uint32_t (&err)[7], int& k1, int& k2, int& k3) {
  // Without branches: which sum is least depends on the data alone and would mispredict.
  uint32_t least = err[0];
  int which = 0;
  for (int j = 1; j < 7; ++j) {
    const bool less = err[j] < least;
    least = less ? err[j] : least;
    which = less ? j : which;
  }
  // The weights stay within -17..16, so a step out of it is a step undone.
  int* const k[3] = {&k1, &k2, &k3};
  for (int w = 0; w < 3; ++w) {
    const int v = *k[w] + int(which == 2 * w + 2) - int(which == 2 * w + 1);
    *k[w] = v < -17 ? -17 : v > 16 ? 16 : v;
  }
}

// The type of the known program with this length and CRC-32, or BuiltinNone.
BuiltinFilterType FindBuiltinFilter(uint32_t length, uint32_t crc);

// Runs a built-in filter on memory (the machine's 0x40000 + 4 bytes) with registers R0..R7.
void RunBuiltinFilter(BuiltinFilterType type, uint8_t* memory, const uint32_t* registers);

// The image and audio filters take SSE2 paths where the processor has SSE2 (platform's CPU
// features; a test forces the scalar paths by hiding SSE2). Whether they take them now.
bool BuiltinFiltersUseSse2();
// The image filter takes an SSE4.1 path where the processor has SSE4.1 too.
bool BuiltinImageFilterUsesSse41();
