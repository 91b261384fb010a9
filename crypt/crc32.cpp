// CRC-32, three ways that give identical results:
// - byte-wise: one table step per byte, the definition;
// - slicing: after aligning to 8 bytes, two little-endian words per step are XORed into the
//   running value and resolved through eight tables (table k holds the CRC of a byte followed
//   by k zero bytes), so one step costs eight independent lookups instead of a dependent chain;
// - carry-less multiply: four 128-bit lanes are folded forward by 512 bits per step with
//   PCLMULQDQ, folded together into one lane, reduced to 64 and then 32 bits (Barrett). The
//   constants are powers of x modulo the polynomial, in the reflected domain.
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
// length is a multiple of 16 and at least 64.
__attribute__((target("pclmul,sse4.1"), force_align_arg_pointer)) uint32_t FoldClmul(uint32_t crc, const uint8_t* p,
                                                                                      uint32_t length) {
  // x^(512+32), x^(512-32) (mod P) for the 4-lane fold, x^(128+32), x^(128-32) for the 1-lane
  // fold, x^64 for the 64-bit step, then the Barrett pair (P and floor(x^64 / P)).
  const __m128i k1k2 = _mm_set_epi32(0x00000001, static_cast<int>(0xc6e41596), 0x00000001, 0x54442bd4);
  const __m128i k3k4 = _mm_set_epi32(0x00000000, static_cast<int>(0xccaa009e), 0x00000001, 0x751997d0);
  const __m128i k5 = _mm_set_epi32(0, 0, 0x00000001, 0x63cd6124);
  const __m128i poly = _mm_set_epi32(0x00000001, static_cast<int>(0xf7011641), 0x00000001, static_cast<int>(0xdb710641));
  const __m128i low32 = _mm_set_epi32(0, -1, 0, -1);

  __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
  __m128i x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
  p += 64;
  length -= 64;

  while (length >= 64) {
    __m128i h1 = _mm_clmulepi64_si128(x1, k1k2, 0x11);
    __m128i h2 = _mm_clmulepi64_si128(x2, k1k2, 0x11);
    __m128i h3 = _mm_clmulepi64_si128(x3, k1k2, 0x11);
    __m128i h4 = _mm_clmulepi64_si128(x4, k1k2, 0x11);
    x1 = _mm_clmulepi64_si128(x1, k1k2, 0x00);
    x2 = _mm_clmulepi64_si128(x2, k1k2, 0x00);
    x3 = _mm_clmulepi64_si128(x3, k1k2, 0x00);
    x4 = _mm_clmulepi64_si128(x4, k1k2, 0x00);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, h1), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    x2 = _mm_xor_si128(_mm_xor_si128(x2, h2), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
    x3 = _mm_xor_si128(_mm_xor_si128(x3, h3), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)));
    x4 = _mm_xor_si128(_mm_xor_si128(x4, h4), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)));
    p += 64;
    length -= 64;
  }

  // Fold the four lanes into one.
  __m128i h = _mm_clmulepi64_si128(x1, k3k4, 0x11);
  x1 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x1, k3k4, 0x00), h), x2);
  h = _mm_clmulepi64_si128(x1, k3k4, 0x11);
  x1 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x1, k3k4, 0x00), h), x3);
  h = _mm_clmulepi64_si128(x1, k3k4, 0x11);
  x1 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x1, k3k4, 0x00), h), x4);

  for (; length >= 16; length -= 16, p += 16) {
    h = _mm_clmulepi64_si128(x1, k3k4, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x1, k3k4, 0x00), h),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }

  // 128 -> 64 bits.
  __m128i t = _mm_clmulepi64_si128(x1, k3k4, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), t);
  t = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00), t);

  // Barrett reduction to 32 bits.
  t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), poly, 0x00);
  x1 = _mm_xor_si128(x1, t);
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}
#endif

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

bool Crc32ClmulAvailable() {
#ifdef ZEF_CRC_X86
  return HasCpuFeatures(CpuPclmul | CpuSse41 | CpuSse2);
#else
  return false;
#endif
}

uint32_t UpdateCrc32Clmul(uint32_t crc, const void* data, uint32_t length) {
  EnsureTable();
  const uint8_t* p = static_cast<const uint8_t*>(data);
#ifdef ZEF_CRC_X86
  if (length >= 64 && Crc32ClmulAvailable()) {
    uint32_t bulk = length & ~15u;
    crc = FoldClmul(crc, p, bulk);
    p += bulk;
    length -= bulk;
  }
#endif
  return Slicing(crc, p, length);
}

uint32_t UpdateCrc32(uint32_t crc, const void* data, uint32_t length) {
#ifdef ZEF_CRC_X86
  if (length >= 64 && Crc32ClmulAvailable()) return UpdateCrc32Clmul(crc, data, length);
#endif
  return UpdateCrc32Slicing(crc, data, length);
}
