#include "sfx/console/console_hooks.h"

#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

namespace {

void Wipe(char* p, size_t n) {
  volatile char* v = p;
  for (size_t i = 0; i < n; i++) v[i] = 0;
}

// Reads a line from stdin into line; strips the line end. False at end of input.
bool ReadLine(char* line, int size) {
  if (std::fgets(line, size, stdin) == nullptr) return false;
  size_t n = std::strlen(line);
  bool complete = n > 0 && line[n - 1] == '\n';
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
  if (!complete) {
    // Drop the rest of an overlong line.
    int c;
    while ((c = std::fgetc(stdin)) != EOF && c != '\n') {
    }
  }
  return true;
}

}  // namespace

bool ReadHiddenLine(const char* prompt, char* line, int size) {
  line[0] = 0;
#ifdef _WIN32
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &mode)) return false;
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  bool ok = ReadLine(line, size);
  SetConsoleMode(input, mode);
#else
  if (!isatty(STDIN_FILENO)) return false;
  struct termios saved;
  if (tcgetattr(STDIN_FILENO, &saved) != 0) return false;
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  bool ok = ReadLine(line, size);
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
#endif
  std::fputs("\n", stderr);
  return ok;
}

void ConsoleHooks::SetPresetPassword(const char* password) {
  Wipe(preset_, sizeof preset_);
  hasPreset_ = password != nullptr && password[0] != 0;
  if (hasPreset_) std::snprintf(preset_, sizeof preset_, "%s", password);
}

bool ConsoleHooks::AskPassword(int kind, const char* name, char* password128) {
  if (shellState.password[0] == 0) {
    if (refuse_) {
      password128[0] = 0;
      shellState.runState = BreakRequested;
      return false;
    }
    if (hasPreset_) {
      std::memcpy(shellState.password, preset_, sizeof shellState.password);
    } else {
      char prompt[1200];
      std::snprintf(prompt, sizeof prompt, "%s %s: ",
                    kind == PasswordForHeaders ? "Enter password for the archive" : "Enter password for",
                    name ? name : "");
      char line[128];
      if (quiet_ || !ReadHiddenLine(prompt, line, sizeof line)) {
        Wipe(line, sizeof line);
        password128[0] = 0;
        shellState.runState = BreakRequested;
        return false;
      }
      std::memcpy(shellState.password, line, sizeof shellState.password);
      Wipe(line, sizeof line);
    }
    shellState.password[sizeof shellState.password - 1] = 0;
    if (shellState.password[0] == 0) {
      password128[0] = 0;
      return false;
    }
  }
  std::memcpy(password128, shellState.password, 128);
  return true;
}

int ConsoleHooks::AskNextVolume(char*) { return 0; }

void ConsoleHooks::AskReplace(char* answer, char*, uint64_t, uint32_t) {
  *answer = shellState.overwriteAll ? 'Y' : 'N';
}

void ConsoleHooks::WriteLine(const char* text, bool error) {
  if (quiet_) return;
  std::FILE* out = error ? stderr : stdout;
  std::fputs(text, out);
  std::fputc('\n', out);
  std::fflush(out);
}
