// Recording implementations of the shell's two ports for the portable tests: a ScriptHost and
// a StartDialogPort that log every call as a line of text and answer from preset values.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/heap.h"
#include "platform/hooks.h"
#include "sfx/install_flow.h"
#include "sfx/script.h"

// Stands in for the script host and the start dialog while install code runs under test. Calls are
// logged as lines of text, and answers come from public members that a test fills beforehand. The
// dialog writes to a log passed in by reference, so it can share the host's list and show both
// sides in one order. Script text travels through the global shellState: SetScript puts it there,
// ReadComment uses SetScript when a comment is preset, and FreeShellTexts releases it together
// with the collected and license texts.
inline std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

class RecordingScriptHost final : public ScriptHost {
 public:
  std::vector<std::string> calls;
  std::map<std::string, std::string> variables;  // names in upper case; matched without case
  bool programFilesReadable = true;
  std::string programFiles = "C:\\Program Files";
  std::string tempFolder = "C:\\Temp\\";
  std::string currentFolder = "C:\\Dest";
  std::string savedFolder;  // empty: nothing saved
  std::vector<bool> answers;  // Yes/No answers from the front; none left means No
  std::function<bool(const std::string&)> deleteTree;

  bool GetVariable(const char* name, char* value, size_t size) override {
    // Asking for PHASE in any letter case logs "pass", found or not, since this comes before the
    // lookup; other names leave no trace in the log.
    if (Upper(name) == "PHASE") calls.push_back("pass");
    auto it = variables.find(Upper(name));
    // Keys must be stored in upper case: an entry stored as "Path" is never found, because the
    // lookup asks for "PATH". On a miss the caller's buffer stays untouched.
    if (it == variables.end()) return false;
    std::snprintf(value, size, "%s", it->second.c_str());
    return true;
  }
  bool GetProgramFilesFolder(char* folder1024) override {
    if (!programFilesReadable) return false;
    std::snprintf(folder1024, 1024, "%s", programFiles.c_str());
    return true;
  }
  void GetTempFolder(char* folder1024) override {
    calls.push_back("temp");
    std::snprintf(folder1024, 1024, "%s", tempFolder.c_str());
  }
  void GetCurrentFolder(char* folder1024) override {
    calls.push_back("current");
    std::snprintf(folder1024, 1024, "%s", currentFolder.c_str());
  }
  void SetCaption(void*, const char* text) override { calls.push_back(std::string("caption: ") + text); }
  void SetDestination(void*, const char* text) override { calls.push_back(std::string("destination: ") + text); }
  void AddDestinationChoice(void*, const char* text) override { calls.push_back(std::string("choice: ") + text); }
  bool AskYesNo(void*, const char* question, const char* title) override {
    calls.push_back(std::string("ask: ") + question + "|" + title);
    // The front answer is read before it is removed. With answers {true, false} the first question
    // gets Yes, the second No, and a third No again from the empty list.
    bool yes = !answers.empty() && answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    return yes;
  }
  void EndDialog(void*, int result) override { calls.push_back("end: " + std::to_string(result)); }
  void RunProgram(char* command, bool isPresetup) override {
    calls.push_back(std::string(isPresetup ? "presetup: " : "setup: ") + command);
  }
  void MakeShortcut(const ScriptFields& fields) override {
    std::string line = "shortcut:";
    for (int i = 0; i < kScriptFieldCount; i++) line += std::string(" [") + fields.field[i] + "]";
    calls.push_back(line);
  }
  void LoadSavedDestination(char* path1024) override {
    // Logged before the buffer is overwritten, so the line shows the path the caller passed in.
    // With savedFolder empty, that path also stays in the buffer.
    calls.push_back(std::string("load-saved: ") + path1024);
    if (!savedFolder.empty()) std::snprintf(path1024, 1024, "%s", savedFolder.c_str());
  }
  bool DeleteTree(const char* folder) override {
    calls.push_back(std::string("delete-tree: ") + folder);
    // Without a deleteTree function the delete reports failure.
    return deleteTree ? deleteTree(folder) : false;
  }
  bool DeleteAtRestart(const char* path) override {
    calls.push_back(std::string("restart: ") + path);
    return true;
  }
};

// Runs the script text through the interpreter as the shell would hold it.
inline void SetScript(const std::string& text) {
  Free(shellState.scriptText);
  // The extra byte holds the terminating zero, which scriptLength leaves out: "ab" takes 3 bytes
  // and gives a length of 2. Allocate is needed because the block is later released with Free.
  shellState.scriptText = static_cast<char*>(Allocate(text.size() + 1));
  std::memcpy(shellState.scriptText, text.c_str(), text.size() + 1);
  shellState.scriptLength = static_cast<int>(text.size());
}

inline void FreeShellTexts() {
  Free(shellState.scriptText);
  Free(shellState.collectedText);
  Free(shellState.licenseText);
  // Cleared so that a second call, or the next SetScript, does not free the same blocks again.
  shellState.scriptText = shellState.collectedText = shellState.licenseText = nullptr;
  shellState.scriptLength = 0;
}

// Logs into the given list, so that a run shows the dialog's and the script's calls in order.
class RecordingStartDialog final : public StartDialogPort {
 public:
  explicit RecordingStartDialog(std::vector<std::string>& log) : calls(log) {}
  // A reference, so the list must outlive this dialog.
  std::vector<std::string>& calls;
  std::string comment;  // the archive comment ReadComment delivers; empty: none
  int licenseAnswer = 1;
  bool enterSucceeds = true;
  std::string destination = "C:\\Dest";
  std::function<void()> extraction;  // what the extraction does to the state
  std::function<void(int)> license;  // runs inside the license dialog (its creation)

  void PrepareControls() override { calls.push_back("prepare"); }
  void ReadComment() override {
    calls.push_back("comment");
    // Replaces the script and frees the old buffer, so pointers into the earlier text end here. An
    // empty comment leaves the present script as it is.
    if (!comment.empty()) SetScript(comment);
  }
  void ShowStartText(const char* text) override { calls.push_back(std::string("show: ") + text); }
  int RunLicenseDialog() override {
    calls.push_back("license");
    if (license) license(licenseAnswer);
    // Read after the license function has run, so that function can still change the answer.
    return licenseAnswer;
  }
  void EnableControl(int id, bool enabled) override {
    calls.push_back("enable: " + std::to_string(id) + (enabled ? " on" : " off"));
  }
  void SetControlText(int id, const char* text) override {
    calls.push_back("text: " + std::to_string(id) + " " + text);
    // Keeps the text so that a later GetDestination returns it, as an edit field would; other
    // controls are only logged.
    if (id == StartDestination) destination = text;
  }
  void GetDestination(char* folder1024) override { std::snprintf(folder1024, 1024, "%s", destination.c_str()); }
  void ClearTextArea() override { calls.push_back("clear"); }
  void PressInstall(bool now) override { calls.push_back(now ? "press: now" : "press: posted"); }
  void EndDialog(int result) override { calls.push_back("end: " + std::to_string(result)); }
  void ShowError(const char* text, const char* caption) override {
    calls.push_back(std::string("error: ") + text + "|" + caption);
  }
  bool EnterDestination(const char* folder) override {
    calls.push_back(std::string("enter: ") + folder);
    return enterSucceeds;
  }
  void SaveDestination(const char* folder) override { calls.push_back(std::string("save: ") + folder); }
  void RunExtraction() override {
    // Logged first, so lines that the extraction function adds to the same list follow "extract".
    calls.push_back("extract");
    if (extraction) extraction();
  }
};
