// What the setup programs, shortcuts, saved folders and the temporary folder do, worked out
// without touching the system beyond file existence; the Win32 shell carries the plans out.
#pragma once

#include <cstdint>

struct ProgramPlan {
  bool run;               // false: nothing is started
  char program[1024];     // the program text, a full path when the file exists
  char written[1024];     // the program text as written in the command (the second attempt)
  char parameters[4096];  // may be empty
  bool installVerb;       // ".inf": the verb "Install", else the default verb
  bool wait;              // temporary mode or Presetup: wait for the program to end
  int pauseMs;            // pause after the program (0 for ".exe")
};

// command: kScriptLineSize bytes, modified (the switch text is appended).
void PlanProgram(char* command, const char* switchText, bool isPresetup, bool tempMode,
                 ProgramPlan* plan);

struct ShortcutPlan {
  char target[1024];     // full path
  char arguments[1024];  // may be empty
  char folder[1024];     // link folder with a trailing '\'
  char linkPath[1024];   // folder + link name (".lnk")
  char workFolder[1024]; // target without its name part, may be empty
};
// specialFolder: the folder of the kind (may be empty when unknown). False when nothing fits.
bool PlanShortcut(const char* targetField, const char* subFolder, const char* nameField,
                  const char* specialFolder, ShortcutPlan* plan);
// CSIDL of a shortcut kind field: 'P' 2, 'S' 11, 'T' 7, else 16.
int ShortcutFolderId(const char* kindField);

// The registry value name of a default path: ':', '\' and '/' become '%'.
void SavedPathValueName(const char* defaultPath, char* name1024);
// The last component of folder begins with "ZefSFX" (without regard to case).
bool IsTempFolderName(const char* folder);
// Decimal digits grouped by three with separator.
void GroupDigits(uint64_t value, char separator, char* out, int size);
// The name phase 1 shows: tempFolder (with '\') + "ZefSFX" + the smallest free number.
void NextTempFolderName(const char* tempFolder, char* folder1024);
// Creates tempFolder + "ZefSFX" + n for the smallest n whose creation succeeds, so that a folder
// that exists already or appears meanwhile is never reused. False when none could be made.
bool MakeFreshTempFolder(const char* tempFolder, char* folder1024);
