// System primitives behind DiskFile and the file-system operations; one implementation per
// backend. Names arrive as pairs and the backend applies the name-pair rule.
#pragma once

#include <cstdint>

#include "platform/disk_file.h"
#include "platform/file_system.h"

FileHandle SystemOpen(const char* name, const char16_t* wideName, bool forUpdate, bool shareWrite);
// fresh: no file stood under the name (the new one is a plain empty file); onlyNew fails
// where one stands.
FileHandle SystemCreate(const char* name, const char16_t* wideName, bool onlyNew, bool* fresh);
bool SystemClose(FileHandle handle);
int32_t SystemRead(FileHandle handle, void* buffer, int32_t count);  // -1 on failure
bool SystemWrite(FileHandle handle, const void* data, uint32_t size, uint32_t* written);
bool SystemSeek(FileHandle handle, int64_t offset, SeekOrigin origin);
int64_t SystemPosition(FileHandle handle);  // -1 on failure
bool SystemTruncate(FileHandle handle);
// Null times stay unchanged.
void SystemSetTimes(FileHandle handle, const uint64_t* modification, const uint64_t* creation,
                    const uint64_t* access);
bool SystemIsDeviceOrPipe(FileHandle handle);
// WriteAttributes for a file that was created where nothing stood, after it was closed.
bool SystemSetNewFileAttributes(const char* name, const char16_t* wideName, uint32_t attributes);

// One match of a directory search: the found name (wide on the wide path, narrow otherwise).
struct FoundFile {
  char name[1024];
  char16_t wideName[1024];
  char shortName[1024];
  uint64_t size;
  uint32_t attributes;
  uint64_t systemTimes[3];  // creation, last access, last write
};
// wideMask null: the narrow path. *search receives the search to continue with.
bool SystemFindFirst(const char* mask, const char16_t* wideMask, void** search, FoundFile* found);
bool SystemFindNext(void* search, FoundFile* found);
void SystemFindClose(void* search);
// Opens the folder by its narrow name and sets its times; false when it cannot be opened.
bool SystemSetFolderTimes(const char* name, const uint64_t* modification, const uint64_t* creation,
                          const uint64_t* access);
