// Extraction into a fresh destination folder: the archive is written next to it, the
// destination becomes the current folder for the run, and the tree left behind is listed.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "crypt/crc32.h"
#include "extract/extractor.h"
#include "pack/archive_writer.h"
#include "pack/method_choice.h"
#include "platform/error_reporter.h"
#include "platform/file_system.h"
#include "tests/platform/file_test_support.h"
#include "tests/support/recording_hooks.h"

namespace fs = std::filesystem;

// Text of size bytes from six words, the same for the same seed.
inline ByteVector SampleText(uint32_t seed, size_t size) {
  static const char* const kWords[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta "};
  std::string s;
  uint32_t x = 2463534242u + seed;
  while (s.size() < size) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s += kWords[x % 6];
  }
  s.resize(size);
  return ToBytes(s);
}

// An entry packed by the codec; solid continues the packer's previous file.
inline EntryRecipe Packed(FilePacker& packer, const std::string& name, const ByteVector& data, bool solid) {
  EntryRecipe s;
  s.name = name;
  s.packed = packer.Pack(data, solid, 29);
  s.unpacked_size = data.size();
  s.data_crc = WriterCrc32(data);
  s.method = 0x33;
  s.version = 29;
  if (solid) s.flags = FileSolid;
  return s;
}

// Every file and folder below root, by relative generic path ("a/b.txt"); folders end in "/".
inline std::map<std::string, std::string> TreeBelow(const fs::path& root, const fs::path& skip = fs::path()) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    if (!skip.empty() && fs::equivalent(it->path(), skip, ec)) {
      it.disable_recursion_pending();
      continue;
    }
    // UTF-8 keys, and files opened by their wide path on Windows, so that names outside the
    // ANSI code page survive.
    std::string rel = fs::relative(it->path(), root, ec).generic_u8string();
    if (it->is_directory(ec)) {
      tree[rel + "/"] = "";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      tree[rel] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  return tree;
}

class ExtractTest : public testing::Test {
 protected:
  void SetUp() override {
    BuildCrc32Table();
    ResetReporter();
    // Parent steps that escaped would land in outer or outer/inner.
    dest = fs::path(dir.Path()) / "outer" / "inner" / "dest";
    fs::create_directories(dest);
    archive = (fs::path(dir.Path()) / "outer" / "a.zef").string();
  }

  // Writes the archive, extracts it with dest as the current folder; the exit code.
  int Extract(const ByteVector& bytes, bool testOnly = false) {
    WriteBytes(archive, std::string(bytes.begin(), bytes.end()));
    ResetReporter();
    fs::path saved = fs::current_path();
    fs::current_path(dest);
    RunExtraction(archive.c_str(), nullptr, testOnly);
    fs::current_path(saved);
    return GetExitCode();
  }

  std::map<std::string, std::string> Tree() { return TreeBelow(dest); }
  // Everything in the test folder that is neither the archive nor inside dest.
  std::map<std::string, std::string> Outside() {
    auto tree = TreeBelow(dir.Path(), dest);
    tree.erase("outer/");
    tree.erase("outer/inner/");
    tree.erase("outer/inner/dest/");
    tree.erase("outer/a.zef");
    // The console files of tool runs.
    for (const char* name : {"in.txt", "out.txt", "err.txt"}) tree.erase(name);
    return tree;
  }
  std::string At(const std::string& rel) { return (dest / rel).string(); }

  TempFolder dir;
  ScopedRecordingHooks rec;
  fs::path dest;
  std::string archive;
};

using FileTree = std::map<std::string, std::string>;
