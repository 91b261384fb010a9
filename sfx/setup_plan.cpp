#include "sfx/setup_plan.h"

#include <cstring>

#include "platform/file_system.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "sfx/script.h"

namespace {

bool IsFile(const char* name) {
  uint32_t attributes = ReadAttributes(name, nullptr);
  return attributes != AttributeInvalid && !IsFolderAttr(attributes);
}

// The first count bytes of text, when they fit in size bytes.
bool CopyPrefix(char* destination, const char* text, size_t count, size_t size) {
  if (count >= size) return false;
  std::memcpy(destination, text, count);
  destination[count] = 0;
  return true;
}

bool CopyString(char* destination, const char* text, size_t size) {
  return CopyPrefix(destination, text, std::strlen(text), size);
}

bool EndsWithExe(const char* text, size_t count) {
  if (count < 4) return false;
  const char* e = text + count - 4;
  return e[0] == '.' && (e[1] | 0x20) == 'e' && (e[2] | 0x20) == 'x' && (e[3] | 0x20) == 'e';
}

bool HasNoExtension(const char* text, size_t count) {
  char name[1024];
  if (!CopyPrefix(name, text, count, sizeof name)) return false;
  return FindExtension(name) == nullptr;
}

// Where the program of an unquoted command ends. Candidates are every space outside quotes,
// every '/' after another character and the end. The longest candidate that names an existing
// file wins (a Presetup may also name it without ".exe"), so a program path with spaces is
// never cut short. Without one the first candidate is taken, unless the command goes on, with
// no switch between, to a longer text ending in ".exe": then that longer text is the program,
// so that "C:\Program Files\x.exe" never becomes "C:\Program" (or "C:\Program.exe").
size_t UnquotedProgramEnd(const char* command, bool isPresetup, bool* appendExe) {
  size_t length = std::strlen(command);
  size_t first = length, best = 0;
  bool haveFirst = false, found = false, inQuotes = false;
  char name[1024 + 8];
  for (size_t k = 1; k <= length; k++) {
    if (command[k - 1] == '"') inQuotes = !inQuotes;
    bool candidate = k == length || (!inQuotes && (command[k] == ' ' || command[k] == '/'));
    if (!candidate) continue;
    if (!haveFirst) first = k;
    haveFirst = true;
    // Windows drops trailing spaces and dots of a name: "setup.exe " would pass for the file.
    if (k >= 1015 || command[k - 1] == ' ' || command[k - 1] == '.') continue;
    std::memcpy(name, command, k);
    name[k] = 0;
    if (IsFile(name)) {
      best = k;
      found = true;
      *appendExe = false;
    } else if (isPresetup) {
      std::strcpy(name + k, ".exe");
      if (IsFile(name)) {
        best = k;
        found = true;
        *appendExe = true;
      }
    }
  }
  size_t end = found ? best : first;
  if (!HasNoExtension(command, end)) return end;
  // A bare name may be the head of a longer path: take the longest text ending in ".exe" that
  // is reached over words which are no switches.
  size_t longer = 0;
  for (size_t k = end; k <= length; k++) {
    char c = command[k];
    if (c == '/' || c == '"') break;
    if (c == '-' && k > 0 && command[k - 1] == ' ') break;
    if ((k == length || c == ' ') && k > end && EndsWithExe(command, k)) longer = k;
  }
  if (longer > end) {
    *appendExe = false;
    return longer;
  }
  return end;
}

}  // namespace

void PlanProgram(char* command, const char* switchText, bool isPresetup, bool tempMode, ProgramPlan* plan) {
  std::memset(plan, 0, sizeof *plan);
  if (std::strlen(command) >= 1014) return;
  if (switchText != nullptr && switchText[0] != 0) {
    size_t n = std::strlen(command);
    if (switchText[0] != ' ') command[n++] = ' ';
    CopyAtMost(command + n, switchText, kScriptLineSize - 1 - n);
    command[kScriptLineSize - 1] = 0;
  }

  size_t length = std::strlen(command);
  const char* program;
  size_t programLength;
  const char* parameters;
  bool appendExe = false;
  if (command[0] == '"') {
    program = command + 1;
    const char* close = std::strchr(program, '"');
    if (close != nullptr) {
      programLength = static_cast<size_t>(close - program);
      parameters = close + 1;
    } else {
      programLength = length - 1;
      parameters = command + length;
    }
  } else {
    program = command;
    programLength = UnquotedProgramEnd(command, isPresetup, &appendExe);
    if (programLength >= length) {
      parameters = command + length;
    } else if (command[programLength] == '/') {
      parameters = command + programLength;
    } else {
      parameters = command + programLength + 1;
    }
  }
  if (!CopyPrefix(plan->written, program, programLength, sizeof plan->written)) return;
  CopyString(plan->parameters, parameters, sizeof plan->parameters);

  char name[1024 + 8];
  std::strcpy(name, plan->written);
  bool exists = IsFile(name);
  if (!exists && isPresetup) {
    if (std::strlen(name) + 4 >= 1024) return;
    std::strcat(name, ".exe");
    exists = IsFile(name);
    if (!exists) return;  // a Presetup program that exists under neither name is not run
    std::strcpy(plan->written, name);
  }
  (void)appendExe;
  if (exists) {
    FullPath(name, plan->program);
  } else {
    std::strcpy(plan->program, name);
  }
  plan->installVerb = HasExtension(plan->program, "inf");
  plan->wait = tempMode || isPresetup;
  if (HasExtension(plan->program, "exe")) {
    plan->pauseMs = 0;
  } else {
    plan->pauseMs = isPresetup ? 200 : tempMode ? 7000 : 1000;
  }
  plan->run = true;
}

bool PlanShortcut(const char* targetField, const char* subFolder, const char* nameField, const char* specialFolder,
                  ShortcutPlan* plan) {
  std::memset(plan, 0, sizeof *plan);
  char target[1024];
  size_t fieldLength = std::strlen(targetField);
  if (targetField[0] == '"') {
    const char* close = FindCharDbcs(targetField + 1, '"');
    size_t n = close ? static_cast<size_t>(close - targetField - 1) : fieldLength - 1;
    if (!CopyPrefix(target, targetField + 1, n, sizeof target)) return false;
    if (close != nullptr && !CopyString(plan->arguments, close + 1, sizeof plan->arguments)) return false;
  } else {
    if (!CopyString(target, targetField, sizeof target)) return false;
    if (!Exists(target, nullptr)) {
      size_t split = 0;
      char prefix[1024];
      for (const char* p = targetField; *p != 0; p = NextChar(p)) {
        if (p == targetField || (*p != ' ' && *p != '/') || p[-1] == ' ' || p[-1] == '.') continue;
        size_t k = static_cast<size_t>(p - targetField);
        if (CopyPrefix(prefix, targetField, k, sizeof prefix) && Exists(prefix, nullptr)) split = k;
      }
      if (split > 0) {
        target[split] = 0;
        const char* rest = targetField + split;
        if (*rest == ' ') {
          while (*rest == ' ') rest++;
        }
        if (!CopyString(plan->arguments, rest, sizeof plan->arguments)) return false;
      }
    }
  }
  if (target[0] == 0) return false;
  FullPath(target, plan->target);

  if (specialFolder == nullptr || specialFolder[0] == 0) return false;
  char folder[1024 + 1024 + 4];
  std::strcpy(folder, specialFolder);
  size_t n = std::strlen(folder);
  if (!IsSeparator(static_cast<uint8_t>(folder[n - 1]))) std::strcat(folder, "\\");
  if (subFolder != nullptr && subFolder[0] != 0) {
    if (std::strlen(folder) + std::strlen(subFolder) + 1 >= sizeof plan->folder) return false;
    std::strcat(folder, subFolder);
    std::strcat(folder, "\\");
  }
  if (!CopyString(plan->folder, folder, sizeof plan->folder)) return false;

  // The link name comes from the name field, or else from the split target: a name made from
  // the raw field would keep quotes and arguments, which no file name can hold.
  const char* name = NameStart(nameField != nullptr && nameField[0] != 0 ? nameField : target);
  if (*name == 0) return false;
  char link[1024 + 1024 + 8];
  std::strcpy(link, plan->folder);
  std::strcat(link, name);
  if (!HasExtension(name, "lnk")) std::strcat(link, ".lnk");
  if (!CopyString(plan->linkPath, link, sizeof plan->linkPath)) return false;

  std::strcpy(plan->workFolder, plan->target);
  char* namePart = NameStart(plan->workFolder);
  if (namePart != plan->workFolder) {
    CutNamePart(plan->workFolder);
  } else {
    plan->workFolder[0] = 0;
  }
  return true;
}

int ShortcutFolderId(const char* kindField) {
  char c = kindField != nullptr ? kindField[0] : 0;
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  switch (c) {
    case 'P':
      return 2;
    case 'S':
      return 11;
    case 'T':
      return 7;
    default:
      return 16;
  }
}

void SavedPathValueName(const char* defaultPath, char* name1024) {
  size_t i = 0;
  for (; defaultPath[i] != 0 && i < 1023; i++) {
    char c = defaultPath[i];
    name1024[i] = (c == ':' || c == '\\' || c == '/') ? '%' : c;
  }
  name1024[i] = 0;
}

bool IsTempFolderName(const char* folder) {
  char copy[1024];
  if (!CopyString(copy, folder, sizeof copy)) return false;
  size_t n = std::strlen(copy);
  while (n > 0 && IsSeparator(static_cast<uint8_t>(copy[n - 1]))) copy[--n] = 0;
  return CompareNoCaseN(NameStart(copy), "ZefSFX", 6) == 0 && std::strlen(NameStart(copy)) >= 6;
}

void GroupDigits(uint64_t value, char separator, char* out, int size) {
  char digits[32];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  int o = 0;
  for (int i = n - 1; i >= 0; i--) {
    if (o + 2 >= size) break;
    out[o++] = digits[i];
    if (i > 0 && i % 3 == 0 && separator != 0) out[o++] = separator;
  }
  if (size > 0) out[o < size ? o : size - 1] = 0;
}

namespace {
bool TempFolderBase(const char* tempFolder, char* base) {
  if (!CopyString(base, tempFolder, 1000)) return false;
  size_t n = std::strlen(base);
  if (n > 0 && !IsSeparator(static_cast<uint8_t>(base[n - 1]))) std::strcat(base, "\\");
  std::strcat(base, "ZefSFX");
  return true;
}
}  // namespace

void NextTempFolderName(const char* tempFolder, char* folder1024) {
  char base[1024];
  folder1024[0] = 0;
  if (!TempFolderBase(tempFolder, base)) return;
  for (int n = 0; n < 1000000; n++) {
    FormatText(folder1024, "%s%d", base, n);
    if (!Exists(folder1024, nullptr)) return;
  }
}

bool MakeFreshTempFolder(const char* tempFolder, char* folder1024) {
  char base[1024];
  folder1024[0] = 0;
  if (!TempFolderBase(tempFolder, base)) return false;
  // Creation itself is the test: a folder that exists, or appears after a look, fails to be
  // created and the next number is taken.
  for (int n = 0; n < 100000; n++) {
    FormatText(folder1024, "%s%d", base, n);
    int result = MakeFolder(folder1024, nullptr, 0);
    if (result == MakeFolderDone) return true;
    if (result == MakeFolderNoParent) break;
  }
  folder1024[0] = 0;
  return false;
}
