// ui_driver: starts the module, finds its dialogs, reads and presses their controls, and
// collects the exit code, following a file of steps (one per line):
//
//   cd FOLDER                 working folder of the next start
//   start COMMAND LINE        start the program (the rest of the line, as it is)
//   never KIND                fail as soon as a dialog of this kind becomes visible
//   wait KIND [MS]            wait for a visible dialog of the kind; it becomes the current one
//   next KIND [MS]            wait for a visible dialog of the kind other than the current one
//   gone KIND [MS]            wait until no dialog of the kind is visible
//   text ID TEXT              the control's text contains TEXT (ID 0: the caption; ~n: a line break)
//   notext ID TEXT            ... does not contain it
//   print ID                  prints "text ID: ..." (one line, CR LF shown as \n)
//   items ID                  prints the combo box's list entries
//   item ID TEXT              one of the combo box's list entries contains TEXT
//   enabled ID 0|1            the control is disabled / enabled
//   format ID TEXT bold=0|1 [color=RRGGBB|auto]  character format of TEXT in a rich-edit control
//   rtl 0|1                   the dialog's layout is left to right / right to left
//   rect [ID]                 prints "rect ID: x y w h" (a control in client coordinates; the
//                             dialog's client size for ID 0)
//   type ID TEXT              sets the control's text
//   click ID                  presses the button
//   shot NAME                 screenshot of the current dialog into SHOTDIR/NAME.bmp
//   sleep MS
//   log TEXT                  the start dialog's text area showed TEXT at some time of the run
//   nolog TEXT                ... never did
//   waitlog WORD [MS]         wait until the start dialog's text area shows WORD (no spaces)
//   exit CODE [MS]            wait for the end of the program and compare its exit code
//   loadlib NAME              LoadLibrary(NAME) in this process (the planted-DLL check's control)
//   shortcut CSIDL NAME       reads the link NAME below the special folder back through the
//                             shell-link interface and prints "link FIELD: value" lines
//   folder CSIDL              prints "folder CSIDL: path"
//
//   elapsed                   prints "elapsed N ms" since the start
//
// Kinds: start, license, password, nextvol, replace, rename, message, browse, openfile, dialog,
// and any (every dialog of the program).
// Usage: ui_driver [-shots DIR] [-timeout MS] STEPFILE. Exit code 0 when every step held.
#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>
#include <richedit.h>
#include <shlobj.h>
#include <objbase.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

PROCESS_INFORMATION child = {};
bool started = false;
DWORD startTick = 0;
std::string workFolder;
std::string shotFolder = ".";
DWORD defaultTimeout = 20000;
std::set<std::string> forbidden, seen;
std::vector<std::string> logSnapshots;  // every distinct text the start dialog's log showed
HWND current = nullptr;
std::string failure;

std::string ClassOf(HWND w) {
  char name[128] = "";
  GetClassNameA(w, name, sizeof name);
  return name;
}

bool SendTimeout(HWND w, UINT msg, WPARAM wp, LPARAM lp, DWORD_PTR* result = nullptr) {
  DWORD_PTR r = 0;
  bool ok = SendMessageTimeoutA(w, msg, wp, lp, SMTO_ABORTIFHUNG, 2000, &r) != 0;
  if (result) *result = r;
  return ok;
}

// A combo box entry; asked for in UTF-16, which the system copies between processes whole.
std::string ComboItem(HWND w, DWORD_PTR index) {
  wchar_t item[2048] = L"";
  DWORD_PTR r = 0;
  if (!SendMessageTimeoutW(w, CB_GETLBTEXT, index, reinterpret_cast<LPARAM>(item), SMTO_ABORTIFHUNG, 2000, &r))
    return "";
  char narrow[4096] = "";
  WideCharToMultiByte(CP_ACP, 0, item, -1, narrow, sizeof narrow, nullptr, nullptr);
  return narrow;
}

std::string TextOf(HWND w) {
  if (!w) return "";
  DWORD_PTR length = 0;
  if (!SendTimeout(w, WM_GETTEXTLENGTH, 0, 0, &length)) return "";
  std::vector<char> buffer(length + 2);
  DWORD_PTR got = 0;
  SendTimeout(w, WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()), &got);
  return std::string(buffer.data());
}

struct ChildSearch {
  int id;
  const char* className;
  HWND found;
};

BOOL CALLBACK FindChildProc(HWND w, LPARAM lp) {
  ChildSearch* s = reinterpret_cast<ChildSearch*>(lp);
  if (s->id >= 0 && GetDlgCtrlID(w) != s->id) return TRUE;
  if (s->className && ClassOf(w) != s->className) return TRUE;
  s->found = w;
  return FALSE;
}

// A direct child by id first (ids repeat inside nested dialogs), else any descendant.
HWND Control(HWND dialog, int id) {
  HWND w = GetDlgItem(dialog, id);
  if (w) return w;
  ChildSearch s = {id, nullptr, nullptr};
  EnumChildWindows(dialog, FindChildProc, reinterpret_cast<LPARAM>(&s));
  return s.found;
}

HWND Descendant(HWND dialog, const char* className) {
  ChildSearch s = {-1, className, nullptr};
  EnumChildWindows(dialog, FindChildProc, reinterpret_cast<LPARAM>(&s));
  return s.found;
}

bool HasStyle(HWND w, LONG style) { return w && (GetWindowLongA(w, GWL_STYLE) & style) == style; }

// Names a dialog of the module by the controls its template gives it.
std::string KindOf(HWND d) {
  HWND c101 = GetDlgItem(d, 101), c102 = GetDlgItem(d, 102);
  HWND c104 = GetDlgItem(d, 104);
  if (c104 && ClassOf(c104) == PROGRESS_CLASSA) return "start";
  if (GetDlgItem(d, 108) && GetDlgItem(d, 113)) return "replace";
  if (Descendant(d, "SysTreeView32")) return "browse";
  if (Control(d, 1148) || Control(d, 1152)) return "openfile";
  bool edit101 = c101 && ClassOf(c101) == "Edit";
  if (edit101 && HasStyle(c101, ES_PASSWORD)) return "password";
  if (edit101 && c102 && ClassOf(c102) == "Button") return "nextvol";
  if (edit101 && c102 && ClassOf(c102) == "Edit") return "rename";
  if (c102 && ClassOf(c102) == "Static" && GetDlgItem(d, 1) && GetDlgItem(d, 2)) return "license";
  if (GetDlgItem(d, 0xFFFF)) return "message";
  return "dialog";
}

struct WindowList {
  std::vector<HWND> windows;
};

BOOL CALLBACK TopLevelProc(HWND w, LPARAM lp) {
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  if (pid == child.dwProcessId && ClassOf(w) == "#32770") reinterpret_cast<WindowList*>(lp)->windows.push_back(w);
  return TRUE;
}

std::vector<HWND> Dialogs() {
  WindowList list;
  if (started) EnumWindows(TopLevelProc, reinterpret_cast<LPARAM>(&list));
  return list.windows;
}

HWND VisibleDialog(const std::string& kind) {
  for (HWND w : Dialogs())
    if (IsWindowVisible(w) && (kind == "any" || KindOf(w) == kind)) return w;
  return nullptr;
}

bool Running() { return started && WaitForSingleObject(child.hProcess, 0) == WAIT_TIMEOUT; }

// Notes what the run shows; false when a forbidden dialog appeared.
bool Track() {
  for (HWND w : Dialogs()) {
    std::string kind = KindOf(w);
    if (kind == "start") {
      std::string log = TextOf(GetDlgItem(w, 103));
      if (!log.empty() && (logSnapshots.empty() || logSnapshots.back() != log)) logSnapshots.push_back(log);
    }
    if (!IsWindowVisible(w)) continue;
    seen.insert(kind);
    if (forbidden.count(kind)) {
      failure = "a " + kind + " dialog became visible: \"" + TextOf(w) + "\"";
      return false;
    }
  }
  return true;
}

// Polls cond every 15 ms (tracking the run) until it holds or ms pass.
template <typename Cond>
bool Poll(DWORD ms, Cond cond) {
  DWORD startTick = GetTickCount();
  for (;;) {
    if (!Track()) return false;
    if (cond()) return true;
    if (GetTickCount() - startTick > ms) return false;
    Sleep(15);
  }
}

// "~n" in a step stands for a line break (backslashes are Windows paths' own).
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '~' && i + 1 < s.size() && s[i + 1] == 'n') {
      out += "\r\n";
      i++;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string OneLine(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    if (s[i] == '\r' || s[i] == '\n') out += "\\n";
    else out += s[i];
  }
  return out;
}

// The text's line ends as CR LF, so that \n in a step matches whatever the control gives.
std::string CrLf(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      out += "\r\n";
      i++;
    } else if (s[i] == '\r' || s[i] == '\n') {
      out += "\r\n";
    } else {
      out += s[i];
    }
  }
  return out;
}

bool Contains(const std::string& haystack, const std::string& needle) {
  return CrLf(haystack).find(CrLf(needle)) != std::string::npos;
}

// The window for a control id of the current dialog (0: the dialog itself).
bool Target(int id, HWND* w) {
  if (!current || !IsWindow(current)) {
    failure = "no current dialog";
    return false;
  }
  *w = id == 0 ? current : Control(current, id);
  if (!*w) {
    failure = "the dialog has no control " + std::to_string(id);
    return false;
  }
  return true;
}

bool SaveBitmap(const std::string& path, HWND w) {
  RECT r;
  if (!GetWindowRect(w, &r)) return false;
  int width = r.right - r.left, height = r.bottom - r.top;
  if (width <= 0 || height <= 0) return false;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
  HGDIOBJ old = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, width, height, screen, r.left, r.top, SRCCOPY);
  SelectObject(memory, old);
  BITMAPINFOHEADER info = {};
  info.biSize = sizeof info;
  info.biWidth = width;
  info.biHeight = height;
  info.biPlanes = 1;
  info.biBitCount = 24;
  info.biCompression = BI_RGB;
  int stride = (width * 3 + 3) & ~3;
  std::vector<char> pixels(static_cast<size_t>(stride) * height);
  GetDIBits(memory, bitmap, 0, height, pixels.data(), reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  BITMAPFILEHEADER file = {};
  file.bfType = 0x4D42;
  file.bfOffBits = sizeof file + sizeof info;
  file.bfSize = file.bfOffBits + static_cast<DWORD>(pixels.size());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(&file), sizeof file);
  out.write(reinterpret_cast<const char*>(&info), sizeof info);
  out.write(pixels.data(), static_cast<std::streamsize>(pixels.size()));
  return static_cast<bool>(out);
}

// Finds text in a rich-edit control of the other process and reads the character format there.
bool CharFormatOf(HWND edit, const std::string& text, CHARFORMATA* format) {
  size_t size = sizeof(FINDTEXTEXA) + sizeof(CHARFORMATA) + text.size() + 1;
  char* remote = static_cast<char*>(
      VirtualAllocEx(child.hProcess, nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (!remote) {
    failure = "no memory in the program";
    return false;
  }
  std::vector<char> local(size, 0);
  FINDTEXTEXA find = {};
  find.chrg.cpMin = 0;
  find.chrg.cpMax = -1;
  char* remoteText = remote + sizeof(FINDTEXTEXA) + sizeof(CHARFORMATA);
  find.lpstrText = remoteText;
  std::memcpy(local.data(), &find, sizeof find);
  CHARFORMATA cf = {};
  cf.cbSize = sizeof cf;
  std::memcpy(local.data() + sizeof find, &cf, sizeof cf);
  std::memcpy(local.data() + sizeof find + sizeof cf, text.c_str(), text.size() + 1);
  bool ok = WriteProcessMemory(child.hProcess, remote, local.data(), size, nullptr) != 0;
  DWORD_PTR at = static_cast<DWORD_PTR>(-1);
  ok = ok && SendTimeout(edit, EM_FINDTEXTEX, FR_DOWN | FR_MATCHCASE, reinterpret_cast<LPARAM>(remote), &at);
  if (ok && static_cast<LONG>(at) < 0) {
    failure = "the text \"" + text + "\" is not in the control";
    ok = false;
  } else if (ok) {
    // Inside the found range only, so that the neighbours' format does not mix in.
    SendTimeout(edit, EM_SETSEL, at, at + text.size());
    ok = SendTimeout(edit, EM_GETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(remote + sizeof find));
    ok = ok && ReadProcessMemory(child.hProcess, remote + sizeof find, format, sizeof *format, nullptr);
    SendTimeout(edit, EM_SETSEL, static_cast<WPARAM>(-1), 0);
    if (!ok) failure = "EM_GETCHARFORMAT failed";
  } else if (failure.empty()) {
    failure = "EM_FINDTEXTEX failed";
  }
  VirtualFreeEx(child.hProcess, remote, 0, MEM_RELEASE);
  return ok;
}

bool ReadShortcut(const std::string& path) {
  CoInitialize(nullptr);
  IShellLinkA* link = nullptr;
  IPersistFile* file = nullptr;
  bool ok = false;
  if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                 reinterpret_cast<void**>(&link))) &&
      SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
    wchar_t wide[MAX_PATH];
    MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide, MAX_PATH);
    if (SUCCEEDED(file->Load(wide, STGM_READ))) {
      char text[MAX_PATH * 2];
      WIN32_FIND_DATAA data;
      int icon = 0;
      text[0] = 0;
      link->GetPath(text, sizeof text, &data, SLGP_RAWPATH);
      std::printf("link path: %s\n", text);
      text[0] = 0;
      link->GetArguments(text, sizeof text);
      std::printf("link args: %s\n", text);
      text[0] = 0;
      link->GetWorkingDirectory(text, sizeof text);
      std::printf("link dir: %s\n", text);
      text[0] = 0;
      link->GetDescription(text, sizeof text);
      std::printf("link desc: %s\n", text);
      text[0] = 0;
      link->GetIconLocation(text, sizeof text, &icon);
      std::printf("link icon: %s,%d\n", text, icon);
      ok = true;
    } else {
      failure = "cannot load the link " + path;
    }
  } else {
    failure = "no shell-link object";
  }
  if (file) file->Release();
  if (link) link->Release();
  CoUninitialize();
  return ok;
}

// Splits off the first word of s.
std::string Word(std::string* s) {
  size_t b = s->find_first_not_of(' ');
  if (b == std::string::npos) {
    s->clear();
    return "";
  }
  size_t e = s->find(' ', b);
  std::string w = s->substr(b, e == std::string::npos ? std::string::npos : e - b);
  *s = e == std::string::npos ? "" : s->substr(e + 1);
  return w;
}

DWORD TimeoutArg(std::string* rest) {
  std::string w = Word(rest);
  return w.empty() ? defaultTimeout : static_cast<DWORD>(std::strtoul(w.c_str(), nullptr, 10));
}

bool Step(const std::string& line) {
  std::string rest = line;
  std::string verb = Word(&rest);
  if (verb.empty() || verb[0] == '#') return true;
  if (verb == "cd") {
    workFolder = rest;
    return true;
  }
  if (verb == "start") {
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    std::vector<char> commandLine(rest.begin(), rest.end());
    commandLine.push_back(0);
    if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        workFolder.empty() ? nullptr : workFolder.c_str(), &si, &child)) {
      failure = "cannot start " + rest + " (error " + std::to_string(GetLastError()) + ")";
      return false;
    }
    startTick = GetTickCount();
    started = true;  // no waiting for input idle: a busy dialog would be gone by then
    return Track();
  }
  if (verb == "elapsed") {
    std::printf("elapsed %lu ms\n", static_cast<unsigned long>(GetTickCount() - startTick));
    return true;
  }
  if (verb == "loadlib") {
    HMODULE m = LoadLibraryA(rest.c_str());
    std::printf("loadlib %s: %s\n", rest.c_str(), m ? "loaded" : "not loaded");
    return true;
  }
  if (verb == "folder" || verb == "shortcut") {
    int csidl = std::atoi(Word(&rest).c_str());
    char folder[MAX_PATH] = "";
    if (!SHGetSpecialFolderPathA(nullptr, folder, csidl, FALSE)) {
      failure = "no special folder " + std::to_string(csidl);
      return false;
    }
    if (verb == "folder") {
      std::printf("folder %d: %s\n", csidl, folder);
      return true;
    }
    return ReadShortcut(std::string(folder) + "\\" + rest);
  }
  if (verb == "sleep") {
    DWORD ms = TimeoutArg(&rest);
    Poll(ms, [] { return false; });
    return failure.empty();
  }
  if (verb == "never") {
    forbidden.insert(Word(&rest));
    return Track();
  }
  if (verb == "wait" || verb == "next") {
    std::string kind = Word(&rest);
    DWORD ms = TimeoutArg(&rest);
    HWND before = verb == "next" ? current : nullptr;
    bool ok = Poll(ms, [&] {
      for (HWND w : Dialogs())
        if (w != before && IsWindowVisible(w) && (kind == "any" || KindOf(w) == kind)) {
          current = w;
          return true;
        }
      return !Running();  // no dialog will come
    }) && current && Running();
    if (!ok && failure.empty())
      failure = "no " + kind + " dialog within " + std::to_string(ms) + " ms" + (Running() ? "" : " (the program ended)");
    if (ok) Poll(150, [] { return false; });  // let it paint
    return ok && failure.empty();
  }
  if (verb == "gone") {
    std::string kind = Word(&rest);
    DWORD ms = TimeoutArg(&rest);
    bool ok = Poll(ms, [&] { return VisibleDialog(kind) == nullptr; });
    if (!ok && failure.empty()) failure = "the " + kind + " dialog is still there";
    return ok;
  }
  if (verb == "exit") {
    int code = std::atoi(Word(&rest).c_str());
    DWORD ms = TimeoutArg(&rest);
    if (!started) {
      failure = "nothing was started";
      return false;
    }
    bool ok = Poll(ms, [] { return !Running(); });
    if (!ok) {
      if (failure.empty()) failure = "the program is still running after " + std::to_string(ms) + " ms";
      return false;
    }
    DWORD got = 0;
    GetExitCodeProcess(child.hProcess, &got);
    std::printf("exit %lu\n", static_cast<unsigned long>(got));
    if (static_cast<int>(got) != code) {
      failure = "exit code " + std::to_string(got) + ", expected " + std::to_string(code);
      return false;
    }
    return true;
  }
  if (verb == "waitlog") {
    std::string text = Unescape(Word(&rest));
    DWORD ms = TimeoutArg(&rest);
    bool ok = Poll(ms, [&] { return !logSnapshots.empty() && Contains(logSnapshots.back(), text); });
    if (!ok && failure.empty()) failure = "the log never showed \"" + text + "\"";
    return ok;
  }
  if (verb == "log" || verb == "nolog") {
    std::string text = Unescape(rest);
    bool found = false;
    for (const std::string& s : logSnapshots) found = found || Contains(s, text);
    if (found != (verb == "log")) {
      failure = std::string("the log ") + (found ? "showed" : "never showed") + " \"" + rest + "\"; last: \"" +
                (logSnapshots.empty() ? "" : OneLine(logSnapshots.back())) + "\"";
      return false;
    }
    return true;
  }
  if (verb == "shot") {
    if (!current || !IsWindow(current)) {
      failure = "no current dialog to take";
      return false;
    }
    std::string path = shotFolder + "\\" + Word(&rest) + ".bmp";
    if (!SaveBitmap(path, current)) {
      failure = "cannot write " + path;
      return false;
    }
    return true;
  }
  if (verb == "rtl") {
    if (!current) return (failure = "no current dialog"), false;
    bool want = Word(&rest) == "1";
    bool is = (GetWindowLongA(current, GWL_EXSTYLE) & WS_EX_LAYOUTRTL) != 0;
    if (want != is) failure = std::string("the dialog is laid out ") + (is ? "right to left" : "left to right");
    return want == is;
  }
  // The rest name a control of the current dialog.
  int id = std::atoi(Word(&rest).c_str());
  HWND w = nullptr;
  if (!Target(id, &w)) return false;
  if (verb == "text" || verb == "notext") {
    std::string text = Unescape(rest), have = TextOf(w);
    bool found = Contains(have, text);
    if (found != (verb == "text"))
      failure = "control " + std::to_string(id) + " holds \"" + OneLine(have) + "\"";
    return found == (verb == "text");
  }
  if (verb == "print") {
    std::printf("text %d: %s\n", id, OneLine(TextOf(w)).c_str());
    return true;
  }
  if (verb == "items") {
    DWORD_PTR count = 0;
    SendTimeout(w, CB_GETCOUNT, 0, 0, &count);
    for (DWORD_PTR i = 0; i < count; i++) std::printf("item %d: %s\n", id, ComboItem(w, i).c_str());
    return true;
  }
  if (verb == "item") {
    std::string text = Unescape(rest);
    DWORD_PTR count = 0;
    SendTimeout(w, CB_GETCOUNT, 0, 0, &count);
    for (DWORD_PTR i = 0; i < count; i++)
      if (Contains(ComboItem(w, i), text)) return true;
    failure = "no entry of control " + std::to_string(id) + " holds \"" + rest + "\"";
    return false;
  }
  if (verb == "enabled") {
    bool want = Word(&rest) == "1";
    bool is = IsWindowEnabled(w) != 0;
    if (want != is) failure = "control " + std::to_string(id) + (is ? " is enabled" : " is disabled");
    return want == is;
  }
  if (verb == "rect") {
    RECT r;
    if (id == 0) {
      GetClientRect(w, &r);
    } else {
      GetWindowRect(w, &r);
      MapWindowPoints(nullptr, current, reinterpret_cast<POINT*>(&r), 2);
    }
    std::printf("rect %d: %ld %ld %ld %ld\n", id, r.left, r.top, r.right - r.left, r.bottom - r.top);
    return true;
  }
  if (verb == "type") {
    std::string text = Unescape(rest);
    if (!SendTimeout(w, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()))) failure = "WM_SETTEXT failed";
    return failure.empty();
  }
  if (verb == "click") {
    PostMessageA(w, BM_CLICK, 0, 0);
    return true;
  }
  if (verb == "format") {
    // format ID TEXT bold=B [color=RRGGBB|auto]: the attributes follow the text.
    std::string bold, color;
    for (;;) {
      size_t cut = rest.find_last_of(' ');
      if (cut == std::string::npos) break;
      std::string last = rest.substr(cut + 1);
      if (last.compare(0, 5, "bold=") == 0) bold = last.substr(5);
      else if (last.compare(0, 6, "color=") == 0) color = last.substr(6);
      else break;
      rest.resize(cut);
    }
    CHARFORMATA cf = {};
    if (!CharFormatOf(w, Unescape(rest), &cf)) return false;
    bool isBold = (cf.dwEffects & CFE_BOLD) != 0;
    bool isAuto = (cf.dwEffects & CFE_AUTOCOLOR) != 0;
    char have[64];
    std::snprintf(have, sizeof have, "bold=%d color=%s%02x%02x%02x", isBold ? 1 : 0, isAuto ? "auto:" : "",
                  GetRValue(cf.crTextColor), GetGValue(cf.crTextColor), GetBValue(cf.crTextColor));
    std::printf("format %d \"%s\": %s\n", id, rest.c_str(), have);
    bool ok = bold.empty() || (bold == "1") == isBold;
    if (color == "auto") {
      ok = ok && isAuto;
    } else if (!color.empty()) {
      unsigned long rgb = std::strtoul(color.c_str(), nullptr, 16);
      ok = ok && !isAuto && RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF) == cf.crTextColor;
    }
    if (!ok) failure = std::string("format of \"") + rest + "\" is " + have;
    return ok;
  }
  failure = "unknown step";
  return false;
}

// What the screen shows, for the failure report.
void DumpDialogs() {
  for (HWND w : Dialogs()) {
    std::printf("  dialog %s%s: \"%s\"\n", KindOf(w).c_str(), IsWindowVisible(w) ? "" : " (hidden)",
                OneLine(TextOf(w)).c_str());
    for (HWND c = GetWindow(w, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
      std::string t = OneLine(TextOf(c));
      if (t.size() > 300) t = t.substr(0, 300) + "...";
      std::printf("    %d %s \"%s\"\n", GetDlgCtrlID(c), ClassOf(c).c_str(), t.c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
    if (std::strcmp(argv[i], "-shots") == 0) shotFolder = argv[i + 1];
    else if (std::strcmp(argv[i], "-timeout") == 0) defaultTimeout = std::strtoul(argv[i + 1], nullptr, 10);
  }
  if (i >= argc) {
    std::fprintf(stderr, "usage: ui_driver [-shots DIR] [-timeout MS] STEPFILE\n");
    return 2;
  }
  std::ifstream in(argv[i]);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[i]);
    return 2;
  }
  std::string line;
  int number = 0;
  bool ok = true;
  while (ok && std::getline(in, line)) {
    number++;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    failure.clear();
    ok = Step(line);
    if (!ok) {
      std::printf("FAIL step %d \"%s\": %s\n", number, line.c_str(), failure.c_str());
      if (current && IsWindow(current)) SaveBitmap(shotFolder + "\\failed.bmp", current);
      DumpDialogs();
    }
  }
  std::string kinds;
  for (const std::string& k : seen) kinds += " " + k;
  std::printf("seen:%s\n", kinds.c_str());
  if (!logSnapshots.empty()) {
    std::string last = OneLine(logSnapshots.back());
    if (last.size() > 600) last = "..." + last.substr(last.size() - 600);
    std::printf("last log: %s\n", last.c_str());
  }
  if (started) {
    if (Running()) TerminateProcess(child.hProcess, 254);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
  }
  std::fflush(stdout);
  return ok ? 0 : 1;
}
