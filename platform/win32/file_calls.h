// The Win32 calls by which the backend looks at a name, replaces what stands under it and
// creates files and folders, behind one table: tests replace it to see the calls, since Wine
// cannot show links (it presents a Unix link as the file it points to). Paths are the UTF-16
// forms handed to the system, long ones in the "\\?\" form. No system header is needed here.
#pragma once

#include <cstddef>
#include <cstdint>

// The values of the system's own constants.
constexpr uint32_t kWin32ReparsePointAttribute = 0x400;
constexpr uint32_t kWin32CreateNew = 1;
constexpr uint32_t kWin32CreateAlways = 2;
constexpr uint32_t kWin32OpenExisting = 3;
constexpr uint32_t kWin32OpenReparsePoint = 0x00200000;  // open a link itself, not its target
constexpr uint32_t kWin32BackupSemantics = 0x02000000;

struct Win32FileCalls {
  // Attributes of the name itself (a link is not followed); 0xFFFFFFFF when nothing is there.
  uint32_t (*getAttributes)(const char16_t* path);
  bool (*setAttributes)(const char16_t* path, uint32_t attributes);
  // A file, or a link to a file, is removed; a link is never followed.
  bool (*deleteFile)(const char16_t* path);
  // An empty folder, or a link to a folder, is removed; a link is never followed.
  bool (*removeFolder)(const char16_t* path);
  // A MakeFolderResult: created, a parent is missing, or another failure.
  int (*createFolder)(const char16_t* path);
  // A handle (-1 on failure), without security attributes or template.
  intptr_t (*createFile)(const char16_t* path, uint32_t access, uint32_t share, uint32_t disposition,
                         uint32_t flags);
};

// The calls in force: the system's own unless a test has set others.
const Win32FileCalls& FileCalls();
const Win32FileCalls& SystemFileCalls();
// Null restores the system's own.
void SetFileCallsForTests(const Win32FileCalls* calls);

// Room for the system form of any name pair: a name of up to 1023 units below a folder path.
constexpr size_t kWin32PathUnits = 2048 + 8;
// The UTF-16 path of a name pair for the calls above: the wide name, or the narrow one
// converted from the ANSI code page. When its absolute form has kWin32LongPath units or more
// (where folder calls of the plain form fail) it becomes the absolute "\\?\" form, which
// reaches past the old limit of 260 on every supported system; the names it is made from are
// checked before they get here. False when it does not fit.
constexpr size_t kWin32LongPath = 240;
bool Win32SystemPath(const char* name, const char16_t* wideName, char16_t* path, size_t size);
