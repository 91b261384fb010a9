// Deleting a folder tree without ever leaving it: an entry with the reparse-point attribute
// (a junction, a symbolic link, a mount point) is unlinked itself and never listed, so a link
// planted inside the tree cannot lead the delete into another folder.
#include "sfx/win32/win32_shell.h"

#include <cstring>

namespace {

constexpr size_t kPathSize = 1024;

HANDLE SystemFindFirst(const char* mask, WIN32_FIND_DATAA* data) { return FindFirstFileA(mask, data); }
BOOL SystemFindNext(HANDLE find, WIN32_FIND_DATAA* data) { return FindNextFileA(find, data); }
BOOL SystemFindClose(HANDLE find) { return FindClose(find); }
DWORD SystemGetAttributes(const char* path) { return GetFileAttributesA(path); }
BOOL SystemSetAttributes(const char* path, DWORD attributes) { return SetFileAttributesA(path, attributes); }
BOOL SystemRemoveFolder(const char* path) { return RemoveDirectoryA(path); }
BOOL SystemDeleteFile(const char* path) { return DeleteFileA(path); }

const TreeOps kSystemOps = {SystemFindFirst,     SystemFindNext,     SystemFindClose,  SystemGetAttributes,
                            SystemSetAttributes, SystemRemoveFolder, SystemDeleteFile};

bool Join(char* out, const char* folder, const char* name) {
  size_t a = std::strlen(folder), b = std::strlen(name);
  bool slash = a > 0 && folder[a - 1] != '\\' && folder[a - 1] != '/';
  if (a + slash + b + 1 > kPathSize) return false;
  std::memcpy(out, folder, a);
  if (slash) out[a++] = '\\';
  std::memcpy(out + a, name, b + 1);
  return true;
}

// One entry that is not a link: plain attributes first so that read-only items go too.
bool RemoveEntry(const char* path, DWORD attributes, const TreeOps& ops, int depth);

bool RemoveContents(const char* folder, const TreeOps& ops, int depth) {
  char mask[kPathSize];
  if (!Join(mask, folder, "*")) return false;
  WIN32_FIND_DATAA data;
  HANDLE find = ops.findFirst(mask, &data);
  if (find == INVALID_HANDLE_VALUE) return true;
  bool ok = true;
  do {
    const char* name = data.cFileName;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    char path[kPathSize];
    if (!Join(path, folder, name) || !RemoveEntry(path, data.dwFileAttributes, ops, depth + 1)) ok = false;
  } while (ops.findNext(find, &data));
  ops.findClose(find);
  return ok;
}

bool RemoveEntry(const char* path, DWORD attributes, const TreeOps& ops, int depth) {
  if (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM))
    ops.setAttributes(path, attributes & ~(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return folder ? ops.removeFolder(path) != 0 : ops.deleteFile(path) != 0;
  if (!folder) return ops.deleteFile(path) != 0;
  // Deeper than any path of 1023 characters can reach: something is wrong with the listing.
  if (depth > 512) return false;
  bool ok = RemoveContents(path, ops, depth);
  return ops.removeFolder(path) != 0 && ok;
}

}  // namespace

const TreeOps& SystemTreeOps() { return kSystemOps; }

bool DeleteTreeNoFollow(const char* folder, const TreeOps& ops) {
  if (folder == nullptr || folder[0] == 0) return false;
  DWORD attributes = ops.getAttributes(folder);
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  return RemoveEntry(folder, attributes, ops, 0);
}
