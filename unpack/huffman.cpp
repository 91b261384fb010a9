#include "unpack/huffman.h"

#include <cstring>

namespace {

template <typename Entry, typename Make>
void FillEntries(const HuffmanTable& table, uint32_t bits, Entry* entries, Make make) {
  static_assert(sizeof(Entry) == 2 || sizeof(Entry) == 4, "16- or 32-bit entries");
  constexpr uint32_t kPerWord = 8 / sizeof(Entry);
  constexpr uint64_t kSpread = sizeof(Entry) == 2 ? 0x0001000100010001ull : 0x0000000100000001ull;
  // The codes of length L take the left-aligned values from limit[L - 1] up in steps of
  // 2^(16 - L), as far as they stay below 0x10000 (an over-full set runs out of values; a
  // capped limit[L - 1] has none left). Limits never decrease, so every 16-bit pattern in
  // such a step has length L in the binary decision and the same symbol. The codes fill the
  // table from its start without gaps; the rest is left to the binary decision.
  uint32_t filled = 0;
  for (uint32_t length = 1; length <= bits; length++) {
    const uint32_t code = table.limit[length - 1];
    if (code >= 0xFFFF) break;
    // code is a multiple of the step, so this many codes of the length stay below 0x10000.
    const uint32_t room = (0x10000 - code) >> (16 - length);
    const uint32_t n = table.lengthCount[length] < room ? table.lengthCount[length] : room;
    if (n == 0) continue;
    const uint32_t* symbol = table.symbols + table.firstPosition[length];
    Entry* q = entries + (code >> (16 - bits));
    const uint32_t span = 1u << (bits - length);
    // One store per entry below a word, 16 bytes a step from two words up.
    if (span < kPerWord) {
      for (uint32_t k = 0; k < n; k++)
        for (uint32_t j = 0; j < span; j++) q[k * span + j] = Entry(make(symbol[k], length));
    } else if (span == kPerWord) {
      for (uint32_t k = 0; k < n; k++) {
        const uint64_t word = uint64_t(Entry(make(symbol[k], length))) * kSpread;
        memcpy(q + k * span, &word, 8);
      }
    } else {
      for (uint32_t k = 0; k < n; k++) {
        const uint64_t word = uint64_t(Entry(make(symbol[k], length))) * kSpread;
        Entry* e = q + k * span;
        for (uint32_t j = 0; j < span; j += 2 * kPerWord) {
          memcpy(e + j, &word, 8);
          memcpy(e + j + kPerWord, &word, 8);
        }
      }
    }
    filled = (code >> (16 - bits)) + n * span;
  }
  memset(entries + filled, 0, ((1u << bits) - filled) * sizeof(Entry));
}

}  // namespace

void BuildHuffmanTable(const uint8_t* lengths, uint32_t count, HuffmanTable* table) {
  if (count > kMaxHuffmanSymbols) count = kMaxHuffmanSymbols;
  // The symbols in four parts, each with its own counters and positions, so that runs of one
  // length do not wait on each other's increments in memory.
  constexpr uint32_t kParts = 4;
  const uint32_t part = count / kParts;  // the last part also takes the rest
  uint32_t partCount[kParts][16] = {};
  uint32_t i = 0;
  for (; i < part; i++)
    for (uint32_t p = 0; p < kParts; p++) partCount[p][lengths[p * part + i] & 15]++;
  for (i = kParts * part; i < count; i++) partCount[kParts - 1][lengths[i] & 15]++;
  uint32_t lengthCount[16];
  for (uint32_t length = 0; length < 16; length++) {
    uint32_t n = 0;
    for (uint32_t p = 0; p < kParts; p++) n += partCount[p][length];
    lengthCount[length] = n;
  }
  const uint32_t absent = lengthCount[0];
  lengthCount[0] = 0;

  table->limit[0] = 0;
  table->firstPosition[0] = 0;
  uint32_t n = 0;
  for (uint32_t length = 1; length < 16; length++) {
    n = 2 * (n + lengthCount[length]);
    uint32_t limit = n << (15 - length);
    table->limit[length] = limit > 0xFFFF ? 0xFFFF : limit;
    table->firstPosition[length] = table->firstPosition[length - 1] + lengthCount[length - 1];
  }
  // The absent symbols go behind the coded ones (no branch per symbol), then those positions
  // are cleared: the coded symbols fill exactly the positions before them. Each part starts
  // behind the symbols of the parts before it.
  const uint32_t coded = table->firstPosition[15] + lengthCount[15];
  uint32_t next[kParts][16];
  for (uint32_t length = 0; length < 16; length++) {
    uint32_t at = length == 0 ? coded : table->firstPosition[length];
    for (uint32_t p = 0; p < kParts; p++) {
      next[p][length] = at;
      at += partCount[p][length];
    }
  }
  for (i = 0; i < part; i++)
    for (uint32_t p = 0; p < kParts; p++) table->symbols[next[p][lengths[p * part + i] & 15]++] = p * part + i;
  for (i = kParts * part; i < count; i++) table->symbols[next[kParts - 1][lengths[i] & 15]++] = i;
  if (absent != 0) memset(table->symbols + coded, 0, absent * sizeof(table->symbols[0]));
  table->symbolCount = count;

  for (uint32_t length = 0; length < 16; length++) table->lengthCount[length] = lengthCount[length];
  const uint32_t bits = QuickBitsFor(count);
  table->quickBits = bits;
  FillEntries(*table, bits, table->quick, [](uint32_t symbol, uint32_t length) { return symbol << 6 | length; });
}

void FillQuickEntries(const HuffmanTable& table, uint32_t bits, uint32_t* entries, const uint32_t* symbolEntries) {
  FillEntries(table, bits, entries, [symbolEntries](uint32_t symbol, uint32_t length) {
    return symbolEntries[symbol] + length;
  });
}
