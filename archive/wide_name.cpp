/*
 * Expands a compactly encoded name in one pass over the encoded bytes, taking 2-bit opcodes from
 * the top of a flag byte. The output index also indexes the narrow name, so a copied run takes the
 * characters at its own position.
 */
#include "archive/wide_name.h"

void DecodeWideName(const char* narrow, const uint8_t* encoded, size_t size, char16_t* wide, size_t maximum) {
  if (maximum == 0) return;
  auto at = [&](size_t i) -> uint32_t { return i < size ? encoded[i] : 0; };
  uint32_t high = at(0);
  size_t read = 1, write = 0;
  uint32_t flags = 0;
  int flagBits = 0;
  while (read < size && write < maximum) {
    if (flagBits == 0) {
      flags = at(read++);
      flagBits = 8;
    }
    switch ((flags >> 6) & 3) {
      case 0:
        wide[write++] = static_cast<char16_t>(at(read++));
        break;
      case 1:
        // With high 0x04, the operand 0x10 gives the unit 0x0410.
        wide[write++] = static_cast<char16_t>(at(read++) + (high << 8));
        break;
      case 2:
        wide[write++] = static_cast<char16_t>(at(read) + (at(read + 1) << 8));
        read += 2;
        break;
      default: {
        uint32_t length = at(read++);
        if (length & 0x80) {
          uint32_t correction = at(read++);
          for (length = (length & 0x7F) + 2; length > 0 && write < maximum; length--, write++)
            wide[write] = static_cast<char16_t>(((static_cast<uint8_t>(narrow[write]) + correction) & 0xFF) + (high << 8));
        } else {
          for (length += 2; length > 0 && write < maximum; length--, write++)
            wide[write] = static_cast<uint8_t>(narrow[write]);
        }
        break;
      }
    }
    // Moves the next pair to the top; after four pairs flagBits is 0 and a new flag byte is read.
    flags = (flags << 2) & 0xFF;
    flagBits -= 2;
  }
  // A full output gives up its last unit to the terminator.
  if (write >= maximum) write = maximum - 1;
  wide[write] = 0;
}
