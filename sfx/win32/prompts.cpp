// The core's questions: password, next volume, replace and rename, each a small modal dialog
// owned by the start dialog.
#include <windows.h>
#include <cderr.h>
#include <commdlg.h>
#include <shellapi.h>

#include <cstdio>
#include <cstring>

#include "platform/file_system.h"
#include "platform/paths.h"
#include "sfx/win32/win32_shell.h"

namespace {

// Puts the core's questions to the user as modal dialogs and turns each reply into the return
// value, letter or buffer the core expects. The log is flushed before a question; the dialog's
// procedure then gets its data through lParam and reports the outcome through EndDialog. Answers
// that outlast one question sit in shellState: the password, the two all-files flags and the break
// request. A dialog that fails to open counts as a refusal: no password, no volume, the existing
// file kept.
const char kPasswordDialog[] = "GETPASSWORD1";
const char kNextVolumeDialog[] = "ASKNEXTVOL";
const char kReplaceDialog[] = "REPLACEFILEDLG";
const char kRenameDialog[] = "RENAMEDLG";

// These are the codes ReplaceProc passes to EndDialog and AskReplace receives from
// DialogBoxParamA. None is 0 or -1, the values that call returns when no dialog could be shown, so
// a failure cannot pass for an answer.
enum ReplaceAnswer : int {
  ReplaceYes = 1,
  ReplaceNo = 2,
  ReplaceYesToAll = 3,
  ReplaceRename = 4,
  ReplaceCancel = 5,
  ReplaceNoToAll = 6,
};

HWND MainWindow() { return static_cast<HWND>(shellState.mainWindow); }
HINSTANCE Instance() { return GetModuleHandleA(nullptr); }

// The pointer is null until WM_INITDIALOG has stored it, and some messages arrive before that, so
// it may be used only in later handling.
template <typename T>
T* DialogState(HWND dialog) {
  return reinterpret_cast<T*>(GetWindowLongPtrA(dialog, DWLP_USER));
}

INT_PTR CALLBACK PasswordProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  DialogHook(dialog, message, kPasswordDialog);
  switch (message) {
    case WM_INITDIALOG:
      SetDlgItemTextA(dialog, 102, reinterpret_cast<const char*>(lParam));
      // 127 characters and the terminator fill the 128 bytes AskPassword copies out.
      SendDlgItemMessageA(dialog, 101, EM_LIMITTEXT, 127, 0);
      return TRUE;
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDOK:
          GetDlgItemTextA(dialog, 101, shellState.password.data(), static_cast<int>(shellState.password.size()));
          SetDlgItemTextA(dialog, 101, "");  // no second copy left in the control
          EndDialog(dialog, 1);
          return TRUE;
        case IDCANCEL:
          EndDialog(dialog, 0);
          return TRUE;
        default:
          break;
      }
      break;
    default:
      break;
  }
  return FALSE;
}

// Open-file dialog for the next volume; the buffer receives the chosen path.
bool BrowseVolume(HWND owner, char* name1024) {
  char filter[1200];
  const char* namePart = NameStart(name1024);
  const char* allFiles = LoadText(133);
  size_t a = std::strlen(namePart), b = std::strlen(allFiles);
  // Room is needed for the name twice, the all-files label and six more bytes: five zeros and the
  // '*'. An 11-character name and a 9-character label need 22 + 9 + 6 = 37. A name too long for
  // this is left out rather than cut.
  if (2 * a + b + 6 > sizeof filter) a = 0;
  // The filter is a run of label and pattern pairs, each part ended by a zero, with one more zero
  // closing the list. The volume's own name serves as both label and pattern; the label from the
  // string table goes with '*'.
  char* p = filter;
  std::memcpy(p, namePart, a);
  p += a;
  *p++ = 0;
  std::memcpy(p, namePart, a);
  p += a;
  *p++ = 0;
  std::memcpy(p, allFiles, b);
  p += b;
  *p++ = 0;
  *p++ = '*';
  *p++ = 0;
  *p = 0;
  char current[1024];
  bool noFolder = namePart == name1024;
  if (!noFolder || GetCurrentDirectoryA(sizeof current, current) == 0) current[0] = 0;

  OPENFILENAMEA request;
  std::memset(&request, 0, sizeof request);
  request.lStructSize = sizeof request;
  request.hwndOwner = owner;
  request.lpstrFilter = filter;
  request.lpstrFile = name1024;
  request.nMaxFile = 1024;
  request.lpstrInitialDir = current[0] ? current : nullptr;
  request.lpstrTitle = LoadText(123);
  request.Flags = OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST | OFN_NOTESTFILECREATE;
  if (GetOpenFileNameA(&request)) return true;
  // A cancelled dialog has no extended error and ends here. Only a starting name the dialog
  // rejects gets a second try, with the caller's buffer emptied.
  if (CommDlgExtendedError() != FNERR_INVALIDFILENAME) return false;
  name1024[0] = 0;
  return GetOpenFileNameA(&request) != 0;
}

INT_PTR CALLBACK NextVolumeProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  DialogHook(dialog, message, kNextVolumeDialog);
  char* name = DialogState<char>(dialog);
  switch (message) {
    case WM_INITDIALOG:
      SetWindowLongPtrA(dialog, DWLP_USER, lParam);
      SetDlgItemTextA(dialog, 101, reinterpret_cast<const char*>(lParam));
      return TRUE;
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDOK:
          GetDlgItemTextA(dialog, 101, name, 1024);
          EndDialog(dialog, 1);
          return TRUE;
        case IDCANCEL:
          EndDialog(dialog, 0);
          return TRUE;
        case 102: {
          // Browsing works on a copy, so cancelling it leaves the typed name alone, and a chosen
          // file only fills the edit control; the caller's buffer changes on OK.
          char chosen[1024];
          GetDlgItemTextA(dialog, 101, chosen, sizeof chosen);
          if (BrowseVolume(dialog, chosen)) SetDlgItemTextA(dialog, 101, chosen);
          return TRUE;
        }
        default:
          break;
      }
      break;
    default:
      break;
  }
  return FALSE;
}

// Lives on AskReplace's stack while the modal dialog runs. The icon must be destroyed exactly
// once, hence the null ReplaceProc writes after destroying it.
struct ReplaceState {
  char name[1024];
  HICON icon;
};

void DescribeTime(const FILETIME& localTime, char* out, int size) {
  SYSTEMTIME time;
  char date[128] = "", clock[128] = "";
  if (FileTimeToSystemTime(&localTime, &time)) {
    GetDateFormatA(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &time, nullptr, date, sizeof date);
    GetTimeFormatA(LOCALE_USER_DEFAULT, TIME_NOSECONDS, &time, nullptr, clock, sizeof clock);
  }
  std::snprintf(out, static_cast<size_t>(size), "%s %s %s", LoadText(129), date, clock);
}

void DescribeSize(uint64_t size, char* out, int outSize) {
  char number[64];
  FormatNumber(size, number, sizeof number);
  std::snprintf(out, static_cast<size_t>(outSize), "%s %s", number, LoadText(128));
}

void FillReplaceDialog(HWND dialog, ReplaceState* state) {
  SetDlgItemTextA(dialog, 101, state->name);
  SHFILEINFOA info;
  std::memset(&info, 0, sizeof info);
  if (SHGetFileInfoA(state->name, 0, &info, sizeof info, SHGFI_ICON | SHGFI_LARGEICON)) state->icon = info.hIcon;
  SendDlgItemMessageA(dialog, 102, STM_SETICON, reinterpret_cast<WPARAM>(state->icon), 0);
  WIN32_FIND_DATAA found;
  HANDLE find = FindFirstFileA(state->name, &found);
  if (find == INVALID_HANDLE_VALUE) return;
  FindClose(find);
  char text[1024];
  FILETIME local;
  // File times from the system are UTC; shifting to local time makes this one comparable with the
  // archived time.
  if (FileTimeToLocalFileTime(&found.ftLastWriteTime, &local)) {
    DescribeTime(local, text, sizeof text);
    SetDlgItemTextA(dialog, 106, text);
  }
  bool folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!folder) {
    // The high half must be widened before the shift, as shifting a 32-bit value by 32 is
    // undefined. High 1 and low 0 give 4294967296.
    DescribeSize((static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow, text, sizeof text);
    SetDlgItemTextA(dialog, 104, text);
  }
  SendDlgItemMessageA(dialog, 103, STM_SETICON, reinterpret_cast<WPARAM>(state->icon), 0);
  // The archived time is a local DOS time already.
  FILETIME newTime;
  // The high word is the DOS date and the low word the time: 0x58215000 splits into 0x5821, 1
  // January 2024, and 0x5000, 10:00.
  if (DosDateTimeToFileTime(HIWORD(shellState.newFileTime), LOWORD(shellState.newFileTime), &newTime)) {
    DescribeTime(newTime, text, sizeof text);
    SetDlgItemTextA(dialog, 107, text);
  }
  // When the existing item is a folder and the new size is 0, a size would say nothing, so the
  // field is left unset.
  if (!(folder && shellState.newFileSize == 0)) {
    DescribeSize(shellState.newFileSize, text, sizeof text);
    SetDlgItemTextA(dialog, 105, text);
  }
}

INT_PTR CALLBACK ReplaceProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  DialogHook(dialog, message, kReplaceDialog);
  ReplaceState* state = DialogState<ReplaceState>(dialog);
  switch (message) {
    case WM_INITDIALOG:
      state = reinterpret_cast<ReplaceState*>(lParam);
      SetWindowLongPtrA(dialog, DWLP_USER, lParam);
      for (char* p = state->name; *p; p++)
        if (*p == '/') *p = '\\';
      FillReplaceDialog(dialog, state);
      return TRUE;
    case WM_COMMAND: {
      int answer = 0;
      switch (LOWORD(wParam)) {
        case 108: answer = ReplaceYes; break;
        case 109: answer = ReplaceNo; break;
        case 111: answer = ReplaceYesToAll; break;
        case 110: answer = ReplaceRename; break;
        case 112: answer = ReplaceNoToAll; break;
        case 113:
        case IDCANCEL: answer = ReplaceCancel; break;
        default: break;
      }
      if (answer == 0) break;
      if (state && state->icon) {
        DestroyIcon(state->icon);
        state->icon = nullptr;
      }
      EndDialog(dialog, answer);
      return TRUE;
    }
    default:
      break;
  }
  return FALSE;
}

INT_PTR CALLBACK RenameProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  DialogHook(dialog, message, kRenameDialog);
  char* name = DialogState<char>(dialog);
  switch (message) {
    case WM_INITDIALOG:
      SetWindowLongPtrA(dialog, DWLP_USER, lParam);
      SendDlgItemMessageA(dialog, 102, EM_LIMITTEXT, 1023, 0);
      SetDlgItemTextA(dialog, 101, reinterpret_cast<const char*>(lParam));
      SetDlgItemTextA(dialog, 102, reinterpret_cast<const char*>(lParam));
      // The new name is what the user types: focus there, with the old name selected.
      SetFocus(GetDlgItem(dialog, 102));
      SendDlgItemMessageA(dialog, 102, EM_SETSEL, 0, -1);
      // FALSE tells the dialog manager to leave the focus where it was just set; TRUE would move
      // it to the default control.
      return FALSE;
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDOK:
          GetDlgItemTextA(dialog, 102, name, 1024);
          EndDialog(dialog, 1);
          return TRUE;
        case IDCANCEL:
          EndDialog(dialog, 0);
          return TRUE;
        default:
          break;
      }
      break;
    default:
      break;
  }
  return FALSE;
}

}  // namespace

void FormatNumber(uint64_t value, char* out, int size) {
  // The separator of the user locale, read once per run.
  static bool separatorKnown = false;
  static char separator[2] = {0, 0};
  if (!separatorKnown) {
    char text[8];
    if (GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_STHOUSAND, text, sizeof text) > 0) separator[0] = text[0];
    separatorKnown = true;
  }
  char digits[24];
  int n = 0;
  // Digits come out last first and are turned round below: 1234567 is collected as 7654321. The
  // loop runs at least once, so 0 yields one digit, and the largest 64-bit value has 20, which
  // fits the 24 bytes.
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  char decimal[24];
  for (int i = 0; i < n; i++) decimal[i] = digits[n - 1 - i];
  decimal[n] = 0;
  NUMBERFMTA format;
  format.NumDigits = 0;
  format.LeadingZero = 0;
  format.Grouping = 3;
  format.lpDecimalSep = const_cast<char*>(".");
  format.lpThousandSep = separator;
  format.NegativeOrder = 0;
  // Some formatters give nothing at all for a zero without a leading zero.
  if (GetNumberFormatA(LOCALE_USER_DEFAULT, 0, decimal, &format, out, size) == 0 || out[0] == 0)
    lstrcpynA(out, decimal, size);
}

// Shows the dialog only while shellState holds no password; otherwise the stored one is copied
// without asking. Returns false for a cancelled or failed dialog, which also requests a break, and
// for an empty password, which does not.
bool Win32Hooks::AskPassword(int kind, const char* name, char* password128) {
  if (shellState.password.empty()) {
    FlushLog();
    HWND owner = MainWindow();
    // A header password may be wanted while the start dialog is still hidden; the prompt then
    // stands on its own instead of belonging to an invisible window.
    if (kind == PasswordForHeaders && owner != nullptr && !IsWindowVisible(owner)) owner = nullptr;
    INT_PTR result = DialogBoxParamA(Instance(), kPasswordDialog, owner, PasswordProc,
                                     reinterpret_cast<LPARAM>(name ? name : ""));
    if (result != 1) {
      password128[0] = 0;
      shellState.runState = BreakRequested;
      return false;
    }
    shellState.password.data()[shellState.password.size() - 1] = 0;
  }
  std::memcpy(password128, shellState.password.data(), 128);
  return password128[0] != 0;
}

int Win32Hooks::AskNextVolume(char* name1024) {
  FlushLog();
  INT_PTR result = DialogBoxParamA(Instance(), kNextVolumeDialog, MainWindow(), NextVolumeProc,
                                   reinterpret_cast<LPARAM>(name1024));
  return result == 1 ? 1 : 0;
}

// Writes one letter for the core: Y, N, R with the new name in name1024, or C, which also requests
// a break. The new size and time travel to FillReplaceDialog through shellState, not through
// lParam.
void Win32Hooks::AskReplace(char* answer, char* name1024, uint64_t newSize, uint32_t newDosTime) {
  shellState.newFileSize = newSize;
  shellState.newFileTime = newDosTime;
  for (;;) {
    INT_PTR reply;
    if (shellState.overwriteAll) {
      reply = ReplaceYes;
    } else if (shellState.skipAllExisting) {
      reply = ReplaceNo;
    } else {
      FlushLog();
      ReplaceState state;
      lstrcpynA(state.name, name1024, sizeof state.name);
      state.icon = nullptr;
      reply = DialogBoxParamA(Instance(), kReplaceDialog, MainWindow(), ReplaceProc,
                              reinterpret_cast<LPARAM>(&state));
      if (state.icon) DestroyIcon(state.icon);
    }
    switch (reply) {
      case ReplaceYesToAll:
        shellState.overwriteAll = true;
        [[fallthrough]];
      case ReplaceYes:
        ClearAttributes(name1024, nullptr);
        *answer = 'Y';
        return;
      case ReplaceRename:
        if (DialogBoxParamA(Instance(), kRenameDialog, MainWindow(), RenameProc,
                            reinterpret_cast<LPARAM>(name1024)) == 1) {
          *answer = 'R';
          return;
        }
        // Leaving the rename dialog without OK has not touched name1024, so the replace question
        // is asked again for the same file.
        continue;
      case ReplaceCancel:
        shellState.runState = BreakRequested;
        *answer = 'C';
        return;
      case ReplaceNoToAll:
        shellState.skipAllExisting = true;
        *answer = 'N';
        return;
      default:
        // No or a dialog that could not be shown: the existing file stays.
        *answer = 'N';
        return;
    }
  }
}
