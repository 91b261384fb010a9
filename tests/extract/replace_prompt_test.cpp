// What the extraction relies on from every front end's replace question: a "yes" (also a
// remembered "yes to all") leaves the existing file without its attributes, so that a read-only
// file can be replaced; any other answer leaves the file as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/file_system.h"
#include "sfx/console/console_hooks.h"
#include "tests/extract/output_test_support.h"
#include "tests/support/recording_hooks.h"

namespace {

struct PromptCase {
  const char* what;
  bool overwriteAll;        // set before the question
  const char* consoleInput;  // the console front end's answer lines
  char recorded;             // the recording front end's queued answer (0: none queued)
  char answer;
  bool cleared;
};

const PromptCase kCases[] = {
    {"yes", false, "y\n", 'Y', 'Y', true},
    {"yes to all", false, "a\n", 'A', 'Y', true},
    {"remembered yes to all", true, "", 0, 'Y', true},
    {"no", false, "n\n", 'N', 'N', false},
    {"no to all", false, "l\n", 'L', 'N', false},
    {"rename", false, "r\nother.txt\n", 'R', 'R', false},
    {"cancel", false, "c\n", 'C', 'C', false},
};

class ReplacePromptTest : public testing::Test {
 protected:
  void SetUp() override { ResetShellState(); }
  void TearDown() override {
    WriteAttributes("old.txt", nullptr, 0);
    ResetShellState();
  }
  void MakeReadOnlyFile() {
    WriteBytes("old.txt", "old");
    ASSERT_TRUE(WriteAttributes("old.txt", nullptr, AttributeReadOnly | AttributeArchive));
    ASSERT_EQ(ReadAttributes("old.txt", nullptr) & AttributeReadOnly, AttributeReadOnly);
  }
  bool ReadOnlyNow() { return (ReadAttributes("old.txt", nullptr) & AttributeReadOnly) != 0; }

  DestinationFolder folder_;
};

TEST_F(ReplacePromptTest, ConsoleYesClearsTheExistingFilesAttributes) {
  for (const PromptCase& c : kCases) {
    MakeReadOnlyFile();
    ResetShellState();
    shellState.overwriteAll = c.overwriteAll;
    std::FILE* input = std::tmpfile();
    std::FILE* prompts = std::tmpfile();
    ASSERT_NE(input, nullptr);
    ASSERT_NE(prompts, nullptr);
    std::fputs(c.consoleInput, input);
    std::rewind(input);
    ConsoleHooks hooks;
    hooks.SetConsole(input, prompts);
    char name[1024] = "old.txt";
    char answer = 0;
    hooks.AskReplace(&answer, name, 3, 0);
    std::fclose(input);
    std::fclose(prompts);
    EXPECT_EQ(answer, c.answer) << c.what;
    EXPECT_EQ(ReadOnlyNow(), !c.cleared) << c.what;
    EXPECT_EQ(ReadBytes("old.txt"), "old") << c.what << ": the question itself never touches the data";
  }
}

TEST_F(ReplacePromptTest, RecordingYesClearsTheExistingFilesAttributes) {
  for (const PromptCase& c : kCases) {
    MakeReadOnlyFile();
    ScopedRecordingHooks rec;
    shellState.overwriteAll = c.overwriteAll;
    if (c.recorded != 0) rec->replaceAnswers = {c.recorded};
    rec->renameNames = {"other.txt"};
    char name[1024] = "old.txt";
    char answer = 0;
    AskReplace(&answer, name, 3, 0);
    EXPECT_EQ(answer, c.answer) << c.what;
    EXPECT_EQ(ReadOnlyNow(), !c.cleared) << c.what;
    EXPECT_EQ(ReadBytes("old.txt"), "old") << c.what;
  }
}

}  // namespace
