#include "platform/win32/late_bound_calls.h"

#include <windows.h>

namespace {

// GetProcAddress gives a generic pointer; the cast through void keeps the compiler quiet.
template <typename Function>
Function Find(const char* name) {
  return reinterpret_cast<Function>(LateBoundFunction("user32.dll", name));
}

}  // namespace

// Keeps the error value: callers read the one of the call they make.
void* LateBoundFunction(const char* library, const char* name) {
  const DWORD error = GetLastError();
  HMODULE module = GetModuleHandleA(library);
  if (module == nullptr) {
    // Only from the system folder, never from a folder a package was downloaded to.
    char path[MAX_PATH + 32];
    UINT n = GetSystemDirectoryA(path, MAX_PATH);
    if (n > 0 && n < MAX_PATH && lstrlenA(library) < 32) {
      lstrcatA(path, "\\");
      lstrcatA(path, library);
      module = LoadLibraryA(path);
    }
  }
  void* function = module != nullptr ? reinterpret_cast<void*>(GetProcAddress(module, name)) : nullptr;
  SetLastError(error);
  return function;
}

uint32_t CallCharUpperBuffA(char* text, uint32_t length) {
  using Function = DWORD(WINAPI*)(LPSTR, DWORD);
  static Function f = Find<Function>("CharUpperBuffA");
  return f != nullptr ? f(text, length) : 0;
}

int CallOemToCharBuffA(const char* from, char* to, uint32_t length) {
  using Function = BOOL(WINAPI*)(LPCSTR, LPSTR, DWORD);
  static Function f = Find<Function>("OemToCharBuffA");
  return f != nullptr ? f(from, to, length) : 0;
}

int CallCharToOemBuffA(const char* from, char* to, uint32_t length) {
  using Function = BOOL(WINAPI*)(LPCSTR, LPSTR, DWORD);
  static Function f = Find<Function>("CharToOemBuffA");
  return f != nullptr ? f(from, to, length) : 0;
}
