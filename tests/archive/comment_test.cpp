/*
 * Checks reading the archive comment, mainly through ReadArchiveComment, which takes a file name
 * and hands back an allocated text and its length. Each test builds an archive with the writer,
 * saves it under a new name and reads it back. The helper Read starts with marker values in both
 * outputs, so that a failure which leaves them alone can be told from one that clears them. One
 * test calls the reader's own ReadComment for the wide text and the file position. Recorded
 * messages show what the user would be told, and queued passwords answer the prompts.
 */
#include "archive/comment.h"

#include <gmock/gmock.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/archive_reader.h"
#include "crypt/crc32.h"
#include "pack/archive_writer.h"
#include "pack/lz_encoder.h"
#include "platform/error_reporter.h"
#include "platform/heap.h"
#include "tests/platform/file_test_support.h"
#include "tests/support/recording_hooks.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Low byte first: U+00E9 becomes E9 00.
ByteVector Utf16Bytes(const std::u16string& text) {
  ByteVector v;
  for (char16_t c : text) {
    v.push_back(static_cast<uint8_t>(c));
    v.push_back(static_cast<uint8_t>(c >> 8));
  }
  return v;
}

// Attribute value 1 marks the data as UTF-16; with 0 the bytes are narrow text.
EntryRecipe CommentRecipe(const ByteVector& data, uint32_t attributes = 0) {
  EntryRecipe s = EntryRecipe::Service("CMT", data);
  s.attributes = attributes;
  return s;
}

class CommentTest : public testing::Test {
 protected:
  void SetUp() override {
    // The table must exist before the writer or the reader computes a CRC.
    BuildCrc32Table();
    ResetReporter();
  }

  std::string Save(const ArchiveWriter& w) {
    // The counter gives each archive its own file, so several can be saved before the first is
    // read.
    path = dir / ("c" + std::to_string(count++) + ".exe");
    WriteBytes(path, std::string(w.Bytes().begin(), w.Bytes().end()));
    return path;
  }

  struct Result {
    bool found = false;
    std::string text;
    int length = -1;
    bool terminated = false;
  };
  // ReadArchiveComment with outputs that show whether they were touched.
  Result Read(const std::string& file) {
    Result r;
    // The address of a member can never be an allocated text, so finding it unchanged afterwards
    // proves that the output was not written.
    char* text = reinterpret_cast<char*>(&sentinel);
    int length = -1;
    r.found = ReadArchiveComment(file.c_str(), &text, &length);
    r.length = length;
    if (text != reinterpret_cast<char*>(&sentinel) && text != nullptr) {
      // The length is used instead of the terminator, so a NUL inside the text is kept and
      // compared too.
      r.text.assign(text, static_cast<size_t>(length));
      // The terminator lies at index length and is not counted in it, so the buffer has to be one
      // byte longer than the text.
      r.terminated = text[length] == 0;
      // The text belongs to the caller, who releases it with Free.
      Free(text);
    } else if (text == nullptr) {
      r.text = "<null>";
    } else {
      r.text = "<untouched>";
    }
    return r;
  }

  TempFolder dir;
  ScopedRecordingHooks rec;
  std::string path;
  int count = 0;
  int sentinel = 0;
};

TEST_F(CommentTest, CommentForms) {
  const std::string script = "Title=Demo\r\nPath=%ProgramFiles%\\Demo\r\nSilent=1\r\n";
  const ByteVector scriptBytes = ToBytes(script);
  LzEncoder encoder;
  EntryRecipe compressed = CommentRecipe({});
  // The packed bytes are supplied ready-made, so the size and CRC of the unpacked script have to
  // be given along with them.
  compressed.packed = encoder.EncodeFile(scriptBytes.data(), scriptBytes.size(), false);
  compressed.unpacked_size = scriptBytes.size();
  compressed.data_crc = WriterCrc32(scriptBytes);
  compressed.method = 0x35;
#ifdef _WIN32
  const std::string accented = "Caf\xE9 ok!\r\n";  // code page 1252
#else
  const std::string accented = "Caf\xC3\xA9 ok!\r\n";  // UTF-8 stands for the ANSI code page
#endif
  struct Case {
    const char* what;
    EntryRecipe recipe;
    std::string expected;
  };
  // In the fifth row the flag is clear, so the three bytes A, NUL, B stay three characters. In the
  // last row five bytes make two whole UTF-16 units, "hi", and the fifth byte has no partner.
  Case cases[] = {
      {"stored narrow text, passed on unchanged", CommentRecipe(scriptBytes), script},
      {"compressed", compressed, script},
      {"UTF-16 of 10 units", CommentRecipe(Utf16Bytes(u"Silent=1\r\n"), 1), "Silent=1\r\n"},
      {"UTF-16 beyond ASCII", CommentRecipe(Utf16Bytes(u"Caf\u00E9 ok!\r\n"), 1), accented},
      {"UTF-16 flag clear: the bytes are narrow text", CommentRecipe(ByteVector{'A', 0, 'B'}, 0), std::string("A\0B", 3)},
      {"odd UTF-16 byte count: the last byte is dropped", CommentRecipe(ByteVector{'h', 0, 'i', 0, '!'}, 1), "hi"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveWriter w;
    w.Main();
    w.Service(c.recipe);
    w.File(EntryRecipe::Stored("a.txt", "a"));
    w.End();
    Result r = Read(Save(w));
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.text, c.expected);
    EXPECT_EQ(r.length, static_cast<int>(c.expected.size()));
    EXPECT_TRUE(r.terminated);
  }
  EXPECT_THAT(rec->errors, IsEmpty());
}

// Whichever form is stored, both outputs must carry the same text: the block in narrow form, the
// wide block in UTF-16.
TEST_F(CommentTest, WideOutputOfTheReader) {
  for (uint32_t attributes : {0u, 1u}) {
    ArchiveWriter w;
    w.Main();
    w.Service(CommentRecipe(attributes ? Utf16Bytes(u"Text=hello") : ToBytes("Text=hello"), attributes));
    w.End();
    ArchiveReader r;
    ASSERT_TRUE(r.OpenArchive(Save(w).c_str(), nullptr));
    // Reading the comment moves through the file, so the position is noted here; it must be
    // restored for a caller that goes on reading blocks.
    int64_t position = r.GetPosition();
    ByteBlock block;
    WideBlock wide;
    ASSERT_TRUE(r.ReadComment(block, &wide));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block.Data()), block.Length()), "Text=hello");
    EXPECT_EQ(std::u16string(wide.Data(), wide.Length()), u"Text=hello");
    EXPECT_EQ(r.GetPosition(), position);
  }
}

TEST_F(CommentTest, WhereTheCommentIsFound) {
  // A program stub ahead of the archive: the reader has to find the archive start 6000 bytes into
  // the file.
  ByteVector stub(6000, 0x90);
  stub[0] = 'M';
  stub[1] = 'Z';
  struct Case {
    const char* what;
    bool found;
  };
  const Case cases[] = {
      {"in a self-extracting file", true},
      {"after other service blocks", true},
      {"after a file entry: not looked for", false},
      {"old form: recognised, no text", false},
      {"empty text", false},
      {"no comment at all", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveWriter w;
    const std::string what = c.what;
    if (what == "in a self-extracting file") w.Prefix(stub);
    // The comparison with 0 makes this a test for the prefix "old form"; the flag announces an old
    // comment in the main header.
    w.Main(what.rfind("old form", 0) == 0 ? MainOldComment : 0);
    if (what.rfind("old form", 0) == 0) w.OldComment("Silent=1");
    if (what == "after other service blocks") w.Service(EntryRecipe::Service("ACL", ToBytes("descriptor")));
    // This file entry comes before the comment, and the search does not go past it.
    if (what == "after a file entry: not looked for") w.File(EntryRecipe::Stored("first.txt", "1"));
    // A comment block exists here but has no text, which counts as not found.
    if (what == "empty text") w.Comment("");
    if (what != "no comment at all" && what.rfind("old form", 0) != 0 && what != "empty text") w.Comment("Silent=1");
    w.File(EntryRecipe::Stored("a.txt", "a"));
    w.End();
    Result r = Read(Save(w));
    EXPECT_EQ(r.found, c.found);
    if (c.found) {
      EXPECT_EQ(r.text, "Silent=1");
    } else {
      // On failure neither output may be changed, so a caller's initial values survive.
      EXPECT_EQ(r.text, "<untouched>");
      EXPECT_EQ(r.length, -1);
    }
  }
  EXPECT_THAT(rec->errors, IsEmpty());
}

TEST_F(CommentTest, DamagedOrUnreadableComments) {
  const std::string text = "Silent=1";
  EntryRecipe badData = CommentRecipe(ToBytes(text));
  badData.packed = ToBytes(text);
  badData.unpacked_size = text.size();
  // One flipped bit is enough to make the check of the unpacked text fail while the header stays
  // valid.
  badData.data_crc = WriterCrc32(ToBytes(text)) ^ 4;
  EntryRecipe badHeader = CommentRecipe(ToBytes(text));
  badHeader.damage.bad_crc = true;
  EntryRecipe encrypted = CommentRecipe(ToBytes(text));
  // No password is queued in this test, so the text cannot be decrypted.
  encrypted.password = "pw";
  struct Case {
    const char* what;
    EntryRecipe recipe;
  };
  Case cases[] = {
      {"text CRC fails", badData},
      {"header CRC fails", badHeader},
      {"encrypted, no password known", encrypted},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveWriter w;
    w.Main();
    w.Service(c.recipe);
    w.End();
    Result r = Read(Save(w));
    EXPECT_FALSE(r.found);
    EXPECT_EQ(r.text, "<untouched>");
  }
  // Only the header reader's line about the damaged header is written.
  EXPECT_THAT(rec->errors, ElementsAre("The file \"CMT- ???\" header is corrupt"));
}

TEST_F(CommentTest, EncryptedHeadersGiveThePasswordForTheComment) {
  ArchiveWriter w;
  w.HeaderPassword("secret");
  w.Main(MainEncryptedHeaders);
  EntryRecipe recipe = CommentRecipe(ToBytes("Silent=2"));
  recipe.password = "secret";
  w.Service(recipe);
  w.End();
  // Only one answer is queued: the password given for the headers must also serve for the
  // encrypted comment.
  rec->passwords.push_back("secret");
  Result r = Read(Save(w));
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.text, "Silent=2");
  EXPECT_EQ(r.length, 8);
}

// A refused archive must end in a plain "not found" with both outputs untouched, whatever the
// reason for the refusal.
TEST_F(CommentTest, ArchivesThatCannotBeOpenedHaveNoComment) {
  // An archive refused by the check, and one whose file the check closed (a wrong header
  // password) although its comment flag is set: neither file is read further.
  ArchiveWriter refused;
  refused.Main(MainCryptVersion, 37);
  refused.Comment("Silent=1");
  refused.End();
  ArchiveWriter wrongPassword;
  wrongPassword.HeaderPassword("secret");
  // The old comment flag is set on purpose: it makes a comment seem present even though the file
  // is already closed.
  wrongPassword.Main(MainEncryptedHeaders | MainOldComment);
  wrongPassword.OldComment("x");
  wrongPassword.Comment("Silent=1");
  wrongPassword.End();
  const std::string junk = dir / "junk.exe";
  WriteBytes(junk, std::string(3000, 'j'));
  const std::string missing = dir / "missing.exe";
  struct Case {
    const char* what;
    std::string file;
    std::vector<std::string> errors;
  };
  const std::string unknown = "The archive is either in unknown format or damaged";
  // An empty list does not mean silence: for that row the loop looks for a message containing
  // "wrong password" instead of comparing the whole list.
  Case cases[] = {
      {"missing", missing, {"Cannot open " + missing}},
      {"not an archive", junk, {unknown}},
      {"crypt version above 36", Save(refused), {unknown}},
      {"wrong header password", Save(wrongPassword), {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    rec->errors.clear();
    rec->passwords = {"wrong"};
    // The password in shellState outlasts a single read, so it is wiped to make every row start
    // without one.
    shellState.password.Wipe();
    Result r = Read(c.file);
    EXPECT_FALSE(r.found);
    EXPECT_EQ(r.text, "<untouched>");
    if (c.errors.empty()) {
      EXPECT_THAT(rec->errors, testing::Contains(testing::HasSubstr("wrong password")));
    } else {
      EXPECT_EQ(rec->errors, c.errors);
    }
  }
}

}  // namespace
