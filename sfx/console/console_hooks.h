// The console front end of the tools: error lines to stderr, plain lines to stdout, a
// progress figure on a terminal, and the module's questions (password without echo, the next
// volume, replacing an existing file with the answers of the replace dialog) asked on the
// console. Questions read their answers from the input (stdin unless set); at the end of the
// input a question gets its safe answer: no password, no next volume, keep the existing file.
#pragma once

#include <cstdio>

#include "sfx/basic_hooks.h"

class ConsoleHooks : public BasicHooks {
 public:
  // Nothing is written at all (error lines are still counted) and nothing is asked.
  void SetQuiet(bool quiet) { quiet_ = quiet; }
  bool Quiet() const { return quiet_; }
  // The password every prompt answers with: it becomes the shell's password at once (the
  // one copy of the run); null or "" forgets it.
  void SetPresetPassword(const char* password);
  // Every password prompt is answered with a cancel.
  void RefusePasswords() { refuse_ = true; }
  // Lines of the test command: "Testing %s" instead of "Extracting %s".
  void SetTesting(bool testing) { testing_ = testing; }
  // Where answers are read and questions written (null: stdin and stderr). A terminal input
  // is read without echo for passwords.
  void SetConsole(std::FILE* input, std::FILE* prompts);
  // Shows a progress figure on stdout when it is a terminal.
  void SetProgress(bool on) { progress_ = on; }

  bool OnFileStart(const char* name, bool skipping) override;
  bool AskPassword(int kind, const char* name, char* password128) override;
  int AskNextVolume(char* name1024) override;
  void AskReplace(char* answer, char* name1024, uint64_t newSize, uint32_t newDosTime) override;
  // Asked only where somebody can answer: a console input set by SetConsole or a terminal.
  bool AskWriteRetry(const char* text, const char* caption) override;
  void OnFatalExit() override;
  // Ends a progress figure still on the terminal line.
  void Finish();

 protected:
  void WriteLine(const char* text, bool error) override;
  void ShowProgress(int percent) override;

 private:
  std::FILE* Input() const { return input_ ? input_ : stdin; }
  std::FILE* Prompts() const { return prompts_ ? prompts_ : stderr; }
  // One answer line; false at the end of the input.
  bool ReadAnswer(char* line, int size);
  void ClearProgress();

  bool quiet_ = false;
  bool refuse_ = false;
  bool testing_ = false;
  bool progress_ = false;
  int shownPercent_ = -1;
  int stdoutIsTerminal_ = -1;  // not yet asked
  std::FILE* input_ = nullptr;
  std::FILE* prompts_ = nullptr;
};

// text with every control character (below 0x20, and DEL) in caret form ("^[" for ESC,
// "^M" for CR, "^?" for DEL), so that nothing printed can move the cursor, clear the screen
// or start a line anew; cut to fit size bytes.
void ShowableText(const char* text, char* out, size_t size);

// Reads one line from input without echo when it is a terminal (at most size - 1 bytes),
// writing the prompt to prompts first. False when the input ended.
bool ReadHiddenLine(std::FILE* input, std::FILE* prompts, const char* prompt, char* line, int size);
// Ctrl+C (and Ctrl+Break on Windows) asks the run to stop at its next break check.
void CatchConsoleBreaks();
// The DOS date and time as "YYYY-MM-DD HH:MM".
void FormatDosTime(uint32_t dosTime, char* text, int size);
