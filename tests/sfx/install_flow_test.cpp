/*
 * Plays the start dialog without a window: the recording dialog and script host note every request
 * in a call list, and the tests compare it with the expected order. OnStartDialogCreate has to run
 * first, since it reads the archive comment as a script and runs its early phases; OnInstall then
 * runs the phases around extraction, and OnCancel can come before, during or after it. What the
 * calls do not show is checked in the global shellState and the exit code, so the fixture resets
 * both around each test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/error_reporter.h"
#include "platform/text_ids.h"
#include "sfx/basic_hooks.h"
#include "sfx/install_flow.h"
#include "sfx/string_table.h"
#include "tests/platform/file_test_support.h"
#include "tests/sfx/shell_test_support.h"

namespace {

using Calls = std::vector<std::string>;

// Puts a space in front of every string, the first included, because the expected "show:" text
// begins that way.
std::string HelpText() {
  std::string help;
  for (int id = 150; id <= 155; id++) help += std::string(" ") + StringTableText(id);
  return help;
}

// One run of the start dialog: its creation and, when Install is pressed at once (silent
// level 1) or posted (the dialog shows first), the Install handler.
class InstallFlowTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetShellState();
    ResetReporter();
    host.currentFolder = destination.Path();
    // The slash belongs to the value: folder names such as ZefSFX0 are expected directly behind
    // it.
    host.tempFolder = temp.Path() + "/";
    port.destination = "C:\\Dest";
    port.license = [this](int) {
      char* text = OnLicenseDialogCreate(host, &window);
      licenseText = text ? text : "<none>";
      Free(text);
    };
  }
  void TearDown() override {
    // The texts are freed while shellState still points at them; a reset first could lose the
    // pointers.
    FreeShellTexts();
    ResetShellState();
    ResetReporter();
  }
  void Start() {
    OnStartDialogCreate(port, host, &window);
    // A sent or posted Install is handled once the creation has returned.
    if (!port.calls.empty()) {
      for (auto& call : port.calls) {
        if (call.rfind("press: ", 0) == 0) {
          // Install adds entries to the list being walked, which can invalidate the loop, so the
          // break has to follow directly. It also keeps Install from running twice.
          OnInstall(port, host, &window);
          break;
        }
      }
    }
  }
  TempFolder destination;
  TempFolder temp;
  RecordingScriptHost host;
  // Must be declared after host, because members are built in order and this one takes host.calls.
  RecordingStartDialog port{host.calls};
  // Just its address is passed on, as a window handle.
  int window = 0;
  std::string licenseText;
};

// Every phase shows itself: "pass" for the pass, then what its command did.
const char* const kEveryPhase =
    "Mark=%phase%\n"
    "Title=T\n"
    "License=L\n{\nterms\n}\n"
    "Presetup=pre.bat\n"
    "Delete=nothing.none\n"
    "Shortcut=D,app.exe\n"
    "Setup=post.exe\n";

TEST_F(InstallFlowTest, SilentFromTheCommandLineRunsEverythingBeforeTheDialogShows) {
  shellState.silentLevel = 1;
  shellState.silentFromCommandLine = true;
  port.comment = kEveryPhase;
  Start();
  // The Mark line gives one "pass" per phase, so a command's place in this list tells its phase.
  // Presetup and Delete act before "extract" and Shortcut after it. There is no "show:" and no
  // "license" entry, and Install is pressed before the creation returns.
  EXPECT_EQ(host.calls, (Calls{
                            "prepare", "comment",
                            "pass",                   // 7
                            "pass", "caption: T",     // 0
                            "pass",                   // 1, no license dialog
                            "press: now",
                            "clear", "enter: C:\\Dest", "save: C:\\Dest",
                            "enable: 102 off", "enable: 101 off", "enable: 1 off",
                            "pass", "presetup: pre.bat",  // 5
                            "pass", "current",            // 2
                            "extract",
                            "pass", "shortcut: [D] [app.exe] [] [] [] []",  // 6
                            "enable: 1 on", "end: 1",
                        }));
  EXPECT_EQ(shellState.runState, Running);
  EXPECT_TRUE(licenseText.empty());
  EXPECT_EQ(GetExitCode(), Success);
}

TEST_F(InstallFlowTest, InteractiveRunShowsHelpAndLicenseAndWaitsForInstall) {
  port.comment = "Mark=%phase%\nLicense=L\n{\nterms\n}\n";
  OnStartDialogCreate(port, host, &window);
  // The caption from the license title follows one pass after the license dialog itself. No
  // "press:" entry appears, so the flow now waits for the user.
  EXPECT_EQ(host.calls, (Calls{"prepare", "comment", "pass", "show: " + HelpText(), "pass", "license", "pass",
                               "caption: L", "pass"}));
  EXPECT_EQ(licenseText, "terms\r\n");
  // Ownership has moved to the license dialog, so shellState must not keep a second pointer to the
  // same text.
  EXPECT_EQ(shellState.licenseText, nullptr);
  host.calls.clear();
  OnInstall(port, host, &window);
  EXPECT_EQ(host.calls, (Calls{"clear", "enter: C:\\Dest", "save: C:\\Dest", "enable: 102 off", "enable: 101 off",
                               "enable: 1 off", "pass", "pass", "extract", "pass", "enable: 1 on", "end: 1"}));
}

TEST_F(InstallFlowTest, WithoutLicenseTheDialogEndsAtOnce) {
  port.comment = "Title=x";
  OnStartDialogCreate(port, host, &window);
  // The license dialog was opened but found no text. This must not count as declining, hence the
  // run state check below.
  EXPECT_EQ(licenseText, "<none>");
  EXPECT_EQ(shellState.runState, Running);
}

TEST_F(InstallFlowTest, DeclinedLicenseEndsBeforeAnythingIsExtracted) {
  port.comment = kEveryPhase;
  port.licenseAnswer = 0;
  Start();
  // The pass that was running when the license was refused is still followed by the next one,
  // which sets the caption, and then the dialog ends. With no "press:" entry, Start does not call
  // Install either.
  EXPECT_EQ(host.calls, (Calls{"prepare", "comment", "pass", "show: " + HelpText(), "pass", "caption: T", "license",
                               "pass", "caption: L", "end: 1"}));
  EXPECT_EQ(shellState.runState, BreakRequested);
}

TEST_F(InstallFlowTest, NoCommentShowsTheHelpTextAndRunsNoPhase) {
  OnStartDialogCreate(port, host, &window);
  // Without a comment there is no script, so neither a pass nor a license dialog appears, and
  // Install goes straight from disabling the controls to extraction.
  EXPECT_EQ(host.calls, (Calls{"prepare", "comment", "show: " + HelpText()}));
  host.calls.clear();
  OnInstall(port, host, &window);
  EXPECT_EQ(host.calls, (Calls{"clear", "enter: C:\\Dest", "save: C:\\Dest", "enable: 102 off", "enable: 101 off",
                               "enable: 1 off", "extract", "enable: 1 on", "end: 1"}));
}

TEST_F(InstallFlowTest, ScriptTextReplacesTheHelpText) {
  port.comment = "Text=Hello\nText=World";
  OnStartDialogCreate(port, host, &window);
  // The help text is shown first and then replaced. The two Text lines are joined with <br> into
  // one text, and the collected buffer must be gone afterwards.
  EXPECT_EQ(host.calls, (Calls{"prepare", "comment", "show: " + HelpText(), "show: Hello<br>World", "license"}));
  EXPECT_EQ(shellState.collectedText, nullptr);
}

TEST_F(InstallFlowTest, SilentTwoShowsTheDialogAndStartsByItself) {
  port.comment = "Silent\nLicense\n{\nx\n}";
  OnStartDialogCreate(port, host, &window);
  // Silent mode set by the script still opens the license dialog but shows no help. Install is
  // posted rather than pressed at once, so the dialog can appear before it starts.
  EXPECT_EQ(host.calls, (Calls{"prepare", "comment", "license", "enable: 101 off", "press: posted"}));
}

TEST_F(InstallFlowTest, TemporaryModeMakesAFreshFolderAtInstall) {
  port.comment = "TempMode\n";
  OnStartDialogCreate(port, host, &window);
  std::string proposed = temp.Path() + "/ZefSFX0";
  EXPECT_EQ(host.calls, (Calls{"prepare", "comment", "license", "temp", "destination: " + proposed,
                               "enable: 101 off", "enable: 102 off", "enable: 101 off", "press: posted"}));
  // The proposed folder appears before Install: it is not reused.
  std::filesystem::create_directories(proposed);
  WriteBytes(proposed + "/other", "not ours");
  host.calls.clear();
  OnInstall(port, host, &window);
  std::string made = temp.Path() + "/ZefSFX1";
  // Install looks for a free name again instead of relying on the proposal: ZefSFX0 is taken by
  // now, so ZefSFX1 is created, and the new path is put into field 101 before it is entered.
  EXPECT_EQ(host.calls, (Calls{"clear", "temp", "text: 101 " + made, "enter: " + made, "save: " + made,
                               "enable: 102 off", "enable: 101 off", "enable: 1 off", "extract", "enable: 1 on",
                               "end: 1"}));
  EXPECT_TRUE(std::filesystem::is_directory(made));
}

TEST_F(InstallFlowTest, DeclinedTemporaryModeQuestionEndsTheDialog) {
  port.comment = "TempMode=Go on?@Setup";
  host.answers = {false};
  OnStartDialogCreate(port, host, &window);
  EXPECT_EQ(host.calls.back(), "enable: 101 off");  // disabled, but Install is not pressed
  EXPECT_NE(std::find(host.calls.begin(), host.calls.end(), "end: 1"), host.calls.end());
  EXPECT_TRUE(shellState.tempDeclined);
  EXPECT_EQ(shellState.runState, BreakRequested);
}

TEST_F(InstallFlowTest, DestinationThatCannotBeEnteredIsReportedWithQuotes) {
  port.enterSucceeds = false;
  port.destination = "C:\\file.txt";
  OnStartDialogCreate(port, host, &window);
  host.calls.clear();
  OnInstall(port, host, &window);
  // The failure stops the flow before the path is saved, the controls are disabled or anything is
  // extracted. It counts as one error line and a warning.
  EXPECT_EQ(host.calls, (Calls{"clear", "enter: C:\\file.txt",
                               "error: \"C:\\file.txt\"\nfolder is not accessible|Error", "end: 0"}));
  EXPECT_EQ(GetExitCode(), Warning);
  EXPECT_EQ(shellState.errorLines, 1);
  EXPECT_FALSE(shellState.extracting);
}

struct SummaryCase {
  ExitCode code;
  int text;
};

class SummaryTest : public InstallFlowTest, public testing::WithParamInterface<SummaryCase> {};

TEST_P(SummaryTest, ErrorsLeaveTheDialogOpenWithCloseAndTheSummary) {
  const SummaryCase& c = GetParam();
  port.comment = "Shortcut=D,a.exe\nMark=%phase%";
  // Stands in for an extraction that failed: the exit code selects the summary text, and the error
  // line is what keeps the dialog open.
  port.extraction = [&] {
    SetExitCode(c.code);
    shellState.errorLines++;
  };
  OnStartDialogCreate(port, host, &window);
  host.calls.clear();
  OnInstall(port, host, &window);
  // Shortcut stands before Mark in this script and is recorded before its "pass", so commands run
  // in script order within a phase. Shortcuts are made despite the errors. No "end:" follows;
  // button 1 is renamed to Close instead.
  EXPECT_EQ(host.calls, (Calls{"clear", "enter: C:\\Dest", "save: C:\\Dest", "enable: 102 off", "enable: 101 off",
                               "enable: 1 off", "pass", "pass", "extract", "shortcut: [D] [a.exe] [] [] [] []", "pass",
                               "enable: 1 on", "text: 1 Close",
                               std::string("error: ") + StringTableText(c.text) + "|Error"}));
  EXPECT_TRUE(shellState.closeMode);
  // Close ends the dialog; the error lines keep the setup program from running.
  host.calls.clear();
  OnInstall(port, host, &window);
  EXPECT_EQ(host.calls, (Calls{"end: 1"}));
  EXPECT_EQ(shellState.runState, Running);
}

// A failed creation and a bad checksum have texts of their own; the other two codes share the
// general one.
INSTANTIATE_TEST_SUITE_P(Codes, SummaryTest,
                         testing::Values(SummaryCase{CreateFailed, TextFilesNotCreated},
                                         SummaryCase{BadChecksum, TextFilesCorrupt},
                                         SummaryCase{FatalError, TextErrorsEncountered},
                                         SummaryCase{WriteFailed, TextErrorsEncountered}));

TEST_F(InstallFlowTest, CancelBeforeInstallCloses) {
  OnStartDialogCreate(port, host, &window);
  host.calls.clear();
  OnCancel(port);
  EXPECT_EQ(host.calls, (Calls{"end: 0"}));
  EXPECT_EQ(shellState.runState, Closed);
}

TEST_F(InstallFlowTest, CancelDuringExtractionWithoutErrorsEndsTheDialogAndMakesNoShortcut) {
  port.comment = "Shortcut=D,a.exe";
  // Cancel arrives while Install is still on the stack, as it would from a dialog that handles
  // messages during extraction.
  port.extraction = [&] { OnCancel(port); };
  OnStartDialogCreate(port, host, &window);
  host.calls.clear();
  OnInstall(port, host, &window);
  // "end: 0" comes from the Cancel inside the extraction. Install still enables button 1 again,
  // but must not end the dialog a second time or make the shortcut.
  EXPECT_EQ(host.calls, (Calls{"clear", "enter: C:\\Dest", "save: C:\\Dest", "enable: 102 off", "enable: 101 off",
                               "enable: 1 off", "extract", "end: 0", "enable: 1 on"}));
  EXPECT_EQ(shellState.runState, Closed);
}

TEST_F(InstallFlowTest, CancelDuringExtractionWithErrorsOnlyRequestsTheBreak) {
  port.extraction = [&] {
    // With errors already in the log, this first Cancel stops the extraction without closing the
    // dialog, so the messages can still be read.
    shellState.errorLines = 2;
    OnCancel(port);
  };
  OnStartDialogCreate(port, host, &window);
  host.calls.clear();
  OnInstall(port, host, &window);
  EXPECT_EQ(shellState.runState, BreakRequested);
  EXPECT_EQ(host.calls.back(), std::string("error: ") + StringTableText(TextErrorsEncountered) + "|Error");
  EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "end: 0"), 0);
  host.calls.clear();
  OnCancel(port);  // the dialog stays for the log; Cancel now closes it
  EXPECT_EQ(host.calls, (Calls{"end: 0"}));
  EXPECT_EQ(shellState.runState, Closed);
}

TEST_F(InstallFlowTest, AfterTheFatalExitInstallCloses) {
  OnStartDialogCreate(port, host, &window);
  shellState.finishedByFatalExit = true;
  host.calls.clear();
  OnInstall(port, host, &window);
  EXPECT_EQ(host.calls, (Calls{"end: 1"}));
  // The state is Closed here, while the Close press after an ordinary error summary leaves it
  // Running.
  EXPECT_EQ(shellState.runState, Closed);

  ResetShellState();
  shellState.finishedByFatalExit = true;
  // With both flags set, the fatal exit decides: the state is Closed again.
  shellState.closeMode = true;
  host.calls.clear();
  OnInstall(port, host, &window);
  EXPECT_EQ(host.calls, (Calls{"end: 1"}));
  EXPECT_EQ(shellState.runState, Closed);
}

TEST_F(InstallFlowTest, CreationAfterTheFatalExitShowsClose) {
  shellState.finishedByFatalExit = true;
  OnStartDialogCreate(port, host, &window);
  // Button 1 must already read Close, because nothing is left to install.
  EXPECT_EQ(host.calls.back(), "text: 1 Close");
}

// A total of 0 gives 0 whatever was done, and done at or past the total gives 100. Exactly half of
// 4000000 is expected as 49, so a large total need not give the exact quotient. The UINT64_MAX
// rows would fail if done were multiplied by 100 first, because the product wraps around.
TEST(ProgressPercent, Table) {
  struct {
    uint64_t done, total;
    int percent;
  } cases[] = {
      {2000000, 4000000, 49}, {0, 0, 0},         {5, 0, 0},     {10, 5, 100},
      {1, 3, 33},             {1000000, 1000000, 100}, {999, 1000, 99}, {UINT64_MAX, UINT64_MAX, 100},
      {UINT64_MAX / 2, UINT64_MAX, 49},
  };
  for (auto& c : cases) EXPECT_EQ(ProgressPercent(c.done, c.total), c.percent) << c.done << "/" << c.total;
}

}  // namespace
