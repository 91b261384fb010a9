// The text conversions of the HTML viewer and the document it loads into the browser.
#pragma once

#include <cstddef>

// A '<' directly followed by '/' with a '>' within the next 18 characters.
bool HasClosingTag(const char* text);
// Bytes a buffer for PlainToHtml or the document needs: six times the text plus 256.
size_t HtmlBufferSize(const char* text);
// Rebuilds the text in place as simple HTML (buffer of HtmlBufferSize bytes).
void PlainToHtml(char* buffer);
// A plain-text rendering for the edit-control fallback; a new heap text, null on memory failure.
char* HtmlToPlain(const char* text);
// The document of text (ANSI code page) into out (HtmlBufferSize bytes): "<html>", the
// charset header when utf8, the text and "</html>"; PlainToHtml applied when the text has no
// closing tag. Returns the offset of "utf-8" in out, or -1 without the header.
int BuildHtmlDocument(const char* text, bool utf8, char* out);
// The block given to the browser: the document converted to UTF-8 behind a byte-order mark, or,
// when a conversion fails, the document with the charset declaration disabled. block holds
// blockSize (HtmlBufferSize) zero-filled bytes. False only when memory ran out.
bool EncodeHtmlDocument(char* document, int utf8Offset, char* block, size_t blockSize);
