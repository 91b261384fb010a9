/*
 * Feeds whole command lines to ParseCommandLine and checks what it leaves in the global
 * shellState: the text behind the program name, the silent level and the flag that tells where the
 * silence came from. A table of lines drives one parameterized test, and a separate test covers a
 * line that is too long. Because the result is global, both tests reset the shell state before and
 * after themselves.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/hooks.h"
#include "sfx/command_line.h"

namespace {

struct CommandLineCase {
  const char* what;
  const char* commandLine;
  const char* switchText;
  bool silent;
};

// An unquoted program name ends at the first space or '/', so setup.exe/s leaves "/s", while a tab
// stays part of the name and leaves nothing.
const CommandLineCase kCommandLines[] = {
    {"quoted program, space and /s", "\"C:\\a b\\setup.exe\" /s", " /s", true},
    {"unquoted program, space and -s", "setup.exe -s", " -s", true},
    {"upper-case S", "setup.exe -S", " -S", true},
    {"-s2 is another switch", "setup.exe -s2", " -s2", false},
    {"/silent is another switch", "setup.exe /silent", " /silent", false},
    {"-s inside quotes", "setup.exe \"-s \"", " \"-s \"", false},
    {"-s after a closed pair of quotes", "setup.exe \"x\" -s", " \"x\" -s", true},
    {"x-s: '-' must follow a space", "setup.exe x-s", " x-s", false},
    {"x/s: '/' needs nothing before it", "setup.exe x/s", " x/s", true},
    {"unterminated quoted program name", "\"C:\\a b\\setup.exe /s", "", false},
    {"only trailing spaces", "\"setup.exe\"   ", "", false},
    {"no switch text at all", "setup.exe", "", false},
    {"a '/' right after the program name", "setup.exe/s", "/s", true},
    {"quoted name with a '/' inside it", "\"C:/a/setup.exe\" -s x", " -s x", true},
    {"only a space separates (a tab does not)", "setup.exe\t-s", "", false},
    {"-s followed by more text", "setup.exe -s /d=x", " -s /d=x", true},
};

class CommandLineTest : public testing::TestWithParam<CommandLineCase> {
 protected:
  void SetUp() override { ResetShellState(); }
  void TearDown() override { ResetShellState(); }
};

TEST_P(CommandLineTest, SwitchTextAndSilentSwitch) {
  const CommandLineCase& c = GetParam();
  ParseCommandLine(c.commandLine, &shellState);
  EXPECT_STREQ(shellState.switchText, c.switchText) << c.what;
  EXPECT_EQ(shellState.silentLevel, c.silent ? 1 : 0) << c.what;
  EXPECT_EQ(shellState.silentFromCommandLine, c.silent) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLineTest, testing::ValuesIn(kCommandLines));

TEST(CommandLineLimits, SwitchTextIsCutTo1023Characters) {
  ResetShellState();
  // The program name fills indexes 0 to 8, so the switch text starts at index 9 with the space;
  // the 1023 characters kept are that space and 1022 x's.
  std::string line = "setup.exe " + std::string(3000, 'x');
  ParseCommandLine(line.c_str(), &shellState);
  EXPECT_EQ(std::string(shellState.switchText), line.substr(9, 1023));
  ResetShellState();
}

}  // namespace
