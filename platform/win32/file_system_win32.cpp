// Win32 file-system services, with the UTF-16 calls on NT-family systems and the ANSI calls on
// the older family.
#include <windows.h>

#include <string.h>

#include "platform/file_backend.h"
#include "platform/file_system.h"
#include "platform/heap.h"
#include "platform/text.h"
#include "platform/win32/file_calls.h"

namespace {

// Finds files, makes folders, reads and writes attributes, removes names and converts file times.
// OsMajorVersion decides for most name-based functions whether they use ANSI calls or a UTF-16
// path with the FileCalls table; a search is instead wide or narrow by the mask it is given. A
// search lives in a heap record from SystemFindFirst through SystemFindNext until SystemFindClose.
// Attribute changes look at the name first, so that a link is not followed to its target.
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
  // The buffer must hold 1024 bytes. The result may point either at the caller's name or into that
  // buffer, so it lasts no longer than both. A pair that gives no narrow name yields an empty
  // string.
  if (name != nullptr && name[0] != 0) return name;
  if (wideName == nullptr || !ToNarrow(wideName, buffer, 1024)) buffer[0] = 0;
  return buffer;
}

void FillFound(const WIN32_FIND_DATAW& d, FoundFile* found) {
  // A wide search leaves the narrow name empty, and the ANSI version below leaves the wide name
  // empty, so the filled one shows which kind of search found the entry.
  found->name[0] = 0;
  WideCopyAtMost(found->wideName, reinterpret_cast<const char16_t*>(d.cFileName), MAX_PATH);
  found->wideName[MAX_PATH] = 0;
  if (!ToNarrow(reinterpret_cast<const char16_t*>(d.cAlternateFileName), found->shortName, 1024))
    found->shortName[0] = 0;
  found->size = (static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
  found->attributes = d.dwFileAttributes;
  // The times are stored in the order creation, last access, last write, the same in both
  // versions.
  found->systemTimes[0] = Join(d.ftCreationTime);
  found->systemTimes[1] = Join(d.ftLastAccessTime);
  found->systemTimes[2] = Join(d.ftLastWriteTime);
}

void FillFound(const WIN32_FIND_DATAA& d, FoundFile* found) {
  CopyAtMost(found->name, d.cFileName, MAX_PATH);
  found->name[MAX_PATH] = 0;
  found->wideName[0] = 0;
  // The system's alternate name field has 14 characters, and the terminator goes behind them, so
  // shortName needs room for at least 15.
  CopyAtMost(found->shortName, d.cAlternateFileName, 14);
  found->shortName[14] = 0;
  found->size = (static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
  found->attributes = d.dwFileAttributes;
  found->systemTimes[0] = Join(d.ftCreationTime);
  found->systemTimes[1] = Join(d.ftLastAccessTime);
  found->systemTimes[2] = Join(d.ftLastWriteTime);
}

// The handle does not tell which family of calls opened it, so the flag is kept with it: the next
// step must use the matching call and data structure.
struct Win32Search {
  HANDLE handle;
  bool wide;
};

}  // namespace

uint64_t UtcToLocalFileTime(uint64_t utc) {
  FILETIME in = Split(utc), out;
  // The system applies the offset in force now, not the one of the date converted, so a winter
  // time converted in summer gets the summer offset. If the conversion fails the value comes back
  // unchanged.
  return FileTimeToLocalFileTime(&in, &out) ? Join(out) : utc;
}

uint64_t LocalToUtcFileTime(uint64_t local) {
  FILETIME in = Split(local), out;
  return LocalFileTimeToFileTime(&in, &out) ? Join(out) : local;
}

int OsMajorVersion() {
  // -1 means not asked yet; later calls return the stored answer. A failed query and a system
  // outside the NT family both store 0, which callers take as the sign to use ANSI calls.
  static int version = -1;
  if (version < 0) {
    OSVERSIONINFOA info;
    memset(&info, 0, sizeof info);
    // The system rejects the structure unless its size is set before the call.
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
    char16_t path[kWin32PathUnits];
    // No narrow name is offered as a substitute, so an empty wide mask fails here.
    if (!Win32SystemPath(nullptr, wideMask, path, kWin32PathUnits)) return false;
    handle = FindFirstFileW(W(path), &d);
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
    // The search handle is closed before the error is reported, as no record exists that could
    // close it later.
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
    // False stands for both the end of the matches and an error.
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
  // A search handle must be closed by FindClose, not CloseHandle. The record is freed afterwards,
  // so the pointer must not be used again.
  FindClose(s->handle);
  Free(s);
}

// On the NT family every name goes through the table of file calls in its UTF-16 system form
// (long names included); the older family has only the ANSI calls, and no links.
int MakeFolder(const char* name, const char16_t* wideName, uint32_t attributes) {
  int result;
  if (OsMajorVersion() != 0) {
    char16_t path[kWin32PathUnits];
    result = Win32SystemPath(name, wideName, path, kWin32PathUnits) ? FileCalls().createFolder(path)
                                                                    : MakeFolderFailed;
  } else {
    char buffer[1024];
    if (CreateDirectoryA(NarrowName(name, wideName, buffer), nullptr)) {
      result = MakeFolderDone;
    } else {
      DWORD error = GetLastError();
      result = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? MakeFolderNoParent : MakeFolderFailed;
    }
  }
  // Attributes are set only on a folder made by this call; one that already stood there keeps its
  // own. Whether setting them worked does not change the result.
  if (result == MakeFolderDone) WriteAttributes(name, wideName, attributes);
  return result;
}

bool SystemSetFolderTimes(const char* name, const uint64_t* modification, const uint64_t* creation,
                          const uint64_t* access) {
  char16_t path[kWin32PathUnits];
  if (!Win32SystemPath(name, nullptr, path, kWin32PathUnits)) return false;
  // A link named like the folder keeps its target's times: it is neither followed nor changed.
  uint32_t attributes = FileCalls().getAttributes(path);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  // The system opens a folder only with backup semantics. The reparse flag opens a link itself
  // should one have taken the folder's place since the check above.
  HANDLE h = reinterpret_cast<HANDLE>(FileCalls().createFile(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                             OPEN_EXISTING,
                                                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
  if (h == INVALID_HANDLE_VALUE) return false;
  SystemSetTimes(reinterpret_cast<FileHandle>(h), modification, creation, access);
  CloseHandle(h);
  return true;
}

// A name that cannot be turned into a path also counts as not existing. On the NT family a link
// whose target is gone does exist, since the attributes are those of the link itself.
bool Exists(const char* name, const char16_t* wideName) { return ReadAttributes(name, wideName) != AttributeInvalid; }

uint32_t ReadAttributes(const char* name, const char16_t* wideName) {
  char buffer[1024];
  if (OsMajorVersion() == 0) return GetFileAttributesA(NarrowName(name, wideName, buffer));
  char16_t path[kWin32PathUnits];
  return Win32SystemPath(name, wideName, path, kWin32PathUnits) ? FileCalls().getAttributes(path) : AttributeInvalid;
}

bool WriteAttributes(const char* name, const char16_t* wideName, uint32_t attributes) {
  char buffer[1024];
  if (OsMajorVersion() == 0) return SetFileAttributesA(NarrowName(name, wideName, buffer), attributes) != 0;
  char16_t path[kWin32PathUnits];
  if (!Win32SystemPath(name, wideName, path, kWin32PathUnits)) return false;
  // Never through a link: its target may lie anywhere outside the folder being filled.
  uint32_t present = FileCalls().getAttributes(path);
  // A missing name passes this test and is left for the call below to fail on.
  if (present != INVALID_FILE_ATTRIBUTES && (present & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  return FileCalls().setAttributes(path, attributes);
}

bool SystemSetNewFileAttributes(const char* name, const char16_t* wideName, uint32_t attributes) {
  return WriteAttributes(name, wideName, attributes);
}

bool RemoveLink(const char* name, const char16_t* wideName) {
  if (OsMajorVersion() == 0) return false;
  char16_t path[kWin32PathUnits];
  if (!Win32SystemPath(name, wideName, path, kWin32PathUnits)) return false;
  const Win32FileCalls& calls = FileCalls();
  uint32_t attributes = calls.getAttributes(path);
  // Plain files and folders are left alone and give false, as does a missing name, so true means
  // that a link was there and is gone.
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? calls.removeFolder(path) : calls.deleteFile(path);
}

bool RemoveFile(const char* name, const char16_t* wideName) {
  char buffer[1024];
  if (OsMajorVersion() == 0) return DeleteFileA(NarrowName(name, wideName, buffer)) != 0;
  char16_t path[kWin32PathUnits];
  // If a link stands under the name, the link is deleted and not its target.
  return Win32SystemPath(name, wideName, path, kWin32PathUnits) && FileCalls().deleteFile(path);
}

bool SetCurrentFolder(const char* name) { return name != nullptr && SetCurrentDirectoryA(name) != 0; }

void FullPath(const char* name, char* destination) {
  char buffer[1024];
  char* filePart;
  // When the result fits, n is its length without the terminator; otherwise it is the size needed,
  // so n below the buffer size proves that the buffer was filled.
  DWORD n = name ? GetFullPathNameA(name, sizeof buffer, buffer, &filePart) : 0;
  if (n != 0 && n < sizeof buffer) {
    // The path is built in a local buffer, which lets name and destination be the same memory. The
    // destination needs room for 1024 bytes.
    memmove(destination, buffer, n + 1);
  } else if (name != nullptr && name != destination) {
    // Without a full path the name itself is handed over, cut to 1023 characters. A null name
    // leaves the destination as it was.
    CopyAtMost(destination, name, 1023);
    destination[1023] = 0;
  }
}
