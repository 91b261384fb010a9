// Translation, scaling and layout direction applied to every dialog of the module.
#include <windows.h>

#include <cstring>

#include "platform/heap.h"
#include "sfx/messages.h"
#include "sfx/win32/win32_shell.h"

#ifndef WS_EX_LAYOUTRTL
#define WS_EX_LAYOUTRTL 0x00400000L
#endif

namespace {

LayoutRect ToLayout(const RECT& r) { return LayoutRect{r.left, r.top, r.right, r.bottom}; }

// With always set, the text is written back even if empty or unchanged. Otherwise empty windows
// are skipped and only a changed text is set, which spares a needless repaint.
void TranslateWindowText(HWND window, const char* resourceName, bool always) {
  char text[1024];
  GetWindowTextA(window, text, sizeof text);
  if (!always && text[0] == 0) return;
  char translated[1024];
  Translate(text, translated, sizeof translated, resourceName, '$');
  if (std::strcmp(text, translated) != 0 || always) SetWindowTextA(window, translated);
}

}  // namespace

void DialogHook(HWND dialog, UINT message, const char* resourceName) {
  switch (message) {
    case WM_SETFONT:
      // WM_SETFONT reaches a dialog before its controls are created, so children made afterwards
      // inherit the mirrored layout. At WM_INITDIALOG they would already exist without it.
      if (messageBlock.rtl)
        SetWindowLongA(dialog, GWL_EXSTYLE, GetWindowLongA(dialog, GWL_EXSTYLE) | WS_EX_LAYOUTRTL);
      break;
    case WM_INITDIALOG:
      TranslateDialog(dialog, resourceName);
      break;
    default:
      break;
  }
}

void TranslateDialog(HWND dialog, const char* resourceName) {
  int widthPercent = 100, heightPercent = 100;
  bool scaling = DialogScale(resourceName, &widthPercent, &heightPercent);
  RECT window, client;
  GetWindowRect(dialog, &window);
  GetClientRect(dialog, &client);
  DialogScaling geometry;
  int width = 0, height = 0;
  BeginDialogScaling(ToLayout(window), ToLayout(client), GetSystemMetrics(SM_CYDLGFRAME), widthPercent,
                     heightPercent, &geometry, &width, &height);

  // In a mirrored dialog a child's x counts from the right edge of the client area, and the
  // children keep that distance while the dialog grows: their places are taken before it does.
  bool mirrored = scaling && (GetWindowLongA(dialog, GWL_EXSTYLE) & WS_EX_LAYOUTRTL) != 0;
  // Both child loops stop at this count, which keeps n inside mirroredLeft; children beyond it are
  // neither translated nor moved.
  constexpr int kMaxChildren = 512;
  LONG* mirroredLeft = nullptr;
  HWND first = GetWindow(dialog, GW_CHILD);
  if (mirrored) {
    mirroredLeft = static_cast<LONG*>(Allocate(kMaxChildren * sizeof(LONG)));
    if (mirroredLeft == nullptr) ReportMemoryError();
    HWND child = first;
    for (int n = 0; child != nullptr && n < kMaxChildren; n++) {
      RECT r;
      GetWindowRect(child, &r);
      MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
      // Mapping into a mirrored client area can swap the two x values, so the smaller one is taken
      // as the near edge.
      mirroredLeft[n] = r.left < r.right ? r.left : r.right;
      child = GetWindow(child, GW_HWNDNEXT);
      if (child == first) break;
    }
  }

  if (scaling) SetWindowPos(dialog, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  TranslateWindowText(dialog, resourceName, true);

  HWND child = first;
  for (int n = 0; child != nullptr && n < kMaxChildren; n++) {
    TranslateWindowText(child, resourceName, false);
    if (scaling) {
      RECT r;
      GetWindowRect(child, &r);
      if (mirrored) {
        LONG childWidth = r.right - r.left;
        // Rebuilds the child's rectangle from the distance saved before the dialog grew, against
        // the old window position. With window.left 200, fx 6, a saved distance of 10 and a width
        // of 80, left becomes 213 and right 293.
        r.left = window.left + geometry.fx / 2 + mirroredLeft[n];
        r.right = r.left + childWidth;
      }
      int x, y, w, h;
      ScaleChild(geometry, ToLayout(r), &x, &y, &w, &h);
      SetWindowPos(child, nullptr, x, y, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
    }
    child = GetWindow(child, GW_HWNDNEXT);
    // Ends the walk if the sibling chain leads back to its start.
    if (child == first) break;
  }
  Free(mirroredLeft);
}
