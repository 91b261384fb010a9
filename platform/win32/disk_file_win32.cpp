// Win32 file handles.
#include <windows.h>

#include "platform/file_backend.h"
#include "platform/file_system.h"
#include "platform/text.h"
#include "platform/win32/file_calls.h"

namespace {

// Opens, creates, reads, writes, seeks and timestamps files through Win32 handles carried as
// FileHandle values. Both opening paths choose by OsMajorVersion: zero leads to the ANSI calls,
// anything else turns the name pair into a UTF-16 path and goes through the FileCalls table.
// SystemOpen and SystemCreate yield the handle that the other functions take, and SystemClose ends
// its life. Reads, writes, seeks and SystemTruncate share the file position kept in the handle, so
// their order matters.
HANDLE H(FileHandle handle) { return reinterpret_cast<HANDLE>(handle); }
FileHandle F(HANDLE handle) { return reinterpret_cast<FileHandle>(handle); }

FILETIME Split(uint64_t v) {
  FILETIME t;
  t.dwLowDateTime = static_cast<DWORD>(v);
  t.dwHighDateTime = static_cast<DWORD>(v >> 32);
  return t;
}

HANDLE CreateByPair(const char* name, const char16_t* wideName, DWORD access, DWORD share, DWORD disposition,
                    DWORD flags) {
  // Security attributes and template are absent on both routes. A path that cannot be built gives
  // the same invalid handle as a failed open, so callers have one value to test.
  if (OsMajorVersion() != 0) {
    char16_t path[kWin32PathUnits];
    if (!Win32SystemPath(name, wideName, path, kWin32PathUnits)) return INVALID_HANDLE_VALUE;
    return reinterpret_cast<HANDLE>(FileCalls().createFile(path, access, share, disposition, flags));
  }
  char buffer[1024];
  // The narrow name wins when it is not empty; the wide one is converted only as a substitute, and
  // a failed conversion ends here instead of opening an empty name.
  if (name == nullptr || name[0] == 0) {
    if (wideName == nullptr || !ToNarrow(wideName, buffer, sizeof buffer)) return INVALID_HANDLE_VALUE;
    name = buffer;
  }
  return CreateFileA(name, access, share, nullptr, disposition, flags, nullptr);
}

}  // namespace

FileHandle SystemOpen(const char* name, const char16_t* wideName, bool forUpdate, bool shareWrite) {
  // Reading is requested even for an update. OPEN_EXISTING means that a missing file is a failure
  // and is not created.
  DWORD access = GENERIC_READ | (forUpdate ? GENERIC_WRITE : 0);
  DWORD share = FILE_SHARE_READ | (shareWrite ? FILE_SHARE_WRITE : 0);
  return F(CreateByPair(name, wideName, access, share, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN));
}

// Creating replaces what stands under the name. A link there (or another reparse point) is
// removed itself and the file made anew, failing if something appeared in between; a plain
// file is replaced by an open that would not follow a link put there since. Opening with
// create-always alone follows a link and writes into its target. Where nothing stands under
// the name, one exclusive create makes the file (a new-only create refuses a link).
FileHandle SystemCreate(const char* name, const char16_t* wideName, bool onlyNew, bool* fresh) {
  const DWORD access = GENERIC_READ | GENERIC_WRITE;
  *fresh = false;
  if (OsMajorVersion() == 0) {
    // CREATE_ALWAYS also succeeds over an existing file and then leaves ERROR_ALREADY_EXISTS as
    // the error value. It has to be read before another system call changes it, since it alone
    // tells a replaced file from a new one.
    HANDLE h = CreateByPair(name, wideName, access, FILE_SHARE_READ, onlyNew ? CREATE_NEW : CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL);
    *fresh = h != INVALID_HANDLE_VALUE && (onlyNew || GetLastError() != ERROR_ALREADY_EXISTS);
    return F(h);
  }
  char16_t path[kWin32PathUnits];
  if (!Win32SystemPath(name, wideName, path, kWin32PathUnits)) return kInvalidFileHandle;
  const Win32FileCalls& calls = FileCalls();
  FileHandle h;
  if (onlyNew) {
    // Fails on anything under the name, a link included, without following it.
    h = calls.createFile(path, access, FILE_SHARE_READ, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
    *fresh = h != kInvalidFileHandle;
    return h;
  }
  uint32_t attributes = calls.getAttributes(path);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    // A link to a folder carries the directory attribute and can only be removed by the folder
    // call; a link to a file needs the file call. Either way the target stays untouched.
    bool removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? calls.removeFolder(path) : calls.deleteFile(path);
    if (!removed) return kInvalidFileHandle;
    // The name is now free, so this sends control into the exclusive create below rather than the
    // replacing one.
    attributes = INVALID_FILE_ATTRIBUTES;
  }
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    h = calls.createFile(path, access, FILE_SHARE_READ, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    *fresh = h != kInvalidFileHandle;
    return h;
  }
  // The replaced file is not new, so fresh keeps the false set at the start.
  return calls.createFile(path, access, FILE_SHARE_READ, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
}

bool SystemClose(FileHandle handle) { return CloseHandle(H(handle)) != 0; }

int32_t SystemRead(FileHandle handle, void* buffer, int32_t count) {
  DWORD n = 0;
  // A negative count is refused before the cast, which would turn -1 into 4294967295 bytes. The
  // result is -1 for failure and 0 at the end of the file, so callers must tell the two apart.
  if (count < 0 || !ReadFile(H(handle), buffer, static_cast<DWORD>(count), &n, nullptr)) return -1;
  return static_cast<int32_t>(n);
}

bool SystemWrite(FileHandle handle, const void* data, uint32_t size, uint32_t* written) {
  DWORD n = 0;
  // The count is handed back even when the write fails.
  BOOL ok = WriteFile(H(handle), data, size, &n, nullptr);
  *written = n;
  return ok != 0;
}

bool SystemSeek(FileHandle handle, int64_t offset, SeekOrigin origin) {
  DWORD method = origin == SeekStart ? FILE_BEGIN : (origin == SeekCurrent ? FILE_CURRENT : FILE_END);
  // The offset is passed as two halves: 0x140000000 becomes high 1 and low 0x40000000, and -1
  // becomes high -1 with all low bits set.
  LONG high = static_cast<LONG>(offset >> 32);
  // INVALID_SET_FILE_POINTER is 0xFFFFFFFF, which is also a valid low half of a position. Only the
  // error value separates the two, so it is cleared first; a stale error would make a good seek
  // look failed.
  SetLastError(NO_ERROR);
  DWORD low = SetFilePointer(H(handle), static_cast<LONG>(offset & 0xFFFFFFFF), &high, method);
  return !(low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR);
}

int64_t SystemPosition(FileHandle handle) {
  LONG high = 0;
  SetLastError(NO_ERROR);
  DWORD low = SetFilePointer(H(handle), 0, &high, FILE_CURRENT);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) return -1;
  // The low half is unsigned and joins without sign extension: high 1 and low 0x10 give
  // 0x100000010.
  return (static_cast<int64_t>(high) << 32) | low;
}

// The file ends at the current position, so seek to the wanted size first.
bool SystemTruncate(FileHandle handle) { return SetEndOfFile(H(handle)) != 0; }

void SystemSetTimes(FileHandle handle, const uint64_t* modification, const uint64_t* creation,
                    const uint64_t* access) {
  FILETIME m, c, a;
  if (modification) m = Split(*modification);
  if (creation) c = Split(*creation);
  if (access) a = Split(*access);
  // The system takes creation, access, modification, an order unlike this function's own. A null
  // pointer leaves that time as it is, and the matching local stays unfilled and unread.
  SetFileTime(H(handle), creation ? &c : nullptr, access ? &a : nullptr, modification ? &m : nullptr);
}

bool SystemIsDeviceOrPipe(FileHandle handle) {
  DWORD type = GetFileType(H(handle));
  return type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE;
}
