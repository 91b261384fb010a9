// Text forms and string helpers: narrow strings in the ANSI code page (names on the system,
// messages), the OEM code page (narrow names in headers), UTF-16 (wide names) and UTF-8
// (wide names in newer headers). Wide strings are char16_t everywhere; on Windows they are
// passed to the system as WCHAR.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// <windows.h> defines OemToAnsi and AnsiToOem as macros for its own functions; Win32 files
// include it before this header so that these names mean the functions declared here.
#ifdef OemToAnsi
#undef OemToAnsi
#endif
#ifdef AnsiToOem
#undef AnsiToOem
#endif

// Capacity passed where the destination is known to be large enough.
constexpr int kLargeCapacity = 0x10000000;

// Lead bytes of the ANSI code page, built during static initialisation (before any other
// initialiser of the program runs). When multiByte is false every byte is a character.
struct LeadByteTable {
  bool lead[256];
  bool multiByte;
};
extern LeadByteTable leadByteTable;
void BuildLeadByteTable();

// Byte helpers with the program's own results. Plain fills, copies, moves, lengths and
// searches are the C library's memset/memcpy/memmove/strlen/strchr/strrchr/strpbrk.
int SameBytes(const void* a, const void* b, size_t n);          // 0 equal, -1 differ
int SameString(const char* a, const char* b);                   // 0 equal, -1 differ
int SameStringN(const char* a, const char* b, size_t n);        // 0 equal, -1 differ
void CopyAtMost(char* destination, const char* source, size_t n);  // no NUL added at n
bool IsDigit(int c);
uint32_t DecimalValue(const char* s);
// printf-like formatting of at most 1024 characters (NUL included); returns the length.
constexpr int kFormatSize = 1024;
int FormatText(char* destination, const char* format, ...);
int FormatTextV(char* destination, const char* format, va_list args);
uint32_t TickCount();

// Wide string helpers.
size_t WideLength(const char16_t* s);
void WideCopy(char16_t* destination, const char16_t* source);
void WideCopyAtMost(char16_t* destination, const char16_t* source, size_t n);
char16_t* WideAppend(char16_t* destination, const char16_t* source);
const char16_t* WideFind(const char16_t* s, char16_t c);
const char16_t* WideFindLast(const char16_t* s, char16_t c);
const char16_t* WideFindAny(const char16_t* s, const char16_t* set);
uint32_t WideDecimalValue(const char16_t* s);
const char16_t* EmptyIfNull(const char16_t* s);

// Locale comparison ignoring case in string-sort mode: -1, 0 or 1.
int CompareNoCase(const char* a, const char* b);
int CompareNoCaseN(const char* a, const char* b, int n);  // first n bytes (fewer at a NUL)
int CompareNoCaseW(const char16_t* a, const char16_t* b);
char ToUpperOemChar(char c);

// Conversions; sizes are destination capacities including the terminator. A destination with
// room is always NUL-terminated; a conversion that fails (the result does not fit) leaves the
// empty string and returns false, so that no cut-off name is ever taken for a whole one.
bool ToNarrow(const char16_t* wide, char* narrow, int size);
bool ToWide(const char* narrow, char16_t* wide, int size);
uint8_t* WideToBytesLE(const char16_t* wide, uint8_t* bytes, int count);
char16_t* BytesLEToWide(const uint8_t* bytes, char16_t* wide, int count);
// Decodes until the end, a broken sequence, a code point above 0x10FFFF or a full
// destination; what was decoded is kept and terminated.
void Utf8ToWide(const char* utf8, char16_t* wide, int size);
// For the tools and the packer. Lone surrogates are written in the three-byte form, which
// Utf8ToWide reads back unchanged; false (empty result) when the result does not fit.
bool WideToUtf8(const char16_t* wide, char* utf8, int size);
// Source and destination may be the same buffer. The default size is that of the program's
// name buffers.
bool OemToAnsi(const char* source, char* destination, int size = 1024);
bool AnsiToOem(const char* source, char* destination, int size = 1024);
// Converts into one process-wide 1024-byte buffer, overwritten on each call.
const char* OemToAnsiShared(const char* source);

// Double-byte walking. A lead byte directly before the terminator is a character of its own,
// so no walk ever steps past the end of a string.
__attribute__((always_inline)) inline const char* NextChar(const char* p) {
  bool pair = leadByteTable.multiByte && leadByteTable.lead[static_cast<uint8_t>(*p)] && p[1] != 0;
  return p + (pair ? 2 : 1);
}
inline char* NextChar(char* p) { return const_cast<char*>(NextChar(static_cast<const char*>(p))); }
const char* FindCharDbcs(const char* s, char c);
const char* FindLastCharDbcs(const char* s, char c);

// POSIX backend: the iconv name of the OEM code page of narrow header names (default
// "CP437"); false (and the previous code page kept) when iconv does not know it. The Win32
// backend always uses the system's OEM code page and returns false.
bool SetOemCodePage(const char* iconvName);
