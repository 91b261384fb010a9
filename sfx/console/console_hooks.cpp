#include "sfx/console/console_hooks.h"

#include <cctype>
#include <cinttypes>
#include <csignal>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

#include "platform/file_system.h"
#include "platform/paths.h"

namespace {

// Reads a line into line; strips the line end. False at the end of the input.
bool ReadLine(std::FILE* input, char* line, int size) {
  if (std::fgets(line, size, input) == nullptr) {
    line[0] = 0;
    return false;
  }
  size_t n = std::strlen(line);
  // fgets stops early when the buffer is full. With 64 bytes it stores 63 characters, and what
  // follows must be dropped or it would answer the next question.
  bool complete = n > 0 && line[n - 1] == '\n';
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
  if (!complete) {
    // Drop the rest of an overlong line.
    int c;
    while ((c = std::fgetc(input)) != EOF && c != '\n') {
    }
  }
  return true;
}

bool IsTerminal(std::FILE* file) {
#ifdef _WIN32
  return _isatty(_fileno(file)) != 0;
#else
  return isatty(fileno(file)) != 0;
#endif
}

// "size bytes, modified on date" of an existing object (the size only for files); false when
// nothing is found under the name.
bool DescribeExisting(const char* name, char* text, size_t size, bool* isFolder) {
  DirEntry entry;
  text[0] = 0;
  *isFolder = false;
  if (!LookUp(name, nullptr, &entry)) return false;
  *isFolder = entry.isFolder;
  char when[32];
  FormatDosTime(entry.dosTime, when, sizeof when);
  if (entry.isFolder)
    std::snprintf(text, size, "%s %s", LoadText(TextModifiedOn), when);
  else
    std::snprintf(text, size, "%" PRIu64 " %s, %s %s", entry.size, LoadText(TextBytes), LoadText(TextModifiedOn), when);
  return true;
}

}  // namespace

void ShowableText(const char* text, char* out, size_t size) {
  if (size == 0) return;
  size_t n = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; p++) {
    bool control = *p < 0x20 || *p == 0x7F;
    size_t need = control ? 2 : 1;
    // Keeps a byte for the terminator and does not split a caret pair: with size 4, two letters
    // followed by ESC give just the two letters.
    if (n + need >= size) break;
    if (control) {
      out[n++] = '^';
      out[n++] = static_cast<char>(*p == 0x7F ? '?' : *p + 0x40);
    } else {
      out[n++] = static_cast<char>(*p);
    }
  }
  out[n] = 0;
}

void FormatDosTime(uint32_t dosTime, char* text, int size) {
  // The fields from the top are 7 bits of year since 1980, 4 of month, 5 of day, 5 of hour and 6
  // of minute; the seconds are dropped. 0x586F73C0 gives "2024-03-15 14:30", which needs 17 bytes
  // with the terminator.
  std::snprintf(text, static_cast<size_t>(size), "%04u-%02u-%02u %02u:%02u", 1980 + (dosTime >> 25),
                (dosTime >> 21) & 15, (dosTime >> 16) & 31, (dosTime >> 11) & 31, (dosTime >> 5) & 63);
}

bool ReadHiddenLine(std::FILE* input, std::FILE* prompts, const char* prompt, char* line, int size) {
  line[0] = 0;
  std::fputs(prompt, prompts);
  std::fflush(prompts);
  // Redirected input has no echo to switch off. The line end written afterwards closes the prompt
  // line, since no typed Enter does it.
  if (!IsTerminal(input)) {
    bool ok = ReadLine(input, line, size);
    std::fputs("\n", prompts);
    return ok;
  }
#ifdef _WIN32
  HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(input)));
  DWORD mode = 0;
  // Echo is changed only when the current mode could be read, because that mode is what gets
  // restored after the line.
  bool hide = console != INVALID_HANDLE_VALUE && GetConsoleMode(console, &mode);
  if (hide) SetConsoleMode(console, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  bool ok = ReadLine(input, line, size);
  if (hide) SetConsoleMode(console, mode);
#else
  struct termios saved;
  bool hide = tcgetattr(fileno(input), &saved) == 0;
  if (hide) {
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // With ECHO off, ECHONL still shows the typed line end, so the cursor leaves the prompt line.
    // The Windows branch has no such flag here and writes the line end itself further down.
    quiet.c_lflag |= ECHONL;
    // TCSAFLUSH also discards input typed before the prompt, so it cannot become part of the
    // password.
    tcsetattr(fileno(input), TCSAFLUSH, &quiet);
  }
  bool ok = ReadLine(input, line, size);
  if (hide) tcsetattr(fileno(input), TCSAFLUSH, &saved);
#endif
#ifdef _WIN32
  std::fputs("\n", prompts);
#endif
  return ok;
}

void ConsoleHooks::SetPresetPassword(const char* password) {
  // Wiping first means that null leaves the password empty. A longer password is cut to the size
  // of the shell's buffer.
  shellState.password.Wipe();
  if (password != nullptr) std::snprintf(shellState.password.data(), shellState.password.size(), "%s", password);
}

void ConsoleHooks::SetConsole(std::FILE* input, std::FILE* prompts) {
  input_ = input;
  prompts_ = prompts;
}

bool ConsoleHooks::ReadAnswer(char* line, int size) {
  // The question may still sit in the stream's buffer, so it is pushed out before the read blocks.
  std::fflush(Prompts());
  return ReadLine(Input(), line, size);
}

bool ConsoleHooks::AskWriteRetry(const char* text, const char* caption) {
  // With no input set, both stdin and stderr must be terminals: one to answer on, the other to
  // show the question. An input given by SetConsole is used without that check.
  if (quiet_ || (input_ == nullptr && (!IsTerminal(stdin) || !IsTerminal(stderr)))) return false;
  ClearProgress();
  for (;;) {
    char shown[2048];
    ShowableText(text, shown, sizeof shown);
    std::fprintf(Prompts(), "%s: %s\nRetry (r) or cancel (c)? ", caption, shown);
    char answer[64];
    // The end of the input counts as cancel; without this exit the loop would ask forever.
    if (!ReadAnswer(answer, sizeof answer)) return false;
    if (answer[0] == 'r' || answer[0] == 'R') return true;
    if (answer[0] == 'c' || answer[0] == 'C') return false;
  }
}

bool ConsoleHooks::OnFileStart(const char* name, bool skipping) {
  // Skipped files keep the base class's line even while testing.
  if (!testing_ || skipping) return BasicHooks::OnFileStart(name, skipping);
  LogLine("Testing %s", name);
  PumpMessage();
  return shellState.runState == Running;
}

bool ConsoleHooks::AskPassword(int kind, const char* name, char* password128) {
  // The prompt appears only while the shell has no password. Once entered it answers later calls,
  // and a preset password is used even when prompts are refused.
  if (shellState.password.empty()) {
    if (refuse_) {
      password128[0] = 0;
      shellState.runState = BreakRequested;
      return false;
    }
    ClearProgress();
    char prompt[2200], shown[2048];
    ShowableText(name ? name : "", shown, sizeof shown);
    std::snprintf(prompt, sizeof prompt, "%s\n%s\n%s: ", "Enter password for the encrypted file:", shown,
                  kind == PasswordForHeaders ? "Password of the archive" : "Password");
    // Read straight into the shell's password: no other copy of it is left on the stack.
    if (quiet_ || !ReadHiddenLine(Input(), Prompts(), prompt, shellState.password.data(),
                                  int(shellState.password.size()))) {
      // A failed read may have left characters in the shell's buffer, so it is wiped before the
      // break is requested.
      shellState.password.Wipe();
      password128[0] = 0;
      shellState.runState = BreakRequested;
      return false;
    }
    shellState.password.data()[shellState.password.size() - 1] = 0;
    // An empty line gives no password but leaves runState alone, so unlike a cancel it does not
    // stop the run.
    if (shellState.password.empty()) {
      password128[0] = 0;
      return false;
    }
  }
  // Copies 128 bytes whatever the password's length, so the caller's buffer must have that size.
  std::memcpy(password128, shellState.password.data(), 128);
  return true;
}

int ConsoleHooks::AskNextVolume(char* name1024) {
  if (quiet_) return 0;
  ClearProgress();
  std::FILE* out = Prompts();
  char shown[2048];
  ShowableText(name1024, shown, sizeof shown);
  std::fprintf(out, "%s\n%s\n  %s\n%s: ", "Next volume is required",
               "You need to have the following volume to continue extraction:", shown,
               "Enter to try again, another name, or C to cancel");
  char line[1024];
  if (!ReadAnswer(line, sizeof line)) {
    std::fputc('\n', out);
    return 0;
  }
  // Only a single letter cancels; a volume name that merely begins with c is taken as a name.
  if ((line[0] == 'c' || line[0] == 'C') && line[1] == 0) return 0;
  // An empty line leaves name1024 as it was, and returning 1 then means trying the same volume
  // again.
  if (line[0] != 0) std::snprintf(name1024, 1024, "%s", line);
  return 1;
}

void ConsoleHooks::AskReplace(char* answer, char* name1024, uint64_t newSize, uint32_t newDosTime) {
  shellState.newFileSize = newSize;
  shellState.newFileTime = newDosTime;
  for (;;) {
    char reply = 0;
    // This test comes before the quiet one, so a quiet run with overwriteAll set still replaces
    // files.
    if (shellState.overwriteAll) {
      reply = 'Y';
    } else if (shellState.skipAllExisting || quiet_) {
      reply = 'N';
    } else {
      ClearProgress();
      std::FILE* out = Prompts();
      char name[1024], shown[2048];
      std::snprintf(name, sizeof name, "%s", name1024);
      ForwardToBackslash(name, nullptr, sizeof name);
      ShowableText(name, shown, sizeof shown);
      char existing[256], when[32], incoming[256];
      bool folder = false;
      DescribeExisting(name1024, existing, sizeof existing, &folder);
      FormatDosTime(newDosTime, when, sizeof when);
      // An existing folder with a new size of 0 is described by date alone, as a size would say
      // nothing.
      if (folder && newSize == 0)
        std::snprintf(incoming, sizeof incoming, "%s %s", LoadText(TextModifiedOn), when);
      else
        std::snprintf(incoming, sizeof incoming, "%" PRIu64 " %s, %s %s", newSize, LoadText(TextBytes), LoadText(TextModifiedOn), when);
      std::fprintf(out, "%s\n  %s\n%s\n  %s\n%s\n  %s\n%s: ", "The following file already exists", shown,
                   "Would you like to replace the existing file", existing, "with this one ?", incoming,
                   "[Y]es, [N]o, Yes to [A]ll, No to a[L]l, [R]ename, [C]ancel");
      char line[1024];
      if (!ReadAnswer(line, sizeof line)) {
        std::fputc('\n', out);
        reply = 'N';  // nobody to ask: the existing file stays
      } else {
        int c = std::toupper(static_cast<unsigned char>(line[0]));
        // An empty answer or one of several characters is not guessed at: continue starts the
        // outer loop again and repeats the whole question.
        if (line[0] == 0 || line[1] != 0) continue;
        switch (c) {
          case 'Y': reply = 'Y'; break;
          case 'N': reply = 'N'; break;
          case 'A': shellState.overwriteAll = true; reply = 'Y'; break;
          case 'L': shellState.skipAllExisting = true; reply = 'N'; break;
          case 'C': shellState.runState = BreakRequested; reply = 'C'; break;
          case 'R': {
            std::fprintf(out, "%s\n  %s\n%s: ", "Rename file", shown, "to");
            char renamed[1024];
            // Without a new name the main question is asked again. If the input has ended, that
            // round meets the end as well and answers 'N'.
            if (!ReadAnswer(renamed, sizeof renamed) || renamed[0] == 0) continue;
            // The new name goes back through the caller's buffer of 1024 bytes. This path returns
            // early, so the existing file's attributes are not touched.
            std::snprintf(name1024, 1024, "%s", renamed);
            *answer = 'R';
            return;
          }
          default: continue;
        }
      }
    }
    if (reply == 'Y') ClearAttributes(name1024, nullptr);
    *answer = reply;
    return;
  }
}

void ConsoleHooks::OnFatalExit() {
  Finish();
  shellState.password.Wipe();
  std::fflush(stdout);
  std::fflush(stderr);
}

void ConsoleHooks::ShowProgress(int percent) {
  if (!progress_ || quiet_ || percent == shownPercent_) return;
  // Asked once: a system call for every refill of the input adds up over small files.
  if (stdoutIsTerminal_ < 0) stdoutIsTerminal_ = IsTerminal(stdout) ? 1 : 0;
  if (stdoutIsTerminal_ == 0) return;
  shownPercent_ = percent;
  std::printf("\r%3d%%", percent);
  std::fflush(stdout);
}

void ConsoleHooks::ClearProgress() {
  // A negative shownPercent_ means no figure is on the line. Resetting it also makes the next
  // ShowProgress draw again, even for the same percentage.
  if (shownPercent_ < 0) return;
  shownPercent_ = -1;
  // The four spaces cover the figure's width, three digits and the percent sign; the second return
  // puts the cursor back at the start.
  std::fputs("\r    \r", stdout);
  std::fflush(stdout);
}

void ConsoleHooks::Finish() { ClearProgress(); }

void ConsoleHooks::WriteLine(const char* text, bool error) {
  if (quiet_) return;
  // The figure has no line end, so without this the message would be written behind it.
  ClearProgress();
  std::FILE* out = error ? stderr : stdout;
  char shown[4096];
  ShowableText(text, shown, sizeof shown);
  std::fputs(shown, out);
  std::fputc('\n', out);
  std::fflush(out);
}

namespace {

void OnInterrupt(int) {
  // The core ends the run at its next break check, deleting the file it was writing.
  shellState.runState = BreakRequested;
}

#ifdef _WIN32
BOOL WINAPI OnConsoleBreak(DWORD type) {
  // FALSE passes other events on to the next handler. TRUE below keeps the default handler from
  // ending the process before the run can stop by itself.
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  shellState.runState = BreakRequested;
  return TRUE;
}
#endif

}  // namespace

void CatchConsoleBreaks() {
  std::signal(SIGINT, OnInterrupt);
#ifdef _WIN32
  SetConsoleCtrlHandler(OnConsoleBreak, TRUE);
#endif
}
