/*
 * Runs the start dialog of a self-extracting module through ports, so the steps do not depend on a
 * particular window system. OnStartDialogCreate runs the script's early phases and, in silent
 * mode, presses the install button itself. OnInstall enters the destination, runs the remaining
 * phases around the extraction, and closes the dialog or turns it into an error summary. The
 * handlers communicate through shellState: runState says whether to go on, extracting tells
 * OnCancel what is under way, and closeMode changes what the install button does.
 */
#include "sfx/install_flow.h"

#include <cstdio>
#include <cstring>

#include "platform/error_reporter.h"
#include "platform/heap.h"
#include "platform/hooks.h"
#include "platform/text_ids.h"
#include "sfx/script.h"
#include "sfx/setup_plan.h"

namespace {

void RunScriptPhase(ScriptHost& host, void* window, RunPhase phase) {
  if (shellState.scriptLength > 0) RunScript(host, window, shellState.scriptText, phase);
}

void ShowSummary(StartDialogPort& port) {
  // From here on a press of the install button makes OnInstall close the dialog instead of
  // extracting.
  shellState.closeMode = true;
  port.SetControlText(StartInstall, LoadText(TextClose));
  ExitCode code = GetExitCode();
  int text = code == CreateFailed ? TextFilesNotCreated : code == BadChecksum ? TextFilesCorrupt : TextErrorsEncountered;
  char message[256];
  // LoadText may reuse its buffers, so the message is copied before the caption is loaded.
  std::snprintf(message, sizeof message, "%s", LoadText(text));
  port.ShowError(message, LoadText(TextError));
}

}  // namespace

void OnStartDialogCreate(StartDialogPort& port, ScriptHost& host, void* window) {
  shellState.mainWindow = window;
  port.PrepareControls();
  // Cleared before the comment and the settings phase; if it is still false after both, the help
  // text is built.
  shellState.logStarted = false;
  port.ReadComment();
  RunScriptPhase(host, window, PhaseSettings);
  if (!shellState.logStarted) {
    // Room for six texts of up to 256 characters, each with a space before it, and the terminator.
    // The id range in the loop must not grow beyond that.
    char help[6 * 257 + 1];
    help[0] = 0;
    for (int id = TextHelpIntro; id <= TextHelpSilentFolder; id++) {
      std::strcat(help, " ");
      std::strcat(help, LoadText(id));
    }
    if (shellState.silentLevel == 0) port.ShowStartText(help);
  }
  if (shellState.scriptLength > 0) {
    RunScriptPhase(host, window, PhaseDialog);
    if (shellState.collectedText != nullptr) {
      if (shellState.silentLevel == 0) port.ShowStartText(shellState.collectedText);
      // The collected text is freed here even in silent mode, where it is not shown.
      Free(shellState.collectedText);
      shellState.collectedText = nullptr;
    }
    // Silent level 1 skips the license dialog; level 2 still shows it. A result of 0 ends the run
    // before the temporary folder phase.
    if (shellState.silentLevel != 1 && port.RunLicenseDialog() == 0) {
      shellState.runState = BreakRequested;
      port.EndDialog(1);
      return;
    }
    RunScriptPhase(host, window, PhaseTempFolder);
  }
  if (shellState.silentLevel == 2) port.EnableControl(StartDestination, false);
  if (shellState.tempMode) {
    port.EnableControl(StartBrowse, false);
    port.EnableControl(StartDestination, false);
  }
  // A break requested by an earlier phase keeps the silent install from starting.
  if (shellState.silentLevel != 0 && shellState.runState == Running) port.PressInstall(shellState.silentLevel == 1);
  if (shellState.finishedByFatalExit) port.SetControlText(StartInstall, LoadText(TextClose));
}

void OnInstall(StartDialogPort& port, ScriptHost& host, void* window) {
  char destination[1024];
  port.GetDestination(destination);
  destination[sizeof destination - 1] = 0;
  if (shellState.closeMode) {
    if (shellState.finishedByFatalExit) shellState.runState = Closed;
    port.EndDialog(1);
    return;
  }
  if (!shellState.finishedByFatalExit) {
    // Once errors were logged the text area is kept, so that their messages stay readable.
    if (shellState.errorLines == 0) port.ClearTextArea();
    bool entered;
    if (shellState.tempMode) {
      // A fresh folder of our own, never one that exists already.
      char temp[1024];
      host.GetTempFolder(temp);
      temp[sizeof temp - 1] = 0;
      char folder[1024];
      // If this fails, destination still holds the dialog's folder, and the error message below
      // names that one.
      entered = MakeFreshTempFolder(temp, folder);
      if (entered) {
        std::strcpy(destination, folder);
        port.SetControlText(StartDestination, destination);
      }
      entered = entered && port.EnterDestination(destination);
    } else {
      entered = port.EnterDestination(destination);
    }
    if (!entered) {
      char message[1024 + 300];
      std::snprintf(message, sizeof message, "\"%s\"\n%s", destination, LoadText(TextFolderNotAccessible));
      port.ShowError(message, LoadText(TextError));
      SetExitCode(Warning);
      shellState.errorLines++;
      port.EndDialog(0);
      return;
    }
    port.SaveDestination(destination);
    // Set before the script phases, so that a cancel during them requests a break as well.
    shellState.extracting = true;
    port.EnableControl(StartBrowse, false);
    port.EnableControl(StartDestination, false);
    port.EnableControl(StartInstall, false);
    RunScriptPhase(host, window, PhasePreExtract);
    RunScriptPhase(host, window, PhaseDelete);
    // The script phases can change runState, so it is tested again before and after the
    // extraction.
    if (shellState.runState == Running) port.RunExtraction();
    // No shortcuts to an installation that was broken off.
    if (shellState.runState == Running) RunScriptPhase(host, window, PhasePostExtract);
    port.EnableControl(StartInstall, true);
    shellState.extracting = false;
  } else {
    shellState.runState = Closed;
  }
  // Errors keep the dialog open with the summary, even after a break; otherwise it closes unless
  // OnCancel has already done so.
  if (shellState.errorLines > 0) {
    ShowSummary(port);
  } else if (shellState.runState != Closed || shellState.finishedByFatalExit) {
    port.EndDialog(1);
  }
}

void OnCancel(StartDialogPort& port) {
  if (shellState.extracting) shellState.runState = BreakRequested;
  // With errors logged during extraction, cancel only requests the break and leaves the dialog
  // open for OnInstall's summary.
  if (!shellState.extracting || shellState.errorLines == 0) {
    shellState.runState = Closed;
    port.EndDialog(0);
  }
}

char* OnLicenseDialogCreate(ScriptHost& host, void* window) {
  RunScriptPhase(host, window, PhaseLicense);
  char* text = shellState.licenseText;
  // The text passes to the caller, and clearing the pointer keeps a second call from handing out
  // the same one.
  shellState.licenseText = nullptr;
  return text;
}
