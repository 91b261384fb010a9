// A front end for tests: records every hook call as a line of text and answers the
// questions from scripted queues. Install it with a ScopedRecordingHooks.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "sfx/basic_hooks.h"

class RecordingHooks : public BasicHooks {
 public:
  // Every call, in order: "error: <text>", "line: <text>", "file: <name>", "skip: <name>",
  // "progress: <done>/<total>", "volume-line", "damage", "ask-password: <kind> <name>",
  // "ask-volume: <name>", "ask-replace: <name>", "fatal-exit".
  std::vector<std::string> calls;
  std::vector<std::string> errors;  // just the error lines
  std::vector<std::string> lines;   // just the plain lines

  // Answers, taken from the front; an empty queue answers "give up".
  std::deque<std::string> passwords;   // "" means cancel
  std::deque<std::string> nextVolumes; // "" means give up
  std::deque<char> replaceAnswers;     // 'Y', 'N', 'R', 'C', 'A' (yes to all), 'L' (no to all)
  std::deque<std::string> renameNames; // used after an 'R' answer

  int pumpCount = 0;

  bool OnFileStart(const char* name, bool skipping) override;
  void OnProgress(uint64_t total, uint64_t done) override;
  void OnVolumeLine() override;
  void OnDamageReported() override;
  bool AskPassword(int kind, const char* name, char* password128) override;
  int AskNextVolume(char* name1024) override;
  void AskReplace(char* answer, char* name1024, uint64_t newSize, uint32_t newDosTime) override;
  void PumpMessage() override { pumpCount++; }
  void OnFatalExit() override { calls.push_back("fatal-exit"); }

 protected:
  void WriteLine(const char* text, bool error) override;
};

// Installs a fresh recorder and resets the shell state; restores the silent front end after.
class ScopedRecordingHooks {
 public:
  ScopedRecordingHooks();
  ~ScopedRecordingHooks();
  RecordingHooks* operator->() { return &hooks_; }
  RecordingHooks& operator*() { return hooks_; }

 private:
  RecordingHooks hooks_;
};
