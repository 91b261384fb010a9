// The installation flow of the start dialog and the license dialog: the order of the script
// phases, the destination, the extraction and the end-of-run summary. The dialogs themselves
// are behind StartDialogPort, so the flow runs natively in tests.
#pragma once

class ScriptHost;

// Control ids of the start and license dialogs.
enum StartDialogControl : int {
  StartInstall = 1,
  StartCancel = 2,
  StartDestination = 101,
  StartBrowse = 102,
  StartText = 103,
  StartProgress = 104,
  StartPicture = 105,
};
enum LicenseDialogControl : int { LicenseAccept = 1, LicenseDecline = 2, LicenseText = 101, LicensePicture = 102 };

class StartDialogPort {
 public:
  // Creation steps 2 to 4: icon, picture, rich-edit upgrade, current folder and auto-completion.
  virtual void PrepareControls() = 0;
  // Fills shellState.scriptText and scriptLength from the module's archive comment.
  virtual void ReadComment() = 0;
  // Shows an HTML or plain text in the start viewer over the text area.
  virtual void ShowStartText(const char* text) = 0;
  // The license dialog owned by the start dialog: 1 accepted, 0 declined.
  virtual int RunLicenseDialog() = 0;
  virtual void EnableControl(int id, bool enabled) = 0;
  virtual void SetControlText(int id, const char* text) = 0;
  virtual void GetDestination(char* folder1024) = 0;
  virtual void ClearTextArea() = 0;  // and give it the focus
  // Presses Install: at once (sent) or after the dialog has appeared (posted).
  virtual void PressInstall(bool now) = 0;
  virtual void EndDialog(int result) = 0;
  // Exclamation box with an OK button, owned by the dialog.
  virtual void ShowError(const char* text, const char* caption) = 0;
  // Makes every missing folder of the path and enters it; false when that fails.
  virtual bool EnterDestination(const char* folder) = 0;
  virtual void SaveDestination(const char* folder) = 0;
  virtual void RunExtraction() = 0;

 protected:
  ~StartDialogPort() {}
};

// WM_INITDIALOG of the start dialog; window is passed on to the script.
void OnStartDialogCreate(StartDialogPort& port, ScriptHost& host, void* window);
void OnInstall(StartDialogPort& port, ScriptHost& host, void* window);
void OnCancel(StartDialogPort& port);
// The license dialog's creation: runs the license phase and returns the text to show (owned by
// the caller, released with Free) or null when the dialog is to end at once with 1.
char* OnLicenseDialogCreate(ScriptHost& host, void* window);
