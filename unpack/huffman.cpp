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

  for (uint32_t length = 0; length < 16; length++) table->lengthCount[length] = lengthCount[length];
  const uint32_t bits = QuickBitsFor(count);
  table->quickBits = bits;
  FillQuickEntries(*table, bits, table->quick, [](uint32_t symbol, uint32_t length) { return symbol << 6 | length; });
}
