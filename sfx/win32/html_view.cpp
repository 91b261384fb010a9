// The HTML viewer: a child window of class "ZefHtmlClassName" that hosts the web-browser
// control in place (HtmlSite is the host side of that contract) and loads a document built
// from the text through a memory stream; the edit control's plain-text rendering otherwise.
#include "sfx/win32/html_view.h"

#include <exdisp.h>
#include <ocidl.h>
#include <ole2.h>

#include <cstring>

#include "platform/file_system.h"
#include "platform/heap.h"
#include "sfx/html_text.h"

namespace {

const char kViewClass[] = "ZefHtmlClassName";
// The HTML document class the browser control renders with.
const CLSID kHtmlDocument = {0x25336920, 0x03F9, 0x11CF, {0x8F, 0xD0, 0x00, 0xAA, 0x00, 0x68, 0x6F, 0x13}};

// A browser control without its HTML engine (a system that has the control but no renderer)
// would keep the dialog waiting for a document that never comes.
bool HtmlEngineAvailable() {
  IClassFactory* factory = nullptr;
  // Asking for the class factory loads the renderer without creating a document, so a missing
  // engine shows up here at little cost.
  if (FAILED(CoGetClassObject(kHtmlDocument, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                              reinterpret_cast<void**>(&factory))) ||
      factory == nullptr)
    return false;
  factory->Release();
  return true;
}

}  // namespace

// The in-place host of the browser control: client site, in-place site and frame, and an
// empty dispatch interface for ambient properties.
class HtmlSite final : public IOleClientSite, public IOleInPlaceSite, public IOleInPlaceFrame, public IDispatch {
 public:
  // The count starts at 1 for the creator; ViewWindowProc gives that reference up in WM_DESTROY.
  explicit HtmlSite(HWND host) : count_(1), host_(host), control_(nullptr), rect_{0, 0, 0, 0} {}
  HtmlSite(const HtmlSite&) = delete;
  HtmlSite& operator=(const HtmlSite&) = delete;

  IUnknown* Control() const { return control_; }
  // Takes over the caller's reference without an AddRef. CloseControl normally releases it, and
  // Release does so if the control is still set when the count reaches zero.
  void SetControl(IUnknown* control) { control_ = control; }
  // Drops the pointer without releasing it; for use once the reference has been given back.
  void ForgetControl() { control_ = nullptr; }
  RECT* Rect() { return &rect_; }

  // IUnknown, shared by all four interfaces.
  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    // Each interface has its own base subobject, so the pointer must be cast to the exact one
    // asked for. IUnknown is answered with the IOleClientSite base each time, because COM compares
    // object identity by that pointer.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IOleClientSite)) {
      *out = static_cast<IOleClientSite*>(this);
    } else if (IsEqualIID(riid, IID_IOleInPlaceSite)) {
      *out = static_cast<IOleInPlaceSite*>(this);
    } else if (IsEqualIID(riid, IID_IOleInPlaceFrame)) {
      *out = static_cast<IOleInPlaceFrame*>(this);
    } else if (IsEqualIID(riid, IID_IDispatch)) {
      *out = static_cast<IDispatch*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++count_; }
  STDMETHODIMP_(ULONG) Release() override {
    // The new count is kept in a local because the object, count_ included, is gone after Delete.
    ULONG left = --count_;
    if (left == 0) {
      if (control_) control_->Release();
      control_ = nullptr;
      Delete(this);
    }
    return left;
  }

  // IOleClientSite
  STDMETHODIMP SaveObject() override { return E_NOTIMPL; }
  STDMETHODIMP GetMoniker(DWORD, DWORD, IMoniker**) override { return E_NOTIMPL; }
  STDMETHODIMP GetContainer(IOleContainer** container) override {
    if (container) *container = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP ShowObject() override { return S_OK; }
  STDMETHODIMP OnShowWindow(BOOL) override { return S_OK; }
  STDMETHODIMP RequestNewObjectLayout() override { return E_NOTIMPL; }

  // IOleWindow, of both the in-place site and the frame.
  STDMETHODIMP GetWindow(HWND* window) override {
    if (window == nullptr) return E_POINTER;
    if (!IsWindow(host_)) return S_FALSE;
    *window = host_;
    return S_OK;
  }
  STDMETHODIMP ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }

  // IOleInPlaceSite
  STDMETHODIMP CanInPlaceActivate() override { return S_OK; }
  STDMETHODIMP OnInPlaceActivate() override { return S_OK; }
  STDMETHODIMP OnUIActivate() override { return S_OK; }
  // One object plays both site and frame, so the frame handed out is this object with a reference
  // added for the caller. A null document window tells the control that frame and document window
  // are the same. The control gets the whole client area of the host window.
  STDMETHODIMP GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** document, LPRECT position,
                                LPRECT clip, LPOLEINPLACEFRAMEINFO info) override {
    if (frame) {
      *frame = static_cast<IOleInPlaceFrame*>(this);
      AddRef();
    }
    if (document) *document = nullptr;
    RECT client = {0, 0, 0, 0};
    GetClientRect(host_, &client);
    if (position) SetRect(position, 0, 0, client.right, client.bottom);
    if (clip) SetRect(clip, 0, 0, client.right, client.bottom);
    if (info) {
      info->cb = 20;
      info->fMDIApp = FALSE;
      info->hwndFrame = host_;
      info->haccel = nullptr;
      info->cAccelEntries = 0;
    }
    return S_OK;
  }
  STDMETHODIMP Scroll(SIZE) override { return E_NOTIMPL; }
  STDMETHODIMP OnUIDeactivate(BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP OnInPlaceDeactivate() override { return S_OK; }
  STDMETHODIMP DiscardUndoState() override { return E_NOTIMPL; }
  STDMETHODIMP DeactivateAndUndo() override { return E_NOTIMPL; }
  STDMETHODIMP OnPosRectChange(LPCRECT) override { return S_OK; }

  // IOleInPlaceUIWindow and IOleInPlaceFrame
  STDMETHODIMP GetBorder(LPRECT) override { return E_NOTIMPL; }
  STDMETHODIMP RequestBorderSpace(LPCBORDERWIDTHS) override { return E_NOTIMPL; }
  STDMETHODIMP SetBorderSpace(LPCBORDERWIDTHS) override { return E_NOTIMPL; }
  STDMETHODIMP SetActiveObject(IOleInPlaceActiveObject*, LPCOLESTR) override { return E_NOTIMPL; }
  STDMETHODIMP InsertMenus(HMENU, LPOLEMENUGROUPWIDTHS) override { return E_NOTIMPL; }
  STDMETHODIMP SetMenu(HMENU, HOLEMENU, HWND) override { return E_NOTIMPL; }
  STDMETHODIMP RemoveMenus(HMENU) override { return E_NOTIMPL; }
  STDMETHODIMP SetStatusText(LPCOLESTR) override { return S_OK; }
  STDMETHODIMP EnableModeless(BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP TranslateAccelerator(LPMSG, WORD) override { return S_OK; }

  // IDispatch
  STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID* ids) override {
    if (ids) ids[0] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  // No ambient property is offered, so the control keeps its own defaults.
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return DISP_E_MEMBERNOTFOUND;
  }

 private:
  ~HtmlSite() = default;
  friend void Delete<HtmlSite>(HtmlSite*);

  ULONG count_;
  HWND host_;
  // Owned reference; null before SetControl and after ForgetControl.
  IUnknown* control_;
  // Client rectangle of the control. It is still empty while WM_CREATE activates the control, and
  // gets its real size from the WM_SIZE that follows.
  RECT rect_;
};

namespace {

// One waiting window message, if any, after a short wait for one to arrive.
void PumpOneMessage() {
  // Waits at most 10 ms, so a caller polling in a loop neither spins nor blocks for long when no
  // message comes.
  MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  MSG message;
  if (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
}

// False only on the Windows 9x line before Windows 98. There the high word of the build number
// holds the version, hence the mask: 0x040A07CE gives 1998, which passes, while 950 for Windows 95
// does not. If the version can't be read, UTF-8 is assumed.
bool UseUtf8() {
  OSVERSIONINFOA version;
  version.dwOSVersionInfoSize = sizeof version;
  if (!GetVersionExA(&version)) return true;
  return !(version.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS && (version.dwBuildNumber & 0xFFFF) < 1998);
}

// Opens an empty page, builds the HTML in memory and loads it into the document object of that
// page. Every early return leaves view->loaded false, as ShowHtml set it, and that makes ShowHtml
// fall back to plain text.
void LoadDocument(HtmlView* view) {
  IWebBrowser2* browser = view->browser;
  if (browser == nullptr || view->html == nullptr) return;
  // The browser has no document object to load into until it has navigated somewhere.
  BSTR blank = SysAllocString(L"about:blank");
  VARIANT none;
  VariantInit(&none);
  HRESULT navigated = browser->Navigate(blank, &none, &none, &none, &none);
  SysFreeString(blank);
  // A browser that cannot even open an empty page will never produce a document.
  if (FAILED(navigated)) return;

  size_t size = HtmlBufferSize(view->html);
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
  char* document = static_cast<char*>(Allocate(size));
  // Either allocation may have succeeded alone, so both are given back here.
  if (block == nullptr || document == nullptr) {
    if (block) GlobalFree(block);
    Free(document);
    return;
  }
  bool utf8 = UseUtf8();
  int utf8Offset = BuildHtmlDocument(view->html, utf8, document);
  char* bytes = static_cast<char*>(GlobalLock(block));
  bool built = bytes != nullptr;
  if (built) {
    if (utf8)
      built = EncodeHtmlDocument(document, utf8Offset, bytes, size);
    else
      lstrcpynA(bytes, document, static_cast<int>(size));
  }
  // The length has to be measured while the block is still locked, since bytes is not valid after
  // GlobalUnlock.
  size_t length = built ? std::strlen(bytes) : 0;
  if (bytes) GlobalUnlock(block);
  Free(document);
  IStream* stream = nullptr;
  // TRUE hands the block to the stream, whose last Release frees it. Only when no stream was made
  // is the block freed here.
  if (!built || FAILED(CreateStreamOnHGlobal(block, TRUE, &stream))) {
    GlobalFree(block);
    return;
  }
  ULARGE_INTEGER streamSize;
  streamSize.QuadPart = length;
  stream->SetSize(streamSize);  // the zeros behind the document are not part of it

  IDispatch* page = nullptr;
  DWORD start = GetTickCount();
  // Navigation completes through messages on this thread, so they are pumped while polling, for up
  // to ten seconds. The unsigned subtraction survives a wrap of the tick counter: from 0xFFFFFF00
  // to 0x00000100 it gives 512 ms.
  while ((FAILED(browser->get_Document(&page)) || page == nullptr) && GetTickCount() - start < 10000) {
    page = nullptr;
    PumpOneMessage();
  }
  if (page) {
    IPersistStreamInit* persist = nullptr;
    if (SUCCEEDED(page->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&persist)))) {
      persist->InitNew();
      view->loaded = SUCCEEDED(persist->Load(stream));
      persist->Release();
    }
    page->Release();
  }
  stream->Release();
}

// Runs inside WM_CREATE, so the document has been loaded or given up before CreateWindowExA
// returns to ShowHtml. Any step that fails leaves view->browser null, and LoadDocument then does
// nothing.
void SetUpBrowser(HtmlView* view, HWND window) {
  int major = OsMajorVersion();
  // A major version of 0 does not rule the browser out; only a version reported as 1 to 4 does.
  if (major != 0 && major < 5) return;
  // Stored already here because CreateWindowExA has not returned yet, while loading dispatches
  // messages that may need the view.
  view->window = window;
  HtmlSite* site = New<HtmlSite>(window);
  view->site = site;
  if (site == nullptr) return;
  CLSID id;
  IUnknown* control = nullptr;
  if (HtmlEngineAvailable() && SUCCEEDED(CLSIDFromProgID(L"Shell.Explorer", &id)) &&
      SUCCEEDED(CoCreateInstance(id, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IUnknown,
                                 reinterpret_cast<void**>(&control))) &&
      control != nullptr) {
    site->SetControl(control);
    IOleObject* object = nullptr;
    if (SUCCEEDED(control->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&object)))) {
      // The control must know its site before it is activated, since it asks the site for window,
      // frame and rectangles during DoVerb.
      object->SetClientSite(static_cast<IOleClientSite*>(site));
      IPersistStreamInit* persist = nullptr;
      if (SUCCEEDED(control->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&persist)))) {
        persist->InitNew();
        persist->Release();
      }
      IOleClientSite* client = static_cast<IOleClientSite*>(site);
      object->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, client, 0, window, site->Rect());
      object->DoVerb(OLEIVERB_SHOW, nullptr, client, 0, window, site->Rect());
      object->DoVerb(OLEIVERB_UIACTIVATE, nullptr, client, 0, window, site->Rect());
      object->Release();
    }
    if (SUCCEEDED(control->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void**>(&view->browser))) &&
        view->browser != nullptr)
      view->browser->put_Offline(VARIANT_TRUE);
  }
  LoadDocument(view);
}

// Site and control hold references to each other. Taking the client site away and releasing the
// control breaks that cycle; without it neither count would reach zero.
void CloseControl(HtmlSite* site) {
  IUnknown* control = site->Control();
  if (control == nullptr) return;
  IOleObject* object = nullptr;
  if (SUCCEEDED(control->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&object)))) {
    object->Close(OLECLOSE_NOSAVE);
    object->SetClientSite(nullptr);
    object->Release();
  }
  IOleInPlaceObject* inPlace = nullptr;
  if (SUCCEEDED(control->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(&inPlace)))) {
    inPlace->UIDeactivate();
    inPlace->InPlaceDeactivate();
    inPlace->Release();
  }
  control->Release();
  // Must follow the release above, or the site's own Release would release the control a second
  // time.
  site->ForgetControl();
}

LRESULT CALLBACK ViewWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Null for messages that arrive before WM_NCCREATE has stored the pointer, such as
  // WM_GETMINMAXINFO, so the cases below test it.
  HtmlView* view = reinterpret_cast<HtmlView*>(GetWindowLongPtrA(window, GWLP_USERDATA));
  switch (message) {
    case WM_NCCREATE:
      view = static_cast<HtmlView*>(reinterpret_cast<CREATESTRUCTA*>(lParam)->lpCreateParams);
      SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(view));
      break;
    case WM_CREATE:
      // The result is not reported through the return value: the window is created even when the
      // browser fails, and ShowHtml judges by view->loaded.
      if (view) SetUpBrowser(view, window);
      break;
    case WM_DESTROY:
      if (view) {
        // The browser interface belongs to the same control, so it is released before the control
        // is closed. The site goes last because CloseControl still needs it.
        if (view->browser) view->browser->Release();
        view->browser = nullptr;
        if (view->site) {
          CloseControl(view->site);
          view->site->Release();
          view->site = nullptr;
        }
      }
      break;
    case WM_SIZE:
      // Without a control there is nothing to resize, as after a failed set-up.
      if (view && view->site && view->site->Control()) {
        SetRect(view->site->Rect(), 0, 0, LOWORD(lParam), HIWORD(lParam));
        IOleInPlaceObject* inPlace = nullptr;
        if (SUCCEEDED(view->site->Control()->QueryInterface(IID_IOleInPlaceObject,
                                                            reinterpret_cast<void**>(&inPlace)))) {
          inPlace->SetObjectRects(view->site->Rect(), view->site->Rect());
          inPlace->Release();
        }
      }
      break;
    default:
      break;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

// Brings both kinds of input to one form: text without a closing tag is first turned into HTML,
// then everything goes through HtmlToPlain. The work is done on a copy because PlainToHtml changes
// its buffer in place, and HtmlBufferSize sets the size of that copy.
void ShowPlainText(HWND control, const char* text) {
  size_t size = HtmlBufferSize(text);
  char* buffer = static_cast<char*>(Allocate(size));
  if (buffer == nullptr) ReportMemoryError();
  lstrcpynA(buffer, text, static_cast<int>(size));
  if (!HasClosingTag(buffer)) PlainToHtml(buffer);
  char* plain = HtmlToPlain(buffer);
  Free(buffer);
  if (plain == nullptr) ReportMemoryError();
  SetWindowTextA(control, plain);
  Free(plain);
}

}  // namespace

// Puts a browser window over the edit control and falls back to the control itself when the
// document did not load. The text is only borrowed for the duration of the call. May be called
// again on the same view; the earlier window is then replaced.
void ShowHtml(HtmlView* view, HINSTANCE instance, HWND control, const char* text) {
  if (view == nullptr || control == nullptr || text == nullptr) return;
  if (!view->oleReady) {
    // Done once per view and undone by DestroyHtmlView; OLE counts these calls per thread, so they
    // nest with others.
    OleInitialize(nullptr);
    view->oleReady = true;
  }
  view->instance = instance;
  view->loaded = false;
  ShowWindow(control, SW_HIDE);
  WNDCLASSA windowClass;
  std::memset(&windowClass, 0, sizeof windowClass);
  windowClass.style = CS_DBLCLKS | CS_OWNDC | CS_SAVEBITS;
  windowClass.lpfnWndProc = ViewWindowProc;
  windowClass.hInstance = instance;
  windowClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  windowClass.lpszClassName = kViewClass;
  // On later calls the class exists already and this fails, which does not matter. If the class is
  // really missing, CreateWindowExA fails and the plain text is shown.
  RegisterClassA(&windowClass);
  // Has to be set before the window is created, because LoadDocument reads it during WM_CREATE.
  view->html = text;

  HWND parent = GetParent(control);
  RECT r;
  GetWindowRect(control, &r);
  // A child window is placed in client coordinates of its parent, while GetWindowRect gives screen
  // coordinates.
  MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
  // The old window must go before the new one is created: both share this view, and a later
  // WM_DESTROY would release the new browser and site. The new window is inset by one pixel on the
  // left and right, so a control from x 10 to 210 gives x 11 and width 198.
  DestroyViewWindow(view);
  HWND window = CreateWindowExA(0, kViewClass, "", WS_CHILD, r.left + 1, r.top, r.right - r.left - 2,
                                r.bottom - r.top, parent, nullptr, instance, view);
  view->window = window;
  if (window) {
    ShowWindow(window, SW_SHOW);
    UpdateWindow(window);
  }
  // Covers every failure alike, from a window that was not created to a document that was refused.
  if (!view->loaded) {
    DestroyViewWindow(view);
    ShowWindow(control, SW_SHOW);
    ShowPlainText(control, text);
  }
  view->html = nullptr;
}

void DestroyViewWindow(HtmlView* view) {
  if (view && view->window) {
    HWND window = view->window;
    // Cleared before the call, so a nested call during destruction finds nothing left to destroy.
    view->window = nullptr;
    DestroyWindow(window);
  }
}

// Only balances the OleInitialize of ShowHtml. The view window has to be gone by then, since its
// WM_DESTROY releases the COM objects, which need OLE still running.
void DestroyHtmlView(HtmlView* view) {
  if (view && view->oleReady) {
    OleUninitialize();
    view->oleReady = false;
  }
}
