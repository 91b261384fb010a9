// CBC decryption context and the password key derivation: 0x40000 rounds of SHA-1 over the
// password as UTF-16LE (plus the salt) and a 3-byte round counter. The older key form hashes
// with the input not kept, so whenever a whole 64-byte block is compressed straight from the
// password bytes, those bytes are replaced by the schedule words and later rounds hash the
// changed bytes; this must be reproduced exactly.
#include "crypt/crypt_context.h"

#include <cstring>

#include "crypt/aes.h"
#include "crypt/sha1.h"
#include "platform/text.h"

KeyCache keyCache;

namespace {

// Units of the password that take part in the derivation.
constexpr int kPasswordUnits = 126;
// The narrow password is converted from at most this many bytes. No code page needs more
// than four bytes for one UTF-16 unit, so 511 bytes always give more than kPasswordUnits
// units, and the conversion can never need more units than it has bytes.
constexpr int kNarrowLimit = 512;

int32_t Decrypt(CryptContext& context, uint8_t* buffer, int32_t length,
                void (*blocksFn)(const uint8_t[11][16], uint8_t[16], uint8_t*, size_t)) {
  if (buffer == nullptr || length <= 0) return 0;
  int32_t blocks = length / 16;
  if (blocks != 0) blocksFn(context.roundKeys, context.chain, buffer, static_cast<size_t>(blocks));
  return blocks * 16;
}

bool SameEntry(const KeyCacheEntry& e, const char* password, const uint8_t* salt, bool newKeyForm) {
  if (e.password[0] == 0) return false;
  if (strcmp(e.password, password) != 0) return false;
  if (e.saltPresent != (salt != nullptr) || e.newKeyForm != newKeyForm) return false;
  return salt == nullptr || memcmp(e.salt, salt, 8) == 0;
}

}  // namespace

CryptContext::CryptContext() : direction(0), chain(), roundKeys() {
  if (aesTables.sbox[0] == 0) BuildAesTables();
}

CryptContext::~CryptContext() {
  WipeSecret(chain, sizeof chain);
  WipeSecret(roundKeys, sizeof roundKeys);
}

void InitCipher(CryptContext& context, const uint8_t key[16], const uint8_t iv[16]) {
  context.direction = kCryptDecrypt;
  memcpy(context.chain, iv, 16);
  AesExpandKey(key, context.roundKeys);
  AesPrepareDecryptKeys(context.roundKeys);
}

int32_t DecryptCbc(CryptContext& context, uint8_t* buffer, int32_t length) {
  return Decrypt(context, buffer, length, AesDecryptCbcBlocks);
}

int32_t DecryptCbcTable(CryptContext& context, uint8_t* buffer, int32_t length) {
  return Decrypt(context, buffer, length, AesDecryptCbcTable);
}

int32_t DecryptCbcAesNi(CryptContext& context, uint8_t* buffer, int32_t length) {
  return Decrypt(context, buffer, length, AesDecryptCbcAesNi);
}

int32_t DecryptCbcVaes(CryptContext& context, uint8_t* buffer, int32_t length) {
  return Decrypt(context, buffer, length, AesDecryptCbcVaes);
}

void DeriveKey(const char* password, const uint8_t* salt, bool newKeyForm, uint8_t key[16], uint8_t iv[16]) {
  char narrow[kNarrowLimit];
  char16_t wide[kNarrowLimit];
  uint8_t raw[kPasswordUnits * 2 + 8];

  size_t narrowLength = strlen(password);
  if (narrowLength > kNarrowLimit - 1) narrowLength = kNarrowLimit - 1;
  memcpy(narrow, password, narrowLength);
  narrow[narrowLength] = 0;
  if (!ToWide(narrow, wide, kNarrowLimit)) wide[0] = 0;
  wide[kPasswordUnits] = 0;
  int units = static_cast<int>(WideLength(wide));
  WideToBytesLE(wide, raw, units);
  uint32_t n = static_cast<uint32_t>(units) * 2;
  if (salt != nullptr) {
    memcpy(raw + n, salt, 8);
    n += 8;
  }

  Sha1Context c, copy;
  Sha1Start(c);
  uint32_t d[5];
  for (uint32_t i = 0; i < 0x40000; i++) {
    Sha1Add(c, raw, n, newKeyForm);
    uint8_t counter[3] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i >> 16)};
    Sha1Add(c, counter, 3, newKeyForm);
    if (i % 0x4000 == 0) {
      copy = c;
      Sha1Finish(copy, d, newKeyForm);
      iv[i / 0x4000] = static_cast<uint8_t>(d[4]);
    }
  }
  Sha1Finish(c, d, newKeyForm);
  for (int k = 0; k < 4; k++)
    for (int m = 0; m < 4; m++) key[4 * k + m] = static_cast<uint8_t>(d[k] >> (8 * m));

  WipeSecret(narrow, sizeof narrow);
  WipeSecret(wide, sizeof wide);
  WipeSecret(raw, sizeof raw);
  WipeSecret(d, sizeof d);
  WipeSecret(&copy, sizeof copy);
  WipeSecret(&c, sizeof c);
}

void LookupOrDeriveKey(const char* password, const uint8_t* salt, bool newKeyForm, uint8_t key[16], uint8_t iv[16]) {
  for (const KeyCacheEntry& e : keyCache.entries) {
    if (SameEntry(e, password, salt, newKeyForm)) {
      memcpy(key, e.key, 16);
      memcpy(iv, e.iv, 16);
      return;
    }
  }
  DeriveKey(password, salt, newKeyForm, key, iv);
  // A password that does not fit an entry is not cached: a cut copy could match a shorter,
  // different password later.
  size_t length = strlen(password);
  if (length >= static_cast<size_t>(kKeyCachePassword)) return;
  KeyCacheEntry& e = keyCache.entries[keyCache.writeIndex];
  e.password.Wipe();
  memcpy(e.password, password, length + 1);
  e.saltPresent = salt != nullptr;
  if (salt != nullptr)
    memcpy(e.salt, salt, 8);
  else
    memset(e.salt, 0, 8);
  e.newKeyForm = newKeyForm;
  memcpy(e.key, key, 16);
  memcpy(e.iv, iv, 16);
  keyCache.writeIndex = (keyCache.writeIndex + 1) % kKeyCacheEntries;
}

void SetPasswordKey(CryptContext& context, const char* password, const uint8_t* salt, bool newKeyForm, bool legacy) {
  if (password == nullptr || password[0] == 0 || legacy) return;
  LookupOrDeriveKey(password, salt, newKeyForm, context.key, context.iv);
  InitCipher(context, context.key, context.iv);
}

void ClearKeyCache() {
  for (KeyCacheEntry& e : keyCache.entries) {
    e.key.Wipe();
    e.iv.Wipe();
    e.password.Wipe();
    e.saltPresent = false;
    WipeSecret(e.salt, sizeof e.salt);
    e.newKeyForm = false;
  }
  keyCache.writeIndex = 0;
}
