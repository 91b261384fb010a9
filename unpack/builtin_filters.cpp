// Native versions of the seven known filter programs. They work directly on the filter
// machine's memory: the block is at address 0, types 4..7 write their output right after it.
// Sizes and counts from the registers are signed; a negative one means no work.
#include "unpack/builtin_filters.h"

#include <cstring>

#include "platform/byte_order.h"
#include "unpack/filter_machine.h"

const BuiltinProgram kBuiltinPrograms[kBuiltinProgramCount] = {
    {53, 0xAD576887u, BuiltinE8},      {57, 0x3CD7E57Eu, BuiltinE8E9},
    {120, 0x3769893Fu, BuiltinItanium}, {29, 0x0E06077Du, BuiltinDelta},
    {149, 0x1C2C5DC8u, BuiltinRgb},     {216, 0xBC85E701u, BuiltinAudio},
    {40, 0x46B9C560u, BuiltinEscape},
};

BuiltinFilterType FindBuiltinFilter(uint32_t length, uint32_t crc) {
  for (const BuiltinProgram& p : kBuiltinPrograms)
    if (p.length == length && p.crc == crc) return p.type;
  return BuiltinNone;
}

namespace {

inline void SetGlobal(uint8_t* memory, uint32_t offset, uint32_t value) {
  Store32Le(memory + kFilterGlobalAddress + offset, value);
}

constexpr int32_t kInPlaceLimit = 0x3C000;
constexpr int32_t kAppendLimit = 0x1E000;

void X86Filter(uint8_t* data, int32_t n, uint32_t filePos, bool jumpsToo) {
  const int32_t kFileSize = 0x1000000;
  int32_t i = 0;
  while (i + 4 < n) {
    // Find the next marker quickly; most bytes are not one.
    const uint8_t* p = data + i;
    const uint8_t* end = data + (n - 4);
    if (jumpsToo) {
      // Eight bytes at a time: a byte of (w AND 0xFE..) XOR 0xE8.. is zero exactly at a marker.
      while (end - p >= 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        uint64_t t = (w & 0xFEFEFEFEFEFEFEFEull) ^ 0xE8E8E8E8E8E8E8E8ull;
        if ((t - 0x0101010101010101ull) & ~t & 0x8080808080808080ull) break;
        p += 8;
      }
      while (p < end && (*p & 0xFE) != 0xE8) ++p;
    } else {
      const void* hit = memchr(p, 0xE8, size_t(end - p));
      p = hit ? static_cast<const uint8_t*>(hit) : end;
    }
    if (p >= end) break;
    i = int32_t(p - data) + 1;
    uint32_t offset = uint32_t(i) + filePos;
    int32_t a = int32_t(Load32Le(data + i));
    if (a < 0) {
      if (int32_t(uint32_t(a) + offset) >= 0) Store32Le(data + i, uint32_t(a) + uint32_t(kFileSize));
    } else if (a < kFileSize) {
      Store32Le(data + i, uint32_t(a) - offset);
    }
    i += 4;
  }
}

inline uint32_t GetBundleBits(const uint8_t* bundle, uint32_t pos, uint32_t count) {
  return (Load32Le(bundle + pos / 8) >> (pos & 7)) & ((1u << count) - 1);
}

inline void SetBundleBits(uint8_t* bundle, uint32_t pos, uint32_t count, uint32_t value) {
  uint8_t* p = bundle + pos / 8;
  uint32_t shift = pos & 7;
  uint32_t mask = ((1u << count) - 1) << shift;
  Store32Le(p, (Load32Le(p) & ~mask) | ((value << shift) & mask));
}

void ItaniumFilter(uint8_t* data, int32_t n, uint32_t filePos) {
  static const uint8_t kSlotMasks[16] = {4, 4, 6, 6, 0, 0, 7, 7, 4, 4, 0, 0, 4, 4, 0, 0};
  uint32_t p = filePos >> 4;
  for (int32_t i = 0; i + 21 < n; i += 16, ++p) {
    uint8_t* bundle = data + i;
    int t = (bundle[0] & 0x1F) - 16;
    if (t < 0) continue;
    uint32_t m = kSlotMasks[t];
    for (uint32_t s = 0; s < 3; ++s) {
      if ((m & (1u << s)) == 0) continue;
      uint32_t start = 41 * s + 5;
      if (GetBundleBits(bundle, start + 37, 4) != 5) continue;
      uint32_t v = GetBundleBits(bundle, start + 13, 20);
      SetBundleBits(bundle, start + 13, 20, (v - p) & 0xFFFFF);
    }
  }
}

void DeltaFilter(uint8_t* memory, int32_t n, int32_t channels) {
  // Channels beyond the block length would write nothing.
  int32_t c = channels < n ? channels : n;
  const uint8_t* src = memory;
  for (int32_t k = 0; k < c; ++k) {
    uint8_t previous = 0;
    for (int64_t j = n + k; j < 2 * int64_t(n); j += channels) {
      previous = uint8_t(previous - *src++);
      memory[j] = previous;
    }
  }
}

inline int Abs(int v) { return v < 0 ? -v : v; }

// The prediction from the left, upper and upper-left bytes of one channel (Paeth): the byte
// nearest to previous + upper - upper-left; when the left byte is at least as near as the
// other two (pa <= pb and pa <= pc) it is the previous byte itself.
inline uint32_t PredictRgb(uint32_t previous, int upper, int upperLeft) {
  const int prev = int(previous);
  const int pa = Abs(upper - upperLeft);
  const int pb = Abs(prev - upperLeft);
  const int pc = Abs(prev + upper - 2 * upperLeft);
  const int byUpper = pc < pb ? upperLeft : upper;
  const int useUpper = -int((pa > pb) | (pa > pc));
  return uint32_t(prev ^ ((prev ^ byUpper) & useUpper));
}

void RgbFilter(uint8_t* memory, int32_t n, uint32_t widthParam, uint32_t firstRed) {
  int64_t w = int64_t(int32_t(widthParam)) - 3;
  uint8_t* d = memory + n;
  const uint8_t* src = memory;
  if (w >= 0 && w % 3 == 0 && n >= 3) {
    // Each byte's neighbours belong to its own channel and come before it, so the three
    // channels can run side by side, pixel by pixel, with the same result. The first row has
    // no upper neighbour (i < w + 3); later neighbours d[i - w], d[i - w - 3] lie in [d, d + i).
    const int32_t perChannel[3] = {(n + 2) / 3, (n + 1) / 3, n / 3};
    const uint8_t* s0 = memory;
    const uint8_t* s1 = s0 + perChannel[0];
    const uint8_t* s2 = s1 + perChannel[1];
    uint32_t p0 = 0, p1 = 0, p2 = 0;
    const int64_t firstUpper = w + 3;
    int32_t i = 0;
    for (; i + 3 <= n && i < firstUpper; i += 3) {
      p0 = (p0 - *s0++) & 0xFF;
      p1 = (p1 - *s1++) & 0xFF;
      p2 = (p2 - *s2++) & 0xFF;
      d[i] = uint8_t(p0);
      d[i + 1] = uint8_t(p1);
      d[i + 2] = uint8_t(p2);
    }
    const uint8_t* up = d - w;
    for (; i + 3 <= n; i += 3) {
      p0 = (PredictRgb(p0, up[i], up[i - 3]) - *s0++) & 0xFF;
      p1 = (PredictRgb(p1, up[i + 1], up[i - 2]) - *s1++) & 0xFF;
      p2 = (PredictRgb(p2, up[i + 2], up[i - 1]) - *s2++) & 0xFF;
      d[i] = uint8_t(p0);
      d[i + 1] = uint8_t(p1);
      d[i + 2] = uint8_t(p2);
    }
    // The last one or two bytes (channels 0 and 1).
    uint32_t* previous[2] = {&p0, &p1};
    const uint8_t** sources[2] = {&s0, &s1};
    for (int32_t k = 0; i + k < n; ++k) {
      uint32_t& p = *previous[k];
      const uint32_t predicted = i + k < firstUpper ? p : PredictRgb(p, up[i + k], up[i + k - 3]);
      p = (predicted - *(*sources[k])++) & 0xFF;
      d[i + k] = uint8_t(p);
    }
  } else {
    for (int32_t k = 0; k < 3; ++k) {
      uint32_t previous = 0;
      for (int32_t i = k; i < n; i += 3) {
        int64_t u = i - w;
        uint32_t predicted = previous;
        if (u >= 3) {
          // Masked like every machine access, so a hostile width stays inside the memory.
          uint32_t upper = memory[uint32_t(n + u) & kFilterMemoryMask];
          uint32_t upperLeft = memory[uint32_t(n + u - 3) & kFilterMemoryMask];
          predicted = PredictRgb(previous, int(upper), int(upperLeft));
        }
        previous = (predicted - *src++) & 0xFF;
        d[i] = uint8_t(previous);
      }
    }
  }
  // A first red byte beyond the output (or negative) corrects nothing.
  for (uint32_t i = firstRed; int64_t(i) < int64_t(n) - 2; i += 3) {
    uint8_t g = d[i + 1];
    d[i] = uint8_t(d[i] + g);
    d[i + 2] = uint8_t(d[i + 2] + g);
  }
}

#if defined(__SSE2__) || defined(__ARM_NEON)
constexpr bool kVectorAudioSums = true;
#else
constexpr bool kVectorAudioSums = false;
#endif

// Moves one weight towards the smallest error sum (the first one wins ties).
inline void AudioAdapt(const uint32_t (&err)[7], int& k1, int& k2, int& k3) {
  uint32_t least = err[0];
  int which = 0;
  for (int j = 1; j < 7; ++j) {
    if (err[j] < least) {
      least = err[j];
      which = j;
    }
  }
  switch (which) {
    case 1: if (k1 >= -16) --k1; break;
    case 2: if (k1 < 16) ++k1; break;
    case 3: if (k2 >= -16) --k2; break;
    case 4: if (k2 < 16) ++k2; break;
    case 5: if (k3 >= -16) --k3; break;
    case 6: if (k3 < 16) ++k3; break;
    default: break;
  }
}

// One audio channel: m source bytes from src, outputs to d[pos], d[pos + stride], ...
// The weights adapt after byte 0 (a no-op: all deltas are still 0, so every error sum equals
// the first) and then after each further 32 bytes. The weights are fixed within such a
// stretch, so its bytes are decoded first, with the deltas kept, and the error sums are then
// taken over the stretch in a loop the compiler vectorises (without vector units the sums
// are added as the bytes go). Every sum is below 32 * (1024 + 255), so 16 bits hold it exactly.
void AudioChannelRun(const uint8_t* src, uint8_t* d, uint32_t pos, uint32_t stride, int64_t m) {
  uint32_t prevByte = 0;
  int prevDelta = 0, d1 = 0, d2 = 0, d3 = 0, k1 = 0, k2 = 0, k3 = 0;
  int16_t delta1[32], delta2[32], delta3[32];
  auto step = [&](uint32_t s) {
    // k1 * d1 + k2 * d2 + k3 * d3 with the part that doesn't wait for the last byte split off.
    const int ready = k3 * d2 - k2 * d1;
    d3 = d2;
    d2 = prevDelta - d1;
    d1 = prevDelta;
    uint32_t predicted = ((8 * prevByte + uint32_t((k1 + k2) * prevDelta + ready)) >> 3) & 0xFF;
    uint32_t r = (predicted - s) & 0xFF;
    d[pos] = uint8_t(r);
    pos += stride;
    prevDelta = int8_t(uint8_t(r - prevByte));
    prevByte = r;
  };
  if (m <= 0) return;
  step(src[0]);
  for (int64_t j = 1; j < m; j += 32) {
    const uint8_t* s = src + j;
    if (m - j <= 32) {  // the last stretch: no adapting after it
      for (int64_t t = 0; t < m - j; ++t) step(s[t]);
      break;
    }
    uint16_t sum[7] = {0, 0, 0, 0, 0, 0, 0};
    auto add = [&sum](int e, int a, int b, int c) {
      sum[0] = uint16_t(sum[0] + Abs(e));
      sum[1] = uint16_t(sum[1] + Abs(e - a));
      sum[2] = uint16_t(sum[2] + Abs(e + a));
      sum[3] = uint16_t(sum[3] + Abs(e - b));
      sum[4] = uint16_t(sum[4] + Abs(e + b));
      sum[5] = uint16_t(sum[5] + Abs(e - c));
      sum[6] = uint16_t(sum[6] + Abs(e + c));
    };
    if (kVectorAudioSums) {
      for (int t = 0; t < 32; ++t) {
        step(s[t]);
        delta1[t] = int16_t(d1);
        delta2[t] = int16_t(d2);
        delta3[t] = int16_t(d3);
      }
      for (int t = 0; t < 32; ++t) add(int8_t(s[t]) * 8, delta1[t], delta2[t], delta3[t]);
    } else {
      for (int t = 0; t < 32; ++t) {
        step(s[t]);
        add(int8_t(s[t]) * 8, d1, d2, d3);
      }
    }
    const uint32_t err[7] = {sum[0], sum[1], sum[2], sum[3], sum[4], sum[5], sum[6]};
    AudioAdapt(err, k1, k2, k3);
  }
}

// Each channel is a run of source bytes, decoded to every channels-th output byte.
void AudioFilter(uint8_t* memory, int32_t n, int32_t channels) {
  int32_t c = channels < n ? channels : n;
  uint8_t* d = memory + n;
  const uint8_t* src = memory;
  for (int32_t k = 0; k < c; ++k) {
    const int64_t m = (int64_t(n) - k + channels - 1) / channels;
    AudioChannelRun(src, d, uint32_t(k), uint32_t(channels), m);  // positions stay below n + channels
    src += m;
  }
}

void EscapeFilter(uint8_t* memory, int32_t n) {
  int32_t src = 0;
  uint32_t dst = uint32_t(n > 0 ? n : 0);
  while (src < n) {
    uint8_t b = memory[src++];
    if (b == 2) {
      uint8_t x = memory[src++];  // may be memory[n], the first output byte
      b = x == 2 ? 2 : uint8_t(x - 32);
    }
    memory[dst++] = b;
  }
  SetGlobal(memory, kGlobalBlockLength, dst - uint32_t(n > 0 ? n : 0));
  SetGlobal(memory, kGlobalOutputPosition, uint32_t(n));
}

}  // namespace

void RunBuiltinFilter(BuiltinFilterType type, uint8_t* memory, const uint32_t* registers) {
  int32_t n = int32_t(registers[4]);
  uint32_t filePos = registers[6];
  switch (type) {
    case BuiltinE8:
    case BuiltinE8E9:
      if (n < kInPlaceLimit) X86Filter(memory, n, filePos, type == BuiltinE8E9);
      break;
    case BuiltinItanium:
      if (n < kInPlaceLimit) ItaniumFilter(memory, n, filePos);
      break;
    case BuiltinDelta:
      SetGlobal(memory, kGlobalOutputPosition, uint32_t(n));
      if (n < kAppendLimit) DeltaFilter(memory, n, int32_t(registers[0]));
      break;
    case BuiltinRgb:
      SetGlobal(memory, kGlobalOutputPosition, uint32_t(n));
      if (n < kAppendLimit) RgbFilter(memory, n, registers[0], registers[1]);
      break;
    case BuiltinAudio:
      SetGlobal(memory, kGlobalOutputPosition, uint32_t(n));
      if (n < kAppendLimit) AudioFilter(memory, n, int32_t(registers[0]));
      break;
    case BuiltinEscape:
      if (n < kAppendLimit) EscapeFilter(memory, n);
      break;
    default:
      break;
  }
}
