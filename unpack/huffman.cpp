#include "unpack/huffman.h"

#include <cstring>
#include <type_traits>

namespace {

// span copies of value at q, in stores of a fixed size (span a power of two).
template <uint32_t Span, typename Entry>
inline void StoreSpan(Entry* q, uint64_t value) {
  constexpr uint32_t kBytes = Span * sizeof(Entry);
  if constexpr (Span == 1) {
    *q = Entry(value);
  } else {
    // The value in every lane of a word (lanes alike, so any part of it serves).
    uint64_t word = value;
    if constexpr (sizeof(Entry) < 8) word |= word << (8 * sizeof(Entry) % 64);
    if constexpr (sizeof(Entry) < 4) word |= word << 32;
    if constexpr (kBytes <= 8) {
      memcpy(q, &word, kBytes);
    } else {
      // Constant bytes: unrolled into wide stores.
      for (uint32_t j = 0; j < kBytes; j += 8) memcpy(reinterpret_cast<uint8_t*>(q) + j, &word, 8);
    }
  }
}

// A table to fill: its entries and the entry of a symbol's code of a length.
template <typename Entry, typename Make>
struct Target {
  Entry* entries;
  Make make;
};
template <typename Entry, typename Make>
Target<Entry, Make> MakeTarget(Entry* entries, Make make) {
  return {entries, make};
}

// The codes of length L take the left-aligned values from limit[L - 1] up in steps of
// 2^(16 - L), as far as they stay below 0x10000 (an over-full set runs out of values; a
// capped limit[L - 1] has none left). Limits never decrease, so every 16-bit pattern in such
// a step has length L in the binary decision and the same symbol. The codes fill the table
// from its start without gaps; the rest is left to the binary decision. Calls
// fill(first entry, symbols, codes, length) for each length present up to bits, then clears
// the rest of each target.
template <typename Fill, typename... Targets>
void FillByLength(const HuffmanTable& table, uint32_t bits, Fill fill, Targets... targets) {
  uint32_t present = 0;
  for (uint32_t length = 1; length <= bits; length++) present |= uint32_t(table.lengthCount[length] != 0) << length;
  while (present != 0) {
    const uint32_t length = uint32_t(__builtin_ctz(present));
    present &= present - 1;
    const uint32_t code = table.limit[length - 1];
    // code is a multiple of the step (or the cap, with no room), so this many codes of the
    // length stay below 0x10000.
    const uint32_t room = (0x10000 - code) >> (16 - length);
    const uint32_t n = table.lengthCount[length] < room ? table.lengthCount[length] : room;
    fill(code >> (16 - bits), table.symbols + table.firstPosition[length], n, length);
  }
  // limit[bits] is where the codes of up to bits bits end (capped: they reach the end).
  const uint32_t end = table.limit[bits];
  const uint32_t filled = end == 0xFFFF ? 1u << bits : end >> (16 - bits);
  (memset(targets.entries + filled, 0, ((1u << bits) - filled) * sizeof(targets.entries[0])), ...);
}

// One piece of kQuickPiece bytes per code from its first entry, over the rest of a shorter
// span too: the codes behind write over that, the final clear over the last one's excess,
// and the table's slack takes it at the end.
template <typename Entry, typename Make>
void FillInPieces(const HuffmanTable& table, uint32_t bits, Entry* entries, Make make) {
  auto fill = [&](uint32_t at, const uint32_t* symbol, uint32_t n, uint32_t length) {
    constexpr uint32_t kPiece = kQuickPiece / sizeof(Entry);
    const uint32_t span = 1u << (bits - length);
    const uint32_t pieces = (span + kPiece - 1) / kPiece;
    for (uint32_t k = 0; k < n; k++) {
      const uint64_t value = Entry(make(symbol[k], length));
      Entry* e = entries + at + k * span;
      uint32_t j = 0;
      do StoreSpan<kPiece>(e + j * kPiece, value);
      while (++j < pieces);
    }
  };
  FillByLength(table, bits, fill, MakeTarget(entries, make));
}

template <uint32_t Span, typename... Targets>
inline void FillCodes(uint32_t at, const uint32_t* symbol, uint32_t n, uint32_t length, Targets&... targets) {
  for (uint32_t k = 0; k < n; k++) {
    (StoreSpan<Span>(targets.entries + at + k * Span,
                     uint64_t(std::remove_reference_t<decltype(targets.entries[0])>(targets.make(symbol[k], length)))),
     ...);
  }
}

// Exact stores of the span's size for every target, by a switch (its jump table, in
// constant data, is kept by any function that shares that data: not for the x86-32 module).
template <typename... Targets>
void FillBySpan(const HuffmanTable& table, uint32_t bits, Targets... targets) {
  auto fill = [&](uint32_t at, const uint32_t* symbol, uint32_t n, uint32_t length) {
    switch (bits - length) {
      case 0: FillCodes<1>(at, symbol, n, length, targets...); break;
      case 1: FillCodes<2>(at, symbol, n, length, targets...); break;
      case 2: FillCodes<4>(at, symbol, n, length, targets...); break;
      case 3: FillCodes<8>(at, symbol, n, length, targets...); break;
      case 4: FillCodes<16>(at, symbol, n, length, targets...); break;
      default: {
        const uint32_t span = 1u << (bits - length);
        for (uint32_t k = 0; k < n; k++)
          for (uint32_t j = 0; j < span; j += 16) FillCodes<16>(at + k * span + j, symbol + k, 1, length, targets...);
      }
    }
  };
  FillByLength(table, bits, fill, targets...);
}

// Everything but the quick table.
inline void SortSymbols(const uint8_t* lengths, uint32_t count, HuffmanTable* table) {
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
  table->quickBits = QuickBitsFor(count);
}

constexpr auto kQuickEntry = [](uint32_t symbol, uint32_t length) { return symbol << 6 | length; };

auto SymbolEntry(const uint32_t* symbolEntries) {
  return [symbolEntries](uint32_t symbol, uint32_t length) { return symbolEntries[symbol] + length; };
}

}  // namespace

void BuildHuffmanTable(const uint8_t* lengths, uint32_t count, HuffmanTable* table) {
  SortSymbols(lengths, count, table);
  FillInPieces(*table, table->quickBits, table->quick, kQuickEntry);
}

void BuildHuffmanTable(const uint8_t* lengths, uint32_t count, HuffmanTable* table, uint32_t* entries,
                       const uint32_t* symbolEntries) {
  SortSymbols(lengths, count, table);
  FillBySpan(*table, table->quickBits, MakeTarget(table->quick, kQuickEntry), MakeTarget(entries, SymbolEntry(symbolEntries)));
}

void FillQuickEntries(const HuffmanTable& table, uint32_t bits, uint32_t* entries, const uint32_t* symbolEntries) {
  FillBySpan(table, bits, MakeTarget(entries, SymbolEntry(symbolEntries)));
}
