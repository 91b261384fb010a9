// The one way files are read and written. Failures go through the error reporter unless
// reporting is switched off for the object; read, seek and close failures end the program, a
// write failure asks whether to retry. Every open object is registered in a table of 256
// slots so that the fatal path can close all files and delete the ones the program created.
// A file made by Create and destroyed while still open is deleted.
#pragma once

#include <cstdint>

#include "platform/time_record.h"

enum SeekOrigin : int { SeekStart = 0, SeekCurrent = 1, SeekEnd = 2 };

// A system file handle: a HANDLE on Win32, a descriptor on POSIX; -1 when none.
using FileHandle = intptr_t;
constexpr FileHandle kInvalidFileHandle = -1;

class DiskFile {
 public:
  DiskFile();
  virtual ~DiskFile();
  DiskFile(const DiskFile&) = delete;
  DiskFile& operator=(const DiskFile&) = delete;

  bool Open(const char* name, const char16_t* wideName, bool forUpdate = false, bool shareWrite = false);
  // On failure the "Cannot open" line; no exit code.
  bool OpenOrReport(const char* name, const char16_t* wideName = nullptr);
  // Replaces an existing file; with onlyNew fails where any file or link stands (then nothing
  // changes).
  bool Create(const char* name, const char16_t* wideName = nullptr, bool onlyNew = false);
  // On failure exit code CreateFailed and the "Cannot create" line.
  bool CreateOrReport(const char* name, const char16_t* wideName = nullptr);
  bool Close();
  bool Delete();

  // Bytes read, 0 at the end, -1 on failure (only with reporting off).
  virtual int32_t Read(void* buffer, int32_t count);
  int32_t ReadRaw(void* buffer, int32_t count);
  uint8_t ReadByte();  // 0 when nothing could be read
  // Writes the whole block; short system writes are continued.
  void Write(const void* data, int32_t size);
  virtual void Seek(int64_t offset, SeekOrigin origin);
  bool SeekRaw(int64_t offset, SeekOrigin origin);
  // A reader that buffers (the archive) overrides these four together.
  virtual int64_t GetPosition();  // -1 on failure (only with reporting off)
  virtual int64_t GetLength();    // keeps the position
  void ReserveLength(int64_t size);
  bool TruncateHere();
  // Null or unset times are left unchanged.
  void SetTimes(const TimeRecord* modification, const TimeRecord* creation, const TimeRecord* access);
  // The system times that SetTimes sets (modification, creation, access): bit i of the result
  // tells that times[i] is given.
  static int SystemTimesOf(const TimeRecord* modification, const TimeRecord* creation, const TimeRecord* access,
                           uint64_t times[3]);
  // Through the name pair, not the handle.
  bool SetAttributes(uint32_t attributes);
  bool IsDeviceOrPipe();

  // For a writer on another thread: one system write, nothing reported (false on a system
  // error; written receives the bytes written in either case), and the system close alone.
  bool WriteOnce(const void* data, uint32_t size, uint32_t* written);
  bool CloseHandleOnly();
  // Goes on where such a write failed, as Write does after a failed system write: the retry
  // question first, then the rest.
  void WriteAfterFailure(const void* rest, int32_t size);
  // The handle was closed by such a writer (ok: successfully); the object ends as after Close.
  void ClosedElsewhere(bool ok);

  bool IsOpen() const { return handle_ != kInvalidFileHandle; }
  FileHandle Handle() const { return handle_; }
  bool IsCreated() const { return created_; }
  bool IsFresh() const { return fresh_; }
  bool ReportsErrors() const { return reportErrors_; }
  void SetReportErrors(bool on) { reportErrors_ = on; }
  const char* Name() const { return name_; }
  const char16_t* WideName() const { return wideName_; }
  int32_t CloseCount() const { return closeCount_; }

 protected:
  FileHandle handle_;
  bool created_;
  bool fresh_;  // created where no file stood
  bool reportErrors_;
  char name_[1024];
  char16_t wideName_[1024];
  int32_t closeCount_;

 private:
  void StoreNames(const char* name, const char16_t* wideName);
  void Register();
  void Unregister();
};

// Switches reporting off on every registered file, deletes the created ones and closes the
// rest; false when one of them failed (it stays registered).
bool CloseAllFiles();

constexpr int kOpenFileSlots = 256;
// Non-owning; null slots are free.
extern DiskFile* OpenFileTable[kOpenFileSlots];

// Restores a file's position when it ends, unless the file was closed in between.
class PositionGuard {
 public:
  explicit PositionGuard(DiskFile* file);
  ~PositionGuard();
  PositionGuard(const PositionGuard&) = delete;
  PositionGuard& operator=(const PositionGuard&) = delete;

 private:
  DiskFile* file_;
  int64_t position_;
  int32_t closeCount_;
};

// Test seam: replaces the system write (null restores it). The function returns false on a
// system error and stores the bytes written in either case.
using SystemWriteFunction = bool (*)(FileHandle handle, const void* data, uint32_t size, uint32_t* written);
void SetSystemWriteForTests(SystemWriteFunction function);
// Test seam: replaces the system close (null restores it).
using SystemCloseFunction = bool (*)(FileHandle handle);
void SetSystemCloseForTests(SystemCloseFunction function);
// Test seam: replaces the system read (null restores it); -1 is a system error.
using SystemReadFunction = int32_t (*)(FileHandle handle, void* buffer, int32_t count);
void SetSystemReadForTests(SystemReadFunction function);
