// Runs the audio filter over arbitrary memory, channel counts and block sizes on its vector
// path, on its scalar path and as the plain byte-by-byte steps, and aborts when any two
// differ anywhere below the global area.
//
// Input: channel count (4 bytes), block size (4 bytes, taken modulo 0x1E100 so that both
// sides of the size limit come up), then bytes that fill the machine memory over and over.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/cpu_features.h"
#include "tests/support/plain_filters.h"
#include "unpack/format/builtin_filters.h"
#include "unpack/format/filter_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  uint32_t channels = 0, n = 0;
  memcpy(&channels, data, 4);
  memcpy(&n, data + 4, 4);
  // Mostly small channel counts, sometimes any.
  if ((channels & 0x80000000u) == 0) channels %= 40;
  n %= 0x1E100;
  data += 8;
  size -= 8;

  static std::vector<uint8_t> start(kFilterMemorySize + 4), fast, scalar, plain;
  for (size_t i = 0; i < start.size(); ++i) start[i] = data[i % size];
  fast = scalar = plain = start;
  const uint32_t registers[8] = {channels, 0, 0, 0, n, 0, 0, 0};

  RunBuiltinFilter(BuiltinAudio, fast.data(), registers);
  LimitCpuFeatures(kAllCpuFeatures & ~CpuSse2);
  RunBuiltinFilter(BuiltinAudio, scalar.data(), registers);
  LimitCpuFeatures(kAllCpuFeatures);
  plain_filters::PlainAudioFilter(plain.data(), int32_t(n), int32_t(channels));

  if (memcmp(fast.data(), plain.data(), kFilterGlobalAddress) != 0) abort();
  if (memcmp(scalar.data(), plain.data(), kFilterGlobalAddress) != 0) abort();
  return 0;
}
