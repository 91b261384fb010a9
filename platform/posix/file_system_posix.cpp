// POSIX file-system services. Names reach the system as UTF-8 with "\" turned into "/", since
// archived names carry backslashes. Attributes are derived from the mode: folder 0x10,
// read-only 0x1 when no write permission bit is set, 0x20 for other files. There are no short
// names and no creation times; the creation time reported is the modification time.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "platform/file_backend.h"
#include "platform/file_system.h"
#include "platform/heap.h"
#include "platform/paths.h"
#include "platform/posix/posix_names.h"
#include "platform/text.h"

namespace {

// Provides file searches, attributes, folders, deletion, full paths and time conversion over POSIX
// calls. Most functions that take a name first pass it through SystemPath into a local buffer and
// then act on that path. A wildcard search lives in a heap record: SystemFindFirst creates it,
// SystemFindNext advances it through NextMatch, and SystemFindClose must release it. File times
// are counts of 100-nanosecond ticks since 1601, hence ten million to the second.
constexpr int64_t kTicksPerSecond = 10000000;
// 369 years with 89 leap days are 134774 days; times 86400 seconds that gives this offset between
// the two epochs.
constexpr int64_t kSeconds1601To1970 = 11644473600LL;

// Any one write bit, whoever it belongs to, is enough to keep read-only off: a file with mode 0444
// gives 0x21, one with 0644 gives 0x20, and a folder with 0555 gives 0x11.
uint32_t AttributesOf(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) {
    return AttributeFolder | ((st.st_mode & 0222) == 0 ? AttributeReadOnly : 0);
  }
  return AttributeArchive | ((st.st_mode & 0222) == 0 ? AttributeReadOnly : 0);
}

// A link is normally described by its target. If that cannot be reached, lstat describes the link
// itself, so a dangling link is still found.
bool StatName(const char* path, struct stat* st) {
  return stat(path, st) == 0 || lstat(path, st) == 0;
}

// '*' any run, '?' one UTF-8 character; compared byte for byte otherwise.
bool MatchMask(const char* mask, const char* name) {
  // Remembers the latest star and where its run began to be tried. On a mismatch that star takes
  // one more byte and matching resumes behind it: '*.txt' on 'a.b.txt' fails at 'b' after the
  // first dot, then succeeds from the second. Earlier stars never need another try.
  const char* starMask = nullptr;
  const char* starName = nullptr;
  while (*name) {
    if (*mask == '*') {
      starMask = ++mask;
      starName = name;
      continue;
    }
    if (*mask == '?' || *mask == *name) {
      // One question mark takes the lead byte and all continuation bytes (binary 10xxxxxx), so a
      // two-byte letter counts as one character.
      if (*mask == '?') {
        name++;
        while ((static_cast<uint8_t>(*name) & 0xC0) == 0x80) name++;
      } else {
        name++;
      }
      mask++;
      continue;
    }
    // Also reached when the mask is used up but the name is not; without a star nothing can absorb
    // the rest.
    if (starMask == nullptr) return false;
    mask = starMask;
    name = ++starName;
  }
  while (*mask == '*') mask++;
  return *mask == 0;
}

// Comes from Allocate without a constructor, so SystemFindFirst has to fill every field before
// NextMatch reads the record.
struct PosixSearch {
  DIR* dir;
  char folder[PATH_MAX];  // with a trailing "/" when not empty
  char pattern[1024];
  bool wide;
};

void FillFound(const char* name, const struct stat& st, bool wide, FoundFile* found) {
  found->name[0] = 0;
  found->wideName[0] = 0;
  if (wide) {
    // Only the requested form of the name is filled. When the conversion fails both names are
    // empty, but the other fields are still set.
    if (!ToWide(name, found->wideName, 1024)) found->wideName[0] = 0;
  } else {
    CopyAtMost(found->name, name, 1023);
    found->name[1023] = 0;
  }
  found->shortName[0] = 0;
  found->size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  found->attributes = AttributesOf(st);
  found->systemTimes[0] = FileTimeFromTimespec(st.st_mtim);
  found->systemTimes[1] = FileTimeFromTimespec(st.st_atim);
  found->systemTimes[2] = FileTimeFromTimespec(st.st_mtim);
}

// Returns the next entry that matches the pattern and can be examined, or false at the end. The
// entries '.' and '..' are not filtered out here, so a '*' pattern can return them.
bool NextMatch(PosixSearch* search, FoundFile* found) {
  for (;;) {
    struct dirent* d = readdir(search->dir);
    if (d == nullptr) return false;
    if (!MatchMask(search->pattern, d->d_name)) continue;
    char path[PATH_MAX + 256];
    size_t folderLength = strlen(search->folder);
    size_t nameLength = strlen(d->d_name);
    // An entry whose joined path does not fit is passed over and the search goes on.
    if (folderLength + nameLength + 1 > sizeof path) continue;
    memcpy(path, search->folder, folderLength);
    memcpy(path + folderLength, d->d_name, nameLength + 1);
    struct stat st;
    // An entry can vanish between readdir and stat; that must not end the search.
    if (!StatName(path, &st)) continue;
    FillFound(d->d_name, st, search->wide, found);
    return true;
  }
}

bool HasMaskChars(const char* s) { return strchr(s, '*') != nullptr || strchr(s, '?') != nullptr; }

}  // namespace

uint64_t FileTimeFromTimespec(const struct timespec& t) {
  // The start of 1970 becomes 116444736000000000. Nanoseconds below a full tick are dropped, and
  // times before 1601 are raised to 0 because the result is unsigned.
  int64_t ticks = (static_cast<int64_t>(t.tv_sec) + kSeconds1601To1970) * kTicksPerSecond + t.tv_nsec / 100;
  return ticks < 0 ? 0 : static_cast<uint64_t>(ticks);
}

struct timespec TimespecFromFileTime(uint64_t fileTime) {
  struct timespec t;
  // The subtraction is done signed so that times before 1970 come out negative: a file time of 0
  // gives -11644473600 seconds.
  t.tv_sec = static_cast<time_t>(static_cast<int64_t>(fileTime / kTicksPerSecond) - kSeconds1601To1970);
  t.tv_nsec = static_cast<long>(fileTime % kTicksPerSecond) * 100;
  return t;
}

// Builds the system path from whichever name applies: the wide one if UseWideName says so, else
// the narrow one, else the wide one again when the narrow is null or empty. An empty result counts
// as failure. After false the contents of path must not be used.
bool SystemPath(const char* name, const char16_t* wideName, char* path, size_t size) {
  if (UseWideName(wideName)) {
    if (!ToNarrow(wideName, path, static_cast<int>(size))) return false;
  } else {
    if (name == nullptr || name[0] == 0) {
      if (wideName == nullptr || !ToNarrow(wideName, path, static_cast<int>(size))) return false;
    } else {
      size_t n = strlen(name);
      if (n + 1 > size) return false;
      memcpy(path, name, n + 1);
    }
  }
  for (char* p = path; *p; p++)
    if (*p == '\\') *p = '/';
  return path[0] != 0;
}

uint64_t UtcToLocalFileTime(uint64_t utc) {
  time_t seconds = static_cast<time_t>(static_cast<int64_t>(utc / kTicksPerSecond) - kSeconds1601To1970);
  struct tm tm;
  if (localtime_r(&seconds, &tm) == nullptr) return utc;
  // tm_gmtoff is the offset in force at that moment, daylight saving included; at 3600 seconds it
  // adds 36000000000 ticks.
  int64_t local = static_cast<int64_t>(utc) + static_cast<int64_t>(tm.tm_gmtoff) * kTicksPerSecond;
  return local < 0 ? 0 : static_cast<uint64_t>(local);
}

uint64_t LocalToUtcFileTime(uint64_t local) {
  int64_t localSeconds = static_cast<int64_t>(local / kTicksPerSecond) - kSeconds1601To1970;
  int64_t fraction = static_cast<int64_t>(local % kTicksPerSecond);
  // mktime reads the zone anew on every call (a stat of its file per extracted file); the
  // offset of the previous conversion usually holds, and one localtime_r, which reads the zone
  // once, proves it: the guess is taken only when it breaks down to this very local time.
  static bool offsetKnown = false;
  static int64_t lastOffset = 0;
  if (offsetKnown) {
    time_t guess = static_cast<time_t>(localSeconds - lastOffset);
    struct tm tm;
    if (localtime_r(&guess, &tm) != nullptr && tm.tm_gmtoff == lastOffset) {
      int64_t utc = (static_cast<int64_t>(guess) + kSeconds1601To1970) * kTicksPerSecond + fraction;
      return utc < 0 ? 0 : static_cast<uint64_t>(utc);
    }
  }
  // Break the local count down as if it were UTC, then let mktime apply the zone's rules.
  time_t asUtc = static_cast<time_t>(localSeconds);
  struct tm tm;
  if (gmtime_r(&asUtc, &tm) == nullptr) return local;
  tm.tm_isdst = -1;
  time_t seconds = mktime(&tm);
  if (seconds == static_cast<time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31)) {
    return local;
  }
  // A local time that the clock skipped is moved by mktime; its offset is the one it landed on.
  offsetKnown = true;
  lastOffset = static_cast<int64_t>(tm.tm_gmtoff);
  int64_t utc = (static_cast<int64_t>(seconds) + kSeconds1601To1970) * kTicksPerSecond + fraction;
  return utc < 0 ? 0 : static_cast<uint64_t>(utc);
}

int OsMajorVersion() { return 6; }

bool SystemFindFirst(const char* mask, const char16_t* wideMask, void** search, FoundFile* found) {
  *search = nullptr;
  char path[PATH_MAX];
  if (wideMask != nullptr) {
    if (!ToNarrow(wideMask, path, sizeof path)) return false;
  } else {
    if (mask == nullptr || strlen(mask) + 1 > sizeof path) return false;
    memcpy(path, mask, strlen(mask) + 1);
  }
  for (char* p = path; *p; p++)
    if (*p == '\\') *p = '/';
  char* part = NameStart(path);
  if (*part == 0) return false;
  // A plain name is looked up directly and search stays null. SystemFindNext and SystemFindClose
  // dereference their argument, so neither may be called after such a result.
  if (!HasMaskChars(part)) {
    struct stat st;
    if (!StatName(path, &st)) return false;
    FillFound(part, st, wideMask != nullptr, found);
    return true;
  }
  PosixSearch* s = static_cast<PosixSearch*>(Allocate(sizeof(PosixSearch)));
  if (s == nullptr) ReportMemoryError();
  size_t folderLength = static_cast<size_t>(part - path);
  memcpy(s->folder, path, folderLength);
  s->folder[folderLength] = 0;
  // Under this matcher '*.*' would demand a dot and miss names such as 'README', so it is turned
  // into '*', which takes every name.
  CopyAtMost(s->pattern, strcmp(part, "*.*") == 0 ? "*" : part, sizeof s->pattern - 1);
  s->pattern[sizeof s->pattern - 1] = 0;
  s->wide = wideMask != nullptr;
  s->dir = opendir(folderLength == 0 ? "." : s->folder);
  if (s->dir == nullptr) {
    Free(s);
    return false;
  }
  // The first match is fetched at once, so a mask that finds nothing fails here; the caller gets
  // no search to close, and everything is released on the spot.
  if (!NextMatch(s, found)) {
    closedir(s->dir);
    Free(s);
    return false;
  }
  *search = s;
  return true;
}

bool SystemFindNext(void* search, FoundFile* found) {
  return NextMatch(static_cast<PosixSearch*>(search), found);
}

void SystemFindClose(void* search) {
  PosixSearch* s = static_cast<PosixSearch*>(search);
  closedir(s->dir);
  Free(s);
}

int MakeFolder(const char* name, const char16_t* wideName, uint32_t attributes) {
  char path[PATH_MAX];
  if (!SystemPath(name, wideName, path, sizeof path)) return MakeFolderFailed;
  // A missing parent gets its own result, so a caller can tell it from other failures, including a
  // name that already exists.
  if (mkdir(path, 0777) != 0) return errno == ENOENT ? MakeFolderNoParent : MakeFolderFailed;
  // The outcome is not passed on: the folder counts as made even if its attributes could not be
  // set.
  WriteAttributes(name, wideName, attributes);
  return MakeFolderDone;
}

bool SystemSetFolderTimes(const char* name, const uint64_t* modification, const uint64_t* creation,
                          const uint64_t* access) {
  char path[PATH_MAX];
  if (!SystemPath(name, nullptr, path, sizeof path)) return false;
  // Not through a symbolic link: the times go on the folder of that name only.
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // Works on the descriptor and returns nothing, so the true below says only that the folder could
  // be opened.
  SystemSetTimes(fd, modification, creation, access);
  close(fd);
  return true;
}

// A name that stat finds is also found by lstat (which sees a link itself): one call.
bool Exists(const char* name, const char16_t* wideName) {
  char path[PATH_MAX];
  struct stat st;
  return SystemPath(name, wideName, path, sizeof path) && lstat(path, &st) == 0;
}

uint32_t ReadAttributes(const char* name, const char16_t* wideName) {
  char path[PATH_MAX];
  struct stat st;
  if (!SystemPath(name, wideName, path, sizeof path) || !StatName(path, &st)) return AttributeInvalid;
  return AttributesOf(st);
}

bool WriteAttributes(const char* name, const char16_t* wideName, uint32_t attributes) {
  char path[PATH_MAX];
  struct stat st;
  // The name itself is looked at: a mode is never changed through a symbolic link, which
  // may point anywhere outside the folder being filled.
  if (!SystemPath(name, wideName, path, sizeof path) || lstat(path, &st) != 0 || S_ISLNK(st.st_mode)) return false;
  mode_t mode = st.st_mode & 07777;
  if (attributes & AttributeReadOnly) {
    // Takes write permission from owner, group and others alike: 0644 becomes 0444.
    mode &= static_cast<mode_t>(~0222);
  } else if ((mode & 0222) == 0) {
    // Write permission comes back for those who may read, within the umask.
    mode_t mask = umask(0);
    // The umask can only be read by setting it, so this second call puts the old value back.
    umask(mask);
    // Each read bit shifted right by one is the matching write bit: 0444 gives 0222, a umask of
    // 022 leaves 0200, and the mode becomes 0644. If nothing is left, the owner gets write
    // permission anyway, or the file would still report read-only.
    mode |= static_cast<mode_t>(((mode & 0444) >> 1) & ~mask);
    if ((mode & 0222) == 0) mode |= 0200;
  }
  if (mode == (st.st_mode & 07777)) return true;
  return chmod(path, mode) == 0;
}

// A new file gets the mode that every new file gets in its folder (from the umask or the
// folder's default ACL): once one came out writable there, plain attributes change nothing on
// the next ones and need no look at them.
bool SystemSetNewFileAttributes(const char* name, const char16_t* wideName, uint32_t attributes) {
  static bool folderKnown = false;
  static char writableFolder[PATH_MAX];
  static size_t writableLength = 0;
  char path[PATH_MAX];
  if ((attributes & AttributeReadOnly) == 0 && SystemPath(name, wideName, path, sizeof path)) {
    const char* slash = strrchr(path, '/');
    size_t folder = slash != nullptr ? static_cast<size_t>(slash - path) : 0;
    if (folderKnown && folder == writableLength && memcmp(path, writableFolder, folder) == 0) return true;
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0222) != 0) {
      memcpy(writableFolder, path, folder);
      writableLength = folder;
      folderKnown = true;
      return true;
    }
  }
  return WriteAttributes(name, wideName, attributes);
}

bool RemoveLink(const char* name, const char16_t* wideName) {
  char path[PATH_MAX];
  struct stat st;
  // Anything but a link is refused, and unlink removes the link itself, never its target.
  if (!SystemPath(name, wideName, path, sizeof path) || lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  return unlink(path) == 0;
}

bool RemoveFile(const char* name, const char16_t* wideName) {
  char path[PATH_MAX];
  if (!SystemPath(name, wideName, path, sizeof path)) return false;
  struct stat st;
  // lstat does not follow links, so a link to a folder is removed like a file while a real folder
  // is refused.
  if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) return false;
  return unlink(path) == 0;
}

bool SetCurrentFolder(const char* name) { return name != nullptr && chdir(name) == 0; }

void FullPath(const char* name, char* destination) {
  // The result is built here and copied at the end, so destination may be the same buffer as name.
  // It needs room for 1024 bytes.
  char buffer[1024];
  char joined[PATH_MAX + 1024];
  size_t used = 0;
  bool ok = name != nullptr;
  if (ok && !IsSeparator(static_cast<uint8_t>(name[0]))) {
    if (getcwd(joined, PATH_MAX) == nullptr) ok = false;
    used = ok ? strlen(joined) : 0;
    if (ok) joined[used++] = '/';
  }
  if (ok) {
    size_t n = strlen(name);
    if (used + n + 1 > sizeof joined) ok = false;
    if (ok) memcpy(joined + used, name, n + 1);
  }
  if (ok) {
    // Normalise: "\" to "/", no empty or "." components, ".." steps back.
    size_t out = 0;
    const char* p = joined;
    while (*p) {
      while (*p == '/' || *p == '\\') p++;
      const char* start = p;
      while (*p && *p != '/' && *p != '\\') p++;
      size_t length = static_cast<size_t>(p - start);
      if (length == 0 || (length == 1 && start[0] == '.')) continue;
      // Steps back over the last component and its slash: '/a/b' followed by '..' leaves '/a'. At
      // the root out is already 0 and stays there, so '/..' is '/'.
      if (length == 2 && start[0] == '.' && start[1] == '.') {
        while (out > 0 && buffer[out - 1] != '/') out--;
        if (out > 0) out--;
        continue;
      }
      // Counts the slash, the component and the final NUL before writing any of them.
      if (out + 1 + length + 1 > sizeof buffer) {
        ok = false;
        break;
      }
      buffer[out++] = '/';
      memcpy(buffer + out, start, length);
      out += length;
    }
    if (out == 0) buffer[out++] = '/';
    buffer[out] = 0;
    size_t nameLength = strlen(name);
    // The loop drops a closing separator, so it is put back when name had one: '/a/b/' keeps its
    // last slash. The root already ends in one and is left out.
    if (nameLength > 0 && IsSeparator(static_cast<uint8_t>(name[nameLength - 1])) && out > 1 && out + 1 < sizeof buffer) {
      buffer[out++] = '/';
      buffer[out] = 0;
    }
  }
  if (ok) {
    memmove(destination, buffer, strlen(buffer) + 1);
  } else if (name != nullptr && name != destination) {
    // On failure the name is passed on as given, cut to 1023 bytes; a null name leaves destination
    // untouched.
    CopyAtMost(destination, name, 1023);
    destination[1023] = 0;
  }
}
