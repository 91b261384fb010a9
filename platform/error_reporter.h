// The process exit code, the message lines of failures and the fatal path.
#pragma once

#include <cstdint>

enum ExitCode : int {
  Success = 0,
  Warning = 1,
  FatalError = 2,
  BadChecksum = 3,
  WriteFailed = 5,
  OpenFailed = 6,
  OutOfMemory = 8,
  CreateFailed = 9,
  UserBreak = 255,
};

void ResetReporter();
// Warning and UserBreak only replace Success; FatalError replaces Success and Warning; every
// other code always replaces.
void SetExitCode(ExitCode code);
ExitCode GetExitCode();

// Records code, closes every open file (deleting unfinished created ones), lets the shell show
// its messages and ends the process with this call's code.
[[noreturn]] void ExitProgram(ExitCode code);
// Runs first in ExitProgram: the open-file list sets it to close every file it holds (the
// reporter knows no file type of its own).
void SetFatalExitCleanup(bool (*cleanup)());

// ReportMemoryError is declared in platform/heap.h.
void ReportOpenError(const char* name);    // no code, not fatal
void ReportCreateError(const char* name);  // no code (callers record CreateFailed), not fatal
[[noreturn]] void ReportReadError(const char* name);
// The Retry/Cancel question of a write error; true for Retry.
bool PromptWriteRetry(const char* name);
[[noreturn]] void ReportWriteError(const char* name);
[[noreturn]] void ReportSeekError(const char* name);
[[noreturn]] void ReportCloseError(const char* name);
// Called after each block of work: past the first 100 ms of the process a break request ends
// the program with UserBreak, otherwise one waiting window message is handled.
void CheckUserBreak();

// Backend.
[[noreturn]] void EndProcess(int code);

// Test seams (null restores the default): the Retry/Cancel answer and the tick source of
// CheckUserBreak; ResetBreakClock forgets the first call.
void SetRetryPrompt(bool (*answer)(const char* text));
void SetTickSource(uint32_t (*tick)());
void ResetBreakClock();
