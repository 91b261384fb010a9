#include "unpack/huffman.h"

#include <cstring>

void BuildHuffmanTable(const uint8_t* lengths, uint32_t count, HuffmanTable* table) {
  if (count > kMaxHuffmanSymbols) count = kMaxHuffmanSymbols;
  // Two sets of counters, so that runs of one length do not wait on each other's increments.
  uint32_t countA[16] = {}, countB[16] = {};
  uint32_t i = 0;
  for (; i + 1 < count; i += 2) {
    countA[lengths[i] & 15]++;
    countB[lengths[i + 1] & 15]++;
  }
  if (i < count) countA[lengths[i] & 15]++;
  uint32_t lengthCount[16];
  for (uint32_t length = 0; length < 16; length++) lengthCount[length] = countA[length] + countB[length];
  const uint32_t absent = lengthCount[0];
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
  // The absent symbols go behind the coded ones (no branch per symbol), then those positions
  // are cleared: the coded symbols fill exactly the positions before them.
  const uint32_t coded = table->firstPosition[15] + lengthCount[15];
  next[0] = coded;
  for (i = 0; i < count; i++) table->symbols[next[lengths[i] & 15]++] = i;
  if (absent != 0) memset(table->symbols + coded, 0, absent * sizeof(table->symbols[0]));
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
    const uint32_t code = table->limit[length - 1];
    if (code >= 0xFFFF) break;
    // code is a multiple of the step, so this many codes of the length stay below 0x10000.
    const uint32_t room = (0x10000 - code) >> (16 - length);
    const uint32_t n = lengthCount[length] < room ? lengthCount[length] : room;
    if (n == 0) continue;
    const uint32_t* symbol = table->symbols + table->firstPosition[length];
    uint16_t* q = table->quick + (code >> (16 - bits));
    const uint32_t span = 1u << (bits - length);
    // One store per code up to four entries, 16 bytes a step beyond.
    if (span == 1) {
      for (uint32_t k = 0; k < n; k++) q[k] = uint16_t(symbol[k] << 6 | length);
    } else if (span == 2) {
      for (uint32_t k = 0; k < n; k++) {
        const uint32_t two = (symbol[k] << 6 | length) * 0x00010001u;
        memcpy(q + 2 * k, &two, 4);
      }
    } else if (span == 4) {
      for (uint32_t k = 0; k < n; k++) {
        const uint64_t four = uint64_t(symbol[k] << 6 | length) * 0x0001000100010001ull;
        memcpy(q + 4 * k, &four, 8);
      }
    } else {
      for (uint32_t k = 0; k < n; k++) {
        const uint64_t four = uint64_t(symbol[k] << 6 | length) * 0x0001000100010001ull;
        uint16_t* e = q + k * span;
        for (uint32_t j = 0; j < span; j += 8) {
          memcpy(e + j, &four, 8);
          memcpy(e + j + 4, &four, 8);
        }
      }
    }
    filled = (code >> (16 - bits)) + n * span;
  }
  memset(table->quick + filled, 0, ((1u << bits) - filled) * sizeof(table->quick[0]));
}
