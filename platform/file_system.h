// File-system operations that do not go through an open DiskFile: directory scans, folders,
// attributes, existence, deletion, folder times and absolute paths. Names come in pairs: a
// narrow name (ANSI code page) and a wide name (UTF-16), either may be null; the wide one is
// used when it is not empty and OsMajorVersion() is not 0.
#pragma once

#include <cstdint>

#include "platform/time_record.h"

// System attribute bits as stored in archives.
constexpr uint32_t AttributeReadOnly = 0x1;
constexpr uint32_t AttributeHidden = 0x2;
constexpr uint32_t AttributeSystem = 0x4;
constexpr uint32_t AttributeFolder = 0x10;
constexpr uint32_t AttributeArchive = 0x20;
constexpr uint32_t AttributeInvalid = 0xFFFFFFFF;

// Major version of an NT-family system, 0 on the family without UTF-16 file calls. Asked
// once and kept. Non-zero on POSIX.
int OsMajorVersion();
// Whether a name pair takes the wide path.
bool UseWideName(const char16_t* wideName);

struct DirEntry {
  char name[1024];          // folder part of the mask + found name
  char16_t wideName[1024];  // the same; emptied when every unit lies in 0x20..0x7F
  uint64_t size;
  uint32_t attributes;
  uint32_t dosTime;         // modification time in DOS form
  bool isFolder;
  TimeRecord modificationTime;
  TimeRecord creationTime;
  TimeRecord accessTime;
  char shortName[1024];     // 8.3 alternative, empty when none
  uint64_t systemTimes[3];  // creation, last access, last write: UTC file times as reported

  DirEntry();
};

class DirScanner {
 public:
  DirScanner();
  ~DirScanner();
  DirScanner(const DirScanner&) = delete;
  DirScanner& operator=(const DirScanner&) = delete;

  // Stores the mask; the wide mask is the given one or, when none, the narrow one converted.
  // A search still open from an earlier pattern is closed.
  void SetPattern(const char* mask, const char16_t* wideMask = nullptr);
  // Never delivers "." or "..".
  bool NextEntry(DirEntry* entry);

 private:
  char mask_[1024];
  char16_t wideMask_[1024];
  bool firstCall_;
  void* search_;
};

// False for names with wildcards (not asked of the system). The entry's name then carries
// the spelling stored by the file system.
bool LookUp(const char* name, const char16_t* wideName, DirEntry* entry);

enum MakeFolderResult : int { MakeFolderDone = 0, MakeFolderFailed = 1, MakeFolderNoParent = 2 };
// 0 created (attributes set), 2 a parent folder is missing, 1 any other failure.
int MakeFolder(const char* name, const char16_t* wideName, uint32_t attributes);
// Creates every folder before each "\" of the path, and the whole path unless it ends with a
// file name or a separator. Failures are ignored.
void MakeFolderChain(const char* path, const char16_t* widePath, bool endsWithFileName);
// Unset or null times are left unchanged; does nothing when OsMajorVersion() is 0.
void SetFolderTimes(const char* name, const TimeRecord* modification, const TimeRecord* creation,
                    const TimeRecord* access);
bool Exists(const char* name, const char16_t* wideName);
inline bool IsFolderAttr(uint32_t attributes) {
  return attributes != AttributeInvalid && (attributes & AttributeFolder) != 0;
}
uint32_t ReadAttributes(const char* name, const char16_t* wideName);  // AttributeInvalid: none
bool WriteAttributes(const char* name, const char16_t* wideName, uint32_t attributes);
inline bool ClearAttributes(const char* name, const char16_t* wideName) {
  return WriteAttributes(name, wideName, 0);
}
bool RemoveFile(const char* name, const char16_t* wideName);
// When the name itself is a link (or another reparse point), removes the link and never what
// it points to; false when there is none or it could not be removed.
bool RemoveLink(const char* name, const char16_t* wideName);
// Absolute form of name into destination (1024 bytes); the name itself when the system fails.
void FullPath(const char* name, char* destination);
// Makes the folder the current one; false when it cannot be.
bool SetCurrentFolder(const char* name);
