// The compact wide-name encoding of file headers: a high byte, then groups of four 2-bit
// opcodes (one flag byte, most significant pair first) with their operands:
//   0: one byte, high part 0        1: one byte, high part = the high byte
//   2: two bytes, low then high     3: a run copied from the narrow name: a length byte
//      (bit 7 set: a correction byte follows and the copies are (narrow + correction)
//      with the high byte), (length & 0x7F) + 2 units.
#pragma once

#include <cstddef>
#include <cstdint>

// Decodes encoded[0..size) into wide (at most maximum units, NUL included). narrow must hold
// at least maximum bytes. Operands of the last opcode that lie past size read as 0.
void DecodeWideName(const char* narrow, const uint8_t* encoded, size_t size, char16_t* wide, size_t maximum);
