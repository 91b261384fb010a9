/*
 * Turns front-end events into lines of text and answers questions about passwords, volumes and
 * existing files from queues. Answers that hold for later questions are kept in shellState, which
 * the scoped installer resets before it sets the hooks and again after it removes them.
 */
#include "tests/support/recording_hooks.h"

#include <cstdio>
#include <cstring>

#include "platform/file_system.h"

void RecordingHooks::WriteLine(const char* text, bool error) {
  (error ? errors : lines).push_back(text);
  calls.push_back(std::string(error ? "error: " : "line: ") + text);
}

bool RecordingHooks::OnFileStart(const char* name, bool skipping) {
  calls.push_back(std::string(skipping ? "skip: " : "file: ") + name);
  return BasicHooks::OnFileStart(name, skipping);
}

void RecordingHooks::OnProgress(uint64_t total, uint64_t done) {
  calls.push_back("progress: " + std::to_string(done) + "/" + std::to_string(total));
  BasicHooks::OnProgress(total, done);
}

void RecordingHooks::OnVolumeLine() { calls.push_back("volume-line"); }
void RecordingHooks::OnDamageReported() { calls.push_back("damage"); }

bool RecordingHooks::AskPassword(int kind, const char* name, char* password128) {
  calls.push_back("ask-password: " + std::to_string(kind) + " " + name);
  // A password already in shellState is reused without touching the queue, so one queued answer
  // serves repeated questions. The question is logged all the same.
  if (!shellState.password.empty()) {
    std::memcpy(password128, shellState.password.data(), 128);
    return true;
  }
  if (passwords.empty() || passwords.front().empty()) {
    // An empty entry is used up by the cancel, so the next question sees the entry behind it.
    if (!passwords.empty()) passwords.pop_front();
    shellState.runState = BreakRequested;
    return false;
  }
  std::snprintf(shellState.password.data(), shellState.password.size(), "%s", passwords.front().c_str());
  passwords.pop_front();
  std::memcpy(password128, shellState.password.data(), 128);
  return true;
}

int RecordingHooks::AskNextVolume(char* name1024) {
  calls.push_back(std::string("ask-volume: ") + name1024);
  if (nextVolumes.empty() || nextVolumes.front().empty()) {
    if (!nextVolumes.empty()) nextVolumes.pop_front();
    return 0;
  }
  std::snprintf(name1024, 1024, "%s", nextVolumes.front().c_str());
  nextVolumes.pop_front();
  return 1;
}

void RecordingHooks::AskReplace(char* answer, char* name1024, uint64_t, uint32_t) {
  calls.push_back(std::string("ask-replace: ") + name1024);
  char a = 'C';
  // Standing answers come before the queue: after an 'A', later questions get 'Y' and the queued
  // answers stay unused.
  if (shellState.overwriteAll) {
    a = 'Y';
  } else if (shellState.skipAllExisting) {
    a = 'N';
  } else if (!replaceAnswers.empty()) {
    a = replaceAnswers.front();
    replaceAnswers.pop_front();
  }
  switch (a) {
    case 'A': shellState.overwriteAll = true; a = 'Y'; break;
    case 'L': shellState.skipAllExisting = true; a = 'N'; break;
    case 'R':
      // With no name queued, 'R' is still returned and name1024 keeps the old name.
      if (!renameNames.empty()) {
        std::snprintf(name1024, 1024, "%s", renameNames.front().c_str());
        renameNames.pop_front();
      }
      break;
    case 'C': shellState.runState = BreakRequested; break;
    default: break;
  }
  // A "yes" leaves the existing file without attributes that would block replacing it.
  if (a == 'Y') ClearAttributes(name1024, nullptr);
  *answer = a;
}

ScopedRecordingHooks::ScopedRecordingHooks() {
  ResetShellState();
  SetHooks(&hooks_);
}

ScopedRecordingHooks::~ScopedRecordingHooks() {
  // Detached first, because hooks_ is destroyed right after this body.
  SetHooks(nullptr);
  ResetShellState();
}
