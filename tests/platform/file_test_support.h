// A fresh folder per test and small file helpers for the platform tests. The folder's name
// depends only on the test (and on POSIX on the process), so that a death test's child on
// Win32, which runs the test again from its start, works in the same folder as its parent.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "platform/file_system.h"
#include "sfx/basic_hooks.h"

class TempFolder {
 public:
  TempFolder() {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string id = std::string(info->test_suite_name()) + "." + info->name();
#ifdef _WIN32
    id += "-" + std::to_string(std::hash<std::string>()(std::filesystem::current_path().string()) % 100000);
#else
    id += "-" + std::to_string(getpid());
#endif
    for (char& c : id)
      if (c == '/' || c == '\\') c = '_';
    path_ = std::filesystem::temp_directory_path() / ("zef-files-" + id);
    Remove();
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() { Remove(); }

  // The folder joined with a relative name, with the system's separator.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  std::string Path() const { return path_.string(); }

 private:
  void Remove() {
    std::error_code ec;
    if (!std::filesystem::exists(path_, ec)) return;
    for (auto& e : std::filesystem::recursive_directory_iterator(path_, ec)) {
      std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path path_;
};

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A front end for death tests: the child's lines and the fatal-exit call go to stderr, where
// the parent matches them.
class StderrHooks final : public BasicHooks {
 public:
  void OnFatalExit() override { std::fprintf(stderr, "fatal-exit\n"); }

 protected:
  void WriteLine(const char* text, bool error) override {
    std::fprintf(stderr, "%s: %s\n", error ? "error" : "line", text);
  }
};
