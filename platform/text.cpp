// Portable string helpers and the conversions that do not depend on the system's code pages.
#include "platform/text.h"

#include <cstdio>
#include <cstring>

int SameBytes(const void* a, const void* b, size_t n) {
  return memcmp(a, b, n) == 0 ? 0 : -1;
}

int SameString(const char* a, const char* b) {
  return strcmp(a, b) == 0 ? 0 : -1;
}

int SameStringN(const char* a, const char* b, size_t n) {
  return strncmp(a, b, n) == 0 ? 0 : -1;
}

// Stops once the terminator is copied and, unlike strncpy, leaves the rest of the destination
// untouched instead of filling it with zeros.
void CopyAtMost(char* destination, const char* source, size_t n) {
  for (size_t i = 0; i < n; i++) {
    destination[i] = source[i];
    if (source[i] == 0) break;
  }
}

bool IsDigit(int c) { return c >= '0' && c <= '9'; }

// Stops at the first non-digit, so "12a" gives 12 and text without a leading digit gives 0; values
// past 32 bits wrap, 4294967296 becoming 0.
uint32_t DecimalValue(const char* s) {
  uint32_t value = 0;
  for (; IsDigit(*s); s++) value = value * 10 + static_cast<uint32_t>(*s - '0');
  return value;
}

int FormatTextV(char* destination, const char* format, va_list args) {
  // The destination must hold kFormatSize bytes even for short text, because its last byte is
  // written on each call.
  int n = vsnprintf(destination, kFormatSize, format, args);
  // Some C libraries leave a cut-off result unterminated or report an error for it.
  destination[kFormatSize - 1] = 0;
  if (n < 0) {
    destination[0] = 0;
    return 0;
  }
  // vsnprintf returns the length the whole text would have had, so for a cut-off result of, say,
  // 1500 the stored length, 1023, is measured instead.
  return n < kFormatSize ? n : static_cast<int>(strlen(destination));
}

int FormatText(char* destination, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = FormatTextV(destination, format, args);
  va_end(args);
  return n;
}

size_t WideLength(const char16_t* s) {
  size_t n = 0;
  while (s[n] != 0) n++;
  return n;
}

void WideCopy(char16_t* destination, const char16_t* source) {
  while ((*destination++ = *source++) != 0) {
  }
}

void WideCopyAtMost(char16_t* destination, const char16_t* source, size_t n) {
  for (size_t i = 0; i < n; i++) {
    destination[i] = source[i];
    if (source[i] == 0) break;
  }
}

char16_t* WideAppend(char16_t* destination, const char16_t* source) {
  WideCopy(destination + WideLength(destination), source);
  return destination;
}

// Searching for 0 gives null, not the terminator's address as strchr would, since the loop ends
// before testing the terminator.
const char16_t* WideFind(const char16_t* s, char16_t c) {
  for (; *s != 0; s++)
    if (*s == c) return s;
  return nullptr;
}

const char16_t* WideFindLast(const char16_t* s, char16_t c) {
  const char16_t* found = nullptr;
  for (; *s != 0; s++)
    if (*s == c) found = s;
  return found;
}

const char16_t* WideFindAny(const char16_t* s, const char16_t* set) {
  for (; *s != 0; s++)
    if (WideFind(set, *s) != nullptr) return s;
  return nullptr;
}

uint32_t WideDecimalValue(const char16_t* s) {
  uint32_t value = 0;
  for (; *s >= u'0' && *s <= u'9'; s++) value = value * 10 + static_cast<uint32_t>(*s - u'0');
  return value;
}

const char16_t* EmptyIfNull(const char16_t* s) { return s != nullptr ? s : u""; }

// Count is in UTF-16 units, so bytes needs room for twice as many; 0x0141 is stored as 41 01 on
// any host. Units after the terminator are not written, and without one in range none is added.
uint8_t* WideToBytesLE(const char16_t* wide, uint8_t* bytes, int count) {
  for (int i = 0; i < count; i++) {
    bytes[2 * i] = static_cast<uint8_t>(wide[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<uint8_t>(wide[i] >> 8);
    if (wide[i] == 0) break;
  }
  return bytes;
}

char16_t* BytesLEToWide(const uint8_t* bytes, char16_t* wide, int count) {
  for (int i = 0; i < count; i++) {
    wide[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    if (wide[i] == 0) break;
  }
  return wide;
}

void Utf8ToWide(const char* utf8, char16_t* wide, int size) {
  if (size <= 0) return;
  const uint8_t* s = reinterpret_cast<const uint8_t*>(utf8);
  int room = size - 1;
  char16_t* out = wide;
  while (*s != 0) {
    uint32_t b = *s++;
    uint32_t c;
    int follow;
    if (b < 0x80) {
      c = b;
      follow = 0;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      follow = 1;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      follow = 2;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07;
      follow = 3;
    } else {
      break;
    }
    bool broken = false;
    for (int i = 0; i < follow; i++, s++) {
      // The terminator fails this test too, so the scan never passes the end.
      if ((*s & 0xC0) != 0x80) {
        broken = true;
        break;
      }
      c = (c << 6) | (*s & 0x3F);
    }
    if (broken || room == 0) break;
    room--;
    if (c > 0xFFFF) {
      // A pair needs two units and the first is already taken from room, so with none left the
      // character is dropped whole rather than split. U+1F600 becomes D83D DE00.
      if (room == 0 || c > 0x10FFFF) break;
      room--;
      *out++ = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      *out++ = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      *out++ = static_cast<char16_t>(c);
    }
  }
  *out = 0;
}

bool WideToUtf8(const char16_t* wide, char* utf8, int size) {
  if (size <= 0) return false;
  int room = size - 1;
  char* out = utf8;
  while (*wide != 0) {
    uint32_t c = *wide++;
    // At the end of the string the next unit is the terminator, which fails the range test, so
    // nothing past it is read.
    if (c >= 0xD800 && c < 0xDC00 && *wide >= 0xDC00 && *wide < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (*wide++ - 0xDC00);
    int n = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    if (n > room) {
      utf8[0] = 0;
      return false;
    }
    room -= n;
    if (n == 1) {
      *out++ = static_cast<char>(c);
      continue;
    }
    // Indexed by sequence length, 2 to 4. U+20AC has length 3 and becomes E2 82 AC.
    static const uint8_t kLeadMark[5] = {0, 0, 0xC0, 0xE0, 0xF0};
    *out++ = static_cast<char>(kLeadMark[n] | (c >> (6 * (n - 1))));
    for (int i = n - 2; i >= 0; i--) *out++ = static_cast<char>(0x80 | ((c >> (6 * i)) & 0x3F));
  }
  *out = 0;
  return true;
}

const char* FindCharDbcs(const char* s, char c) {
  if (c == 0) return nullptr;
  for (; *s != 0; s = NextChar(s))
    if (*s == c) return s;
  return nullptr;
}

// Walks forward from the start because a byte seen from the end cannot be told to be a character
// or the second half of a pair.
const char* FindLastCharDbcs(const char* s, char c) {
  if (c == 0) return nullptr;
  const char* found = nullptr;
  for (; *s != 0; s = NextChar(s))
    if (*s == c) found = s;
  return found;
}

static char sharedConversion[1024];

const char* OemToAnsiShared(const char* source) {
  // The result is not checked: on failure the buffer holds the empty string, which is what the
  // caller gets.
  OemToAnsi(source, sharedConversion, sizeof(sharedConversion));
  return sharedConversion;
}
