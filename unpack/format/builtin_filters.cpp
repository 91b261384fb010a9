// Native versions of the seven known filter programs. They work directly on the filter
// machine's memory: the block is at address 0, types 4..7 write their output right after it.
// Sizes and counts from the registers are signed; a negative one means no work.
//
// The image and audio filters are serial chains, each byte predicted from the one before, so
// their speed comes from running independent chains side by side: the image filter's three
// colour channels, pixel by pixel, and up to four audio channels, each in the lanes of one
// vector where SSE2 is there (scalar code in pairs otherwise). Everything else in those
// loops (error sums, colour correction) is taken in wide steps beside the chain.
// On x86 the SSE2 code is always compiled, for its own target, and chosen at run time, so the
// 32-bit module keeps running on processors without it.
// The image prediction becomes a choice by an interval of the previous byte, worked out from
// the row above ahead of the chain (RgbBlockTable), with an SSE4.1 chain beside the SSE2 one.
#include "unpack/format/builtin_filters.h"

#include <cstring>

#if defined(__i386__) || defined(__x86_64__)
#include <emmintrin.h>
#include <smmintrin.h>
#define ZEF_FILTER_SSE2 1
// Entry points also realign the stack: 32-bit Windows keeps it only 4-byte aligned.
#define ZEF_SSE2 __attribute__((target("sse2")))
#define ZEF_SSE2_ENTRY __attribute__((target("sse2"), force_align_arg_pointer))
#endif

#include "platform/byte_order.h"
#include "platform/cpu_features.h"
#include "unpack/format/filter_machine.h"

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

#ifdef ZEF_FILTER_SSE2
inline bool UseSse2() { return HasCpuFeatures(CpuSse2); }
#endif

constexpr int32_t kInPlaceLimit = 0x3C000;
constexpr int32_t kAppendLimit = 0x1E000;

void X86Filter(uint8_t* data, int32_t n, uint32_t filePos, bool jumpsToo) {
  const int32_t kFileSize = 0x1000000;
  int32_t i = 0;
  while (i + 4 < n) {
    // Find the next marker quickly; most bytes are not one.
    const uint8_t* p = data + i;
    const uint8_t* end = data + (n - 4);
    // Eight bytes at a time: a byte of (w AND mask) XOR 0xE8.. is zero exactly at a marker (the
    // system's memchr, a byte loop under Wine, took 14,000 calls for the corpus).
    const uint8_t mask = jumpsToo ? 0xFE : 0xFF;
    const uint64_t wideMask = 0x0101010101010101ull * mask;
    while (end - p >= 8) {
      uint64_t w;
      memcpy(&w, p, 8);
      uint64_t t = (w & wideMask) ^ 0xE8E8E8E8E8E8E8E8ull;
      if ((t - 0x0101010101010101ull) & ~t & 0x8080808080808080ull) break;
      p += 8;
    }
    while (p < end && (*p & mask) != 0xE8) ++p;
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

// The channels' state on the fast path: the next source byte and the previous output byte of
// each.
struct RgbChannels {
  const uint8_t* source[3];
  uint32_t previous[3];
};

#ifdef ZEF_FILTER_SSE2
// Pixels taken at a time (at most one row, see below): in small blocks the next block's table is
// worked out while the chain of this one still runs (16 pixels decode faster than 64 or 8).
constexpr int32_t kRgbBlock = 16;

// Four bytes into the low lane as one load (byte loads combined by hand are not merged at -Os).
ZEF_SSE2 inline __m128i LoadWordSse2(const uint8_t* p) {
  int word;
  memcpy(&word, p, 4);
  return _mm_cvtsi32_si128(word);
}

// The three source planes interleaved into four bytes a pixel, 16 pixels at a time: reads up
// to 15 bytes past a plane stay in the machine's memory (the block is below 0x1E000) and only
// fill lanes of pixels beyond the block.
ZEF_SSE2 inline void InterleaveRgbSources(const uint8_t* a, const uint8_t* b, const uint8_t* c, int32_t pixels,
                                          uint8_t* sources) {
  const __m128i zero = _mm_setzero_si128();
  for (int32_t k = 0; k < pixels; k += 16) {
    const __m128i ab = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k));
    const __m128i bb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k));
    const __m128i cb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + k));
    const __m128i abLow = _mm_unpacklo_epi8(ab, bb), abHigh = _mm_unpackhi_epi8(ab, bb);
    const __m128i cLow = _mm_unpacklo_epi8(cb, zero), cHigh = _mm_unpackhi_epi8(cb, zero);
    __m128i* to = reinterpret_cast<__m128i*>(sources + 4 * k);
    _mm_store_si128(to, _mm_unpacklo_epi16(abLow, cLow));
    _mm_store_si128(to + 1, _mm_unpackhi_epi16(abLow, cLow));
    _mm_store_si128(to + 2, _mm_unpacklo_epi16(abHigh, cHigh));
    _mm_store_si128(to + 3, _mm_unpackhi_epi16(abHigh, cHigh));
  }
}

// With the upper byte U and the upper-left byte L fixed, the prediction as a function of the
// previous byte p is p itself outside an interval of p and, inside it, min(U, L) up to a split
// and max(U, L) from there on (ties included):
//   U > L, t = U - L: the interval is max(0, L - 2t + 1) .. U - 1, with L below
//     max(0, L - floor(t / 2)) and U from there;
//   U <= L, s = L - U: it is U + 1 .. min(255, L + 2s - 1) (empty for s = 0), with U up to
//     L + floor(s / 2) and L above.
// Interval and split depend on the row above only, so they are worked out 16 bytes at a
// time (saturating byte arithmetic gives the bounds at 0 and 255) for a block of pixels of at
// most one row, whose upper row is then complete. The chain from one pixel to the next keeps
// the three channels in the byte lanes of one vector, biased by 0x80 so that signed compares
// order them, compares them with the interval's first and last byte and with the split, and
// selects among p - s, min - s and max - s, where s is the source byte: three steps with
// SSE4.1's blends, five with SSE2's logic operations.
// Each step stores four bytes; the fourth is the next pixel's first, written again by the next
// step (hence i + 4 <= n), and no read reaches it before: every upper neighbour lies w >= 3
// bytes back, and a block's table takes only its own pixels from the row above.
struct RgbTable {
  // Per byte of a block, in the output's order, biased: the interval's first and last byte,
  // the split, min(U, L) and max(U, L). The last pixel's load reaches one byte past 3 * kRgbBlock.
  alignas(16) uint8_t bytes[5][3 * kRgbBlock + 16];
  alignas(16) uint8_t sources[4 * kRgbBlock];  // the source bytes, four a pixel
};

// The table of a block of `pixels` pixels whose row above starts at `above`; takes their source
// bytes. Where the split lies at 256 (U < L, L + floor(s / 2) >= 255) it reads as 0, and the part
// above it gets min(U, L) as well.
ZEF_SSE2 __attribute__((noinline)) void RgbBlockTable(RgbTable& table, const uint8_t* above, RgbChannels& ch,
                                                    int32_t pixels) {
  InterleaveRgbSources(ch.source[0], ch.source[1], ch.source[2], pixels, table.sources);
  for (int k = 0; k < 3; ++k) ch.source[k] += pixels;
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  const __m128i bias = _mm_set1_epi8(char(0x80));
  for (int32_t k = 0; k < 3 * pixels; k += 16) {
    const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(above + k));
    const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(above + k - 3));
    const __m128i t = _mm_subs_epu8(u, l), s = _mm_subs_epu8(l, u);  // one of them is 0
    const __m128i tLess = _mm_subs_epu8(t, one), sLess = _mm_subs_epu8(s, one);
    const __m128i halfT = _mm_sub_epi8(t, _mm_avg_epu8(t, zero));  // floor(t / 2)
    const __m128i halfS = _mm_sub_epi8(s, _mm_avg_epu8(s, zero));
    // Both cases at once, each term 0 in the other case; for U = L the interval is L alone
    // (whose prediction, L, is the previous byte).
    const __m128i start = _mm_sub_epi8(_mm_subs_epu8(_mm_subs_epu8(l, t), tLess), sLess);
    const __m128i down = _mm_cmpeq_epi8(t, zero);  // U <= L: -1
    const __m128i end = _mm_add_epi8(_mm_adds_epu8(_mm_adds_epu8(l, s), sLess), t);
    const __m128i split = _mm_sub_epi8(_mm_subs_epu8(_mm_adds_epu8(l, halfS), halfT), down);
    const __m128i least = _mm_min_epu8(u, l), greatest = _mm_max_epu8(u, l);
    const __m128i none = _mm_and_si128(_mm_cmpeq_epi8(split, zero), down);
    uint8_t* to = table.bytes[0] + k;
    _mm_store_si128(reinterpret_cast<__m128i*>(to), _mm_xor_si128(start, bias));
    _mm_store_si128(reinterpret_cast<__m128i*>(to + sizeof table.bytes[0]),
                    _mm_xor_si128(_mm_sub_epi8(_mm_sub_epi8(end, one), down), bias));
    _mm_store_si128(reinterpret_cast<__m128i*>(to + 2 * sizeof table.bytes[0]), _mm_xor_si128(split, bias));
    _mm_store_si128(reinterpret_cast<__m128i*>(to + 3 * sizeof table.bytes[0]), _mm_xor_si128(least, bias));
    _mm_store_si128(reinterpret_cast<__m128i*>(to + 4 * sizeof table.bytes[0]),
                    _mm_xor_si128(_mm_xor_si128(greatest, _mm_and_si128(_mm_xor_si128(greatest, least), none)), bias));
  }
}

// One block's chain from the previous pixel p (biased) on; returns the block's last pixel.
ZEF_SSE2 __attribute__((noinline)) __m128i RgbChainSse2(const RgbTable& table, __m128i p, uint8_t* out,
                                                      int32_t pixels) {
  const __m128i bias = _mm_set1_epi8(char(0x80));
  for (int32_t k = 0; k < pixels; ++k) {
    const __m128i src = LoadWordSse2(table.sources + 4 * k);
    const __m128i byLow = _mm_sub_epi8(LoadWordSse2(table.bytes[3] + 3 * k), src);
    const __m128i byHigh = _mm_sub_epi8(LoadWordSse2(table.bytes[4] + 3 * k), src);
    const __m128i outside = _mm_or_si128(_mm_cmpgt_epi8(LoadWordSse2(table.bytes[0] + 3 * k), p),
                                         _mm_cmpgt_epi8(p, LoadWordSse2(table.bytes[1] + 3 * k)));
    const __m128i low = _mm_cmpgt_epi8(LoadWordSse2(table.bytes[2] + 3 * k), p);
    const __m128i chosen = _mm_xor_si128(byHigh, _mm_and_si128(low, _mm_xor_si128(byLow, byHigh)));
    p = _mm_or_si128(_mm_and_si128(outside, _mm_sub_epi8(p, src)), _mm_andnot_si128(outside, chosen));
    const uint32_t word = uint32_t(_mm_cvtsi128_si32(_mm_xor_si128(p, bias)));
    memcpy(out + 3 * k, &word, 4);
  }
  return p;
}

__attribute__((target("sse4.1"), noinline)) __m128i RgbChainSse41(const RgbTable& table, __m128i p, uint8_t* out,
                                                                  int32_t pixels) {
  const __m128i bias = _mm_set1_epi8(char(0x80));
  for (int32_t k = 0; k < pixels; ++k) {
    const __m128i src = LoadWordSse2(table.sources + 4 * k);
    const __m128i byLow = _mm_sub_epi8(LoadWordSse2(table.bytes[3] + 3 * k), src);
    const __m128i byHigh = _mm_sub_epi8(LoadWordSse2(table.bytes[4] + 3 * k), src);
    const __m128i outside = _mm_or_si128(_mm_cmpgt_epi8(LoadWordSse2(table.bytes[0] + 3 * k), p),
                                         _mm_cmpgt_epi8(p, LoadWordSse2(table.bytes[1] + 3 * k)));
    const __m128i low = _mm_cmpgt_epi8(LoadWordSse2(table.bytes[2] + 3 * k), p);
    p = _mm_blendv_epi8(_mm_blendv_epi8(byHigh, byLow, low), _mm_sub_epi8(p, src), outside);
    const uint32_t word = uint32_t(_mm_cvtsi128_si32(_mm_xor_si128(p, bias)));
    memcpy(out + 3 * k, &word, 4);
  }
  return p;
}

// Pixels (whole ones, i + 4 <= n) in blocks of at most one row and kRgbBlock pixels from byte i
// on, past the first row (w >= 3), with SSE4.1's chain or SSE2's; returns the first byte left.
ZEF_SSE2_ENTRY int32_t RgbPixelsSse2(uint8_t* d, const uint8_t* up, RgbChannels& ch, int32_t i, int32_t n,
                                     bool sse41) {
  const __m128i bias = _mm_set1_epi8(char(0x80));
  const uint32_t first = ch.previous[0] | ch.previous[1] << 8 | ch.previous[2] << 16;
  __m128i p = _mm_xor_si128(_mm_cvtsi32_si128(int(first)), bias);
  const int32_t widest = d - up < 3 * kRgbBlock ? int32_t(d - up) : 3 * kRgbBlock;
  RgbTable table;
  while (i + 4 <= n) {
    const int32_t pixels = int32_t(uint32_t(n - 1 - i < widest ? n - 1 - i : widest) / 3u);
    RgbBlockTable(table, up + i, ch, pixels);
    p = sse41 ? RgbChainSse41(table, p, d + i, pixels) : RgbChainSse2(table, p, d + i, pixels);
    i += 3 * pixels;
  }
  const uint32_t last = uint32_t(_mm_cvtsi128_si32(_mm_xor_si128(p, bias)));
  for (int k = 0; k < 3; ++k) ch.previous[k] = (last >> (8 * k)) & 0xFF;
  return i;
}

// The colour correction 16 pixels (48 bytes) at a time from a first red byte i < 3 while a
// whole chunk and one byte more fit below n; returns the first red byte left. Red bytes take
// the byte after them, blue bytes the byte before them (both the pixel's green, which itself
// stays), selected by a mask per phase. The byte before comes from the vector before, kept
// in a register: a load of it would overlap that vector's store, which store forwarding
// cannot serve. The bytes beyond the chunk only feed masked-out lanes.
ZEF_SSE2_ENTRY uint32_t RgbGreenSse2(uint8_t* d, uint32_t i, int32_t n) {
  alignas(16) uint8_t masks[2][48];
  for (int b = 0; b < 48; ++b) {
    masks[0][b] = b % 3 == 0 ? 0xFF : 0;
    masks[1][b] = b % 3 == 2 ? 0xFF : 0;
  }
  __m128i last = _mm_setzero_si128();
  for (; int64_t(i) + 48 < int64_t(n); i += 48) {
    for (int v = 0; v < 3; ++v) {
      uint8_t* p = d + i + 16 * v;
      const __m128i mid = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
      const __m128i before = _mm_or_si128(_mm_slli_si128(mid, 1), _mm_srli_si128(last, 15));
      const __m128i red = _mm_load_si128(reinterpret_cast<const __m128i*>(masks[0] + 16 * v));
      const __m128i blue = _mm_load_si128(reinterpret_cast<const __m128i*>(masks[1] + 16 * v));
      const __m128i add = _mm_or_si128(_mm_and_si128(after, red), _mm_and_si128(before, blue));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_add_epi8(mid, add));
      last = mid;
    }
  }
  return i;
}
#endif

// Bytes [i, end) one at a time from a pixel's first byte i on, the channels in turn; below firstUpper
// there is no upper neighbour.
void RgbBytes(RgbChannels& ch, uint8_t* d, const uint8_t* up, int32_t i, int32_t end, int64_t firstUpper) {
  for (int k = 0; i < end; ++i, k = k == 2 ? 0 : k + 1) {
    uint32_t& p = ch.previous[k];
    const uint32_t predicted = i < firstUpper ? p : PredictRgb(p, up[i], up[i - 3]);
    p = (predicted - *ch.source[k]++) & 0xFF;
    d[i] = uint8_t(p);
  }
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
    RgbChannels ch = {{memory, memory + perChannel[0], memory + perChannel[0] + perChannel[1]}, {0, 0, 0}};
    const int64_t firstUpper = w + 3;
    const uint8_t* up = d - w;
    int32_t i = firstUpper < n ? int32_t(firstUpper) : n;
    RgbBytes(ch, d, up, 0, i, firstUpper);
#ifdef ZEF_FILTER_SSE2
    if (w >= 3 && UseSse2()) {
      i = RgbPixelsSse2(d, up, ch, i, n, HasCpuFeatures(CpuSse41));
    }
#endif
    uint32_t p0 = ch.previous[0], p1 = ch.previous[1], p2 = ch.previous[2];
    const uint8_t *s0 = ch.source[0], *s1 = ch.source[1], *s2 = ch.source[2];
    for (; i + 3 <= n; i += 3) {
      p0 = (PredictRgb(p0, up[i], up[i - 3]) - *s0++) & 0xFF;
      p1 = (PredictRgb(p1, up[i + 1], up[i - 2]) - *s1++) & 0xFF;
      p2 = (PredictRgb(p2, up[i + 2], up[i - 1]) - *s2++) & 0xFF;
      d[i] = uint8_t(p0);
      d[i + 1] = uint8_t(p1);
      d[i + 2] = uint8_t(p2);
    }
    // The last one or two bytes (channels 0 and 1).
    ch = {{s0, s1, s2}, {p0, p1, p2}};
    RgbBytes(ch, d, up, i, n, firstUpper);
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
  uint32_t i = firstRed;
#ifdef ZEF_FILTER_SSE2
  if (n >= 49 && i < 3 && UseSse2()) i = RgbGreenSse2(d, i, n);
#endif
  for (; int64_t(i) < int64_t(n) - 2; i += 3) {
    uint8_t g = d[i + 1];
    d[i] = uint8_t(d[i] + g);
    d[i + 2] = uint8_t(d[i + 2] + g);
  }
}

// The audio filter, rewritten around the deltas Q(t) = output(t) - output(t - 1) as signed
// bytes. The three differences it weights are D1 = Q(t-1), D2 = Q(t-1) - Q(t-2) and
// D3 = Q(t-2) - Q(t-3), and (8 P + X) >> 3 = P + (X >> 3) for the previous byte P, so
//   Q(t) = (X >> 3) - s  (mod 256, as a signed byte),  X = (K1 + K2) Q1 + (K3 - K2) Q2 - K3 Q3
// and the output is a running sum of the deltas, off the chain from one byte to the next.
// That chain (multiply, add, shift, subtract, sign extension) is still serial within a
// channel, so the channels are decoded side by side (in vector lanes where there are vector
// units) for the CPU to overlap them.
// The weights adapt after byte 0 (a no-op: all deltas are still 0, so every error sum equals
// the first) and after each further 32 bytes, so between adaptations the weights are fixed
// and a stretch of 32 bytes is decoded in one go, its error sums taken separately. Every sum
// is below 32 * (1024 + 255), so 16 bits hold it exactly.
struct AudioState {
  int q1 = 0, q2 = 0, q3 = 0;  // the last three deltas, newest first
  int k1 = 0, k2 = 0, k3 = 0;
  uint32_t last = 0;  // the previous output byte, in the low 8 bits
};

constexpr int kAudioStretch = 32;

inline uint16_t Abs16(int16_t v) { return uint16_t(v < 0 ? -v : v); }

// Out of line on x86-32: inlined, it took registers from the loop over the sums there.
#if defined(__x86_64__)
inline
#else
__attribute__((noinline))
#endif
void AudioAdaptWeights(const uint32_t (&err)[7], AudioState& st) {
  AudioAdapt(err, st.k1, st.k2, st.k3);
}

// Error sums over a stretch of one channel, then the adaptation; history[t + 3] is the delta
// of byte t, the three before it those of the bytes before the stretch. Kept in 16 bits
// (every value fits), which lets the compiler add eight bytes at a time.
void AudioAdaptToStretch(AudioState& st, const uint8_t* s, const int16_t* history) {
  uint16_t sum[7] = {0, 0, 0, 0, 0, 0, 0};
  for (int t = 0; t < kAudioStretch; ++t) {
    const int16_t e = int16_t(int8_t(s[t]) * 8);
    const int16_t a = history[t + 2];
    const int16_t b = int16_t(history[t + 2] - history[t + 1]);
    const int16_t c = int16_t(history[t + 1] - history[t]);
    sum[0] = uint16_t(sum[0] + Abs16(e));
    sum[1] = uint16_t(sum[1] + Abs16(int16_t(e - a)));
    sum[2] = uint16_t(sum[2] + Abs16(int16_t(e + a)));
    sum[3] = uint16_t(sum[3] + Abs16(int16_t(e - b)));
    sum[4] = uint16_t(sum[4] + Abs16(int16_t(e + b)));
    sum[5] = uint16_t(sum[5] + Abs16(int16_t(e - c)));
    sum[6] = uint16_t(sum[6] + Abs16(int16_t(e + c)));
  }
  const uint32_t err[7] = {sum[0], sum[1], sum[2], sum[3], sum[4], sum[5], sum[6]};
  AudioAdaptWeights(err, st);
}

// Decodes whole stretches [j, j + 32) of G channels side by side while they fit below m,
// adapting the weights after each; returns the first byte index not decoded. Channel g
// reads src[g][j..] and writes d[pos + g + j * stride]; all its indexes below m are valid.
template <int G>
int64_t AudioStretches(AudioState* st, const uint8_t* const* src, uint8_t* d, uint32_t pos,
                       uint32_t stride, int64_t j, int64_t m) {
  // Everything but the newest two deltas and the output bytes lives in local arrays, so the
  // G chains fit in the registers; the third delta is read back from the history.
  int q1[G], q2[G];
  uint32_t last[G];
  for (int g = 0; g < G; ++g) {
    q1[g] = st[g].q1;
    q2[g] = st[g].q2;
    last[g] = st[g].last;
  }
  int16_t history[G][kAudioStretch + 3];
  uint8_t source[G][kAudioStretch];
  for (int g = 0; g < G; ++g) {
    history[g][0] = int16_t(st[g].q3);
    history[g][1] = int16_t(q2[g]);
    history[g][2] = int16_t(q1[g]);
  }
  for (; m - j >= kAudioStretch; j += kAudioStretch) {
    int ka[G], kb[G], kc[G];
    for (int g = 0; g < G; ++g) {
      ka[g] = st[g].k1 + st[g].k2;
      kb[g] = st[g].k3 - st[g].k2;
      kc[g] = -st[g].k3;
      memcpy(source[g], src[g] + j, kAudioStretch);
    }
    uint32_t at = pos + uint32_t(j) * stride;
    for (int t = 0; t < kAudioStretch; ++t) {
      for (int g = 0; g < G; ++g) {
        const int x = ka[g] * q1[g] + kb[g] * q2[g] + kc[g] * history[g][t];
        const int q = int8_t(uint8_t(uint32_t(x >> 3) - source[g][t]));
        q2[g] = q1[g];
        q1[g] = q;
        last[g] += uint32_t(q);
        d[at + uint32_t(g)] = uint8_t(last[g]);
        history[g][t + 3] = int16_t(q);
      }
      at += stride;
    }
    for (int g = 0; g < G; ++g) {
      AudioAdaptToStretch(st[g], source[g], history[g]);
      history[g][0] = history[g][kAudioStretch];
      history[g][1] = history[g][kAudioStretch + 1];
      history[g][2] = history[g][kAudioStretch + 2];
    }
  }
  for (int g = 0; g < G; ++g) {
    st[g].q1 = q1[g];
    st[g].q2 = q2[g];
    st[g].q3 = history[g][0];
    st[g].last = last[g];
  }
  return j;
}

// Bytes [j, m) of one channel with no weight update among them (byte 0, or the last, partial
// stretch).
void AudioSteps(AudioState& st, const uint8_t* src, uint8_t* d, uint32_t pos, uint32_t stride,
                int64_t j, int64_t m) {
  const int ka = st.k1 + st.k2, kb = st.k3 - st.k2, kc = -st.k3;
  uint32_t at = pos + uint32_t(j) * stride;
  for (; j < m; ++j) {
    const int x = ka * st.q1 + kb * st.q2 + kc * st.q3;
    const int q = int8_t(uint8_t(uint32_t(x >> 3) - src[j]));
    st.q3 = st.q2;
    st.q2 = st.q1;
    st.q1 = q;
    st.last += uint32_t(q);
    d[at] = uint8_t(st.last);
    at += stride;
  }
}

constexpr int kAudioLanes = 4;

#ifdef ZEF_FILTER_SSE2
// One field of each channel's state in lanes 0..3 and again in lanes 4..7.
ZEF_SSE2 inline __m128i LoadLanes(const AudioState* st, int lanes, int AudioState::*field) {
  alignas(16) int16_t v[8] = {};
  for (int g = 0; g < lanes; ++g) v[g] = v[g + 4] = int16_t(st[g].*field);
  return _mm_load_si128(reinterpret_cast<const __m128i*>(v));
}

ZEF_SSE2 inline __m128i LoadRow(const int16_t* row) { return _mm_load_si128(reinterpret_cast<const __m128i*>(row)); }

// Keeps the compiler from seeing through a value: from regrouping a sum across it (which
// would lengthen the chain) or folding constants made from it into loads (each one an
// address to relocate in the 32-bit module).
ZEF_SSE2 inline void AudioKeep(__m128i& v) { __asm__("" : "+x"(v)); }

// The adaptation (as AudioAdapt) of every lane at once, without branches: the error sums
// E0 in e0's low half, E1 and E2 in e12's low and high halves, and so on; the weights in
// both halves, as the result. ones: all bits set.
ZEF_SSE2 inline void AudioAdaptLanes(__m128i e0, __m128i e12, __m128i e34, __m128i e56, __m128i ones,
                                     __m128i& k1, __m128i& k2, __m128i& k3) {
  // Unsigned order as signed order; the first of equal sums wins.
  const __m128i bias = _mm_slli_epi16(ones, 15);
  const __m128i sums[6] = {e12, _mm_unpackhi_epi64(e12, e12), e34, _mm_unpackhi_epi64(e34, e34),
                           e56, _mm_unpackhi_epi64(e56, e56)};
  __m128i least = _mm_xor_si128(e0, bias);
  __m128i which = _mm_setzero_si128(), index = which;
  for (int i = 0; i < 6; ++i) {
    const __m128i v = _mm_xor_si128(sums[i], bias);
    index = _mm_sub_epi16(index, ones);
    which = _mm_max_epi16(which, _mm_and_si128(_mm_cmpgt_epi16(least, v), index));
    least = _mm_min_epi16(least, v);
  }
  which = _mm_unpacklo_epi64(which, which);
  // Down by one at choice 2w + 1, up by one at 2w + 2 (masks of -1), within -17..16.
  const __m128i highest = _mm_slli_epi16(_mm_srli_epi16(ones, 15), 4);
  const __m128i lowest = _mm_xor_si128(highest, ones);
  __m128i* k[3] = {&k1, &k2, &k3};
  index = _mm_setzero_si128();
  for (int w = 0; w < 3; ++w) {
    const __m128i down = _mm_cmpeq_epi16(which, index = _mm_sub_epi16(index, ones));
    const __m128i up = _mm_cmpeq_epi16(which, index = _mm_sub_epi16(index, ones));
    *k[w] = _mm_min_epi16(_mm_max_epi16(_mm_add_epi16(*k[w], _mm_sub_epi16(down, up)), lowest), highest);
  }
}

#if !defined(__x86_64__)
// The rows (e, -e) of a stretch from its source rows; returns the sums of max(e, 0) and
// max(-e, 0).
ZEF_SSE2 __attribute__((noinline)) __m128i AudioErrors(const int16_t (*source)[8], int16_t (*errors)[8],
                                                       __m128i upper) {
  const __m128i zero = _mm_setzero_si128();
  __m128i m0 = zero;
  for (int t = 0; t < kAudioStretch; ++t) {
    const __m128i e = _mm_sub_epi16(_mm_xor_si128(_mm_srai_epi16(LoadRow(source[t]), 5), upper), upper);
    _mm_store_si128(reinterpret_cast<__m128i*>(errors[t]), e);
    m0 = _mm_add_epi16(m0, _mm_max_epi16(e, zero));
  }
  return m0;
}

// The chain over a stretch, from the weights times 32 and the rows of AudioStretchesVector.
// A function of its own, so that x86-32 keeps the deltas in registers.
ZEF_SSE2 __attribute__((noinline)) void AudioChain(int16_t (*history)[8], const int16_t (*source)[8], __m128i wa,
                                                   __m128i wb, __m128i wc) {
  __m128i c1 = LoadRow(history[2]), c2 = LoadRow(history[1]);
  for (int t = 0; t < kAudioStretch; ++t) {
    __m128i ready = _mm_sub_epi16(_mm_add_epi16(_mm_mullo_epi16(wb, c2), _mm_mullo_epi16(wc, LoadRow(history[t]))),
                                  LoadRow(source[t]));
    AudioKeep(ready);
    c2 = c1;
    c1 = _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(wa, c1), ready), 8);
    _mm_store_si128(reinterpret_cast<__m128i*>(history[t + 3]), c1);
  }
}

// The sums of max(+-e, D) for D1, D2 and D3 over a stretch, and the sum of D1.
ZEF_SSE2 __attribute__((noinline)) void AudioMaxSums(const int16_t (*history)[8], const int16_t (*errors)[8],
                                                     __m128i* m) {
  __m128i m1 = _mm_setzero_si128(), m2 = m1, m3 = m1, sum = m1;
  for (int t = 0; t < kAudioStretch; ++t) {
    const __m128i e = LoadRow(errors[t]);
    const __m128i d1 = LoadRow(history[t + 2]);
    m1 = _mm_add_epi16(m1, _mm_max_epi16(e, d1));
    sum = _mm_add_epi16(sum, d1);
    m2 = _mm_add_epi16(m2, _mm_max_epi16(e, _mm_sub_epi16(d1, LoadRow(history[t + 1]))));
    m3 = _mm_add_epi16(m3, _mm_max_epi16(e, _mm_sub_epi16(LoadRow(history[t + 1]), LoadRow(history[t]))));
  }
  m[0] = m1;
  m[1] = m2;
  m[2] = m3;
  m[3] = sum;
}
#endif

// The output bytes of a stretch (at out, out + stride, ...) from its deltas and the running
// sum, which it moves on (the output bytes in its low lanes). Four channels one after
// another are 16 bytes of four steps at a time: the deltas as bytes, summed along the
// steps in two shifts.
ZEF_SSE2 __attribute__((noinline)) void AudioOutput(const int16_t (*history)[8], __m128i& sum, uint8_t* out,
                                                    uint32_t stride, int lanes) {
  __m128i s = sum;
  if (lanes == 4 && stride == 4) {
    const __m128i low = _mm_srli_epi16(_mm_slli_epi16(s, 8), 8);
    __m128i last = _mm_shuffle_epi32(_mm_packus_epi16(low, low), 0);  // the previous output bytes in every word
    for (int t = 0; t < kAudioStretch; t += 4) {
      const __m128i a = _mm_unpacklo_epi64(LoadRow(history[t + 3]), LoadRow(history[t + 4]));
      const __m128i b = _mm_unpacklo_epi64(LoadRow(history[t + 5]), LoadRow(history[t + 6]));
      __m128i x = _mm_packs_epi16(a, b);
      x = _mm_add_epi8(x, _mm_slli_si128(x, 4));
      x = _mm_add_epi8(_mm_add_epi8(x, _mm_slli_si128(x, 8)), last);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * t), x);
      last = _mm_shuffle_epi32(x, _MM_SHUFFLE(3, 3, 3, 3));
    }
    sum = _mm_unpacklo_epi8(last, _mm_setzero_si128());
    return;
  }
  if (lanes == 2 && stride == 2) {  // the same, 8 steps a store
    const __m128i low = _mm_srli_epi16(_mm_slli_epi16(s, 8), 8);
    __m128i last = _mm_shuffle_epi32(_mm_shufflelo_epi16(_mm_packus_epi16(low, low), 0), 0);
    for (int t = 0; t < kAudioStretch; t += 8) {
      const __m128i* row = reinterpret_cast<const __m128i*>(history[t + 3]);
      const __m128i a = _mm_unpacklo_epi64(_mm_unpacklo_epi32(row[0], row[1]), _mm_unpacklo_epi32(row[2], row[3]));
      const __m128i b = _mm_unpacklo_epi64(_mm_unpacklo_epi32(row[4], row[5]), _mm_unpacklo_epi32(row[6], row[7]));
      __m128i x = _mm_packs_epi16(a, b);
      x = _mm_add_epi8(x, _mm_slli_si128(x, 2));
      x = _mm_add_epi8(x, _mm_slli_si128(x, 4));
      x = _mm_add_epi8(_mm_add_epi8(x, _mm_slli_si128(x, 8)), last);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * t), x);
      last = _mm_shuffle_epi32(_mm_shufflehi_epi16(x, _MM_SHUFFLE(3, 3, 3, 3)), _MM_SHUFFLE(3, 3, 3, 3));
    }
    sum = _mm_unpacklo_epi8(last, _mm_setzero_si128());
    return;
  }
  for (int t = 0; t < kAudioStretch; ++t) {
    s = _mm_add_epi16(s, LoadRow(history[t + 3]));
    const __m128i bytes = _mm_srli_epi16(_mm_slli_epi16(s, 8), 8);
    const uint32_t word = uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(bytes, bytes)));
    if (lanes == 4) {
      memcpy(out, &word, 4);
    } else {
      for (int g = 0; g < lanes; ++g) out[g] = uint8_t(word >> (8 * g));
    }
    out += stride;
  }
  sum = s;
}

#if defined(__x86_64__)
// The chain and all the error sums in one loop (as AudioErrors and AudioMaxSums), the sums
// of each byte from the deltas before it, in registers already: with sixteen registers they
// run in the time the chain leaves. m[4]: the sums of max(+-e, 0).
ZEF_SSE2 __attribute__((noinline)) void AudioChainAndSums(int16_t (*history)[8], const int16_t (*source)[8],
                                                          __m128i upper, __m128i wa, __m128i wb, __m128i wc,
                                                          __m128i* m) {
  const __m128i zero = _mm_setzero_si128();
  __m128i c1 = LoadRow(history[2]), c2 = LoadRow(history[1]);
  __m128i m0 = zero, m1 = zero, m2 = zero, m3 = zero, sum = zero;
  for (int t = 0; t < kAudioStretch; ++t) {
    const __m128i c3 = LoadRow(history[t]);
    const __m128i sv = LoadRow(source[t]);
    __m128i ready = _mm_sub_epi16(_mm_add_epi16(_mm_mullo_epi16(wb, c2), _mm_mullo_epi16(wc, c3)), sv);
    AudioKeep(ready);
    const __m128i e = _mm_sub_epi16(_mm_xor_si128(_mm_srai_epi16(sv, 5), upper), upper);
    m0 = _mm_add_epi16(m0, _mm_max_epi16(e, zero));
    m1 = _mm_add_epi16(m1, _mm_max_epi16(e, c1));
    sum = _mm_add_epi16(sum, c1);
    m2 = _mm_add_epi16(m2, _mm_max_epi16(e, _mm_sub_epi16(c1, c2)));
    m3 = _mm_add_epi16(m3, _mm_max_epi16(e, _mm_sub_epi16(c2, c3)));
    c2 = c1;
    c1 = _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(wa, c1), ready), 8);
    _mm_store_si128(reinterpret_cast<__m128i*>(history[t + 3]), c1);
  }
  m[0] = m1;
  m[1] = m2;
  m[2] = m3;
  m[3] = sum;
  m[4] = m0;
}
#endif

// Up to four channels in 16-bit lanes 0..3 of a vector and again in lanes 4..7, a stretch
// at a time. The chain takes weights times 32: Y = 32 (K1 + K2) Q1 + 32 (K3 - K2) Q2
// - 32 K3 Q3 - 256 s = 32 X - 256 s (mod 2^16) holds the new delta, (X >> 3) - s as a signed
// byte, in its high byte exactly, so Y >> 8 (arithmetic) is the delta: multiply, add and
// shift from one byte to the next, the rest of the sum taken beside the chain (the oldest
// delta read back from the history of deltas). The error sums use |a - b| = 2 max(a, b) - a - b
// on e kept as (e, -e) in the low and high lanes: they add up max(+-e, D) only, one
// operation for both signs, and the terms in e and D come in once a stretch (those in D2 and
// D3 from the deltas at the stretch's ends). All of it is taken modulo 2^16, exact for the
// sums, which are below 2^16. The adaptation follows in the lanes, then the output bytes
// (the low bytes of a running sum of the deltas), which the next stretch does not wait for.
// On x86-64 the sums run in the chain's loop; x86-32 has them in loops of their own, each
// within its eight registers. What the lanes beyond the channels compute is never stored.
ZEF_SSE2_ENTRY int64_t AudioStretchesVector(AudioState* st, int lanes, const uint8_t* const* src, uint8_t* d,
                                            uint32_t pos, uint32_t stride, int64_t j, int64_t m) {
  __m128i k1 = LoadLanes(st, lanes, &AudioState::k1);
  __m128i k2 = LoadLanes(st, lanes, &AudioState::k2);
  __m128i k3 = LoadLanes(st, lanes, &AudioState::k3);
  // Row t + 3: the delta of byte t; rows 0..2 those of the three before.
  alignas(16) int16_t history[kAudioStretch + 3][8];
  _mm_store_si128(reinterpret_cast<__m128i*>(history[0]), LoadLanes(st, lanes, &AudioState::q3));
  _mm_store_si128(reinterpret_cast<__m128i*>(history[1]), LoadLanes(st, lanes, &AudioState::q2));
  _mm_store_si128(reinterpret_cast<__m128i*>(history[2]), LoadLanes(st, lanes, &AudioState::q1));
  alignas(16) int16_t v[8] = {};
  for (int g = 0; g < lanes; ++g) v[g] = int16_t(st[g].last);
  __m128i sum = LoadRow(v);  // of the deltas
  const __m128i zero = _mm_setzero_si128();
  __m128i ones = _mm_cmpeq_epi16(zero, zero);
  AudioKeep(ones);
  const __m128i upper = _mm_slli_si128(ones, 8);  // e XOR upper - upper = (e, -e)
  // Row t: 256 times byte t of each channel, twice (one copy for each half of the lanes).
  alignas(16) int16_t source[kAudioStretch][8] = {};
#if !defined(__x86_64__)
  alignas(16) int16_t errors[kAudioStretch][8];  // (e, -e), e = 8 s (s a signed byte)
#endif
  for (; m - j >= kAudioStretch; j += kAudioStretch) {
    if (lanes == 4) {
      for (int h = 0; h < kAudioStretch; h += 16) {
        const __m128i s0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[0] + j + h));
        const __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[1] + j + h));
        const __m128i s2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[2] + j + h));
        const __m128i s3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[3] + j + h));
        const __m128i lo01 = _mm_unpacklo_epi8(s0, s1), hi01 = _mm_unpackhi_epi8(s0, s1);
        const __m128i lo23 = _mm_unpacklo_epi8(s2, s3), hi23 = _mm_unpackhi_epi8(s2, s3);
        const __m128i rows[4] = {_mm_unpacklo_epi16(lo01, lo23), _mm_unpackhi_epi16(lo01, lo23),
                                 _mm_unpacklo_epi16(hi01, hi23), _mm_unpackhi_epi16(hi01, hi23)};
        for (int r = 0; r < 4; ++r) {
          const __m128i pairs[2] = {_mm_unpacklo_epi32(rows[r], rows[r]), _mm_unpackhi_epi32(rows[r], rows[r])};
          for (int p = 0; p < 2; ++p) {
            __m128i* to = reinterpret_cast<__m128i*>(source[h + 4 * r + 2 * p]);
            _mm_store_si128(to, _mm_unpacklo_epi8(zero, pairs[p]));
            _mm_store_si128(to + 1, _mm_unpackhi_epi8(zero, pairs[p]));
          }
        }
      }
    } else if (lanes == 2) {
      for (int h = 0; h < kAudioStretch; h += 16) {
        const __m128i s0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[0] + j + h));
        const __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[1] + j + h));
        const __m128i pairs[2] = {_mm_unpacklo_epi8(s0, s1), _mm_unpackhi_epi8(s0, s1)};
        for (int q = 0; q < 4; ++q) {
          // Four steps' pairs, each a word of two 16-bit lanes; then each step's row.
          const __m128i words = q & 1 ? _mm_unpackhi_epi8(zero, pairs[q >> 1]) : _mm_unpacklo_epi8(zero, pairs[q >> 1]);
          const __m128i steps[2] = {_mm_unpacklo_epi32(words, zero), _mm_unpackhi_epi32(words, zero)};
          for (int r = 0; r < 2; ++r) {
            __m128i* to = reinterpret_cast<__m128i*>(source[h + 4 * q + 2 * r]);
            _mm_store_si128(to, _mm_unpacklo_epi64(steps[r], steps[r]));
            _mm_store_si128(to + 1, _mm_unpackhi_epi64(steps[r], steps[r]));
          }
        }
      }
    } else {
      for (int g = 0; g < lanes; ++g) {
        const uint8_t* s = src[g] + j;
        for (int t = 0; t < kAudioStretch; ++t) source[t][g] = source[t][g + 4] = int16_t(s[t] << 8);
      }
    }
    const __m128i wa = _mm_slli_epi16(_mm_add_epi16(k1, k2), 5);
    const __m128i wb = _mm_slli_epi16(_mm_sub_epi16(k3, k2), 5);
    const __m128i wc = _mm_slli_epi16(_mm_sub_epi16(zero, k3), 5);
    __m128i m[5];
#if defined(__x86_64__)
    AudioChainAndSums(history, source, upper, wa, wb, wc, m);
#else
    m[4] = AudioErrors(source, errors, upper);
    AudioChain(history, source, wa, wb, wc);
    AudioMaxSums(history, errors, m);
#endif
    const __m128i m0 = m[4];
    const __m128i m1 = m[0], m2 = m[1], m3 = m[2];
    // m0 holds the sums of max(e, 0) and max(-e, 0): their sum is E0, their difference the
    // sum of e. Then 2 max(+-e, D) - (+-e) - D summed; the sums of D2 and D3 telescope to
    // differences of the deltas at the ends.
    const __m128i swapped = _mm_shuffle_epi32(m0, _MM_SHUFFLE(1, 0, 3, 2));
    const __m128i e0 = _mm_add_epi16(m0, swapped);
    const __m128i se = _mm_sub_epi16(m0, swapped);  // (the sum of e, its negation)
    const __m128i e12 = _mm_sub_epi16(_mm_sub_epi16(_mm_add_epi16(m1, m1), se), m[3]);
    const __m128i e34 = _mm_sub_epi16(_mm_sub_epi16(_mm_add_epi16(m2, m2), se),
                                      _mm_sub_epi16(LoadRow(history[kAudioStretch + 1]), LoadRow(history[1])));
    const __m128i e56 = _mm_sub_epi16(_mm_sub_epi16(_mm_add_epi16(m3, m3), se),
                                      _mm_sub_epi16(LoadRow(history[kAudioStretch]), LoadRow(history[0])));
    AudioAdaptLanes(e0, e12, e34, e56, ones, k1, k2, k3);
    AudioOutput(history, sum, d + pos + uint32_t(j) * stride, stride, lanes);
    memcpy(history[0], history[kAudioStretch], sizeof history[0] * 3);
  }
  alignas(16) int16_t r[4][8];
  _mm_store_si128(reinterpret_cast<__m128i*>(r[0]), sum);
  _mm_store_si128(reinterpret_cast<__m128i*>(r[1]), k1);
  _mm_store_si128(reinterpret_cast<__m128i*>(r[2]), k2);
  _mm_store_si128(reinterpret_cast<__m128i*>(r[3]), k3);
  for (int g = 0; g < lanes; ++g) {
    st[g].q1 = history[2][g];
    st[g].q2 = history[1][g];
    st[g].q3 = history[0][g];
    st[g].last = uint32_t(r[0][g]) & 0xFF;
    st[g].k1 = r[1][g];
    st[g].k2 = r[2][g];
    st[g].k3 = r[3][g];
  }
  return j;
}

#endif

#ifdef ZEF_FILTER_SSE2
// The fewest channels the vector lanes take: a lone channel runs faster as scalar code
// with sixteen registers, slower with the eight of x86-32.
#if defined(__x86_64__)
constexpr int kAudioVectorFrom = 2;
#else
constexpr int kAudioVectorFrom = 1;
#endif
#endif

// Channels k .. k + count - 1, m[g] bytes each (m[0] - 1 <= m[count - 1] <= m[0]): side by
// side as far as all of them have whole stretches (up to four in vector lanes, else two as
// scalar pairs), then each one alone.
void AudioChannelGroup(const uint8_t* const* src, uint8_t* d, uint32_t k, uint32_t stride,
                       const int64_t* m, int count, bool vector) {
  AudioState st[kAudioLanes];
  for (int g = 0; g < count; ++g) AudioSteps(st[g], src[g], d, k + uint32_t(g), stride, 0, 1);
  int64_t j = 1;
#ifdef ZEF_FILTER_SSE2
  if (vector && count >= kAudioVectorFrom) j = AudioStretchesVector(st, count, src, d, k, stride, j, m[count - 1]);
#endif
  if (!vector && count == 2) j = AudioStretches<2>(st, src, d, k, stride, j, m[1]);
  for (int g = 0; g < count; ++g) {
    const int64_t rest = AudioStretches<1>(&st[g], &src[g], d, k + uint32_t(g), stride, j, m[g]);
    AudioSteps(st[g], src[g], d, k + uint32_t(g), stride, rest, m[g]);
  }
}

// Each channel is a run of source bytes, decoded to every channels-th output byte.
void AudioFilter(uint8_t* memory, int32_t n, int32_t channels) {
  const int32_t c = channels < n ? channels : n;
  uint8_t* d = memory + n;
  const uint8_t* next = memory;
#ifdef ZEF_FILTER_SSE2
  const bool vector = UseSse2();
#else
  const bool vector = false;
#endif
  const int group = vector ? kAudioLanes : 2;
  for (int32_t k = 0; k < c;) {
    const int count = c - k < group ? int(c - k) : group;
    const uint8_t* src[kAudioLanes];
    int64_t m[kAudioLanes];
    for (int g = 0; g < count; ++g) {
      m[g] = (int64_t(n) - (k + g) + channels - 1) / channels;
      src[g] = next;
      next += m[g];
    }
    // Output positions stay below n + channels.
    AudioChannelGroup(src, d, uint32_t(k), uint32_t(channels), m, count, vector);
    k += count;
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

bool BuiltinImageFilterUsesSse41() {
#ifdef ZEF_FILTER_SSE2
  return UseSse2() && HasCpuFeatures(CpuSse41);
#else
  return false;
#endif
}

bool BuiltinFiltersUseSse2() {
#ifdef ZEF_FILTER_SSE2
  return UseSse2();
#else
  return false;
#endif
}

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
