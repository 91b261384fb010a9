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

namespace {
constexpr uint32_t kLogFlushMs = 100;
constexpr uint32_t kPumpMs = 10;
}  // namespace

void Win32Hooks::FlushLog() {
  lastFlush_ = GetTickCount();
  if (pendingLog_.Length() == 0) return;
  pendingLog_.SetLength(pendingLog_.Length() - 2);  // the last line's CR LF comes with the insert
  pendingLog_.Push(0);
  AppendLogLine(pendingLog_.Data(), false);
  pendingLog_.Clear();
  lastPump_ = lastFlush_ - kPumpMs;  // the next pump runs, so that what was written is seen
}

void Win32Hooks::WriteLine(const char* text, bool error) {
  HWND dialog = MainWindow();
  // Error lines keep their own format, and the first line replaces the viewer at once.
  if (error || !shellState.logStarted || dialog == nullptr) {
    FlushLog();
    AppendLogLine(text, error);
    return;
  }
  size_t length = static_cast<size_t>(lstrlenA(text));
  size_t at = pendingLog_.Length();
  pendingLog_.Grow(length + 2);
  CopyMemory(pendingLog_.Data() + at, text, length);
  pendingLog_[at + length] = '\r';
  pendingLog_[at + length + 1] = '\n';
  if (IsWindowVisible(dialog) &&
      (pendingLog_.Length() >= kPendingLogSize || GetTickCount() - lastFlush_ >= kLogFlushMs))
    FlushLog();
}

// The queue is always asked once per entry, so that a Cancel stops the archive between two
// entries as the per-file hook tells it; the progress and break-check pumps in between may wait.
bool Win32Hooks::OnFileStart(const char* name, bool skipping) {
  lastPump_ = GetTickCount() - kPumpMs;
  return BasicHooks::OnFileStart(name, skipping);
}

void Win32Hooks::ShowProgress(int percent) {
  HWND dialog = MainWindow();
  if (dialog == nullptr || percent == shownPercent_) return;
  shownPercent_ = percent;
  SendDlgItemMessageA(dialog, kProgressControl, PBM_SETPOS, static_cast<WPARAM>(percent), 0);
}

// One waiting message at most; while the core calls in fast succession the queue is asked
// at most every kPumpMs (each ask is a round trip to the window system).
void Win32Hooks::PumpMessage() {
  uint32_t now = GetTickCount();
  if (now - lastPump_ < kPumpMs) return;
  lastPump_ = now;
  if (pendingLog_.Length() > 0 && now - lastFlush_ >= kLogFlushMs && IsWindowVisible(MainWindow())) FlushLog();
  MSG message;
  if (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
}

bool Win32Hooks::AskWriteRetry(const char* text, const char* caption) {
  FlushLog();
  return MessageBoxA(MainWindow(), text, caption, MB_RETRYCANCEL | MB_ICONERROR) == IDRETRY;
}

void Win32Hooks::OnFatalExit() {
  FlushLog();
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
