/*
 * Checks the plans made from script values: which program to start and how, where a shortcut goes,
 * and which folder names to use. The program and shortcut results depend on the files that exist,
 * so InDestination fills a temporary folder and makes it the current directory before a planner
 * looks up relative names. The expected full paths come from Full, which resolves against that
 * same directory and so has to be called while the fixture is set up. The remaining tests cover
 * helpers on their own, the last of them with real directories.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/file_system.h"
#include "platform/paths.h"
#include "sfx/script.h"
#include "sfx/setup_plan.h"
#include "tests/platform/file_test_support.h"

namespace {

std::string Full(const std::string& name) {
  char full[1024];
  FullPath(name.c_str(), full);
  return full;
}

// A destination folder that is the current directory for the test, as it is while the
// script's commands run.
class InDestination : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::filesystem::current_path();
    // Comes before the files are written, because their names are relative and would otherwise
    // land in the directory the tests were started from.
    std::filesystem::current_path(folder.Path());
    // Some names are bait: Program.exe must not be chosen for "Program Files\\y.exe", neither
    // directly nor by adding .exe to the part before the space. pre.exe is there to be found under
    // the name "pre".
    for (const char* name : {"setup.exe", "my app.exe", "Program.exe", "pre.exe", "readme.inf", "script.bat",
                             "tool"}) {
      WriteBytes(name, "x");
    }
    std::filesystem::create_directories("Program Files");
    std::filesystem::create_directories("bin");
    WriteBytes("Program Files/x.exe", "x");
  }
  // Runs before the folder member is destroyed, so the process is no longer inside the temporary
  // folder at that point.
  void TearDown() override { std::filesystem::current_path(saved_); }
  TempFolder folder;

 private:
  std::filesystem::path saved_;
};

// The members from written onwards are compared only when run is true. The expected wait has no
// column, as it follows from presetup and tempMode.
struct ProgramCase {
  const char* what;
  const char* command;
  const char* switchText;
  bool presetup, tempMode;
  bool run;
  const char* written;  // also the program (as a full path when it exists)
  bool exists;
  const char* parameters;
  bool installVerb;
  int pauseMs;
};

const ProgramCase kPrograms[] = {
    {"switch text becomes the parameters", "setup.exe", " /s", false, false, true, "setup.exe", true, "/s", false, 0},
    {"a space is put before switch text", "setup.exe", "/s", false, false, true, "setup.exe", true, "/s", false, 0},
    {"quoted program", "\"my app.exe\" -x", "", false, false, true, "my app.exe", true, " -x", false, 0},
    {"unquoted program with a space", "my app.exe -x", "", false, false, true, "my app.exe", true, "-x", false, 0},
    {"unquoted path with a space", "Program Files\\x.exe /q", "", false, false, true, "Program Files\\x.exe", true,
     "/q", false, 0},
    {"missing path with a space is never its head", "Program Files\\y.exe", "", false, false, true,
     "Program Files\\y.exe", false, "", false, 0},
    {"... nor its head with .exe for a Presetup", "Program Files\\y.exe -q", "", true, false, false, "", false, "",
     false, 0},
    {"Presetup without extension", "pre", " /s", true, false, true, "pre.exe", true, "/s", false, 0},
    {"Presetup under neither name", "missing /q", "", true, false, false, "", false, "", false, 0},
    {"Setup of a missing program is still tried", "notepad /q", "", false, false, true, "notepad", false, "/q", false,
     1000},
    {".inf uses the Install verb", "readme.inf", "", false, false, true, "readme.inf", true, "", true, 1000},
    {".inf in temporary mode", "readme.inf", "", false, true, true, "readme.inf", true, "", true, 7000},
    {"Presetup of a batch file", "script.bat arg", "", true, false, true, "script.bat", true, "arg", false, 200},
    {"'/' right after the name", "setup.exe/s", "", false, false, true, "setup.exe", true, "/s", false, 0},
    {"a program without extension", "tool", "", false, false, true, "tool", true, "", false, 1000},
    {"a folder is no program", "bin /x", "", false, false, true, "bin", false, "/x", false, 1000},
};

class ProgramTest : public InDestination, public testing::WithParamInterface<ProgramCase> {};

TEST_P(ProgramTest, Plans) {
  const ProgramCase& c = GetParam();
  char command[kScriptLineSize];
  // Copied because the table holds literals, which must not be written to, while PlanProgram is
  // given an array of script-line size.
  std::snprintf(command, sizeof command, "%s", c.command);
  ProgramPlan plan;
  PlanProgram(command, c.switchText, c.presetup, c.tempMode, &plan);
  ASSERT_EQ(plan.run, c.run) << c.what;
  if (!c.run) return;
  EXPECT_STREQ(plan.written, c.written) << c.what;
  // A program that was found is planned with its full path; one that was not found keeps the name
  // as written.
  EXPECT_EQ(std::string(plan.program), c.exists ? Full(c.written) : c.written) << c.what;
  EXPECT_STREQ(plan.parameters, c.parameters) << c.what;
  EXPECT_EQ(plan.installVerb, c.installVerb) << c.what;
  EXPECT_EQ(plan.wait, c.presetup || c.tempMode) << c.what;
  EXPECT_EQ(plan.pauseMs, c.pauseMs) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, ProgramTest, testing::ValuesIn(kPrograms));

TEST_F(InDestination, LongCommandsAreIgnored) {
  char command[kScriptLineSize];
  ProgramPlan plan;
  // "setup.exe " takes 10 characters, so 1003 letters make a command of 1013, the longest one
  // accepted. The parameters are then those letters and " /s", 1006 characters, so the switch text
  // does not count towards the limit.
  std::snprintf(command, sizeof command, "setup.exe %s", std::string(1013 - 10, 'a').c_str());
  PlanProgram(command, " /s", false, false, &plan);
  EXPECT_TRUE(plan.run);
  EXPECT_EQ(std::strlen(plan.parameters), 1013u - 10 + 3);
  std::snprintf(command, sizeof command, "setup.exe %s", std::string(1014 - 10, 'a').c_str());
  // One character more is refused even with no switch text. The plan still holds the result of the
  // first call, so this also shows that run is set back to false.
  PlanProgram(command, "", false, false, &plan);
  EXPECT_FALSE(plan.run);
}

struct ShortcutCase {
  const char* what;
  const char* target;
  const char* subFolder;
  const char* name;
  const char* targetFile;  // relative to the destination
  const char* arguments;
  const char* link;        // relative to the special folder
};

// As with programs, blanks before the arguments stay after a quoted target and are dropped after
// an unquoted one. Without a name field the link is named after the target file with .lnk added to
// its full name, giving setup.exe.lnk. A name field gives just its last part, so "a\\b\\Named"
// creates no folders, and an existing .LNK is not doubled.
const ShortcutCase kShortcuts[] = {
    {"quoted target with arguments", "\"my app.exe\" -x", "", "", "my app.exe", " -x", "my app.exe.lnk"},
    {"quoted target without closing quote", "\"my app.exe", "", "", "my app.exe", "", "my app.exe.lnk"},
    {"unquoted target with a space and /q", "my app.exe /q", "", "", "my app.exe", "/q", "my app.exe.lnk"},
    {"spaces before arguments skipped", "my app.exe   -x y", "", "", "my app.exe", "-x y", "my app.exe.lnk"},
    {"whole field names the file", "my app.exe", "", "", "my app.exe", "", "my app.exe.lnk"},
    {"name field", "setup.exe", "", "Start Me", "setup.exe", "", "Start Me.lnk"},
    {"name field keeps .lnk", "setup.exe", "", "x.LNK", "setup.exe", "", "x.LNK"},
    {"name part of the name field", "setup.exe", "", "a\\b\\Named", "setup.exe", "", "Named.lnk"},
    {"sub-folder", "setup.exe", "Group\\Sub", "", "setup.exe", "", "Group\\Sub\\setup.exe.lnk"},
    {"target in a folder", "Program Files\\x.exe -run", "", "", "Program Files\\x.exe", "-run", "x.exe.lnk"},
};

class ShortcutTest : public InDestination, public testing::WithParamInterface<ShortcutCase> {};

TEST_P(ShortcutTest, Plans) {
  const ShortcutCase& c = GetParam();
  ShortcutPlan plan;
  ASSERT_TRUE(PlanShortcut(c.target, c.subFolder, c.name, "C:\\Special", &plan)) << c.what;
  EXPECT_EQ(std::string(plan.target), Full(c.targetFile)) << c.what;
  EXPECT_STREQ(plan.arguments, c.arguments) << c.what;
  // The planned folder ends in one backslash with or without a sub-folder, so the link name can be
  // appended directly.
  std::string folder = std::string("C:\\Special\\") + c.subFolder + (c.subFolder[0] ? "\\" : "");
  EXPECT_EQ(std::string(plan.folder), folder) << c.what;
  EXPECT_EQ(std::string(plan.linkPath), "C:\\Special\\" + std::string(c.link)) << c.what;
  // The work folder is the target without its name and the separator before it: for a target
  // ending in "\\Program Files\\x.exe" the last 6 characters go, 5 for the name and 1 for the
  // backslash.
  std::string work = plan.target;
  EXPECT_EQ(std::string(plan.workFolder), work.substr(0, work.size() - std::strlen(NameStart(plan.target)) - 1))
      << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, ShortcutTest, testing::ValuesIn(kShortcuts));

TEST_F(InDestination, ShortcutWithoutSpecialFolderOrTarget) {
  ShortcutPlan plan;
  EXPECT_FALSE(PlanShortcut("setup.exe", "", "", "", &plan));
  EXPECT_FALSE(PlanShortcut("", "", "", "C:\\Special", &plan));
  // A special folder that already ends in a backslash must not get a second one in the link path.
  EXPECT_TRUE(PlanShortcut("setup.exe", "", "", "C:\\Special\\", &plan));
  EXPECT_STREQ(plan.linkPath, "C:\\Special\\setup.exe.lnk");
}

// Case makes no difference and a longer word counts like its letter, as "programs" and "P" show.
// An empty or unknown kind falls back to the value for "D" instead of failing.
TEST(ShortcutFolderId, Kinds) {
  const std::pair<const char*, int> cases[] = {{"P", 2}, {"programs", 2}, {"S", 11}, {"t", 7},
                                                {"D", 16}, {"", 16}, {"x", 16}};
  for (auto& c : cases) EXPECT_EQ(ShortcutFolderId(c.first), c.second) << c.first;
}

// Each separator is replaced by one '%', so the colon and the backslash in "C:\\Apps/x" give two
// in a row.
TEST(SavedPathValueName, ReplacesSeparators) {
  char name[1024];
  SavedPathValueName("C:\\Apps/x", name);
  EXPECT_STREQ(name, "C%%Apps%x");
  SavedPathValueName("plain", name);
  EXPECT_STREQ(name, "plain");
}

// Just the last part of the path counts, with a closing backslash ignored. It has to begin with
// the prefix, in any case, but needs no number after it.
TEST(IsTempFolderName, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"C:\\T\\ZefSFX3", true}, {"C:\\T\\zefsfx", true},   {"C:\\T\\ZefSF", false},
      {"C:\\T\\ZefSFX3\\", true}, {"C:\\ZefSFX1\\sub", false}, {"ZefSFX12", true},
      {"C:\\T\\xZefSFX", false}, {"", false},
  };
  for (auto& c : cases) EXPECT_EQ(IsTempFolderName(c.first), c.second) << c.first;
}

// Groups are counted from the right, and no separator comes before the first digit: 100000 gives
// "100 000". The largest value needs 26 characters, 20 digits and 6 separators.
TEST(GroupDigits, Table) {
  struct {
    uint64_t value;
    char separator;
    const char* text;
  } cases[] = {
      {0, ',', "0"},
      {999, ',', "999"},
      {1000, ',', "1,000"},
      {1234567, '.', "1.234.567"},
      {100000, ' ', "100 000"},
      {UINT64_MAX, ',', "18,446,744,073,709,551,615"},
  };
  for (auto& c : cases) {
    char out[64];
    GroupDigits(c.value, c.separator, out, sizeof out);
    EXPECT_STREQ(out, c.text);
  }
  // "123,456" needs 8 bytes with its NUL. For a buffer that is too small the test asks just for a
  // terminated text within it, not for particular digits.
  char small[4];
  GroupDigits(123456, ',', small, sizeof small);
  EXPECT_LT(std::strlen(small), sizeof small);
}

TEST(TempFolders, NextNameAndAtomicCreation) {
  TempFolder temp;
  std::string base = temp.Path() + "/";
  std::filesystem::create_directories(temp / "ZefSFX0");
  WriteBytes(temp / "ZefSFX0/keep", "mine");
  // A plain file blocks a name just as a folder does, so number 1 is passed over too.
  WriteBytes(temp / "ZefSFX1", "a file");
  char folder[1024];
  // This only proposes a name and creates nothing, so the name can be taken before it is used.
  NextTempFolderName(base.c_str(), folder);
  EXPECT_EQ(std::string(folder), base + "ZefSFX2");

  // Another process takes the proposed name before the creation: the next number is used.
  std::filesystem::create_directories(temp / "ZefSFX2");
  ASSERT_TRUE(MakeFreshTempFolder(base.c_str(), folder));
  EXPECT_EQ(std::string(folder), base + "ZefSFX3");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  ASSERT_TRUE(MakeFreshTempFolder(temp.Path().c_str(), folder));  // a separator is added
  EXPECT_EQ(std::string(folder), temp.Path() + "\\ZefSFX4");
  // The folder that was there from the start must be passed over, not emptied or reused.
  EXPECT_EQ(ReadBytes(temp / "ZefSFX0/keep"), "mine");

  // The parent folder does not exist, so no number could succeed. The call has to give up and
  // leave an empty name, not the one from the call before.
  EXPECT_FALSE(MakeFreshTempFolder((temp / "missing/").c_str(), folder));
  EXPECT_STREQ(folder, "");
}

}  // namespace
