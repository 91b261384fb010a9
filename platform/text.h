// Text forms and string helpers: narrow strings in the ANSI code page (names on the system,
// messages), the OEM code page (narrow names in headers), UTF-16 (wide names) and UTF-8
// (wide names in newer headers). Wide strings are char16_t everywhere; on Windows they are
// passed to the system as WCHAR.
#pragma once

#include <cstddef>
#include <cstdint>

// Capacity passed where the destination is known to be large enough.
constexpr int kLargeCapacity = 0x10000000;

// Lead bytes of the ANSI code page, built during static initialisation.
struct LeadByteTable {
  bool lead[256];
  bool multiByte;
};
extern LeadByteTable leadByteTable;
void BuildLeadByteTable();

// Byte helpers with the program's own results.
int SameBytes(const void* a, const void* b, size_t n);          // 0 equal, -1 differ
int SameString(const char* a, const char* b);                   // 0 equal, -1 differ
int SameStringN(const char* a, const char* b, size_t n);        // 0 equal, -1 differ
void CopyAtMost(char* destination, const char* source, size_t n);  // no NUL added at n
bool IsDigit(int c);
uint32_t DecimalValue(const char* s);
// printf-like formatting of at most 1024 characters (NUL included); returns the length.
int FormatText(char* destination, const char* format, ...);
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
int CompareNoCaseN(const char* a, const char* b, int n);
int CompareNoCaseW(const char16_t* a, const char16_t* b);
char ToUpperOemChar(char c);

// Conversions; sizes are destination capacities including the terminator.
bool ToNarrow(const char16_t* wide, char* narrow, int size);
bool ToWide(const char* narrow, char16_t* wide, int size);
uint8_t* WideToBytesLE(const char16_t* wide, uint8_t* bytes, int count);
char16_t* BytesLEToWide(const uint8_t* bytes, char16_t* wide, int count);
void Utf8ToWide(const char* utf8, char16_t* wide, int size);
void WideToUtf8(const char16_t* wide, char* utf8, int size);  // for the tools and the packer
void OemToAnsi(const char* source, char* destination);
void AnsiToOem(const char* source, char* destination);
const char* OemToAnsiShared(const char* source);

// Double-byte walking.
inline const char* NextChar(const char* p) {
  return p + ((leadByteTable.multiByte && leadByteTable.lead[static_cast<uint8_t>(*p)] && p[1] != 0) ? 2 : 1);
}
inline char* NextChar(char* p) { return const_cast<char*>(NextChar(static_cast<const char*>(p))); }
const char* FindCharDbcs(const char* s, char c);
const char* FindLastCharDbcs(const char* s, char c);

// POSIX backend only: the OEM code page used for narrow header names (default "CP437").
void SetOemCodePage(const char* iconvName);
