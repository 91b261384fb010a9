// The start dialog and the license dialog. Their procedures pass the messages on to the
// portable installation flow through StartPort, which does the window and system work.
#include <windows.h>
#include <commctrl.h>
#include <richedit.h>
#include <shlobj.h>

#include <cstring>

#include "archive/comment.h"
#include "extract/extractor.h"
#include "platform/file_system.h"
#include "platform/heap.h"
#include "platform/text_ids.h"
#include "sfx/install_flow.h"
#include "sfx/win32/html_view.h"
#include "sfx/win32/win32_shell.h"

// Each string has two uses: DialogBoxParamA finds the dialog template by it, and the dialog's
// procedure hands it to DialogHook as the resource name. A renamed template needs the same change
// here. The extern declarations in win32_shell.h give these constants external linkage.
const char kStartDialog[] = "STARTDLG";
const char kLicenseDialog[] = "LICENSEDLG";

namespace {

HINSTANCE Instance() { return GetModuleHandleA(nullptr); }

// Null until WM_INITDIALOG has stored the pointer. A dialog gets messages before that one,
// WM_SETFONT for example, so the caller has to test the result.
template <typename T>
T* DialogState(HWND dialog) {
  return reinterpret_cast<T*>(GetWindowLongPtrA(dialog, DWLP_USER));
}

// A read-only text keeps its caret where it is when it gets the focus: the dialog manager
// would select all of it, which shows the whole log or license inverted.
LRESULT CALLBACK ReadOnlyTextProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  WNDPROC original = reinterpret_cast<WNDPROC>(GetWindowLongPtrA(window, GWLP_USERDATA));
  LRESULT result = CallWindowProcA(original, window, message, wParam, lParam);
  // DLGC_HASSETSEL is the bit that makes the dialog manager select the whole text. The other bits
  // keep the original answer, so keyboard handling stays as the control wants it.
  if (message == WM_GETDLGCODE) result &= ~static_cast<LRESULT>(DLGC_HASSETSEL);
  return result;
}

// User data other than 0 means that the control is already subclassed. A second pass would store
// ReadOnlyTextProc as its own original, and the first message would then recurse without end. The
// original is stored before the procedure is swapped because ReadOnlyTextProc reads it on every
// message.
void KeepSelectionOnFocus(HWND text) {
  if (text == nullptr || GetWindowLongPtrA(text, GWLP_USERDATA) != 0) return;
  LONG_PTR original = GetWindowLongPtrA(text, GWLP_WNDPROC);
  SetWindowLongPtrA(text, GWLP_USERDATA, original);
  SetWindowLongPtrA(text, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ReadOnlyTextProc));
}

// The edit control of the text area becomes a rich-edit control of the same place, so that
// the log can show error lines in colour; the edit control stays where that fails.
void UpgradeTextArea(HWND dialog) {
  HWND edit = GetDlgItem(dialog, StartText);
  if (edit == nullptr) return;
  RECT r;
  GetWindowRect(edit, &r);
  // GetWindowRect answers in screen coordinates, while a child window is placed in the client
  // coordinates of its parent. The rectangle is mapped as two points.
  MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
  // Gives up the id first, so that GetDlgItem cannot find the old control while both exist. The
  // failure branch below puts it back.
  SetWindowLongPtrA(edit, GWLP_ID, 0);
  HWND rich = CreateWindowExA(WS_EX_CLIENTEDGE, "RichEdit", "",
                              WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_TABSTOP | ES_MULTILINE |
                                  ES_AUTOVSCROLL | ES_READONLY,
                              r.left, r.top, r.right - r.left + 1, r.bottom - r.top + 1, dialog,
                              reinterpret_cast<HMENU>(static_cast<INT_PTR>(StartText)), Instance(), nullptr);
  if (rich == nullptr) {
    SetWindowLongPtrA(edit, GWLP_ID, StartText);
    return;
  }
  // Places the new control right behind the old one in the Z order, which is also the tab order.
  // This has to come before DestroyWindow, as the old control is the reference.
  SetWindowPos(rich, edit, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  DestroyWindow(edit);
  // The dialog gives its font only to the controls of its template, so one created later has to be
  // given it.
  SendMessageA(rich, WM_SETFONT, static_cast<WPARAM>(SendMessageA(dialog, WM_GETFONT, 0, 0)), 0);
  // Without this a rich-edit control stops at its default limit of 32,767 characters, and a long
  // log would be cut.
  SendMessageA(rich, EM_EXLIMITTEXT, 0, 4194304);
}

// Usable only after StartDialogProc has set dialog and host in WM_INITDIALOG. It owns neither of
// them.
class StartPort final : public StartDialogPort {
 public:
  HWND dialog = nullptr;
  ScriptHost* host = nullptr;

  void PrepareControls() override {
    if (shellState.appIcon)
      SendMessageA(dialog, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(shellState.appIcon));
    if (shellState.sideBitmap)
      SendDlgItemMessageA(dialog, StartPicture, STM_SETIMAGE, IMAGE_BITMAP,
                          reinterpret_cast<LPARAM>(shellState.sideBitmap));
    UpgradeTextArea(dialog);
    // Looked up by id again, since UpgradeTextArea may have destroyed the earlier control.
    // Subclassing before the upgrade would be lost with it.
    KeepSelectionOnFocus(GetDlgItem(dialog, StartText));
    char current[1024];
    DWORD n = GetCurrentDirectoryA(sizeof current, current);
    // The call returns 0 on failure and the needed size when the buffer is too small: a path of
    // 1100 characters gives 1101. Both cases leave the destination field empty.
    if (n == 0 || n >= sizeof current) current[0] = 0;
    SetDlgItemTextA(dialog, StartDestination, current);
    AttachAutoComplete(GetDlgItem(dialog, StartDestination));
  }
  void ReadComment() override {
    ReadArchiveComment(shellState.modulePath, &shellState.scriptText, &shellState.scriptLength);
  }
  void ShowStartText(const char* text) override {
    ShowHtml(shellState.startView, Instance(), GetDlgItem(dialog, StartText), text);
  }
  int RunLicenseDialog() override;
  void EnableControl(int id, bool enabled) override { SetControlEnabled(dialog, id, enabled); }
  void SetControlText(int id, const char* text) override { SetDlgItemTextA(dialog, id, text); }
  void GetDestination(char* folder1024) override {
    if (GetDlgItemTextA(dialog, StartDestination, folder1024, 1024) == 0) folder1024[0] = 0;
  }
  void ClearTextArea() override {
    SetDlgItemTextA(dialog, StartText, "");
    SetFocus(GetDlgItem(dialog, StartText));
  }
  // With now set, the whole installation runs inside this call. Otherwise the command waits in the
  // queue until the current handler has returned.
  void PressInstall(bool now) override {
    if (now) {
      SendMessageA(dialog, WM_COMMAND, IDOK, 0);
    } else {
      // The dialog manager would show the dialog only once its queue runs empty, which the
      // posted Install and the extraction inside it never let happen.
      ShowWindow(dialog, SW_SHOWNORMAL);
      PostMessageA(dialog, WM_COMMAND, IDOK, 0);
    }
  }
  void EndDialog(int result) override { ::EndDialog(dialog, result); }
  // The message box halts the flow, so the log lines that led to the error are written out first.
  void ShowError(const char* text, const char* caption) override {
    ModuleHooks().FlushLog();
    MessageBoxA(dialog, text, caption, MB_OK | MB_ICONEXCLAMATION);
  }
  bool EnterDestination(const char* folder) override;
  void SaveDestination(const char* folder) override { ::SaveDestination(folder); }
  void RunExtraction() override {
    ::RunExtraction(shellState.modulePath);
    // No later line may come to push out the last batch, so a visible log is completed here.
    if (IsWindowVisible(dialog)) ModuleHooks().FlushLog();
  }
};

// The result of creating the folder is not looked at: entering it decides. A folder that already
// exists therefore succeeds, and one that could not be made fails here. On success the current
// directory of the whole process has changed.
bool StartPort::EnterDestination(const char* folder) {
  if (folder[0] == 0) return false;
  MakeFolderChain(folder, nullptr, false);
  return SetCurrentDirectoryA(folder) != 0;
}

INT_PTR CALLBACK LicenseDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  DialogHook(dialog, message, kLicenseDialog);
  switch (message) {
    case WM_INITDIALOG: {
      ScriptHost* host = reinterpret_cast<ScriptHost*>(lParam);
      SetWindowLongPtrA(dialog, DWLP_USER, lParam);
      KeepSelectionOnFocus(GetDlgItem(dialog, LicenseText));
      if (shellState.sideBitmap)
        SendDlgItemMessageA(dialog, LicensePicture, STM_SETIMAGE, IMAGE_BITMAP,
                            reinterpret_cast<LPARAM>(shellState.sideBitmap));
      char* text = OnLicenseDialogCreate(*host, dialog);
      // With no text to show, the dialog ends with the same result as Accept, and the flow goes
      // on.
      if (text == nullptr) {
        EndDialog(dialog, 1);
        return TRUE;
      }
      if (shellState.appIcon)
        SendMessageA(dialog, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(shellState.appIcon));
      ShowHtml(shellState.licenseView, Instance(), GetDlgItem(dialog, LicenseText), text);
      Free(text);
      // Focus on Accept: a focused read-only text would show itself all selected.
      SetFocus(GetDlgItem(dialog, LicenseAccept));
      // FALSE keeps the focus just set; TRUE would let the dialog manager choose the control.
      return FALSE;
    }
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case LicenseAccept:
          EndDialog(dialog, 1);
          return TRUE;
        case LicenseDecline:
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

int StartPort::RunLicenseDialog() {
  INT_PTR result = DialogBoxParamA(Instance(), kLicenseDialog, dialog, LicenseDialogProc,
                                   reinterpret_cast<LPARAM>(host));
  // DialogBoxParamA gives -1 when the dialog cannot be created. That counts as declined, so a
  // license that was never shown is not taken as accepted.
  return result == 1 ? 1 : 0;
}

// Lives on the stack of RunStartDialog. The dialog is modal, so the pointer kept in DWLP_USER
// stays valid as long as the window does.
struct StartContext {
  StartPort port;
  Win32ScriptHost host;
};

INT_PTR CALLBACK StartDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  DialogHook(dialog, message, kStartDialog);
  StartContext* context = DialogState<StartContext>(dialog);
  switch (message) {
    case WM_INITDIALOG:
      context = reinterpret_cast<StartContext*>(lParam);
      SetWindowLongPtrA(dialog, DWLP_USER, lParam);
      // These fields come before OnStartDialogCreate, which is given the port and may call methods
      // that need them.
      context->port.dialog = dialog;
      context->port.host = &context->host;
      shellState.mainWindow = dialog;
      OnStartDialogCreate(context->port, context->host, dialog);
      return TRUE;
    case WM_COMMAND:
      // Controls can send notifications while the dialog is still being created, before the
      // context is stored.
      if (context == nullptr) break;
      switch (LOWORD(wParam)) {
        case StartInstall:
          OnInstall(context->port, context->host, dialog);
          return TRUE;
        case StartCancel:
          OnCancel(context->port);
          return TRUE;
        case StartBrowse: {
          char folder[1024];
          GetDlgItemTextA(dialog, StartDestination, folder, sizeof folder);
          if (BrowseForFolder(dialog, LoadText(TextSelectFolder), folder))
            SetDlgItemTextA(dialog, StartDestination, folder);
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

}  // namespace

void RunStartDialog() {
  StartContext context;
  DialogBoxParamA(Instance(), kStartDialog, nullptr, StartDialogProc, reinterpret_cast<LPARAM>(&context));
}

void SetControlEnabled(HWND dialog, int id, bool enabled) { EnableWindow(GetDlgItem(dialog, id), enabled); }

// Leaves path1024 untouched when it returns false, so a cancelled choice keeps the caller's text.
// BIF_NEWDIALOGSTYLE needs COM initialized on the calling thread.
bool BrowseForFolder(HWND owner, const char* title, char* path1024) {
  char display[MAX_PATH];
  BROWSEINFOA request;
  std::memset(&request, 0, sizeof request);
  request.hwndOwner = owner;
  request.pszDisplayName = display;
  request.lpszTitle = title;
  request.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
  LPITEMIDLIST list = SHBrowseForFolderA(&request);
  if (list == nullptr) return false;
  char path[MAX_PATH];
  bool ok = SHGetPathFromIDListA(list, path) != 0;
  IMalloc* malloc = nullptr;
  // The caller owns the returned item list, which has to go back to the shell's allocator, and
  // only after the path was read from it.
  if (SUCCEEDED(SHGetMalloc(&malloc))) {
    malloc->Free(list);
    malloc->Release();
  }
  if (ok) lstrcpynA(path1024, path, 1024);
  return ok;
}

void AttachAutoComplete(HWND window) {
  using AutoCompleteFn = HRESULT(WINAPI*)(HWND, DWORD);
  // Looked up once, in the copy of shlwapi the process has already loaded.
  static bool tried = false;
  static AutoCompleteFn autoComplete = nullptr;
  if (window == nullptr || OsMajorVersion() < 5) return;
  if (!tried) {
    tried = true;
    HMODULE shlwapi = GetModuleHandleA("shlwapi.dll");
    if (shlwapi)
      autoComplete = reinterpret_cast<AutoCompleteFn>(
          reinterpret_cast<void*>(GetProcAddress(shlwapi, "SHAutoComplete")));
  }
  if (autoComplete == nullptr) return;
  char className[16];
  HWND target = window;
  // The class decides the target: "Edit" matches without regard to case and is used itself, while
  // a combo box is searched for its edit child.
  if (GetClassNameA(window, className, sizeof className) == 0 || lstrcmpiA(className, "EDIT") != 0)
    target = FindWindowExA(window, nullptr, "EDIT", nullptr);
  if (target) autoComplete(target, 0x10);
}
