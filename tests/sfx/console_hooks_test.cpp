/*
 * Drives ConsoleHooks with scripted replies instead of a keyboard: one temporary file supplies the
 * answers and a second one collects the questions. The tests compare what a question returns with
 * the flags it leaves in the global shellState, since a remembered flag or password there answers
 * later questions without any reading. The last test stands apart and checks how control
 * characters are made visible in text.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "sfx/console/console_hooks.h"

namespace {

class ConsoleHooksTest : public testing::Test {
 protected:
  void SetUp() override { ResetShellState(); }
  void TearDown() override {
    ResetShellState();
    if (input_) std::fclose(input_);
    if (prompts_) std::fclose(prompts_);
  }
  // The answers the console reads next; questions go to a scratch file.
  void Answers(const std::string& text) {
    // The input file is replaced on every call, but the prompts file is kept, so questions from
    // several calls pile up in it and can be searched together.
    if (input_) std::fclose(input_);
    input_ = std::tmpfile();
    std::fputs(text.c_str(), input_);
    // Writing leaves the position at the end of the text; without the rewind the hooks would meet
    // end of input at once.
    std::rewind(input_);
    if (!prompts_) prompts_ = std::tmpfile();
    hooks.SetConsole(input_, prompts_);
  }
  // Needs an earlier Answers call, because prompts_ is null until then. The rewind makes it return
  // everything asked so far, not just the latest question.
  std::string Prompts() {
    std::fflush(prompts_);
    std::rewind(prompts_);
    std::string text;
    int c;
    while ((c = std::fgetc(prompts_)) != EOF) text += static_cast<char>(c);
    return text;
  }
  ConsoleHooks hooks;
  std::FILE* input_ = nullptr;
  std::FILE* prompts_ = nullptr;
  // Room for 127 characters and the terminator, which is where the 300-character preset is
  // expected to be cut.
  char answer[128] = {};
};

TEST_F(ConsoleHooksTest, PresetPasswordIsTheShellsOneCopy) {
  Answers("");
  hooks.SetPresetPassword("preset");
  // The preset is the shell's password at once: there is no second copy to fall back on.
  EXPECT_STREQ(shellState.password.data(), "preset");
  EXPECT_TRUE(hooks.AskPassword(PasswordForHeaders, "a.zef", answer));
  EXPECT_STREQ(answer, "preset");
  // Cleared so that the next comparison proves a second write and not a leftover of the first.
  std::memset(answer, 0, sizeof answer);
  EXPECT_TRUE(hooks.AskPassword(PasswordForEntry, "f.txt", answer));
  EXPECT_STREQ(answer, "preset");
  EXPECT_EQ(shellState.runState, Running);
  EXPECT_EQ(Prompts(), "");
  // Forgetting it leaves nothing to answer with: the question goes to the (empty) input.
  hooks.SetPresetPassword(nullptr);
  EXPECT_TRUE(shellState.password.empty());
  EXPECT_FALSE(hooks.AskPassword(PasswordForEntry, "f.txt", answer));
  EXPECT_STREQ(answer, "");
}

TEST_F(ConsoleHooksTest, RefusedPasswordBreaksTheRun) {
  hooks.RefusePasswords();
  // The old content shows that a refusal also empties the buffer, so a caller that ignores the
  // result does not go on with a stale password.
  std::strcpy(answer, "stale");
  EXPECT_FALSE(hooks.AskPassword(PasswordForHeaders, "a.zef", answer));
  EXPECT_STREQ(answer, "");
  EXPECT_EQ(shellState.runState, BreakRequested);
}

TEST_F(ConsoleHooksTest, OverlongPresetIsCutToTheBuffer) {
  std::string longPassword(300, 'x');
  hooks.SetPresetPassword(longPassword.c_str());
  EXPECT_TRUE(hooks.AskPassword(PasswordForHeaders, "a.zef", answer));
  EXPECT_EQ(std::strlen(answer), 127u);
}

TEST_F(ConsoleHooksTest, QuestionsWithoutAnAnswerGiveUp) {
  Answers("");
  char name[1024] = "vol.zef";
  EXPECT_EQ(hooks.AskNextVolume(name), 0);
  char reply = 0;
  hooks.AskReplace(&reply, name, 10, 0);
  EXPECT_EQ(reply, 'N');
  // The input is still at its end, where the call before gave 'N'; getting 'Y' now shows that the
  // flag is looked at before any reading.
  shellState.overwriteAll = true;
  hooks.AskReplace(&reply, name, 10, 0);
  EXPECT_EQ(reply, 'Y');
}

// The two "to all" answers come back as plain 'Y' or 'N' and set a flag in shellState for later
// files. Cancel returns 'C' and also requests the break. An empty new name after "r" leads back to
// the question, so "r", empty line, "n" ends as 'N' with the old name kept.
TEST_F(ConsoleHooksTest, ReplaceAnswersOfTheDialog) {
  struct Case {
    const char* what;
    const char* input;
    char answer;
    const char* name;  // the name buffer afterwards
    bool overwriteAll, skipAll, breakRequested;
  } cases[] = {
      {"yes", "y\n", 'Y', "old.txt", false, false, false},
      {"no", "N\n", 'N', "old.txt", false, false, false},
      {"yes to all", "a\n", 'Y', "old.txt", true, false, false},
      {"no to all", "l\n", 'N', "old.txt", false, true, false},
      {"rename", "r\nnew name.txt\n", 'R', "new name.txt", false, false, false},
      {"rename given up asks again", "r\n\nn\n", 'N', "old.txt", false, false, false},
      {"cancel", "c\n", 'C', "old.txt", false, false, true},
      {"unknown answers ask again", "maybe\nx\n\ny\n", 'Y', "old.txt", false, false, false},
      {"end of input keeps the file", "", 'N', "old.txt", false, false, false},
  };
  for (const Case& c : cases) {
    // Without this, the overwriteAll set by the "yes to all" row would answer the rows after it.
    ResetShellState();
    Answers(c.input);
    char name[1024] = "old.txt";
    char answer = 0;
    // The size is 3 GiB, more than a signed 32-bit number holds, so a narrowing on the way to the
    // prompt or to newFileSize would show. The time is in the packed DOS form, date in the high
    // half: 0x5A8C >> 9 is 45 years after 1980, and 0x6B2A >> 11 is hour 13.
    hooks.AskReplace(&answer, name, 3221225472u, 0x5A8C6B2A);
    EXPECT_EQ(answer, c.answer) << c.what;
    EXPECT_STREQ(name, c.name) << c.what;
    EXPECT_EQ(shellState.overwriteAll, c.overwriteAll) << c.what;
    EXPECT_EQ(shellState.skipAllExisting, c.skipAll) << c.what;
    EXPECT_EQ(shellState.runState == BreakRequested, c.breakRequested) << c.what;
    EXPECT_EQ(shellState.newFileSize, 3221225472u) << c.what;
  }
  std::string shown = Prompts();
  EXPECT_NE(shown.find("The following file already exists\n  old.txt\nWould you like to replace the existing file"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("with this one ?\n  3221225472 bytes, modified on 2025-04-12 13:25"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Rename file"), std::string::npos) << shown;

  // Remembered answers are given without a question.
  Answers("y\n");
  shellState.skipAllExisting = true;
  char name[1024] = "old.txt";
  char answer = 0;
  hooks.AskReplace(&answer, name, 1, 0);
  EXPECT_EQ(answer, 'N');
  char line[8];
  // The hooks read from this same stream, so the "y" line still waiting here proves that the
  // question was not asked.
  EXPECT_NE(std::fgets(line, sizeof line, input_), nullptr) << "the answer was read";
}

// An empty line accepts the proposed name, other text replaces it, and "c" or end of input gives 0
// with the buffer untouched.
TEST_F(ConsoleHooksTest, NextVolumeAnswers) {
  struct Case {
    const char* input;
    int result;
    const char* name;
  } cases[] = {
      {"\n", 1, "set.z00"}, {"other.z00\n", 1, "other.z00"}, {"c\n", 0, "set.z00"}, {"", 0, "set.z00"},
  };
  for (const Case& c : cases) {
    Answers(c.input);
    char name[1024] = "set.z00";
    EXPECT_EQ(hooks.AskNextVolume(name), c.result) << c.input;
    EXPECT_STREQ(name, c.name) << c.input;
  }
  // The empty line that returned 1 in the table now returns 0: in quiet mode the proposed volume
  // is not accepted.
  hooks.SetQuiet(true);
  Answers("\n");
  char name[1024] = "set.z00";
  EXPECT_EQ(hooks.AskNextVolume(name), 0);
}

TEST_F(ConsoleHooksTest, PasswordReadFromTheInput) {
  Answers("typed secret\n");
  EXPECT_TRUE(hooks.AskPassword(PasswordForEntry, "f.txt", answer));
  EXPECT_STREQ(answer, "typed secret");
  EXPECT_NE(Prompts().find("Enter password for the encrypted file:\nf.txt"), std::string::npos);
  // An empty line is no password, but not a cancel.
  ResetShellState();
  Answers("\n");
  EXPECT_FALSE(hooks.AskPassword(PasswordForEntry, "f.txt", answer));
  EXPECT_EQ(shellState.runState, Running);
  // End of input, unlike the empty line above, counts as a cancel: the result is again false, but
  // the run state changes.
  Answers("");
  EXPECT_FALSE(hooks.AskPassword(PasswordForEntry, "f.txt", answer));
  EXPECT_EQ(shellState.runState, BreakRequested);
}

TEST(ShowableTextTest, ControlCharactersInCaretForm) {
  struct Case {
    const char* text;
    size_t size;
    const char* shown;
  };
  // A control character becomes '^' and the character 64 away from it: 0x1b gives "^[" and 0x7f
  // gives "^?". Bytes from 0x80 up pass unchanged, which keeps UTF-8 text intact. The size counts
  // the terminator, so 4 leaves three characters, and the pair for 0x1b after "ab" no longer fits.
  const Case cases[] = {
      {"plain name.txt", 64, "plain name.txt"},
      {"\x1b[2J", 64, "^[[2J"},
      {"a\rb\nc\td", 64, "a^Mb^Jc^Id"},
      {"\x01\x1f\x7f~", 64, "^A^_^?~"},
      {"caf\xc3\xa9", 64, "caf\xc3\xa9"},
      {"ab\x1b", 4, "ab"},  // a caret pair is never cut in half
      {"abcdef", 4, "abc"},
  };
  for (const Case& c : cases) {
    char out[64];
    ShowableText(c.text, out, c.size);
    EXPECT_STREQ(out, c.shown) << c.text;
  }
}

}  // namespace
