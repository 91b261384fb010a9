#include "extract/name_masks.h"

#include <cstring>

#include "archive/headers.h"
#include "extract/extract_options.h"
#include "platform/extract_services.h"
#include "platform/paths.h"
#include "platform/text.h"

NameMaskList::NameMaskList() : narrowRead_(0), wideRead_(0), twinIndex_(0), count_(0) {}

int NameMaskList::Add(const char* narrow, const char16_t* wide) {
  if (narrow == nullptr) narrow = "";
  size_t offset = narrow_.Length();
  size_t length = std::strlen(narrow) + 1;
  narrow_.Grow(length);
  std::memcpy(narrow_.Data() + offset, narrow, length);
  if (wide != nullptr && wide[0] != 0) {
    // Only items with a twin are recorded: after "ab" without one and "c" with one, the list holds
    // just 3, the offset of "c".
    twinOffsets_.Push(static_cast<int>(offset));
    size_t wideOffset = wide_.Length();
    size_t wideLength = WideLength(wide) + 1;
    wide_.Grow(wideLength);
    std::memcpy(wide_.Data() + wideOffset, wide, wideLength * sizeof(char16_t));
  }
  count_++;
  return static_cast<int>(offset);
}

void NameMaskList::Rewind() {
  narrowRead_ = 0;
  wideRead_ = 0;
  twinIndex_ = 0;
}

bool NameMaskList::Next(const char** narrow, const char16_t** wide) {
  if (narrowRead_ >= narrow_.Length()) return false;
  const char* item = narrow_.Data() + narrowRead_;
  *narrow = item;
  const char16_t* twin = nullptr;
  // Twins lie in the order of their items, so comparing the next recorded offset with the read
  // position is enough.
  if (twinIndex_ < twinOffsets_.Length() &&
      static_cast<size_t>(twinOffsets_[twinIndex_]) == narrowRead_) {
    twin = wide_.Data() + wideRead_;
    wideRead_ += WideLength(twin) + 1;
    twinIndex_++;
  }
  if (wide != nullptr) *wide = twin;
  narrowRead_ += std::strlen(item) + 1;
  return true;
}

bool NameMaskList::NextName(char* narrow, char16_t* wide, int size) {
  const char* item;
  const char16_t* twin;
  if (!Next(&item, &twin)) return false;
  // The item counts as read even though nothing is copied.
  if (size <= 0) return true;
  CopyAtMost(narrow, item, static_cast<size_t>(size - 1));
  narrow[size - 1] = 0;
  if (wide != nullptr) {
    WideCopyAtMost(wide, twin != nullptr ? twin : u"", static_cast<size_t>(size - 1));
    wide[size - 1] = 0;
  }
  return true;
}

void NameMaskList::Clear() {
  // The read positions must not stay beyond the end of the emptied blocks.
  Rewind();
  narrow_.Reset();
  wide_.Reset();
  twinOffsets_.Reset();
  count_ = 0;
}

namespace {

bool Same(const char* a, const char* b, bool caseSensitive) {
  // Both comparisons return 0 for equal strings, SameString included.
  return caseSensitive ? SameString(a, b) == 0 : CompareNoCase(a, b) == 0;
}

bool SameN(const char* a, const char* b, size_t n, bool caseSensitive) {
  return caseSensitive ? SameStringN(a, b, n) == 0 : CompareNoCaseN(a, b, static_cast<int>(n)) == 0;
}

bool HasReservedPrefix(const char* name) {
  const char* part = NameStart(name);
  return std::strlen(part) >= 6 && CompareNoCaseN(part, "__zef_", 6) == 0;
}

}  // namespace

bool MatchName(const char* mask, const char* name, bool caseSensitive) {
  size_t maskLength = std::strlen(mask);
  // The folder parts below are taken into path buffers.
  if (maskLength >= static_cast<size_t>(kPathSize) || std::strlen(name) >= static_cast<size_t>(kPathSize))
    return false;
  if (HasReservedPrefix(name)) return false;
  // Every path below ends in MatchWildcard("*", ...) for the mask "*", which takes any name;
  // it is the usual mask, and the comparisons on the way are system calls.
  if (mask[0] == '*' && mask[1] == 0) return true;

  if (std::strlen(name) >= maskLength && SameN(name, mask, maskLength, caseSensitive)) {
    char after = name[maskLength];
    if (after == 0 || IsSeparator(after)) return true;
  }

  char maskFolder[kPathSize];
  char nameFolder[kPathSize];
  CopyFolderPart(mask, maskFolder);
  CopyFolderPart(name, nameFolder);
  if (Same(mask, nameFolder, caseSensitive)) return true;
  if (HasWildcards(maskFolder, nullptr)) return MatchWildcard(mask, name, caseSensitive);

  if (HasWildcards(mask, nullptr)) {
    size_t folderLength = std::strlen(maskFolder);
    if (folderLength != 0 && !SameN(nameFolder, maskFolder, folderLength, caseSensitive)) return false;
  } else if (!Same(maskFolder, nameFolder, caseSensitive)) {
    return false;
  }
  return MatchWildcard(NameStart(mask), NameStart(name), caseSensitive);
}

bool MatchWildcard(const char* mask, const char* name, bool caseSensitive) {
  for (;;) {
    char m = *mask++;
    char n = *name;
    if (!caseSensitive) {
      m = ToUpperAnsiChar(m);
      n = ToUpperAnsiChar(n);
    }
    if (m == 0) return n == 0;
    if (m == '?') {
      if (n == 0) return false;
      name++;
      continue;
    }
    if (m == '*') {
      if (*mask == 0) return true;
      if (*mask == '.') {
        if (mask[1] == '*' && mask[2] == 0) return true;
        const char* dot = std::strchr(name, '.');
        // For "*." the names "abc" and "abc." match, while "abc.d" does not.
        if (mask[1] == 0) return dot == nullptr || dot[1] == 0;
        if (dot != nullptr) {
          // The mask goes on with a dot, so no position before the first dot can match.
          name = dot;
          if (std::strpbrk(mask, "*?") == nullptr && std::strchr(dot + 1, '.') == nullptr)
            return Same(mask + 1, dot + 1, caseSensitive);
        }
      }
      // The star takes one more character each turn: "a*c" matches "abbc" once it has taken "bb".
      for (; *name != 0; name++)
        if (MatchWildcard(mask, name, caseSensitive)) return true;
      return false;
    }
    if (m == n) {
      name++;
      continue;
    }
    // "abc" matches "abc." and "abc.*".
    if (m == '.' && n == 0) return MatchWildcard(mask, name, caseSensitive);
    return false;
  }
}

int MatchEntry(ExtractOptions& options, const FileHeader& header, bool* exact) {
  if (exact != nullptr) *exact = false;
  const char* name = header.name;
  if (strnlen(name, sizeof header.name) >= static_cast<size_t>(kPathSize)) return 0;
  size_t wideLength = 0;
  while (wideLength < sizeof header.wide_name / sizeof header.wide_name[0] && header.wide_name[wideLength] != 0)
    wideLength++;
  if (wideLength >= static_cast<size_t>(kPathSize)) return 0;

  options.file_masks.Rewind();
  const char* mask;
  const char16_t* wideMask;
  for (int position = 1; options.file_masks.Next(&mask, &wideMask); position++) {
    if (MatchName(mask, name, false)) {
      if (exact != nullptr) *exact = CompareNoCase(mask, name) == 0;
      return position;
    }
  }
  return 0;
}
