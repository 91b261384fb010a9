// Win32 side of the extraction services: the ANSI upper-casing, MoveFileA, the process
// token's privileges and SetFileSecurity.
#include <windows.h>

#include "platform/extract_services.h"
#include "platform/file_system.h"
#include "platform/win32/user32_calls.h"

namespace {

bool EnablePrivilege(HANDLE token, const char* privilege) {
  LUID luid;
  if (!LookupPrivilegeValueA(nullptr, privilege, &luid)) return false;
  TOKEN_PRIVILEGES state;
  state.PrivilegeCount = 1;
  state.Privileges[0].Luid = luid;
  state.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // A privilege the account does not hold is reported by the error value, not the result.
  SetLastError(ERROR_SUCCESS);
  if (!AdjustTokenPrivileges(token, FALSE, &state, 0, nullptr, nullptr)) return false;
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
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return false;
  bool granted = EnablePrivilege(token, "SeSecurityPrivilege");
  EnablePrivilege(token, "SeRestorePrivilege");
  CloseHandle(token);
  return granted;
}

bool SystemSetFileSecurity(const char* name, const char16_t* wideName, uint32_t information,
                           const uint8_t* descriptor, uint32_t size) {
  (void)size;  // a self-relative descriptor carries its own length
  PSECURITY_DESCRIPTOR sd = const_cast<uint8_t*>(descriptor);
  if (wideName != nullptr && wideName[0] != 0)
    return SetFileSecurityW(reinterpret_cast<LPCWSTR>(wideName), information, sd) != 0;
  return SetFileSecurityA(name ? name : "", information, sd) != 0;
}
