// DLLs are looked for in the system folder only. A package is typically run from a downloads
// folder that may hold anything, and the folder of the executable is searched first by default.
#include "sfx/win32/win32_shell.h"

#include <cstring>

namespace {

constexpr DWORD kSearchSystem32 = 0x00000800;  // LOAD_LIBRARY_SEARCH_SYSTEM32

using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
using SetDllDirectoryFn = BOOL(WINAPI*)(LPCSTR);

// Present where LoadLibraryEx understands the search flags (Windows 8, or 7 with the update).
bool HasSearchFlags() {
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  return kernel != nullptr && GetProcAddress(kernel, "SetDefaultDllDirectories") != nullptr;
}

}  // namespace

void RestrictDllSearch() {
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  if (kernel == nullptr) return;
  // Takes the current folder out of the search order (XP SP1 and later).
  auto setDllDirectory = reinterpret_cast<SetDllDirectoryFn>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetDllDirectoryA")));
  if (setDllDirectory) setDllDirectory("");
  auto setDefault = reinterpret_cast<SetDefaultDllDirectoriesFn>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetDefaultDllDirectories")));
  if (setDefault) setDefault(kSearchSystem32);
}

HMODULE LoadSystemLibrary(const char* name) {
  if (HasSearchFlags()) return LoadLibraryExA(name, nullptr, kSearchSystem32);
  char path[MAX_PATH + 32];
  UINT n = GetSystemDirectoryA(path, MAX_PATH);
  size_t nameLength = std::strlen(name);
  if (n == 0 || n >= MAX_PATH || n + 1 + nameLength >= sizeof path) return nullptr;
  if (path[n - 1] != '\\') path[n++] = '\\';
  std::memcpy(path + n, name, nameLength + 1);
  return LoadLibraryA(path);
}
