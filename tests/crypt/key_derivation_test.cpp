/*
 * Checks how a password and an optional 8-byte salt become an AES key and IV, in an older and a
 * newer form, and how SetPasswordKey caches the result. Derive calls DeriveKey directly,
 * FromContext reads what SetPasswordKey stored, and ReferenceDerive recomputes the same values
 * with a separate SHA-1. The forms differ only in whether hashing overwrites the password bytes
 * while they are in use. keyCache is global, so the tests that look into it call ClearKeyCache
 * first.
 */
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

struct Derived {
  std::vector<uint8_t> key, iv;
  bool operator==(const Derived& o) const { return key == o.key && iv == o.iv; }
  // True as soon as either the key or the IV differs, so an EXPECT_NE on two results does not
  // prove that both changed.
  bool operator!=(const Derived& o) const { return !(*this == o); }
};

Derived Derive(const std::string& password, const uint8_t* salt, bool newKeyForm) {
  // DeriveKey writes through bare pointers, so both vectors need their 16 bytes beforehand.
  Derived d{std::vector<uint8_t>(16), std::vector<uint8_t>(16)};
  DeriveKey(password.c_str(), salt, newKeyForm, d.key.data(), d.iv.data());
  return d;
}

Derived FromContext(const CryptContext& c) {
  // Copies the bytes, so a result kept in a test survives later SetPasswordKey calls on the same
  // context.
  return Derived{std::vector<uint8_t>(c.key.data(), c.key.data() + 16), std::vector<uint8_t>(c.iv.data(), c.iv.data() + 16)};
}

// ASCII password as UTF-16LE, plus the salt.
std::vector<uint8_t> RawBytes(const std::string& password, const uint8_t* salt) {
  // Each character becomes two bytes, so "p" with a salt gives 2 + 8 = 10 bytes. Characters beyond
  // ASCII would not be converted correctly this way.
  std::vector<uint8_t> raw;
  for (char ch : password) {
    raw.push_back(static_cast<uint8_t>(ch));
    raw.push_back(0);
  }
  if (salt) raw.insert(raw.end(), salt, salt + 8);
  return raw;
}

// A plain SHA-1 written separately from the module's: a full 80-word schedule per block. When
// asked, a block compressed straight from the caller's bytes is replaced by W[64..79]
// (little-endian), which is how the older key form treats its input.
class ReferenceSha1 {
 public:
  ReferenceSha1() { Reset(); }
  void Reset() {
    const uint32_t init[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    memcpy(h_, init, sizeof h_);
    total_ = 0;
    pending_ = 0;
  }
  // With 10 bytes pending and n = 200, the first 54 bytes complete the buffer, the blocks at 54
  // and 118 are compressed in place, and 18 bytes stay pending. The block completed in buffer_ is
  // compressed without overwriting, so only blocks lying wholly in data can change.
  void Add(uint8_t* data, size_t n, bool overwrite) {
    size_t pos = 0;
    total_ += n;
    if (pending_ + n >= 64) {
      pos = 64 - pending_;
      memcpy(buffer_ + pending_, data, pos);
      Compress(buffer_, false);
      pending_ = 0;
      while (n - pos >= 64) {
        Compress(data + pos, overwrite);
        pos += 64;
      }
    }
    memcpy(buffer_ + pending_, data + pos, n - pos);
    pending_ += n - pos;
  }
  // The digest as 20 bytes; the object is left as it was.
  std::vector<uint8_t> Digest() const {
    ReferenceSha1 c = *this;
    uint64_t bits = total_ * 8;
    // The longest padding is 64 bytes, for 56 pending, plus 8 for the bit count.
    uint8_t pad[72] = {0x80};
    // Pads until 8 bytes are left in a block: 10 pending gives 46, while 60 pending leaves no room
    // for the bit count and gives 60, running into a second block.
    size_t padLength = (pending_ < 56 ? 56 : 120) - pending_;
    for (int i = 0; i < 8; i++) pad[padLength + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    c.Add(pad, padLength + 8, false);
    std::vector<uint8_t> out;
    for (uint32_t v : c.h_)
      for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
    return out;
  }

 private:
  static uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
  void Compress(uint8_t* block, bool overwrite) {
    uint32_t w[80];
    for (int t = 0; t < 16; t++)
      w[t] = static_cast<uint32_t>(block[4 * t]) << 24 | block[4 * t + 1] << 16 | block[4 * t + 2] << 8 | block[4 * t + 3];
    for (int t = 16; t < 80; t++) w[t] = Rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
    for (int t = 0; t < 80; t++) {
      uint32_t f = t < 20 ? ((b & c) | (~b & d)) : t < 40 ? (b ^ c ^ d) : t < 60 ? ((b & c) | (b & d) | (c & d)) : (b ^ c ^ d);
      uint32_t k = t < 20 ? 0x5A827999 : t < 40 ? 0x6ED9EBA1 : t < 60 ? 0x8F1BBCDC : 0xCA62C1D6;
      uint32_t temp = Rotl(a, 5) + f + e + k + w[t];
      e = d;
      d = c;
      c = Rotl(b, 30);
      b = a;
      a = temp;
    }
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
    // Comes after the rounds, so this block's own hash uses the original bytes. The changed bytes
    // matter when the caller passes the same memory again.
    if (overwrite)
      for (int s = 0; s < 16; s++)
        for (int i = 0; i < 4; i++) block[4 * s + i] = static_cast<uint8_t>(w[64 + s] >> (8 * i));
  }
  uint32_t h_[5];
  uint64_t total_;
  // Below 64 between calls, because Add compresses the buffer as soon as it is full.
  size_t pending_;
  uint8_t buffer_[64];
};

// raw is taken by value: in the older form the changes must last from round to round within this
// call, yet must not reach the caller's copy.
Derived ReferenceDerive(std::vector<uint8_t> raw, bool oldForm) {
  ReferenceSha1 sha;
  Derived d{std::vector<uint8_t>(16), std::vector<uint8_t>(16)};
  for (uint32_t i = 0; i < 0x40000; i++) {
    sha.Add(raw.data(), raw.size(), oldForm);
    // Sized like a block so the optimiser sees no short read in the block path.
    uint8_t counter[64] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i >> 16)};
    // The low three bytes of the round number, lowest first: round 0x12345 adds 45 23 01. The last
    // round is 0x3FFFF, so three bytes suffice.
    sha.Add(counter, 3, false);
    // Taken in 16 of the 262144 rounds: round 0 gives iv[0], round 0x4000 gives iv[1] and round
    // 0x3C000 gives iv[15]. Each is the last digest byte of all input so far, and the running hash
    // goes on undisturbed.
    if (i % 0x4000 == 0) d.iv[i / 0x4000] = sha.Digest()[19];
  }
  std::vector<uint8_t> digest = sha.Digest();
  // The key is the first 16 digest bytes with each group of four reversed, so key[0] is digest[3]
  // and key[4] is digest[7].
  for (int k = 0; k < 4; k++)
    for (int m = 0; m < 4; m++) d.key[4 * k + m] = digest[4 * k + 3 - m];
  return d;
}

const uint8_t kSalt[8] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
const uint8_t kOtherSalt[8] = {1, 2, 3, 4, 5, 6, 7, 8};

TEST(KeyDerivation, EmptyPasswordOrLegacyLeavesTheContextAlone) {
  CryptContext context;
  // A known fill over the whole object lets the byte comparison notice a change in any member, not
  // just in the key and IV.
  memset(static_cast<void*>(&context), 0xA5, sizeof context);
  std::vector<uint8_t> before(sizeof context);
  memcpy(before.data(), static_cast<const void*>(&context), sizeof context);
  SetPasswordKey(context, "", kSalt, true, false);
  EXPECT_EQ(memcmp(&context, before.data(), sizeof context), 0);
  // The last argument is the legacy flag. With it set, a password that is not empty must change
  // nothing either, whichever key form is asked for and with or without a salt.
  SetPasswordKey(context, "secret", kSalt, false, true);
  SetPasswordKey(context, "secret", nullptr, true, true);
  EXPECT_EQ(memcmp(&context, before.data(), sizeof context), 0);
}

TEST(KeyDerivation, CacheHitsAndIsReusedInTurn) {
  ClearKeyCache();
  CryptContext context;
  SetPasswordKey(context, "secret", kSalt, true, false);
  const Derived first = FromContext(context);
  EXPECT_EQ(first, Derive("secret", kSalt, true));
  EXPECT_EQ(keyCache.writeIndex, 1);

  // A changed cache entry shows whether the next call looks it up instead of deriving.
  keyCache.entries[0].key[0] ^= 0xFF;
  SetPasswordKey(context, "secret", kSalt, true, false);
  EXPECT_EQ(context.key[0], static_cast<uint8_t>(first.key[0] ^ 0xFF));
  EXPECT_EQ(keyCache.writeIndex, 1) << "a hit stores nothing";

  // Four other combinations, each a new entry: no salt, the other flag, another password,
  // another salt. The last one takes the oldest slot.
  struct Combination {
    const char* password;
    const uint8_t* salt;
    bool newKeyForm;
  } others[] = {{"secret", nullptr, true}, {"secret", kSalt, false}, {"other", kSalt, true}, {"secret", kOtherSalt, true}};
  int expectedIndex = 1;
  for (const Combination& c : others) {
    SetPasswordKey(context, c.password, c.salt, c.newKeyForm, false);
    // With four entries the index runs 2, 3, 0, 1. The store made at index 0 replaces the altered
    // entry, which is why the first combination has to be derived again below.
    expectedIndex = (expectedIndex + 1) % kKeyCacheEntries;
    EXPECT_EQ(keyCache.writeIndex, expectedIndex) << c.password;
  }
  EXPECT_NE(FromContext(context), first);
  SetPasswordKey(context, "secret", kSalt, true, false);
  EXPECT_EQ(FromContext(context), first) << "derived again, not the changed entry";

  // With and without the salt the keys differ.
  EXPECT_NE(Derive("secret", nullptr, true), first);
  ClearKeyCache();
  for (const KeyCacheEntry& e : keyCache.entries) EXPECT_EQ(e.password[0], 0);
}

TEST(KeyDerivation, SetPasswordKeyStartsANewChainThePackerCanFeed) {
  ClearKeyCache();
  std::mt19937 rng(3);
  std::vector<uint8_t> plain(16 * 50);
  for (auto& b : plain) b = static_cast<uint8_t>(rng());
  for (bool newKeyForm : {false, true}) {
    std::vector<uint8_t> buf = plain;
    AesCbcEncoder encoder;
    encoder.SetPassword("correct horse", kSalt, newKeyForm);
    encoder.Encrypt(buf.data(), buf.size());
    CryptContext context;
    SetPasswordKey(context, "correct horse", kSalt, newKeyForm, false);
    // The first block is XORed with the IV, so the chain must start there even on a context that
    // has decrypted before.
    EXPECT_EQ(memcmp(context.chain, context.iv, 16), 0);
    EXPECT_EQ(DecryptCbc(context, buf.data(), static_cast<int32_t>(buf.size())), static_cast<int32_t>(buf.size()));
    EXPECT_EQ(buf, plain);
    // A wrong password gives other data, not a failure.
    std::vector<uint8_t> again = plain;
    // Setting the password again restarts the encoder's chain at the IV; otherwise this message
    // would continue the previous one.
    encoder.SetPassword("correct horse", kSalt, newKeyForm);
    encoder.Encrypt(again.data(), again.size());
    SetPasswordKey(context, "wrong horse", kSalt, newKeyForm, false);
    DecryptCbc(context, again.data(), static_cast<int32_t>(again.size()));
    EXPECT_NE(again, plain);
  }
}

TEST(KeyDerivation, ShortPasswordsGiveTheSameKeyInBothForms) {
  struct Case {
    std::string password;
    // The raw inputs are 10, 64 and 64 bytes long. Up to 64 bytes, whatever follows the filling of
    // the hash buffer is shorter than a block, so nothing is compressed in place and the
    // overwriting form has nothing to change.
    const uint8_t* salt;
  } cases[] = {{"p", kSalt}, {std::string(28, 'x'), kSalt}, {std::string(32, 'y'), nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    Derived oldForm = Derive(c.password, c.salt, false);
    EXPECT_EQ(oldForm, Derive(c.password, c.salt, true));
    EXPECT_EQ(oldForm, ReferenceDerive(RawBytes(c.password, c.salt), false));
  }
}

TEST(KeyDerivation, LongPasswordFormsDifferAndMatchTheReferences) {
  // The raw input is 88 bytes with the salt and 80 without. A block is compressed in place once at
  // least 40 or 48 bytes are already pending, and from then on the two forms drift apart.
  const std::string password = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";  // 40 units
  ASSERT_EQ(password.size(), 40u);
  // The cast is needed because a bare nullptr has a type of its own and the list could not be
  // deduced.
  for (const uint8_t* salt : {kSalt, static_cast<const uint8_t*>(nullptr)}) {
    SCOPED_TRACE(salt ? "salt" : "no salt");
    Derived oldForm = Derive(password, salt, false);
    Derived newForm = Derive(password, salt, true);
    EXPECT_NE(oldForm, newForm);
    EXPECT_EQ(oldForm, ReferenceDerive(RawBytes(password, salt), true));
    EXPECT_EQ(newForm, ReferenceDerive(RawBytes(password, salt), false));
  }
}

#ifdef ZEF_HAVE_OPENSSL
TEST(KeyDerivation, NewFormIsPlainIteratedSha1) {
  const std::string password = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  std::vector<uint8_t> raw = RawBytes(password, kSalt);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  Derived expected{std::vector<uint8_t>(16), std::vector<uint8_t>(16)};
  uint8_t md[20];
  unsigned mdLength = 0;
  for (uint32_t i = 0; i < 0x40000; i++) {
    EVP_DigestUpdate(ctx, raw.data(), raw.size());
    uint8_t counter[3] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i >> 16)};
    EVP_DigestUpdate(ctx, counter, 3);
    if (i % 0x4000 == 0) {
      // EVP_DigestFinal_ex ends the context it is given, so the intermediate digest is taken from
      // a copy and ctx can go on hashing.
      EVP_MD_CTX_copy_ex(copy, ctx);
      EVP_DigestFinal_ex(copy, md, &mdLength);
      expected.iv[i / 0x4000] = md[19];
    }
  }
  EVP_DigestFinal_ex(ctx, md, &mdLength);
  EVP_MD_CTX_free(ctx);
  EVP_MD_CTX_free(copy);
  for (int k = 0; k < 4; k++)
    for (int m = 0; m < 4; m++) expected.key[4 * k + m] = md[4 * k + 3 - m];
  EXPECT_EQ(Derive(password, kSalt, true), expected);
}
#endif

TEST(KeyDerivation, PasswordsBeyond126UnitsAreCutThere) {
  std::string long300;
  for (int i = 0; i < 300; i++) long300 += static_cast<char>('a' + i % 26);
  const Derived cut = Derive(long300.substr(0, 126), kSalt, true);
  EXPECT_EQ(Derive(long300, kSalt, true), cut);
  // One unit less must give another key, which shows that the limit is not below 126.
  EXPECT_NE(Derive(long300.substr(0, 125), kSalt, true), cut);
  std::string long700(700, 'q');
  EXPECT_EQ(Derive(long700, nullptr, true), Derive(std::string(126, 'q'), nullptr, true));
  // The older form on the longest input: every round overwrites parts of the password.
  EXPECT_EQ(Derive(long300, kSalt, false), ReferenceDerive(RawBytes(long300.substr(0, 126), kSalt), true));
}

TEST(KeyDerivation, PasswordsTooLongForTheCacheAreNotMistakenForTheirPrefix) {
  ClearKeyCache();
  // 100 two-byte characters; its first 127 bytes are a different, shorter password.
  std::string longPassword;
  for (int i = 0; i < 100; i++) longPassword += "\xC3\xA9";
  // 63 whole characters and the first byte of the 64th. The full password has 200 bytes but only
  // 100 units, so the cut at 126 units plays no part here.
  const std::string prefix = longPassword.substr(0, 127);
  CryptContext context;
  SetPasswordKey(context, longPassword.c_str(), kSalt, true, false);
  EXPECT_EQ(FromContext(context), Derive(longPassword, kSalt, true));
  // Had the long password been cached cut to 127 bytes, this call would find that entry and return
  // the wrong key.
  SetPasswordKey(context, prefix.c_str(), kSalt, true, false);
  EXPECT_EQ(FromContext(context), Derive(prefix, kSalt, true));
  SetPasswordKey(context, prefix.c_str(), kSalt, true, false);  // this one is cached
  EXPECT_EQ(FromContext(context), Derive(prefix, kSalt, true));
  // Three calls but a single store: the long password is not cached, the prefix is stored on its
  // first use, and its second use is a hit.
  EXPECT_EQ(keyCache.writeIndex, 1);
  EXPECT_EQ(std::string(keyCache.entries[0].password), prefix);
  ClearKeyCache();
}

}  // namespace
