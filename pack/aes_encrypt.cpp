// The forward cipher, byte by byte on the column-major state; the packer is not speed bound.
#include "pack/aes_encrypt.h"

#include <cstring>
#include <stdexcept>

#include "crypt/aes.h"
#include "crypt/crypt_context.h"

namespace {

// Doubles x in the AES field: a bit shifted out at the top is folded back in with 0x1B, so 0xC8
// becomes 0x8B.
inline uint8_t Twice(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

// Encrypts s in place; aesTables.sbox must be filled before the call.
void EncryptBlock(const uint8_t rk[11][16], uint8_t s[16]) {
  const uint8_t* sbox = aesTables.sbox;
  for (int i = 0; i < 16; i++) s[i] ^= rk[0][i];
  for (int r = 1; r <= 10; r++) {
    uint8_t t[16];
    // SubBytes and ShiftRows: row j of column c comes from column c + j.
    for (int c = 0; c < 4; c++)
      for (int j = 0; j < 4; j++) t[4 * c + j] = sbox[s[4 * ((c + j) & 3) + j]];
    // AES leaves MixColumns out of the last round.
    if (r != 10) {
      for (int c = 0; c < 4; c++) {
        uint8_t* a = t + 4 * c;
        uint8_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
        uint8_t all = static_cast<uint8_t>(a0 ^ a1 ^ a2 ^ a3);
        // a0 ^ all leaves the other three bytes, so this equals 2*a0 ^ 3*a1 ^ a2 ^ a3; the column
        // DB 13 53 45 gives 8E here.
        a[0] = static_cast<uint8_t>(a0 ^ all ^ Twice(static_cast<uint8_t>(a0 ^ a1)));
        a[1] = static_cast<uint8_t>(a1 ^ all ^ Twice(static_cast<uint8_t>(a1 ^ a2)));
        a[2] = static_cast<uint8_t>(a2 ^ all ^ Twice(static_cast<uint8_t>(a2 ^ a3)));
        a[3] = static_cast<uint8_t>(a3 ^ all ^ Twice(static_cast<uint8_t>(a3 ^ a0)));
      }
    }
    for (int i = 0; i < 16; i++) s[i] = static_cast<uint8_t>(t[i] ^ rk[r][i]);
  }
}

}  // namespace

// Also restarts the chain at iv, so the next Encrypt begins a new CBC stream.
void AesCbcEncoder::SetKey(const uint8_t key[16], const uint8_t iv[16]) {
  AesExpandKey(key, roundKeys_);
  memcpy(chain_, iv, 16);
}

void AesCbcEncoder::SetPassword(const char* password, const uint8_t* salt, bool newKeyForm) {
  uint8_t key[16], iv[16];
  LookupOrDeriveKey(password, salt, newKeyForm, key, iv);
  SetKey(key, iv);
  memset(key, 0, sizeof key);
}

// The chain outlives the call, so consecutive calls encrypt one continuous stream. A bad length
// throws before any byte changes; zero length changes nothing.
void AesCbcEncoder::Encrypt(uint8_t* data, size_t length) {
  if (length % 16 != 0) throw std::invalid_argument("AES-CBC length is not a multiple of 16");
  for (size_t off = 0; off < length; off += 16) {
    uint8_t* block = data + off;
    for (int i = 0; i < 16; i++) block[i] ^= chain_[i];
    EncryptBlock(roundKeys_, block);
    // The next block, perhaps in a later call, is XORed with this ciphertext.
    memcpy(chain_, block, 16);
  }
}

void EncryptCbc(const uint8_t key[16], const uint8_t iv[16], uint8_t* data, size_t length) {
  AesCbcEncoder encoder;
  encoder.SetKey(key, iv);
  encoder.Encrypt(data, length);
}
