// Builds the module's translation block from a packager's translation file. The block sits
// between the module and the attached archive; the module finds it by its marker line.
//
// Lines of the translation file (CR LF or LF):
//   0123abcd="text"            an entry given by its id, copied as it is
//   s"Original"="text"         a string-table text; the id is computed from the original
//   $NAME"Original"="text"     a text of dialog NAME; NAME"" with "W*H" scales the dialog
//   $LTR"LTR"="RTL"            right-to-left layout
// Originals and translations use the block's escapes (\n \r \t \" \\). Any other line is
// copied unchanged; the module never matches it.
#pragma once

#include <cstdint>
#include <string>

#include "pack/archive_writer.h"

// The marker line that starts every block.
extern const char kTranslationMarker[];
// Largest block the module reads.
constexpr size_t kMaxTranslationBlock = 65536;

// The block's escapes undone: the text the id is computed from.
std::string UnescapeTranslation(const std::string& raw);
// "%08x" of the CRC-32 of kind, key and text (the unescaped original).
std::string TranslationIdText(char kind, const std::string& key, const std::string& text);

// The block for the file's text: the marker line (unless the file starts with one), then the
// lines with ids computed. False with a message in *error when the block is too large for the
// module or holds the archive signature.
bool BuildTranslationBlock(const std::string& file, ByteVector* block, std::string* error);
