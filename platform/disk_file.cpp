#include "platform/disk_file.h"

#include <cstring>

#include "platform/error_reporter.h"
#include "platform/file_backend.h"
#include "platform/file_system.h"
#include "platform/file_writer.h"
#include "platform/text.h"

DiskFile* OpenFileTable[kOpenFileSlots];

namespace {

int closingAll = 0;
SystemWriteFunction systemWrite = SystemWrite;
SystemReadFunction systemRead = SystemRead;
SystemCloseFunction systemClose = SystemClose;

}  // namespace

void SetSystemWriteForTests(SystemWriteFunction function) {
  systemWrite = function ? function : SystemWrite;
}

void SetSystemReadForTests(SystemReadFunction function) { systemRead = function ? function : SystemRead; }

void SetSystemCloseForTests(SystemCloseFunction function) { systemClose = function ? function : SystemClose; }

DiskFile::DiskFile()
    : handle_(kInvalidFileHandle), created_(false), fresh_(false), reportErrors_(true), closeCount_(0) {
  name_[0] = 0;
  wideName_[0] = 0;
}

// A created file that is still open counts as incomplete and is removed, so whoever creates a file
// must call Close to keep it.
DiskFile::~DiskFile() {
  if (!IsOpen()) return;
  if (created_)
    Delete();
  else
    Close();
}

void DiskFile::StoreNames(const char* name, const char16_t* wideName) {
  if (wideName != nullptr) {
    WideCopyAtMost(wideName_, wideName, 1023);
    wideName_[1023] = 0;
  } else {
    wideName_[0] = 0;
  }
  if (name != nullptr && name[0] != 0) {
    CopyAtMost(name_, name, 1023);
    name_[1023] = 0;
  } else if (!ToNarrow(wideName_, name_, sizeof name_)) {
    name_[0] = 0;
  }
}

void DiskFile::Register() {
  SetFatalExitCleanup(CloseAllFiles);
  for (int i = 0; i < kOpenFileSlots; i++) {
    if (OpenFileTable[i] == this) return;
  }
  for (int i = 0; i < kOpenFileSlots; i++) {
    if (OpenFileTable[i] == nullptr) {
      OpenFileTable[i] = this;
      return;
    }
  }
}

void DiskFile::Unregister() {
  for (int i = 0; i < kOpenFileSlots; i++) {
    if (OpenFileTable[i] == this) OpenFileTable[i] = nullptr;
  }
}

bool DiskFile::Open(const char* name, const char16_t* wideName, bool forUpdate, bool shareWrite) {
  // The new file is opened before the old handle is given up, so a failed open leaves the old
  // handle and names in place.
  FileHandle handle = SystemOpen(name, wideName, forUpdate, shareWrite);
  created_ = false;
  fresh_ = false;
  if (handle == kInvalidFileHandle) return false;
  // An object reused without Close keeps no stray handle.
  if (IsOpen()) Close();
  handle_ = handle;
  StoreNames(name, wideName);
  Register();
  return true;
}

bool DiskFile::OpenOrReport(const char* name, const char16_t* wideName) {
  if (Open(name, wideName, false, false)) return true;
  char narrow[1024];
  if (name == nullptr || name[0] == 0) {
    if (wideName == nullptr || !ToNarrow(wideName, narrow, sizeof narrow)) narrow[0] = 0;
    name = narrow;
  }
  ReportOpenError(name);
  return false;
}

bool DiskFile::Create(const char* name, const char16_t* wideName, bool onlyNew) {
  if (IsOpen()) Close();
  handle_ = SystemCreate(name, wideName, onlyNew, &fresh_);
  created_ = true;
  // Names are stored even when creation failed, because CreateOrReport takes name_ for its
  // message. Open stores them only on success, so OpenOrReport works out the name itself.
  StoreNames(name, wideName);
  if (handle_ != kInvalidFileHandle) Register();
  return handle_ != kInvalidFileHandle;
}

bool DiskFile::CreateOrReport(const char* name, const char16_t* wideName) {
  if (Create(name, wideName)) return true;
  SetExitCode(CreateFailed);
  ReportCreateError(name_);
  return false;
}

bool DiskFile::Close() {
  bool ok = true;
  if (IsOpen()) {
    ok = systemClose(handle_);
    if (ok || closingAll == 0) Unregister();
    handle_ = kInvalidFileHandle;
  }
  closeCount_++;
  if (!ok && reportErrors_) ReportCloseError(name_);
  return ok;
}

bool DiskFile::Delete() {
  if (IsOpen()) Close();
  return RemoveFile(name_, wideName_);
}

int32_t DiskFile::ReadRaw(void* buffer, int32_t count) {
  int32_t n = systemRead(handle_, buffer, count);
  if (n >= 0) return n;
  // A device or pipe may refuse a large request, so a failed read of, say, 65536 bytes is tried
  // once more with 20000. The second call cannot recurse, as its count is no longer above 20000.
  if (count > 20000 && IsDeviceOrPipe()) return ReadRaw(buffer, 20000);
  return -1;
}

int32_t DiskFile::Read(void* buffer, int32_t count) {
  int32_t n = ReadRaw(buffer, count);
  if (n == -1 && reportErrors_) ReportReadError(name_);
  return n;
}

uint8_t DiskFile::ReadByte() {
  uint8_t byte = 0;
  Read(&byte, 1);
  return byte;
}

void DiskFile::Write(const void* data, int32_t size) {
  if (size <= 0) return;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t left = static_cast<uint32_t>(size);
  // A short write is continued with the rest; only a system error asks the user, and Retry
  // goes on with the bytes not yet written.
  while (left > 0) {
    uint32_t written = 0;
    bool ok = systemWrite(handle_, p, left, &written);
    if (written > left) written = left;
    p += written;
    left -= written;
    // Success with nothing written is treated like an error, or the loop could spin forever.
    if (ok && written > 0) continue;
    if (left == 0) return;
    if (!reportErrors_) return;
    if (!PromptWriteRetry(name_)) ReportWriteError(name_);
  }
}

bool DiskFile::WriteOnce(const void* data, uint32_t size, uint32_t* written) {
  *written = 0;
  bool ok = systemWrite(handle_, data, size, written);
  if (*written > size) *written = size;
  return ok;
}

bool DiskFile::CloseHandleOnly() { return systemClose(handle_); }

void DiskFile::WriteAfterFailure(const void* rest, int32_t size) {
  if (size <= 0 || !reportErrors_) return;
  if (!PromptWriteRetry(name_)) ReportWriteError(name_);
  Write(rest, size);
}

void DiskFile::ClosedElsewhere(bool ok) {
  if (IsOpen()) {
    if (ok || closingAll == 0) Unregister();
    handle_ = kInvalidFileHandle;
  }
  closeCount_++;
  if (!ok && reportErrors_) ReportCloseError(name_);
}

bool DiskFile::SeekRaw(int64_t offset, SeekOrigin origin) {
  if (!IsOpen()) return true;
  // A negative offset from the current position or the end is turned into an absolute one: -22
  // from the end of a 1000-byte file becomes 978. GetLength seeks as well, but with offset 0, so
  // it does not come back into this branch.
  if (offset < 0 && origin != SeekStart) {
    int64_t base = origin == SeekCurrent ? GetPosition() : GetLength();
    if (base < 0) return false;
    offset += base;
    origin = SeekStart;
  }
  return SystemSeek(handle_, offset, origin);
}

void DiskFile::Seek(int64_t offset, SeekOrigin origin) {
  if (!SeekRaw(offset, origin) && reportErrors_) ReportSeekError(name_);
}

int64_t DiskFile::GetPosition() {
  int64_t position = SystemPosition(handle_);
  if (position < 0) {
    if (reportErrors_) ReportSeekError(name_);
    return -1;
  }
  return position;
}

int64_t DiskFile::GetLength() {
  // Goes out of scope after the return value has been read, so the caller's position is restored
  // without changing the result.
  PositionGuard guard(this);
  Seek(0, SeekEnd);
  return GetPosition();
}

void DiskFile::ReserveLength(int64_t size) {
  // Truncating at the wanted offset sets the length, and the second seek returns to the start for
  // writing. If the first seek fails, the file is left as it was.
  if (SeekRaw(size, SeekStart)) {
    TruncateHere();
    Seek(0, SeekStart);
  }
}

bool DiskFile::TruncateHere() { return SystemTruncate(handle_); }

int DiskFile::SystemTimesOf(const TimeRecord* modification, const TimeRecord* creation, const TimeRecord* access,
                            uint64_t times[3]) {
  const TimeRecord* records[3] = {modification, creation, access};
  int given = 0;
  for (int i = 0; i < 3; i++) {
    if (records[i] != nullptr && records[i]->year != 0) {
      times[i] = records[i]->SystemTime();
      given |= 1 << i;
    }
  }
  return given;
}

void DiskFile::SetTimes(const TimeRecord* modification, const TimeRecord* creation, const TimeRecord* access) {
  uint64_t times[3];
  int given = SystemTimesOf(modification, creation, access, times);
  if (!IsOpen() || given == 0) return;
  SystemSetTimes(handle_, (given & 1) ? &times[0] : nullptr, (given & 2) ? &times[1] : nullptr,
                 (given & 4) ? &times[2] : nullptr);
}

bool DiskFile::SetAttributes(uint32_t attributes) {
  return fresh_ ? SystemSetNewFileAttributes(name_, wideName_, attributes) : WriteAttributes(name_, wideName_, attributes);
}

// A file this object has just created where nothing stood is a plain file.
bool DiskFile::IsDeviceOrPipe() { return IsOpen() && !fresh_ && SystemIsDeviceOrPipe(handle_); }

bool CloseAllFiles() {
  // Files finished before the end are kept; a deferred one that failed is deleted below.
  SettleDeferredWrites();
  closingAll++;
  bool result = true;
  for (int i = 0; i < kOpenFileSlots; i++) {
    DiskFile* file = OpenFileTable[i];
    if (file == nullptr) continue;
    file->SetReportErrors(false);
    bool ok = file->IsCreated() ? file->Delete() : file->Close();
    if (ok)
      OpenFileTable[i] = nullptr;
    else
      result = false;
  }
  closingAll--;
  return result;
}

PositionGuard::PositionGuard(DiskFile* file)
    : file_(file), position_(file->GetPosition()), closeCount_(file->CloseCount()) {}

PositionGuard::~PositionGuard() {
  // After a Close the handle may belong to another file or to none, so the old position is applied
  // only if the count is unchanged and the position was read successfully.
  if (file_->CloseCount() == closeCount_ && position_ >= 0) file_->Seek(position_, SeekStart);
}
