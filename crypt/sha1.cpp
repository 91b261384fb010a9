// SHA-1 compression in two forms with the same observable effect on state and block:
// - scalar: the 16-word schedule window lives in the block (or in the work area when the
//   input is to be kept), each new word replacing the one 16 steps older;
// - SHA extensions: groups of four schedule words are made with SHA1MSG1/SHA1MSG2 and fed to
//   SHA1RNDS4; the last four groups are W[64..79] and are stored back into the block when the
//   input is not kept, which is exactly what the scalar window leaves behind.
#include "crypt/sha1.h"

#include <cstring>

#include "platform/byte_order.h"
#include "platform/cpu_features.h"

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#define ZEF_SHA_X86 1
#endif

namespace {

uint8_t workArea[64];

inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }


void Compress(uint32_t state[5], uint8_t* block) {
  uint32_t w[16];
  for (int t = 0; t < 16; t++) w[t] = Load32Be(block + 4 * t);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int t = 0; t < 80; t++) {
    uint32_t wt;
    if (t < 16) {
      wt = w[t];
    } else {
      wt = Rotl(w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15], 1);
      w[t & 15] = wt;
    }
    uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    uint32_t temp = Rotl(a, 5) + f + e + k + wt;
    e = d;
    d = c;
    c = Rotl(b, 30);
    b = a;
    a = temp;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  // The window now holds W[64..79]; it is the block's final content.
  for (int s = 0; s < 16; s++) Store32Le(block + 4 * s, w[s]);
}

#ifdef ZEF_SHA_X86
#define ZEF_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3"), force_align_arg_pointer))

// Four rounds with the schedule group g already in place; prev is ABCD before the previous
// four rounds (its A, rotated, is this group's E).
#define SHA_ROUNDS(g, func)                    \
  e = _mm_sha1nexte_epu32(prev, m##g);          \
  prev = abcd;                                 \
  abcd = _mm_sha1rnds4_epu32(abcd, e, func)

// m_a := the group four steps later than m_a, from the three groups that follow it.
#define SHA_SCHEDULE(a, b, c, d) m##a = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(m##a, m##b), m##c), m##d)

ZEF_SHA_TARGET void CompressShaNi(uint32_t state[5], uint8_t* block, bool writeBack) {
  const __m128i reverse = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  const __m128i abcdSave = abcd;
  const __m128i eSave = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);

  __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block)), reverse);
  __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16)), reverse);
  __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 32)), reverse);
  __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 48)), reverse);

  __m128i e = _mm_add_epi32(eSave, m0);
  __m128i prev = abcd;
  abcd = _mm_sha1rnds4_epu32(abcd, e, 0);                   // group 0
  SHA_ROUNDS(1, 0);
  SHA_ROUNDS(2, 0);
  SHA_ROUNDS(3, 0);
  SHA_SCHEDULE(0, 1, 2, 3); SHA_ROUNDS(0, 0);              // group 4
  SHA_SCHEDULE(1, 2, 3, 0); SHA_ROUNDS(1, 1);
  SHA_SCHEDULE(2, 3, 0, 1); SHA_ROUNDS(2, 1);
  SHA_SCHEDULE(3, 0, 1, 2); SHA_ROUNDS(3, 1);
  SHA_SCHEDULE(0, 1, 2, 3); SHA_ROUNDS(0, 1);              // group 8
  SHA_SCHEDULE(1, 2, 3, 0); SHA_ROUNDS(1, 1);
  SHA_SCHEDULE(2, 3, 0, 1); SHA_ROUNDS(2, 2);
  SHA_SCHEDULE(3, 0, 1, 2); SHA_ROUNDS(3, 2);
  SHA_SCHEDULE(0, 1, 2, 3); SHA_ROUNDS(0, 2);              // group 12
  SHA_SCHEDULE(1, 2, 3, 0); SHA_ROUNDS(1, 2);
  SHA_SCHEDULE(2, 3, 0, 1); SHA_ROUNDS(2, 2);
  SHA_SCHEDULE(3, 0, 1, 2); SHA_ROUNDS(3, 3);
  SHA_SCHEDULE(0, 1, 2, 3); SHA_ROUNDS(0, 3);              // group 16
  SHA_SCHEDULE(1, 2, 3, 0); SHA_ROUNDS(1, 3);
  SHA_SCHEDULE(2, 3, 0, 1); SHA_ROUNDS(2, 3);
  SHA_SCHEDULE(3, 0, 1, 2); SHA_ROUNDS(3, 3);

  e = _mm_sha1nexte_epu32(prev, eSave);
  abcd = _mm_add_epi32(abcd, abcdSave);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e, 3));

  if (writeBack) {
    // Groups 16..19 hold W[64..79], most recent word in the low lane.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block), _mm_shuffle_epi32(m0, 0x1B));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 16), _mm_shuffle_epi32(m1, 0x1B));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 32), _mm_shuffle_epi32(m2, 0x1B));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 48), _mm_shuffle_epi32(m3, 0x1B));
  }
}
#undef SHA_ROUNDS
#undef SHA_SCHEDULE
#endif

}  // namespace

bool Sha1ShaNiAvailable() {
#ifdef ZEF_SHA_X86
  return HasCpuFeatures(CpuShaNi | CpuSse41 | CpuSsse3 | CpuSse2);
#else
  return false;
#endif
}

void Sha1BlockScalar(uint32_t state[5], uint8_t block[64], bool keepInput) {
  if (keepInput) {
    memcpy(workArea, block, 64);
    block = workArea;
  }
  Compress(state, block);
}

void Sha1BlockShaNi(uint32_t state[5], uint8_t block[64], bool keepInput) {
#ifdef ZEF_SHA_X86
  if (Sha1ShaNiAvailable()) {
    // With keep input the schedule never reaches memory, so no work copy is needed.
    CompressShaNi(state, block, !keepInput);
    return;
  }
#endif
  Sha1BlockScalar(state, block, keepInput);
}

void Sha1Block(uint32_t state[5], uint8_t block[64], bool keepInput) {
#ifdef ZEF_SHA_X86
  if (Sha1ShaNiAvailable()) {
    CompressShaNi(state, block, !keepInput);
    return;
  }
#endif
  Sha1BlockScalar(state, block, keepInput);
}

void Sha1Start(Sha1Context& context) {
  context.state[0] = 0x67452301;
  context.state[1] = 0xEFCDAB89;
  context.state[2] = 0x98BADCFE;
  context.state[3] = 0x10325476;
  context.state[4] = 0xC3D2E1F0;
  context.countLow = context.countHigh = 0;
}

void Sha1Add(Sha1Context& context, uint8_t* data, uint32_t length, bool keepInput) {
  uint32_t j = (context.countLow >> 3) & 63;
  uint32_t bits = length << 3;
  context.countLow += bits;
  if (context.countLow < bits) context.countHigh++;
  context.countHigh += length >> 29;
  uint32_t i = 0;
  if (j + length >= 64) {
    i = 64 - j;
    memcpy(context.buffer + j, data, i);
    Sha1Block(context.state, context.buffer, keepInput);
    for (; i + 63 < length; i += 64) Sha1Block(context.state, data + i, keepInput);
    j = 0;
  }
  if (length > i) memcpy(context.buffer + j, data + i, length - i);
}

void Sha1Finish(Sha1Context& context, uint32_t result[5], bool keepInput) {
  uint8_t count[8];
  for (int i = 0; i < 4; i++) {
    count[i] = static_cast<uint8_t>(context.countHigh >> (24 - 8 * i));
    count[4 + i] = static_cast<uint8_t>(context.countLow >> (24 - 8 * i));
  }
  uint8_t pad = 0x80;
  Sha1Add(context, &pad, 1, keepInput);
  // Zero bytes up to 448 bits modulo 512, added in one piece.
  static uint8_t zeros[64];
  uint32_t used = (context.countLow >> 3) & 63;
  uint32_t fill = (used <= 56 ? 56 : 120) - used;
  Sha1Add(context, zeros, fill, keepInput);
  Sha1Add(context, count, 8, keepInput);
  for (int i = 0; i < 5; i++) result[i] = context.state[i];
  memset(context.buffer, 0, sizeof context.buffer);
  memset(context.state, 0, sizeof context.state);
  context.countLow = context.countHigh = 0;
  memset(count, 0, sizeof count);
  if (keepInput) {
    // Overwrites the work area; a scratch state keeps the context all zero.
    uint32_t scratch[5] = {};
    Sha1Block(scratch, context.buffer, true);
  }
}
