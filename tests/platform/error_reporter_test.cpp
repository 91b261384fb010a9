/*
 * Checks how the error reporter chooses an exit code, what its reports write, and how the retry
 * prompt and the break check behave. Calls that return are watched through recording hooks in the
 * test process; calls that end the process run in a death-test child, whose stderr and exit code
 * the parent matches. The exit code, shellState, the hooks, the tick source and the prompt outlive
 * a single call, so tests set or reset what they rely on first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/disk_file.h"
#include "platform/error_reporter.h"
#include "platform/error_value.h"
#include "platform/heap.h"
#include "tests/platform/file_test_support.h"
#include "tests/support/recording_hooks.h"

namespace {

TEST(ErrorReporterTest, SetExitCodeFollowsThePriorityRule) {
  struct Case {
    const char* what;
    std::vector<ExitCode> recorded;
    ExitCode expected;
  };
  // The rule is no simple ranking. CreateFailed and BadChecksum replace each other, so the later
  // one wins, while Warning and FatalError give way to some codes already recorded.
  const Case cases[] = {
      {"a warning does not replace a checksum error", {BadChecksum, Warning}, BadChecksum},
      {"a fatal error replaces a warning", {Warning, FatalError}, FatalError},
      {"a fatal error does not replace a create error", {CreateFailed, FatalError}, CreateFailed},
      {"a break does not replace a warning", {Warning, UserBreak}, Warning},
      {"a create error replaces a checksum error", {BadChecksum, CreateFailed}, CreateFailed},
      {"a checksum error replaces a create error", {CreateFailed, BadChecksum}, BadChecksum},
      {"a warning is recorded over success", {Warning}, Warning},
      {"a break is recorded over success", {UserBreak}, UserBreak},
      {"a warning does not replace a break", {UserBreak, Warning}, UserBreak},
      {"a fatal error does not replace a break", {UserBreak, FatalError}, UserBreak},
      {"memory replaces a fatal error", {FatalError, OutOfMemory}, OutOfMemory},
      {"write failure replaces a break", {UserBreak, WriteFailed}, WriteFailed},
      {"open failure replaces memory", {OutOfMemory, OpenFailed}, OpenFailed},
      {"a fatal error does not replace a fatal error's successor", {FatalError, BadChecksum, FatalError}, BadChecksum},
  };
  for (const Case& c : cases) {
    // SetExitCode weighs the new code against the recorded one, so without this reset a row would
    // start from the result of the row before.
    ResetReporter();
    EXPECT_EQ(GetExitCode(), Success);
    for (ExitCode code : c.recorded) SetExitCode(code);
    EXPECT_EQ(GetExitCode(), c.expected) << c.what;
  }
  ResetReporter();
  EXPECT_EQ(GetExitCode(), Success);
}

TEST(ErrorReporterTest, NonFatalReportsWriteTheirLineOnly) {
  ScopedRecordingHooks rec;
  ResetReporter();
  ReportOpenError("arc.zef");
  ReportCreateError("out\\file.txt");
  EXPECT_THAT(rec->errors, testing::ElementsAre("Cannot open arc.zef", "Cannot create out\\file.txt"));
  EXPECT_EQ(GetExitCode(), Success);
  EXPECT_EQ(shellState.errorLines, 2);
  shellState.runState = BreakRequested;
  ReportOpenError("late.zef");
  EXPECT_EQ(rec->errors.size(), 2u) << "nothing is written after a break request";
}

std::vector<std::string> promptTexts;
bool answer = false;
// Overwrites the last error with 5 on purpose, so that a caller which does not restore it is
// noticed.
bool Scripted(const char* text) {
  promptTexts.push_back(text);
  SetLastErrorValue(5);
  return answer;
}

TEST(ErrorReporterTest, PromptWriteRetryAsksAndKeepsTheLastError) {
  ScopedRecordingHooks rec;
  SetRetryPrompt(Scripted);
  promptTexts.clear();
  answer = true;
  SetLastErrorValue(1234);
  EXPECT_TRUE(PromptWriteRetry("d:\\out.bin"));
  // The prompt has set 5 in the meantime, so 1234 can only be here if it was put back after the
  // question.
  EXPECT_EQ(GetLastErrorValue(), 1234u);
  answer = false;
  EXPECT_FALSE(PromptWriteRetry("x"));
  EXPECT_THAT(promptTexts, testing::ElementsAre("Write error in the file d:\\out.bin. Probably the disk is full",
                                                "Write error in the file x. Probably the disk is full"));
  EXPECT_TRUE(rec->errors.empty()) << "the question writes no line";
  SetRetryPrompt(nullptr);
}

uint32_t fakeTicks = 0;
// Time moves only when a test writes fakeTicks, which lets the limit be hit to the exact
// millisecond.
uint32_t FakeTicks() { return fakeTicks; }

class CheckUserBreakTest : public testing::Test {
 protected:
  void SetUp() override {
    SetTickSource(FakeTicks);
    ResetBreakClock();
  }
  void TearDown() override {
    SetTickSource(nullptr);
    // A first tick taken from fakeTicks must not be measured against another tick source later.
    ResetBreakClock();
  }
  // As a member it is built before SetUp and destroyed after TearDown, so the recording hooks
  // cover both.
  ScopedRecordingHooks rec;
};

TEST_F(CheckUserBreakTest, FirstHundredMillisecondsHandleNoMessage) {
  // Adding 50 gives 0xFFFFFFF2 and another 50 gives 0x24. The elapsed 100 comes out right only as
  // an unsigned difference.
  fakeTicks = 0xFFFFFFC0;  // the tick count wraps in between
  CheckUserBreak();
  fakeTicks += 50;
  CheckUserBreak();
  fakeTicks += 50;
  CheckUserBreak();
  EXPECT_EQ(rec->pumpCount, 0);
  // Exactly 100 elapsed still handles nothing; 101 is the first value that does.
  fakeTicks += 1;
  CheckUserBreak();
  EXPECT_EQ(rec->pumpCount, 1);
  // No time has passed since the last call, yet this one handles a message too, because the time
  // is counted from the first call.
  CheckUserBreak();
  fakeTicks += 5000;
  CheckUserBreak();
  EXPECT_EQ(rec->pumpCount, 3) << "one message per call, the first tick is never renewed";
}

TEST_F(CheckUserBreakTest, BreakWithinTheFirstHundredMillisecondsIsNotSeenYet) {
  fakeTicks = 1000;
  shellState.runState = BreakRequested;
  CheckUserBreak();
  fakeTicks = 1100;
  // 1100 - 1000 is 100, which is not yet over the limit. Had the request been seen, the process
  // would have ended here.
  CheckUserBreak();
  EXPECT_EQ(rec->pumpCount, 0);
}

TEST(CheckUserBreakRealTimeTest, FirstCallReturns) {
  ScopedRecordingHooks rec;
  SetTickSource(nullptr);
  ResetBreakClock();
  // The first call has to take the current tick as its start; measured from zero, a large tick
  // count would pass the limit at once.
  CheckUserBreak();
  EXPECT_EQ(rec->pumpCount, 0);
  ResetBreakClock();
}

using ErrorReporterDeathTest = CheckUserBreakTest;

// The child uses hooks that print, since anything recorded in its memory would be lost to the
// parent. Tick 10 starts the clock and 200 is 190 later, so the request is seen. The exit with 0
// is reached only if CheckUserBreak returns, and then fails the match with 255.
TEST_F(ErrorReporterDeathTest, BreakRequestEndsWith255AndWritesNoLine) {
  EXPECT_EXIT(
      {
        StderrHooks hooks;
        SetHooks(&hooks);
        fakeTicks = 10;
        CheckUserBreak();
        shellState.runState = BreakRequested;
        fakeTicks = 200;
        CheckUserBreak();
        std::exit(0);
      },
      testing::ExitedWithCode(255), testing::AllOf(testing::HasSubstr("fatal-exit"),
                                                   testing::Not(testing::HasSubstr("error:"))));
}

TEST_F(ErrorReporterDeathTest, ExitProgramUsesTheCallsCodeAndCleansUp) {
  TempFolder dir;
  const std::string created = dir / "created.bin";
  const std::string opened = dir / "opened.bin";
  WriteBytes(opened, "keep");
  // The child ends with 2, the code of the call, although BadChecksum is recorded and FatalError
  // would not replace it under the priority rule.
  EXPECT_EXIT(
      {
        StderrHooks hooks;
        SetHooks(&hooks);
        SetExitCode(BadChecksum);
        DiskFile a;
        DiskFile b;
        a.Create(created.c_str());
        a.Write("partial", 7);
        b.Open(opened.c_str(), nullptr);
        ExitProgram(FatalError);
      },
      testing::ExitedWithCode(2), "fatal-exit");
  // The file created but never closed is gone after the exit, while the one that was only opened
  // keeps its content.
  EXPECT_FALSE(std::filesystem::exists(created));
  EXPECT_EQ(ReadBytes(opened), "keep");
}

// A front end whose fatal-exit step fails in turn.
class FailingFatalExitHooks final : public BasicHooks {
 public:
  // Enters ExitProgram again while the outer call is still in its exit step. Without a guard the
  // two would call each other endlessly.
  void OnFatalExit() override {
    std::fprintf(stderr, "fatal-exit\n");
    ExitProgram(WriteFailed);
  }

 protected:
  void WriteLine(const char*, bool) override {}
};

TEST_F(ErrorReporterDeathTest, FatalErrorInsideTheFatalPathEndsAtOnce) {
  // 5 comes from the inner call with WriteFailed. The outer FatalError would have given 2, so the
  // inner call ends the process first.
  EXPECT_EXIT(
      {
        FailingFatalExitHooks hooks;
        SetHooks(&hooks);
        ExitProgram(FatalError);
      },
      testing::ExitedWithCode(5), "fatal-exit");
}

TEST_F(ErrorReporterDeathTest, FatalReportsEndWithTheirCodes) {
  struct Case {
    const char* what;
    void (*report)();
    int code;
    // Used as a regular expression, hence the escaped dots in the rows.
    const char* output;
  };
  const Case cases[] = {
      {"read", [] { ReportReadError("in.zef"); }, 2, "error: Read error in the file in\\.zef"},
      {"write", [] { ReportWriteError("out.bin"); }, 5,
       "error: Write error in the file out\\.bin\\. Probably the disk is full"},
      {"close", [] { ReportCloseError("c.bin"); }, 2, "error: File close error"},
      {"memory after a break", [] {
         // Unlike an open error, the memory error is still written after a break request. The
         // state is changed in the child only.
         shellState.runState = BreakRequested;
         ReportMemoryError();
       },
       8, "error: Not enough memory"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          StderrHooks hooks;
          SetHooks(&hooks);
          c.report();
        },
        testing::ExitedWithCode(c.code), c.output)
        << c.what;
  }
  // Kept out of the table because it needs a negative match: a seek error ends with 2 but writes
  // no error line.
  EXPECT_EXIT(
      {
        StderrHooks hooks;
        SetHooks(&hooks);
        ReportSeekError("s.bin");
      },
      testing::ExitedWithCode(2), testing::Not(testing::HasSubstr("error:")));
}

}  // namespace
