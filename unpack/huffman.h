// Canonical Huffman decoding tables of at most 15 bits. The reference decoder finds a code
// length by a fixed binary decision over the 16 left-aligned limits, then one subtraction and
// shift index the symbol list. The fast decoder first looks the next few bits (more for the
// larger alphabets) up in a table built from the same limits (symbol and length of every code
// that fits in them) and falls back to the reference decoder for longer codes and for bit
// patterns that no code of that size covers, so both decode every input alike.
#pragma once

#include <cstdint>
#include <cstring>

#include "unpack/bit_reader.h"


constexpr uint32_t kMaxHuffmanSymbols = 299;
constexpr uint32_t kQuickBits = 10;  // the largest quick table

// Quick-table size by alphabet size: large enough that the longer codes are rare, small enough
// to build cheaply for every block (the small alphabets rarely use codes above 8 or 9 bits).
constexpr uint32_t QuickBitsFor(uint32_t count) { return count > 64 ? kQuickBits : count > 20 ? 9 : 8; }

struct HuffmanTable {
  uint32_t symbolCount = 0;
  uint32_t quickBits = kQuickBits;  // QuickBitsFor(symbolCount), set by the build
  uint32_t limit[16] = {};          // left-aligned upper bound of the codes of length <= L
  uint32_t firstPosition[16] = {};  // index of the first symbol of length L
  uint32_t lengthCount[16] = {};    // codes of each length (0 unused)
  uint32_t symbols[kMaxHuffmanSymbols] = {};
  // By the next quickBits bits: symbol << 6 | code length, or 0 where the code is longer. The
  // length in the low 6 bits lets the shift of a bit word take the entry as it is (shift
  // counts are taken modulo 64).
  uint16_t quick[1u << kQuickBits] = {};
};

// lengths: count bytes, code length 0..15 in the low 4 bits (0 = absent); count is at most
// kMaxHuffmanSymbols (larger counts are cut there). The quick table gets QuickBitsFor(count)
// bits.
void BuildHuffmanTable(const uint8_t* lengths, uint32_t count, HuffmanTable* table);

// Fills entries (1 << bits of them, bits at most quickBits) as the quick table is filled, with
// make(symbol, length) for every code of up to bits bits and 0 where the code is longer: a
// decoder's own quick table whose entries carry more than the symbol. The entries are 16 or
// 32 bits wide; make's result must keep the code length in the low 6 bits and multiples of
// 64 above them when the entries are to be skipped whole.
template <typename Entry, typename Make>
void FillQuickEntries(const HuffmanTable& table, uint32_t bits, Entry* entries, Make make);

// The code length of the left-aligned 16 bits b: the smallest L in 1..14 with b < limit[L],
// else 15, by the fixed binary decision over the limits.
inline uint32_t FindCodeLength(uint32_t b, const uint32_t* limit) {
  if (b < limit[8]) {
    if (b < limit[4]) {
      if (b < limit[2]) return b < limit[1] ? 1 : 2;
      return b < limit[3] ? 3 : 4;
    }
    if (b < limit[6]) return b < limit[5] ? 5 : 6;
    return b < limit[7] ? 7 : 8;
  }
  if (b < limit[12]) {
    if (b < limit[10]) return b < limit[9] ? 9 : 10;
    return b < limit[11] ? 11 : 12;
  }
  if (b < limit[14]) return b < limit[13] ? 13 : 14;
  return 15;
}

// Any reader with PeekBits() and SkipBits(n); the decoder's hot loop passes a cursor kept in
// registers.
template <typename Reader>
inline uint32_t DecodeSymbolWith(Reader& reader, const HuffmanTable& table) {
  const uint32_t b = reader.PeekBits() & 0xFFFE;
  const uint32_t length = FindCodeLength(b, table.limit);
  reader.SkipBits(length);
  uint32_t n = table.firstPosition[length] + ((b - table.limit[length - 1]) >> (16 - length));
  if (n >= table.symbolCount) n = 0;
  return table.symbols[n];
}

inline uint32_t DecodeSymbol(BitReader& reader, const HuffmanTable& table) { return DecodeSymbolWith(reader, table); }

// Consumes the code of a quick entry (its length is the entry's low 6 bits). A reader may
// provide its own overload that takes the entry whole.
template <typename Reader>
inline void SkipQuickEntry(Reader& reader, uint32_t entry) {
  reader.SkipBits(entry & 63);
}

// Same result and bits consumed as DecodeSymbolWith. Bits must be the table's quickBits;
// the hot loop passes it as a constant, QuickBitsFor(alphabet size).
template <uint32_t Bits, typename Reader>
inline uint32_t DecodeSymbolQuick(Reader& reader, const HuffmanTable& table) {
  static_assert(Bits <= kQuickBits, "quick table too small");
  const uint32_t entry = table.quick[reader.PeekBits() >> (16 - Bits)];
  if (__builtin_expect(entry != 0, 1)) {
    SkipQuickEntry(reader, entry);
    return entry >> 6;
  }
  return DecodeSymbolWith(reader, table);
}

// The same with the table's own quick size.
template <typename Reader>
inline uint32_t DecodeSymbolFast(Reader& reader, const HuffmanTable& table) {
  const uint32_t entry = table.quick[reader.PeekBits() >> (16 - table.quickBits)];
  if (__builtin_expect(entry != 0, 1)) {
    reader.SkipBits(entry & 63);
    return entry >> 6;
  }
  return DecodeSymbolWith(reader, table);
}

template <typename Entry, typename Make>
void FillQuickEntries(const HuffmanTable& table, uint32_t bits, Entry* entries, Make make) {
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
