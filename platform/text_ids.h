// The ids of the module's string table, shared by the resource script and the code.
#pragma once

enum TextId : int {
#define ZEF_STRING(id, name, text) name = id,
#include "resources/strings.inc"
#undef ZEF_STRING
};
