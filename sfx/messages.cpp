/*
 * Finds a block of translated texts in the module file, unescapes it into one heap buffer and
 * looks texts up in it by a CRC-32 id. LoadMessageBlock fills the shared messageBlock, which
 * Translate scans; while its text is null, Translate hands back the original. DialogScale reads a
 * dialog's size entry through the same lookup. BeginDialogScaling has to run before ScaleChild,
 * because it stores the offsets and percentages used there.
 */
#include "sfx/messages.h"

#include <cstdio>
#include <cstring>

#include "crypt/crc32.h"
#include "platform/disk_file.h"
#include "platform/heap.h"

MessageBlock messageBlock;

namespace {

constexpr int kChunkSize = 8192;
constexpr int kChunkCount = 64;
// Neighbouring chunks share 16 bytes, more than the 13 of the marker and the 6 of the signature,
// so either is found whole even across a chunk border.
constexpr int kChunkOverlap = 16;
constexpr int kBlockRead = 65536;

// The marker is compared in pieces, and the archive signature byte by byte through volatile
// loads, so that neither appears whole in the module's own code and data.
bool IsMarker(const uint8_t* b) {
  return b[0] == '*' && b[1] == '*' && b[2] == '*' && std::memcmp(b + 3, "messages", 8) == 0 && b[11] == '*' &&
         b[12] == '*';
}

bool IsArchiveStart(const uint8_t* bytes) {
  const volatile uint8_t* b = bytes;
  return b[0] == 0x5A && b[1] == 0x65 && b[2] == 0x66 && b[3] == 0x21 && b[4] == 0x1A && b[5] == 0x07;
}

// Escapes of the raw block; raw line ends become form feeds. Returns the new length.
int UnescapeBlock(char* text, int count) {
  // An escaped \n becomes a real line feed while a raw line end becomes a form feed, so a
  // translation can hold line breaks and still be one entry. The text never grows, so it is
  // rewritten in place.
  int out = 0;
  for (int i = 0; i < count && text[i] != 0; i++) {
    char c = text[i];
    if (c == '\\' && i + 1 < count) {
      char e = text[i + 1];
      char replaced = e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e == '"' ? '"' : e == '\\' ? '\\' : 0;
      if (replaced != 0) {
        text[out++] = replaced;
        i++;
        continue;
      }
    }
    text[out++] = (c == '\r' || c == '\n') ? '\f' : c;
  }
  text[out] = 0;
  return out;
}

void CopyText(const char* text, char* out, size_t size) {
  if (out == text || size == 0) return;
  size_t n = std::strlen(text);
  if (n > size - 1) n = size - 1;
  std::memmove(out, text, n);
  out[n] = 0;
}

int ReadPercent(const char*& p) {
  int value = 0;
  while (*p >= '0' && *p <= '9') {
    if (value < 100000) value = value * 10 + (*p - '0');
    p++;
  }
  return value;
}

}  // namespace

void LoadMessageBlock(const char* modulePath, bool hasRtlResource) {
  FreeMessageBlock();
  DiskFile file;
  file.SetReportErrors(false);
  if (modulePath != nullptr && file.Open(modulePath, nullptr)) {
    uint8_t* chunk = static_cast<uint8_t*>(Allocate(kChunkSize));
    int64_t start = -1;
    if (chunk != nullptr) {
      int64_t offset = 0;
      bool stop = false;
      for (int c = 0; c < kChunkCount && !stop; c++) {
        if (!file.SeekRaw(offset, SeekStart)) break;
        int32_t n = file.Read(chunk, kChunkSize);
        if (n < kChunkOverlap) break;
        for (int32_t i = 0; i <= n - kChunkOverlap; i++) {
          if (IsMarker(chunk + i)) {
            start = offset + i;
            stop = true;
            break;
          }
          // The block lies in front of the archive, so the search ends here and a marker inside
          // packed data is not taken for it.
          if (IsArchiveStart(chunk + i)) {
            stop = true;
            break;
          }
        }
        offset += n - kChunkOverlap;
      }
      Free(chunk);
    }
    if (start >= 0) {
      char* text = static_cast<char*>(Allocate(kBlockRead + 1024));
      if (text != nullptr && file.SeekRaw(start, SeekStart)) {
        int32_t n = file.Read(text, kBlockRead);
        if (n < 0) n = 0;
        // The read may run on into the archive. UnescapeBlock ends the text at the first zero
        // byte, and this one serves when the data has none.
        text[n] = 0;
        messageBlock.length = UnescapeBlock(text, n);
        messageBlock.text = text;
      } else {
        Free(text);
      }
    }
    file.Close();
  }
  char direction[256];
  // This lookup needs messageBlock.text already set. Without a block it yields "LTR", and the
  // resource alone decides.
  Translate("LTR", direction, sizeof direction, "LTR", '$');
  messageBlock.rtl = hasRtlResource || std::strcmp(direction, "RTL") == 0;
}

void FreeMessageBlock() {
  Free(messageBlock.text);
  messageBlock.text = nullptr;
  messageBlock.length = 0;
  messageBlock.rtl = false;
}

uint32_t TranslationId(char kind, const char* key, const char* text) {
  uint32_t crc = UpdateCrc32(0xFFFFFFFFu, &kind, 1);
  if (key != nullptr) crc = UpdateCrc32(crc, key, static_cast<uint32_t>(std::strlen(key)));
  crc = UpdateCrc32(crc, text, static_cast<uint32_t>(std::strlen(text)));
  return ~crc;
}

void Translate(const char* text, char* out, size_t size, const char* key, char kind) {
  if (messageBlock.text == nullptr || size == 0) {
    CopyText(text, out, size);
    return;
  }
  char id[16];
  // The id is computed before out is written, since out may be the buffer of text itself.
  std::snprintf(id, sizeof id, "%08x", static_cast<unsigned>(TranslationId(kind, key, text)));
  const char* p = messageBlock.text;
  while (*p != 0) {
    while (*p == '\f') p++;
    if (*p == 0) break;
    const char* lineEnd = std::strchr(p, '\f');
    if (std::strncmp(p, id, 8) == 0 && p[8] == '=' && p[9] == '"') {
      const char* t = p + 10;
      size_t length;
      if (lineEnd != nullptr) {
        length = static_cast<size_t>(lineEnd - t) + 1;  // the form feed belongs to the text until cut
      } else {
        length = std::strlen(t);
        if (length > 255) length = 255;
      }
      // The last quote on the line closes the text, so quotes inside it survive. For Weiter" and a
      // form feed, length starts at 8, the quote is found at index 6 and length becomes 6.
      for (size_t i = length; i > 0; i--) {
        if (t[i - 1] == '"') {
          length = i - 1;
          break;
        }
      }
      if (length > size - 1) length = size - 1;
      std::memmove(out, t, length);
      out[length] = 0;
      return;
    }
    if (lineEnd == nullptr) break;
    p = lineEnd + 1;
  }
  CopyText(text, out, size);
}

bool DialogScale(const char* dialogName, int* widthPercent, int* heightPercent) {
  char entry[256];
  Translate("", entry, sizeof entry, dialogName, '$');
  *widthPercent = 100;
  *heightPercent = 100;
  const char* star = std::strchr(entry, '*');
  if (star == nullptr) return false;
  const char* p = entry;
  *widthPercent = ReadPercent(p);
  p = star + 1;
  *heightPercent = ReadPercent(p);
  return *widthPercent != 100 || *heightPercent != 100;
}

void BeginDialogScaling(const LayoutRect& window, const LayoutRect& client, int dialogFrameHeight,
                        int widthPercent, int heightPercent, DialogScaling* scaling, int* width, int* height) {
  scaling->window = window;
  // Total frame width: a window from 100 to 499 with a client width of 384 gives 400 - 384 = 16.
  // Only the client part is scaled, so 150 percent gives 576 + 16 = 592.
  scaling->fx = (window.right - window.left + 1) - client.right;
  int fy = (window.bottom - window.top + 1) - client.bottom;
  scaling->widthPercent = widthPercent;
  scaling->heightPercent = heightPercent;
  *width = client.right * widthPercent / 100 + scaling->fx;
  *height = client.bottom * heightPercent / 100 + fy;
  scaling->fy = fy - dialogFrameHeight;
}

// The child's screen position is made relative to the client area before scaling: left 158 in a
// window at 100 with fx 16 gives 158 - 100 - 8 = 50, and 75 at 150 percent.
void ScaleChild(const DialogScaling& scaling, const LayoutRect& child, int* x, int* y, int* width, int* height) {
  *x = (child.left - scaling.window.left - scaling.fx / 2) * scaling.widthPercent / 100;
  *y = (child.top - scaling.window.top - scaling.fy) * scaling.heightPercent / 100;
  *width = (child.right - child.left + 1) * scaling.widthPercent / 100;
  *height = (child.bottom - child.top + 1) * scaling.heightPercent / 100;
}
