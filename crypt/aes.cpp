// AES-128 decryption. The table path keeps each state column as a little-endian word, so a
// round is four words of four lookups: decrypt[k] is decrypt[0] rotated by 8k bits, table k
// taking row k of the column that InvShiftRows brings in. The AES-NI path decrypts eight CBC
// blocks at a time (the blocks are independent; only the final XOR needs the chain), which
// hides the latency of AESDEC; with VAES, two blocks share each 256-bit register.
#include "crypt/aes.h"

#include <cstring>

#include "platform/byte_order.h"
#include "platform/cpu_features.h"

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#define ZEF_AES_X86 1
#endif

// Zero-initialised as a global, so sbox[0] == 0 means "not built yet"; the functions below that
// read the tables test this entry first.
AesTables aesTables;

namespace {

// A shift by 32 is undefined in C++, so n == 0, which BuildAesTables passes for table 0, must
// return x directly.
inline uint32_t Rotl(uint32_t x, int n) { return n == 0 ? x : (x << n) | (x >> (32 - n)); }


inline uint8_t Rotl8(uint8_t x, int n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }

// Expects round keys that went through AesPrepareDecryptKeys and uses them from 10 down to 0. Keys
// 1 to 9 then already carry InvMixColumns, so a round is just lookups and one key XOR.
void DecryptBlock(const uint8_t rk[11][16], const uint8_t in[16], uint8_t out[16]) {
  const uint32_t(*t)[256] = aesTables.decrypt;
  uint32_t s0 = Load32Le(in) ^ Load32Le(rk[10]);
  uint32_t s1 = Load32Le(in + 4) ^ Load32Le(rk[10] + 4);
  uint32_t s2 = Load32Le(in + 8) ^ Load32Le(rk[10] + 8);
  uint32_t s3 = Load32Le(in + 12) ^ Load32Le(rk[10] + 12);
  for (int r = 9; r >= 1; r--) {
    const uint8_t* k = rk[r];
    // Row k of new column c comes from old column c - k modulo 4: u0 takes rows 0 to 3 from s0,
    // s3, s2, s1. The results stay in u0..u3 until all four are done, since each still needs the
    // old words.
    uint32_t u0 = t[0][s0 & 0xFF] ^ t[1][(s3 >> 8) & 0xFF] ^ t[2][(s2 >> 16) & 0xFF] ^ t[3][s1 >> 24] ^ Load32Le(k);
    uint32_t u1 = t[0][s1 & 0xFF] ^ t[1][(s0 >> 8) & 0xFF] ^ t[2][(s3 >> 16) & 0xFF] ^ t[3][s2 >> 24] ^ Load32Le(k + 4);
    uint32_t u2 = t[0][s2 & 0xFF] ^ t[1][(s1 >> 8) & 0xFF] ^ t[2][(s0 >> 16) & 0xFF] ^ t[3][s3 >> 24] ^ Load32Le(k + 8);
    uint32_t u3 = t[0][s3 & 0xFF] ^ t[1][(s2 >> 8) & 0xFF] ^ t[2][(s1 >> 16) & 0xFF] ^ t[3][s0 >> 24] ^ Load32Le(k + 12);
    s0 = u0;
    s1 = u1;
    s2 = u2;
    s3 = u3;
  }
  const uint8_t* inv = aesTables.invSbox;
  const uint32_t s[4] = {s0, s1, s2, s3};
  for (int c = 0; c < 4; c++) {
    // The last round has no InvMixColumns, so it takes bare inverse S-box bytes instead of the
    // decrypt tables. (c + 3) & 3 is column c - 1 without going negative.
    uint32_t v = static_cast<uint32_t>(inv[s[c] & 0xFF]) | static_cast<uint32_t>(inv[(s[(c + 3) & 3] >> 8) & 0xFF]) << 8 |
                 static_cast<uint32_t>(inv[(s[(c + 2) & 3] >> 16) & 0xFF]) << 16 |
                 static_cast<uint32_t>(inv[s[(c + 1) & 3] >> 24]) << 24;
    Store32Le(out + 4 * c, v ^ Load32Le(rk[0] + 4 * c));
  }
}

#ifdef ZEF_AES_X86
// The target attribute enables these instructions for the marked function alone, so the processor
// must be checked before calling it. The stack is realigned because 32-bit callers may align it to
// only 4 bytes, while spilled __m128i values need 16.
#define ZEF_AES_TARGET __attribute__((target("aes,sse2"), force_align_arg_pointer))

ZEF_AES_TARGET void DecryptCbcAesNi(const uint8_t roundKeys[11][16], uint8_t chain[16], uint8_t* data, size_t blocks) {
  __m128i k[11];
  for (int r = 0; r < 11; r++) k[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(roundKeys[r]));
  __m128i iv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chain));
  __m128i* p = reinterpret_cast<__m128i*>(data);
  for (; blocks >= 8; blocks -= 8, p += 8) {
    __m128i x[8];
    for (int i = 0; i < 8; i++) x[i] = _mm_xor_si128(_mm_loadu_si128(p + i), k[10]);
    for (int r = 9; r >= 1; r--)
      for (int i = 0; i < 8; i++) x[i] = _mm_aesdec_si128(x[i], k[r]);
    // Each plaintext needs the previous ciphertext, so store from the last block backwards
    // and read the ciphertexts again just before they are overwritten.
    const __m128i next = _mm_loadu_si128(p + 7);
    for (int i = 7; i >= 1; i--) _mm_storeu_si128(p + i, _mm_xor_si128(_mm_aesdeclast_si128(x[i], k[0]), _mm_loadu_si128(p + i - 1)));
    _mm_storeu_si128(p, _mm_xor_si128(_mm_aesdeclast_si128(x[0], k[0]), iv));
    iv = next;
  }
  // Zero to seven blocks remain. The ciphertext is held in c because the in-place store destroys
  // it and the next block still needs it.
  for (; blocks > 0; blocks--, p++) {
    __m128i c = _mm_loadu_si128(p);
    __m128i x = _mm_xor_si128(c, k[10]);
    for (int r = 9; r >= 1; r--) x = _mm_aesdec_si128(x, k[r]);
    x = _mm_aesdeclast_si128(x, k[0]);
    _mm_storeu_si128(p, _mm_xor_si128(x, iv));
    iv = c;
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(chain), iv);
}

// Two blocks per 256-bit register, sixteen per step; the rest goes to the 128-bit path.
__attribute__((target("vaes,avx2,aes"), force_align_arg_pointer)) void DecryptCbcVaes(const uint8_t roundKeys[11][16],
                                                                                       uint8_t chain[16], uint8_t* data,
                                                                                       size_t blocks) {
  __m256i k[11];
  // The 256-bit AES instructions treat the two 128-bit lanes as separate blocks, so both lanes
  // need the same round key.
  for (int r = 0; r < 11; r++)
    k[r] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(roundKeys[r])));
  __m128i iv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chain));
  uint8_t* p = data;
  for (; blocks >= 16; blocks -= 16, p += 256) {
    __m256i x[8];
    for (int i = 0; i < 8; i++) x[i] = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i)), k[10]);
    for (int r = 9; r >= 1; r--)
      for (int i = 0; i < 8; i++) x[i] = _mm256_aesdec_epi128(x[i], k[r]);
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 240));
    for (int i = 7; i >= 1; i--) {
      // Loading from 16 bytes earlier pairs each lane with the ciphertext block before it: for i =
      // 7, bytes 208 to 239 are blocks 13 and 14, needed by plaintexts 14 and 15.
      __m256i previous = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i - 16));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 32 * i),
                          _mm256_xor_si256(_mm256_aesdeclast_epi128(x[i], k[0]), previous));
    }
    // Block 0 is chained to the vector from the previous step and block 1 to ciphertext block 0,
    // which must be read before the store below overwrites it.
    __m256i previous = _mm256_inserti128_si256(_mm256_castsi128_si256(iv),
                                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_xor_si256(_mm256_aesdeclast_epi128(x[0], k[0]), previous));
    iv = next;
  }
  _mm256_zeroupper();
  // Must precede the call below, which reloads the chain for the remaining 1 to 15 blocks.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(chain), iv);
  if (blocks != 0) DecryptCbcAesNi(roundKeys, chain, p, blocks);
}
#endif

}  // namespace

void BuildAesTables() {
  uint8_t expTable[256], logTable[256];
  uint8_t x = 1;
  for (int i = 0; i < 255; i++) {
    expTable[i] = x;
    logTable[x] = static_cast<uint8_t>(i);
    // Multiply by the generator 3: x * 2 (reduced by 0x11B) XOR x.
    uint8_t doubled = static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0));
    x = static_cast<uint8_t>(doubled ^ x);
  }
  // Index 255 is reached when inverting 1, whose logarithm is 0; 3^255 is 1 again, so the inverse
  // comes out as 1.
  expTable[255] = expTable[0];
  logTable[0] = 0;
  // Multiplies by adding logarithms modulo 255; zero has no logarithm and is tested first.
  // Example: 2 and 3 have logarithms 25 and 1, and expTable[26] is 6.
  auto mul = [&](uint8_t a, uint8_t b) -> uint32_t {
    return (a == 0 || b == 0) ? 0 : expTable[(logTable[a] + logTable[b]) % 255];
  };
  AesTables& t = aesTables;
  for (int i = 0; i < 256; i++) {
    uint8_t inverse = i == 0 ? 0 : expTable[255 - logTable[i]];
    // The S-box affine step. For i = 1 the inverse is 1, the rotations XOR to 0x1F, and 0x63 turns
    // that into 0x7C.
    uint8_t s = static_cast<uint8_t>(inverse ^ Rotl8(inverse, 1) ^ Rotl8(inverse, 2) ^ Rotl8(inverse, 3) ^
                                     Rotl8(inverse, 4) ^ 0x63);
    t.invSbox[s] = static_cast<uint8_t>(i);
    if (i != 0) t.sbox[i] = s;
  }
  uint8_t r = 1;
  for (int i = 0; i < 10; i++) {
    // Successive doublings in the field: 1, 2, 4 up to 0x80, then 0x1B and 0x36 after the
    // reduction.
    t.rcon[i] = r;
    r = static_cast<uint8_t>((r << 1) ^ ((r & 0x80) ? 0x1B : 0));
  }
  for (int i = 0; i < 256; i++) {
    uint8_t s = t.invSbox[i];
    uint8_t b = static_cast<uint8_t>(i);
    // One InvMixColumns column per entry: d applies it after the inverse S-box for data, k without
    // the S-box for round keys.
    uint32_t d = mul(0x0E, s) | mul(0x09, s) << 8 | mul(0x0D, s) << 16 | mul(0x0B, s) << 24;
    uint32_t k = mul(0x0E, b) | mul(0x09, b) << 8 | mul(0x0D, b) << 16 | mul(0x0B, b) << 24;
    for (int j = 0; j < 4; j++) {
      t.decrypt[j][i] = Rotl(d, 8 * j);
      t.keyMix[j][i] = Rotl(k, 8 * j);
    }
  }
  // Entry 0 last: it marks the tables as built.
  t.sbox[0] = 0x63;
}

// Produces the encryption schedule, 44 consecutive words; the decryption routines also need
// AesPrepareDecryptKeys run on it.
void AesExpandKey(const uint8_t key[16], uint8_t roundKeys[11][16]) {
  if (aesTables.sbox[0] == 0) BuildAesTables();
  uint8_t* w = roundKeys[0];
  memcpy(w, key, 16);
  for (int i = 4; i < 44; i++) {
    uint8_t temp[4];
    memcpy(temp, w + 4 * (i - 1), 4);
    if (i % 4 == 0) {
      // Saved because temp[0] is overwritten before the rotation needs it for temp[3].
      uint8_t first = temp[0];
      temp[0] = static_cast<uint8_t>(aesTables.sbox[temp[1]] ^ aesTables.rcon[i / 4 - 1]);
      temp[1] = aesTables.sbox[temp[2]];
      temp[2] = aesTables.sbox[temp[3]];
      temp[3] = aesTables.sbox[first];
    }
    for (int j = 0; j < 4; j++) w[4 * i + j] = static_cast<uint8_t>(w[4 * (i - 4) + j] ^ temp[j]);
  }
}

// Run exactly once per expansion, since a second pass would transform the keys again. Keys 0 and
// 10 stay as they are because no InvMixColumns lies next to them.
void AesPrepareDecryptKeys(uint8_t roundKeys[11][16]) {
  if (aesTables.sbox[0] == 0) BuildAesTables();
  const uint32_t(*m)[256] = aesTables.keyMix;
  for (int r = 1; r <= 9; r++) {
    for (int c = 0; c < 4; c++) {
      uint8_t* p = roundKeys[r] + 4 * c;
      Store32Le(p, m[0][p[0]] ^ m[1][p[1]] ^ m[2][p[2]] ^ m[3][p[3]]);
    }
  }
}

void AesDecryptCbcTable(const uint8_t roundKeys[11][16], uint8_t chain[16], uint8_t* data, size_t blocks) {
  if (aesTables.sbox[0] == 0) BuildAesTables();
  uint8_t cipher[16], plain[16];
  for (; blocks > 0; blocks--, data += 16) {
    // The copy survives the in-place write and becomes the chain value for the next block.
    memcpy(cipher, data, 16);
    DecryptBlock(roundKeys, cipher, plain);
    for (int i = 0; i < 16; i++) data[i] = static_cast<uint8_t>(plain[i] ^ chain[i]);
    memcpy(chain, cipher, 16);
  }
}

bool AesNiAvailable() {
#ifdef ZEF_AES_X86
  return HasCpuFeatures(CpuAesNi | CpuSse2);
#else
  return false;
#endif
}

void AesDecryptCbcAesNi(const uint8_t roundKeys[11][16], uint8_t chain[16], uint8_t* data, size_t blocks) {
#ifdef ZEF_AES_X86
  if (AesNiAvailable()) {
    DecryptCbcAesNi(roundKeys, chain, data, blocks);
    return;
  }
#endif
  AesDecryptCbcTable(roundKeys, chain, data, blocks);
}

bool AesVaesAvailable() {
#ifdef ZEF_AES_X86
  // The AES-NI and SSE2 flags are included because DecryptCbcVaes hands its tail to
  // DecryptCbcAesNi.
  return HasCpuFeatures(CpuVaesAvx2 | CpuAesNi | CpuSse2);
#else
  return false;
#endif
}

// Falls back to AES-NI and from there to the tables; the three paths take the same prepared keys
// and chain, so nothing is converted.
void AesDecryptCbcVaes(const uint8_t roundKeys[11][16], uint8_t chain[16], uint8_t* data, size_t blocks) {
#ifdef ZEF_AES_X86
  if (AesVaesAvailable()) {
    DecryptCbcVaes(roundKeys, chain, data, blocks);
    return;
  }
#endif
  AesDecryptCbcAesNi(roundKeys, chain, data, blocks);
}

void AesDecryptCbcBlocks(const uint8_t roundKeys[11][16], uint8_t chain[16], uint8_t* data, size_t blocks) {
  AesDecryptCbcVaes(roundKeys, chain, data, blocks);
}
