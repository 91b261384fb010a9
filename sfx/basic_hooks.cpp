#include "sfx/basic_hooks.h"

#include <cstdio>
#include <cstring>

#include "platform/error_value.h"
#include "platform/file_system.h"
#include "sfx/messages.h"
#include "sfx/string_table.h"

ShellState shellState;

void ResetShellState() {
  shellState.password.Wipe();
  // Pointers held in the state are overwritten here, not freed, so heap texts must be released
  // before a reset.
  std::memset(static_cast<void*>(&shellState), 0, sizeof shellState);
}

namespace {
class SilentHooks final : public BasicHooks {
 protected:
  void WriteLine(const char*, bool) override {}
};

SilentHooks silentHooks;
ShellHooks* currentHooks = &silentHooks;
}  // namespace

ShellHooks& Hooks() { return *currentHooks; }
// Null brings the silent hooks back, so Hooks() has an object to return. The hooks are not owned
// and must outlive their use.
void SetHooks(ShellHooks* hooks) { currentHooks = hooks ? hooks : &silentHooks; }

namespace {

// Showing held lines loads texts of their own, which may reuse the buffers of texts loaded
// for this line: it is formatted first.
bool FormatBeforeFinishing(char* line, size_t size, const char* format, va_list args) {
  if (!DeferredShowsHeld() || format == nullptr || *format == 0) return false;
  std::vsnprintf(line, size, format, args);
  return true;
}

void ReportErrorFormatted(const char* archive, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Hooks().ReportErrorV(archive, format, args);
  va_end(args);
}

void LogErrorFormatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Hooks().LogErrorV(format, args);
  va_end(args);
}

}  // namespace

void ReportError(const char* archive, const char* format, ...) {
  char line[4096];
  va_list args;
  va_start(args, format);
  bool formatted = FormatBeforeFinishing(line, sizeof line, format, args);
  FinishDeferredWrites();
  if (formatted)
    ReportErrorFormatted(archive, "%s", line);
  else
    Hooks().ReportErrorV(archive, format, args);
  va_end(args);
}

void LogError(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  bool formatted = FormatBeforeFinishing(line, sizeof line, format, args);
  FinishDeferredWrites();
  if (formatted)
    LogErrorFormatted("%s", line);
  else
    Hooks().LogErrorV(format, args);
  va_end(args);
}

#ifndef _WIN32
bool AskWriteRetryCopied(const char* text, const char* caption) {
  char copies[2][1024];
  std::snprintf(copies[0], sizeof copies[0], "%s", text);
  std::snprintf(copies[1], sizeof copies[1], "%s", caption);
  FinishDeferredWrites();
  return Hooks().AskWriteRetry(copies[0], copies[1]);
}
#endif

int ProgressPercent(uint64_t done, uint64_t total) {
  // Keeps done * 100 within 64 bits. The division also rounds: 3000000 of 4000000 becomes 11718 of
  // 15625, which gives 74.
  if (done > 1000000) {
    done /= 256;
    total /= 256;
  }
  if (total == 0) return 0;
  if (done > total) return 100;
  return static_cast<int>(done * 100 / total);
}

const char* BasicHooks::LoadText(int id) {
  // A returned text stays valid until the eighth later call reuses its slot.
  char* out = loaded_[nextLoaded_];
  nextLoaded_ = (nextLoaded_ + 1) % 8;
  Translate(StringTableText(id), out, 256, nullptr, 's');
  return out;
}

void BasicHooks::ReportErrorV(const char*, const char* format, va_list args) {
  if (shellState.runState != Running || format == nullptr || *format == 0) return;
  // Formatting and writing the line may change the system error value, so a nonzero one is put
  // back afterwards.
  uint32_t lastError = GetLastErrorValue();
  char line[4096];
  std::vsnprintf(line, sizeof line, format, args);
  LogError("%s", line);
  if (lastError != 0) SetLastErrorValue(lastError);
}

void BasicHooks::LogErrorV(const char* format, va_list args) {
  // A null format counts an error without writing a line; an empty one does neither.
  if (format == nullptr) {
    shellState.errorLines++;
    return;
  }
  if (*format == 0) return;
  char line[1024];
  std::vsnprintf(line, sizeof line, format, args);
  WriteLine(line, true);
  shellState.errorLines++;
}

void BasicHooks::LogText(const char* text) { WriteLine(text, false); }

void BasicHooks::LogLine(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  WriteLine(line, false);
}

bool BasicHooks::OnFileStart(const char* name, bool skipping) {
  LogLine(LoadText(skipping ? TextSkipping : TextExtracting), name);
  PumpMessage();
  return shellState.runState == Running;
}

void BasicHooks::OnProgress(uint64_t total, uint64_t done) {
  ShowProgress(ProgressPercent(done, total));
  PumpMessage();
}

bool BasicHooks::AskPassword(int, const char*, char* password128) {
  if (!shellState.password.empty()) {
    std::memcpy(password128, shellState.password.data(), 128);
    return true;
  }
  return false;
}

int BasicHooks::AskNextVolume(char*) { return 0; }

void BasicHooks::AskReplace(char* answer, char* name, uint64_t, uint32_t) {
  if (shellState.overwriteAll) {
    ClearAttributes(name, nullptr);  // a 'Y' answer leaves the existing file writable
    *answer = 'Y';
  } else {
    *answer = 'N';
  }
}
