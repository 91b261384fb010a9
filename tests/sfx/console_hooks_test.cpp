#include <gtest/gtest.h>

#include <cstring>

#include "sfx/console/console_hooks.h"

namespace {

class ConsoleHooksTest : public testing::Test {
 protected:
  void SetUp() override { std::memset(&shellState, 0, sizeof shellState); }
  void TearDown() override { std::memset(&shellState, 0, sizeof shellState); }
  ConsoleHooks hooks;
  char answer[128] = {};
};

TEST_F(ConsoleHooksTest, PresetPasswordIsGivenAndKept) {
  hooks.SetPresetPassword("preset");
  EXPECT_TRUE(hooks.AskPassword(PasswordForHeaders, "a.zef", answer));
  EXPECT_STREQ(answer, "preset");
  EXPECT_STREQ(shellState.password, "preset");
  // Once known, the password is given again without looking at the preset.
  hooks.SetPresetPassword(nullptr);
  std::memset(answer, 0, sizeof answer);
  EXPECT_TRUE(hooks.AskPassword(PasswordForEntry, "f.txt", answer));
  EXPECT_STREQ(answer, "preset");
  EXPECT_EQ(shellState.runState, Running);
}

TEST_F(ConsoleHooksTest, RefusedPasswordBreaksTheRun) {
  hooks.RefusePasswords();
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
  char name[1024] = "vol.zef";
  EXPECT_EQ(hooks.AskNextVolume(name), 0);
  char reply = 0;
  hooks.AskReplace(&reply, name, 10, 0);
  EXPECT_EQ(reply, 'N');
  shellState.overwriteAll = true;
  hooks.AskReplace(&reply, name, 10, 0);
  EXPECT_EQ(reply, 'Y');
}

}  // namespace
