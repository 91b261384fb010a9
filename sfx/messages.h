// Translation of the module's texts and dialogs from the translation block in front of the
// archive, the layout direction, and the geometry of scaled dialogs.
#pragma once

#include <cstddef>
#include <cstdint>

struct MessageBlock {
  char* text;  // unescaped block, lines separated by form feeds; null when there is none
  int length;
  bool rtl;
};

extern MessageBlock messageBlock;

// Searches the module file for the block (before the archive signature) and settles rtl:
// true when the module has a dialog resource "RTL" or "LTR" translates to "RTL".
void LoadMessageBlock(const char* modulePath, bool hasRtlResource);
void FreeMessageBlock();

// CRC-32 of kind, key (may be null) and text.
uint32_t TranslationId(char kind, const char* key, const char* text);
// The translation of text into out (size bytes, may be text's own buffer), or text itself.
void Translate(const char* text, char* out, size_t size, const char* key, char kind);

// A dialog's size entry: false (no scaling) unless it translates to "W*H" with W or H not 100.
bool DialogScale(const char* dialogName, int* widthPercent, int* heightPercent);

struct LayoutRect {
  int left, top, right, bottom;
};

// Scaled geometry: window and client rectangles of the dialog before it was resized, the
// system's dialog-frame height, and the percentages.
struct DialogScaling {
  LayoutRect window;
  int fx, fy;  // fy already less the dialog-frame height for the children
  int widthPercent, heightPercent;
};
// Fills scaling and the dialog's new outer width and height.
void BeginDialogScaling(const LayoutRect& window, const LayoutRect& client, int dialogFrameHeight,
                        int widthPercent, int heightPercent, DialogScaling* scaling, int* width,
                        int* height);
// A child's new position and size in the dialog's client coordinates from its screen rectangle.
void ScaleChild(const DialogScaling& scaling, const LayoutRect& child, int* x, int* y, int* width,
                int* height);
