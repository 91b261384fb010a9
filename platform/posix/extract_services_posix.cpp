// POSIX side of the extraction services. Narrow names are UTF-8, so only ASCII letters are
// upper-cased. Files have neither security descriptors nor alternate streams here: both kinds
// of service data are left out.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>

#include "platform/extract_services.h"
#include "platform/posix/posix_names.h"

char ToUpperAnsiChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c; }

bool RenameNarrow(const char* from, const char* to) {
  char source[PATH_MAX];
  char target[PATH_MAX];
  if (!SystemPath(from, nullptr, source, sizeof source) || !SystemPath(to, nullptr, target, sizeof target))
    return false;
#ifdef RENAME_NOREPLACE
  if (renameat2(AT_FDCWD, source, AT_FDCWD, target, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
#endif
  // Without an atomic form: never replace what is there.
  struct stat st;
  if (lstat(target, &st) == 0 || errno != ENOENT) return false;
  return rename(source, target) == 0;
}

bool SystemNtfsSupport() { return false; }

bool SystemRequestSecurityPrivileges() { return false; }

bool SystemSetFileSecurity(const char*, const char16_t*, uint32_t, const uint8_t*, uint32_t) { return false; }
