// A text shown as a web page over an edit control of a dialog: the system's web-browser
// control hosted in a child window of our own class, fed a document from memory. Where the
// browser cannot be used the edit control shows a plain-text rendering instead.
#pragma once

#include <windows.h>

struct IWebBrowser2;
class HtmlSite;

class HtmlView {
 public:
  HINSTANCE instance;
  HWND window;
  HtmlSite* site;
  IWebBrowser2* browser;
  const char* html;  // not owned; only used while ShowHtml runs
  bool oleReady;
  bool loaded;
};

void ShowHtml(HtmlView* view, HINSTANCE instance, HWND control, const char* text);
void DestroyViewWindow(HtmlView* view);
void DestroyHtmlView(HtmlView* view);
