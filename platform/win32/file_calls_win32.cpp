// The system's own file calls of the table in file_calls.h.
#include <windows.h>

#include <string.h>

#include "platform/file_system.h"
#include "platform/text.h"
#include "platform/win32/file_calls.h"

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
  DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? MakeFolderNoParent : MakeFolderFailed;
}
intptr_t CreateFileCall(const char16_t* path, uint32_t access, uint32_t share, uint32_t disposition,
                        uint32_t flags) {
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
void SetFileCallsForTests(const Win32FileCalls* replacement) { calls = replacement ? replacement : &kSystemCalls; }

bool Win32SystemPath(const char* name, const char16_t* wideName, char16_t* path, size_t size) {
  if (wideName != nullptr && wideName[0] != 0) {
    size_t n = Units(wideName);
    if (n + 1 > size) return false;
    memcpy(path, wideName, (n + 1) * sizeof(char16_t));
    return true;
  }
  return name != nullptr && name[0] != 0 && ToWide(name, path, static_cast<int>(size));
}
