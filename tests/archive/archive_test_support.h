// Archives built by the writer, written to a fresh folder and opened with the reader.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "archive/archive_reader.h"
#include "crypt/crc32.h"
#include "pack/archive_writer.h"
#include "platform/error_reporter.h"
#include "tests/platform/file_test_support.h"
#include "tests/support/recording_hooks.h"

inline void WriteArchive(const std::string& path, const ByteVector& bytes) {
  WriteBytes(path, std::string(bytes.begin(), bytes.end()));
}

class ArchiveTest : public testing::Test {
 protected:
  void SetUp() override {
    BuildCrc32Table();
    ResetReporter();
  }

  // Writes the bytes to a new file and opens it, not yet checked. (A file still held open by
  // an earlier reader cannot be rewritten on every system.)
  // A password given is the reader's before it reads a header.
  std::unique_ptr<ArchiveReader> OpenBytes(const ByteVector& bytes, const char* password = nullptr) {
    path = dir / ("t" + std::to_string(files_++) + ".zef");
    WriteArchive(path, bytes);
    auto reader = std::make_unique<ArchiveReader>();
    if (password) std::snprintf(reader->password.data(), reader->password.size(), "%s", password);
    EXPECT_TRUE(reader->Open(path.c_str(), nullptr));
    return reader;
  }

  // Opens and checks; the reader is positioned at the first block after the main header.
  std::unique_ptr<ArchiveReader> CheckedBytes(const ByteVector& bytes, const char* password = nullptr) {
    auto reader = OpenBytes(bytes, password);
    EXPECT_TRUE(reader->CheckArchive(false));
    return reader;
  }

  TempFolder dir;
  ScopedRecordingHooks rec;
  std::string path;

 private:
  int files_ = 0;
};
