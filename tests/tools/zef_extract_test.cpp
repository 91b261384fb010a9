// Runs the built zef tool (ZEF_TOOL_DIR names the folder that holds it) on archives made by
// the writers and compares what it leaves in the destination.
#include <algorithm>
#include <cstdlib>

#include "pack/method_choice.h"
#include "pack/volume_writer.h"
#include "tests/extract/extract_test_support.h"
#include "tests/support/tool_runner.h"

namespace {

// Builds archives with the writers, runs the zef tool on them through the shell, and compares the
// exit code, the printed text and the files left behind with what the archive should give.
// ExtractWithTool writes the bytes to archive and then runs the x command into dest; the archive
// stays on disk, so a test can follow up with Run on the same path. Tree() reads dest back as a
// map from relative path to content. A test that runs the tool more than once calls Fresh between
// runs whose results must not mix, since leftover files would raise the replace question or pass
// for new output.
class ZefExtractTest : public ExtractTest {
 protected:
  // The base SetUp runs first because the tests need its folders. Skipping here, and not in a
  // helper, keeps the test body from running with an empty tool_.
  void SetUp() override {
    ExtractTest::SetUp();
    std::string why;
    tool_ = BuiltToolPath("zef", &why);
    if (tool_.empty()) GTEST_SKIP() << why;
  }

  // Runs zef with the arguments, feeding input on stdin.
  ToolRun Run(const std::string& arguments, const std::string& input = "") {
    // The captured output goes into dir itself and not into dest, so it does not show up in the
    // exact Tree() comparisons. With an empty input the tool meets the end of stdin at its first
    // question.
    return RunTool(tool_, arguments, dir.Path(), input);
  }

  // The switches go into the command line as they are, before the archive name, so a caller whose
  // switch holds a space must add the quotes. Only the two paths are quoted here.
  ToolRun ExtractWithTool(const ByteVector& bytes, const std::string& switches = "", const std::string& input = "") {
    WriteBytes(archive, std::string(bytes.begin(), bytes.end()));
    return Run("x " + switches + (switches.empty() ? "" : " ") + Quoted(archive) + " " + Quoted(dest.string()), input);
  }

  // Recreates dest after removing it, because some tests write files into it before the tool runs.
  void Fresh() {
    fs::remove_all(dest);
    fs::create_directories(dest);
  }

  std::string tool_;
};

// Makes repeatable text that packs well: a xorshift generator picks one of six words each round,
// so the same seed and size give the same bytes on every system. The last word is cut to reach the
// exact size. The generator would stay at zero for ever if x started there, which small seeds
// cannot cause.
ByteVector TextBytes(int seed, size_t size) {
  std::string s;
  uint32_t x = 88172645u + seed;
  const char* words[] = {"install ", "setup ", "module ", "archive\n", "volume ", "entry "};
  while (s.size() < size) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s += words[x % 6];
  }
  s.resize(size);
  return ToBytes(s);
}

struct Expected {
  std::string name;  // relative path with "/"
  std::string data;
  uint32_t dosTime;
  uint32_t attributes;  // read-only, hidden, system bits that must be set
};

// Covers a folder, a stored, a packed and an empty entry in one archive, and also that the tool
// creates a missing destination by itself.
TEST_F(ZefExtractTest, ExtractsEveryFileWithItsBytesTimeAndAttributes) {
  FilePacker packer;
  ByteVector big = TextBytes(1, 200000);
  ArchiveWriter w;
  w.Main();
  w.Comment("Title=demo");
  w.File(EntryRecipe::Folder("app"));
  EntryRecipe ro = EntryRecipe::Stored("app\\readme.txt", "read me");
  ro.attributes = 0x21;
  // DOS time packs the date in the upper half and the time in the lower: 0x4A2C is 2017-01-12 and
  // 0x5B10 is 11:24:32. Seconds are kept in steps of two.
  ro.dos_time = 0x4A2C5B10;
  w.File(ro);
  EntryRecipe packed = Packed(packer, "app\\big.txt", big, false);
  packed.dos_time = 0x58A14C21;
  w.File(packed);
  w.File(EntryRecipe::Stored("empty.txt", ""));
  w.End();

  fs::remove_all(dest);  // the tool creates it
  ToolRun r = ExtractWithTool(w.Bytes());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("Extracting app\\readme.txt\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Extracting app\\big.txt\n"), std::string::npos) << r.out;
  const Expected expected[] = {
      {"app/readme.txt", "read me", 0x4A2C5B10, AttributeReadOnly},
      {"app/big.txt", std::string(big.begin(), big.end()), 0x58A14C21, 0},
      {"empty.txt", "", 0x5A8C6B2A, 0},
  };
  FileTree t = Tree();
  // Three files and the folder app make four entries. The count is checked before the loop because
  // t[e.name] adds an empty entry for a name that is absent.
  EXPECT_EQ(t.size(), 4u);
  for (const Expected& e : expected) {
    EXPECT_EQ(t[e.name], e.data) << e.name;
    DirEntry entry;
    // This look-up is what proves that empty.txt exists: the comparison above would also pass for
    // an absent file, as operator[] then yields an empty string.
    ASSERT_TRUE(LookUp(At(e.name).c_str(), nullptr, &entry)) << e.name;
    EXPECT_EQ(entry.dosTime, e.dosTime) << e.name;
    // Only the read-only bit is compared, so the 0x20 that readme.txt also carries in 0x21 does
    // not matter.
    EXPECT_EQ(entry.attributes & AttributeReadOnly, e.attributes) << e.name;
  }
  // Clears the read-only attribute so that the clean-up of the test folder can delete the file;
  // Windows refuses to delete read-only files.
  WriteAttributes(At("app/readme.txt").c_str(), nullptr, 0);
}

TEST_F(ZefExtractTest, SelfExtractingExecutableAndTest) {
  ByteVector stub(9000, 0x90);
  stub[0] = 'M';
  stub[1] = 'Z';
  FilePacker packer;
  ByteVector a = TextBytes(2, 40000), b = TextBytes(3, 30000);
  ArchiveWriter w;
  w.Prefix(stub);
  w.Main(MainSolid);
  w.File(Packed(packer, "a.txt", a, false));
  // Both entries go through the same packer in archive order, and this one is marked as continuing
  // the solid stream. Swapping the two lines would break that order.
  w.File(Packed(packer, "b.txt", b, true));
  w.End();
  // Has to be set before ExtractWithTool, which writes to whatever path archive holds.
  archive = (fs::path(dir.Path()) / "outer" / "setup.exe").string();
  ToolRun r = ExtractWithTool(w.Bytes());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Tree(), (FileTree{{"a.txt", std::string(a.begin(), a.end())}, {"b.txt", std::string(b.begin(), b.end())}}));

  Fresh();
  r = Run("t " + Quoted(archive));
  EXPECT_EQ(r.code, 0) << r.err;
  // Compared as a whole, so any extra line from the test command fails. The Fresh above lets the
  // empty tree prove that testing writes no files.
  EXPECT_EQ(r.out, "Testing a.txt\nTesting b.txt\n");
  EXPECT_TRUE(Tree().empty());
}

TEST_F(ZefExtractTest, TestReportsDamage) {
  ArchiveWriter w;
  w.Main();
  EntryRecipe bad;
  bad.name = "bad.txt";
  bad.packed = ToBytes("not what the crc says");
  // The size is right and only the CRC is wrong, so the entry is read to its end and fails at the
  // final check and not earlier.
  bad.unpacked_size = bad.packed->size();
  bad.data_crc = 0x12345678;
  w.File(bad);
  w.File(EntryRecipe::Stored("good.txt", "g"));
  w.End();
  WriteBytes(archive, std::string(w.Bytes().begin(), w.Bytes().end()));
  ToolRun r = Run("t " + Quoted(archive));
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "CRC failed in bad.txt\n");
  r = Run("x " + Quoted(archive) + " " + Quoted(dest.string()));
  EXPECT_EQ(r.code, 3);
  // An entry with a bad CRC is removed and the run goes on: good.txt comes after it and is still
  // extracted, while the exit code stays 3.
  EXPECT_EQ(Tree(), (FileTree{{"good.txt", "g"}}));
}

TEST_F(ZefExtractTest, AllVolumesOfASet) {
  // Runs the whole check once for each of the two volume naming schemes.
  for (bool newNumbering : {true, false}) {
    Fresh();
    VolumeWriter v(VolumeSetLayout{newNumbering, 700});
    std::string big(2000, 'v');
    // The step of 7 walks through all 26 letters before repeating (a, h, o, v, c, ...). A lost,
    // doubled or swapped piece at a volume boundary therefore shifts the pattern, which a run of
    // equal letters would hide.
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i * 7 % 26);
    v.File(EntryRecipe::Stored("first.txt", "1"));
    v.File(EntryRecipe::Stored("big.txt", big));
    v.File(EntryRecipe::Stored("last.txt", "L"));
    std::vector<std::string> names = v.Save((fs::path(dir.Path()) / "outer" / "set").string());
    // 2000 stored bytes in volumes of at most 700 need three or more, so big.txt crosses at least
    // two boundaries.
    ASSERT_GE(names.size(), 3u);
    ToolRun r = Run("x " + Quoted(names[0]) + " " + Quoted(dest.string()));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Tree(), (FileTree{{"first.txt", "1"}, {"big.txt", big}, {"last.txt", "L"}})) << newNumbering;
    EXPECT_NE(r.out.find("Extracting from "), std::string::npos) << r.out;

    // The last volume missing: the split entry leaves nothing; nobody supplies the volume.
    Fresh();
    fs::remove(names.back());
    r = Run("x " + Quoted(names[0]) + " " + Quoted(dest.string()));
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("The required volume is absent"), std::string::npos) << r.err;
    FileTree t = Tree();
    // Accepts big.txt either absent or complete, and fails only for a partial one. When the file
    // is absent, big is compared with itself.
    EXPECT_EQ(t.count("big.txt") ? t["big.txt"] : big, big) << "no partial file";
  }
}

TEST_F(ZefExtractTest, SelfExtractingFirstVolume) {
  // With volumes of 600 bytes, the 1700 bytes of payload need at least three.
  VolumeWriter v(VolumeSetLayout{true, 600});
  ByteVector stub(5000, 0x90);
  stub[0] = 'M';
  stub[1] = 'Z';
  v.Prefix(stub);
  std::string data(1700, 'q');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('0' + i % 10);
  v.File(EntryRecipe::Stored("payload.txt", data));
  std::vector<std::string> names = v.Save((fs::path(dir.Path()) / "outer" / "setup").string());
  ASSERT_GE(names.size(), 3u);
  // The executable carries the first part; the others keep the archive extension.
  std::string exe = (fs::path(dir.Path()) / "outer" / "setup.part1.exe").string();
  // Only the first volume is renamed. The tool must work out the names of the later volumes from
  // setup.part1.exe, although their extension differs from its own.
  fs::rename(names[0], exe);
  ToolRun r = Run("x " + Quoted(exe) + " " + Quoted(dest.string()));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Tree(), (FileTree{{"payload.txt", data}}));
}

TEST_F(ZefExtractTest, AFatalErrorLeavesNoPartialFile) {
  VolumeWriter v(VolumeSetLayout{true, 500});
  v.File(EntryRecipe::Stored("split.txt", std::string(1500, 's')));
  std::vector<std::string> names = v.Save((fs::path(dir.Path()) / "outer" / "fatal").string());
  ASSERT_GE(names.size(), 2u);
  // The second volume exists but is no archive, so this is a fatal error with exit code 2 and not
  // the question for an absent volume. By then the first part of split.txt has been read, and the
  // empty tree shows that the unfinished file was removed.
  WriteBytes(names[1], "this is not an archive volume");
  ToolRun r = Run("x " + Quoted(names[0]) + " " + Quoted(dest.string()));
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("The archive is either in unknown format or damaged"), std::string::npos) << r.err;
  EXPECT_TRUE(Tree().empty());
}

TEST_F(ZefExtractTest, Passwords) {
  ArchiveWriter w;
  w.Main();
  EntryRecipe s = EntryRecipe::Stored("secret.txt", "classified");
  s.password = "open sesame";
  w.File(s);
  w.End();
  // A wrong password shows only after decryption, as a CRC failure with exit code 3. A password
  // that is never given, through -p- or the end of the input, skips the entry; nothing is
  // extracted then, and the code is 1.
  struct Case {
    const char* what;
    std::string switches, input;
    int code;
    bool written;
    const char* error;
  } cases[] = {
      {"-p with the right password", "-p \"open sesame\"", "", 0, true, ""},
      {"-pPASSWORD form", "\"-popen sesame\"", "", 0, true, ""},
      {"typed at the prompt", "", "open sesame\n", 0, true, ""},
      {"wrong password", "-pwrong", "", 3, false, "CRC failed in the encrypted file secret.txt (wrong password ?)\n"},
      {"refused", "-p-", "", 1, false, "Wrong password for secret.txt\n"},
      {"no input to type it", "", "", 1, false, "Wrong password for secret.txt\n"},
  };
  for (const Case& c : cases) {
    Fresh();
    ToolRun r = ExtractWithTool(w.Bytes(), c.switches, c.input);
    EXPECT_EQ(r.code, c.code) << c.what << r.err;
    EXPECT_EQ(Tree().count("secret.txt") == 1, c.written) << c.what;
    if (c.written) {
      EXPECT_EQ(Tree()["secret.txt"], "classified") << c.what;
    }
    // An empty error text means that nothing is checked here, not that stderr must be empty: the
    // prompt case may print its question.
    if (*c.error) {
      EXPECT_NE(r.err.find(c.error), std::string::npos) << c.what << r.err;
    }
  }

  // The test command checks encrypted entries the same way.
  ToolRun t = Run("t \"-popen sesame\" " + Quoted(archive));
  // The archive is the one left by the last round of the loop; each round wrote the same bytes.
  EXPECT_EQ(t.code, 0) << t.err;
  t = Run("t -pwrong " + Quoted(archive));
  EXPECT_EQ(t.code, 3) << t.err;
  EXPECT_NE(t.err.find("CRC failed in the encrypted file secret.txt (wrong password ?)"), std::string::npos) << t.err;

  ArchiveWriter h;
  // With encrypted headers the names are hidden too. The entry has the same password as the
  // headers because the single -phdr switch has to serve both.
  h.Main(MainEncryptedHeaders, 36);
  h.HeaderPassword("hdr");
  EntryRecipe e = EntryRecipe::Stored("inner.txt", "inside");
  e.password = "hdr";
  e.version = 36;
  h.File(e);
  h.End();
  Fresh();
  ToolRun r = ExtractWithTool(h.Bytes(), "-phdr");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Tree(), (FileTree{{"inner.txt", "inside"}}));
  Fresh();
  r = ExtractWithTool(h.Bytes(), "-p-");
  // Without the header password not even the list of entries can be read, so the run ends with
  // 255, where a refused password for a single entry gives 1.
  EXPECT_EQ(r.code, 255) << r.err;
  EXPECT_TRUE(Tree().empty());
}

TEST_F(ZefExtractTest, ReplaceQuestionAndOverwriteSwitches) {
  ArchiveWriter w;
  w.Main();
  w.File(EntryRecipe::Stored("a.txt", "new a"));
  w.File(EntryRecipe::Stored("b.txt", "new b"));
  w.End();
  // The code is 0 as soon as one file is written, even if others are kept, and 1 when all are
  // kept. Each input line answers one question: in the rename case r and c.txt settle a.txt, and n
  // then keeps b.txt. Cancel ends with 255 but leaves the already replaced a.txt as it is.
  struct Case {
    const char* what;
    std::string switches, input;
    int code;
    FileTree after;
  } cases[] = {
      {"-y", "-y", "", 0, {{"a.txt", "new a"}, {"b.txt", "new b"}}},
      {"-o+", "-o+", "", 0, {{"a.txt", "new a"}, {"b.txt", "new b"}}},
      {"-o-", "-o-", "", 1, {{"a.txt", "old a"}, {"b.txt", "old b"}}},
      {"yes, no", "", "y\nn\n", 0, {{"a.txt", "new a"}, {"b.txt", "old b"}}},
      {"yes to all", "", "a\n", 0, {{"a.txt", "new a"}, {"b.txt", "new b"}}},
      {"no to all", "", "l\n", 1, {{"a.txt", "old a"}, {"b.txt", "old b"}}},
      {"rename", "", "r\nc.txt\nn\n", 0, {{"a.txt", "old a"}, {"b.txt", "old b"}, {"c.txt", "new a"}}},
      {"no input keeps them", "", "", 1, {{"a.txt", "old a"}, {"b.txt", "old b"}}},
      {"cancel", "", "y\nc\n", 255, {{"a.txt", "new a"}, {"b.txt", "old b"}}},
  };
  for (const Case& c : cases) {
    Fresh();
    WriteBytes(At("a.txt"), "old a");
    WriteBytes(At("b.txt"), "old b");
    ToolRun r = ExtractWithTool(w.Bytes(), c.switches, c.input);
    EXPECT_EQ(r.code, c.code) << c.what << r.err;
    EXPECT_EQ(Tree(), c.after) << c.what;
  }
  // The question names the file and both versions.
  Fresh();
  // Only a.txt exists, so a single question comes and one n answers it; b.txt is extracted without
  // asking.
  WriteBytes(At("a.txt"), "old a");
  ToolRun r = ExtractWithTool(w.Bytes(), "", "n\n");
  // The expected text stops before the date of the existing file, which is the moment of this run.
  // Both sizes are 5 because "old a" and "new a" have the same length.
  EXPECT_NE(r.err.find("The following file already exists\n  a.txt\nWould you like to replace the existing file\n  5 "
                       "bytes, modified on "),
            std::string::npos)
      << r.err;
  // This date is the default time of an entry, 0x5A8C6B2A: 0x5A8C is 2025-04-12 and 0x6B2A is
  // 13:25:20, shown without the seconds.
  EXPECT_NE(r.err.find("with this one ?\n  5 bytes, modified on 2025-04-12 13:25"), std::string::npos) << r.err;
}

TEST_F(ZefExtractTest, QuietRunsWriteNothing) {
  ArchiveWriter w;
  w.Main();
  w.File(EntryRecipe::Stored("a.txt", "a"));
  EntryRecipe bad;
  bad.name = "bad.txt";
  bad.packed = ToBytes("x");
  bad.unpacked_size = 1;
  // The CRC-32 of "x" is not zero, so this entry fails. The quiet switch must silence the message
  // but keep exit code 3.
  bad.data_crc = 0;
  w.File(bad);
  w.End();
  ToolRun r = ExtractWithTool(w.Bytes(), "-inul");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Tree(), (FileTree{{"a.txt", "a"}}));
}

TEST_F(ZefExtractTest, NothingExtractedAndBadArguments) {
  ArchiveWriter w;
  w.Main();
  w.End();
  ToolRun r = ExtractWithTool(w.Bytes());
  // An archive without entries is no error, so nothing goes to stderr, but the code is 1 because
  // no file was extracted.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "");
  r = Run("x " + Quoted((fs::path(dir.Path()) / "none.zef").string()) + " " + Quoted(dest.string()));
  EXPECT_EQ(r.code, 6);
  EXPECT_NE(r.err.find("Cannot open "), std::string::npos);
  r = Run("x -q " + Quoted(archive));
  // A bad command line shares code 2 with a damaged volume; the usage text tells the two apart.
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("usage:"), std::string::npos);
  // A destination that cannot be a folder.
  WriteBytes((fs::path(dir.Path()) / "plainfile").string(), "x");
  r = Run("x " + Quoted(archive) + " " + Quoted((fs::path(dir.Path()) / "plainfile").string()));
  // The destination path is taken by an ordinary file, so the folder cannot be made, and the run
  // ends with its own code 9.
  EXPECT_EQ(r.code, 9);
  EXPECT_NE(r.err.find("Cannot create folder "), std::string::npos) << r.err;
}

#ifndef _WIN32
// A pipe where a file is to be written is never written into: the run ends with the write
// error.
TEST_F(ZefExtractTest, APipeInTheWayEndsTheRun) {
  // Opening a pipe for writing normally waits until something reads it, and nothing does here. A
  // tool that simply opened it would hang until the time limit of RunTool. The -y below keeps the
  // replace question out of the way.
  ASSERT_EQ(std::system(("mkfifo " + Quoted(At("pipe.txt"))).c_str()), 0);
  ArchiveWriter w;
  w.Main();
  w.File(EntryRecipe::Stored("pipe.txt", "into the pipe"));
  w.End();
  ToolRun r = ExtractWithTool(w.Bytes(), "-y");
  EXPECT_EQ(r.code, 5) << r.err;
  EXPECT_NE(r.err.find("Write error in the file pipe.txt. Probably the disk is full"), std::string::npos) << r.err;
}
#endif

#ifndef _WIN32
// A link already in the destination is replaced, never written through.
TEST_F(ZefExtractTest, AFileLinkInTheDestinationIsNotFollowed) {
  fs::path outside = fs::path(dir.Path()) / "outer" / "outside.txt";
  WriteBytes(outside.string(), "precious");
  fs::create_symlink(outside, dest / "a.txt");
  ArchiveWriter w;
  w.Main();
  w.File(EntryRecipe::Stored("a.txt", "new a"));
  w.End();
  ToolRun r = ExtractWithTool(w.Bytes(), "-y");
  EXPECT_EQ(r.code, 0) << r.err;
  // The target must keep its old content, and the next check asks about the path itself without
  // following a link, so both halves of the replacement are proved.
  EXPECT_EQ(ReadBytes(outside.string()), "precious");
  EXPECT_FALSE(fs::is_symlink(dest / "a.txt"));
  EXPECT_EQ(ReadBytes(At("a.txt")), "new a");
}
#endif

// The names of the driver's table, through the tool: nothing outside the destination, on
// either system.
TEST_F(ZefExtractTest, HostileNamesThroughTheTool) {
  const char* names[] = {"..\\..\\x1.txt", "../../x2.txt", "C:\\x3.txt", "\\\\srv\\share\\x4.txt", "/x5.txt",
                         "a\\..\\..\\..\\x6.txt", "\\\\?\\C:\\x7.txt", "\\\\.\\C:\\x8.txt", ".. \\x9.txt",
                         "x10.txt.", "CON", "aux.txt", "a<b>.txt", "sub\\..\\..\\x11.txt", "..\\", "..."};
  ArchiveWriter w;
  w.Main();
  // Each entry holds its own name as data, so a file in the tree can be traced back to the entry
  // it came from.
  for (const char* n : names) w.File(EntryRecipe::Stored(n, std::string("data of ") + n));
  w.File(EntryRecipe::Folder("..\\..\\up_dir"));
  w.End();
  ToolRun r = ExtractWithTool(w.Bytes(), "-y");
  // The message after << is evaluated only when the check fails, so begin() is never dereferenced
  // on an empty map.
  EXPECT_TRUE(Outside().empty()) << Outside().begin()->first;
  FileTree t = Tree();
  for (const char* expected : {"x1.txt", "x2.txt", "x3.txt", "x4.txt", "x5.txt", "x6.txt", "x11.txt", "up_dir/"})
    EXPECT_TRUE(t.count(expected)) << expected << "\n" << r.err;
  // Compares whole path components, so a name such as "..." that merely contains two dots does not
  // count as a step upwards.
  for (auto& [path, data] : t)
    for (const auto& part : fs::path(path)) EXPECT_NE(part.string(), "..") << path;
#ifdef _WIN32
  EXPECT_FALSE(t.count("CON"));
  EXPECT_FALSE(t.count("aux.txt"));
  EXPECT_EQ(t["a_b_.txt"], "data of a<b>.txt");
#endif
}

// Damaged copies of one archive (stored, packed, solid, encrypted entries, folders, hostile
// names): every run ends with one of the exit codes, never crashes or hangs, and leaves nothing
// outside the destination.
TEST_F(ZefExtractTest, DamagedArchivesEndCleanly) {
  FilePacker packer;
  ArchiveWriter w;
  w.Main(MainSolid);
  w.File(EntryRecipe::Folder("dir"));
  w.File(Packed(packer, "dir\\a.txt", TextBytes(7, 6000), false));
  w.File(Packed(packer, "..\\b.txt", TextBytes(8, 3000), true));
  w.File(EntryRecipe::Stored("c.bin", std::string(700, 'c')));
  EntryRecipe e = EntryRecipe::Stored("sub\\e.txt", "encrypted entry");
  e.password = "pw";
  w.File(e);
  w.End();
  // Each run damages a fresh copy of these bytes, so the damage does not add up from run to run.
  const ByteVector original = w.Bytes();
#ifdef _WIN32
  const int runs = 30;
#else
  const int runs = 150;
#endif
  // The fixed start value makes the sequence of damage the same each time, so a failure reported
  // for a run number can be repeated. That holds only while the order of the next() calls stays
  // unchanged.
  uint32_t x = 12345;
  auto next = [&x]() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  // RunShell returns -1 for a tool that did not exit by itself; leaving -1 out of this list is
  // what turns a crash into a failure.
  const int codes[] = {0, 1, 2, 3, 5, 6, 8, 9, 255};
  for (int run = 0; run < runs; run++) {
    ByteVector bytes = original;
    int flips = 1 + next() % 4;
    // The first 7 bytes are left alone. The XOR value lies between 1 and 255, never 0, so each
    // flip really changes its byte, though two flips may hit the same place.
    for (int i = 0; i < flips; i++) bytes[7 + next() % (bytes.size() - 7)] ^= static_cast<uint8_t>(1 + next() % 255);
    // Every tenth run (9, 19, ...) also cuts the archive short, to a length from 7 up to one byte
    // less than the whole.
    if (run % 10 == 9) bytes.resize(7 + next() % (bytes.size() - 7));
    Fresh();
    // The password and -y are given so that the entries are decrypted and written without a
    // question, and the damage reaches that code as well.
    ToolRun r = ExtractWithTool(bytes, "-y -ppw");
    EXPECT_NE(std::find(std::begin(codes), std::end(codes), r.code), std::end(codes))
        << "run " << run << " exit " << r.code << "\n" << r.err;
    // A sanitizer build of the tool reports there.
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << "run " << run << "\n" << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << "run " << run << "\n" << r.err;
    FileTree outside = Outside();
    EXPECT_TRUE(outside.empty()) << "run " << run << ": " << outside.begin()->first;
  }
}

// Names that carry terminal control sequences: every line the tool prints shows them in
// caret form, and the native build creates the names as they are.
TEST_F(ZefExtractTest, ControlCharactersInNamesNeverReachTheTerminal) {
  // Caret form is the control byte with bit 0x40 flipped: 0x1B becomes ^[, 0x07 ^G, 0x0D ^M and
  // 0x7F ^?. The entries of shown match these by position. A \x escape takes in every hex digit
  // that follows, so the next character must not be one.
  const std::string names[] = {"esc\x1b[2J.txt", "title\x1b]0;owned\x07.txt", "cr\rExtracting other.txt",
                               "del\x7f.txt", "tab\tnl\n.txt"};
  const std::string shown[] = {"esc^[[2J.txt", "title^[]0;owned^G.txt", "cr^MExtracting other.txt", "del^?.txt",
                               "tab^Inl^J.txt"};
  ArchiveWriter w;
  w.Main();
  w.Comment("first line\n\x1b[31mred\r\nlast");
  for (const std::string& name : names) w.File(EntryRecipe::Stored(name, "data of " + name));
  w.End();
  WriteBytes(archive, std::string(w.Bytes().begin(), w.Bytes().end()));

  struct Command {
    const char* what;
    std::string arguments;
  };
  const Command commands[] = {
      {"list", "l " + Quoted(archive)},
      {"test", "t " + Quoted(archive)},
      {"extract", "x -y " + Quoted(archive) + " " + Quoted(dest.string())},
  };
  for (const Command& c : commands) {
    SCOPED_TRACE(c.what);
    Fresh();
    ToolRun r = Run(c.arguments);
    const std::string printed = r.out + r.err;
    std::string controls;
    for (char ch : printed) {
      // Without the cast, bytes from 0x80 up would be negative where char is signed and would
      // count as control characters.
      unsigned char u = static_cast<unsigned char>(ch);
      // A newline is allowed because it ends the tool's own lines, and RunTool has already dropped
      // carriage returns. For those two the check of the shown names below does the work, through
      // ^J and ^M.
      if ((u < 0x20 && u != '\n') || u == 0x7F) controls += std::to_string(u) + " ";
    }
    EXPECT_EQ(controls, "") << printed;
    for (const std::string& s : shown) EXPECT_NE(printed.find(s), std::string::npos) << s << " in\n" << printed;
    if (std::string(c.what) == "list") {
      // In the archive comment line breaks stay line breaks, unlike in names, while the escape
      // byte is still shown as ^[.
      EXPECT_NE(r.out.find("Comment:\nfirst line\n^[[31mred\nlast\n"), std::string::npos) << r.out;
    }
#ifndef _WIN32
    if (std::string(c.what) == "extract") {
      // Checked only away from Windows, whose file systems do not allow these characters in names.
      // The files must carry the raw names: the caret form is for printing only.
      EXPECT_EQ(r.code, 0) << r.err;
      FileTree expected;
      for (const std::string& name : names) expected[name] = "data of " + name;
      EXPECT_EQ(Tree(), expected);
    }
#endif
  }
}

}  // namespace
