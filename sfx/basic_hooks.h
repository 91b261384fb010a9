// Output-hook rules shared by the portable front ends: line formatting and counting, the
// ring of loaded texts, the "nothing after a break" rule of ReportError, progress percent.
#pragma once

#include "platform/hooks.h"

// done/total as a percentage, 0..100; both are scaled down first when done is large.
int ProgressPercent(uint64_t done, uint64_t total);

class BasicHooks : public ShellHooks {
 public:
  const char* LoadText(int id) override;
  void ReportErrorV(const char* archive, const char* format, va_list args) override;
  void LogErrorV(const char* format, va_list args) override;
  void LogText(const char* text) override;
  bool OnFileStart(const char* name, bool skipping) override;
  void OnProgress(uint64_t total, uint64_t done) override;
  void OnVolumeLine() override {}
  void OnDamageReported() override {}
  bool AskPassword(int kind, const char* name, char* password128) override;
  int AskNextVolume(char* name1024) override;
  void AskReplace(char* answer, char* name1024, uint64_t newSize, uint32_t newDosTime) override;
  bool AskWriteRetry(const char*, const char*) override { return false; }  // nobody to ask
  void PumpMessage() override {}
  void OnFatalExit() override {}

 protected:
  ~BasicHooks() {}
  // One line of the message log; error lines are counted by the caller.
  virtual void WriteLine(const char* text, bool error) = 0;
  virtual void ShowProgress(int /*percent*/) {}
  void LogLine(const char* format, ...);

 private:
  char loaded_[8][256] = {};
  int nextLoaded_ = 0;
};
