// SHA-1 with the message schedule kept in the block itself: without keep input, a block
// compressed from the caller's memory is left holding W[64..79] (slot s, little-endian, holds
// W[64+s]). The older key derivation depends on this side effect.
#pragma once

#include <cstdint>

struct Sha1Context {
  uint32_t state[5];
  uint32_t countLow;   // message bits added, low half
  uint32_t countHigh;  // and high half
  uint8_t buffer[64];  // bytes of the current, incomplete block
};

void Sha1Start(Sha1Context& context);
void Sha1Add(Sha1Context& context, uint8_t* data, uint32_t length, bool keepInput);
// result[i] is state word i; the standard digest is their big-endian bytes in order.
void Sha1Finish(Sha1Context& context, uint32_t result[5], bool keepInput);
// Picks the SHA instruction path when the processor has it.
void Sha1Block(uint32_t state[5], uint8_t block[64], bool keepInput);

// The individual compression paths (identical state and side effect).
void Sha1BlockScalar(uint32_t state[5], uint8_t block[64], bool keepInput);
bool Sha1ShaNiAvailable();
// Falls back to the scalar path when the processor lacks the instructions.
void Sha1BlockShaNi(uint32_t state[5], uint8_t block[64], bool keepInput);
