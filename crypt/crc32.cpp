// CRC-32, three ways that give identical results:
// - byte-wise: one table step per byte, the definition;
// - slicing: after aligning to 8 bytes, two little-endian words per step are XORed into the
//   running value and resolved through eight tables (table k holds the CRC of a byte followed
//   by k zero bytes), so one step costs eight independent lookups instead of a dependent chain;
// - carry-less multiply: four independent lanes are folded forward per step (their products
//   do not wait on each other), folded together into one 128-bit lane, reduced to 64 and then
//   32 bits (Barrett). The lanes are 128 bits wide with PCLMULQDQ, 256 or 512 bits with
//   VPCLMULQDQ, so one step takes 64, 128 or 256 bytes. The constants are powers of x modulo
//   the polynomial in the reflected domain, computed at compile time.
#include "crypt/crc32.h"

#include <cstring>

#include "platform/byte_order.h"
#include "platform/cpu_features.h"

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#define ZEF_CRC_X86 1
#endif

uint32_t Crc32Table[256];

namespace {

uint32_t sliceTables[8][256];

void EnsureTable() {
  if (Crc32Table[1] == 0) BuildCrc32Table();
}

uint32_t Bytewise(uint32_t crc, const uint8_t* p, uint32_t length) {
  while (length-- != 0) crc = Crc32Table[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return crc;
}

uint32_t Slicing(uint32_t crc, const uint8_t* p, uint32_t length) {
  while (length != 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
    crc = Crc32Table[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    length--;
  }
  const uint32_t(*t)[256] = sliceTables;
  for (; length >= 8; length -= 8, p += 8) {
    uint32_t a = crc ^ Load32Le(p);
    uint32_t b = Load32Le(p + 4);
    crc = t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^
          t[3][b & 0xFF] ^ t[2][(b >> 8) & 0xFF] ^ t[1][(b >> 16) & 0xFF] ^ t[0][b >> 24];
  }
  return Bytewise(crc, p, length);
}

#ifdef ZEF_CRC_X86
// Multiplying by x in the reflected domain is a right shift, so x^n mod P is n shifts of x^0
// (the top bit). The value comes out shifted left by one, the 33-bit form the folds multiply
// with: a carry-less product of two reflected operands lands one bit short of the register's
// top, and the extra bit puts it back in place.
constexpr uint64_t XPowMod(uint32_t n) {
  uint32_t v = 0x80000000u;
  for (uint32_t i = 0; i < n; i++) v = (v >> 1) ^ ((v & 1) ? 0xEDB88320u : 0);
  return uint64_t(v) << 1;
}

// floor(x^64 / P) by long division in the normal domain, then reflected over its 33 bits.
constexpr uint64_t BarrettQuotient() {
  uint64_t rest = 0, quotient = 0;
  for (int i = 64; i >= 0; i--) {
    rest = (rest << 1) | (i == 64 ? 1 : 0);
    if (rest >> 32) {
      rest ^= 0x104C11DB7ull;
      quotient |= 1ull << i;
    }
  }
  uint64_t reflected = 0;
  for (int k = 0; k <= 32; k++) reflected |= ((quotient >> k) & 1) << (32 - k);
  return reflected;
}

// Folding a 128-bit lane forward by d bits multiplies its first (higher-order) quadword by
// x^(d+64) and its second by x^d. A constant in the 33-bit form sits 32 bits below the top of
// its quadword, so the pair is x^(d+32) for the low quadword and x^(d-32) for the high one.
struct FoldPair {
  uint64_t low, high;
};
constexpr FoldPair Fold(uint32_t bits) { return {XPowMod(bits + 32), XPowMod(bits - 32)}; }
constexpr FoldPair kFold128 = Fold(128), kFold512 = Fold(512), kFold1024 = Fold(1024);
#if defined(__x86_64__)
constexpr FoldPair kFold256 = Fold(256), kFold384 = Fold(384), kFold2048 = Fold(2048);
#endif
constexpr uint64_t kX64 = XPowMod(64);
constexpr uint64_t kBarrettQuotient = BarrettQuotient();
constexpr uint64_t kPolynomial = (uint64_t(0xEDB88320u) << 1) | 1;

#define ZEF_CRC_SSE __attribute__((target("pclmul,sse4.1"), force_align_arg_pointer))
#define ZEF_CRC_SSE_INLINE __attribute__((target("pclmul,sse4.1"), always_inline)) inline

ZEF_CRC_SSE_INLINE __m128i Pair128(FoldPair k) {
  return _mm_set_epi64x(static_cast<long long>(k.high), static_cast<long long>(k.low));
}

ZEF_CRC_SSE_INLINE __m128i Fold128(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// Folds the remaining 16-byte blocks into x (length is a multiple of 16), then reduces the
// lane to 64 and 32 bits (Barrett).
ZEF_CRC_SSE_INLINE uint32_t FinishClmul(__m128i x, const uint8_t* p, uint32_t length) {
  const __m128i k128 = Pair128(kFold128);
  const __m128i low32 = _mm_set_epi32(0, -1, 0, -1);
  for (; length >= 16; length -= 16, p += 16)
    x = Fold128(x, k128, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));

  __m128i t = _mm_clmulepi64_si128(x, k128, 0x10);
  x = _mm_xor_si128(_mm_srli_si128(x, 8), t);
  t = _mm_srli_si128(x, 4);
  x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), _mm_set_epi64x(0, static_cast<long long>(kX64)), 0x00), t);

  const __m128i barrett = _mm_set_epi64x(static_cast<long long>(kBarrettQuotient), static_cast<long long>(kPolynomial));
  t = _mm_clmulepi64_si128(_mm_and_si128(x, low32), barrett, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
  x = _mm_xor_si128(x, t);
  return static_cast<uint32_t>(_mm_extract_epi32(x, 1));
}

// length is a multiple of 16 and at least 64, or lanes holds the four lanes of the first 64
// bytes already (the running value folded in) and p points past them.
ZEF_CRC_SSE uint32_t FoldClmul(uint32_t crc, const uint8_t* p, uint32_t length, const __m128i* lanes) {
  const __m128i k512 = Pair128(kFold512);
  __m128i x1, x2, x3, x4;
  if (lanes == nullptr) {
    x1 = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_cvtsi32_si128(static_cast<int>(crc)));
    x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
    p += 64;
    length -= 64;
  } else {
    x1 = lanes[0];
    x2 = lanes[1];
    x3 = lanes[2];
    x4 = lanes[3];
  }
  for (; length >= 64; length -= 64, p += 64) {
    x1 = Fold128(x1, k512, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    x2 = Fold128(x2, k512, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
    x3 = Fold128(x3, k512, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)));
    x4 = Fold128(x4, k512, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)));
  }
  const __m128i k128 = Pair128(kFold128);
  x1 = Fold128(x1, k128, x2);
  x1 = Fold128(x1, k128, x3);
  x1 = Fold128(x1, k128, x4);
  return FinishClmul(x1, p, length);
}

#define ZEF_CRC_YMM __attribute__((target("avx2,vpclmulqdq,pclmul,sse4.1"), force_align_arg_pointer))
#define ZEF_CRC_YMM_INLINE __attribute__((target("avx2,vpclmulqdq,pclmul,sse4.1"), always_inline)) inline

ZEF_CRC_YMM_INLINE __m256i Fold256(__m256i x, __m256i k, __m256i next) {
  return _mm256_xor_si256(_mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x00), _mm256_clmulepi64_epi128(x, k, 0x11)),
                          next);
}

ZEF_CRC_YMM_INLINE __m256i Load256(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// length is a multiple of 16 and at least 128: four 256-bit lanes fold by 1024 bits a step;
// then the first 64 bytes of lanes fold onto the last 64, the four 128-bit lanes the 128-bit
// path goes on from (its tail steps and reduction exist once).
ZEF_CRC_YMM uint32_t FoldYmm(uint32_t crc, const uint8_t* p, uint32_t length) {
  const __m256i k1024 = _mm256_broadcastsi128_si256(Pair128(kFold1024));
  __m256i x0 = _mm256_xor_si256(Load256(p), _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(crc))));
  __m256i x1 = Load256(p + 32), x2 = Load256(p + 64), x3 = Load256(p + 96);
  p += 128;
  length -= 128;
  for (; length >= 128; length -= 128, p += 128) {
    x0 = Fold256(x0, k1024, Load256(p));
    x1 = Fold256(x1, k1024, Load256(p + 32));
    x2 = Fold256(x2, k1024, Load256(p + 64));
    x3 = Fold256(x3, k1024, Load256(p + 96));
  }
  const __m256i k512 = _mm256_broadcastsi128_si256(Pair128(kFold512));
  __m128i lanes[4];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), Fold256(x0, k512, x2));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes + 2), Fold256(x1, k512, x3));
  // The 128-bit path is legacy SSE code: with the upper halves left dirty it runs at half speed
  // (and so would every SSE routine after it), and GCC does not always clear them before a call.
  _mm256_zeroupper();
  return FoldClmul(0, p, length, lanes);
}

#if defined(__x86_64__)
// GCC 12's AVX-512 headers trip -Wuninitialized on their own undefined operands.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define ZEF_CRC_ZMM __attribute__((target("avx512f,vpclmulqdq,avx2,pclmul,sse4.1")))
#define ZEF_CRC_ZMM_INLINE __attribute__((target("avx512f,vpclmulqdq,avx2,pclmul,sse4.1"), always_inline)) inline

ZEF_CRC_ZMM_INLINE __m512i Fold512(__m512i x, __m512i k, __m512i next) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00), _mm512_clmulepi64_epi128(x, k, 0x11), next,
                                   0x96);
}

ZEF_CRC_ZMM_INLINE __m512i Load512(const uint8_t* p) { return _mm512_loadu_si512(p); }

// length is a multiple of 16 and at least 64: four 512-bit lanes fold by 2048 bits a step.
ZEF_CRC_ZMM uint32_t FoldZmm(uint32_t crc, const uint8_t* p, uint32_t length) {
  const __m512i k512 = _mm512_broadcast_i32x4(Pair128(kFold512));
  __m512i x0 = _mm512_xor_si512(Load512(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc))));
  p += 64;
  length -= 64;
  if (length >= 192) {
    const __m512i k2048 = _mm512_broadcast_i32x4(Pair128(kFold2048));
    __m512i x1 = Load512(p), x2 = Load512(p + 64), x3 = Load512(p + 128);
    p += 192;
    length -= 192;
    for (; length >= 256; length -= 256, p += 256) {
      x0 = Fold512(x0, k2048, Load512(p));
      x1 = Fold512(x1, k2048, Load512(p + 64));
      x2 = Fold512(x2, k2048, Load512(p + 128));
      x3 = Fold512(x3, k2048, Load512(p + 192));
    }
    x0 = Fold512(x0, k512, x1);
    x0 = Fold512(x0, k512, x2);
    x0 = Fold512(x0, k512, x3);
  }
  for (; length >= 64; length -= 64, p += 64) x0 = Fold512(x0, k512, Load512(p));
  // The first three 128-bit lanes fold onto the last one, each by its own distance.
  const __m512i kLanes = _mm512_set_epi64(0, 0, static_cast<long long>(kFold128.high), static_cast<long long>(kFold128.low),
                                          static_cast<long long>(kFold256.high), static_cast<long long>(kFold256.low),
                                          static_cast<long long>(kFold384.high), static_cast<long long>(kFold384.low));
  const __m512i y = Fold512(x0, kLanes, _mm512_maskz_mov_epi64(0xC0, x0));
  const __m256i z = _mm256_xor_si256(_mm512_castsi512_si256(y), _mm512_extracti64x4_epi64(y, 1));
  return FinishClmul(_mm_xor_si128(_mm256_castsi256_si128(z), _mm256_extracti128_si256(z, 1)), p, length);
}
#pragma GCC diagnostic pop
#endif
#endif

#ifdef ZEF_CRC_X86
constexpr uint32_t kFold128Features = CpuPclmul | CpuSse41 | CpuSse2;
constexpr uint32_t kFold256Features = kFold128Features | CpuVpclmulAvx2;
#if defined(__x86_64__)
constexpr uint32_t kFold512Features = kFold256Features | CpuAvx512;
#endif
#endif

// The widest lanes (in bits) the processor offers up to maxBits; 0 for no fold at all.
uint32_t FoldWidth(uint32_t maxBits) {
#ifdef ZEF_CRC_X86
  const uint32_t f = CpuFeatures();
#if defined(__x86_64__)
  if (maxBits >= 512 && (f & kFold512Features) == kFold512Features) return 512;
#endif
  if (maxBits >= 256 && (f & kFold256Features) == kFold256Features) return 256;
  if ((f & kFold128Features) == kFold128Features) return 128;
#endif
  (void)maxBits;
  return 0;
}

// Folds with the widest lanes up to maxBits that the processor offers.
__attribute__((noinline)) uint32_t UpdateWith(uint32_t maxBits, uint32_t crc, const void* data, uint32_t length) {
  EnsureTable();
  const uint8_t* p = static_cast<const uint8_t*>(data);
#ifdef ZEF_CRC_X86
  const uint32_t width = length >= 64 ? FoldWidth(maxBits) : 0;
  if (width != 0) {
    const uint32_t bulk = length & ~15u;
#if defined(__x86_64__)
    if (width == 512)
      crc = FoldZmm(crc, p, bulk);
    else
#endif
    if (width == 256 && bulk >= 128)
      crc = FoldYmm(crc, p, bulk);
    else
      crc = FoldClmul(crc, p, bulk, nullptr);
    p += bulk;
    length -= bulk;
  }
#endif
  (void)maxBits;
  return Slicing(crc, p, length);
}

}  // namespace

void BuildCrc32Table() {
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ ((c & 1) ? 0xEDB88320u : 0);
    sliceTables[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = sliceTables[0][i];
    for (int k = 1; k < 8; k++) {
      c = sliceTables[0][c & 0xFF] ^ (c >> 8);
      sliceTables[k][i] = c;
    }
  }
  // Entry 1 is written last: it marks the whole set as built.
  for (int i = 255; i >= 0; i--) Crc32Table[i] = sliceTables[0][i];
}

uint32_t UpdateCrc32Bytewise(uint32_t crc, const void* data, uint32_t length) {
  EnsureTable();
  return Bytewise(crc, static_cast<const uint8_t*>(data), length);
}

uint32_t UpdateCrc32Slicing(uint32_t crc, const void* data, uint32_t length) {
  EnsureTable();
  return Slicing(crc, static_cast<const uint8_t*>(data), length);
}

bool Crc32ClmulAvailable() { return FoldWidth(128) != 0; }
bool Crc32Clmul256Available() { return FoldWidth(256) == 256; }
bool Crc32Clmul512Available() { return FoldWidth(512) == 512; }

uint32_t UpdateCrc32Clmul(uint32_t crc, const void* data, uint32_t length) {
  return UpdateWith(128, crc, data, length);
}

uint32_t UpdateCrc32Clmul256(uint32_t crc, const void* data, uint32_t length) {
  return UpdateWith(256, crc, data, length);
}

uint32_t UpdateCrc32Clmul512(uint32_t crc, const void* data, uint32_t length) {
  return UpdateWith(512, crc, data, length);
}

uint32_t UpdateCrc32(uint32_t crc, const void* data, uint32_t length) {
  return UpdateWith(512, crc, data, length);
}
