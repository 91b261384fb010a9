// Canonical Huffman codes of at most 15 bits for the encoder, and the sending of the four LZ
// tables: 404 code lengths coded in a 20-symbol code-length alphabet (0..15 the length, or
// its difference to the previous tables; 16/17 repeat the previous length, 18/19 runs of
// zeros), whose own lengths go first as 4-bit values with 15 as the escape for 15 and for
// zero runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pack/bit_writer.h"
#include "unpack/format/lz_format.h"

constexpr size_t kTableLengthCount = kCodeLengthCount;
constexpr size_t kCodeLengthAlphabet = kCodeLengthSymbols;

// Code lengths for the frequencies, none above maxLength; unused symbols get 0 and a single
// used symbol gets length 1. Lengths always form a complete or single-code prefix code.
std::vector<uint8_t> BuildCodeLengths(const uint32_t* frequencies, size_t count, int maxLength = kMaxCodeLength);

// Canonical code values: shorter codes take smaller values, equal lengths ascend by symbol.
std::vector<uint32_t> BuildCanonicalCodes(const std::vector<uint8_t>& lengths);

struct HuffmanCode {
  std::vector<uint8_t> lengths;
  std::vector<uint32_t> codes;

  void Build(const uint32_t* frequencies, size_t count, int maxLength = kMaxCodeLength) {
    lengths = BuildCodeLengths(frequencies, count, maxLength);
    codes = BuildCanonicalCodes(lengths);
  }
  void FromLengths(const uint8_t* newLengths, size_t count) {
    lengths.assign(newLengths, newLengths + count);
    codes = BuildCanonicalCodes(lengths);
  }
  bool Has(uint32_t symbol) const { return symbol < lengths.size() && lengths[symbol] != 0; }
  void Put(BitWriter& writer, uint32_t symbol) const { writer.PutBits(codes[symbol], lengths[symbol]); }
  // Bits needed for the symbols with these frequencies (absent symbols used count as 0).
  uint64_t Cost(const uint32_t* frequencies, size_t count) const;
};

enum class TableForm {
  Automatic,    // the cheaper of the two
  Full,         // lengths sent as they are
  Differences,  // lengths sent as differences to the previous tables
};

// Writes the table header (the two flag bits after the byte alignment, the code-length code
// and the 404 lengths). previous holds the lengths of the previous tables (all zero when
// there were none). Returns true when the differences form was used.
bool WriteCodeTables(BitWriter& writer, const uint8_t* lengths, const uint8_t* previous, TableForm form);
// Bits WriteCodeTables would write for this form (Automatic: the cheaper one).
uint64_t CodeTablesCost(const uint8_t* lengths, const uint8_t* previous, TableForm form);
