/*
 * Decides whether a path stays inside the current folder, and passes file times, privilege
 * requests and security descriptors on to the backend. PlainRelative cuts a path into components
 * at the separators and ComponentIsPlain judges each one, with the same template code serving
 * narrow and wide names. The security and stream calls first look at replaceable hooks and a
 * forced support value, held in statics, and otherwise ask the system.
 */
#include "platform/extract_services.h"

#include "platform/file_backend.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {

RequestPrivilegesFunction requestPrivileges = nullptr;
SetSecurityFunction setSecurity = nullptr;
// -1 asks the system; 0 and 1 are forced answers.
int forcedSupport = -1;

const char* Step(const char* p) { return NextChar(p); }
// Single units are enough for UTF-16: no half of a surrogate pair equals a separator, a colon or
// the terminator.
const char16_t* Step(const char16_t* p) { return p + 1; }

template <typename C>
int UpperAscii(C c) {
  return c >= 'a' && c <= 'z' ? c - 0x20 : static_cast<int>(c);
}

template <typename C>
bool SameAsciiNoCase(const C* s, const char* word, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (UpperAscii(s[i]) != word[i]) return false;
  return true;
}

// Digits of COM and LPT device names, the superscripts included (the same values in the
// ANSI code page of western systems and in UTF-16).
template <typename C>
bool IsDeviceDigit(C c) {
  // A plain char may be signed, so 0xB9 would widen to 0xFFFFFFB9; the mask brings it back to 0xB9
  // for the comparison.
  uint32_t u = static_cast<uint32_t>(c) & (sizeof(C) == 1 ? 0xFF : 0xFFFF);
  return (u >= '1' && u <= '9') || u == 0xB9 || u == 0xB2 || u == 0xB3;
}

// The component [start, end) names a device: its part before the first dot, without
// trailing spaces, is a device name.
template <typename C>
bool IsDeviceComponent(const C* start, const C* end) {
  // For "nul .txt" base first stops at the dot, index 4, then steps back over the space, so n is 3
  // and the name matches NUL.
  const C* base = start;
  while (base != end && *base != '.') base++;
  while (base != start && base[-1] == ' ') base--;
  size_t n = static_cast<size_t>(base - start);
  if (n == 3)
    return SameAsciiNoCase(start, "CON", 3) || SameAsciiNoCase(start, "PRN", 3) ||
           SameAsciiNoCase(start, "AUX", 3) || SameAsciiNoCase(start, "NUL", 3);
  if (n == 4)
    return (SameAsciiNoCase(start, "COM", 3) || SameAsciiNoCase(start, "LPT", 3)) && IsDeviceDigit(start[3]);
  if (n == 6) return SameAsciiNoCase(start, "CONIN$", 6);
  if (n == 7) return SameAsciiNoCase(start, "CONOUT$", 7);
  return false;
}

template <typename C>
bool ComponentIsPlain(const C* start, const C* end, PathRules rules) {
  size_t n = static_cast<size_t>(end - start);
  if (n == 0) return true;  // doubled separators collapse
  // Has to come before the trailing-dot test below, which would refuse it.
  if (n == 1 && start[0] == '.') return true;
  if (rules == PathRulesPosix) return !(n == 2 && start[0] == '.' && start[1] == '.');
  // Windows drops trailing dots and spaces, which turns "..", "...", ".. " and the like into
  // parent steps or into other names.
  if (end[-1] == '.' || end[-1] == ' ') return false;
  return !IsDeviceComponent(start, end);
}

template <typename C>
bool PlainRelative(const C* path, PathRules rules) {
  if (path == nullptr || path[0] == 0 || IsSeparator(path[0])) return false;
  const C* start = path;
  for (const C* p = path;; p = Step(p)) {
    if (rules == PathRulesWindows && *p == ':') return false;  // drives and streams
    // The terminator closes the last component just as a separator does, so "a/.." is refused at
    // its end; returning there also keeps Step from running past the string.
    if (*p == 0 || IsSeparator(*p)) {
      if (!ComponentIsPlain(start, p, rules)) return false;
      if (*p == 0) return true;
      start = p + 1;
    }
  }
}

}  // namespace

void SetSystemFileTimes(DiskFile& file, const uint64_t times[3]) {
  if (!file.IsOpen()) return;
  // The array runs creation, access, write while the backend takes modification, creation, access,
  // hence the indexes 2, 0, 1.
  SystemSetTimes(file.Handle(), &times[2], &times[0], &times[1]);
}

bool IsPlainRelativePath(const char* path, PathRules rules) { return PlainRelative(path, rules); }

bool IsPlainRelativePathW(const char16_t* path, PathRules rules) { return PlainRelative(path, rules); }

bool SystemAppliesSecurity() { return forcedSupport >= 0 ? forcedSupport != 0 : SystemNtfsSupport(); }

bool SystemHasStreams() { return forcedSupport >= 0 ? forcedSupport != 0 : SystemNtfsSupport(); }

bool RequestSecurityPrivileges() {
  return requestPrivileges ? requestPrivileges() : SystemRequestSecurityPrivileges();
}

bool SetFileSecurityDescriptor(const char* name, const char16_t* wideName, uint32_t information,
                               const uint8_t* descriptor, uint32_t size) {
  return setSecurity ? setSecurity(name, wideName, information, descriptor, size)
                     : SystemSetFileSecurity(name, wideName, information, descriptor, size);
}

void SetSecurityFunctionsForTests(RequestPrivilegesFunction request, SetSecurityFunction set) {
  requestPrivileges = request;
  setSecurity = set;
}

void ForceNtfsSupportForTests(int supported) { forcedSupport = supported < 0 ? -1 : supported != 0; }
