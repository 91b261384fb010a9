#include "unpack/huffman.h"

void BuildHuffmanTable(const uint8_t* lengths, uint32_t count, HuffmanTable* table) {
  if (count > kMaxHuffmanSymbols) count = kMaxHuffmanSymbols;
  uint32_t lengthCount[16] = {};
  for (uint32_t i = 0; i < count; i++) lengthCount[lengths[i] & 15]++;
  lengthCount[0] = 0;
  for (uint32_t i = 0; i < count; i++) table->symbols[i] = 0;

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
  table->symbolCount = count;
}
