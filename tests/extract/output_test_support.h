// A fresh temp folder that is also the current folder for the length of a test, as the
// destination folder is during an extraction, and small file helpers on relative names.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "tests/platform/file_test_support.h"

class DestinationFolder {
 public:
  DestinationFolder() : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder_.Path());
  }
  ~DestinationFolder() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
  }
  std::string Path() const { return folder_.Path(); }
  // The parent of the destination: nothing may ever appear there.
  std::string Outside(const std::string& name) const {
    return (std::filesystem::path(folder_.Path()).parent_path() / name).string();
  }

 private:
  TempFolder folder_;
  std::filesystem::path previous_;
};

// Every name below the current folder, relative, with "/" separators; folders end with "/".
inline std::set<std::string> TreeHere() {
  std::set<std::string> names;
  for (auto& e : std::filesystem::recursive_directory_iterator(".")) {
    std::string name = e.path().lexically_relative(".").generic_string();
    if (e.is_directory()) name += "/";
    names.insert(name);
  }
  return names;
}

inline bool ExistsHere(const std::string& name) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::u8path(name), ec);
}
