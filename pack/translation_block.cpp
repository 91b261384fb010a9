#include "pack/translation_block.h"

#include <cstdio>
#include <cstring>

// Written in two pieces so that no binary holding this code carries a marker of its own.
const char kTranslationMarker[] = "**" "*messages***";

namespace {

// The end of a quoted text that starts after the opening quote at from, honouring the block's
// escapes; npos when the quote is not closed on the line.
size_t ClosingQuote(const std::string& line, size_t from) {
  for (size_t i = from; i < line.size(); i++) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      i++;
    } else if (line[i] == '"') {
      return i;
    }
  }
  return std::string::npos;
}

// A source-form line (s"..."="..." or $NAME"..."="...") as an id line; other lines unchanged.
std::string ConvertLine(const std::string& line) {
  if (line.empty() || (line[0] != 's' && line[0] != '$')) return line;
  size_t open = line.find('"');
  if (open == std::string::npos) return line;
  std::string key = line.substr(1, open - 1);
  if (line[0] == 's' && !key.empty()) return line;
  for (char c : key)
    if (c == '=' || c == ' ') return line;
  size_t close = ClosingQuote(line, open + 1);
  if (close == std::string::npos || line.compare(close + 1, 2, "=\"") != 0) return line;
  std::string original = UnescapeTranslation(line.substr(open + 1, close - open - 1));
  return TranslationIdText(line[0], key, original) + line.substr(close + 1);
}

}  // namespace

std::string UnescapeTranslation(const std::string& raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if (c == '\\' && i + 1 < raw.size()) {
      char n = raw[i + 1];
      char mapped = n == 'n' ? '\n' : n == 'r' ? '\r' : n == 't' ? '\t' : n == '"' ? '"' : n == '\\' ? '\\' : 0;
      if (mapped != 0) {
        out += mapped;
        i++;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::string TranslationIdText(char kind, const std::string& key, const std::string& text) {
  std::string all = std::string(1, kind) + key + text;
  char id[16];
  std::snprintf(id, sizeof id, "%08x",
                static_cast<unsigned>(WriterCrc32(reinterpret_cast<const uint8_t*>(all.data()), all.size())));
  return id;
}

bool BuildTranslationBlock(const std::string& file, ByteVector* block, std::string* error) {
  std::string out;
  const size_t markerMatch = 13;  // what the module compares of the marker
  if (file.compare(0, markerMatch, kTranslationMarker, markerMatch) != 0) out = std::string(kTranslationMarker) + "\r\n";
  size_t pos = 0;
  while (pos < file.size()) {
    size_t end = file.find('\n', pos);
    size_t next = end == std::string::npos ? file.size() : end + 1;
    if (end == std::string::npos) end = file.size();
    std::string line = file.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out += ConvertLine(line) + "\r\n";
    pos = next;
  }
  if (out.size() > kMaxTranslationBlock) {
    *error = "The translation block has " + std::to_string(out.size()) + " bytes; the module reads at most " +
             std::to_string(kMaxTranslationBlock);
    return false;
  }
  // Built at run time: a tool holding the signature in one piece would look like an archive.
  std::string signature = "Zef!";
  signature += '\x1A';
  signature += '\x07';
  if (out.find(signature) != std::string::npos) {
    *error = "The translation file holds the archive signature";
    return false;
  }
  block->assign(out.begin(), out.end());
  return true;
}
