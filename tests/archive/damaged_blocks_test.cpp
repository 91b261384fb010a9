// Damage that must never make an entry vanish without a word: a file header whose type byte
// was hit, and archives with encrypted headers that end inside a block.
#include <algorithm>

#include "tests/extract/extract_test_support.h"

namespace {

bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (auto& l : lines) s += l + "\n";
  return s;
}

class DamagedBlocksTest : public ExtractTest {
 protected:
  // Extracts (or tests) the bytes into a fresh destination; the exit code.
  int Run(const ByteVector& bytes, bool testOnly) {
    // Runs share the destination and the error list, so both are emptied first; a file or message
    // left by an earlier case could otherwise satisfy the checks of this one.
    fs::remove_all(dest);
    fs::create_directories(dest);
    rec->errors.clear();
    return Extract(bytes, testOnly);
  }
};

struct OtherBlockCase {
  const char* what;
  bool flipFileType;   // the second file's type byte 0x74 becomes 0x64
  bool goodUnknown;    // an intact block of an unknown kind stands between the files
  int code;
  bool damageReported;
  bool secondWritten;
};

TEST_F(DamagedBlocksTest, BlocksOfOtherKindsAreSkippedOnlyWhenIntact) {
  const OtherBlockCase cases[] = {
      {"intact unknown block", false, true, Success, false, true},
      {"file header with a flipped type bit", true, false, Warning, true, false},
  };
  for (const OtherBlockCase& c : cases) {
    for (bool testOnly : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (testOnly ? " (test)" : " (extract)"));
      ArchiveWriter w;
      w.Main();
      w.File(EntryRecipe::Stored("first.txt", "one"));
      if (c.goodUnknown) w.Block(0x64, LongBlock, ToBytes("future"), ToBytes("its data"));
      // The size before the second file is added is the offset of its header. The type byte
      // follows the two CRC bytes, so it sits at second + 2.
      size_t second = w.Size();
      w.File(EntryRecipe::Stored("second.txt", "two"));
      w.End();
      ByteVector bytes = w.Bytes();
      ASSERT_EQ(bytes[second + 2], FileBlock);
      // 0x74 ^ 0x10 gives 0x64, the type that the intact unknown block uses as well. The stored
      // CRC stays as it was, so the mismatch is what tells a damaged file header from a block that
      // may be skipped quietly.
      if (c.flipFileType) bytes[second + 2] ^= 0x10;

      EXPECT_EQ(Run(bytes, testOnly), c.code) << Joined(rec->errors);
      EXPECT_EQ(HasLine(rec->errors, "The file \"???\" header is corrupt"), c.damageReported)
          << Joined(rec->errors);
      FileTree expected;
      // Testing writes nothing, so the expected tree stays empty in that mode.
      if (!testOnly) {
        expected["first.txt"] = "one";
        if (c.secondWritten) expected["second.txt"] = "two";
      }
      EXPECT_EQ(Tree(), expected);
    }
  }
}

TEST_F(DamagedBlocksTest, EncryptedHeadersCutInsideABlockAreAnUnexpectedEnd) {
  ArchiveWriter w;
  w.Main(MainEncryptedHeaders, 36);
  w.HeaderPassword("headers");
  w.VaryHeaderSalts(true);
  w.File(EntryRecipe::Stored("first.txt", "one"));
  w.File(EntryRecipe::Stored("second.txt", std::string(40, 's')));
  w.End();
  const ByteVector whole = w.Bytes();
  // Block starts: main header, first, second, end.
  ASSERT_EQ(w.BlockStarts().size(), 4u);
  const size_t second = w.BlockStarts()[2];

  struct Cut {
    const char* where;
    size_t length;
    bool reported;
  };
  // An encrypted header follows its own 8-byte salt, so second + 8 is the first header byte. The
  // cut between two blocks loses the end block too, yet it counts as a normal end; the cuts inside
  // the started block must be reported.
  const Cut cuts[] = {
      {"between the first and the second block", second, false},
      {"inside the salt", second + 3, true},
      {"right after the salt", second + 8, true},
      {"inside the first 16 header bytes", second + 8 + 5, true},
      {"inside the later header bytes", second + 8 + 20, true},
  };
  for (const Cut& cut : cuts) {
    for (bool testOnly : {false, true}) {
      SCOPED_TRACE(std::string(cut.where) + (testOnly ? " (test)" : " (extract)"));
      // The password would carry over to the next run, so it is wiped and the answer is queued
      // again.
      shellState.password.Wipe();
      rec->passwords = {"headers"};
      ByteVector bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut.length));
      int code = Run(bytes, testOnly);
      EXPECT_EQ(code, cut.reported ? Warning : Success) << Joined(rec->errors);
      EXPECT_EQ(HasLine(rec->errors, "Unexpected end of archive"), cut.reported) << Joined(rec->errors);
      FileTree expected;
      // The cuts lie at or beyond the end of the first file's data, so that file must be extracted
      // even when the run ends with a warning.
      if (!testOnly) expected["first.txt"] = "one";
      EXPECT_EQ(Tree(), expected);
    }
  }
}

}  // namespace
