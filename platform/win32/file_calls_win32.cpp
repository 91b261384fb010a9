// The system's own file calls of the table in file_calls.h, and the long-path form.
#include <windows.h>

#include <string.h>

#include "platform/file_system.h"
#include "platform/text.h"
#include "platform/win32/file_calls.h"

// Supplies the system's wide-character calls behind the FileCalls table and builds the paths they
// take. The assertions tie the header's own constants to those of the system, so a mismatch stops
// the build. Callers first turn a name pair into a path with Win32SystemPath and then pass it to
// an entry of the table in force, which one shared pointer selects.
static_assert(kWin32ReparsePointAttribute == FILE_ATTRIBUTE_REPARSE_POINT, "attribute");
static_assert(kWin32CreateNew == CREATE_NEW && kWin32CreateAlways == CREATE_ALWAYS &&
                  kWin32OpenExisting == OPEN_EXISTING,
              "dispositions");
static_assert(kWin32OpenReparsePoint == FILE_FLAG_OPEN_REPARSE_POINT &&
                  kWin32BackupSemantics == FILE_FLAG_BACKUP_SEMANTICS,
              "flags");

namespace {

LPCWSTR W(const char16_t* s) { return reinterpret_cast<LPCWSTR>(s); }

uint32_t GetAttributesCall(const char16_t* path) { return GetFileAttributesW(W(path)); }
bool SetAttributesCall(const char16_t* path, uint32_t attributes) {
  return SetFileAttributesW(W(path), attributes) != 0;
}
bool DeleteFileCall(const char16_t* path) { return DeleteFileW(W(path)) != 0; }
bool RemoveFolderCall(const char16_t* path) { return RemoveDirectoryW(W(path)) != 0; }
int CreateFolderCall(const char16_t* path) {
  if (CreateDirectoryW(W(path), nullptr)) return MakeFolderDone;
  // The error value is read straight after the failed call. A folder that already exists counts as
  // MakeFolderFailed, not as done.
  DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? MakeFolderNoParent : MakeFolderFailed;
}
intptr_t CreateFileCall(const char16_t* path, uint32_t access, uint32_t share, uint32_t disposition,
                        uint32_t flags) {
  // INVALID_HANDLE_VALUE becomes -1 here, the failure value that the table promises.
  return reinterpret_cast<intptr_t>(CreateFileW(W(path), access, share, nullptr, disposition, flags, nullptr));
}

const Win32FileCalls kSystemCalls = {GetAttributesCall, SetAttributesCall, DeleteFileCall,
                                     RemoveFolderCall,  CreateFolderCall,  CreateFileCall};
const Win32FileCalls* calls = &kSystemCalls;

size_t Units(const char16_t* s) {
  size_t n = 0;
  while (s[n] != 0) n++;
  return n;
}

}  // namespace

const Win32FileCalls& FileCalls() { return *calls; }
const Win32FileCalls& SystemFileCalls() { return kSystemCalls; }
// Only the pointer is kept, so the replacement must outlive its use.
void SetFileCallsForTests(const Win32FileCalls* replacement) { calls = replacement ? replacement : &kSystemCalls; }

bool Win32SystemPath(const char* name, const char16_t* wideName, char16_t* path, size_t size) {
  char16_t given[kWin32PathUnits];
  // The wide name has precedence here; the narrow one is converted only when the wide one is null
  // or empty. With neither, the result is false.
  if (wideName != nullptr && wideName[0] != 0) {
    size_t n = Units(wideName);
    if (n + 1 > kWin32PathUnits) return false;
    memcpy(given, wideName, (n + 1) * sizeof(char16_t));
  } else if (name == nullptr || name[0] == 0 || !ToWide(name, given, static_cast<int>(kWin32PathUnits))) {
    return false;
  }
  size_t length = Units(given);
  bool prefixed = length >= 4 && given[0] == '\\' && given[1] == '\\' && given[2] == '?' && given[3] == '\\';
  // The limit holds for the absolute path, which also turns "/" into "\" and resolves "."
  // steps: the "\\?\" form is passed on as it is.
  char16_t full[kWin32PathUnits];
  // A name already in the "\\?\" form is not resolved again: a length of 0 makes it take the plain
  // copy below.
  DWORD n = prefixed ? 0
                     : GetFullPathNameW(W(given), static_cast<DWORD>(kWin32PathUnits), reinterpret_cast<LPWSTR>(full),
                                        nullptr);
  bool device = n >= 4 && full[0] == '\\' && full[1] == '\\' && (full[2] == '.' || full[2] == '?') && full[3] == '\\';
  // The given name is copied unchanged, even if relative, when resolving failed, the full path did
  // not fit (n is then the size needed), the path is short, or it names a device. An absolute
  // length of 239 stays plain, while 240 gets the prefix.
  if (n == 0 || n >= kWin32PathUnits || n < kWin32LongPath || device) {
    if (length + 1 > size) return false;
    memcpy(path, given, (length + 1) * sizeof(char16_t));
    return true;
  }
  bool unc = full[0] == '\\' && full[1] == '\\';
  const char16_t* prefix = unc ? u"\\\\?\\UNC" : u"\\\\?\\";
  // "\\server\share\a" gives up its first backslash and becomes "\\?\UNC\server\share\a"; "C:\a"
  // simply becomes "\\?\C:\a".
  const char16_t* rest = unc ? full + 1 : full;  // "\server\share..." after "\\?\UNC"
  size_t prefixLength = Units(prefix), restLength = Units(rest);
  // The prefix adds 4 or 7 units, so a path that fitted before may not fit now. Nothing has been
  // written to the output at this point.
  if (prefixLength + restLength + 1 > size) return false;
  memcpy(path, prefix, prefixLength * sizeof(char16_t));
  memcpy(path + prefixLength, rest, (restLength + 1) * sizeof(char16_t));
  return true;
}
