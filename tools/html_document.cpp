// Writes the document the module's HTML viewer loads into the browser, for a check of how a
// real browser renders it:
//   html_document help OUT.html        the default help text of the start dialog
//   html_document text IN.txt OUT.html a text file (plain or HTML), as the script's Text
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sfx/html_text.h"
#include "sfx/string_table.h"

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  std::string text;
  const char* out = nullptr;
  if (mode == "help" && argc == 3) {
    for (int id = 150; id <= 155; id++) text += std::string(" ") + StringTableText(id);
    out = argv[2];
  } else if (mode == "text" && argc == 4) {
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[2]);
      return 2;
    }
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    out = argv[3];
  } else {
    std::fprintf(stderr, "usage: html_document help OUT | html_document text IN OUT\n");
    return 2;
  }
  size_t size = HtmlBufferSize(text.c_str());
  std::vector<char> document(size), block(size, 0);
  int utf8Offset = BuildHtmlDocument(text.c_str(), true, document.data());
  if (!EncodeHtmlDocument(document.data(), utf8Offset, block.data(), size)) {
    std::fprintf(stderr, "out of memory\n");
    return 8;
  }
  std::ofstream file(out, std::ios::binary);
  file.write(block.data(), static_cast<std::streamsize>(std::strlen(block.data())));
  return file ? 0 : 5;
}
