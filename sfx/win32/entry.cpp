// The process entry of the module: start-up, the start dialog, the setup phase and clean-up.
#include <windows.h>
#include <commctrl.h>
#include <ole2.h>
#include <shlobj.h>

#include "platform/error_reporter.h"
#include "platform/heap.h"
#include "platform/text.h"
#include "sfx/command_line.h"
#include "sfx/messages.h"
#include "sfx/win32/html_view.h"
#include "sfx/win32/win32_shell.h"

namespace {

using InitCommonControlsExFn = BOOL(WINAPI*)(const INITCOMMONCONTROLSEX*);
using InitCommonControlsFn = void(WINAPI*)();

// comctl32 is not imported: it is not one of the DLLs Windows always takes from its own folder.
HMODULE PrepareCommonControls() {
  HMODULE comctl = LoadSystemLibrary("comctl32.dll");
  if (comctl == nullptr) return nullptr;
  auto init = reinterpret_cast<InitCommonControlsFn>(
      reinterpret_cast<void*>(GetProcAddress(comctl, "InitCommonControls")));
  if (init) init();
  auto initEx = reinterpret_cast<InitCommonControlsExFn>(
      reinterpret_cast<void*>(GetProcAddress(comctl, "InitCommonControlsEx")));
  if (initEx) {
    INITCOMMONCONTROLSEX classes;
    classes.dwSize = sizeof classes;
    classes.dwICC = 0x7FF;
    initEx(&classes);
  }
  return comctl;
}

}  // namespace

int RunSfx() {
  RestrictDllSearch();
  BuildLeadByteTable();
  ParseCommandLine(GetCommandLineA(), &shellState);
  DWORD n = GetModuleFileNameA(nullptr, shellState.modulePath, sizeof shellState.modulePath);
  if (n >= sizeof shellState.modulePath) n = sizeof shellState.modulePath - 1;
  shellState.modulePath[n] = 0;
  SetEnvironmentVariableA("sfxname", shellState.modulePath);

  HINSTANCE instance = GetModuleHandleA(nullptr);
  shellState.appIcon = LoadImageA(instance, MAKEINTRESOURCEA(100), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE);
  shellState.sideBitmap = LoadImageA(instance, MAKEINTRESOURCEA(101), IMAGE_BITMAP, 0, 0, LR_DEFAULTCOLOR);

  // Either rich-edit DLL may be missing; the text area then stays a plain edit control.
  HMODULE richEdit1 = LoadSystemLibrary("riched32.dll");
  HMODULE richEdit2 = LoadSystemLibrary("riched20.dll");
  HMODULE commonControls = PrepareCommonControls();
  // The folder picker and auto-completion need the component runtime on this thread.
  HRESULT ole = OleInitialize(nullptr);
  IMalloc* shellMalloc = nullptr;
  if (FAILED(SHGetMalloc(&shellMalloc))) shellMalloc = nullptr;

  LoadMessageBlock(shellState.modulePath, FindResourceA(instance, "RTL", MAKEINTRESOURCEA(5)) != nullptr);

  HtmlView startView = {};
  HtmlView licenseView = {};
  shellState.startView = &startView;
  shellState.licenseView = &licenseView;
  Win32Hooks hooks;
  SetHooks(&hooks);

  RunStartDialog();

  shellState.mainWindow = nullptr;
  shellState.startView = nullptr;
  shellState.licenseView = nullptr;
  if (shellState.runState == Running && shellState.errorLines == 0) {
    Win32ScriptHost host;
    RunScript(host, nullptr, shellState.scriptText, PhaseSetup);
  }
  DestroyHtmlView(&licenseView);
  DestroyHtmlView(&startView);
  if (richEdit1) FreeLibrary(richEdit1);
  if (richEdit2) FreeLibrary(richEdit2);
  if (shellMalloc) shellMalloc->Release();
  if (SUCCEEDED(ole)) OleUninitialize();
  if (shellState.tempMode) RemoveTempFolder();
  shellState.password.Wipe();
  if (shellState.scriptLength > 0) {
    Free(shellState.scriptText);
    shellState.scriptText = nullptr;
  }
  if (shellState.appIcon) DestroyIcon(static_cast<HICON>(shellState.appIcon));
  if (shellState.sideBitmap) DeleteObject(static_cast<HBITMAP>(shellState.sideBitmap));
  if (GetExitCode() == Success && shellState.runState != Running) SetExitCode(UserBreak);
  shellState.runState = Closed;
  (void)commonControls;  // held until the process ends, like the controls it registered
  return GetExitCode();
}
