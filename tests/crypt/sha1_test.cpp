/*
 * Checks SHA-1 at two levels: the functions that compress one 64-byte block, and the sequence of
 * Sha1Start, Sha1Add and Sha1Finish built around a context. A flag says whether the input must be
 * kept; without it, blocks read straight from the caller's memory are overwritten with the end of
 * the message schedule. The digest must be the same either way, so the tests hash copies and
 * compare both the result and what became of the input.
 */
#include "crypt/sha1.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#ifdef ZEF_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

using BlockFn = void (*)(uint32_t*, uint8_t*, bool);

struct BlockPath {
  const char* name;
  BlockFn fn;
};

const BlockPath kPaths[] = {
    {"dispatch", Sha1Block},
    {"scalar", Sha1BlockScalar},
    {"shani", Sha1BlockShaNi},
};

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

std::string Hex(const uint32_t r[5]) {
  char s[48];
  // Printing the words as numbers gives the usual digest text whatever the machine's byte order.
  // The 40 digits and the terminator fit in 48 bytes.
  snprintf(s, sizeof s, "%08X%08X%08X%08X%08X", r[0], r[1], r[2], r[3], r[4]);
  return s;
}

// Takes the data by value, so with keepInput false only this copy is overwritten.
std::string Digest(std::vector<uint8_t> data, bool keepInput) {
  Sha1Context c;
  Sha1Start(c);
  Sha1Add(c, data.data(), static_cast<uint32_t>(data.size()), keepInput);
  uint32_t r[5];
  Sha1Finish(c, r, keepInput);
  return Hex(r);
}

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

TEST(Sha1, StandardVectors) {
  // The 56-byte input leaves no room for the bit count in its block, so padding runs into a second
  // one. The million bytes are exactly 15625 blocks, so there the padding fills a block of its
  // own.
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
      {std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(Digest(Bytes(c.input), true), c.digest);
    EXPECT_EQ(Digest(Bytes(c.input), false), c.digest);
  }
}

TEST(Sha1, FinishWipesTheContext) {
  for (bool keep : {false, true}) {
    Sha1Context c;
    Sha1Start(c);
    std::vector<uint8_t> data = Bytes("secret password bytes");
    Sha1Add(c, data.data(), static_cast<uint32_t>(data.size()), keep);
    uint32_t r[5];
    Sha1Finish(c, r, keep);
    Sha1Context zero;
    // Set with memset so that padding bytes are zero too, because the comparison covers the whole
    // object.
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(memcmp(&c, &zero, sizeof c), 0) << "keep " << keep;
  }
}

TEST(Sha1, BlockPathsLeaveTheScheduleTailOrKeepTheInput) {
  for (uint32_t seed = 0; seed < 50; seed++) {
    std::vector<uint8_t> block = RandomBytes(64, seed);
    // Straightforward schedule, for the expected side effect.
    uint32_t w[80];
    for (int t = 0; t < 16; t++)
      w[t] = static_cast<uint32_t>(block[4 * t]) << 24 | block[4 * t + 1] << 16 | block[4 * t + 2] << 8 | block[4 * t + 3];
    for (int t = 16; t < 80; t++) w[t] = Rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    uint8_t tail[64];
    for (int s = 0; s < 16; s++)
      for (int b = 0; b < 4; b++) tail[4 * s + b] = static_cast<uint8_t>(w[64 + s] >> (8 * b));

    // The seed as fifth word gives each round a different starting state as well as a different
    // block.
    uint32_t expectedState[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, seed};
    {
      // The expected state comes from the scalar path, so for the state this test shows agreement
      // between paths; the expected tail is computed independently above.
      std::vector<uint8_t> copy = block;
      Sha1BlockScalar(expectedState, copy.data(), true);
    }
    for (const BlockPath& p : kPaths) {
      SCOPED_TRACE(p.name);
      uint32_t s1[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, seed};
      uint32_t s2[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, seed};
      std::vector<uint8_t> changed = block, kept = block;
      p.fn(s1, changed.data(), false);
      p.fn(s2, kept.data(), true);
      EXPECT_EQ(memcmp(s1, expectedState, 20), 0);
      EXPECT_EQ(memcmp(s2, expectedState, 20), 0);
      EXPECT_EQ(memcmp(changed.data(), tail, 64), 0);
      EXPECT_EQ(kept, block);
    }
  }
}

TEST(Sha1, AddOverwritesOnlyBlocksTakenStraightFromTheCaller) {
  struct Case {
    const char* name;
    uint32_t before;  // bytes already in the context's buffer
    uint32_t length;
    // With 10 bytes buffered, 54 more complete that block. Of 200 bytes, 146 then remain, which
    // makes two direct blocks, 54 up to 182. A length of 117 leaves 63, one short of a block, and
    // 118 leaves exactly one.
    uint32_t changedFrom, changedTo;  // the overwritten range of the data without keep input
  } cases[] = {
      {"fits the buffer", 0, 63, 0, 0},
      {"one block through the buffer", 0, 64, 0, 0},
      {"second block direct", 0, 200, 64, 192},
      {"after 10 buffered bytes", 10, 200, 54, 182},
      {"too short for a direct block", 10, 117, 0, 0},
      {"exactly one direct block", 10, 118, 54, 118},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> prefix = RandomBytes(c.before, 7);
    std::vector<uint8_t> data = RandomBytes(c.length, 8);
    std::vector<uint8_t> all = prefix;
    all.insert(all.end(), data.begin(), data.end());
    const std::string expected = Digest(all, true);
    for (bool keep : {false, true}) {
      std::vector<uint8_t> work = data;
      Sha1Context ctx;
      Sha1Start(ctx);
      Sha1Add(ctx, prefix.data(), c.before, keep);
      Sha1Add(ctx, work.data(), c.length, keep);
      uint32_t r[5];
      Sha1Finish(ctx, r, keep);
      EXPECT_EQ(Hex(r), expected);
      for (uint32_t i = 0; i < c.length; i++) {
        // Bytes that pass through the context's buffer must stay intact in both modes, and with
        // keep set no byte may change.
        bool mayChange = !keep && i >= c.changedFrom && i < c.changedTo;
        if (!mayChange) {
          ASSERT_EQ(work[i], data[i]) << "byte " << i << " keep " << keep;
        }
      }
      if (!keep && c.changedTo > c.changedFrom) {
        // Asks only that the range as a whole differs, since a single byte may happen to get its
        // old value back.
        EXPECT_NE(memcmp(work.data() + c.changedFrom, data.data() + c.changedFrom, c.changedTo - c.changedFrom), 0);
      }
    }
  }
}

#ifdef ZEF_HAVE_OPENSSL
TEST(Sha1, MatchesOpenSslOnRandomSplitInput) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; round++) {
    size_t n = rng() % 2000;
    std::vector<uint8_t> data = RandomBytes(n, static_cast<uint32_t>(round));
    uint8_t md[20];
    unsigned mdLength = 0;
    EVP_Digest(data.data(), n, md, &mdLength, EVP_sha1(), nullptr);
    char want[41];
    // Each call writes two digits and a terminator that the next call overwrites; the last
    // terminator lands in want[40].
    for (int i = 0; i < 20; i++) snprintf(want + 2 * i, 3, "%02X", md[i]);

    std::vector<uint8_t> work = data;
    Sha1Context c;
    Sha1Start(c);
    size_t pos = 0;
    while (pos < n) {
      // Pieces run from 0 to 149 bytes, so empty additions occur, as do pieces long enough to hold
      // a direct block. The loop ends once the pieces add up to n.
      size_t piece = std::min<size_t>(n - pos, rng() % 150);
      Sha1Add(c, work.data() + pos, static_cast<uint32_t>(piece), true);
      pos += piece;
    }
    uint32_t r[5];
    Sha1Finish(c, r, true);
    ASSERT_EQ(Hex(r), want) << "length " << n;
  }
}
#endif

}  // namespace
