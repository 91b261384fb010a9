/*
 * Forwards three ANSI text conversions to USER32 through pointers looked up at run time. A
 * wrapper's first call goes through Find to User32Function, which loads the library; later calls
 * reuse the stored pointer.
 */
#include "platform/win32/user32_calls.h"

#include <windows.h>

namespace {

// The handle is a function-level static, so LoadLibraryA runs once and a failed load stays null
// for the rest of the run.
FARPROC User32Function(const char* name) {
  static HMODULE user32 = LoadLibraryA("user32.dll");
  return user32 != nullptr ? GetProcAddress(user32, name) : nullptr;
}

// GetProcAddress gives a generic pointer; the cast through void keeps the compiler quiet.
template <typename Function>
Function Find(const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(User32Function(name)));
}

}  // namespace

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
