// The script's follow-up actions on the system: setup programs, shortcuts, saved destination
// folders and the temporary folder of a TempMode run.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstring>

#include "platform/file_system.h"
#include "sfx/setup_plan.h"
#include "sfx/win32/win32_shell.h"

namespace {

// Carries out a script's actions around unpacking: running programs, writing shortcuts,
// remembering destination folders and removing a temporary one. Programs and shortcuts are first
// worked out into a plan by PlanProgram and PlanShortcut, which the functions here then execute.
// SaveDestination and LoadSavedDestination meet in one registry key, under the name
// SavedPathValueName derives from the default path, so both must start from the same default.
// RemoveTempFolder takes the current folder as the one to delete, so the steps before it must
// leave that setting in place.
const char kSavedFoldersKey[] = "Software\\Movask SFX";

void FreeItemList(LPITEMIDLIST list) {
  IMalloc* malloc = nullptr;
  if (list && SUCCEEDED(SHGetMalloc(&malloc))) {
    // The shell made the list with its own allocator, so it must be freed by that one.
    malloc->Free(list);
    malloc->Release();
  }
}

// Full long form of a folder without a trailing '\', for comparing two names of one folder.
bool CanonicalFolder(const char* folder, char* out1024) {
  char full[1024];
  DWORD n = GetFullPathNameA(folder, sizeof full, full, nullptr);
  if (n == 0 || n >= sizeof full) return false;
  DWORD m = GetLongPathNameA(full, out1024, 1024);
  // The long form is given only for a path that exists; otherwise the full form stands in. Copying
  // n + 1 bytes takes the terminator along.
  if (m == 0 || m >= 1024) std::memcpy(out1024, full, n + 1);
  size_t length = std::strlen(out1024);
  while (length > 3 && out1024[length - 1] == '\\') out1024[--length] = 0;
  return true;
}

}  // namespace

void TempFilesFolder(char* folder1024) {
  // The limit of 1022 leaves room to append a backslash and a terminator. Failure gives an empty
  // string.
  DWORD n = GetTempPathA(1022, folder1024);
  if (n == 0 || n >= 1022) n = 0;
  folder1024[n] = 0;
  if (n > 0 && folder1024[n - 1] != '\\') {
    folder1024[n] = '\\';
    folder1024[n + 1] = 0;
  }
}

bool GetSpecialFolder(int folderId, char* path1024) {
  path1024[0] = 0;
  LPITEMIDLIST list = nullptr;
  if (FAILED(SHGetSpecialFolderLocation(nullptr, folderId, &list)) || list == nullptr) return false;
  char path[MAX_PATH];
  bool ok = SHGetPathFromIDListA(list, path) != 0;
  FreeItemList(list);
  if (ok) lstrcpynA(path1024, path, 1024);
  return ok;
}

void RunSetupProgram(char* command, bool isPresetup) {
  ProgramPlan plan;
  PlanProgram(command, shellState.switchText, isPresetup, shellState.tempMode, &plan);
  if (!plan.run) return;
  // The program and its parameters go separately, so a path with spaces is never taken apart
  // by the system into a shorter program name.
  SHELLEXECUTEINFOA request;
  std::memset(&request, 0, sizeof request);
  request.cbSize = sizeof request;
  request.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_CONNECTNETDRV | SEE_MASK_FLAG_DDEWAIT | SEE_MASK_FLAG_NO_UI;
  request.lpVerb = plan.installVerb ? "Install" : nullptr;
  request.lpFile = plan.program;
  request.lpParameters = plan.parameters[0] ? plan.parameters : nullptr;
  request.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExA(&request)) {
    // The first try is silent. The second uses the program as plan.written has it and lets the
    // system show its own error message.
    request.fMask &= ~static_cast<ULONG>(SEE_MASK_FLAG_NO_UI);
    request.lpFile = plan.written;
    request.hProcess = nullptr;
    if (!ShellExecuteExA(&request)) return;
  }
  // A launch can succeed without a process handle, for instance when a running program takes over
  // the document; there is then nothing to wait for.
  if (plan.wait && request.hProcess) {
    HWND main = static_cast<HWND>(shellState.mainWindow);
    bool hidden = main != nullptr && IsWindowVisible(main);
    if (hidden) ShowWindow(main, SW_HIDE);
    WaitForInputIdle(request.hProcess, 2000);
    // Peeking between waits lets the system deliver messages sent to our windows; the posted
    // messages it removes are not dispatched.
    while (WaitForSingleObject(request.hProcess, 100) == WAIT_TIMEOUT) {
      MSG message;
      PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE);
    }
    if (hidden) ShowWindow(main, SW_SHOWNORMAL);
  }
  if (request.hProcess) CloseHandle(request.hProcess);
  if (plan.pauseMs > 0) Sleep(static_cast<DWORD>(plan.pauseMs));
}

bool CreateShortcut(const ScriptFields& fields) {
  char special[1024];
  if (!GetSpecialFolder(ShortcutFolderId(fields.field[0]), special)) special[0] = 0;
  ShortcutPlan plan;
  if (!PlanShortcut(fields.field[1], fields.field[2], fields.field[4], special, &plan)) return false;
  MakeFolderChain(plan.linkPath, nullptr, true);

  HRESULT init = CoInitialize(nullptr);
  bool saved = false;
  IShellLinkA* link = nullptr;
  if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                 reinterpret_cast<void**>(&link)))) {
    link->SetPath(plan.target);
    if (fields.field[3][0]) link->SetDescription(fields.field[3]);
    if (fields.field[5][0]) link->SetIconLocation(fields.field[5], 0);
    if (plan.arguments[0]) link->SetArguments(plan.arguments);
    if (plan.workFolder[0]) link->SetWorkingDirectory(plan.workFolder);
    IPersistFile* file = nullptr;
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
      WCHAR wide[MAX_PATH];
      // Every path is full by now. Saving may start a helper process of the system that inherits
      // the current folder; it must not pin the destination (a temporary folder is removed).
      char current[1024], system[MAX_PATH];
      DWORD n = GetCurrentDirectoryA(sizeof current, current);
      bool moved = n > 0 && n < sizeof current && GetSystemDirectoryA(system, MAX_PATH) > 0 &&
                   SetCurrentDirectoryA(system);
      if (MultiByteToWideChar(CP_ACP, 0, plan.linkPath, -1, wide, MAX_PATH) > 0)
        saved = SUCCEEDED(file->Save(wide, TRUE));
      // RemoveTempFolder finds its folder through the current one, so it must be put back.
      if (moved) SetCurrentDirectoryA(current);
      file->Release();
    }
    link->Release();
  }
  // S_FALSE from a repeated CoInitialize also counts as success and needs its own CoUninitialize;
  // a failed one must not be balanced. The interfaces are released before this.
  if (SUCCEEDED(init)) CoUninitialize();
  SHChangeNotify(SHCNE_UPDATEDIR, SHCNF_PATHA, plan.folder, nullptr);
  return saved;
}

void SaveDestination(const char* folder) {
  if (!shellState.savePathEnabled || shellState.defaultPath[0] == 0) return;
  char name[1024];
  SavedPathValueName(shellState.defaultPath, name);
  HKEY key;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, kSavedFoldersKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return;
  RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(folder),
                 static_cast<DWORD>(std::strlen(folder) + 1));
  RegCloseKey(key);
}

// On entry path1024 holds the default folder, which selects the value to read; it is overwritten
// only when a saved text is found.
void LoadSavedDestination(char* path1024) {
  if (!shellState.savePathEnabled) return;
  char name[1024];
  SavedPathValueName(path1024, name);
  HKEY key;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kSavedFoldersKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  char value[1025];
  DWORD type = 0, size = 1024;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    value[size < 1024 ? size : 1024] = 0;
    lstrcpynA(path1024, value, 1024);
  }
  RegCloseKey(key);
}

void RemoveTempFolder() {
  if (shellState.tempDeclined) return;
  char current[1024];
  DWORD n = GetCurrentDirectoryA(sizeof current, current);
  if (n == 0 || n >= sizeof current || !IsTempFolderName(current)) return;
  // Only a folder directly under the temporary-files folder is ours to remove.
  char temp[1024], tempCanonical[1024], currentCanonical[1024];
  TempFilesFolder(temp);
  if (temp[0] == 0 || !CanonicalFolder(temp, tempCanonical) || !CanonicalFolder(current, currentCanonical)) return;
  char* name = currentCanonical + std::strlen(currentCanonical);
  while (name > currentCanonical && name[-1] != '\\') name--;
  if (name == currentCanonical) return;
  // The path is cut at its last backslash for the comparison, then mended: C:\Temp\X1 is tested as
  // C:\Temp against the temporary-files folder.
  name[-1] = 0;
  bool underTemp = lstrcmpiA(currentCanonical, tempCanonical) == 0;
  name[-1] = '\\';
  if (!underTemp) return;
  // Windows does not remove a folder that is a process's current one, so step out first.
  SetCurrentDirectoryA("..");
  // A setup program that has just ended may still hold the folder for a moment.
  for (int attempt = 0; attempt < 20; attempt++) {
    if (DeleteTreeNoFollow(currentCanonical, SystemTreeOps())) break;
    // A failed deletion may still find the folder gone, which ends the loop; otherwise 20 tries
    // with 100 ms after each take about 2 seconds.
    if (GetFileAttributesA(currentCanonical) == INVALID_FILE_ATTRIBUTES) break;
    Sleep(100);
  }
}
