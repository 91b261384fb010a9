/*
 * Checks AES-128 CBC decryption through four entry points that share one signature, along with the
 * matching encoder, against fixed vectors, against each other and, when ZEF_HAVE_OPENSSL is
 * defined, against OpenSSL. A decrypt test fills a fresh CryptContext with InitCipher and then
 * calls one path on a buffer that is decrypted in place. The context carries the chain value from
 * call to call, so the calls on one context must follow the order of the ciphertext. For the same
 * reason each path under test gets its own context.
 */
#include "crypt/aes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypt/crypt_context.h"
#include "pack/aes_encrypt.h"

#ifdef ZEF_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

using DecryptFn = int32_t (*)(CryptContext&, uint8_t*, int32_t);

struct DecryptPath {
  const char* name;
  DecryptFn fn;
};

// The loops below call each entry without asking what the CPU supports, so an entry added here
// must be callable on any machine that runs the tests. The name only labels failures.
const DecryptPath kPaths[] = {
    {"dispatch", DecryptCbc},
    {"table", DecryptCbcTable},
    {"aesni", DecryptCbcAesNi},
    {"vaes", DecryptCbcVaes},
};

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> v;
  // Digits are taken in pairs, so a trailing odd digit is dropped: "abc" gives the single byte
  // 0xAB.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return v;
}

std::vector<uint8_t> RandomBytes(size_t n, std::mt19937& rng) {
  std::vector<uint8_t> v(n);
  // Keeps the low 8 bits of each draw. The generator comes in by reference, so successive calls
  // continue one sequence and a key and IV drawn in a row differ, while the fixed seeds keep runs
  // repeatable.
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

const char kSpKey[] = "2b7e151628aed2a6abf7158809cf4f3c";
const char kSpIv[] = "000102030405060708090a0b0c0d0e0f";
const char kSpCipher[] =
    "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
    "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7";
const char kSpPlain[] =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

TEST(Aes, TablesAreTheStandardOnes) {
  CryptContext context;
  EXPECT_EQ(aesTables.sbox[0x00], 0x63);
  EXPECT_EQ(aesTables.sbox[0x53], 0xED);
  EXPECT_EQ(aesTables.sbox[0xFF], 0x16);
  // Undoing sbox for all 256 values also proves that sbox repeats no value, since two inputs with
  // the same output could not both be mapped back.
  for (int i = 0; i < 256; i++) ASSERT_EQ(aesTables.invSbox[aesTables.sbox[i]], i);
  // Each constant is the one before it doubled in the AES field: 0x80 doubled is 0x100, which
  // reduced by 0x11B gives 0x1B, and that doubled is 0x36.
  const uint8_t rcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1B, 0x36};
  EXPECT_EQ(memcmp(aesTables.rcon, rcon, 10), 0);
}

TEST(Aes, KeyExpansionOfTheStandardExample) {
  std::vector<uint8_t> key = FromHex(kSpKey);
  // Eleven round keys, one more than the ten rounds of AES-128. Each is computed from the one
  // before, so checking rk[1] and rk[10] also catches an error in between.
  uint8_t rk[11][16];
  AesExpandKey(key.data(), rk);
  EXPECT_EQ(std::vector<uint8_t>(rk[1], rk[1] + 16), FromHex("a0fafe1788542cb123a339392a6c7605"));
  EXPECT_EQ(std::vector<uint8_t>(rk[10], rk[10] + 16), FromHex("d014f9a8c9ee2589e13f0cc8b6630ca6"));
}

TEST(Aes, Fips197BlockOnEveryPath) {
  std::vector<uint8_t> key = FromHex("000102030405060708090a0b0c0d0e0f");
  std::vector<uint8_t> plain = FromHex("00112233445566778899aabbccddeeff");
  std::vector<uint8_t> cipher = FromHex("69c4e0d86a7b0430d8cdb78070b4c55a");
  // CBC XORs the first decrypted block with the IV. Zeros leave that block as it is, so a vector
  // for the bare block cipher can be checked through the CBC functions.
  const uint8_t zeroIv[16] = {};
  for (const DecryptPath& p : kPaths) {
    SCOPED_TRACE(p.name);
    CryptContext context;
    InitCipher(context, key.data(), zeroIv);
    EXPECT_EQ(context.direction, kCryptDecrypt);
    std::vector<uint8_t> buf = cipher;
    EXPECT_EQ(p.fn(context, buf.data(), 16), 16);
    EXPECT_EQ(buf, plain);
  }
  std::vector<uint8_t> buf = plain;
  EncryptCbc(key.data(), zeroIv, buf.data(), buf.size());
  EXPECT_EQ(buf, cipher);
}

TEST(Aes, Sp800CbcVectorsWholeAndInPieces) {
  std::vector<uint8_t> key = FromHex(kSpKey), iv = FromHex(kSpIv);
  std::vector<uint8_t> cipher = FromHex(kSpCipher), plain = FromHex(kSpPlain);
  struct Split {
    const char* name;
    std::vector<int32_t> pieces;
  } splits[] = {{"64 in one call", {64}},  {"64 in four calls", {16, 16, 16, 16}}, {"48 then 16", {48, 16}},
                {"16 then 48", {16, 48}}, {"48 in one call", {48}},                {"48 in three calls", {16, 16, 16}}};
  for (const DecryptPath& p : kPaths) {
    for (const Split& s : splits) {
      SCOPED_TRACE(std::string(p.name) + " " + s.name);
      CryptContext context;
      InitCipher(context, key.data(), iv.data());
      std::vector<uint8_t> buf = cipher;
      int32_t pos = 0;
      for (int32_t piece : s.pieces) {
        EXPECT_EQ(p.fn(context, buf.data() + pos, piece), piece);
        pos += piece;
      }
      EXPECT_EQ(memcmp(buf.data(), plain.data(), pos), 0);
      // For {48} pos ends at 48 and the last 16 bytes must still be ciphertext, which catches a
      // path that works on several blocks at once and writes past the given length. For splits
      // that add up to 64 nothing is left to compare.
      EXPECT_EQ(memcmp(buf.data() + pos, cipher.data() + pos, 64 - pos), 0);
      // The next block is XORed with the last ciphertext block, here bytes pos - 16 to pos - 1.
      // Decryption in place overwrites that block, so a path has to save it first.
      EXPECT_EQ(memcmp(context.chain, cipher.data() + pos - 16, 16), 0);
    }
  }
  std::vector<uint8_t> buf = plain;
  EncryptCbc(key.data(), iv.data(), buf.data(), buf.size());
  EXPECT_EQ(buf, cipher);
}

TEST(Aes, PartialAndEmptyLengths) {
  std::vector<uint8_t> key = FromHex(kSpKey), iv = FromHex(kSpIv);
  std::vector<uint8_t> cipher = FromHex(kSpCipher), plain = FromHex(kSpPlain);
  for (const DecryptPath& p : kPaths) {
    SCOPED_TRACE(p.name);
    CryptContext context;
    InitCipher(context, key.data(), iv.data());
    std::vector<uint8_t> buf(cipher.begin(), cipher.begin() + 20);
    // The result is the number of bytes decrypted, rounded down to whole blocks: 20 gives 16, and
    // the 4 bytes left over must stay as they were.
    EXPECT_EQ(p.fn(context, buf.data(), 20), 16);
    EXPECT_EQ(memcmp(buf.data(), plain.data(), 16), 0);
    EXPECT_EQ(memcmp(buf.data() + 16, cipher.data() + 16, 4), 0);
    EXPECT_EQ(memcmp(context.chain, cipher.data(), 16), 0);

    // Zero, negative and null input and anything shorter than a block return 0 and must not touch
    // the chain, or the block decrypted further down would come out wrong.
    EXPECT_EQ(p.fn(context, buf.data(), 0), 0);
    EXPECT_EQ(p.fn(context, buf.data(), -16), 0);
    EXPECT_EQ(p.fn(context, nullptr, 32), 0);
    EXPECT_EQ(p.fn(context, buf.data(), 15), 0);
    EXPECT_EQ(memcmp(context.chain, cipher.data(), 16), 0);
    // The chain continues with the second block.
    std::vector<uint8_t> second(cipher.begin() + 16, cipher.begin() + 32);
    EXPECT_EQ(p.fn(context, second.data(), 16), 16);
    EXPECT_EQ(memcmp(second.data(), plain.data() + 16, 16), 0);
  }
}

TEST(Aes, PathsAgreeOnRandomChainsOfEveryBlockCount) {
  std::mt19937 rng(5);
  for (int blocks = 1; blocks <= 40; blocks++) {
    std::vector<uint8_t> key = RandomBytes(16, rng), iv = RandomBytes(16, rng);
    // The data starts at offset 1 and 6 bytes follow it. Whole buffers are compared below, so a
    // path that writes outside its range differs from the others.
    std::vector<uint8_t> data = RandomBytes(16 * blocks + 7, rng);
    std::vector<uint8_t> expected;
    uint8_t expectedChain[16];
    for (const DecryptPath& p : kPaths) {
      CryptContext context;
      InitCipher(context, key.data(), iv.data());
      std::vector<uint8_t> buf = data;
      // Unaligned start, with the chain carried over a split.
      int32_t first = 16 * (blocks / 3);
      // With 1 or 2 blocks this first call is empty. With 40 blocks it takes 13 (208 bytes) and
      // the second call takes 27 (432 bytes).
      EXPECT_EQ(p.fn(context, buf.data() + 1, first), first);
      EXPECT_EQ(p.fn(context, buf.data() + 1 + first, 16 * blocks - first), 16 * blocks - first);
      // The first path in the table supplies the expected data, so this test shows agreement only;
      // correctness rests on the fixed vectors.
      if (expected.empty()) {
        expected = buf;
        memcpy(expectedChain, context.chain, 16);
      } else {
        ASSERT_EQ(buf, expected) << p.name << " blocks " << blocks;
        ASSERT_EQ(memcmp(context.chain, expectedChain, 16), 0);
      }
    }
  }
}

TEST(Aes, EncryptThenDecryptRoundTrip) {
  std::mt19937 rng(9);
  for (size_t blocks : {1u, 2u, 9u, 64u, 1000u}) {
    std::vector<uint8_t> key = RandomBytes(16, rng), iv = RandomBytes(16, rng);
    std::vector<uint8_t> plain = RandomBytes(16 * blocks, rng);
    std::vector<uint8_t> buf = plain;
    AesCbcEncoder encoder;
    encoder.SetKey(key.data(), iv.data());
    // Two pieces form one chain, as with the reader.
    size_t half = 16 * (blocks / 2);
    // With one block, half is 0 and this call must leave the encoder's chain alone. With nine, the
    // pieces are 64 and 80 bytes, and the single decrypt call below succeeds only if the chain was
    // carried across.
    encoder.Encrypt(buf.data(), half);
    encoder.Encrypt(buf.data() + half, buf.size() - half);
    EXPECT_NE(buf, plain);
    CryptContext context;
    InitCipher(context, key.data(), iv.data());
    EXPECT_EQ(DecryptCbc(context, buf.data(), static_cast<int32_t>(buf.size())), static_cast<int32_t>(buf.size()));
    EXPECT_EQ(buf, plain);
  }
  std::vector<uint8_t> odd(20);
  AesCbcEncoder encoder;
  // The encoder adds no padding, so a length that is not a multiple of 16 is refused. No key has
  // been set here, so the length check may not depend on one.
  EXPECT_THROW(encoder.Encrypt(odd.data(), odd.size()), std::invalid_argument);
}

#ifdef ZEF_HAVE_OPENSSL
std::vector<uint8_t> OpenSslCbc(bool encrypt, const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv,
                                const std::vector<uint8_t>& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
  // With padding on, encryption would append a block and decryption of random bytes would fail the
  // padding check in EVP_CipherFinal_ex.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::vector<uint8_t> out(in.size() + 16);
  int n = 0, m = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

TEST(Aes, MatchesOpenSslOnRandomInput) {
  std::mt19937 rng(77);
  for (int round = 0; round < 100; round++) {
    std::vector<uint8_t> key = RandomBytes(16, rng), iv = RandomBytes(16, rng);
    // From 1 to 100 whole blocks. Random bytes serve as ciphertext because without padding any
    // whole-block input decrypts to something.
    std::vector<uint8_t> cipher = RandomBytes(16 * (1 + rng() % 100), rng);
    std::vector<uint8_t> expected = OpenSslCbc(false, key, iv, cipher);
    for (const DecryptPath& p : kPaths) {
      CryptContext context;
      InitCipher(context, key.data(), iv.data());
      std::vector<uint8_t> buf = cipher;
      p.fn(context, buf.data(), static_cast<int32_t>(buf.size()));
      ASSERT_EQ(buf, expected) << p.name << " round " << round;
    }
    std::vector<uint8_t> plain = RandomBytes(cipher.size(), rng);
    std::vector<uint8_t> buf = plain;
    EncryptCbc(key.data(), iv.data(), buf.data(), buf.size());
    ASSERT_EQ(buf, OpenSslCbc(true, key, iv, plain)) << "encrypt round " << round;
  }
}
#endif

}  // namespace
