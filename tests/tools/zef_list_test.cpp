// Runs the built zef tool (ZEF_TOOL_DIR names the folder that holds it).
#include <algorithm>
#include <cstdlib>

#include "pack/volume_writer.h"
#include "tests/archive/archive_test_support.h"
#include "tests/support/tool_runner.h"

namespace {

// Runs the real zef executable, mostly with its l command, on small archives and checks exit codes
// and printed text. Each test builds an archive in memory, writes it to the fixture's path and
// passes that path, quoted, to Run. Most output is searched for fragments, so column widths may
// change freely, while many error messages are compared exactly. The cases cover plain and
// self-extracting archives, encrypted headers, comments, volume sets and damaged headers.
class ZefToolTest : public ArchiveTest {
 protected:
  void SetUp() override {
    ArchiveTest::SetUp();
    std::string why;
    tool_ = BuiltToolPath("zef", &why);
    // Skips the test, giving the reason from BuiltToolPath, when the tool has not been built.
    if (tool_.empty()) GTEST_SKIP() << why;
  }

  ToolRun Run(const std::string& arguments) { return RunTool(tool_, arguments, dir.Path()); }

  std::string tool_;
};

// Fills the writer with a stored file, a folder and a file marked as compressed. The writer comes
// from the caller, so a prefix can be added first. The data of data.bin is 7 filler bytes with an
// invented checksum, which is enough for listing because nothing is unpacked; the result is no use
// for the test or extract commands.
ByteVector TwoFiles(ArchiveWriter& w) {
  w.Main(MainSolid);
  w.Comment("the script");
  EntryRecipe a = EntryRecipe::Stored("docs\\readme.txt", "hello, world");
  a.attributes = 0x21;
  w.File(a);
  w.File(EntryRecipe::Folder("docs"));
  EntryRecipe b;
  b.name = "data.bin";
  b.packed = ByteVector(7, 1);
  b.unpacked_size = 1000;
  b.data_crc = 1;
  b.method = 0x33;
  b.version = 29;
  b.flags = FileSolid;
  w.File(b);
  w.End();
  return w.Bytes();
}

TEST_F(ZefToolTest, ListsAPlainArchive) {
  ArchiveWriter w;
  path = dir / "plain.zef";
  WriteArchive(path, TwoFiles(w));
  ToolRun r = Run("l " + Quoted(path));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("docs\\readme.txt"), std::string::npos) << r.out;
  // This is the time a recipe carries by default, shown to the two seconds that a DOS time can
  // hold.
  EXPECT_NE(r.out.find("2025-04-12 13:25:20"), std::string::npos) << r.out;
  // Attribute 0x21 set in TwoFiles is read-only plus archive, hence the R and the A; the folder
  // shows as D.
  EXPECT_NE(r.out.find(".R..A "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("D.... "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("stored v29"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("m3 v29"), std::string::npos) << r.out;
  // The 12 bytes of "hello, world" and the 1000 claimed for data.bin make 1012; packed they are 12
  // + 7 = 19. The folder adds nothing to either sum.
  EXPECT_NE(r.out.find("2 files, 1 folders, 1012 bytes, 19 packed, comment, solid"), std::string::npos) << r.out;
  // The comment is kept in the archive under this name and must not turn up as if it were a file.
  EXPECT_EQ(r.out.find("CMT"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nComment:\nthe script\n"), std::string::npos) << r.out;
}

TEST_F(ZefToolTest, ListsASelfExtractingFile) {
  ArchiveWriter w;
  ByteVector stub(7000, 0xCC);
  stub[0] = 'M';
  stub[1] = 'Z';
  w.Prefix(stub);
  path = dir / "setup.exe";
  // The same entries as in the plain archive, but behind 7000 bytes of stub, so the listing works
  // only if the archive start is searched for.
  WriteArchive(path, TwoFiles(w));
  ToolRun r = Run("l " + Quoted(path));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("(self-extracting)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("data.bin"), std::string::npos) << r.out;
}

TEST_F(ZefToolTest, FailuresAndTheirExitCodes) {
  std::string missing = dir / "missing.zef";
  ToolRun r = Run("l " + Quoted(missing));
  EXPECT_EQ(r.code, 6);
  EXPECT_EQ(r.err, "Cannot open " + missing + "\n");

  path = dir / "text.zef";
  WriteBytes(path, "just some text, not an archive");
  r = Run("l " + Quoted(path));
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "The archive is either in unknown format or damaged\n");

  r = Run("q " + Quoted(path));
  // An unknown command and a missing archive name both give code 2, the same as a file that is no
  // archive; only the text tells them apart.
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("usage: zef l"), std::string::npos);
  r = Run("l");
  EXPECT_EQ(r.code, 2);

  // A damaged file header is listed with a warning.
  ArchiveWriter w;
  w.Main();
  w.File(EntryRecipe::Stored("fine.txt", "y"));
  EntryRecipe s = EntryRecipe::Stored("bent.txt", "x");
  // Spoils the checksum of the header, not of the data. The entry is still listed from what its
  // header says, and the doubt shows as a warning and code 1.
  s.damage.bad_crc = true;
  w.File(s);
  w.End();
  path = dir / "bent.zef";
  WriteArchive(path, w.Bytes());
  r = Run("l " + Quoted(path));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "The file \"bent.txt\" header is corrupt\n");
  EXPECT_NE(r.out.find("bent.txt"), std::string::npos);
}

TEST_F(ZefToolTest, EncryptedHeaders) {
  ArchiveWriter w;
  w.HeaderPassword("pw");
  w.Main(MainEncryptedHeaders);
  w.File(EntryRecipe::Stored("hidden.txt", "secret"));
  w.End();
  path = dir / "enc.zef";
  WriteArchive(path, w.Bytes());
  // Both spellings of the switch must work, with the password attached and as the next argument.
  for (const std::string& p : {std::string("-ppw"), std::string("-p pw")}) {
    ToolRun r = Run("l " + p + " " + Quoted(path));
    EXPECT_EQ(r.code, 0) << p << r.err;
    EXPECT_NE(r.out.find("hidden.txt"), std::string::npos) << p;
  }
  ToolRun wrong = Run("l -pnope " + Quoted(path));
  EXPECT_EQ(wrong.code, 3);
  // The message names the archive and not an entry, because with a wrong password no entry name
  // can be read.
  EXPECT_EQ(wrong.err, "CRC failed in the encrypted file " + path + " (wrong password ?)\n");
  EXPECT_EQ(wrong.out.find("hidden.txt"), std::string::npos);
  // No password and no terminal, or a refused one: the run is broken off.
  EXPECT_EQ(Run("l -p- " + Quoted(path)).code, 255);
  // Without a password there is nothing to try, so the run ends with 255, whereas a wrong one is
  // tried and gives 3.
  EXPECT_EQ(Run("l " + Quoted(path)).code, 255);
  // -inul removes the message but must not change the exit code.
  ToolRun quiet = Run("l -inul -pnope " + Quoted(path));
  EXPECT_EQ(quiet.code, 3);
  EXPECT_EQ(quiet.err, "");
}

TEST_F(ZefToolTest, ListsTheComment) {
  struct Case {
    const char* what;
    bool oldForm;
    // The block is expected with plain newlines and one at the end, though the comment is written
    // with CR LF and without a final line break.
    const char* shown;  // the comment block, "" for none
  } cases[] = {
      {"comment block", false, "Comment:\nSilent=1\nTitle=Demo\n"},
      {"old-form comment", true, ""},
  };
  for (const Case& c : cases) {
    ArchiveWriter w;
    if (c.oldForm) {
      w.Main(MainOldComment);
      w.OldComment("x");
    } else {
      w.Main();
      w.Comment("Silent=1\r\nTitle=Demo");
    }
    w.File(EntryRecipe::Stored("a.txt", "a"));
    w.End();
    path = dir / (c.oldForm ? "old.zef" : "new.zef");
    WriteArchive(path, w.Bytes());
    ToolRun r = Run("l " + Quoted(path));
    EXPECT_EQ(r.code, 0) << c.what << r.err;
    size_t header = r.out.find("Attr ");
    ASSERT_NE(header, std::string::npos) << c.what << r.out;
    // Cuts out what stands between the first output line and the column header. It must equal the
    // comment block exactly, so with an old-form comment, which is not shown, the column header
    // has to follow the first line directly.
    std::string before = r.out.substr(0, header);
    size_t firstLineEnd = before.find('\n');
    EXPECT_EQ(before.substr(firstLineEnd + 1), c.shown) << c.what << r.out;
  }
}

TEST_F(ZefToolTest, ListsEveryVolumeOfASet) {
  // At 100 bytes per volume the 250 bytes of big.txt have to spread over at least three volumes.
  VolumeWriter v(VolumeSetLayout{true, 100});
  v.File(EntryRecipe::Stored("first.txt", "one"));
  v.File(EntryRecipe::Stored("big.txt", std::string(250, 'b')));
  v.File(EntryRecipe::Folder("last"));
  v.File(EntryRecipe::Stored("last\\tail.txt", "tail"));
  std::vector<std::string> names = v.Save(dir / "set");
  ASSERT_GE(names.size(), 3u);

  ToolRun r = Run("l " + Quoted(names[0]));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const char* entry : {"first.txt", "big.txt", "last\\tail.txt"})
    EXPECT_NE(r.out.find(entry), std::string::npos) << entry << "\n" << r.out;
  // Starts at 1 because the first volume is the one named on the command line; each later one must
  // be announced with its path.
  for (size_t i = 1; i < names.size(); i++)
    EXPECT_NE(r.out.find("Volume: " + names[i] + "\n"), std::string::npos) << r.out;
  // The split entry counts once, with all of its packed parts.
  EXPECT_NE(r.out.find("3 files, 1 folders, 257 bytes, 257 packed, volume, " + std::to_string(names.size()) +
                       " volumes\n"),
            std::string::npos)
      << r.out;

  // Without the following volumes the listing says so and warns.
  for (size_t i = 1; i < names.size(); i++) std::filesystem::remove(names[i]);
  // Only the first volume is left, so the listing stops in the middle of the set and reports it
  // with code 1.
  r = Run("l " + Quoted(names[0]));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find(", continues in the next volume\n"), std::string::npos) << r.out;
}

TEST_F(ZefToolTest, ListsAnArchiveWithADamagedMainHeaderAsExtractionReadsIt) {
  ArchiveWriter w;
  Damage bad;
  // Only the checksum of the main header is wrong; the entry behind it is intact and must still be
  // found.
  bad.bad_crc = true;
  w.Main(0, 0, bad);
  w.File(EntryRecipe::Stored("still.txt", "here"));
  w.End();
  path = dir / "main.zef";
  WriteArchive(path, w.Bytes());
  ToolRun tested = Run("t " + Quoted(path));
  ToolRun listed = Run("l " + Quoted(path));
  // The code itself is not fixed here. What counts is that listing and testing judge the same
  // archive alike.
  EXPECT_EQ(listed.code, tested.code) << listed.err;
  EXPECT_EQ(listed.err, "The archive header is corrupt\n");
  EXPECT_NE(tested.err.find("The archive header is corrupt\n"), std::string::npos) << tested.err;
  EXPECT_NE(listed.out.find("still.txt"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("1 files, 0 folders, 4 bytes"), std::string::npos) << listed.out;
}

}  // namespace
