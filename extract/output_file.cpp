#include "extract/output_file.h"

#include <cstring>

#include "platform/error_reporter.h"
#include "platform/extract_services.h"
#include "platform/file_system.h"
#include "platform/file_writer.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/hooks.h"

namespace {

constexpr int kInterimStep = 123;
constexpr int kInterimLimit = 10000;

// name with its name part replaced by part; false when that does not fit a path buffer.
bool ReplaceNamePart(const char* name, const char* part, char* result) {
  size_t folder = static_cast<size_t>(NameStart(name) - name);
  size_t length = std::strlen(part);
  if (folder + length >= static_cast<size_t>(kPathSize)) return false;
  std::memmove(result, name, folder);
  std::memmove(result + folder, part, length + 1);
  return true;
}

// Takes the name typed at the rename answer into name. False when nothing usable was typed.
bool ApplyRename(char* name, char16_t* wideName, char* typed) {
  typed[kPathSize - 1] = 0;
  ForwardToBackslash(typed, nullptr, kPathSize);
  StripUnsafePrefix(typed, typed);
  if (typed[0] == 0) return false;
  char renamed[kPathSize];
  if (NameStart(typed) == typed) {
    // A bare name keeps the file in its folder.
    if (!ReplaceNamePart(name, typed, renamed)) return false;
  } else {
    std::memcpy(renamed, typed, std::strlen(typed) + 1);
  }
  std::memcpy(name, renamed, std::strlen(renamed) + 1);
  if (wideName != nullptr) wideName[0] = 0;
  return true;
}

}  // namespace

bool OutputNameIsSafe(const char* name, const char16_t* wideName) {
  bool narrowGiven = name != nullptr && name[0] != 0;
  bool wideGiven = wideName != nullptr && wideName[0] != 0;
  if (!narrowGiven && !wideGiven) return false;
  if (narrowGiven && !IsPlainRelativePath(name, kSystemPathRules)) return false;
  return !wideGiven || IsPlainRelativePathW(wideName, kSystemPathRules);
}

bool CreateOutputFile(DiskFile* output, char* name, char16_t* wideName, bool* rejected, uint64_t size,
                      uint32_t dosTime) {
  if (rejected != nullptr) *rejected = false;
  if (name == nullptr || !OutputNameIsSafe(name, wideName)) return false;
  // Where nothing stands under the name yet (the usual case), creating it is the only system
  // call; otherwise the questions below decide.
  if (output != nullptr && output->Create(name, wideName, true)) return true;
  bool aliasTried = false;
  while (Exists(name, wideName)) {
    if (!aliasTried) {
      aliasTried = true;
      if (FreeShortNameAlias(name, wideName)) continue;
    }
    char asked[kPathSize];
    CopyAtMost(asked, name, kPathSize - 1);
    asked[kPathSize - 1] = 0;
    char answer = 0;
    AskReplace(&answer, asked, size, dosTime);
    if (answer == 'Y') break;
    if (answer == 'N') {
      if (rejected != nullptr) *rejected = true;
      return false;
    }
    if (answer == 'C') ExitProgram(UserBreak);
    if (answer == 'R' && ApplyRename(name, wideName, asked)) {
      if (!OutputNameIsSafe(name, wideName)) return false;
    }
    // Any other answer, or a rename to nothing usable, asks again.
  }
  if (output != nullptr && output->Create(name, wideName)) return true;
  // Folders and attributes stay when the program ends: the files ahead are written first.
  FinishDeferredWrites();
  ClearAttributes(name, wideName);
  MakeFolderChain(name, wideName, true);
  if (output != nullptr) return output->Create(name, wideName);
  return !Exists(name, wideName) || RemoveFile(name, wideName);
}

bool FreeShortNameAlias(const char* name, const char16_t* wideName) {
  DirEntry entry;
  if (!LookUp(name, wideName, &entry)) return false;
  if (entry.name[0] == 0 || entry.shortName[0] == 0) return false;
  const char* longPart = NameStart(entry.name);
  if (CompareNoCase(entry.shortName, longPart) == 0) return false;
  if (CompareNoCase(NameStart(name), entry.shortName) != 0) return false;

  char interim[kPathSize];
  bool found = false;
  for (int k = 0; k < kInterimLimit; k += kInterimStep) {
    char part[32];
    FormatText(part, "rtmp%d", k);
    if (!ReplaceNamePart(name, part, interim)) return false;
    if (!Exists(interim, nullptr)) {
      found = true;
      break;
    }
  }
  if (!found) return false;

  char longName[kPathSize];
  if (!ReplaceNamePart(name, longPart, longName)) return false;
  if (!RenameNarrow(longName, interim)) return false;

  // A placeholder under the old short name keeps the system from giving it back.
  DiskFile placeholder;
  bool placed = !Exists(name, nullptr) && placeholder.Create(name);
  RenameNarrow(interim, longName);
  if (placed) {
    placeholder.Close();
    placeholder.Delete();
  }
  return true;
}
