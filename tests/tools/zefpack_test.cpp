// Packs a folder with the built zefpack under every switch set and extracts it with the built
// zef (ZEF_TOOL_DIR names the folder that holds both): the tree, its bytes and its
// modification times come back unchanged.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "tests/extract/extract_test_support.h"
#include "tests/support/tool_runner.h"

namespace {

// Checks zefpack and zef against each other: a generated source tree is packed, tested and
// extracted, and the result must equal the source. Each PackCase supplies the switches for one
// such round trip in ZefPackTest, and the alias suites reuse the fixture for tests without a
// parameter. SetUp builds the tree anew for each test, and Run starts either program from a chosen
// folder, keeping its output in output_ for the messages. The working folder matters, because
// inputs are given as the relative path pkg and the tree is compared from the folder above it.
struct PackCase {
  const char* shows;
  const char* packSwitches;
  const char* extractSwitches;
  bool volumes;
};

// The shows text also becomes part of the test name, with each character that isn't a letter or
// digit turned into _, so two rows must still differ after that. For encrypted headers zefpack
// takes -hp, but zef takes the usual -p.
const PackCase kCases[] = {
    {"stored entries", "-m0", "", false},
    {"fastest level", "-m1", "", false},
    {"default level, LZ with filters", "", "", false},
    {"best level with PPM for text", "-m5", "", false},
    {"solid archive", "-s", "", false},
    {"solid archive with PPM", "-s -m5", "", false},
    {"encrypted data", "-p secret", "-p secret", false},
    {"encrypted headers", "-hp secret", "-p secret", false},
    {"volume set", "-v 40k", "", true},
    {"volume set with encrypted headers", "-hp secret -v 40k", "-p secret", true},
    {"not solid", "-s-", "", false},
    {"small solid groups", "-s16k", "", false},
    {"threads, solid groups", "-mt 4 -s16k -m5", "", false},
    {"threads, not solid", "-mt 3 -s- -m4", "", false},
    {"creation and access times", "-ts", "", false},
};

class ZefPackTest : public testing::TestWithParam<PackCase> {
 protected:
  void SetUp() override {
    std::string why;
    pack_ = BuiltToolPath("zefpack", &why);
    zef_ = BuiltToolPath("zef", &why);
    // The round trip needs both programs, so the test is skipped if either is missing.
    if (pack_.empty() || zef_.empty()) GTEST_SKIP() << why;
    root_ = fs::path(dir.Path());
    MakeSource();
  }

  // Runs a program from cwd through the shell and returns its exit status. Both output streams go
  // to one log file, which is overwritten each time, so output_ holds only the latest run. The log
  // lies in root_, outside src, and thus never gets into a packed tree.
  int Run(const std::string& program, const std::string& arguments, const fs::path& cwd) {
    std::string log = (root_ / "log.txt").string();
#ifdef _WIN32
    const std::string cd = "cd /d ";  // the folder may lie on another drive
#else
    const std::string cd = "cd ";
#endif
    std::string command = cd + Quoted(cwd.string()) + " && " + Quoted(program) + " " + arguments + " >" +
                          Quoted(log) + " 2>&1";
    int status = RunShell(command, 120);
    output_ = ReadBytes(log);
    return status;
  }

  // Creates the tree to be packed: repetitive text, random bytes, code-like data, an empty file,
  // an empty folder and a name with accents. The generator has a fixed seed and mt19937 is defined
  // by the standard, so the contents are the same in each run.
  void MakeSource() {
    fs::path src = root_ / "src" / "pkg";
    fs::create_directories(src / "docs" / "deep");
    fs::create_directories(src / "empty folder");
    std::mt19937 random(5);
    std::string text;
    while (text.size() < 60000) text += "line " + std::to_string(random() % 1000) + " of the readme\n";
    std::string noise(30000, 0);
    for (char& c : noise) c = static_cast<char>(random());
    std::string code;
    while (code.size() < 50000) {
      code += "\x55\x89\xE5\xE8";
      // A round adds 10 bytes, 4 fixed ones, a changing 4-byte target below 4096 and 2 fixed ones,
      // so 5000 rounds give the 50000 bytes.
      uint32_t target = random() % 4096;
      code.append(reinterpret_cast<const char*>(&target), 4);
      code += "\x5D\xC3";
    }
    WriteBytes((src / "readme.txt").string(), text);
    WriteBytes((src / "docs" / "deep" / "noise.bin").string(), noise);
    WriteBytes((src / "setup.exe").string(), code);
    WriteBytes((src / "docs" / "empty.txt").string(), "");
    // The stream is a temporary and closes at the end of this statement, so no later write can
    // disturb the time set below.
    std::ofstream(src / fs::u8path(u8"docs/caf\u00e9 na\u00efve.txt"), std::ios::binary) << "accents";
    // A fixed time with a fraction of a second, so the extended time record is checked.
    auto when = fs::last_write_time(src / "readme.txt") - std::chrono::hours(30) + std::chrono::milliseconds(123);
    // This has to come after all writing, as a write would set the time anew. The time was
    // computed once before the loop, so all files get the same value, readme.txt included.
    for (auto& e : fs::recursive_directory_iterator(src))
      if (e.is_regular_file()) fs::last_write_time(e.path(), when);
  }

  TempFolder dir;
  fs::path root_;
  std::string pack_, zef_, output_;
};

TEST_P(ZefPackTest, ExtractedTreeEqualsThePackedOne) {
  const PackCase& c = GetParam();
  fs::path out = root_ / "out";
  fs::create_directories(out);
  std::string archive = (root_ / "pkg.zef").string();
  // Packing starts in src with the relative name pkg, so stored names begin with pkg and the
  // extracted tree can be compared with src directly.
  ASSERT_EQ(Run(pack_, std::string("a -q ") + c.packSwitches + " " + Quoted(archive) + " pkg", root_ / "src"), 0)
      << output_;
  // For a volume set the given name is only a pattern: the files are pkg.part1.zef, pkg.part2.zef
  // and so on, and zef is started on the first.
  std::string first = c.volumes ? (root_ / "pkg.part1.zef").string() : archive;
  if (c.volumes) {
    ASSERT_TRUE(fs::exists(root_ / "pkg.part2.zef")) << "the set has more than one volume";
  }
  // Testing before extracting tells an archive that can't be decoded from one whose files merely
  // can't be written.
  ASSERT_EQ(Run(zef_, std::string("t -inul ") + c.extractSwitches + " " + Quoted(first), root_), 0) << output_;
  ASSERT_EQ(Run(zef_, std::string("x -inul ") + c.extractSwitches + " " + Quoted(first) + " " + Quoted(out.string()),
                root_),
            0)
      << output_;

  EXPECT_EQ(TreeBelow(out), TreeBelow(root_ / "src"));
  for (auto& e : fs::recursive_directory_iterator(root_ / "src")) {
    if (!e.is_regular_file()) continue;
    fs::path copy = out / fs::relative(e.path(), root_ / "src");
    auto difference = fs::last_write_time(copy) - fs::last_write_time(e.path());
    // One microsecond allows for rounding when the time is stored, yet a plain DOS time with its
    // two-second steps would fail.
    EXPECT_LE(std::chrono::abs(difference), std::chrono::microseconds(1)) << copy;
  }
}

using ZefPackErrors = ZefPackTest;

// A missing input ends the run with the open-failed code, and no archive is left behind.
TEST_F(ZefPackErrors, MissingInputLeavesNoArchive) {
  std::string archive = (root_ / "bad.zef").string();
  // The first input exists and the second doesn't, so this also covers a run that already had
  // something to pack. Neither the archive nor its .tmp file may remain.
  EXPECT_EQ(Run(pack_, "a -q " + Quoted(archive) + " pkg nothing-here", root_ / "src"), 6);
  EXPECT_NE(output_.find("Cannot open nothing-here"), std::string::npos) << output_;
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_FALSE(fs::exists(archive + ".tmp"));
  EXPECT_EQ(Run(pack_, "x", root_), 2) << "bad command line";

  // A volume that cannot be put in place leaves none of the set behind.
  fs::create_directories(root_ / "set.part2.zef" / "in the way");
  // set.part2.zef is a folder with something in it, so no file can take its place. The failure
  // concerns the second volume, yet the first must be gone as well, along with the temporary
  // files.
  EXPECT_EQ(Run(pack_, "a -q -v 40k " + Quoted((root_ / "set.zef").string()) + " pkg", root_ / "src"), 9) << output_;
  EXPECT_FALSE(fs::exists(root_ / "set.part1.zef"));
  EXPECT_FALSE(fs::exists(root_ / "set.part1.zef.tmp"));
  EXPECT_FALSE(fs::exists(root_ / "set.part2.zef.tmp"));
}

// -sfx=MODULE and -tr: module, then the translation block, then the archive, which zef still
// finds behind both; -sfx alone takes the module built with the project (or the one beside
// zefpack when the build has none).
TEST_F(ZefPackErrors, ModuleAndTranslationBlockComeBeforeTheArchive) {
  std::string module = "MZ" + std::string(5000, 'm');
  WriteBytes((root_ / "module.exe").string(), module);
  // One translation line in source form, ending in a bare LF. In the module it must end in CR LF
  // and no longer carry the part before the equals sign.
  WriteBytes((root_ / "german.txt").string(), "s\"Close\"=\"Schliessen\"\n");
  std::string sfx = (root_ / "setup.exe").string();
  ASSERT_EQ(Run(pack_, "a -q -sfx=" + Quoted((root_ / "module.exe").string()) + " -tr " +
                           Quoted((root_ / "german.txt").string()) + " " + Quoted(sfx) + " pkg",
                root_ / "src"),
            0)
      << output_;
  std::string bytes = ReadBytes(sfx);
  ASSERT_EQ(bytes.compare(0, module.size(), module), 0);
  std::string marker = std::string("**") + "*messages***\r\n";
  // The block has to start right behind the module, at byte 5002 for this one: MZ and 5000 filler
  // bytes.
  EXPECT_EQ(bytes.compare(module.size(), marker.size(), marker), 0);
  EXPECT_NE(bytes.find("=\"Schliessen\"\r\n"), std::string::npos);
  EXPECT_EQ(bytes.find("s\"Close\""), std::string::npos) << "the source line was written with its id";

  ASSERT_EQ(Run(zef_, "l " + Quoted(sfx), root_), 0) << output_;
  EXPECT_NE(output_.find("readme.txt"), std::string::npos) << output_;
  fs::path out = root_ / "out";
  // The out folder doesn't exist yet in this test, so zef has to create it.
  ASSERT_EQ(Run(zef_, "x -inul " + Quoted(sfx) + " " + Quoted(out.string()), root_), 0) << output_;
  EXPECT_EQ(TreeBelow(out), TreeBelow(root_ / "src"));

  // A self-extracting volume set: NAME.part1.exe carries the module, then NAME.part2.zef.
  ASSERT_EQ(Run(pack_, "a -q -v 40k -sfx=" + Quoted((root_ / "module.exe").string()) + " " +
                           Quoted((root_ / "set.exe").string()) + " pkg",
                root_ / "src"),
            0)
      << output_;
  // The module stands only at the front of the first volume, which gets the .exe name, while the
  // second keeps .zef; extraction has to pass from one extension to the other.
  EXPECT_EQ(ReadBytes((root_ / "set.part1.exe").string()).compare(0, module.size(), module), 0);
  EXPECT_TRUE(fs::exists(root_ / "set.part2.zef"));
  fs::path fromSet = root_ / "fromset";
  ASSERT_EQ(Run(zef_, "x -inul " + Quoted((root_ / "set.part1.exe").string()) + " " + Quoted(fromSet.string()), root_), 0)
      << output_;
  EXPECT_EQ(TreeBelow(fromSet), TreeBelow(root_ / "src"));

  EXPECT_EQ(Run(pack_, "a -q -tr " + Quoted((root_ / "german.txt").string()) + " x.zef pkg", root_ / "src"), 2)
      << "a translation block needs a module";
  // A module that can't be opened gives the same code as a missing input, and no x.exe may be left
  // in the working folder.
  EXPECT_EQ(Run(pack_, "a -q -sfx=nothing.exe x.exe pkg", root_ / "src"), 6);
  EXPECT_FALSE(fs::exists(root_ / "src" / "x.exe"));

  // -sfx alone: the module the build configured, else zefsfx.exe beside zefpack.
  fs::path tools = root_ / "tools";
  // Zefpack is copied to a folder of its own, so the test decides which zefsfx.exe lies beside the
  // program.
  fs::create_directories(tools);
  fs::path copy = tools / fs::path(pack_).filename();
  fs::copy_file(pack_, copy);
  fs::permissions(copy, fs::perms::owner_all, fs::perm_options::add);
  WriteBytes((tools / "zefsfx.exe").string(), module);
  // The stand-alone module is expected unless ZEF_SFX_MODULE names an existing file, whose
  // contents then take precedence.
  std::string expected = module;
  const char* configured = std::getenv("ZEF_SFX_MODULE");
  std::string configuredPath = configured != nullptr ? configured : "";
#ifdef _WIN32
  // A path starting with / is looked up on drive Z:, where Wine normally shows the Unix root.
  if (!configuredPath.empty() && configuredPath[0] == '/') configuredPath = "Z:" + configuredPath;
#endif
  if (!configuredPath.empty() && fs::is_regular_file(configuredPath)) expected = ReadBytes(configuredPath);
  ASSERT_EQ(Run(copy.string(), "a -q -sfx " + Quoted(sfx) + " pkg", root_ / "src"), 0) << output_;
  EXPECT_EQ(ReadBytes(sfx).compare(0, expected.size(), expected), 0);
  ASSERT_EQ(Run(zef_, "t " + Quoted(sfx), root_), 0) << output_;
}

using ZefPackOptions = ZefPackTest;

// Archives packed on several threads hold the same bytes as those packed on one, so they
// decode to the same files (checked above) and builds are reproducible.
TEST_F(ZefPackOptions, ThreadsDoNotChangeTheArchive) {
  // The list covers separate files, solid groups and one solid stream at several levels, since
  // each divides the work differently among threads.
  for (const char* switches : {"-s-", "-s16k", "-s", "-s- -m5", "-s20k -m1"}) {
    std::string one = (root_ / "one.zef").string(), many = (root_ / "many.zef").string();
    ASSERT_EQ(Run(pack_, std::string("a -inul -mt 1 ") + switches + " " + Quoted(one) + " pkg", root_ / "src"), 0)
        << output_;
    ASSERT_EQ(Run(pack_, std::string("a -inul -mt 4 ") + switches + " " + Quoted(many) + " pkg", root_ / "src"), 0)
        << output_;
    // Comparing whole files also rules out bytes that depend on the clock or on the archive's own
    // name, as the two runs differ in both.
    EXPECT_EQ(ReadBytes(one), ReadBytes(many)) << switches;
  }
}

// Files from 16 MB on are packed in pieces from where they lie: the archive still does not
// depend on the threads and decodes to the same files, packed, stored or encrypted, alone or
// in a solid stream, and the spill files beside the archive are gone at the end.
TEST_F(ZefPackOptions, LargeFilesPackedInPieces) {
  const fs::path big = root_ / "src" / "pkg" / "big";
  fs::create_directories(big);
  std::mt19937 random(9);
  std::string text;
  while (text.size() < (17u << 20)) text += "entry " + std::to_string(random() % 100000) + " of the long log\n";
  std::string noise((16u << 20) + 12345, 0);
  for (char& c : noise) c = static_cast<char>(random());
  WriteBytes((big / "log.txt").string(), text);
  WriteBytes((big / "noise.bin").string(), noise);
  struct Case {
    const char* switches;
    const char* extract;
  };
  for (const Case& c : {Case{"-m1 -s-", ""}, Case{"-m4 -s -p secret", "-p secret"}}) {
    SCOPED_TRACE(c.switches);
    const std::string one = (root_ / "one.zef").string(), many = (root_ / "many.zef").string();
    ASSERT_EQ(Run(pack_, std::string("a -inul -mt 1 ") + c.switches + " " + Quoted(one) + " pkg", root_ / "src"), 0)
        << output_;
    ASSERT_EQ(Run(pack_, std::string("a -inul -mt 4 ") + c.switches + " " + Quoted(many) + " pkg", root_ / "src"), 0)
        << output_;
    EXPECT_EQ(ReadBytes(one), ReadBytes(many));
    EXPECT_LT(fs::file_size(one), text.size() / 2 + noise.size() + 200000) << "the log was packed";
    for (auto& e : fs::directory_iterator(root_))
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    ASSERT_EQ(Run(zef_, std::string("t -inul ") + c.extract + " " + Quoted(many), root_), 0) << output_;
    const fs::path out = root_ / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    ASSERT_EQ(Run(zef_, std::string("x -inul ") + c.extract + " " + Quoted(many) + " " + Quoted(out.string()), root_), 0)
        << output_;
    EXPECT_EQ(TreeBelow(out), TreeBelow(root_ / "src"));
    fs::remove(one);
    fs::remove(many);
  }
}

// What is packed: masks and mask files leave entries out, list files add paths, and an
// absolute path is stored from its last name.
TEST_F(ZefPackOptions, MasksListsAndStoredNames) {
  // The CR LF endings and the blank line are deliberate input: neither may become part of a mask,
  // and the blank line must not exclude anything.
  WriteBytes((root_ / "masks.txt").string(), "pkg/docs/deep\r\n\r\n");
  WriteBytes((root_ / "list.txt").string(), (root_ / "src" / "pkg").string() + "\n");
  struct Case {
    const char* shows;
    std::string switches, paths;
    std::vector<std::string> gone;  // entries of the source tree that are not in the archive
  };
  // The mask *.BIN has to catch noise.bin, so case is ignored. A folder that is left out appears
  // in gone with a trailing slash, together with the file inside it, because the tree lists both.
  const Case cases[] = {
      {"a name mask at any depth", "-x *.BIN", "pkg", {"pkg/docs/deep/noise.bin"}},
      {"a path mask and a mask file", "-x pkg/*.exe -x@" + Quoted((root_ / "masks.txt").string()), "pkg",
       {"pkg/setup.exe", "pkg/docs/deep/", "pkg/docs/deep/noise.bin"}},
      {"an excluded folder with its contents, named by an absolute path in a list", "-x deep",
       "@" + Quoted((root_ / "list.txt").string()), {"pkg/docs/deep/", "pkg/docs/deep/noise.bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    fs::path out = root_ / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    std::string archive = (root_ / "sel.zef").string();
    ASSERT_EQ(Run(pack_, "a -inul " + c.switches + " " + Quoted(archive) + " " + c.paths, root_ / "src"), 0)
        << output_;
    ASSERT_EQ(Run(zef_, "x -inul " + Quoted(archive) + " " + Quoted(out.string()), root_), 0) << output_;
    auto expected = TreeBelow(root_ / "src");
    // erase must return 1, so a misspelled entry in gone stops the test and can't pass unnoticed.
    for (const std::string& g : c.gone) ASSERT_EQ(expected.erase(g), 1u) << g;
    EXPECT_EQ(TreeBelow(out), expected);
  }
}

// An archive written into the folder it packs leaves out its own earlier version.
TEST_F(ZefPackOptions, ArchiveInsideThePackedFolder) {
  const std::string archive = (root_ / "src" / "pkg" / "self.zef").string();
  ASSERT_EQ(Run(pack_, "a -inul " + Quoted(archive) + " pkg", root_ / "src"), 0) << output_;
  // The second run finds the archive of the first one inside pkg. It must skip that file while
  // replacing it, so the name is later taken out of the expected tree.
  ASSERT_EQ(Run(pack_, "a -inul " + Quoted(archive) + " pkg", root_ / "src"), 0) << output_;
  fs::path out = root_ / "out";
  fs::create_directories(out);
  ASSERT_EQ(Run(zef_, "x -inul " + Quoted(archive) + " " + Quoted(out.string()), root_), 0) << output_;
  auto expected = TreeBelow(root_ / "src");
  ASSERT_EQ(expected.erase("pkg/self.zef"), 1u);
  EXPECT_EQ(TreeBelow(out), expected);
}

// The help names every switch; a quiet run prints nothing.
TEST_F(ZefPackOptions, HelpAndQuietRun) {
  ASSERT_EQ(Run(pack_, "--help", root_), 0);
  // The space in "-s " and "-sfx " keeps them from being found inside -sSIZE, -s- or -sfx=MODULE.
  for (const char* sw : {"-m0..-m5", "-s ", "-sSIZE", "-s-", "-mt N", "-p PASSWORD", "-hp PASSWORD", "-c FILE",
                         "-sfx ", "-sfx=MODULE", "-tr FILE", "-v SIZE", "-x MASK", "-x@FILE", "@LISTFILE", "-ts", "-inul"})
    EXPECT_NE(output_.find(sw), std::string::npos) << sw;
  ASSERT_EQ(Run(pack_, "a -inul " + Quoted((root_ / "q.zef").string()) + " pkg", root_ / "src"), 0);
  EXPECT_EQ(output_, "");
  ASSERT_EQ(Run(pack_, "a " + Quoted((root_ / "v.zef").string()) + " pkg", root_ / "src"), 0);
  // Progress lines show names with a backslash, as they are stored, whatever the system.
  EXPECT_NE(output_.find("Adding pkg\\readme.txt"), std::string::npos) << output_;
}

INSTANTIATE_TEST_SUITE_P(Switches, ZefPackTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<PackCase>& info) {
                           std::string name;
                           for (const char* p = info.param.shows; *p; p++)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           // GoogleTest accepts only letters, digits and underscores here, so
                           // "volume set" becomes volume_set.
                           return name;
                         });


}  // namespace
