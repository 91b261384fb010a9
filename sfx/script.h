// The archive comment as a script: line syntax, fields, text blocks and the interpreter, which
// runs once per phase over the whole text. What the commands do to the system and the windows
// goes through ScriptHost, so the interpreter itself is portable.
#pragma once

#include <cstddef>

enum RunPhase : int {
  PhaseDialog = 0,
  PhaseTempFolder = 1,
  PhaseDelete = 2,
  PhaseLicense = 3,
  PhaseSetup = 4,
  PhasePreExtract = 5,
  PhasePostExtract = 6,
  PhaseSettings = 7,
};

enum ScriptCommand : int {
  CommandDelete = 0,
  CommandText,
  CommandTitle,
  CommandPath,
  CommandSilent,
  CommandOverwrite,
  CommandSetup,
  CommandTempMode,
  CommandLicense,
  CommandPresetup,
  CommandExtSign,
  CommandShortcut,
  CommandSavePath,
  CommandCount,
};

extern const char* const ScriptKeywords[CommandCount];

constexpr int kScriptLineSize = 4096;  // buffers of lines, values and fields
constexpr int kScriptFieldCount = 6;

// The six comma-separated fields of a value, each at most 4095 characters.
struct ScriptFields {
  char field[kScriptFieldCount][kScriptLineSize];
};

// Everything the commands need from the system and the dialogs. `window` is the dialog the
// command acts on (null in the setup phase). The Win32 shell implements it; tests record.
class ScriptHost {
 public:
  // The value of an environment variable for %NAME% expansion, the name matched without regard
  // to case; false when it is not defined.
  virtual bool GetVariable(const char* name, char* value, size_t size) = 0;
  // "ProgramFilesDir" under the local machine's current-version key; false when unreadable.
  virtual bool GetProgramFilesFolder(char* folder1024) = 0;
  // The system's temporary-files folder with a trailing '\'.
  virtual void GetTempFolder(char* folder1024) = 0;
  // The process's current directory.
  virtual void GetCurrentFolder(char* folder1024) = 0;
  virtual void SetCaption(void* window, const char* text) = 0;
  // Text of the destination combo box (control 101) and one more entry of its list.
  virtual void SetDestination(void* window, const char* text) = 0;
  virtual void AddDestinationChoice(void* window, const char* text) = 0;
  // Yes/No box with the question icon; true for Yes.
  virtual bool AskYesNo(void* window, const char* question, const char* title) = 0;
  virtual void EndDialog(void* window, int result) = 0;
  // Follow-up actions: the command buffer (kScriptLineSize bytes) may be changed.
  virtual void RunProgram(char* command, bool isPresetup) = 0;
  virtual void MakeShortcut(const ScriptFields& fields) = 0;
  // Replaces path (1024 bytes) with the folder saved for it, when SavePath is in force.
  virtual void LoadSavedDestination(char* path1024) = 0;
  // Delete's system steps: a silent tree delete of a folder, and a delete at the next restart.
  virtual bool DeleteTree(const char* folder) = 0;
  virtual bool DeleteAtRestart(const char* path) = 0;

 protected:
  ~ScriptHost() {}
};

// One line: the position of the next line, or null at the end. With a null value buffer '='
// is ordinary and nothing is expanded. Buffers are kScriptLineSize bytes.
const char* ReadScriptLine(ScriptHost& host, const char* position, char* keyword, char* value,
                           bool* cut, bool* hasEquals);
// The brace block that follows position; a new heap text owned by the caller (null: memory).
char* ReadTextBlock(ScriptHost& host, const char* position);
// One field into field (kScriptLineSize bytes); the position of the next field or null.
const char* SplitFields(const char* position, char* field);
// "\n" to a newline and "\\" to one backslash, in place.
void UnescapeText(char* text);
// One pass over the script; a null text does nothing.
void RunScript(ScriptHost& host, void* window, const char* text, RunPhase phase);
