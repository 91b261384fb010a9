// The boundary between the extraction core and the shell: the shell's state record and
// every call the core makes into a front end. The core includes no other shell header.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "platform/file_writer.h"
#include "platform/secret.h"
#include "platform/text_ids.h"

enum RunState : int { Running = 0, BreakRequested = 1, Closed = 2 };

class HtmlView;

struct ShellState {
  RunState runState;
  int silentLevel;
  bool silentFromCommandLine;
  bool tempMode;
  bool tempDeclined;
  bool savePathEnabled;
  bool overwriteAll;
  bool skipAllExisting;
  int errorLines;
  bool closeMode;
  bool extracting;
  bool finishedByFatalExit;
  bool logStarted;
  void* mainWindow;  // HWND of the start dialog, null while none exists
  char switchText[1024];
  char modulePath[1024];
  char* scriptText;
  int scriptLength;
  char* collectedText;
  char* licenseText;
  char defaultPath[1024];
  SecretBuffer<128> password;  // typed once, reused for every file; wiped before exit
  void* appIcon;
  void* sideBitmap;
  HtmlView* startView;
  HtmlView* licenseView;
  uint64_t newFileSize;
  uint32_t newFileTime;
};

// Zero-initialised at start like every other static record.
extern ShellState shellState;
// Every field back to zero, the password wiped (tests and a new run).
void ResetShellState();

// One implementation per front end (the Win32 dialogs, the console tool, the test recorder).
class ShellHooks {
 public:
  // Output hooks.
  virtual const char* LoadText(int id) = 0;
  virtual void ReportErrorV(const char* archive, const char* format, va_list args) = 0;
  virtual void LogErrorV(const char* format, va_list args) = 0;  // null format: count only
  virtual void LogText(const char* text) = 0;
  virtual bool OnFileStart(const char* name, bool skipping) = 0;
  virtual void OnProgress(uint64_t total, uint64_t done) = 0;
  virtual void OnVolumeLine() = 0;
  virtual void OnDamageReported() = 0;
  // Questions.
  virtual bool AskPassword(int kind, const char* name, char* password128) = 0;
  virtual int AskNextVolume(char* name1024) = 0;
  virtual void AskReplace(char* answer, char* name1024, uint64_t newSize, uint32_t newDosTime) = 0;
  // The Retry/Cancel question of a write error; true for Retry.
  virtual bool AskWriteRetry(const char* text, const char* caption) = 0;
  // Control.
  virtual void PumpMessage() = 0;
  virtual void OnFatalExit() = 0;

 protected:
  ~ShellHooks() {}
};

// The front end in force; a silent one that answers every question with "no" until set.
ShellHooks& Hooks();
void SetHooks(ShellHooks* hooks);

// Password kinds of AskPassword.
enum PasswordKind : int { PasswordForEntry = 1, PasswordForHeaders = 2 };

// Convenience forms used by the core. Those that show or ask something finish the deferred
// writes first (platform/file_writer.h), so that a failed write keeps its place among them.
inline const char* LoadText(int id) { return Hooks().LoadText(id); }
void ReportError(const char* archive, const char* format, ...);
void LogError(const char* format, ...);
inline void LogText(const char* text) {
  FinishDeferredWrites();
  Hooks().LogText(text);
}
// A file's line and the progress are held while deferred files are queued and made in their
// turn, so that they do not wait for the files.
inline bool OnFileStart(const char* name, bool skipping) {
  if (HoldFileStart(name, skipping)) return shellState.runState == Running;
  return Hooks().OnFileStart(name, skipping);
}
// gathered: bytes of the file being decoded that were gathered for the deferred writer so far.
inline void OnProgress(uint64_t total, uint64_t done, uint64_t gathered = 0) {
  if (!HoldProgress(total, done, gathered)) Hooks().OnProgress(total, done);
}
inline void OnVolumeLine() {
  FinishDeferredWrites();
  Hooks().OnVolumeLine();
}
inline void OnDamageReported() {
  FinishDeferredWrites();
  Hooks().OnDamageReported();
}
inline bool AskPassword(int kind, const char* name, char* password128) {
  FinishDeferredWrites();
  return Hooks().AskPassword(kind, name, password128);
}
inline int AskNextVolume(char* name1024) {
  FinishDeferredWrites();
  return Hooks().AskNextVolume(name1024);
}
inline void AskReplace(char* answer, char* name1024, uint64_t newSize, uint32_t newDosTime) {
  FinishDeferredWrites();
  Hooks().AskReplace(answer, name1024, newSize, newDosTime);
}
// With held calls the texts are copied first (see DeferredShowsHeld).
bool AskWriteRetryCopied(const char* text, const char* caption);
inline bool AskWriteRetry(const char* text, const char* caption) {
  if (DeferredShowsHeld()) return AskWriteRetryCopied(text, caption);
  FinishDeferredWrites();
  return Hooks().AskWriteRetry(text, caption);
}
inline void PumpMessage() { Hooks().PumpMessage(); }
inline void OnFatalExit() { Hooks().OnFatalExit(); }
