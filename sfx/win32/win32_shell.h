// The Win32 shell of the module: windows, dialogs and system actions on top of the portable
// shell logic. Everything here runs on the one thread of the process.
#pragma once

#include <windows.h>

#include <cstdint>

#include "platform/heap.h"
#include "sfx/basic_hooks.h"
#include "sfx/script.h"

// Process entry: start-up, the start dialog, the setup phase, clean-up; the exit code.
int RunSfx();

// DLLs: only the system folder is searched. RestrictDllSearch runs first thing; every DLL the
// module loads by name goes through LoadSystemLibrary.
void RestrictDllSearch();
HMODULE LoadSystemLibrary(const char* name);

// Dialog resource names.
extern const char kStartDialog[];
extern const char kLicenseDialog[];

// Called first by every dialog procedure with every message: the layout direction on the font
// message, translation and scaling on creation.
void DialogHook(HWND dialog, UINT message, const char* resourceName);
void TranslateDialog(HWND dialog, const char* resourceName);

// The modal start dialog with no owner.
void RunStartDialog();
void SetControlEnabled(HWND dialog, int id, bool enabled);
bool BrowseForFolder(HWND owner, const char* title, char* path1024);
// File-system auto-completion on the edit field of window (or its first EDIT child).
void AttachAutoComplete(HWND window);

// The hooks of the module: message log, progress, prompts, fatal exit.
class Win32Hooks final : public BasicHooks {
 public:
  const char* LoadText(int id) override;
  bool AskPassword(int kind, const char* name, char* password128) override;
  int AskNextVolume(char* name1024) override;
  void AskReplace(char* answer, char* name1024, uint64_t newSize, uint32_t newDosTime) override;
  bool AskWriteRetry(const char* text, const char* caption) override;
  void PumpMessage() override;
  void OnFatalExit() override;
  // Writes the plain lines still held back into the log.
  void FlushLog();
  bool OnFileStart(const char* name, bool skipping) override;

 protected:
  void WriteLine(const char* text, bool error) override;
  void ShowProgress(int percent) override;

 private:
  char loaded_[8][256] = {};
  int next_ = 0;
  // Plain lines are written in batches (a rich-edit insert per line costs about a
  // millisecond): while the dialog is visible at the latest after kLogFlushMs or kPendingLogSize
  // bytes; always before an error line, a question or a message box. A hidden dialog gets them
  // only when somebody may see them. What the log shows is the same.
  static constexpr size_t kPendingLogSize = 16384;
  GrowBlock<char> pendingLog_;
  uint32_t lastFlush_ = 0;
  int shownPercent_ = -1;
  uint32_t lastPump_ = 0;
};

// The module's hooks (the ones SetHooks was given at entry).
inline Win32Hooks& ModuleHooks() { return static_cast<Win32Hooks&>(Hooks()); }

// Appends one line to the start dialog's message log (nothing while no dialog exists).
void AppendLogLine(const char* text, bool error);

// Decimal digits grouped by the user's thousands separator.
void FormatNumber(uint64_t value, char* out, int size);

// The script's window and system actions.
class Win32ScriptHost final : public ScriptHost {
 public:
  bool GetVariable(const char* name, char* value, size_t size) override;
  bool GetProgramFilesFolder(char* folder1024) override;
  void GetTempFolder(char* folder1024) override;
  void GetCurrentFolder(char* folder1024) override;
  void SetCaption(void* window, const char* text) override;
  void SetDestination(void* window, const char* text) override;
  void AddDestinationChoice(void* window, const char* text) override;
  bool AskYesNo(void* window, const char* question, const char* title) override;
  void EndDialog(void* window, int result) override;
  void RunProgram(char* command, bool isPresetup) override;
  void MakeShortcut(const ScriptFields& fields) override;
  void LoadSavedDestination(char* path1024) override;
  bool DeleteTree(const char* folder) override;
  bool DeleteAtRestart(const char* path) override;
};

// Setup programs, shortcuts, saved folders, the temporary folder.
void RunSetupProgram(char* command, bool isPresetup);
bool CreateShortcut(const ScriptFields& fields);
void SaveDestination(const char* folder);
void LoadSavedDestination(char* path1024);
void RemoveTempFolder();
bool GetSpecialFolder(int folderId, char* path1024);
// The system's temporary-files folder with a trailing '\'.
void TempFilesFolder(char* folder1024);

// Deletes folder and everything below it. A link or junction met inside is removed itself and
// never entered, so nothing outside the folder is touched; a folder that is itself a link is
// only unlinked. The operations are a seam for tests.
struct TreeOps {
  HANDLE (*findFirst)(const char* mask, WIN32_FIND_DATAA* data);
  BOOL (*findNext)(HANDLE find, WIN32_FIND_DATAA* data);
  BOOL (*findClose)(HANDLE find);
  DWORD (*getAttributes)(const char* path);
  BOOL (*setAttributes)(const char* path, DWORD attributes);
  BOOL (*removeFolder)(const char* path);
  BOOL (*deleteFile)(const char* path);
};
const TreeOps& SystemTreeOps();
bool DeleteTreeNoFollow(const char* folder, const TreeOps& ops);
