/*
 * Looks up built-in English text by scanning a table generated from resources/strings.inc, the
 * first matching id winning.
 */
#include "sfx/string_table.h"

namespace {
struct StringEntry {
  int id;
  const char* text;
};

const StringEntry kStrings[] = {
#define ZEF_STRING(id, name, text) {id, text},
#include "resources/strings.inc"
#undef ZEF_STRING
};
}  // namespace

const char* StringTableText(int id) {
  for (const StringEntry& e : kStrings)
    if (e.id == id) return e.text;
  return "";
}
