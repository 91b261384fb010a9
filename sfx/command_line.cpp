/*
 * Copies the switches behind the program name into the shell state and looks there for the silent
 * switch.
 */
#include "sfx/command_line.h"

#include <cstring>

#include "platform/hooks.h"
#include "platform/text.h"

void ParseCommandLine(const char* commandLine, ShellState* state) {
  state->switchText[0] = 0;
  if (commandLine == nullptr) return;
  const char* p = commandLine;
  if (*p == '"') {
    // A quoted program name may contain spaces, so the search for the tail starts at its closing
    // quote.
    p = std::strchr(p + 1, '"');
    if (p == nullptr) return;  // unterminated program name: no switches
  }
  const char* tail = std::strpbrk(p, " /");
  if (tail == nullptr) return;
  char* text = state->switchText;
  CopyAtMost(text, tail, sizeof state->switchText - 1);
  text[sizeof state->switchText - 1] = 0;

  int quotes = 0;
  for (int i = 0; text[i] != 0; i++) {
    if (text[i] == '"') quotes++;
    // An odd count means the position is inside quotes, so the -s in "C:\a -s" is passed over.
    if (quotes % 2 != 0) continue;
    bool starts = (text[i] == '-' && (i == 0 || text[i - 1] == ' ')) || text[i] == '/';
    if (starts && (text[i + 1] == 's' || text[i + 1] == 'S') && (text[i + 2] == ' ' || text[i + 2] == 0)) {
      state->silentLevel = 1;
      state->silentFromCommandLine = true;
      break;
    }
  }
  if (text[std::strspn(text, " ")] == 0) text[0] = 0;
}
