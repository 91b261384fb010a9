// The test command checks names as extraction does: a name that extraction refuses is
// reported with the same lines and code, and nothing is written.
#include "platform/extract_services.h"
#include "tests/extract/extract_test_support.h"

namespace {

struct RefusedName {
  const char* name;
  bool folder;
  bool windowsOnly;  // refused only under the Windows rules
};

class RefusedNamesTest : public ExtractTest {
 protected:
  struct Outcome {
    int code;
    std::vector<std::string> errors;
  };
  Outcome Run(const ByteVector& bytes, bool testOnly) {
    fs::remove_all(dest);
    fs::create_directories(dest);
    rec->errors.clear();
    int code = Extract(bytes, testOnly);
    return {code, rec->errors};
  }
};

TEST_F(RefusedNamesTest, TestModeReportsWhatExtractionRefuses) {
  const RefusedName cases[] = {
      {"sub\\..", false, false},
      {"dir\\.\\..", true, false},
      {"CON", false, true},
      {"x18.txt.", false, true},
      {"d\\aux\\x20.txt", false, true},
      {"a<b>.txt", false, true},
      {"nul", true, true},
      {"f<1>", true, true},
  };
  for (const RefusedName& c : cases) {
    if (c.windowsOnly && kSystemPathRules != PathRulesWindows) continue;
    SCOPED_TRACE(c.name);
    ArchiveWriter w;
    w.Main();
    w.File(EntryRecipe::Stored("fine.txt", "fine"));
    w.File(c.folder ? EntryRecipe::Folder(c.name) : EntryRecipe::Stored(c.name, "refused"));
    w.End();
    Outcome extracted = Run(w.Bytes(), false);
    EXPECT_EQ(extracted.code, CreateFailed);
    ASSERT_FALSE(extracted.errors.empty());
    Outcome tested = Run(w.Bytes(), true);
    EXPECT_EQ(tested.code, extracted.code);
    EXPECT_EQ(tested.errors, extracted.errors);
    EXPECT_TRUE(Tree().empty());
  }
}

}  // namespace
