// The console front end of the tools: error lines to stderr, plain lines to stdout, the
// password from a preset or typed at the terminal without echo.
#pragma once

#include "sfx/basic_hooks.h"

class ConsoleHooks : public BasicHooks {
 public:
  // Nothing is written at all (error lines are still counted).
  void SetQuiet(bool quiet) { quiet_ = quiet; }
  // The password every prompt answers with; null or "" forgets it.
  void SetPresetPassword(const char* password);
  // Every password prompt is answered with a cancel.
  void RefusePasswords() { refuse_ = true; }

  bool AskPassword(int kind, const char* name, char* password128) override;
  int AskNextVolume(char* name1024) override;
  void AskReplace(char* answer, char* name1024, uint64_t newSize, uint32_t newDosTime) override;

 protected:
  void WriteLine(const char* text, bool error) override;

 private:
  bool quiet_ = false;
  bool refuse_ = false;
  bool hasPreset_ = false;
  char preset_[128] = {};
};

// Reads one line from the terminal without echo (at most size - 1 bytes). False when there
// is no terminal or the input ended.
bool ReadHiddenLine(const char* prompt, char* line, int size);
