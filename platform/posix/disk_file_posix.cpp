// POSIX file handles: descriptors. Sharing modes have no equivalent and are ignored.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_backend.h"
#include "platform/posix/posix_names.h"

namespace {

// Carries out the file handle calls on descriptors: SystemOpen and SystemCreate build a path with
// SystemPath and return the descriptor as the handle, which the other functions turn back with Fd.
// The kernel keeps the file position, so what SystemRead, SystemWrite and SystemTruncate act on
// depends on the calls before them. Failures come back as return values.
int Fd(FileHandle handle) { return static_cast<int>(handle); }

}  // namespace

FileHandle SystemOpen(const char* name, const char16_t* wideName, bool forUpdate, bool shareWrite) {
  char path[PATH_MAX];
  if (!SystemPath(name, wideName, path, sizeof path)) return kInvalidFileHandle;
  int fd = open(path, (forUpdate ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return kInvalidFileHandle;
  struct stat st;
  // Opening a folder for reading succeeds on POSIX, so it has to be refused here, and the
  // descriptor closed.
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return kInvalidFileHandle;
  }
#ifdef POSIX_FADV_SEQUENTIAL
  // Only a hint for read-ahead; the result is ignored because the file works without it.
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  return fd;
}

FileHandle SystemCreate(const char* name, const char16_t* wideName, bool onlyNew, bool* fresh) {
  *fresh = false;
  char path[PATH_MAX];
  if (!SystemPath(name, wideName, path, sizeof path)) return kInvalidFileHandle;
  // Where nothing stands under the name, one call creates the file (O_EXCL also refuses a
  // symbolic link, even one that points nowhere).
  int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd >= 0) {
    *fresh = true;
    return fd;
  }
  // Only a name already taken leads on to replacement; a missing folder or lack of permission ends
  // here. From this point fresh stays false.
  if (onlyNew || errno != EEXIST) return kInvalidFileHandle;
  // Creating replaces what stands under the name: a symbolic link is replaced itself, never
  // written through, so no file outside the folder being filled changes.
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) unlink(path);
  // O_NOFOLLOW makes this fail if a link still stands there, for example because unlink was
  // refused.
  fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  return fd < 0 ? kInvalidFileHandle : fd;
}

// An interrupted close counts as done: Linux has already released the descriptor, and a second
// close could hit one opened since.
bool SystemClose(FileHandle handle) { return close(Fd(handle)) == 0 || errno == EINTR; }

int32_t SystemRead(FileHandle handle, void* buffer, int32_t count) {
  if (count < 0) return -1;
  for (;;) {
    ssize_t n = read(Fd(handle), buffer, static_cast<size_t>(count));
    // A short count is passed on as it is, and 0 means the end of the file; only interruptions are
    // retried.
    if (n >= 0) return static_cast<int32_t>(n);
    if (errno != EINTR) return -1;
  }
}

bool SystemWrite(FileHandle handle, const void* data, uint32_t size, uint32_t* written) {
  *written = 0;
  for (;;) {
    ssize_t n = write(Fd(handle), data, size);
    // A partial write also returns true, so callers must compare written with the size they asked
    // for.
    if (n >= 0) {
      *written = static_cast<uint32_t>(n);
      return true;
    }
    if (errno != EINTR) return false;
  }
}

bool SystemSeek(FileHandle handle, int64_t offset, SeekOrigin origin) {
  int whence = origin == SeekStart ? SEEK_SET : (origin == SeekCurrent ? SEEK_CUR : SEEK_END);
  return lseek(Fd(handle), static_cast<off_t>(offset), whence) != static_cast<off_t>(-1);
}

int64_t SystemPosition(FileHandle handle) {
  off_t position = lseek(Fd(handle), 0, SEEK_CUR);
  return position == static_cast<off_t>(-1) ? -1 : static_cast<int64_t>(position);
}

bool SystemTruncate(FileHandle handle) {
  off_t position = lseek(Fd(handle), 0, SEEK_CUR);
  // Cuts at the current position, so seek first; a position beyond the end lengthens the file
  // instead.
  return position != static_cast<off_t>(-1) && ftruncate(Fd(handle), position) == 0;
}

void SystemSetTimes(FileHandle handle, const uint64_t* modification, const uint64_t* creation,
                    const uint64_t* access) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  // UTIME_OMIT leaves a time unchanged, so a null pointer keeps the file's own value. Slot 0 is
  // access and slot 1 modification; futimens has no slot for creation.
  times[0].tv_nsec = UTIME_OMIT;
  times[1] = times[0];
  if (access != nullptr) times[0] = TimespecFromFileTime(*access);
  if (modification != nullptr) times[1] = TimespecFromFileTime(*modification);
  if (access == nullptr && modification == nullptr) return;
  futimens(Fd(handle), times);
}

bool SystemIsDeviceOrPipe(FileHandle handle) {
  struct stat st;
  if (fstat(Fd(handle), &st) != 0) return false;
  return S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}
