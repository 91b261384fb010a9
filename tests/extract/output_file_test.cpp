/*
 * Checks how CreateOutputFile decides whether an archive entry may be created in the destination
 * folder, and under which name. The fixture makes a fresh temp folder current and records the
 * prompts; a test queues the answers and typed names, makes the call, then compares the result,
 * the rejected flag, the number of questions and the files on disk. A false result with rejected
 * set means the user said no, while a false result with rejected clear means the name or the
 * target itself was refused. The path rules, the rename call and the freeing of short names are
 * also tested directly, without that call.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "extract/output_file.h"
#include "platform/disk_file.h"
#include "platform/error_reporter.h"
#include "platform/extract_services.h"
#include "platform/file_system.h"
#include "tests/extract/output_test_support.h"
#include "tests/support/recording_hooks.h"

namespace {

// A name buffer as the driver keeps it.
struct NameBuffer {
  // Both arrays are zeroed first, so an entry without a wide name has wide[0] == 0.
  // CreateOutputFile gets the arrays themselves and may write into them: after a rename the new
  // name is read back from here.
  char narrow[1024] = {};
  char16_t wide[1024] = {};
  explicit NameBuffer(const std::string& name, const std::u16string& wideName = u"") {
    // Longer names are cut to 1023 characters and still end in a zero.
    std::snprintf(narrow, sizeof narrow, "%s", name.c_str());
    // Stopping at index 1022 leaves the last element zero, so the wide name is terminated at any
    // length.
    for (size_t i = 0; i < wideName.size() && i < 1023; i++) wide[i] = wideName[i];
  }
};

// Shared ground for the tests that touch the disk: relative names resolve inside the temp folder,
// and questions go to the recording hooks instead of a user.
class OutputFileTest : public testing::Test {
 protected:
  // Runs after the members below are constructed, so the temp folder is already current and the
  // hooks are already in place when the reporter is reset.
  void SetUp() override { ResetReporter(); }

  // Counts the replace questions asked so far in this test. The hooks log their calls as text, and
  // the count covers the whole test, not just the last CreateOutputFile.
  int Prompts() {
    int n = 0;
    // rfind with position 0 matches only at the start of the string, so the comparison is a prefix
    // test that adds 0 or 1.
    for (const std::string& call : rec_->calls) n += call.rfind("ask-replace: ", 0) == 0;
    return n;
  }

  // Creates the output under name, writes text into it and closes it.
  bool CreateAndWrite(NameBuffer& name, const std::string& text, bool* rejected) {
    // A false return leaves before anything is written, so callers can check that the old content
    // survived. The zero length checked after opening shows that a replaced file starts empty:
    // "new" over a longer old text leaves no tail behind.
    DiskFile output;
    if (!CreateOutputFile(&output, name.narrow, name.wide, rejected, text.size(), 0)) return false;
    EXPECT_TRUE(output.IsOpen());
    EXPECT_EQ(output.GetLength(), 0);
    output.Write(text.data(), static_cast<int32_t>(text.size()));
    EXPECT_TRUE(output.Close());
    return true;
  }

  // Declared before the hooks, so it is destroyed after them: the hooks go first, then the
  // previous current folder comes back.
  DestinationFolder folder_;
  ScopedRecordingHooks rec_;
};

// rejected starts as true to show that a successful call clears it. The name keeps its backslashes
// in the buffer even though the file is found under a/b/c.txt.
TEST_F(OutputFileTest, EmptyFolderNeverAsks) {
  NameBuffer name("a\\b\\c.txt");
  bool rejected = true;
  ASSERT_TRUE(CreateAndWrite(name, "data", &rejected));
  EXPECT_FALSE(rejected);
  EXPECT_EQ(Prompts(), 0);
  EXPECT_EQ(ReadBytes("a/b/c.txt"), "data");  // missing folders were made
  EXPECT_STREQ(name.narrow, "a\\b\\c.txt");
}

// One run of the replace question over an existing file. Each character of answers serves one
// prompt, in order, and shows is the text printed when a check fails.
struct AnswerCase {
  std::string answers;
  bool created;
  bool rejected;
  int prompts;
  const char* shows;
};

class ReplaceAnswerTest : public OutputFileTest, public testing::WithParamInterface<AnswerCase> {};

// For "?Y" the first prompt takes '?', which decides nothing, so a second prompt takes 'Y' and the
// file is replaced: created is true after 2 prompts. For "N" the single prompt leaves "old" on
// disk and sets rejected.
TEST_P(ReplaceAnswerTest, AnswerDecidesAboutTheExistingFile) {
  const AnswerCase& c = GetParam();
  WriteBytes("old.txt", "old");
  for (char a : c.answers) rec_->replaceAnswers.push_back(a);
  NameBuffer name("old.txt");
  // Starts as the opposite of the expected value, so a call that forgot to write the flag would
  // fail the check below.
  bool rejected = !c.rejected;
  EXPECT_EQ(CreateAndWrite(name, "new", &rejected), c.created) << c.shows;
  EXPECT_EQ(rejected, c.rejected) << c.shows;
  EXPECT_EQ(Prompts(), c.prompts) << c.shows;
  EXPECT_EQ(ReadBytes("old.txt"), c.created ? "new" : "old") << c.shows;
  // Saying no is an ordinary outcome, so no error is recorded for it.
  EXPECT_EQ(rec_->errors.size(), 0u) << c.shows;
}

INSTANTIATE_TEST_SUITE_P(ReplaceAnswers, ReplaceAnswerTest,
                         testing::Values(AnswerCase{"Y", true, false, 1, "yes replaces"},
                                         AnswerCase{"N", false, true, 1, "no keeps and rejects"},
                                         AnswerCase{"A", true, false, 1, "yes to all replaces"},
                                         AnswerCase{"L", false, true, 1, "no to all keeps"},
                                         AnswerCase{"?Y", true, false, 2, "an unknown answer asks again"}));

TEST_F(OutputFileTest, AllAndNeverAnswersAreRemembered) {
  for (const char* n : {"a.txt", "b.txt", "c.txt", "d.txt"}) WriteBytes(n, "old");
  // One answer is queued for two existing files; the second has to be replaced on the strength of
  // the first answer.
  rec_->replaceAnswers = {'A'};
  NameBuffer a("a.txt"), b("b.txt");
  bool rejected;
  EXPECT_TRUE(CreateAndWrite(a, "new", &rejected));
  EXPECT_TRUE(CreateAndWrite(b, "new", &rejected));
  EXPECT_EQ(ReadBytes("b.txt"), "new");

  // 'A' is remembered in this shared flag. While it is set, existing files are replaced without a
  // question and the 'L' below would not be reached.
  shellState.overwriteAll = false;
  rec_->replaceAnswers = {'L'};
  NameBuffer c("c.txt"), d("d.txt");
  EXPECT_FALSE(CreateAndWrite(c, "new", &rejected));
  EXPECT_TRUE(rejected);
  // Nothing is queued for d.txt any more, so this refusal comes from the remembered 'L'. It still
  // counts as the user's choice, hence rejected is true.
  EXPECT_FALSE(CreateAndWrite(d, "new", &rejected));
  EXPECT_TRUE(rejected);
  EXPECT_EQ(ReadBytes("d.txt"), "old");
  EXPECT_TRUE(rec_->replaceAnswers.empty());
}

// Prints the run state when the program ends, so that the parent of a death test sees it.
class BreakWatchingHooks : public RecordingHooks {
 public:
  void OnFatalExit() override { std::fprintf(stderr, "fatal-exit runState=%d\n", static_cast<int>(shellState.runState)); }
};

// Cancelling does not return to the caller, so it needs a death test: the block runs in a child
// process, and the parent checks its exit code and what it printed to stderr.
TEST(OutputFileCancelTest, CancelEndsTheProgramWithUserBreak) {
  DestinationFolder folder;
  WriteBytes("old.txt", "old");
  // The hooks are installed inside the block, which changes only the child. If CreateOutputFile
  // did return, the child would print "returned" and exit with 0, and the expected code 255 would
  // not match.
  EXPECT_EXIT(
      {
        BreakWatchingHooks hooks;
        SetHooks(&hooks);
        hooks.replaceAnswers = {'C'};
        NameBuffer name("old.txt");
        DiskFile output;
        bool rejected;
        CreateOutputFile(&output, name.narrow, name.wide, &rejected, 3, 0);
        std::fprintf(stderr, "returned\n");
        std::_Exit(0);
      },
      testing::ExitedWithCode(255), "fatal-exit runState=1");
  EXPECT_EQ(ReadBytes("old.txt"), "old");
}

// A rename dialogue: each 'R' in answers takes the next string from typed, and other answers apply
// to the name reached so far.
struct RenameCase {
  std::string entry;
  std::vector<std::string> typed;
  std::string answers;
  std::string result;  // the name buffer afterwards; the file is created there
  const char* shows;
};

class RenameTest : public OutputFileTest, public testing::WithParamInterface<RenameCase> {};

// The existing sub/a.txt forces the first question. A bare typed name keeps the folder of the
// entry, so "new.txt" becomes sub\new.txt, while a typed path replaces the whole name, so
// "other\new.txt" stays as it is.
TEST_P(RenameTest, TypedNameIsUsedInsideTheDestination) {
  const RenameCase& c = GetParam();
  std::filesystem::create_directories("sub");
  WriteBytes("sub/a.txt", "old");
  WriteBytes("sub/taken.txt", "taken");
  for (char a : c.answers) rec_->replaceAnswers.push_back(a);
  for (const std::string& t : c.typed) rec_->renameNames.push_back(t);
  std::set<std::string> outsideBefore;
  // The wide name starts out equal to the entry. If it stayed filled after a rename, it would
  // still name the old file, since a given wide name is the one used for creating.
  NameBuffer name(c.entry, u"sub\\a.txt");
  bool rejected = true;
  ASSERT_TRUE(CreateAndWrite(name, "new", &rejected)) << c.shows;
  EXPECT_FALSE(rejected);
  EXPECT_EQ(std::string(name.narrow), c.result) << c.shows;
  EXPECT_EQ(name.wide[0], 0) << c.shows << ": the wide name no longer matches";
  // The buffer holds backslashes, which are ordinary characters in POSIX file names, so the path
  // is converted before it is read.
  std::string created = c.result;
  for (char& ch : created)
    if (ch == '\\') ch = '/';
  EXPECT_EQ(ReadBytes(created), "new") << c.shows;
  EXPECT_EQ(ReadBytes("sub/a.txt"), "old") << c.shows;
  // sub\..\..\evil.txt would resolve to the parent of the destination, which is where this looks.
  EXPECT_FALSE(ExistsHere(folder_.Outside("evil.txt")));
}

// Unsafe parts are stripped before the bare-name rule applies. "..\..\evil.txt" is reduced to
// "evil.txt" and so lands in sub, but "/top/evil.txt" still has a folder after its root is dropped
// and becomes top\evil.txt. In the "RRY" case the second name is free, so the 'Y' stays unused.
INSTANTIATE_TEST_SUITE_P(
    Renames, RenameTest,
    testing::Values(RenameCase{"sub\\a.txt", {"new.txt"}, "R", "sub\\new.txt", "a bare name stays in the folder"},
                    RenameCase{"sub\\a.txt", {"other\\new.txt"}, "R", "other\\new.txt",
                               "a path replaces the whole name, folders are made"},
                    RenameCase{"sub\\a.txt", {"taken.txt"}, "RY", "sub\\taken.txt",
                               "a renamed target that exists is asked about again"},
                    RenameCase{"sub\\a.txt", {"taken.txt", "free.txt"}, "RRY", "sub\\free.txt",
                               "renamed twice"},
                    RenameCase{"sub\\a.txt", {"", "x.txt"}, "RR", "sub\\x.txt", "an empty name asks again"},
                    RenameCase{"sub\\a.txt", {"..\\..\\evil.txt"}, "R", "sub\\evil.txt",
                               "parent steps are dropped"},
                    RenameCase{"sub\\a.txt", {"C:\\evil.txt"}, "R", "sub\\evil.txt", "a drive is dropped"},
                    RenameCase{"sub\\a.txt", {"\\\\server\\share\\evil.txt"}, "R", "sub\\evil.txt",
                               "a server and share are dropped"},
                    RenameCase{"sub\\a.txt", {"/top/evil.txt"}, "R", "top\\evil.txt",
                               "a root is dropped, separators become the archive's"}));

// Two outcomes are told apart. A typed name that is empty once its parent steps are dropped brings
// the question back; a name with real parts that breaks the system's rules makes the call fail at
// once.
TEST_F(OutputFileTest, RenameToAnUnsafeNameIsRefused) {
  std::filesystem::create_directories("sub");
  WriteBytes("sub/a.txt", "old");
  std::vector<std::string> typed = {"..\\"};
#ifdef _WIN32
  // The assignment replaces the list, so the "..\" case runs on other systems only. These names
  // are devices or have parts ending in a dot or space, which Windows treats as another name.
  typed = {"CON", "nul.txt", "x.", "x ", ".. \\x.txt", "sub\\lpt3\\x"};
#endif
  for (const std::string& t : typed) {
    // Both queues are assigned, not appended to, so an 'N' left over from the previous name cannot
    // answer for this one.
    rec_->replaceAnswers = {'R', 'N'};
    rec_->renameNames = {t};
    NameBuffer name("sub\\a.txt");
    bool rejected = true;
    DiskFile output;
    bool created = CreateOutputFile(&output, name.narrow, name.wide, &rejected, 3, 0);
    if (t == "..\\") {
      // Nothing usable was typed: the question comes again (and is cancelled by "N").
      EXPECT_FALSE(created);
      EXPECT_TRUE(rejected);
      continue;
    }
    EXPECT_FALSE(created) << t;
    EXPECT_FALSE(rejected) << t;
    // Only the 'R' was used. Had the question come again, the 'N' would be gone and rejected would
    // be true.
    EXPECT_EQ(rec_->replaceAnswers.size(), 1u) << t << ": refused at once";
  }
  EXPECT_EQ(ReadBytes("sub/a.txt"), "old");
  // Folders count too: a refused "sub\lpt3\x" must not leave a folder behind.
  EXPECT_EQ(TreeHere(), (std::set<std::string>{"sub/", "sub/a.txt"}));
}

// Windows does not let a read-only file be opened for writing or deleted, so after the yes the
// attribute has to be dealt with before the new file can take the name.
TEST_F(OutputFileTest, ReadOnlyFileIsReplacedAfterYes) {
  WriteBytes("ro.txt", "old");
  ASSERT_TRUE(WriteAttributes("ro.txt", nullptr, AttributeReadOnly | AttributeArchive));
  rec_->replaceAnswers = {'Y'};
  NameBuffer name("ro.txt");
  bool rejected;
  ASSERT_TRUE(CreateAndWrite(name, "new", &rejected));
  EXPECT_EQ(ReadBytes("ro.txt"), "new");
}

// With a null output the call creates nothing, but the question and the deletion still happen: 'N'
// keeps f and returns false, 'Y' deletes g and returns true. A name that does not exist returns
// true unasked, so the total stays at 2 prompts.
TEST_F(OutputFileTest, WithoutOutputOnlyDecidesAndDeletes) {
  WriteBytes("f", "file");
  WriteBytes("g", "file");
  rec_->replaceAnswers = {'N', 'Y'};
  bool rejected = false;
  NameBuffer f("f");
  EXPECT_FALSE(CreateOutputFile(nullptr, f.narrow, f.wide, &rejected, 0, 0));
  EXPECT_TRUE(rejected);
  EXPECT_TRUE(ExistsHere("f"));
  NameBuffer g("g");
  EXPECT_TRUE(CreateOutputFile(nullptr, g.narrow, g.wide, &rejected, 0, 0));
  EXPECT_FALSE(rejected);
  EXPECT_FALSE(ExistsHere("g"));
  NameBuffer none("none");
  EXPECT_TRUE(CreateOutputFile(nullptr, none.narrow, none.wide, &rejected, 0, 0));
  EXPECT_EQ(Prompts(), 2);
}

// Even with a yes waiting, a folder is not removed to make room for a file. rejected must end up
// false, because the failure is not the user's decision.
TEST_F(OutputFileTest, FolderInTheWayFailsWithoutRejecting) {
  std::filesystem::create_directories("d");
  rec_->replaceAnswers = {'Y'};
  NameBuffer name("d");
  bool rejected = true;
  DiskFile output;
  EXPECT_FALSE(CreateOutputFile(&output, name.narrow, name.wide, &rejected, 0, 0));
  EXPECT_FALSE(rejected);
  EXPECT_TRUE(std::filesystem::is_directory("d"));
}

TEST_F(OutputFileTest, WideNameIsUsedWhenGiven) {
  NameBuffer name("n_.txt", u"n\u00e9\u4e2d.txt");
  bool rejected;
  ASSERT_TRUE(CreateAndWrite(name, "wide", &rejected));
  // Opened through a path built from UTF-16, so the check does not depend on the narrow code page.
  std::ifstream in(std::filesystem::path(u"n\u00e9\u4e2d.txt"), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "wide");
  EXPECT_FALSE(ExistsHere("n_.txt"));
}

// The plain POSIX rename silently replaces an existing file, so the refusal needs care of its own.
// After the failed call both files keep their content; a free target name works as usual.
TEST_F(OutputFileTest, RenameNeverReplacesItsTarget) {
  WriteBytes("a", "a");
  WriteBytes("b", "b");
  EXPECT_FALSE(RenameNarrow("a", "b"));
  EXPECT_EQ(ReadBytes("a"), "a");
  EXPECT_EQ(ReadBytes("b"), "b");
  EXPECT_TRUE(RenameNarrow("a", "c"));
  EXPECT_EQ(TreeHere(), (std::set<std::string>{"b", "c"}));
  EXPECT_EQ(ReadBytes("c"), "a");
}

// A name with its expected fate under each rule set. A null wide means that the entry has no wide
// name.
struct UnsafeCase {
  const char* name;
  const char16_t* wide;
  bool refusedOnWindows;
  bool refusedOnPosix;
  const char* shows;
};

class UnsafeNameTest : public OutputFileTest, public testing::WithParamInterface<UnsafeCase> {};

// A refused name creates, replaces and deletes nothing and asks nothing; the caller reports
// "Cannot create".
TEST_P(UnsafeNameTest, NamesThatCouldLeaveTheDestinationAreRefused) {
  const UnsafeCase& c = GetParam();
  std::filesystem::create_directories("sub");
  WriteBytes("sub/keep.txt", "keep");
  // The expectation follows the path rules of the system the test runs on, so one table serves
  // both.
  bool refused = kSystemPathRules == PathRulesWindows ? c.refusedOnWindows : c.refusedOnPosix;
  // Two yes answers are ready, so a name that wrongly got as far as the question would go on to
  // replace something and be noticed.
  rec_->replaceAnswers = {'Y', 'Y'};
  NameBuffer name(c.name, c.wide ? c.wide : u"");
  // Must be cleared in both outcomes: a refused name is a failure, not a no from the user.
  bool rejected = true;
  DiskFile output;
  bool created = CreateOutputFile(&output, name.narrow, name.wide, &rejected, 0, 0);
  output.Close();
  EXPECT_EQ(created, !refused) << c.shows;
  EXPECT_FALSE(rejected) << c.shows;
  if (refused) {
    EXPECT_EQ(Prompts(), 0) << c.shows;
    EXPECT_EQ(TreeHere(), (std::set<std::string>{"sub/", "sub/keep.txt"})) << c.shows;
  } else {
    // sub/ and sub/keep.txt already make two names, so a third proves that the entry was created
    // below the current folder.
    EXPECT_GT(TreeHere().size(), 2u) << c.shows << ": created inside the destination";
  }
  EXPECT_EQ(ReadBytes("sub/keep.txt"), "keep");
  EXPECT_FALSE(ExistsHere(folder_.Outside("zef-outfiles-evil.txt"))) << c.shows;
}

INSTANTIATE_TEST_SUITE_P(
    UnsafeNames, UnsafeNameTest,
    testing::Values(
        UnsafeCase{"..\\zef-outfiles-evil.txt", nullptr, true, true, "parent step"},
        UnsafeCase{"sub\\..\\..\\zef-outfiles-evil.txt", nullptr, true, true, "inner parent steps"},
        UnsafeCase{"sub/../../zef-outfiles-evil.txt", nullptr, true, true, "forward separators"},
        UnsafeCase{"\\zef-outfiles-evil.txt", nullptr, true, true, "root"},
        UnsafeCase{"/zef-outfiles-evil.txt", nullptr, true, true, "root, forward"},
        UnsafeCase{"", nullptr, true, true, "empty"},
        UnsafeCase{"sub\\keep.txt", u"..\\zef-outfiles-evil.txt", true, true, "the wide name is checked too"},
        UnsafeCase{"sub\\.. \\.. \\zef-outfiles-evil.txt", nullptr, true, false, "dot dot space"},
        UnsafeCase{"sub\\...\\x.txt", nullptr, true, false, "three dots"},
        UnsafeCase{"x.", nullptr, true, false, "trailing dot"},
        UnsafeCase{"x ", nullptr, true, false, "trailing space"},
        UnsafeCase{"CON", nullptr, true, false, "console device"},
        UnsafeCase{"sub\\nul.txt", nullptr, true, false, "device with extension"},
        UnsafeCase{"Lpt1.tar.gz", nullptr, true, false, "printer with extensions"},
        UnsafeCase{"com9 .log", nullptr, true, false, "device, spaces before the extension"},
        UnsafeCase{"aux\\x.txt", nullptr, true, false, "device as a folder"},
        UnsafeCase{"CONOUT$", nullptr, true, false, "console output"},
        UnsafeCase{"ok.txt", u"PRN.txt", true, false, "device in the wide name"},
        UnsafeCase{"\\\\?\\C:\\zef-outfiles-evil.txt", nullptr, true, true, "long-path prefix"},
        UnsafeCase{"\\\\.\\PhysicalDrive0", nullptr, true, true, "device namespace"},
        UnsafeCase{"\\??\\C:\\zef-outfiles-evil.txt", nullptr, true, true, "object namespace"},
        UnsafeCase{"C:zef-outfiles-evil.txt", nullptr, true, false, "drive-relative"},
        UnsafeCase{"C:\\zef-outfiles-evil.txt", nullptr, true, false, "drive"},
        UnsafeCase{"sub\\keep.txt:stream", nullptr, true, false, "stream of a file"},
        UnsafeCase{"COM10", nullptr, false, false, "not a device"},
        UnsafeCase{"console.txt", nullptr, false, false, "device name as a prefix only"},
        UnsafeCase{".\\sub\\.\\plain.txt", nullptr, false, false, "current-folder steps"},
        UnsafeCase{"..x\\y..z.txt", nullptr, false, false, "dots inside names"}));

struct RuleCase {
  const char* path;
  bool windows;
  bool posix;
};

// The rule set is an argument, so the Windows rules are tested on POSIX and the other way round.
// Nothing touches the disk.
TEST(PathRulesTest, BothRuleSetsOnEveryBackend) {
  // The near misses matter as much as the refusals: LPT0, NULL and auxiliary are plain names,
  // since only the exact device names, with or without an extension, are reserved. Doubled
  // separators and "." steps are accepted because they cannot lead upwards.
  const RuleCase cases[] = {
      {"a.txt", true, true},        {"a\\b/c.txt", true, true},  {"..", false, false},
      {"a\\..", false, false},      {"../a", false, false},      {"\\a", false, false},
      {"/a", false, false},         {"", false, false},          {"a.", false, true},
      {"a ", false, true},          {".. ", false, true},        {"...", false, true},
      {".", true, true},            {"nul", false, true},        {"NUL.txt", false, true},
      {"nul\\x", false, true},      {"COM1", false, true},       {"com\xb9", false, true},
      {"LPT9.x", false, true},      {"LPT0", true, true},        {"conin$", false, true},
      {"CLOCK$", true, true},       {"a:b", false, true},        {"C:\\a", false, true},
      {"a\\\\b", true, true},       {"NULL", true, true},        {"auxiliary", true, true},
  };
  for (const RuleCase& c : cases) {
    EXPECT_EQ(IsPlainRelativePath(c.path, PathRulesWindows), c.windows) << "'" << c.path << "' windows";
    EXPECT_EQ(IsPlainRelativePath(c.path, PathRulesPosix), c.posix) << "'" << c.path << "' posix";
    // Where char is signed, widening this byte would give 0xFFB9 instead of 0x00B9, so the wide
    // check of a superscript digit is made separately after the loop.
    if (std::strchr(c.path, '\xb9') != nullptr) continue;
    std::u16string wide(c.path, c.path + std::strlen(c.path));
    EXPECT_EQ(IsPlainRelativePathW(wide.c_str(), PathRulesWindows), c.windows) << "'" << c.path << "' wide";
    EXPECT_EQ(IsPlainRelativePathW(wide.c_str(), PathRulesPosix), c.posix) << "'" << c.path << "' wide";
  }
  EXPECT_FALSE(IsPlainRelativePathW(u"COM\u00b2", PathRulesWindows));
  // A null name is refused like an empty one, even under the looser rules.
  EXPECT_FALSE(IsPlainRelativePath(nullptr, PathRulesPosix));
}

// Short names: an entry whose name is the short alias of another file must not overwrite it.
class ShortNameTest : public OutputFileTest {
 protected:
  // The short name the system gave the file, empty when it has none.
  static std::string ShortNameOf(const char* name) {
    DirEntry entry;
    EXPECT_TRUE(LookUp(name, nullptr, &entry));
    return entry.shortName;
  }
};

// A true result means that the name was another object's short alias and has been freed. A missing
// file, a file without an alias and a file reached by its own long name all give false and stay
// untouched.
TEST_F(ShortNameTest, OnlyAnAliasOfAnotherObjectIsFreed) {
  WriteBytes("plain.txt", "plain");
  WriteBytes("file with a long name.txt", "long");
  EXPECT_FALSE(FreeShortNameAlias("missing.txt", nullptr));
  EXPECT_FALSE(FreeShortNameAlias("plain.txt", nullptr)) << "a name without alias";
  EXPECT_FALSE(FreeShortNameAlias("file with a long name.txt", nullptr)) << "reached by its long name";
  std::string alias = ShortNameOf("file with a long name.txt");
#ifdef _WIN32
  // The steps below need a real alias, so a volume that makes no short names ends the test here as
  // a failure.
  ASSERT_FALSE(alias.empty());
  // Takes a name the move could use as its interim step; another one has to be chosen, and this
  // file must survive.
  WriteBytes("rtmp0", "interim taken");
  EXPECT_TRUE(FreeShortNameAlias(alias.c_str(), nullptr));
  // Moved away and back: the same object under its long name, nothing left behind.
  EXPECT_EQ(ReadBytes("file with a long name.txt"), "long");
  EXPECT_EQ(ReadBytes("rtmp0"), "interim taken");
  EXPECT_EQ(TreeHere(), (std::set<std::string>{"file with a long name.txt", "plain.txt", "rtmp0"}));
#else
  EXPECT_TRUE(alias.empty()) << "POSIX has no short names";
#endif
}

TEST_F(ShortNameTest, EntryNamedLikeAnAliasNeverReplacesTheOtherFileUnasked) {
  WriteBytes("file with a long name.txt", "long");
  std::string alias = ShortNameOf("file with a long name.txt");
  if (alias.empty()) alias = "FILE~1.TXT";  // POSIX: a plain name like any other
  // Used only if the alias still leads to the long-named file; in the other outcome no question is
  // asked and the answer stays queued.
  rec_->replaceAnswers = {'N'};
  NameBuffer name(alias);
  bool rejected = false;
  bool created = CreateAndWrite(name, "entry", &rejected);
  // Either the alias moved to another short name and the entry was created beside the file,
  // or (where the system gives the same alias back, as Wine does) the user was asked and said
  // no. The other file is never overwritten without the question.
  if (created) {
    EXPECT_EQ(Prompts(), 0);
    EXPECT_EQ(ReadBytes(alias), "entry");
  } else {
    EXPECT_TRUE(rejected);
    EXPECT_EQ(Prompts(), 1);
  }
  // Holds in both outcomes, whether the entry was created or refused.
  EXPECT_EQ(ReadBytes("file with a long name.txt"), "long");
#ifndef _WIN32
  EXPECT_TRUE(created);
#endif
}

}  // namespace
