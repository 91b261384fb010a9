// AES-128 encryption in CBC mode for the packer, with the key derivation of the reader.
#pragma once

#include <cstddef>
#include <cstdint>

class AesCbcEncoder {
 public:
  void SetKey(const uint8_t key[16], const uint8_t iv[16]);
  // Key and vector as the reader derives them (through the key cache).
  void SetPassword(const char* password, const uint8_t* salt, bool newKeyForm);
  // Encrypts in place; length must be a multiple of 16. Consecutive calls continue one chain.
  void Encrypt(uint8_t* data, size_t length);

 private:
  uint8_t roundKeys_[11][16] = {};
  uint8_t chain_[16] = {};
};

// One-shot CBC encryption of length bytes (a multiple of 16) in place.
void EncryptCbc(const uint8_t key[16], const uint8_t iv[16], uint8_t* data, size_t length);
