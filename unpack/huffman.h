// Canonical Huffman decoding tables of at most 15 bits. The reference decoder finds a code
// length by a fixed binary decision over the 16 left-aligned limits, then one subtraction and
// shift index the symbol list. The fast decoder first looks the next few bits (more for the
// larger alphabets) up in a table built from the same limits (symbol and length of every code
// that fits in them) and falls back to the reference decoder for longer codes and for bit
// patterns that no code of that size covers, so both decode every input alike.
#pragma once

#include <cstdint>

#include "unpack/bit_reader.h"


constexpr uint32_t kMaxHuffmanSymbols = 299;
constexpr uint32_t kQuickBits = 10;  // the largest quick table
// The build writes the quick entries in pieces of this many bytes (x86-32, without vector
// stores: 16), up to a piece less 2 bytes past the largest table's end.
constexpr uint32_t kQuickPiece = sizeof(void*) >= 8 ? 32 : 16;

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
  uint16_t quick[(1u << kQuickBits) + kQuickPiece / 2 - 1] = {};
};

// lengths: count bytes, code length 0..15 in the low 4 bits (0 = absent); count is at most
// kMaxHuffmanSymbols (larger counts are cut there). The quick table gets QuickBitsFor(count)
// bits.
void BuildHuffmanTable(const uint8_t* lengths, uint32_t count, HuffmanTable* table);

// The same, and entries (1 << QuickBitsFor(count) of them) as FillQuickEntries fills them, in
// one pass over the codes.
void BuildHuffmanTable(const uint8_t* lengths, uint32_t count, HuffmanTable* table, uint32_t* entries,
                       const uint32_t* symbolEntries);

// Fills entries (1 << bits of them, bits at most quickBits) as the quick table is filled, with
// symbolEntries[symbol] + length for every code of up to bits bits and 0 where the code is
// longer: a decoder's own quick table whose entries carry more than the symbol. The sums
// must keep the code length in the low 6 bits and multiples of 64 above them when the
// entries are to be skipped whole.
void FillQuickEntries(const HuffmanTable& table, uint32_t bits, uint32_t* entries, const uint32_t* symbolEntries);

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
