// Key and cipher state of one CBC chain, the password key derivation and its cache.
#pragma once

#include <cstdint>

#include "platform/secret.h"

class CryptContext {
 public:
  CryptContext();  // builds the AES tables on first use
  ~CryptContext();  // wipes the key material
  CryptContext(const CryptContext&) = delete;
  CryptContext& operator=(const CryptContext&) = delete;

  SecretBuffer<16, uint8_t> key;
  SecretBuffer<16, uint8_t> iv;
  int32_t direction;      // 1 = prepared for decryption
  uint8_t chain[16];      // the vector after InitCipher, then the last ciphertext block
  uint8_t roundKeys[11][16];
};

constexpr int32_t kCryptDecrypt = 1;

void InitCipher(CryptContext& context, const uint8_t key[16], const uint8_t iv[16]);
// Decrypts whole 16-byte blocks in place and returns the bytes decrypted (0 for no buffer or
// length <= 0); a shorter tail is left as it is. Consecutive calls continue one chain.
int32_t DecryptCbc(CryptContext& context, uint8_t* buffer, int32_t length);
// The block paths behind DecryptCbc, for comparison.
int32_t DecryptCbcTable(CryptContext& context, uint8_t* buffer, int32_t length);
int32_t DecryptCbcAesNi(CryptContext& context, uint8_t* buffer, int32_t length);
int32_t DecryptCbcVaes(CryptContext& context, uint8_t* buffer, int32_t length);

// Key and initial vector of (password, salt or null, key form) by 0x40000 SHA-1 rounds; no cache.
void DeriveKey(const char* password, const uint8_t* salt, bool newKeyForm, uint8_t key[16], uint8_t iv[16]);
// DeriveKey through the KeyCache.
void LookupOrDeriveKey(const char* password, const uint8_t* salt, bool newKeyForm, uint8_t key[16], uint8_t iv[16]);
// Nothing happens for an empty password or with legacy set; otherwise key, vector and cipher
// of the context are replaced and a new chain starts.
void SetPasswordKey(CryptContext& context, const char* password, const uint8_t* salt, bool newKeyForm, bool legacy);

constexpr int kKeyCacheEntries = 4;
constexpr int kKeyCachePassword = 128;  // bytes, NUL included

struct KeyCacheEntry {
  SecretBuffer<16, uint8_t> key;
  SecretBuffer<16, uint8_t> iv;
  SecretBuffer<kKeyCachePassword> password;
  bool saltPresent;
  uint8_t salt[8];
  bool newKeyForm;
};

struct KeyCache {
  KeyCacheEntry entries[kKeyCacheEntries];
  int writeIndex;
};
extern KeyCache keyCache;

// Wipes every entry (passwords and keys) and restarts the write index.
void ClearKeyCache();
