/*
 * Interprets the archive comment as a line-based script. RunScript walks the whole text once per
 * phase: ReadScriptLine splits a line into keyword and value, SplitFields cuts the value at
 * commas, and the command then acts through ScriptHost or by writing to shellState. Most commands
 * act only in their own phase, but Silent and Overwrite take effect in every pass. SavePath is
 * recorded in PhaseSettings and read by Path in PhaseDialog, so the settings pass has to run
 * first.
 */
#include "sfx/script.h"

#include <cstring>

#include "platform/extract_services.h"
#include "platform/file_system.h"
#include "platform/heap.h"
#include "platform/hooks.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "sfx/setup_plan.h"

// The index is the ScriptCommand value, so the order must match that enum.
const char* const ScriptKeywords[CommandCount] = {
    "Delete", "Text",     "Title",   "Path",     "Silent",   "Overwrite", "Setup",
    "TempMode", "License", "Presetup", "ExtSign", "Shortcut", "SavePath",
};

namespace {

constexpr int kTextLimit = kScriptLineSize - 1;
constexpr size_t kBlockSize = 65536;
constexpr size_t kBlockLimit = 65531;

// %NAME% expansion of source into value (kScriptLineSize bytes). An undefined name is kept
// with both '%' signs and the scan goes on after the closing one.
void ExpandVariables(ScriptHost& host, const char* source, char* value) {
  int n = 0;
  auto put = [&](const char* text, size_t length) {
    for (size_t i = 0; i < length && n < kTextLimit; i++) value[n++] = text[i];
  };
  const char* p = source;
  while (*p != 0 && n < kTextLimit) {
    // A '%' pairs with the next one, whatever lies between: in "50% of %X%" the first name is " of
    // ", and if that is undefined, X stays unexpanded too. A '%' without a partner is copied as it
    // is.
    const char* close = *p == '%' ? std::strchr(p + 1, '%') : nullptr;
    if (close == nullptr) {
      value[n++] = *p++;
      continue;
    }
    size_t nameLength = static_cast<size_t>(close - p - 1);
    char name[kScriptLineSize];
    std::memcpy(name, p + 1, nameLength);
    name[nameLength] = 0;
    char found[kScriptLineSize];
    if (nameLength > 0 && host.GetVariable(name, found, sizeof found)) {
      found[sizeof found - 1] = 0;
      put(found, std::strlen(found));
    } else {
      put(p, nameLength + 2);
    }
    p = close + 1;
  }
  value[n] = 0;
}

void CopyLimited(char* destination, const char* source, size_t size) {
  size_t n = std::strlen(source);
  if (n > size - 1) n = size - 1;
  std::memmove(destination, source, n);
  destination[n] = 0;
}

// Appends text to the collected text, with "<br>" between an earlier text and this one.
void CollectText(const char* text) {
  char* old = shellState.collectedText;
  size_t oldLength = old ? std::strlen(old) : 0;
  size_t length = std::strlen(text);
  char* joined = static_cast<char*>(Allocate(oldLength + 4 + length + 1));
  if (joined == nullptr) ReportMemoryError();
  size_t n = 0;
  if (oldLength > 0) {
    std::memcpy(joined, old, oldLength);
    std::memcpy(joined + oldLength, "<br>", 4);
    n = oldLength + 4;
  }
  std::memcpy(joined + n, text, length + 1);
  Free(old);
  shellState.collectedText = joined;
}

// A value starting with a backslash or a drive is taken as it is, and one starting with ".\" loses
// that prefix. Any other goes below the Program Files folder, so MyApp may become C:\Program
// Files\MyApp. Surrounding quotes are dropped.
void DoPath(ScriptHost& host, void* window, const char* value) {
  const char* v = value;
  if (*v == '"') v++;
  if (std::strlen(v) >= 1024) return;
  char result[1024];
  if (v[0] == '.' && v[1] == '\\') {
    std::strcpy(result, v + 2);
  } else if (v[0] == '\\' || (v[0] != 0 && v[1] == ':')) {
    std::strcpy(result, v);
  } else {
    char folder[1024];
    folder[0] = 0;
    if (host.GetProgramFilesFolder(folder)) {
      folder[sizeof folder - 1] = 0;
      size_t n = std::strlen(folder);
      if (n > 0 && folder[n - 1] != '\\' && n + 1 < sizeof folder) {
        folder[n++] = '\\';
        folder[n] = 0;
      }
      std::strcpy(result, folder);
      if (n + std::strlen(v) < 1023) std::strcat(result, v);
    } else {
      std::strcpy(result, v);
    }
  }
  size_t n = std::strlen(result);
  if (n > 0 && result[n - 1] == '"') result[n - 1] = 0;
  // The script's own path is kept before LoadSavedDestination may overwrite result, so that both
  // can be offered in the list. The second is added only when it differs.
  std::strcpy(shellState.defaultPath, result);
  if (shellState.savePathEnabled) host.LoadSavedDestination(result);
  result[sizeof result - 1] = 0;
  host.SetDestination(window, result);
  host.AddDestinationChoice(window, shellState.defaultPath);
  if (std::strcmp(result, shellState.defaultPath) != 0) host.AddDestinationChoice(window, result);
}

bool IsRootFolder(const char* folder) {
  size_t n = std::strlen(folder);
  if (n < 4) return true;
  char root[1024];
  CopyRoot(folder, root);
  return std::strlen(root) >= n;
}

// The mask is relative to the current folder, so that folder must be the intended one before
// PhaseDelete runs: "*.tmp" in C:\App becomes C:\App\*.tmp.
void DoDelete(ScriptHost& host, const char* value) {
  char current[1024];
  host.GetCurrentFolder(current);
  current[sizeof current - 1] = 0;
  char mask[1024];
  size_t n = std::strlen(current);
  bool needsSeparator = n == 0 || !IsSeparator(static_cast<uint8_t>(current[n - 1]));
  // A mask that does not fit is not cut: a shortened mask could match other files.
  if (n + (needsSeparator ? 1 : 0) + std::strlen(value) > 1023) return;
  std::strcpy(mask, current);
  if (needsSeparator) std::strcat(mask, "\\");
  std::strcat(mask, value);
  bool rootDestination = IsRootFolder(current);
  bool wildcards = std::strpbrk(value, "*?") != nullptr;

  DirScanner scanner;
  scanner.SetPattern(mask);
  DirEntry* entry = New<DirEntry>();
  if (entry == nullptr) ReportMemoryError();
  while (scanner.NextEntry(entry)) {
    const char16_t* wide = entry->wideName[0] != 0 ? entry->wideName : nullptr;
    ClearAttributes(entry->name, wide);
    if (entry->isFolder && OsMajorVersion() != 4) {
      // A wildcard mask in a root folder ends the whole scan at the first folder met, so "*" there
      // does not wipe folder trees.
      if (rootDestination && wildcards) break;
      host.DeleteTree(entry->name);
    }
    if (!Exists(entry->name, wide)) continue;
    if (RemoveFile(entry->name, wide)) continue;
    // What still exists and cannot be removed, such as a file in use, is renamed to the first free
    // name, for example a.dll.0.tmp, and then marked for deletion at restart. This frees the
    // original name. Only one rename is tried.
    char renamed[1024 + 32];
    for (int i = 0; i < 1000000; i++) {
      FormatText(renamed, "%s.%d.tmp", entry->name, i);
      if (std::strlen(renamed) > 1023) break;
      if (Exists(renamed, nullptr)) continue;
      if (RenameNarrow(entry->name, renamed) && OsMajorVersion() != 0) host.DeleteAtRestart(renamed);
      break;
    }
  }
  Delete(entry);
}

void DoTempModeQuestion(ScriptHost& host, void* window, char* value, const ScriptFields& fields) {
  char title[512];
  title[0] = 0;
  char question[2048];
  // Without a comma, "Go on?@Setup" gives the question "Go on?" and the title "Setup". With a
  // comma, '@' is an ordinary character and the first two fields are used.
  if (std::strchr(value, ',') == nullptr) {
    char* at = std::strchr(value, '@');
    if (at != nullptr) {
      CopyLimited(title, at + 1, sizeof title);
      *at = 0;
    }
  }
  if (title[0] == 0) {
    CopyLimited(question, fields.field[0], sizeof question);
    CopyLimited(title, fields.field[1], sizeof title);
  } else {
    CopyLimited(question, value, sizeof question);
  }
  UnescapeText(question);
  if (!host.AskYesNo(window, question, title)) {
    shellState.tempDeclined = true;
    shellState.runState = BreakRequested;
    host.EndDialog(window, 1);
  }
}

// Eight buffers of 4096 bytes, 32 KB in all, which RunScript takes from the heap instead of the
// stack.
struct ScriptBuffers {
  char keyword[kScriptLineSize];
  char value[kScriptLineSize];
  ScriptFields fields;
};

}  // namespace

// Collects the whole line in keyword without its first '=' and remembers where that stood. For
// "Path=C:\App", keyword first holds "PathC:\App" with equals at 4; the value is expanded from
// index 4 and keyword is then cut to "Path". Later '=' signs stay in the value. An empty line
// gives an empty keyword, not the null that marks the end.
const char* ReadScriptLine(ScriptHost& host, const char* position, char* keyword, char* value, bool* cut,
                           bool* hasEquals) {
  *cut = false;
  *hasEquals = false;
  if (position == nullptr || *position == 0) return nullptr;
  const char* p = position;
  int n = 0;
  int equals = -1;
  while (*p != 0) {
    char c = *p;
    if (c == '\r') {
      p++;
      if (*p == '\n') p++;  // only the LF of a CR LF pair; a bare CR ends the line alone
      break;
    }
    if (c == '\n') {
      p++;
      break;
    }
    p++;
    if (c == '=' && value != nullptr && equals < 0) {
      equals = n;
      *hasEquals = true;
      continue;
    }
    keyword[n++] = c;
    // A longer line comes back in pieces of 4095 characters: cut is set and the next call goes on
    // in the middle of the line.
    if (n == kTextLimit) {
      *cut = true;
      break;
    }
  }
  keyword[n] = 0;
  if (value != nullptr) {
    value[0] = 0;
    if (equals >= 0) {
      // Expansion must come before the cut, because the value begins at the very byte that the cut
      // overwrites.
      ExpandVariables(host, keyword + equals, value);
      keyword[equals] = 0;
    }
  }
  return p;
}

char* ReadTextBlock(ScriptHost& host, const char* position) {
  char* text = static_cast<char*>(Allocate(kBlockSize));
  if (text == nullptr) return nullptr;
  text[0] = 0;
  size_t length = 0;
  char* line = static_cast<char*>(Allocate(kScriptLineSize + 2));  // room for the CR LF
  if (line == nullptr) {
    Free(text);
    return nullptr;
  }
  bool cut, hasEquals;
  const char* p = position;
  while ((p = ReadScriptLine(host, p, line, nullptr, &cut, &hasEquals)) != nullptr) {
    // The opening brace is skipped only while nothing has been collected. Even an empty line
    // before it counts, since it adds a CR LF. The rest of a brace line is dropped.
    if (length == 0 && line[0] == '{') continue;
    if (line[0] == '}') break;
    size_t n = std::strlen(line);
    // A cut piece gets no line end and keeps its trailing spaces, because its continuation arrives
    // as the next line.
    if (!cut) {
      while (n > 0 && line[n - 1] == ' ') n--;
      line[n++] = '\r';
      line[n++] = '\n';
      line[n] = 0;
    }
    // A line that does not fit is left out whole and ends the block, which also keeps room for the
    // terminator.
    if (length + n > kBlockLimit) break;
    std::memcpy(text + length, line, n + 1);
    length += n;
  }
  Free(line);
  return text;
}

// Quotes protect commas and are removed, and a doubled quote stands for one literal quote: "a,b",
// c gives the field a,b and returns the position of c. Characters beyond 4095 are dropped, but the
// scan goes on, so the next field still starts at the right place.
const char* SplitFields(const char* position, char* field) {
  field[0] = 0;
  if (position == nullptr || *position == 0) return nullptr;
  int n = 0;
  auto put = [&](char c) {
    if (n < kTextLimit) field[n++] = c;
  };
  bool inQuotes = false;
  const char* p = position;
  while (*p != 0) {
    if (p[0] == '"' && p[1] == '"') {
      // A field that is just two quotes is empty, not a literal quote. It falls through to the
      // code below, which opens and closes the quotes.
      bool emptyField = !inQuotes && p == position && (p[2] == ',' || p[2] == 0);
      if (!emptyField) {
        put('"');
        p += 2;
        continue;
      }
    }
    if (*p == '"') {
      if (inQuotes) {
        inQuotes = false;
      } else if (std::strchr(p + 1, '"') != nullptr) {
        inQuotes = true;
      } else {
        // A quote with no partner further on is plain text, as in 3" disk.
        put('"');
      }
      p++;
      continue;
    }
    if (*p == ',' && !inQuotes) {
      p++;
      while (*p == ' ' || *p == '\t') p++;
      field[n] = 0;
      return p;
    }
    put(*p++);
  }
  // The last field returns the position of the terminator, not null; the next call then gives an
  // empty field and null.
  field[n] = 0;
  return p;
}

// The result never gets longer, so writing cannot overtake reading. Two backslashes are consumed
// as a pair, so a\\nb becomes a\nb with a real backslash and no newline. Before other characters a
// backslash is kept.
void UnescapeText(char* text) {
  char* out = text;
  for (const char* p = text; *p != 0; p++) {
    if (p[0] == '\\' && p[1] == 'n') {
      *out++ = '\n';
      p++;
    } else if (p[0] == '\\' && p[1] == '\\') {
      *out++ = '\\';
      p++;
    } else {
      *out++ = *p;
    }
  }
  *out = 0;
}

void RunScript(ScriptHost& host, void* window, const char* text, RunPhase phase) {
  if (text == nullptr) return;
  ScriptBuffers* b = New<ScriptBuffers>();
  if (b == nullptr) ReportMemoryError();
  const char* p = text;
  const char* next;
  bool cut, hasEquals;
  while ((next = ReadScriptLine(host, p, b->keyword, b->value, &cut, &hasEquals)) != nullptr) {
    p = next;
    const char* field = b->value;
    // SplitFields accepts the null it returned, so missing fields come out empty instead of
    // keeping text from an earlier line.
    for (int i = 0; i < kScriptFieldCount; i++) field = SplitFields(field, b->fields.field[i]);
    // An unknown keyword leaves command at CommandCount, which ends in the default case.
    int command = 0;
    while (command < CommandCount && CompareNoCase(b->keyword, ScriptKeywords[command]) != 0) command++;
    char* value = b->value;
    switch (command) {
      case CommandDelete:
        if (phase == PhaseDelete) DoDelete(host, value);
        break;
      case CommandText:
        if (phase == PhaseDialog) {
          // The '=' decides, not the value: "Text=" adds an empty text, while "Text" alone reads
          // the block that follows.
          if (hasEquals) {
            CollectText(value);
          } else {
            char* block = ReadTextBlock(host, next);
            if (block == nullptr) ReportMemoryError();
            CollectText(block);
            Free(block);
          }
        }
        break;
      case CommandTitle:
        if (phase == PhaseDialog) host.SetCaption(window, value);
        break;
      case CommandPath:
        if (phase == PhaseDialog) DoPath(host, window, value);
        break;
      case CommandSilent:
        // Level 1 is final here, and no later Silent line changes it. "Silent" alone gives 2,
        // "Silent=3" gives 3.
        if (shellState.silentLevel != 1) shellState.silentLevel = IsDigit(value[0]) ? value[0] - '0' : 2;
        break;
      case CommandOverwrite:
        // The two flags are never both set here. A value starting with any other character leaves
        // them as they were.
        if (value[0] == 0 || value[0] == '1') {
          shellState.overwriteAll = true;
          shellState.skipAllExisting = false;
        } else if (value[0] == '0') {
          shellState.overwriteAll = false;
          shellState.skipAllExisting = false;
        } else if (value[0] == '2') {
          shellState.overwriteAll = false;
          shellState.skipAllExisting = true;
        }
        break;
      case CommandSetup:
        if (phase == PhaseSetup) host.RunProgram(value, false);
        break;
      case CommandPresetup:
        if (phase == PhasePreExtract) host.RunProgram(value, true);
        break;
      case CommandTempMode:
        if (phase == PhaseSettings) {
          shellState.tempMode = true;
          // A silent level that is already set is kept; only 0 is raised to 2.
          if (shellState.silentLevel == 0) shellState.silentLevel = 2;
        } else if (phase == PhaseTempFolder) {
          char temp[1024];
          host.GetTempFolder(temp);
          temp[sizeof temp - 1] = 0;
          char folder[1024];
          NextTempFolderName(temp, folder);
          host.SetDestination(window, folder);
          if (value[0] != 0 && !shellState.silentFromCommandLine) DoTempModeQuestion(host, window, value, b->fields);
        }
        break;
      case CommandLicense:
        if (phase == PhaseLicense) {
          if (value[0] != 0) host.SetCaption(window, value);
          char* block = ReadTextBlock(host, next);
          if (block == nullptr) ReportMemoryError();
          Free(shellState.licenseText);  // the last License block wins
          shellState.licenseText = block;
        }
        break;
      case CommandShortcut:
        if (phase == PhasePostExtract) host.MakeShortcut(b->fields);
        break;
      case CommandSavePath:
        if (phase == PhaseSettings) shellState.savePathEnabled = true;
        break;
      default:  // ExtSign and unknown keywords
        break;
    }
  }
  Delete(b);
}
