// What the script's commands do to the process, the registry and the dialog they act on.
#include <windows.h>

#include <cstring>

#include "platform/heap.h"
#include "sfx/win32/win32_shell.h"

// Gives the script its reach outside the archive: environment variables, system folders, the
// dialog's caption and controls, programs, shortcuts and deletions. Simple lookups and dialog
// changes are done here with system calls, while larger jobs go to functions shared with the rest
// of the module. Folder lookups leave an empty string on failure, and the dialog methods do
// nothing for a null window, except AskYesNo, which then asks without an owner.
bool Win32ScriptHost::GetVariable(const char* name, char* value, size_t size) {
  value[0] = 0;
  // A return of 0 means either an absent or an empty variable; just the error code tells them
  // apart, so a stale one is cleared first.
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableA(name, value, static_cast<DWORD>(size));
  if (n == 0) return GetLastError() != ERROR_ENVVAR_NOT_FOUND;
  if (n < size) return true;
  // Longer than the buffer: the start of the value, cut.
  char* whole = static_cast<char*>(Allocate(n + 1));
  if (whole == nullptr) ReportMemoryError();
  DWORD m = GetEnvironmentVariableA(name, whole, n + 1);
  if (m == 0 || m > n) whole[0] = 0;
  lstrcpynA(value, whole, static_cast<int>(size));
  Free(whole);
  return true;
}

bool Win32ScriptHost::GetProgramFilesFolder(char* folder1024) {
  folder1024[0] = 0;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return false;
  // One byte is kept back for the terminator, as registry strings may be stored without one.
  DWORD type = 0, size = 1023;
  LONG status = RegQueryValueExA(key, "ProgramFilesDir", nullptr, &type, reinterpret_cast<BYTE*>(folder1024), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
    folder1024[0] = 0;
    return false;
  }
  folder1024[size < 1024 ? size : 1023] = 0;
  return true;
}

void Win32ScriptHost::GetTempFolder(char* folder1024) { TempFilesFolder(folder1024); }

void Win32ScriptHost::GetCurrentFolder(char* folder1024) {
  DWORD n = GetCurrentDirectoryA(1024, folder1024);
  // A result of 1024 or more is the size needed, not a length written, so the buffer then holds no
  // usable path.
  if (n == 0 || n >= 1024) folder1024[0] = 0;
}

void Win32ScriptHost::SetCaption(void* window, const char* text) {
  if (window) SetWindowTextA(static_cast<HWND>(window), text);
}

void Win32ScriptHost::SetDestination(void* window, const char* text) {
  if (window) SetDlgItemTextA(static_cast<HWND>(window), 101, text);
}

void Win32ScriptHost::AddDestinationChoice(void* window, const char* text) {
  if (window) SendDlgItemMessageA(static_cast<HWND>(window), 101, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
}

bool Win32ScriptHost::AskYesNo(void* window, const char* question, const char* title) {
  return MessageBoxA(static_cast<HWND>(window), question, title, MB_YESNO | MB_ICONQUESTION) == IDYES;
}

void Win32ScriptHost::EndDialog(void* window, int result) {
  // Without the :: this would find the member of the same name and call itself without end.
  if (window) ::EndDialog(static_cast<HWND>(window), result);
}

void Win32ScriptHost::RunProgram(char* command, bool isPresetup) { RunSetupProgram(command, isPresetup); }

void Win32ScriptHost::MakeShortcut(const ScriptFields& fields) { CreateShortcut(fields); }

void Win32ScriptHost::LoadSavedDestination(char* path1024) { ::LoadSavedDestination(path1024); }

bool Win32ScriptHost::DeleteTree(const char* folder) { return DeleteTreeNoFollow(folder, SystemTreeOps()); }

bool Win32ScriptHost::DeleteAtRestart(const char* path) {
  // Only the NT family keeps a list of renames at restart.
  if (GetVersion() & 0x80000000u) return false;
  // A null target asks the system to delete the path instead of renaming it.
  return MoveFileExA(path, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) != 0;
}
