/*
 * Scans directories, looks up single names, creates folder chains and sets folder times on top of
 * the backend's search and attribute calls. DirScanner and LookUp share ScanStep, which chooses
 * the wide or narrow search by OsMajorVersion and fills an entry with both spellings; the caller
 * owns the search handle, closes it and derives isFolder. SetPattern has to come before NextEntry,
 * as an empty pair of masks delivers nothing.
 */
#include "platform/file_system.h"

#include <cstring>

#include "platform/file_backend.h"
#include "platform/paths.h"
#include "platform/text.h"

bool UseWideName(const char16_t* wideName) {
  return wideName != nullptr && wideName[0] != 0 && OsMajorVersion() != 0;
}

DirEntry::DirEntry() {
  name[0] = 0;
  wideName[0] = 0;
  size = 0;
  attributes = 0;
  dosTime = 0;
  isFolder = false;
  shortName[0] = 0;
  systemTimes[0] = systemTimes[1] = systemTimes[2] = 0;
}

namespace {

bool AllPlainAscii(const char16_t* s) {
  for (; *s; s++)
    if (*s < 0x20 || *s > 0x7F) return false;
  return true;
}

bool AllPlainAscii(const char* s) {
  for (; *s; s++)
    if (static_cast<uint8_t>(*s) < 0x20 || static_cast<uint8_t>(*s) > 0x7F) return false;
  return true;
}

// Replaces the name part of the mask by the found name, within 1023 elements.
template <typename Char>
void ComposeName(const Char* mask, const Char* nameStart, const Char* found, Char* out) {
  // With the mask "dir\*.txt" and the found name "a.txt" folder is 4 and the result is
  // "dir\a.txt". The limit of 1023 keeps the last element for the terminator, so a longer name is
  // cut.
  size_t folder = static_cast<size_t>(nameStart - mask);
  if (folder > 1023) folder = 1023;
  size_t n = 0;
  for (; n < folder; n++) out[n] = mask[n];
  for (; *found && n < 1023; found++) out[n++] = *found;
  out[n] = 0;
}

// The scan step shared by NextEntry and LookUp; *search is null to start a search.
bool ScanStep(void** search, const char* mask, const char16_t* wideMask, DirEntry* entry) {
  // Later steps of a search need the same mask again, because ComposeName takes the folder part
  // from it. The static buffers are refilled on each conversion, so two threads must not scan at
  // once.
  static char16_t madeWide[1024];
  static char madeNarrow[1024];
  bool wide = OsMajorVersion() != 0;
  if (wide && (wideMask == nullptr || wideMask[0] == 0)) {
    if (mask == nullptr || !ToWide(mask, madeWide, 1024)) madeWide[0] = 0;
    wideMask = madeWide;
  }
  if (!wide && (mask == nullptr || mask[0] == 0)) {
    if (wideMask == nullptr || !ToNarrow(wideMask, madeNarrow, 1024)) madeNarrow[0] = 0;
    mask = madeNarrow;
  }
  FoundFile foundFile;
  FoundFile* found = &foundFile;
  bool ok;
  if (*search == nullptr)
    ok = SystemFindFirst(mask, wide ? wideMask : nullptr, search, found);
  else
    ok = SystemFindNext(*search, found);
  if (ok) {
    if (wide) {
      ComposeName<char16_t>(wideMask, NameStartW(wideMask), found->wideName, entry->wideName);
      if (!ToNarrow(entry->wideName, entry->name, 1024)) entry->name[0] = 0;
    } else {
      ComposeName<char>(mask, NameStart(mask), found->name, entry->name);
      if (!ToWide(entry->name, entry->wideName, 1024)) entry->wideName[0] = 0;
    }
    entry->size = found->size;
    entry->attributes = found->attributes;
    std::memcpy(entry->shortName, found->shortName, sizeof entry->shortName);
    std::memcpy(entry->systemTimes, found->systemTimes, sizeof entry->systemTimes);
    // systemTimes holds creation, access and write in that order. dosTime is derived from
    // modificationTime and must follow it.
    entry->modificationTime.SetFromSystemTime(found->systemTimes[2]);
    entry->creationTime.SetFromSystemTime(found->systemTimes[0]);
    entry->accessTime.SetFromSystemTime(found->systemTimes[1]);
    entry->dosTime = entry->modificationTime.DosTime();
    // The spelling that came from the system is tested, not the converted one. An emptied wideName
    // makes UseWideName choose the narrow name, which carries plain ASCII without loss.
    if (wide ? AllPlainAscii(entry->wideName) : AllPlainAscii(entry->name)) entry->wideName[0] = 0;
  }
  return ok;
}

bool IsDotName(const char* name) {
  const char* part = NameStart(name);
  return std::strcmp(part, ".") == 0 || std::strcmp(part, "..") == 0;
}

}  // namespace

DirScanner::DirScanner() : firstCall_(true), search_(nullptr) {
  mask_[0] = 0;
  wideMask_[0] = 0;
}

DirScanner::~DirScanner() {
  if (search_ != nullptr) SystemFindClose(search_);
}

void DirScanner::SetPattern(const char* mask, const char16_t* wideMask) {
  if (search_ != nullptr) {
    SystemFindClose(search_);
    search_ = nullptr;
  }
  CopyAtMost(mask_, mask ? mask : "", 1023);
  mask_[1023] = 0;
  if (wideMask != nullptr && wideMask[0] != 0) {
    WideCopyAtMost(wideMask_, wideMask, 1023);
    wideMask_[1023] = 0;
  } else if (!ToWide(mask_, wideMask_, 1024)) {
    wideMask_[0] = 0;
  }
  firstCall_ = true;
}

// Returns false when a step finds nothing more or fails; a search still open then stays so until
// SetPattern or the destructor closes it.
bool DirScanner::NextEntry(DirEntry* entry) {
  if (mask_[0] == 0 && wideMask_[0] == 0) return false;
  for (;;) {
    if (firstCall_ && search_ != nullptr) {
      SystemFindClose(search_);
      search_ = nullptr;
    }
    if (!ScanStep(&search_, mask_, wideMask_, entry)) return false;
    entry->isFolder = IsFolderAttr(entry->attributes);
    firstCall_ = false;
    // A mask such as "dir\*" can deliver "dir\.", so only the part after the folder is compared; a
    // dot entry sends the loop on to the next match.
    if (!IsDotName(entry->name)) return true;
  }
}

bool LookUp(const char* name, const char16_t* wideName, DirEntry* entry) {
  if (HasWildcards(name, wideName)) return false;
  void* search = nullptr;
  if (!ScanStep(&search, name, wideName, entry)) return false;
  // The handle is local, so nothing else could close it later.
  if (search != nullptr) SystemFindClose(search);
  entry->isFolder = IsFolderAttr(entry->attributes);
  return true;
}

// Parents are made first, since MakeFolder reports a missing parent instead of creating it:
// "a\b\c.txt" yields "a" and then "a\b". With endsWithFileName set the work stops there.
void MakeFolderChain(const char* path, const char16_t* widePath, bool endsWithFileName) {
  static char narrow[1024];
  static char16_t wide[1024];
  const char* narrowPath = path ? path : "";
  size_t narrowLength = std::strlen(narrowPath);
  if (widePath != nullptr && widePath[0] != 0) {
    for (size_t i = 0; i < 1023 && widePath[i] != 0; i++) {
      if (widePath[i] != '\\') continue;
      std::memcpy(wide, widePath, i * sizeof(char16_t));
      wide[i] = 0;
      if (i <= narrowLength) {
        std::memcpy(narrow, narrowPath, i);
        narrow[i] = 0;
      } else if (!ToNarrow(wide, narrow, 1024)) {
        narrow[0] = 0;
      }
      MakeFolder(narrow, wide, 0);
    }
  } else {
    for (size_t i = 0; i < 1023 && narrowPath[i] != 0; i++) {
      if (narrowPath[i] != '\\') continue;
      std::memcpy(narrow, narrowPath, i);
      narrow[i] = 0;
      MakeFolder(narrow, nullptr, 0);
    }
  }
  if (endsWithFileName) return;
  // After a trailing "\" the loop has already made the full path, so the last call is skipped, as
  // it is when both names are empty. The narrow name decides when there is one.
  if (narrowLength > 0) {
    if (IsSeparator(static_cast<uint8_t>(*LastCharStart(narrowPath)))) return;
  } else if (widePath != nullptr && widePath[0] != 0) {
    if (IsSeparator(widePath[WideLength(widePath) - 1])) return;
  } else {
    return;
  }
  MakeFolder(path, widePath, 0);
}

void SetFolderTimes(const char* name, const TimeRecord* modification, const TimeRecord* creation,
                    const TimeRecord* access) {
  if (OsMajorVersion() == 0) return;
  uint64_t times[3];
  const uint64_t* given[3] = {nullptr, nullptr, nullptr};
  const TimeRecord* records[3] = {modification, creation, access};
  for (int i = 0; i < 3; i++) {
    // A year of 0 marks an unset record; its pointer stays null, which tells the backend to leave
    // that time alone.
    if (records[i] != nullptr && records[i]->year != 0) {
      times[i] = records[i]->SystemTime();
      given[i] = &times[i];
    }
  }
  uint32_t attributes = ReadAttributes(name, nullptr);
  bool cleared = false;
  if (attributes != AttributeInvalid && (attributes & AttributeReadOnly) != 0) {
    cleared = ClearAttributes(name, nullptr);
  }
  if (!SystemSetFolderTimes(name, given[0], given[1], given[2])) return;
  if (cleared) WriteAttributes(name, nullptr, attributes);
}
