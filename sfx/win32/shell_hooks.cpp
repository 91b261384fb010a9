// The module's hooks: texts from the string table, the message log in the start dialog's
// rich-edit control, the progress bar, the message pump and the fatal-exit hook.
#include <windows.h>
#include <commctrl.h>
#include <richedit.h>

#include "platform/error_reporter.h"
#include "sfx/messages.h"
#include "sfx/win32/html_view.h"
#include "sfx/win32/win32_shell.h"

namespace {

constexpr int kLogControl = 103;
constexpr int kProgressControl = 104;
constexpr WPARAM kEndOfText = 0x7FFFFFFF;  // clamped to the text length by both controls

HWND MainWindow() { return static_cast<HWND>(shellState.mainWindow); }

void MoveCaretToEnd(HWND log) { SendMessageA(log, EM_SETSEL, kEndOfText, kEndOfText); }

}  // namespace

void AppendLogLine(const char* text, bool error) {
  HWND dialog = MainWindow();
  if (dialog == nullptr) return;
  HWND log = GetDlgItem(dialog, kLogControl);
  if (log == nullptr) return;
  if (!shellState.logStarted) {
    DestroyViewWindow(shellState.startView);
    ShowWindow(log, SW_SHOW);
    SetWindowTextA(log, "");
    shellState.logStarted = true;
  }
  MoveCaretToEnd(log);
  // A plain edit control ignores the format messages; its lines all look the same.
  CHARFORMATA format;
  ZeroMemory(&format, sizeof format);
  format.cbSize = sizeof format;
  SendMessageA(log, EM_GETCHARFORMAT, SCF_DEFAULT, reinterpret_cast<LPARAM>(&format));
  format.cbSize = sizeof format;
  format.bPitchAndFamily = 0;
  format.dwMask = CFM_BOLD;
  if (error) {
    format.dwEffects &= ~static_cast<DWORD>(CFE_AUTOCOLOR);
    format.dwEffects |= CFE_BOLD;
    format.crTextColor = RGB(160, 0, 0);
    format.dwMask |= CFM_COLOR;
  } else {
    format.dwEffects &= ~static_cast<DWORD>(CFE_BOLD);
  }
  SendMessageA(log, EM_SETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&format));
  SendMessageA(log, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text));
  MoveCaretToEnd(log);
  if (error) {
    format.dwEffects |= CFE_AUTOCOLOR;
    format.dwEffects &= ~static_cast<DWORD>(CFE_BOLD);
    SendMessageA(log, EM_SETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&format));
  }
  SendMessageA(log, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>("\r\n"));
}

const char* Win32Hooks::LoadText(int id) {
  char* out = loaded_[next_];
  next_ = (next_ + 1) % 8;
  if (LoadStringA(GetModuleHandleA(nullptr), static_cast<UINT>(id), out, 256) <= 0) out[0] = 0;
  Translate(out, out, 256, nullptr, 's');
  return out;
}

void Win32Hooks::WriteLine(const char* text, bool error) { AppendLogLine(text, error); }

void Win32Hooks::ShowProgress(int percent) {
  HWND dialog = MainWindow();
  if (dialog) SendDlgItemMessageA(dialog, kProgressControl, PBM_SETPOS, static_cast<WPARAM>(percent), 0);
}

void Win32Hooks::PumpMessage() {
  MSG message;
  if (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
}

bool Win32Hooks::AskWriteRetry(const char* text, const char* caption) {
  return MessageBoxA(MainWindow(), text, caption, MB_RETRYCANCEL | MB_ICONERROR) == IDRETRY;
}

void Win32Hooks::OnFatalExit() {
  HWND dialog = MainWindow();
  shellState.closeMode = true;
  if (dialog) SetDlgItemTextA(dialog, IDOK, LoadText(125));
  shellState.extracting = false;
  shellState.finishedByFatalExit = true;
  // A dialog the user has already closed (Cancel during extraction) is not brought back.
  if (dialog && shellState.runState != Closed) {
    // Install was disabled while extracting; as Close it must be usable again.
    EnableWindow(GetDlgItem(dialog, IDOK), TRUE);
    ShowWindow(dialog, SW_SHOWNORMAL);
    if (shellState.scriptLength == 0 && !shellState.logStarted) SendMessageA(dialog, WM_COMMAND, IDOK, 0);
    while (shellState.runState != Closed) {
      MSG message;
      if (GetMessageA(&message, nullptr, 0, 0) <= 0) break;
      if (!IsWindow(dialog) || !IsDialogMessageA(dialog, &message)) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
      }
    }
  }
  if (shellState.tempMode) RemoveTempFolder();
  // The process ends right after this hook; the entry's own clean-up does not run.
  shellState.password.Wipe();
}
