// Win32 text services: the system's code-page conversions, locale comparison, lead-byte test
// and tick count.
#include <windows.h>

#include <string.h>

#include "platform/heap.h"
#include "platform/text.h"
#include "platform/win32/late_bound_calls.h"

// Compares, upper-cases and converts text by the system's ANSI and OEM code pages. The lead-byte
// table is shared state, filled during static initialisation from the ANSI code page. Conversions
// between the two narrow code pages pass through UTF-16, and the comparisons share one set of
// flags and one mapping of results to -1, 0 or 1.
LeadByteTable leadByteTable;

void BuildLeadByteTable() {
  CPINFO info;
  leadByteTable.multiByte = GetCPInfo(CP_ACP, &info) && info.MaxCharSize > 1;
  for (int b = 0; b < 256; b++) leadByteTable.lead[b] = IsDBCSLeadByte(static_cast<BYTE>(b)) != 0;
}

namespace {

struct LeadByteTableInit {
  LeadByteTableInit() { BuildLeadByteTable(); }
};
// Priority 101 is the earliest open to programs, so the table is ready before static objects
// without a priority are constructed and may use it.
__attribute__((init_priority(101))) LeadByteTableInit leadByteTableInit;

// String sort treats hyphen and apostrophe like other symbols; the default word sort gives them
// little weight.
const DWORD kCompareFlags = NORM_IGNORECASE | SORT_STRINGSORT;

// The system reports 0 when a comparison fails, which matches none of the three constants. Only
// then does the fallback count, reduced to its sign: -32 becomes -1.
int CompareResult(int result, int fallback) {
  if (result == CSTR_LESS_THAN) return -1;
  if (result == CSTR_GREATER_THAN) return 1;
  if (result == CSTR_EQUAL) return 0;
  return fallback < 0 ? -1 : fallback > 0 ? 1 : 0;
}

int BoundedLength(const char* s, int n) {
  int length = 0;
  while (length < n && s[length] != 0) length++;
  return length;
}

// Narrow code page to narrow code page through UTF-16; the source may be the destination.
bool ConvertCodePage(UINT from, UINT to, const char* source, char* destination, int size) {
  if (size <= 0) return false;
  size_t length = strlen(source);
  WCHAR local[1024];
  // A source of 1023 bytes still fits the local array with its terminator; from 1024 on the heap
  // is used. One byte yields at most one UTF-16 unit, so length + 1 units suffice.
  WCHAR* wide = length < 1024 ? local : static_cast<WCHAR*>(Allocate((length + 1) * sizeof(WCHAR)));
  bool ok = wide != nullptr &&
            MultiByteToWideChar(from, 0, source, -1, wide, static_cast<int>(length + 1)) != 0 &&
            WideCharToMultiByte(to, 0, wide, -1, destination, size, nullptr, nullptr) != 0;
  // A destination that is too small gives an empty string and false, not a shortened text. When it
  // is also the source, the original text is lost.
  if (!ok) destination[0] = 0;
  if (wide != local) Free(wide);
  return ok;
}

}  // namespace

int CompareNoCase(const char* a, const char* b) {
  return CompareResult(CompareStringA(LOCALE_USER_DEFAULT, kCompareFlags, a, -1, b, -1),
                       strcmp(a, b));
}

int CompareNoCaseN(const char* a, const char* b, int n) {
  // The system reads exactly the counts it is given, so they stop at each string's end.
  if (n <= 0) return 0;
  int lengthA = BoundedLength(a, n);
  int lengthB = BoundedLength(b, n);
  // Empty strings are settled without the system: two are equal, and "" against "a" gives -1.
  if (lengthA == 0 || lengthB == 0) return lengthA == lengthB ? 0 : lengthA == 0 ? -1 : 1;
  return CompareResult(CompareStringA(LOCALE_USER_DEFAULT, kCompareFlags, a, lengthA, b, lengthB),
                       strncmp(a, b, static_cast<size_t>(n)));
}

int CompareNoCaseW(const char16_t* a, const char16_t* b) {
  int result = CompareStringW(LOCALE_USER_DEFAULT, kCompareFlags, reinterpret_cast<LPCWSTR>(a), -1,
                              reinterpret_cast<LPCWSTR>(b), -1);
  while (*a != 0 && *a == *b) a++, b++;
  return CompareResult(result, *a - *b);
}

char ToUpperOemChar(char c) {
  // Every code page agrees with ASCII below 0x80, and the system maps a-z there to A-Z.
  if (static_cast<unsigned char>(c) < 0x80) return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c;
  char buffer[2] = {c, 0};
  // Upper-casing works on the ANSI code page, so the character is taken from OEM to ANSI, raised,
  // and taken back. Changing this order would map it by the wrong code page.
  CallOemToCharBuffA(buffer, buffer, 1);
  CallCharUpperBuffA(buffer, 1);
  CallCharToOemBuffA(buffer, buffer, 1);
  return buffer[0];
}

bool ToNarrow(const char16_t* wide, char* narrow, int size) {
  if (size <= 0) return false;
  // The size counts bytes including the terminator. Text that does not fit is not cut but gives an
  // empty string and false.
  if (WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(wide), -1, narrow, size, nullptr,
                          nullptr) != 0)
    return true;
  narrow[0] = 0;
  return false;
}

bool ToWide(const char* narrow, char16_t* wide, int size) {
  if (size <= 0) return false;
  // Here the size counts UTF-16 units, not bytes.
  if (MultiByteToWideChar(CP_ACP, 0, narrow, -1, reinterpret_cast<LPWSTR>(wide), size) != 0)
    return true;
  wide[0] = 0;
  return false;
}

bool OemToAnsi(const char* source, char* destination, int size) {
  return ConvertCodePage(CP_OEMCP, CP_ACP, source, destination, size);
}

bool AnsiToOem(const char* source, char* destination, int size) {
  return ConvertCodePage(CP_ACP, CP_OEMCP, source, destination, size);
}

// The OEM code page is the system's own here, so a request for another is refused.
bool SetOemCodePage(const char*) { return false; }

// The count of milliseconds wraps to 0 after about 49.7 days; unsigned subtraction of two values
// still gives the right span across one wrap.
uint32_t TickCount() { return GetTickCount(); }
