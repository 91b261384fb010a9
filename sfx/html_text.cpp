/*
 * Converts the viewer's text between plain text and simple HTML and builds the block the browser
 * loads. BuildHtmlDocument wraps the text and, if it has no closing tag, runs the same in-place
 * conversion as PlainToHtml. EncodeHtmlDocument then takes that document together with the
 * returned charset offset, so the two calls belong in this order. HtmlToPlain goes the other way
 * and stands alone. Buffer sizes come from HtmlBufferSize, on which the in-place conversion
 * depends.
 */
#include "sfx/html_text.h"

#include <cstring>

#include "platform/heap.h"
#include "platform/text.h"

namespace {

const char kStyle[] = "<style>body{font-family:\"Arial\";font-size:12;}</style>";
const char kHead[] = "<head><meta http-equiv=\"content-type\" content=\"text/html; charset=";

inline char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// ASCII comparison of the start of text with word, without regard to case.
bool StartsWithNoCase(const char* text, const char* word) {
  for (; *word != 0; text++, word++) {
    if (*text == 0 || Lower(*text) != Lower(*word)) return false;
  }
  return true;
}

const char* FindNoCase(const char* text, const char* word) {
  for (; *text != 0; text++) {
    if (StartsWithNoCase(text, word)) return text;
  }
  return nullptr;
}

bool IsDoubleLineEnd(const char* p) { return p[0] == '\r' && p[1] == '\n' && p[2] == '\r' && p[3] == '\n'; }

// One step of the plain-text conversion: reads everything it needs first, then writes its
// output (when out is given), so that in place the output may overwrite the consumed input.
// previous is the text's character before p (0 at the start) and becomes the last consumed one.
size_t ConvertStep(const char* p, char* previous, char* out, size_t* consumed) {
  if (IsDoubleLineEnd(p)) {
    // A run of n line ends becomes n - 1 br tags: three pairs are 6 bytes read and 8 written. A
    // single line end is not caught here and passes through unchanged.
    size_t pairs = 1;
    while (p[pairs * 2] == '\r' && p[pairs * 2 + 1] == '\n') pairs++;
    *consumed = pairs * 2;
    *previous = '\n';
    if (out)
      for (size_t i = 0; i + 1 < pairs; i++) std::memcpy(out + i * 4, "<br>", 4);
    return (pairs - 1) * 4;
  }
  *consumed = 1;
  char c = *p;
  // Only a space that follows a space is replaced, so of three in a row the first stays and two
  // become non-breaking.
  bool space = c == ' ' && *previous == ' ';
  *previous = c;
  if (space) {
    if (out) std::memcpy(out, "&nbsp;", 6);
    return 6;
  }
  if (out) *out = c;
  return 1;
}

// The plain-text conversion in place in a buffer of capacity bytes. The text is moved to the
// end of the buffer and converted to the front; the dry run proves that the output never
// overtakes the unread input. False (text unchanged) when the buffer is too small for that.
bool ConvertInPlace(char* buffer, size_t capacity) {
  size_t length = std::strlen(buffer);
  size_t styleLength = sizeof kStyle - 1;
  size_t written = styleLength, read = 0, lead = styleLength;
  char previous = 0;
  while (read < length) {
    size_t consumed;
    written += ConvertStep(buffer + read, &previous, nullptr, &consumed);
    read += consumed;
    // lead is the furthest the output gets ahead of the input read so far. Moving the text at
    // least that far back keeps unread bytes from being overwritten.
    if (written > read && written - read > lead) lead = written - read;
  }
  if (capacity < length + 1 || written + 1 > capacity) return false;
  // Puts the text and its terminator at the very end. For a text of 4 characters the capacity is
  // 280 and the offset 275.
  size_t offset = capacity - length - 1;
  if (offset < lead) return false;
  std::memmove(buffer + offset, buffer, length + 1);
  const char* in = buffer + offset;
  char* out = buffer;
  std::memcpy(out, kStyle, styleLength);
  out += styleLength;
  previous = 0;
  while (*in != 0) {
    size_t consumed;
    out += ConvertStep(in, &previous, out, &consumed);
    in += consumed;
  }
  *out = 0;
  return true;
}

}  // namespace

bool HasClosingTag(const char* text) {
  for (const char* p = text; *p != 0; p++) {
    if (p[0] != '<' || p[1] != '/') continue;
    // The limit keeps a stray "</" in ordinary text from matching a '>' much further on.
    for (int i = 2; i <= 19 && p[i] != 0; i++) {
      if (p[i] == '>') return true;
    }
  }
  return false;
}

// Six is the length of the non-breaking space entity, the largest growth of a single character.
// The 256 bytes leave room for the style block, the header and the outer tags.
size_t HtmlBufferSize(const char* text) { return std::strlen(text) * 6 + 256; }

// The capacity is worked out from the text itself, so the buffer must have been sized for exactly
// this text.
void PlainToHtml(char* buffer) { ConvertInPlace(buffer, HtmlBufferSize(buffer)); }

char* HtmlToPlain(const char* text) {
  size_t length = std::strlen(text);
  // The input's length is enough because no replacement is longer than the tag it stands for: 4
  // bytes for a closing p, 2 for a br.
  char* out = static_cast<char*>(Allocate(length + 1));
  if (out == nullptr) return nullptr;
  // Without a closing tag the text counts as plain: its line ends and ampersands are kept, though
  // tags are still removed.
  bool closing = HasClosingTag(text);
  size_t n = 0;
  const char* p = text;
  while (*p != 0) {
    if (*p == '<') {
      if (StartsWithNoCase(p, "</p>")) {
        std::memcpy(out + n, "\r\n\r\n", 4);
        n += 4;
        p += 4;
      } else if (StartsWithNoCase(p, "<br>")) {
        std::memcpy(out + n, "\r\n", 2);
        n += 2;
        p += 4;
      } else if (StartsWithNoCase(p, "<style>")) {
        const char* end = FindNoCase(p + 7, "</style>");
        // An unclosed style block takes the rest of the text with it, as does a '<' without a '>'
        // below.
        p = end ? end + 8 : p + std::strlen(p);
      } else {
        const char* end = std::strchr(p, '>');
        p = end ? end + 1 : p + std::strlen(p);
      }
      continue;
    }
    if (closing && *p == '&') {
      const char* semicolon = nullptr;
      for (int i = 1; i <= 20 && p[i] != 0; i++) {
        if (p[i] == ';') {
          semicolon = p + i;
          break;
        }
      }
      if (semicolon != nullptr) {
        p = semicolon + 1;
        continue;
      }
    }
    char c = *p++;
    if (closing && (c == '\r' || c == '\n')) c = ' ';
    // Looks at the output rather than the input, so spaces on both sides of a removed tag also
    // shrink to one.
    if (c == ' ' && n > 0 && out[n - 1] == ' ') continue;
    out[n++] = c;
  }
  out[n] = 0;
  return out;
}

int BuildHtmlDocument(const char* text, bool utf8, char* out) {
  size_t capacity = HtmlBufferSize(text);
  int utf8Offset = -1;
  std::strcpy(out, "<html>");
  if (utf8) {
    std::strcat(out, kHead);
    utf8Offset = static_cast<int>(std::strlen(out));
    std::strcat(out, "utf-8\"></head>");
  }
  const char* t = text;
  while (*t == ' ') t++;
  if (StartsWithNoCase(t, "<html>")) {
    // The text's own html tag is skipped because out already begins with one.
    std::strcat(out, t + 6);
  } else {
    std::strcat(out, text);
    std::strcat(out, "</html>");
  }
  // Tests the text and not out, whose header and ending contain closing tags of their own.
  if (!HasClosingTag(text)) {
    // The style block goes in front of everything, so the charset name moves back by its length.
    if (ConvertInPlace(out, capacity) && utf8Offset >= 0) utf8Offset += static_cast<int>(sizeof kStyle - 1);
  }
  return utf8Offset;
}

bool EncodeHtmlDocument(char* document, int utf8Offset, char* block, size_t blockSize) {
  size_t length = std::strlen(document);
  auto copyDocument = [&]() {
    size_t n = length < blockSize ? length : blockSize - 1;
    std::memcpy(block, document, n);
    block[n] = 0;
  };
  if (utf8Offset < 0) {
    copyDocument();
    return true;
  }
  char16_t* wide = static_cast<char16_t*>(Allocate((length + 1) * sizeof(char16_t)));
  if (wide == nullptr) {
    copyDocument();
    return false;
  }
  // The first three bytes stay free for the byte-order mark. The size test comes before the
  // subtraction so that it cannot wrap around.
  bool converted = ToWide(document, wide, static_cast<int>(length + 1)) && blockSize > 3 &&
                   WideToUtf8(wide, block + 3, static_cast<int>(blockSize - 3));
  Free(wide);
  if (converted) {
    block[0] = static_cast<char>(0xEF);
    block[1] = static_cast<char>(0xBB);
    block[2] = static_cast<char>(0xBF);
    return true;
  }
  // Spoils the charset name in the caller's document, since the bytes are passed on unconverted.
  // The block is cleared first of whatever a failed conversion wrote.
  document[utf8Offset] = '_';
  std::memset(block, 0, blockSize);
  copyDocument();
  return true;
}
