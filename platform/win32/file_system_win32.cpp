// Win32 file-system services, with the UTF-16 calls on NT-family systems and the ANSI calls on
// the older family.
#include <windows.h>

#include <string.h>

#include "platform/file_backend.h"
#include "platform/file_system.h"
#include "platform/heap.h"
#include "platform/text.h"

namespace {

LPCWSTR W(const char16_t* s) { return reinterpret_cast<LPCWSTR>(s); }

uint64_t Join(const FILETIME& t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

FILETIME Split(uint64_t v) {
  FILETIME t;
  t.dwLowDateTime = static_cast<DWORD>(v);
  t.dwHighDateTime = static_cast<DWORD>(v >> 32);
  return t;
}

// The narrow name of a pair, made from the wide one when none was given.
const char* NarrowName(const char* name, const char16_t* wideName, char* buffer) {
  if (name != nullptr && name[0] != 0) return name;
  if (wideName == nullptr || !ToNarrow(wideName, buffer, 1024)) buffer[0] = 0;
  return buffer;
}

void FillFound(const WIN32_FIND_DATAW& d, FoundFile* found) {
  found->name[0] = 0;
  WideCopyAtMost(found->wideName, reinterpret_cast<const char16_t*>(d.cFileName), MAX_PATH);
  found->wideName[MAX_PATH] = 0;
  if (!ToNarrow(reinterpret_cast<const char16_t*>(d.cAlternateFileName), found->shortName, 1024))
    found->shortName[0] = 0;
  found->size = (static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
  found->attributes = d.dwFileAttributes;
  found->systemTimes[0] = Join(d.ftCreationTime);
  found->systemTimes[1] = Join(d.ftLastAccessTime);
  found->systemTimes[2] = Join(d.ftLastWriteTime);
}

void FillFound(const WIN32_FIND_DATAA& d, FoundFile* found) {
  CopyAtMost(found->name, d.cFileName, MAX_PATH);
  found->name[MAX_PATH] = 0;
  found->wideName[0] = 0;
  CopyAtMost(found->shortName, d.cAlternateFileName, 14);
  found->shortName[14] = 0;
  found->size = (static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
  found->attributes = d.dwFileAttributes;
  found->systemTimes[0] = Join(d.ftCreationTime);
  found->systemTimes[1] = Join(d.ftLastAccessTime);
  found->systemTimes[2] = Join(d.ftLastWriteTime);
}

struct Win32Search {
  HANDLE handle;
  bool wide;
};

}  // namespace

uint64_t UtcToLocalFileTime(uint64_t utc) {
  FILETIME in = Split(utc), out;
  return FileTimeToLocalFileTime(&in, &out) ? Join(out) : utc;
}

uint64_t LocalToUtcFileTime(uint64_t local) {
  FILETIME in = Split(local), out;
  return LocalFileTimeToFileTime(&in, &out) ? Join(out) : local;
}

int OsMajorVersion() {
  static int version = -1;
  if (version < 0) {
    OSVERSIONINFOA info;
    memset(&info, 0, sizeof info);
    info.dwOSVersionInfoSize = sizeof info;
    version = GetVersionExA(&info) && info.dwPlatformId == VER_PLATFORM_WIN32_NT
                  ? static_cast<int>(info.dwMajorVersion)
                  : 0;
  }
  return version;
}

bool SystemFindFirst(const char* mask, const char16_t* wideMask, void** search, FoundFile* found) {
  *search = nullptr;
  HANDLE handle;
  if (wideMask != nullptr) {
    WIN32_FIND_DATAW d;
    handle = FindFirstFileW(W(wideMask), &d);
    if (handle == INVALID_HANDLE_VALUE) return false;
    FillFound(d, found);
  } else {
    WIN32_FIND_DATAA d;
    handle = FindFirstFileA(mask ? mask : "", &d);
    if (handle == INVALID_HANDLE_VALUE) return false;
    FillFound(d, found);
  }
  Win32Search* s = static_cast<Win32Search*>(Allocate(sizeof(Win32Search)));
  if (s == nullptr) {
    FindClose(handle);
    ReportMemoryError();
  }
  s->handle = handle;
  s->wide = wideMask != nullptr;
  *search = s;
  return true;
}

bool SystemFindNext(void* search, FoundFile* found) {
  Win32Search* s = static_cast<Win32Search*>(search);
  if (s->wide) {
    WIN32_FIND_DATAW d;
    if (!FindNextFileW(s->handle, &d)) return false;
    FillFound(d, found);
  } else {
    WIN32_FIND_DATAA d;
    if (!FindNextFileA(s->handle, &d)) return false;
    FillFound(d, found);
  }
  return true;
}

void SystemFindClose(void* search) {
  Win32Search* s = static_cast<Win32Search*>(search);
  FindClose(s->handle);
  Free(s);
}

int MakeFolder(const char* name, const char16_t* wideName, uint32_t attributes) {
  char buffer[1024];
  BOOL ok = UseWideName(wideName) ? CreateDirectoryW(W(wideName), nullptr)
                                  : CreateDirectoryA(NarrowName(name, wideName, buffer), nullptr);
  if (ok) {
    WriteAttributes(name, wideName, attributes);
    return MakeFolderDone;
  }
  DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? MakeFolderNoParent : MakeFolderFailed;
}

bool SystemSetFolderTimes(const char* name, const uint64_t* modification, const uint64_t* creation,
                          const uint64_t* access) {
  HANDLE h = CreateFileA(name ? name : "", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  SystemSetTimes(reinterpret_cast<FileHandle>(h), modification, creation, access);
  CloseHandle(h);
  return true;
}

bool Exists(const char* name, const char16_t* wideName) { return ReadAttributes(name, wideName) != AttributeInvalid; }

uint32_t ReadAttributes(const char* name, const char16_t* wideName) {
  char buffer[1024];
  return UseWideName(wideName) ? GetFileAttributesW(W(wideName))
                               : GetFileAttributesA(NarrowName(name, wideName, buffer));
}

bool WriteAttributes(const char* name, const char16_t* wideName, uint32_t attributes) {
  char buffer[1024];
  return (UseWideName(wideName) ? SetFileAttributesW(W(wideName), attributes)
                                : SetFileAttributesA(NarrowName(name, wideName, buffer), attributes)) != 0;
}

bool RemoveFile(const char* name, const char16_t* wideName) {
  char buffer[1024];
  return (UseWideName(wideName) ? DeleteFileW(W(wideName)) : DeleteFileA(NarrowName(name, wideName, buffer))) != 0;
}

void FullPath(const char* name, char* destination) {
  char buffer[1024];
  char* filePart;
  DWORD n = name ? GetFullPathNameA(name, sizeof buffer, buffer, &filePart) : 0;
  if (n != 0 && n < sizeof buffer) {
    memmove(destination, buffer, n + 1);
  } else if (name != nullptr && name != destination) {
    CopyAtMost(destination, name, 1023);
    destination[1023] = 0;
  }
}
