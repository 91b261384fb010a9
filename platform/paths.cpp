// Paths and names. Narrow paths are walked by characters so that the second byte of a
// double-byte character is never taken for a separator, a dot or a colon; the byte scans below
// are the ones that look for bytes no trail byte can be confused with in a harmful way.
#include "platform/paths.h"

#include <string.h>

#include "platform/text.h"

// Takes paths apart into root, folder, name, extension and version suffix, and strips or replaces
// what an archived name must not carry. On the narrow side NameStart is the base: FindExtension,
// CopyFolderPart and CutNamePart all work from the position it returns. No state is kept between
// calls; results point into the caller's string or are written to the caller's buffer, so they
// live only as long as that memory.
const char* NameStart(const char* path) {
  const char* name = nullptr;
  for (const char* p = path; *p != 0; p = NextChar(p))
    if (IsSeparator(*p)) name = p + 1;
  if (name != nullptr) return name;
  // Without a separator a drive still ends the folder part: 'c:name' gives 'name'. The NextChar
  // test makes sure that the first character is a single byte.
  if (path[0] != 0 && IsDriveColon(path[1]) && NextChar(path) == path + 1) return path + 2;
  return path;
}

char* NameStart(char* path) { return const_cast<char*>(NameStart(static_cast<const char*>(path))); }

const char16_t* NameStartW(const char16_t* path) {
  // Walking backwards works here because no UTF-16 surrogate equals a separator; the first hit is
  // the last separator.
  for (const char16_t* p = path + WideLength(path); p != path; p--)
    if (IsSeparator(p[-1])) return p;
  if (path[0] != 0 && IsDriveColon(path[1])) return path + 2;
  return path;
}

char16_t* NameStartW(char16_t* path) {
  return const_cast<char16_t*>(NameStartW(static_cast<const char16_t*>(path)));
}

const char* LastCharStart(const char* s) {
  const char* last = s;
  for (const char* p = s; *p != 0; p = NextChar(p)) last = p;
  return last;
}

char* LastCharStart(char* s) {
  return const_cast<char*>(LastCharStart(static_cast<const char*>(s)));
}

namespace {

// Shared by the narrow and the wide form: C is char or char16_t.
template <typename C>
const C* FindUnit(const C* s, C c) {
  for (; *s != 0; s++)
    if (*s == c) return s;
  return nullptr;
}

template <typename C>
size_t UnitLength(const C* s) {
  size_t n = 0;
  while (s[n] != 0) n++;
  return n;
}

template <typename C>
const C* SafePart(const C* path, C* destination) {
  const C* safe = path;
  // A parent step anywhere: nothing before the last one can be kept.
  for (const C* p = path; *p != 0; p++)
    if (IsSeparator(p[0]) && p[1] == '.' && p[2] == '.' && IsSeparator(p[3])) safe = p + 4;

  // Repeats until a round changes nothing, because removing one prefix can uncover another:
  // 'c:\d:\x' becomes 'd:\x', then 'x'.
  while (*safe != 0) {
    const C* s = safe;
    if (IsDriveColon(s[1])) s += 2;
    // A UNC prefix goes only when a backslash closes the share: '\\srv\share\f' gives 'f'.
    // Otherwise the next loop drops just the leading separators, and '\\srv\f' gives 'srv\f'.
    if (s[0] == '\\' && s[1] == '\\') {
      const C* server = FindUnit(s + 2, static_cast<C>('\\'));
      const C* share = server != nullptr ? FindUnit(server + 1, static_cast<C>('\\')) : nullptr;
      if (share != nullptr) s = share + 1;
    }
    // Dots go only together with a separator behind them: '..\x' gives 'x', while '.profile' stays
    // whole.
    for (const C* p = s; IsSeparator(*p) || *p == '.'; p++)
      if (IsSeparator(*p)) s = p + 1;
    if (s == safe) break;
    safe = s;
  }
  // A bare '..' has no separator for the loops above to find; 'a\..\..' comes down to it and ends
  // up empty.
  if (safe[0] == '.' && safe[1] == '.' && safe[2] == 0) safe += 2;

  if (destination != nullptr) {
    size_t length = UnitLength(safe);
    // Only the copy is shortened; the returned pointer still shows the full rest of path, unless
    // destination overlaps it.
    if (length > static_cast<size_t>(kPathSize - 1)) length = kPathSize - 1;
    memmove(destination, safe, length * sizeof(C));
    destination[length] = 0;
  }
  return safe;
}

}  // namespace

const char* StripUnsafePrefix(const char* path, char* destination) {
  return SafePart(path, destination);
}

char* StripUnsafePrefix(char* path, char* destination) {
  return const_cast<char*>(SafePart(static_cast<const char*>(path), destination));
}

const char16_t* StripUnsafePrefixW(const char16_t* path, char16_t* destination) {
  return SafePart(path, destination);
}

char16_t* StripUnsafePrefixW(char16_t* path, char16_t* destination) {
  return const_cast<char16_t*>(SafePart(static_cast<const char16_t*>(path), destination));
}

const char* FindExtension(const char* path) {
  const char* dot = nullptr;
  // Starting at the name keeps folder dots out: 'dir.x\file' has no extension. A leading dot does
  // count, so '.profile' returns the whole name.
  for (const char* p = NameStart(path); *p != 0; p = NextChar(p))
    if (*p == '.') dot = p;
  return dot;
}

char* FindExtension(char* path) {
  return const_cast<char*>(FindExtension(static_cast<const char*>(path)));
}

bool HasExtension(const char* path, const char* extension) {
  const char* dot = FindExtension(path);
  return dot != nullptr && CompareNoCase(dot + 1, extension) == 0;
}

bool HasWildcards(const char* name, const char16_t* wideName) {
  if (wideName != nullptr && wideName[0] != 0) return WideFindAny(wideName, u"*?") != nullptr;
  return name != nullptr && strpbrk(name, "*?") != nullptr;
}

void CopyFolderPart(const char* path, char* destination) {
  // The length includes the closing separator, and destination must have room for it and the NUL;
  // no size is checked here.
  size_t length = static_cast<size_t>(NameStart(path) - path);
  memmove(destination, path, length);
  destination[length] = 0;
}

void CutNamePart(char* path) {
  char* name = NameStart(path);
  // The separator is cut too unless it belongs to the root: 'c:\name' has its name at offset 3 and
  // keeps 'c:\', and '\name' at offset 1 keeps '\'.
  if (name - path >= 2 && !(IsDriveColon(path[1]) && name - path < 4)) name--;
  *name = 0;
}

bool NameIsUsable(const char* name) {
  if (name[0] == 0) return false;
  // The search starts at offset 2, so 'c:x' passes and 'ab:c' fails. Testing name[1] first keeps
  // it from starting behind the NUL of a one-character name.
  if (name[1] != 0 && strchr(name + 2, ':') != nullptr) return false;
  for (const char* p = name; *p != 0; p = NextChar(p))
    if (static_cast<uint8_t>(*p) < 0x20) return false;
  return strpbrk(name, "?*<>|\"") == nullptr;
}

void ReplaceBadChars(char* name, bool strict) {
  for (char* p = name; *p != 0; p = NextChar(p)) {
    bool bad = *p == '?' || *p == '*';
    if (strict)
      bad = bad || *p == '<' || *p == '>' || *p == '|' || *p == '"' ||
            static_cast<uint8_t>(*p) < 0x20;
    if (bad) *p = '_';
  }
  if (name[0] != 0 && name[1] != 0)
    for (char* p = name + 2; *p != 0; p++)
      if (IsDriveColon(*p)) *p = '_';
}

char* ForwardToBackslash(char* source, char* destination, size_t size) {
  char* target = source;
  if (destination != nullptr && destination != source) {
    // The NUL needs room as well: 'a/b' fits from size 4 on.
    if (strlen(source) >= size) {
      if (size > 0) destination[0] = 0;
      return destination;
    }
    strcpy(destination, source);
    target = destination;
  }
  // Reads source but writes at the same offset in target, so one loop serves both the copy and the
  // change in place.
  for (const char* p = source; *p != 0; p = NextChar(p))
    if (*p == '/') target[p - source] = '\\';
  return target;
}

char* ForwardToBackslash(const char* source, char* destination, size_t size) {
  return ForwardToBackslash(const_cast<char*>(source), destination, size);
}

bool StartsWithDrive(const char* path) {
  char upper = ToUpperOemChar(path[0]);
  return upper >= 'A' && upper <= 'Z' && IsDriveColon(path[1]);
}

void CopyRoot(const char* path, char* destination) {
  destination[0] = 0;
  if (StartsWithDrive(path)) {
    destination[0] = path[0];
    destination[1] = ':';
    destination[2] = '\\';
    destination[3] = 0;
    return;
  }
  if (path[0] != '\\' || path[1] != '\\') return;
  const char* server = FindCharDbcs(path + 2, '\\');
  if (server == nullptr) return;
  const char* share = FindCharDbcs(server + 1, '\\');
  // When no backslash follows the share, the whole path is the root and none is added:
  // '\\srv\share' is copied as it stands.
  size_t length = share != nullptr ? static_cast<size_t>(share + 1 - path) : strlen(path);
  memmove(destination, path, length);
  destination[length] = 0;
}

uint32_t SplitVersionSuffix(char* name, char16_t* wideName, bool cut) {
  uint32_t version = 0;
  if (name != nullptr) {
    char* semicolon = const_cast<char*>(FindLastCharDbcs(name, ';'));
    if (semicolon != nullptr) {
      version = DecimalValue(semicolon + 1);
      if (cut) *semicolon = 0;
    }
  }
  if (wideName != nullptr) {
    char16_t* semicolon = const_cast<char16_t*>(WideFindLast(wideName, u';'));
    if (semicolon != nullptr) {
      // The narrow number wins when it is not 0, but with cut set the wide name is still
      // shortened, so both names stay in step.
      if (version == 0) version = WideDecimalValue(semicolon + 1);
      if (cut) *semicolon = 0;
    }
  }
  return version;
}
