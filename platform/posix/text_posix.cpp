// POSIX text services. UTF-8 takes the place of the ANSI code page, so ToNarrow and ToWide are
// UTF-16 <-> UTF-8; the OEM code page of header names is converted through iconv. Comparison
// ignoring case folds code points with a fixed table (ASCII, Latin-1, Latin Extended-A, basic
// Greek and Cyrillic) and then orders them by value, so results are the same on every machine
// whatever its locale; like the string sort of the Win32 backend, punctuation is not ignored.
#include <errno.h>
#include <iconv.h>
#include <string.h>
#include <time.h>

#include "platform/heap.h"
#include "platform/text.h"

LeadByteTable leadByteTable;

// UTF-8 is not treated as a multi-byte code page for character walks: its continuation bytes
// are 0x80-0xBF and never equal "\", "/", ".", ":" or any other byte the walks look for, so
// stepping byte by byte finds exactly the same separators as stepping by characters.
void BuildLeadByteTable() {
  for (int b = 0; b < 256; b++) leadByteTable.lead[b] = false;
  leadByteTable.multiByte = false;
}

namespace {

struct LeadByteTableInit {
  LeadByteTableInit() { BuildLeadByteTable(); }
};
__attribute__((init_priority(101))) LeadByteTableInit leadByteTableInit;

// One code point of UTF-8 from [s, end); malformed bytes give U+FFFD one byte at a time.
uint32_t DecodeUtf8(const uint8_t*& s, const uint8_t* end) {
  uint32_t b = *s++;
  if (b < 0x80) return b;
  int follow;
  uint32_t c, least;
  if (b >= 0xC2 && b <= 0xDF) {
    follow = 1, c = b & 0x1F, least = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    follow = 2, c = b & 0x0F, least = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    follow = 3, c = b & 0x07, least = 0x10000;
  } else {
    return 0xFFFD;
  }
  const uint8_t* p = s;
  for (int i = 0; i < follow; i++, p++) {
    if (p == end || (*p & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (*p & 0x3F);
  }
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return 0xFFFD;
  s = p;
  return c;
}

const uint8_t* StringEnd(const char* s, size_t limit) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(s);
  size_t n = 0;
  while (n < limit && p[n] != 0) n++;
  return p + n;
}

uint32_t FoldCase(uint32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
    return c | 1;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
  if (c == 0x178) return 0xFF;
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

uint32_t UpperCase(uint32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 0x20 : c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  if (c == 0xFF) return 0x178;
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
    return c & ~1u;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : c - 1;
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

int CompareFolded(const uint8_t* a, const uint8_t* aEnd, const uint8_t* b, const uint8_t* bEnd) {
  while (a != aEnd && b != bEnd) {
    uint32_t ca = FoldCase(DecodeUtf8(a, aEnd));
    uint32_t cb = FoldCase(DecodeUtf8(b, bEnd));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a == aEnd) return b == bEnd ? 0 : -1;
  return 1;
}

uint32_t NextWideCodePoint(const char16_t*& s) {
  uint32_t c = *s++;
  if (c >= 0xD800 && c < 0xDC00 && *s >= 0xDC00 && *s < 0xE000)
    c = 0x10000 + ((c - 0xD800) << 10) + (*s++ - 0xDC00);
  return c;
}

}  // namespace

int CompareNoCase(const char* a, const char* b) {
  return CompareFolded(reinterpret_cast<const uint8_t*>(a), StringEnd(a, SIZE_MAX),
                       reinterpret_cast<const uint8_t*>(b), StringEnd(b, SIZE_MAX));
}

int CompareNoCaseN(const char* a, const char* b, int n) {
  if (n <= 0) return 0;
  size_t limit = static_cast<size_t>(n);
  return CompareFolded(reinterpret_cast<const uint8_t*>(a), StringEnd(a, limit),
                       reinterpret_cast<const uint8_t*>(b), StringEnd(b, limit));
}

int CompareNoCaseW(const char16_t* a, const char16_t* b) {
  while (*a != 0 && *b != 0) {
    uint32_t ca = FoldCase(NextWideCodePoint(a));
    uint32_t cb = FoldCase(NextWideCodePoint(b));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (*a == 0) return *b == 0 ? 0 : -1;
  return 1;
}

bool ToNarrow(const char16_t* wide, char* narrow, int size) {
  if (size <= 0) return false;
  int room = size - 1;
  char* out = narrow;
  while (*wide != 0) {
    uint32_t c = NextWideCodePoint(wide);
    if (c >= 0xD800 && c < 0xE000) c = '?';  // a lone surrogate has no UTF-8 form
    int n = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    if (n > room) {
      narrow[0] = 0;
      return false;
    }
    room -= n;
    if (n == 1) {
      *out++ = static_cast<char>(c);
      continue;
    }
    static const uint8_t kLeadMark[5] = {0, 0, 0xC0, 0xE0, 0xF0};
    *out++ = static_cast<char>(kLeadMark[n] | (c >> (6 * (n - 1))));
    for (int i = n - 2; i >= 0; i--) *out++ = static_cast<char>(0x80 | ((c >> (6 * i)) & 0x3F));
  }
  *out = 0;
  return true;
}

bool ToWide(const char* narrow, char16_t* wide, int size) {
  if (size <= 0) return false;
  const uint8_t* s = reinterpret_cast<const uint8_t*>(narrow);
  const uint8_t* end = StringEnd(narrow, SIZE_MAX);
  int room = size - 1;
  char16_t* out = wide;
  while (s != end) {
    uint32_t c = DecodeUtf8(s, end);
    int n = c > 0xFFFF ? 2 : 1;
    if (n > room) {
      wide[0] = 0;
      return false;
    }
    room -= n;
    if (n == 2) {
      *out++ = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      *out++ = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      *out++ = static_cast<char16_t>(c);
    }
  }
  *out = 0;
  return true;
}

uint32_t TickCount() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                               static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

namespace {

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

struct OemConverters {
  iconv_t toAnsi = kNoConverter;
  iconv_t toOem = kNoConverter;
  bool opened = false;
};
OemConverters oem;

void OpenDefaultConverters() {
  if (oem.opened) return;
  oem.opened = true;
  oem.toAnsi = iconv_open("UTF-8", "CP437");
  oem.toOem = iconv_open("CP437", "UTF-8");
}

// Bytes taken by the malformed or unconvertible character at s (UTF-8 input only).
size_t Utf8SkipLength(const uint8_t* s, size_t left) {
  const uint8_t* p = s;
  DecodeUtf8(p, s + left);
  return static_cast<size_t>(p - s);
}

bool Convert(iconv_t cd, bool fromUtf8, const char* source, char* destination, int size) {
  if (size <= 0) return false;
  size_t length = strlen(source);
  char local[1024];
  char* copy = nullptr;
  const char* input = source;
  // The result may be longer than the source, so a shared buffer is read from a copy.
  uintptr_t from = reinterpret_cast<uintptr_t>(source), to = reinterpret_cast<uintptr_t>(destination);
  if (to < from + length + 1 && from < to + static_cast<size_t>(size)) {
    copy = length < sizeof(local) ? local : static_cast<char*>(Allocate(length + 1));
    if (copy == nullptr) {
      destination[0] = 0;
      return false;
    }
    memcpy(copy, source, length + 1);
    input = copy;
  }
  char* in = const_cast<char*>(input);
  size_t inLeft = length;
  char* out = destination;
  size_t outLeft = static_cast<size_t>(size) - 1;
  bool ok = true;
  if (cd != kNoConverter) iconv(cd, nullptr, nullptr, nullptr, nullptr);
  while (inLeft > 0) {
    if (cd != kNoConverter) {
      if (iconv(cd, &in, &inLeft, &out, &outLeft) != static_cast<size_t>(-1)) break;
      if (errno == E2BIG) {
        ok = false;
        break;
      }
    } else if (static_cast<uint8_t>(*in) < 0x80) {
      if (outLeft == 0) {
        ok = false;
        break;
      }
      *out++ = *in++, outLeft--, inLeft--;
      continue;
    }
    // A character the other side has no form for, or a broken sequence.
    if (outLeft == 0) {
      ok = false;
      break;
    }
    *out++ = '?', outLeft--;
    size_t skip = fromUtf8 ? Utf8SkipLength(reinterpret_cast<const uint8_t*>(in), inLeft) : 1;
    in += skip, inLeft -= skip;
  }
  if (ok) {
    *out = 0;
  } else {
    destination[0] = 0;
  }
  if (copy != nullptr && copy != local) Free(copy);
  return ok;
}

}  // namespace

bool SetOemCodePage(const char* iconvName) {
  OpenDefaultConverters();
  iconv_t toAnsi = iconv_open("UTF-8", iconvName);
  iconv_t toOem = iconv_open(iconvName, "UTF-8");
  if (toAnsi == kNoConverter || toOem == kNoConverter) {
    if (toAnsi != kNoConverter) iconv_close(toAnsi);
    if (toOem != kNoConverter) iconv_close(toOem);
    return false;
  }
  if (oem.toAnsi != kNoConverter) iconv_close(oem.toAnsi);
  if (oem.toOem != kNoConverter) iconv_close(oem.toOem);
  oem.toAnsi = toAnsi;
  oem.toOem = toOem;
  return true;
}

bool OemToAnsi(const char* source, char* destination, int size) {
  OpenDefaultConverters();
  return Convert(oem.toAnsi, false, source, destination, size);
}

bool AnsiToOem(const char* source, char* destination, int size) {
  OpenDefaultConverters();
  return Convert(oem.toOem, true, source, destination, size);
}

char ToUpperOemChar(char c) {
  // OEM code pages agree with ASCII below 0x80, so these need no conversion.
  if (static_cast<uint8_t>(c) < 0x80)
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 0x20) : c;
  char oemChar[2] = {c, 0};
  char ansi[8];
  if (!OemToAnsi(oemChar, ansi, sizeof(ansi))) return c;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(ansi);
  const uint8_t* end = StringEnd(ansi, sizeof(ansi));
  uint32_t code = DecodeUtf8(p, end);
  if (p != end) return c;
  char16_t wide[3] = {0, 0, 0};
  uint32_t upper = UpperCase(code);
  if (upper > 0xFFFF) return c;
  wide[0] = static_cast<char16_t>(upper);
  char upperAnsi[8];
  char back[4];
  if (!ToNarrow(wide, upperAnsi, sizeof(upperAnsi)) || !AnsiToOem(upperAnsi, back, sizeof(back)) ||
      back[0] == 0 || back[1] != 0 || (back[0] == '?' && upper != '?'))
    return c;
  return back[0];
}
