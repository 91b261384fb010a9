#include "unpack/huffman.h"

#include <cstring>

void BuildHuffmanTable(const uint8_t* lengths, uint32_t count, HuffmanTable* table) {
  if (count > kMaxHuffmanSymbols) count = kMaxHuffmanSymbols;
  uint32_t lengthCount[16] = {};
  for (uint32_t i = 0; i < count; i++) lengthCount[lengths[i] & 15]++;
  lengthCount[0] = 0;

  table->limit[0] = 0;
  table->firstPosition[0] = 0;
  uint32_t next[16];
  next[0] = 0;
  uint32_t n = 0;
  for (uint32_t length = 1; length < 16; length++) {
    n = 2 * (n + lengthCount[length]);
    uint32_t limit = n << (15 - length);
    table->limit[length] = limit > 0xFFFF ? 0xFFFF : limit;
    table->firstPosition[length] = table->firstPosition[length - 1] + lengthCount[length - 1];
    next[length] = table->firstPosition[length];
  }
  for (uint32_t i = 0; i < count; i++) {
    uint32_t length = lengths[i] & 15;
    if (length != 0) table->symbols[next[length]++] = i;
  }
  // The positions behind the coded symbols hold 0; the coded ones were all just written.
  const uint32_t coded = table->firstPosition[15] + lengthCount[15];
  if (coded < count) memset(table->symbols + coded, 0, (count - coded) * sizeof(table->symbols[0]));
  table->symbolCount = count;

  // Quick entries for the codes of up to quickBits bits. The codes of length L take the
  // left-aligned values from limit[L - 1] up in steps of 2^(16 - L), as far as they stay below
  // 0x10000 (an over-full set runs out of values; a capped limit[L - 1] has none left). Limits
  // never decrease, so every 16-bit pattern in such a step has length L in the binary
  // decision and the same symbol. The codes fill the table from its start without gaps; the
  // rest is left to the binary decision.
  const uint32_t bits = QuickBitsFor(count);
  table->quickBits = bits;
  uint32_t filled = 0;
  for (uint32_t length = 1; length <= bits; length++) {
    uint32_t code = table->limit[length - 1];
    if (code >= 0xFFFF) break;
    const uint32_t step = 1u << (16 - length);
    const uint32_t span = 1u << (bits - length);
    const uint32_t first = table->firstPosition[length];
    for (uint32_t k = 0; k < lengthCount[length] && code < 0x10000; k++, code += step) {
      const uint16_t entry = uint16_t(table->symbols[first + k] << 6 | length);
      uint16_t* q = table->quick + (code >> (16 - bits));
      if (span >= 4) {
        const uint64_t four = entry * 0x0001000100010001ull;
        for (uint32_t j = 0; j < span; j += 4) memcpy(q + j, &four, 8);
      } else {
        for (uint32_t j = 0; j < span; j++) q[j] = entry;
      }
      filled = (code >> (16 - bits)) + span;
    }
  }
  memset(table->quick + filled, 0, ((1u << bits) - filled) * sizeof(table->quick[0]));
}
