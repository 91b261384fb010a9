/*
 * Starts a run with empty paths and name lists, and with only the modification time marked for
 * restoring.
 */
#include "extract/extract_options.h"

#include <cstring>

ExtractOptions::ExtractOptions() {
  std::memset(command, 0, sizeof command);
  std::memset(extract_path, 0, sizeof extract_path);
  std::memset(wide_extract_path, 0, sizeof wide_extract_path);
  restore_security = false;
  set_modification_time = true;
  set_creation_time = false;
  set_access_time = false;
}
