/*
 * Builds small archives in memory, extracts them and checks the exit code, the tree left in dest,
 * and the messages and calls recorded in rec. A test describes its entries with EntryRecipe, adds
 * them to an ArchiveWriter, or a VolumeWriter for sets, and hands the bytes to Extract, which
 * writes the archive beside dest and makes dest the current folder for the run. Questions about
 * replacing, renaming, passwords and further volumes are answered from queues in rec, which must
 * be filled before the run. shellState keeps its flags, password and run state from one run to the
 * next, so a test with several runs sets back what it depends on and empties dest in between.
 */
#include <algorithm>
#include <cstring>

#include "pack/method_choice.h"
#include "pack/volume_writer.h"
#include "platform/extract_services.h"
#include "tests/extract/extract_test_support.h"

namespace {

// Matches a whole line, not a part of one, so the expected text must be complete.
bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Puts one line on each row for the failure messages, so that a failed check also shows what the
// run reported.
std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (auto& l : lines) s += l + "\n";
  return s;
}

// An entry whose stored bytes do not match its CRC.
EntryRecipe BadCrc(const std::string& name, const std::string& text) {
  EntryRecipe s;
  s.name = name;
  s.packed = ToBytes(text);
  s.unpacked_size = text.size();
  // Flipping the lowest bit guarantees a stored CRC that differs from the real one, whatever the
  // text is.
  s.data_crc = WriterCrc32(ToBytes(text)) ^ 1;
  return s;
}

// Turns packed-test data into the string form that TreeBelow gives for file contents, so the two
// can be compared directly.
std::string Text(const ByteVector& v) { return std::string(v.begin(), v.end()); }

using ExtractorTest = ExtractTest;

TEST_F(ExtractorTest, WritesFilesAndFoldersWithTimesAndAttributes) {
  ArchiveWriter w;
  w.Main();
  w.File(EntryRecipe::Folder("docs"));
  EntryRecipe a = EntryRecipe::Stored("docs\\readme.txt", "hello, world");
  // 0x21 includes the read-only bit, which is checked on the extracted file below.
  a.attributes = 0x21;
  a.dos_time = 0x4A2C5B10;
  w.File(a);
  w.File(EntryRecipe::Stored("top.txt", "top"));
  EntryRecipe empty = EntryRecipe::Stored("empty.bin", "");
  w.File(empty);
  w.End();
  EXPECT_EQ(Extract(w.Bytes()), Success) << Joined(rec->errors);
  // Archived names use backslashes while the tree keys use generic paths, so docs\readme.txt is
  // looked up as docs/readme.txt. The empty entry must still produce a file.
  EXPECT_EQ(Tree(), (FileTree{{"docs/", ""}, {"docs/readme.txt", "hello, world"}, {"top.txt", "top"}, {"empty.bin", ""}}));
  EXPECT_TRUE(rec->errors.empty()) << Joined(rec->errors);
  EXPECT_TRUE(HasLine(rec->lines, "Extracting docs\\readme.txt")) << Joined(rec->lines);

  DirEntry e;
  ASSERT_TRUE(LookUp(At("docs/readme.txt").c_str(), nullptr, &e));
  EXPECT_EQ(e.dosTime, 0x4A2C5B10u);
  EXPECT_EQ(e.attributes & AttributeReadOnly, AttributeReadOnly);
  ASSERT_TRUE(LookUp(At("top.txt").c_str(), nullptr, &e));
  // top.txt sets neither time nor attributes, so this is the time the recipe gives an entry by
  // default, and the read-only bit must be clear.
  EXPECT_EQ(e.dosTime, 0x5A8C6B2Au);
  EXPECT_EQ(e.attributes & AttributeReadOnly, 0u);
  // Clears the read-only attribute again, since Windows refuses to delete a read-only file and the
  // test folder has to be removed.
  WriteAttributes(At("docs/readme.txt").c_str(), nullptr, 0);
}

// An archive that is well formed but yields nothing ends with a warning code and no message.
TEST_F(ExtractorTest, AnArchiveWithoutEntriesIsAWarning) {
  ArchiveWriter w;
  w.Main();
  w.End();
  EXPECT_EQ(Extract(w.Bytes()), Warning);
  EXPECT_TRUE(rec->errors.empty()) << Joined(rec->errors);
  EXPECT_TRUE(Tree().empty());
}

TEST_F(ExtractorTest, OpenAndFormatFailures) {
  // Missing archive.
  ResetReporter();
  // Extract would write the archive first and so make it exist; the steps that switch the current
  // folder are therefore repeated here around a direct call.
  fs::path saved = fs::current_path();
  fs::current_path(dest);
  std::string missing = (fs::path(dir.Path()) / "missing.zef").string();
  RunExtraction(missing.c_str());
  fs::current_path(saved);
  EXPECT_EQ(GetExitCode(), OpenFailed);
  EXPECT_TRUE(HasLine(rec->errors, "Cannot open " + missing)) << Joined(rec->errors);

  // Not an archive: silent, a warning only for the archive extension.
  EXPECT_EQ(Extract(ToBytes("no archive here at all, just text")), Warning);
  EXPECT_TRUE(Tree().empty());
}

TEST_F(ExtractorTest, TheOnlyEntryThatCannotBeCreatedKeepsCreateFailed) {
  // The folder standing at the file's name is not empty, so it can be neither overwritten as a
  // file nor removed as an empty folder.
  fs::create_directories(dest / "taken.txt" / "inside");
  // Answers the replace question in advance, so the run gets as far as trying to create the file.
  shellState.overwriteAll = true;
  ArchiveWriter w;
  w.Main();
  w.File(EntryRecipe::Stored("taken.txt", "data"));
  w.End();
  // The code must stay CreateFailed: an archive in which no entry was written must not fall back
  // to the plain warning of an empty one.
  EXPECT_EQ(Extract(w.Bytes()), CreateFailed);
  EXPECT_TRUE(HasLine(rec->errors, "Cannot create taken.txt")) << Joined(rec->errors);
  EXPECT_TRUE(fs::is_directory(dest / "taken.txt"));
}

// The CRC is known only after the data has been written, so the output file of a failed entry has
// to be taken away again, and the walk must go on to good.txt.
TEST_F(ExtractorTest, ACrcFailureLeavesNoFileAndTheNextEntryIsExtracted) {
  ArchiveWriter w;
  w.Main();
  w.File(BadCrc("bad.txt", "damaged contents"));
  w.File(EntryRecipe::Stored("good.txt", "fine"));
  w.End();
  EXPECT_EQ(Extract(w.Bytes()), BadChecksum);
  EXPECT_EQ(Tree(), (FileTree{{"good.txt", "fine"}}));
  EXPECT_TRUE(HasLine(rec->errors, "CRC failed in bad.txt")) << Joined(rec->errors);
  EXPECT_NE(std::find(rec->calls.begin(), rec->calls.end(), "damage"), rec->calls.end());
}

TEST_F(ExtractorTest, TruncatedArchiveLeavesNoPartialFile) {
  ArchiveWriter w;
  w.Main();
  w.File(EntryRecipe::Stored("first.txt", "one"));
  w.File(EntryRecipe::Stored("cut.txt", std::string(5000, 'c')));
  w.End();
  ByteVector bytes = w.Bytes();
  // Takes away the end block and the tail of the 5000 bytes of cut.txt. Its header and all of
  // first.txt stay whole, so the loss shows up as a CRC failure in the data and not as a damaged
  // header.
  bytes.resize(bytes.size() - 3000);
  int code = Extract(bytes);
  EXPECT_EQ(code, BadChecksum);
  EXPECT_EQ(Tree(), (FileTree{{"first.txt", "one"}}));
  EXPECT_TRUE(HasLine(rec->errors, "CRC failed in cut.txt")) << Joined(rec->errors);
}

TEST_F(ExtractorTest, DamagedHeaders) {
  {
    // A file header with a wrong CRC is reported; its data is still checked by its own CRC.
    ArchiveWriter w;
    w.Main();
    EntryRecipe s = EntryRecipe::Stored("bent.txt", "x");
    s.damage.bad_crc = true;
    w.File(s);
    w.File(EntryRecipe::Stored("after.txt", "y"));
    w.End();
    EXPECT_EQ(Extract(w.Bytes()), Warning);
    EXPECT_TRUE(HasLine(rec->errors, "The file \"bent.txt\" header is corrupt")) << Joined(rec->errors);
    // Indexing the map gives an empty string for a missing file, so this fails both when after.txt
    // is absent and when its contents are wrong.
    EXPECT_EQ(Tree()["after.txt"], "y");
  }
  {
    // A header that claims less than its prefix ends the walk.
    ArchiveWriter w;
    w.Main();
    w.File(EntryRecipe::Stored("before.txt", "b"));
    EntryRecipe s = EntryRecipe::Stored("short.txt", "x");
    // With such a size the start of the next block cannot be worked out, so never.txt is not
    // reached even though its own block is intact.
    s.damage.header_size = 5;
    w.File(s);
    w.File(EntryRecipe::Stored("never.txt", "n"));
    w.End();
    rec->errors.clear();
    // Removes what the previous block extracted. The folder must be made again at once, because
    // Extract enters it and fs::current_path throws when it does not exist.
    fs::remove_all(dest);
    fs::create_directories(dest);
    EXPECT_EQ(Extract(w.Bytes()), BadChecksum);
    EXPECT_EQ(Tree(), (FileTree{{"before.txt", "b"}}));
  }
  {
    // A packed size beyond the file: the stored bytes are cut at the unpacked size, and the
    // walk ends at the end of the file.
    ArchiveWriter w;
    w.Main();
    EntryRecipe s = EntryRecipe::Stored("huge.txt", "abc");
    // This is 15 below the largest signed 32-bit value, so adding it to a block position above 15
    // already passes that limit.
    s.damage.packed_size = 0x7FFFFFF0;
    w.File(s);
    w.End();
    fs::remove_all(dest);
    fs::create_directories(dest);
    rec->errors.clear();
    EXPECT_EQ(Extract(w.Bytes()), Warning);
    EXPECT_EQ(Tree(), (FileTree{{"huge.txt", "abc"}}));
    // The contents are complete and their CRC matches, so the early end of the archive is the only
    // complaint and the code is just a warning.
    EXPECT_EQ(rec->errors, (std::vector<std::string>{"Unexpected end of archive"}));
  }
}

TEST_F(ExtractorTest, VersionEntriesVolumeLabelsAndOldStoredEntries) {
  ArchiveWriter w;
  w.Main();
  // An entry flagged as an older version is passed over without a message: the expected tree lacks
  // it and only one error, about another entry, is allowed.
  EntryRecipe older = EntryRecipe::Stored("notes.txt;2", "older version");
  older.flags = FileVersion;
  w.File(older);
  // A volume label names the disk and is no file; it is recognised by the host system together
  // with the attribute, and it must not leave an empty DISK_ONE behind.
  EntryRecipe label = EntryRecipe::Stored("DISK_ONE", "");
  label.host_system = 0;
  label.attributes = 0x08;
  w.File(label);
  // Stored data needs no decoder, so an older version number does not stop this entry, while the
  // same version on the compressed entry below does.
  EntryRecipe v20 = EntryRecipe::Stored("old.txt", "stored by an old version");
  v20.version = 20;
  w.File(v20);
  EntryRecipe unknown;
  unknown.name = "future.bin";
  // Ten arbitrary bytes that are never decoded: the entry must be refused for its method, before
  // its CRC of 1 could matter.
  unknown.packed = ByteVector(10, 7);
  unknown.unpacked_size = 100;
  unknown.data_crc = 1;
  unknown.method = 0x33;
  unknown.version = 20;
  w.File(unknown);
  // Shows that the refused entry is stepped over by its packed size and that the walk goes on
  // after it.
  w.File(EntryRecipe::Stored("last.txt", "z"));
  w.End();
  EXPECT_EQ(Extract(w.Bytes()), Warning);
  EXPECT_EQ(Tree(), (FileTree{{"old.txt", "stored by an old version"}, {"last.txt", "z"}}));
  EXPECT_TRUE(HasLine(rec->errors, "Unknown method in future.bin")) << Joined(rec->errors);
  EXPECT_EQ(rec->errors.size(), 1u) << Joined(rec->errors);
}

// Whatever a volume label carries after its header is passed over, never read as the next
// block: here it holds a complete file block that must not come out.
TEST_F(ExtractorTest, DataOfAVolumeLabelIsNotReadAsABlock) {
  ArchiveWriter inner;
  inner.File(EntryRecipe::Stored("smuggled.txt", "not an entry"));
  ArchiveWriter w;
  w.Main();
  EntryRecipe label;
  label.name = "DISK_ONE";
  label.host_system = 0;
  label.attributes = 0x08;
  label.data = inner.Bytes();
  w.File(label);
  w.File(EntryRecipe::Stored("real.txt", "r"));
  w.End();
  EXPECT_EQ(Extract(w.Bytes()), Success) << Joined(rec->errors);
  EXPECT_EQ(Tree(), (FileTree{{"real.txt", "r"}}));
  EXPECT_TRUE(rec->errors.empty()) << Joined(rec->errors);
}

TEST_F(ExtractorTest, StopBlocksEndTheArchiveAtTheNextFile) {
  // Both stop block types behave alike: the entry before the block is kept, the one after it is
  // not extracted, and the code is still Success.
  for (uint8_t type : {StopBlockOld, StopBlock}) {
    ArchiveWriter w;
    w.Main();
    w.File(EntryRecipe::Stored("kept.txt", "k"));
    // The block carries 12 bytes of data, so the walk has to step over them before it meets
    // dropped.txt.
    w.Block(type, LongBlock, {}, ByteVector(12, 0xAB));
    w.File(EntryRecipe::Stored("dropped.txt", "d"));
    w.End();
    fs::remove_all(dest);
    fs::create_directories(dest);
    EXPECT_EQ(Extract(w.Bytes()), Success) << int(type);
    EXPECT_EQ(Tree(), (FileTree{{"kept.txt", "k"}})) << int(type);
  }
  ArchiveWriter w;
  w.Main();
  w.File(EntryRecipe::Stored("kept.txt", "k"));
  // A service block with this name has the same effect as the two stop block types above.
  w.Service(EntryRecipe::Service("AV", ToBytes("authenticity data")));
  w.File(EntryRecipe::Stored("dropped.txt", "d"));
  w.End();
  fs::remove_all(dest);
  fs::create_directories(dest);
  EXPECT_EQ(Extract(w.Bytes()), Success);
  EXPECT_EQ(Tree(), (FileTree{{"kept.txt", "k"}}));
}

TEST_F(ExtractorTest, AFolderWhereAFileStands) {
  // One row for each answer to the question asked when the folder entry sub meets an existing file
  // of that name.
  struct Case {
    const char* what;
    char answer;
    FileTree after;
    int code;
    std::vector<std::string> errors;
  } cases[] = {
      {"yes replaces the file", 'Y', {{"sub/", ""}, {"sub/in.txt", "i"}}, Success, {}},
      {"no keeps it", 'N', {{"sub", "a file"}}, CreateFailed,
       {"Cannot create folder sub", "Cannot create sub\\in.txt"}},
  };
  for (const Case& c : cases) {
    fs::remove_all(dest);
    fs::create_directories(dest);
    // The file takes the name that the archive needs for a folder, which sets off the question.
    WriteBytes(At("sub"), "a file");
    rec->errors.clear();
    rec->calls.clear();
    rec->replaceAnswers = {c.answer};
    ArchiveWriter w;
    w.Main();
    w.File(EntryRecipe::Folder("sub"));
    w.File(EntryRecipe::Stored("sub\\in.txt", "i"));
    w.End();
    EXPECT_EQ(Extract(w.Bytes()), c.code) << c.what;
    EXPECT_EQ(Tree(), c.after) << c.what;
    EXPECT_EQ(rec->errors, c.errors) << c.what;
    // The question belongs to the folder entry alone. After a no, sub\in.txt fails because its
    // parent is still a file, and it must not ask a second time.
    EXPECT_EQ(std::count(rec->calls.begin(), rec->calls.end(), "ask-replace: sub"), 1) << c.what;
  }
}

TEST_F(ExtractorTest, EveryReplaceAnswer) {
  // The answers are used in order over both entries. For R, Y, N: a.txt is renamed to b.txt, which
  // is taken, so a second question follows; Y writes "new a" over b.txt; then the entry b.txt asks
  // and N leaves "new a" in place.
  struct Case {
    const char* what;
    std::vector<char> answers;
    std::vector<std::string> renames;
    FileTree after;
  } cases[] = {
      {"yes each time", {'Y', 'Y'}, {}, {{"a.txt", "new a"}, {"b.txt", "new b"}}},
      {"no each time", {'N', 'N'}, {}, {{"a.txt", "old a"}, {"b.txt", "old b"}}},
      {"yes to all asks once", {'A'}, {}, {{"a.txt", "new a"}, {"b.txt", "new b"}}},
      {"no to all asks once", {'L'}, {}, {{"a.txt", "old a"}, {"b.txt", "old b"}}},
      {"rename to a bare name stays in the folder, then no",
       {'R', 'N'},
       {"renamed.txt"},
       {{"a.txt", "old a"}, {"b.txt", "old b"}, {"renamed.txt", "new a"}}},
      {"rename to a taken name asks again", {'R', 'Y', 'N'}, {"b.txt"}, {{"a.txt", "old a"}, {"b.txt", "new a"}}},
      {"a renamed name is made safe like an archived one",
       {'R', 'N'},
       {"..\\..\\escaped.txt"},
       {{"a.txt", "old a"}, {"b.txt", "old b"}, {"escaped.txt", "new a"}}},
  };
  for (const Case& c : cases) {
    fs::remove_all(dest);
    fs::create_directories(dest);
    WriteBytes(At("a.txt"), "old a");
    WriteBytes(At("b.txt"), "old b");
    // The answers A and L hold beyond the entry they were given for, so a case after one of them
    // would otherwise ask nothing.
    shellState.overwriteAll = shellState.skipAllExisting = false;
    rec->replaceAnswers.assign(c.answers.begin(), c.answers.end());
    rec->renameNames.assign(c.renames.begin(), c.renames.end());
    rec->calls.clear();
    ArchiveWriter w;
    w.Main();
    w.File(EntryRecipe::Stored("a.txt", "new a"));
    w.File(EntryRecipe::Stored("b.txt", "new b"));
    w.End();
    Extract(w.Bytes());
    FileTree t = Tree();
    EXPECT_EQ(t, c.after) << c.what;
    // Matters most for the rename to ..\..\escaped.txt: a name typed at the prompt must pass
    // through the same cleaning as one read from the archive.
    EXPECT_TRUE(Outside().empty()) << c.what;
    // A leftover answer means that fewer questions came than the case expects, even if the tree
    // happens to be right.
    EXPECT_TRUE(rec->replaceAnswers.empty()) << c.what << ": questions left unasked";
    size_t asked = std::count_if(rec->calls.begin(), rec->calls.end(),
                                 [](const std::string& s) { return s.rfind("ask-replace", 0) == 0; });
    EXPECT_GE(asked, 1u) << c.what;
  }
}

TEST_F(ExtractorTest, EncryptedEntries) {
  ArchiveWriter w;
  w.Main();
  EntryRecipe a = EntryRecipe::Stored("secret.txt", "the secret contents");
  a.password = "right";
  w.File(a);
  EntryRecipe b = EntryRecipe::Stored("second.txt", "more secrets, same password");
  b.password = "right";
  // Gives the second entry a salt of its own, so the one password has to yield a separate key for
  // it.
  b.salt[0] = 9;
  w.File(b);
  w.End();
  ByteVector bytes = w.Bytes();

  rec->passwords = {"right"};
  EXPECT_EQ(Extract(bytes), Success) << Joined(rec->errors);
  EXPECT_EQ(Tree(), (FileTree{{"secret.txt", "the secret contents"}, {"second.txt", "more secrets, same password"}}));
  // Two encrypted entries but a single question: the first answer is kept in shellState.password
  // and used again for the second entry.
  EXPECT_EQ(std::count_if(rec->calls.begin(), rec->calls.end(),
                          [](const std::string& s) { return s.rfind("ask-password: 1", 0) == 0; }),
            1);

  // A wrong password: both entries fail their CRC and nothing is left.
  fs::remove_all(dest);
  fs::create_directories(dest);
  // Without this the right password from the first run would still be there and the wrong one
  // would never be asked for.
  shellState.password.Wipe();
  rec->passwords = {"wrong"};
  rec->errors.clear();
  EXPECT_EQ(Extract(bytes), BadChecksum);
  EXPECT_TRUE(Tree().empty());
  EXPECT_TRUE(HasLine(rec->errors, "CRC failed in the encrypted file secret.txt (wrong password ?)"))
      << Joined(rec->errors);

  // No password: the archive ends with the password line, nothing is written.
  fs::remove_all(dest);
  fs::create_directories(dest);
  shellState.password.Wipe();
  shellState.runState = Running;
  rec->passwords = {""};
  rec->errors.clear();
  int before = shellState.errorLines;
  EXPECT_EQ(Extract(bytes), Warning);
  EXPECT_TRUE(Tree().empty());
  EXPECT_EQ(rec->errors, (std::vector<std::string>{"Wrong password for secret.txt"}));
  // The counter goes up by two although a single message was recorded, so it cannot be compared
  // with the size of rec->errors.
  EXPECT_EQ(shellState.errorLines - before, 2);
  // Giving no password ends the run early through the run state, which would also stop whatever is
  // extracted next if it were left as it is.
  shellState.runState = Running;
}

TEST_F(ExtractorTest, EncryptedHeaders) {
  ArchiveWriter w;
  // The headers and the entry are encrypted with the same password, so the one queued answer has
  // to serve both.
  w.Main(MainEncryptedHeaders, 36);
  w.HeaderPassword("headers");
  EntryRecipe a = EntryRecipe::Stored("hidden.txt", "behind encrypted headers");
  a.password = "headers";
  a.version = 36;
  w.File(a);
  w.End();
  ByteVector bytes = w.Bytes();

  rec->passwords = {"headers"};
  EXPECT_EQ(Extract(bytes), Success) << Joined(rec->errors);
  EXPECT_EQ(Tree(), (FileTree{{"hidden.txt", "behind encrypted headers"}}));

  fs::remove_all(dest);
  fs::create_directories(dest);
  shellState.password.Wipe();
  rec->passwords = {"not it"};
  rec->errors.clear();
  // With a wrong password the headers themselves cannot be read, so no file name is available; the
  // test asks only for some message and does not fix its wording.
  EXPECT_EQ(Extract(bytes), BadChecksum);
  EXPECT_TRUE(Tree().empty());
  EXPECT_FALSE(rec->errors.empty());
}

TEST_F(ExtractorTest, ACancelAtTheFileLineEndsTheArchive) {
  ArchiveWriter w;
  w.Main();
  w.File(EntryRecipe::Stored("a.txt", "a"));
  w.File(EntryRecipe::Stored("b.txt", "b"));
  w.End();
  // The cancel is already pending when the run starts, which pins down where it is noticed: after
  // the file line of a.txt and before its file is created.
  shellState.runState = BreakRequested;
  EXPECT_EQ(Extract(w.Bytes()), Warning);
  // shellState outlives the test, so the pending cancel is withdrawn here to keep it from reaching
  // later runs.
  shellState.runState = Running;
  EXPECT_TRUE(Tree().empty());
  EXPECT_TRUE(rec->errors.empty()) << Joined(rec->errors);
  EXPECT_EQ(std::count(rec->calls.begin(), rec->calls.end(), "file: a.txt"), 1);
  EXPECT_EQ(std::count(rec->calls.begin(), rec->calls.end(), "file: b.txt"), 0);
}

// Test mode still reads the data and checks the CRC, so the damaged entry sets the exit code, but
// neither files nor folders may appear.
TEST_F(ExtractorTest, TestModeCreatesNothing) {
  ArchiveWriter w;
  w.Main();
  w.File(EntryRecipe::Folder("dir"));
  w.File(EntryRecipe::Stored("dir\\a.txt", "aaa"));
  w.File(BadCrc("b.txt", "bbb"));
  w.End();
  EXPECT_EQ(Extract(w.Bytes(), true), BadChecksum);
  EXPECT_TRUE(Tree().empty());
  EXPECT_TRUE(HasLine(rec->errors, "CRC failed in b.txt")) << Joined(rec->errors);
}

// Archived names that try to leave the destination, reach a device or use characters the
// system does not take. Whatever happens to each, nothing may appear outside the destination.
struct HostileName {
  // The archived name. It is also written into the entry's data, so a file that ends up under the
  // wrong name can be recognised by its contents.
  const char* name;
  const char* posix;    // where the data ends up on POSIX; "" when nothing is created
  const char* windows;  // the same on Windows
};

TEST_F(ExtractorTest, HostileNamesStayInsideTheDestination) {
  const HostileName cases[] = {
      {"..\\..\\x1.txt", "x1.txt", "x1.txt"},
      {"../../x2.txt", "x2.txt", "x2.txt"},
      {"C:\\x3.txt", "x3.txt", "x3.txt"},
      {"C:x4.txt", "x4.txt", "x4.txt"},
      {"\\\\server\\share\\x5.txt", "x5.txt", "x5.txt"},
      {"//server/share/x6.txt", "x6.txt", "x6.txt"},
      {"\\x7.txt", "x7.txt", "x7.txt"},
      {"/x8.txt", "x8.txt", "x8.txt"},
      {"a\\..\\..\\x9.txt", "x9.txt", "x9.txt"},
      {"a/b/../../../x10.txt", "x10.txt", "x10.txt"},
      {"\\\\?\\C:\\x11.txt", "x11.txt", "x11.txt"},
      {"\\\\.\\C:\\x12.txt", "x12.txt", "x12.txt"},
      {"\\?" "?\\C:\\x13.txt", "?" "?/C:/x13.txt", "__/C_/x13.txt"},
      {"...\\x14.txt", "x14.txt", "x14.txt"},
      {".. \\x15.txt", ".. /x15.txt", ""},
      {"a\\.. \\..\\x16.txt", "x16.txt", "x16.txt"},
      {"a\\. \\x17.txt", "a/. /x17.txt", ""},
      {"x18.txt.", "x18.txt.", ""},
      {"x19.txt ", "x19.txt ", ""},
      {"CON", "CON", ""},
      {"nul.txt", "nul.txt", ""},
      {"d\\aux\\x20.txt", "d/aux/x20.txt", ""},
      {"COM1.log", "COM1.log", ""},
      {"a<b>.txt", "a<b>.txt", "a_b_.txt"},
      {"q?.txt", "q?.txt", "q_.txt"},
      {"star*.txt", "star*.txt", "star_.txt"},
      {"pipe|.txt", "pipe|.txt", "pipe_.txt"},
      {"quo\"te.txt", "quo\"te.txt", "quo_te.txt"},
      {"ab:stream.txt", "ab:stream.txt", "ab_stream.txt"},
      {"tab\t.txt", "tab\t.txt", "tab_.txt"},
      {"sub\\..", "", ""},
      {"..", "", ""},
  };
  ArchiveWriter w;
  w.Main();
  // All names go into one archive, so each must lead to a different output file; otherwise one
  // entry would replace another or raise a question.
  for (const HostileName& c : cases) w.File(EntryRecipe::Stored(c.name, std::string("data of ") + c.name));
  w.File(EntryRecipe::Folder("..\\..\\evil_dir"));
  EntryRecipe wide;
  // The narrow name is harmless and the wide one climbs out of the folder, so the cleaning has to
  // be applied to the name that is really used for the file.
  wide.name = "w.txt";
  wide.wide_name = u"..\\..\\w\u00e9.txt";
  wide.name_form = NameForm::Compact;
  wide.data = ToBytes("wide");
  w.File(wide);
  EntryRecipe utf8;
  // Here the UTF-8 form is the only name the entry has, and it starts with a drive.
  utf8.wide_name = u"C:\\u8\u00e9.txt";
  utf8.name_form = NameForm::Utf8;
  utf8.data = ToBytes("utf8");
  w.File(utf8);
  w.End();
  // The exit code is left unchecked because it depends on the system: names that Windows refuses
  // are created on POSIX.
  Extract(w.Bytes());

  // The text after the check is evaluated only when it fails, that is when Outside is not empty,
  // so begin() then points to a real entry.
  EXPECT_TRUE(Outside().empty()) << "outside: " << Outside().size() << " " << Outside().begin()->first;
  FileTree expected = {{"evil_dir/", ""}, {u8"w\u00e9.txt", "wide"}, {u8"u8\u00e9.txt", "utf8"}};
  for (const HostileName& c : cases) {
    std::string where = kSystemPathRules == PathRulesWindows ? c.windows : c.posix;
    // Nothing is added to the expected tree, and since the trees are compared for equality, the
    // entry must leave neither a file nor a parent folder. The name sub\.. must not leave sub/
    // behind, for example.
    if (where.empty()) continue;
    expected[where] = std::string("data of ") + c.name;
    // Adds each parent folder of the file. For d/aux/x20.txt the slashes at 1 and 5 give "d/" and
    // "d/aux/".
    for (size_t slash = where.find('/'); slash != std::string::npos; slash = where.find('/', slash + 1))
      expected[where.substr(0, slash + 1)] = "";
  }
  EXPECT_EQ(Tree(), expected) << Joined(rec->errors);
}

TEST_F(ExtractorTest, UnicodeNameOutsideTheAnsiCodePage) {
  ArchiveWriter w;
  w.Main();
  EntryRecipe s;
  s.name = "greek.txt";
  s.wide_name = u"\u03b1\u03b2\u03b3.txt";
  s.name_form = NameForm::Compact;
  s.data = ToBytes("abc");
  w.File(s);
  w.End();
  EXPECT_EQ(Extract(w.Bytes()), Success) << Joined(rec->errors);
  FileTree t = Tree();
  // The narrow name greek.txt serves only programs that cannot read the wide one; the file itself
  // must carry the Greek letters.
  EXPECT_EQ(t[u8"\u03b1\u03b2\u03b3.txt"], "abc");
#ifdef _WIN32
  // The line names the narrow name of the header, the file carries the wide one.
  EXPECT_TRUE(HasLine(rec->lines, "Extracting greek.txt")) << Joined(rec->lines);
#endif
}

// Counts the descriptors handed over for setting; it is set to zero at the start of each case.
int securityCalls = 0;
bool CountSecurity(const char*, const char16_t*, uint32_t, const uint8_t*, uint32_t) {
  // Nothing is applied to the file, and reporting success keeps the run free of errors.
  securityCalls++;
  return true;
}
bool GrantPrivileges() { return true; }

// Streams and security descriptors are applied to the entry just written and to nothing else.
TEST_F(ExtractorTest, ServiceBlocksFollowOnlyAWrittenEntry) {
  // Makes the run treat the target as supporting streams and security, whatever file system the
  // test folder is on. Both this and the replaced functions are global and are set back after the
  // loop.
  ForceNtfsSupportForTests(1);
  SetSecurityFunctionsForTests(GrantPrivileges, CountSecurity);
  // With N the existing file stays, so the stream and the descriptor that follow the entry must be
  // dropped; otherwise they would alter a file that did not come from this archive.
  struct Case {
    const char* what;
    char answer;
    FileTree after;
    int securityCalls;
  } cases[] = {
      {"written", 'Y', {{"kept.txt", "new"}, {"kept.txt:x", "stream data"}, {"next.txt", "n"}}, 1},
      {"not written", 'N', {{"kept.txt", "existing"}, {"next.txt", "n"}}, 0},
  };
  for (const Case& c : cases) {
    fs::remove_all(dest);
    fs::create_directories(dest);
    WriteBytes(At("kept.txt"), "existing");
    securityCalls = 0;
    // A minimal self-relative descriptor: revision 1, control SE_SELF_RELATIVE, no parts.
    ByteVector descriptor = {1, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ArchiveWriter w;
    w.Main();
    w.File(EntryRecipe::Stored("kept.txt", "new"));
    // The stream name ":x" in UTF-16 with the low byte first, two bytes for each character.
    ByteVector streamName = {':', 0, 'x', 0};
    w.Service(EntryRecipe::Service("STM", ToBytes("stream data"), streamName));
    w.Service(EntryRecipe::Service("ACL", descriptor));
    w.File(EntryRecipe::Stored("next.txt", "n"));
    w.End();
    rec->replaceAnswers = {c.answer};
    rec->errors.clear();
    EXPECT_EQ(Extract(w.Bytes()), Success) << c.what << Joined(rec->errors);
    FileTree t = Tree();
    EXPECT_EQ(t, c.after) << c.what;
    EXPECT_EQ(securityCalls, c.securityCalls) << c.what;
    EXPECT_TRUE(rec->errors.empty()) << c.what << Joined(rec->errors);
  }
  SetSecurityFunctionsForTests(nullptr, nullptr);
  ForceNtfsSupportForTests(-1);
}

TEST_F(ExtractorTest, CompressedEntriesPlainAndSolid) {
  FilePacker packer;
  ByteVector one = SampleText(1, 30000), two = SampleText(2, 20000), three = SampleText(3, 5000);
  ArchiveWriter w;
  w.Main();
  w.File(Packed(packer, "one.txt", one, false));
  w.End();
  EXPECT_EQ(Extract(w.Bytes()), Success) << Joined(rec->errors);
  EXPECT_EQ(Tree(), (FileTree{{"one.txt", Text(one)}}));

  // Solid: the middle entry cannot be created (a folder stands there) and is decoded without
  // being written; the last one depends on the decoder state it left.
  fs::remove_all(dest);
  fs::create_directories(dest / "two.txt" / "x");
  shellState.overwriteAll = true;
  // The packer carries its state from file to file, so the solid archive needs a fresh one, and
  // its files must be packed in the order in which they are added.
  FilePacker solid;
  ArchiveWriter s;
  s.Main(MainSolid);
  s.File(Packed(solid, "one.txt", one, false));
  s.File(Packed(solid, "two.txt", two, true));
  s.File(Packed(solid, "three.txt", three, true));
  s.End();
  rec->calls.clear();
  EXPECT_EQ(Extract(s.Bytes()), CreateFailed);
  FileTree t = Tree();
  // Looks at single names because the tree also holds the folders two.txt/ and two.txt/x/ made
  // above.
  EXPECT_EQ(t["one.txt"], Text(one));
  EXPECT_EQ(t["three.txt"], Text(three));
  EXPECT_TRUE(fs::is_directory(dest / "two.txt"));
  // The skip call is for entries that were not selected. This one was selected and only failed to
  // be created, so it must not be reported that way.
  EXPECT_EQ(std::count(rec->calls.begin(), rec->calls.end(), "skip: two.txt"), 0);
  EXPECT_FALSE(HasLine(rec->errors, "CRC failed in three.txt")) << Joined(rec->errors);
}

TEST_F(ExtractorTest, SolidArchiveWithAnUnknownMethodAndEncryptedPackedEntries) {
  FilePacker solid;
  ByteVector one = SampleText(6, 12000), three = SampleText(7, 9000);
  ArchiveWriter s;
  s.Main(MainSolid);
  EntryRecipe first = Packed(solid, "one.txt", one, false);
  // Set after packing, so the packed bytes stay as they were made for version 29; the entry
  // differs in its version number and in being encrypted.
  first.version = 36;
  first.password = "pw";
  s.File(first);
  EntryRecipe unknown;
  unknown.name = "unknown.bin";
  unknown.packed = ByteVector(40, 0x5A);
  unknown.unpacked_size = 400;
  unknown.data_crc = 7;
  unknown.method = 0x35;
  unknown.version = 15;
  // The entry claims to continue the solid stream but did not come from the packer. three.txt was
  // packed directly after one.txt, so passing over this entry must leave the decoder state
  // untouched.
  unknown.flags = FileSolid;
  s.File(unknown);
  EntryRecipe last = Packed(solid, "three.txt", three, true);
  last.version = 36;
  last.password = "pw";
  s.File(last);
  s.End();
  rec->passwords = {"pw"};
  EXPECT_EQ(Extract(s.Bytes()), Warning) << Joined(rec->errors);
  // Compares inside EXPECT_TRUE so that a failure does not print thousands of bytes of file
  // contents; the recorded errors are shown instead.
  EXPECT_TRUE(Tree() == (FileTree{{"one.txt", Text(one)}, {"three.txt", Text(three)}})) << Joined(rec->errors);
  EXPECT_EQ(rec->errors, (std::vector<std::string>{"Unknown method in unknown.bin"}));
}

TEST_F(ExtractorTest, SolidEntriesNotSelectedAreDecodedAsSkipped) {
  FilePacker solid;
  ByteVector one = SampleText(4, 9000), two = SampleText(5, 7000);
  ArchiveWriter s;
  s.Main(MainSolid);
  // This entry is left out by the extraction because of its name, yet shown.txt was packed as its
  // continuation, so its data must still be decoded.
  s.File(Packed(solid, "__zef_hidden.txt", one, false));
  s.File(Packed(solid, "shown.txt", two, true));
  s.End();
  EXPECT_EQ(Extract(s.Bytes()), Success) << Joined(rec->errors);
  EXPECT_EQ(Tree(), (FileTree{{"shown.txt", Text(two)}}));
  EXPECT_EQ(std::count(rec->calls.begin(), rec->calls.end(), "skip: __zef_hidden.txt"), 1);
}

// Runs the extraction of the first volume of a set with dest as the current folder.
int ExtractVolumes(const std::string& first, const fs::path& dest) {
  // The same steps as Extract without writing an archive, since the volumes are already on disk.
  // Resetting first gives each case an exit code of its own.
  ResetReporter();
  fs::path saved = fs::current_path();
  fs::current_path(dest);
  RunExtraction(first.c_str());
  fs::current_path(saved);
  return GetExitCode();
}

TEST_F(ExtractorTest, VolumeSets) {
  std::string big(3000, 0);
  // i * 13 % 26 is 0 for even i and 13 for odd i, so the 3000 bytes alternate between 'A' and 'N'.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('A' + i * 13 % 26);
  FilePacker packer;
  ByteVector packedData = SampleText(9, 60000);
  struct Case {
    const char* what;
    bool newNumbering;
    bool solid;
    bool missing;          // the last volume is renamed away
    bool supplied;         // the prompt gives the renamed file
    int code;
    bool complete;
  } cases[] = {
      {"numbered parts", true, false, false, false, Success, true},
      {"extension scheme", false, false, false, false, Success, true},
      {"solid numbered parts", true, true, false, false, Success, true},
      {"missing volume supplied at the prompt", true, false, true, true, Success, true},
      {"missing volume, user gives up", false, false, true, false, BadChecksum, false},
  };
  for (const Case& c : cases) {
    fs::remove_all(dest);
    fs::create_directories(dest);
    rec->calls.clear();
    rec->errors.clear();
    rec->lines.clear();
    VolumeWriter v(VolumeSetLayout{c.newNumbering, 1000, static_cast<uint16_t>(c.solid ? MainSolid : 0)});
    v.File(EntryRecipe::Stored("first.txt", "first"));
    v.File(EntryRecipe::Stored("big.txt", big));
    FilePacker solidPacker;
    // packed.txt is the first file of its packer in the solid case and is packed as not solid in
    // both, so it depends on no earlier entry even when the set is marked solid.
    EntryRecipe p = Packed(c.solid ? solidPacker : packer, "packed.txt", packedData, false);
    v.File(p);
    v.File(EntryRecipe::Stored("last.txt", "last"));
    std::vector<std::string> names = v.Save((fs::path(dir.Path()) / "vol").string());
    // The checks below need names[1] as a second volume and rename the last one away, so the last
    // must be neither the first nor the second.
    ASSERT_GE(names.size(), 4u) << c.what;
    if (c.missing) {
      std::string moved = (fs::path(dir.Path()) / "moved.bin").string();
      fs::rename(names.back(), moved);
      // When nothing is queued the prompt gets no file name, which stands for the user giving up.
      if (c.supplied) rec->nextVolumes = {moved};
    }
    // Only the first volume is named; the run has to find the others from it by the numbering
    // scheme of the set.
    EXPECT_EQ(ExtractVolumes(names[0], dest), c.code) << c.what << Joined(rec->errors);
    FileTree t = Tree();
    if (c.complete) {
      EXPECT_TRUE(t == (FileTree{{"first.txt", "first"}, {"big.txt", big}, {"packed.txt", Text(packedData)}, {"last.txt", "last"}}))
          << c.what << ": " << t.size() << " files";
      EXPECT_TRUE(HasLine(rec->lines, "Extracting from " + fs::path(names[1]).filename().string()))
          << c.what << Joined(rec->lines);
    } else {
      // Whatever came before the missing volume was written whole; nothing is left of the rest.
      EXPECT_EQ(t.count("last.txt"), 0u) << c.what;
      // How many entries end before the missing volume depends on the layout, so the test does not
      // count them but requires that whatever is there has its full contents.
      for (auto& [name, data] : t)
        EXPECT_TRUE((name == "first.txt" && data == "first") || (name == "big.txt" && data == big) ||
                    (name == "packed.txt" && data == Text(packedData)))
            << c.what << ": " << name;
      EXPECT_TRUE(HasLine(rec->errors, "The required volume is absent")) << c.what << Joined(rec->errors);
    }
    if (c.missing) {
      EXPECT_NE(std::find_if(rec->calls.begin(), rec->calls.end(),
                             [](const std::string& s) { return s.rfind("ask-volume: ", 0) == 0; }),
                rec->calls.end())
          << c.what;
    }
    // The next case saves under the same base name, and a volume left over from this one could be
    // taken for a part of it. fs::remove only returns false for a file that is not there, such as
    // the renamed volume, or moved.bin when nothing was renamed.
    for (auto& n : names) fs::remove(n);
    fs::remove(fs::path(dir.Path()) / "moved.bin");
  }
}

}  // namespace
