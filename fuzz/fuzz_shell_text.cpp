// The shell's text handling over arbitrary bytes: the script interpreter in the phases that
// touch no file (the archive comment is the package author's input), the field splitter, the
// HTML conversions and document, and the translation lookup.
#include <cstring>
#include <string>
#include <vector>

#include "platform/heap.h"
#include "platform/hooks.h"
#include "sfx/html_text.h"
#include "sfx/messages.h"
#include "sfx/script.h"

namespace {

// Answers like a system without the asked things; records nothing.
class NullHost final : public ScriptHost {
 public:
  bool GetVariable(const char* name, char* value, size_t size) override {
    if (std::strlen(name) % 3 != 0) return false;
    std::memset(value, 'v', size - 1);  // the longest value the buffer takes
    value[size - 1] = 0;
    return true;
  }
  bool GetProgramFilesFolder(char* folder1024) override {
    std::memset(folder1024, 'p', 1023);
    folder1024[1023] = 0;
    return true;
  }
  void GetTempFolder(char* folder1024) override { std::strcpy(folder1024, "/nonexistent-zef-fuzz/"); }
  void GetCurrentFolder(char* folder1024) override { std::strcpy(folder1024, "/nonexistent-zef-fuzz"); }
  void SetCaption(void*, const char*) override {}
  void SetDestination(void*, const char*) override {}
  void AddDestinationChoice(void*, const char*) override {}
  bool AskYesNo(void*, const char* question, const char*) override { return question[0] % 2 == 0; }
  void EndDialog(void*, int) override {}
  void RunProgram(char* command, bool) override {
    if (std::strlen(command) >= kScriptLineSize) __builtin_trap();
  }
  void MakeShortcut(const ScriptFields&) override {}
  void LoadSavedDestination(char*) override {}
  bool DeleteTree(const char*) override { return false; }
  bool DeleteAtRestart(const char*) override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // up to the first NUL, as the comment is held

  NullHost host;
  ResetShellState();
  for (RunPhase phase : {PhaseSettings, PhaseDialog, PhaseLicense, PhaseTempFolder, PhaseSetup,
                         PhasePostExtract}) {
    RunScript(host, nullptr, text.c_str(), phase);
  }
  if (shellState.silentLevel < 0 || shellState.silentLevel > 9) __builtin_trap();
  Free(shellState.collectedText);
  Free(shellState.licenseText);
  shellState.collectedText = shellState.licenseText = nullptr;

  ScriptFields fields;
  const char* p = text.c_str();
  for (int i = 0; i < kScriptFieldCount; i++) {
    p = SplitFields(p, fields.field[i]);
    if (std::strlen(fields.field[i]) >= kScriptLineSize) __builtin_trap();
  }

  // The HTML helpers on a text of at most a few thousand bytes.
  std::string html = text.substr(0, 4000);
  std::vector<char> buffer(HtmlBufferSize(html.c_str()));
  std::memcpy(buffer.data(), html.c_str(), html.size() + 1);
  PlainToHtml(buffer.data());
  if (std::strlen(buffer.data()) >= buffer.size()) __builtin_trap();
  char* plain = HtmlToPlain(html.c_str());
  if (plain != nullptr && std::strlen(plain) > html.size()) __builtin_trap();
  Free(plain);
  std::vector<char> document(HtmlBufferSize(html.c_str())), block(HtmlBufferSize(html.c_str()), 0);
  int offset = BuildHtmlDocument(html.c_str(), size % 2 == 0, document.data());
  EncodeHtmlDocument(document.data(), offset, block.data(), block.size());

  // The text as a translation block.
  messageBlock.text = static_cast<char*>(Allocate(text.size() + 1));
  std::memcpy(messageBlock.text, text.c_str(), text.size() + 1);
  messageBlock.length = static_cast<int>(text.size());
  char out[256];
  Translate("Close", out, sizeof out, nullptr, 's');
  int width, height;
  DialogScale("STARTDLG", &width, &height);
  FreeMessageBlock();
  return 0;
}
