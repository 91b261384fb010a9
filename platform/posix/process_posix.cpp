#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "platform/error_reporter.h"

// Without a terminal there is nobody to ask: the answer is Cancel.
bool AskRetryBox(const char* text, const char* caption) {
  if (!isatty(STDIN_FILENO) || !isatty(STDERR_FILENO)) return false;
  for (;;) {
    fprintf(stderr, "%s: %s\nRetry (r) or cancel (c)? ", caption, text);
    fflush(stderr);
    char answer[64];
    if (fgets(answer, sizeof answer, stdin) == nullptr) return false;
    if (answer[0] == 'r' || answer[0] == 'R') return true;
    if (answer[0] == 'c' || answer[0] == 'C') return false;
  }
}

// No static destructors run here: they could touch files the fatal path has already closed.
void EndProcess(int code) {
  fflush(nullptr);
  _exit(code);
}
