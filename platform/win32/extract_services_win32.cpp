// Win32 side of the extraction services: the ANSI upper-casing, MoveFileA, the process
// token's privileges and SetFileSecurity.
#include <windows.h>

#include "platform/extract_services.h"
#include "platform/file_system.h"
#include "platform/win32/file_calls.h"
#include "platform/win32/late_bound_calls.h"

namespace {

// ADVAPI32 is loaded only by a run that restores security or asks for privileges.
template <typename Function>
Function Advapi(const char* name) {
  return reinterpret_cast<Function>(LateBoundFunction("advapi32.dll", name));
}

BOOL LookupPrivilegeValueLate(LPCSTR system, LPCSTR name, PLUID luid) {
  using Function = BOOL(WINAPI*)(LPCSTR, LPCSTR, PLUID);
  static Function f = Advapi<Function>("LookupPrivilegeValueA");
  return f != nullptr && f(system, name, luid);
}

BOOL AdjustTokenPrivilegesLate(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES state, DWORD length,
                               PTOKEN_PRIVILEGES previous, PDWORD returned) {
  using Function = BOOL(WINAPI*)(HANDLE, BOOL, PTOKEN_PRIVILEGES, DWORD, PTOKEN_PRIVILEGES, PDWORD);
  static Function f = Advapi<Function>("AdjustTokenPrivileges");
  return f != nullptr && f(token, disableAll, state, length, previous, returned);
}

BOOL OpenProcessTokenLate(HANDLE process, DWORD access, PHANDLE token) {
  using Function = BOOL(WINAPI*)(HANDLE, DWORD, PHANDLE);
  static Function f = Advapi<Function>("OpenProcessToken");
  return f != nullptr && f(process, access, token);
}

BOOL SetFileSecurityWLate(LPCWSTR name, SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR sd) {
  using Function = BOOL(WINAPI*)(LPCWSTR, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR);
  static Function f = Advapi<Function>("SetFileSecurityW");
  return f != nullptr && f(name, information, sd);
}

BOOL SetFileSecurityALate(LPCSTR name, SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR sd) {
  using Function = BOOL(WINAPI*)(LPCSTR, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR);
  static Function f = Advapi<Function>("SetFileSecurityA");
  return f != nullptr && f(name, information, sd);
}

bool EnablePrivilege(HANDLE token, const char* privilege) {
  LUID luid;
  if (!LookupPrivilegeValueLate(nullptr, privilege, &luid)) return false;
  TOKEN_PRIVILEGES state;
  state.PrivilegeCount = 1;
  state.Privileges[0].Luid = luid;
  state.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // A privilege the account does not hold is reported by the error value, not the result.
  SetLastError(ERROR_SUCCESS);
  if (!AdjustTokenPrivilegesLate(token, FALSE, &state, 0, nullptr, nullptr)) return false;
  return GetLastError() == ERROR_SUCCESS;
}

}  // namespace

char ToUpperAnsiChar(char c) {
  // Every code page agrees with ASCII below 0x80, and the system maps a-z there to A-Z.
  if (static_cast<unsigned char>(c) < 0x80) return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c;
  char buffer[2] = {c, 0};
  CallCharUpperBuffA(buffer, 1);
  return buffer[0];
}

bool RenameNarrow(const char* from, const char* to) { return MoveFileA(from, to) != 0; }

bool SystemNtfsSupport() { return OsMajorVersion() != 0; }

bool SystemRequestSecurityPrivileges() {
  HANDLE token;
  if (!OpenProcessTokenLate(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return false;
  bool granted = EnablePrivilege(token, "SeSecurityPrivilege");
  EnablePrivilege(token, "SeRestorePrivilege");
  CloseHandle(token);
  return granted;
}

bool SystemSetFileSecurity(const char* name, const char16_t* wideName, uint32_t information,
                           const uint8_t* descriptor, uint32_t size) {
  (void)size;  // a self-relative descriptor carries its own length
  PSECURITY_DESCRIPTOR sd = const_cast<uint8_t*>(descriptor);
  char16_t path[kWin32PathUnits];
  if (Win32SystemPath(name, wideName, path, kWin32PathUnits))
    return SetFileSecurityWLate(reinterpret_cast<LPCWSTR>(path), information, sd) != 0;
  return SetFileSecurityALate(name ? name : "", information, sd) != 0;
}
