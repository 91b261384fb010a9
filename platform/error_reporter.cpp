/*
 * Keeps the exit code of the process, prints the message line of a failure and carries out the
 * fatal exit. Read, write, seek and close failures, a memory shortage and a user break all end in
 * ExitProgram, which runs the cleanup hook, lets the shell react and ends the process; open and
 * create reports return to the caller. The state is held in plain statics without locking.
 */
#include "platform/error_reporter.h"

#include "platform/error_value.h"
#include "platform/heap.h"
#include "platform/hooks.h"
#include "platform/text.h"

namespace {

ExitCode exitCode = Success;
bool (*retryPrompt)(const char* text) = nullptr;
uint32_t (*tickSource)() = nullptr;
bool breakClockStarted = false;
uint32_t breakClockStart = 0;

void Report(TextId id, const char* name) { ReportError(name, LoadText(id), name ? name : ""); }

bool (*fatalExitCleanup)() = nullptr;

}  // namespace

void ResetReporter() { exitCode = Success; }

// The order of failures matters: after WriteFailed a later FatalError leaves 5 in place, while
// BadChecksum after FatalError turns 2 into 3.
void SetExitCode(ExitCode code) {
  switch (code) {
    case Warning:
    case UserBreak:
      if (exitCode == Success) exitCode = code;
      break;
    case FatalError:
      if (exitCode == Success || exitCode == Warning) exitCode = code;
      break;
    default:
      exitCode = code;
      break;
  }
}

ExitCode GetExitCode() { return exitCode; }

void SetFatalExitCleanup(bool (*cleanup)()) { fatalExitCleanup = cleanup; }

void ExitProgram(ExitCode code) {
  // A failure inside the fatal path itself ends the process at once.
  static bool exiting = false;
  if (exiting) EndProcess(code);
  // Must be set before the hooks run: one that calls ExitProgram again would otherwise recurse
  // without end.
  exiting = true;
  SetExitCode(code);
  if (fatalExitCleanup) fatalExitCleanup();
  OnFatalExit();
  EndProcess(code);
}

void ReportMemoryError() {
  const char* text = LoadText(TextNoMemory);
  if (text[0] != 0) LogError("%s", text);
  ExitProgram(OutOfMemory);
}

void ReportOpenError(const char* name) { Report(TextCannotOpen, name); }

void ReportCreateError(const char* name) { Report(TextCannotCreate, name); }

void ReportReadError(const char* name) {
  Report(TextReadError, name);
  ExitProgram(FatalError);
}

bool PromptWriteRetry(const char* name) {
  char text[1024];
  FormatText(text, LoadText(TextWriteError), name ? name : "");
  uint32_t lastError = GetLastErrorValue();
  bool retry = retryPrompt ? retryPrompt(text) : AskWriteRetry(text, LoadText(TextError));
  SetLastErrorValue(lastError);
  return retry;
}

void ReportWriteError(const char* name) {
  Report(TextWriteError, name);
  ExitProgram(WriteFailed);
}

void ReportSeekError(const char*) {
  // A failed seek is reported by its exit code alone: the module has no text for it.
  ExitProgram(FatalError);
}

void ReportCloseError(const char* name) {
  Report(TextCloseError, name);
  ExitProgram(FatalError);
}

void CheckUserBreak() {
  uint32_t now = tickSource ? tickSource() : TickCount();
  if (!breakClockStarted) {
    breakClockStarted = true;
    breakClockStart = now;
  }
  // The unsigned difference survives a wrap of the tick counter: from 0xFFFFFFF0 to 0x70 it is
  // 0x80, or 128 ms. The first call yields 0 and returns here.
  if (now - breakClockStart <= 100) return;
  if (shellState.runState != Running) {
    SetExitCode(UserBreak);
    ExitProgram(UserBreak);
  }
  PumpMessage();
}

void SetRetryPrompt(bool (*answer)(const char* text)) { retryPrompt = answer; }
void SetTickSource(uint32_t (*tick)()) { tickSource = tick; }
void ResetBreakClock() { breakClockStarted = false; }
