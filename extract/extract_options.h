// The options of one extraction run.
#pragma once

#include <cstdint>

#include "extract/name_masks.h"

struct ExtractOptions {
  char command[16];  // "X": extract with full paths
  NameMaskList file_masks;     // the entries to extract ("*")
  NameMaskList archive_names;  // the archives to process
  char extract_path[1024];
  char16_t wide_extract_path[1024];
  bool restore_security;
  bool set_modification_time;
  bool set_creation_time;
  bool set_access_time;

  ExtractOptions();
  ExtractOptions(const ExtractOptions&) = delete;
  ExtractOptions& operator=(const ExtractOptions&) = delete;
};
