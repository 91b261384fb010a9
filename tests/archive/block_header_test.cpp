/*
 * Checks how the reader turns the bytes of block headers into fields, using small archives that
 * the writer builds in memory. The fixture writes the bytes to a new file, opens it and runs the
 * archive check, which leaves the reader at the first block after the main header. From there a
 * test alternates ReadBlockHeader, which fills the header for the block's type and the two block
 * positions, with SeekToNextBlock, which relies on those positions. Recorded messages and the
 * global exit code show what was reported. The last two groups test HeaderBuffer and
 * DecodeWideName directly, without an archive.
 */
#include <cstring>

#include "archive/header_buffer.h"
#include "archive/wide_name.h"
#include "platform/text.h"
#include "tests/archive/archive_test_support.h"

namespace {

using BlockHeaderTest = ArchiveTest;

// Main header, one file entry, end block: the entry is the first block ReadBlockHeader returns
// after the check.
ByteVector OneFile(const EntryRecipe& recipe) {
  ArchiveWriter w;
  w.Main();
  w.File(recipe);
  w.End();
  return w.Bytes();
}

// The first block starts at 20 because 7 bytes precede the 13-byte main header. The end block has
// no optional fields, so it takes 7 bytes and the next position is 27.
TEST_F(BlockHeaderTest, EmptyArchiveStartsItsFirstBlockTwentyBytesIn) {
  ArchiveWriter w;
  w.Main();
  w.End();
  auto r = CheckedBytes(w.Bytes());
  EXPECT_EQ(r->archive_offset, 0u);
  EXPECT_EQ(r->GetPosition(), 20);
  EXPECT_EQ(r->main_header.header_size, 13);
  EXPECT_EQ(r->ReadBlockHeader(), 7);
  EXPECT_EQ(r->current_block_type, EndBlock);
  EXPECT_EQ(r->current_block_position, 20);
  EXPECT_EQ(r->next_block_position, 27);
  r->SeekToNextBlock();
  EXPECT_EQ(r->ReadBlockHeader(), 0);
  EXPECT_TRUE(rec->errors.empty());
  EXPECT_EQ(GetExitCode(), Success);
}

// Packed and unpacked sizes are checked as full 64-bit values, and the walk must land on the end
// block, which fails if the packed size is misread.
TEST_F(BlockHeaderTest, FileHeaderFieldsAndSizes) {
  struct Case {
    const char* what;
    EntryRecipe recipe;
    uint64_t packed, unpacked;
  };
  EntryRecipe stored = EntryRecipe::Stored("dir\\a.txt", "hello world");
  stored.host_system = 2;
  stored.attributes = 0x21;
  stored.version = 29;
  stored.flags = FileSolid | FileSplitAfter;
  // Only the header is read here, so 40 filler bytes can claim an unpacked size of 0x123456789,
  // which does not fit in 32 bits and needs the large form of the header.
  EntryRecipe large;
  large.name = "big.bin";
  large.packed = ByteVector(40, 0xAB);
  large.unpacked_size = 0x123456789ull;
  large.data_crc = 0xCAFEBABE;
  large.method = 0x33;
  large.version = 36;
  large.large = true;
  // An entry of unknown size must read back as 0x7FFFFFFF00000000, not as the 3 bytes it really
  // holds.
  EntryRecipe unknown = EntryRecipe::Stored("pipe", "xyz");
  unknown.unknown_size = true;
  Case cases[] = {
      {"stored file", stored, 11, 11},
      {"large sizes", large, 40, 0x123456789ull},
      {"unknown size", unknown, 3, 0x7FFFFFFF00000000ull},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The exit code is global and would carry over from the previous row, so each row starts from
    // a reset reporter.
    ResetReporter();
    auto r = CheckedBytes(OneFile(c.recipe));
    ASSERT_GT(r->ReadBlockHeader(), 0);
    const FileHeader& h = r->file_header;
    EXPECT_EQ(r->current_block_type, FileBlock);
    EXPECT_EQ(h.full_packed_size, c.packed);
    EXPECT_EQ(h.full_unpacked_size, c.unpacked);
    EXPECT_STREQ(h.name, c.recipe.name.c_str());
    EXPECT_EQ(h.wide_name[0], 0);
    EXPECT_EQ(h.method, c.recipe.method);
    EXPECT_EQ(h.version_needed, c.recipe.version);
    EXPECT_EQ(h.host_system, c.recipe.host_system);
    EXPECT_EQ(h.attributes, c.recipe.attributes);
    EXPECT_EQ(h.dos_time, c.recipe.dos_time);
    // A recipe with ready-made packed bytes carries its own CRC; otherwise the expected CRC is
    // computed from the plain data.
    EXPECT_EQ(h.data_crc, c.recipe.packed ? c.recipe.data_crc : WriterCrc32(c.recipe.data));
    // These two flags are masked out because they describe the layout of the header and are not
    // set in the recipes' flags.
    EXPECT_EQ(h.block_flags & ~(FileLarge | LongBlock), c.recipe.flags);
    EXPECT_EQ(r->next_block_position, r->current_block_position + h.header_size + static_cast<int64_t>(c.packed));
    EXPECT_EQ(r->computed_header_crc, h.header_crc);
    EXPECT_EQ(h.modification_time.year, 2025);
    EXPECT_FALSE(h.creation_time.IsSet());
    r->SeekToNextBlock();
    EXPECT_GT(r->ReadBlockHeader(), 0);
    EXPECT_EQ(r->current_block_type, EndBlock);
    EXPECT_TRUE(rec->errors.empty());
    EXPECT_EQ(GetExitCode(), Success);
  }
}

TEST_F(BlockHeaderTest, CompactWideNameOfTheExample) {
  EntryRecipe s = EntryRecipe::Stored("", "x");
  // The explicit length 7 keeps the bytes after the NUL. They are the high byte 01, the opcode
  // byte C0 and the run byte 01: the top two bits of C0 select opcode 3, and the run copies 1 + 2
  // = 3 characters of the narrow name, giving "abc".
  s.name = std::string("abc\0\x01\xC0\x01", 7);
  s.flags = FileUnicodeName;
  auto r = CheckedBytes(OneFile(s));
  ASSERT_GT(r->ReadBlockHeader(), 0);
  EXPECT_EQ(r->file_header.name_size, 7);
  EXPECT_STREQ(r->file_header.name, "abc");
  EXPECT_EQ(std::u16string(r->file_header.wide_name), u"abc");
  EXPECT_TRUE(r->file_header.block_flags & FileUnicodeName);
}

// The compact form stores a narrow name, a NUL and the encoded wide name, while the UTF-8 form
// stores a single string from which the narrow name has to be derived.
TEST_F(BlockHeaderTest, NameFormsGiveTheWideName) {
  struct Case {
    const char* what;
    NameForm form;
    std::string narrow;
    std::u16string wide;
  };
  // The mixed row needs two different high bytes, 4E for U+4E2D and 04 for U+0416, so one shared
  // high byte cannot serve both. The last row needs a surrogate pair, two UTF-16 units for one
  // character.
  Case cases[] = {
      {"compact, Latin", NameForm::Compact, "caf?.txt", u"caf\u00e9.txt"},
      {"compact, Cyrillic with runs", NameForm::Compact, "????????.doc", u"\u0434\u043e\u043a\u0443\u043c\u0435\u043d\u0442.doc"},
      {"compact, mixed high bytes", NameForm::Compact, "a?b?c", u"a\u4e2db\u0416c"},
      {"utf-8, Latin", NameForm::Utf8, "", u"na\u00efve/r\u00e9sum\u00e9.txt"},
      {"utf-8, outside the BMP", NameForm::Utf8, "", u"smile\U0001F600.txt"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EntryRecipe s = EntryRecipe::Stored(c.narrow, "data");
    s.wide_name = c.wide;
    s.name_form = c.form;
    auto r = CheckedBytes(OneFile(s));
    ASSERT_GT(r->ReadBlockHeader(), 0);
    const FileHeader& h = r->file_header;
    // The reader turns slashes into backslashes, so the expected name gets the same change before
    // it is compared.
    std::u16string expected = c.wide;
    for (char16_t& u : expected)
      if (u == u'/') u = u'\\';
    EXPECT_EQ(std::u16string(h.wide_name), expected);
    EXPECT_TRUE(h.block_flags & FileUnicodeName);
    if (c.form == NameForm::Compact) {
      EXPECT_STREQ(h.name, c.narrow.c_str());
    } else {
      // The narrow name is the OEM form of the ANSI conversion of the wide name.
      char ansi[1024], oem[1024];
      ASSERT_TRUE(ToNarrow(expected.c_str(), ansi, sizeof ansi));
      ASSERT_TRUE(AnsiToOem(ansi, oem, sizeof oem));
      EXPECT_STREQ(h.name, oem);
    }
    EXPECT_EQ(r->computed_header_crc, h.header_crc);
  }
}

TEST_F(BlockHeaderTest, Utf8FieldThatDecodesToNothingClearsTheFlag) {
  EntryRecipe s = EntryRecipe::Stored("", "data");
  // 0x80 is a continuation byte and cannot start a UTF-8 sequence, so decoding yields an empty
  // wide name. The flag must then be cleared, or it would promise a wide name that is not there.
  s.name = "\x80\x81";  // no NUL: UTF-8, broken at the first byte
  s.flags = FileUnicodeName;
  auto r = CheckedBytes(OneFile(s));
  ASSERT_GT(r->ReadBlockHeader(), 0);
  EXPECT_EQ(r->file_header.wide_name[0], 0);
  EXPECT_FALSE(r->file_header.block_flags & FileUnicodeName);
}

// How a folder is recognised depends on the version: at 15 the attribute 0x10 is enough, at 29 the
// folder bits in the block flags decide and the attribute alone does not.
TEST_F(BlockHeaderTest, NormalizesSeparatorsFoldersAndForeignHosts) {
  struct Case {
    const char* what;
    uint8_t version, host;
    uint32_t attributes;
    uint16_t flags;
    bool directory;
    uint32_t attributes_after;
  };
  // For host 6 the stored 0x1FF is replaced while reading, by 0x10 for a folder and 0x20 for a
  // file. For host 3 the mode stays as stored until NormalizeAttributes is called.
  Case cases[] = {
      {"old version with folder attribute", 15, 0, 0x10, 0, true, 0x10},
      {"new version with folder attribute", 29, 0, 0x10, 0, false, 0x10},
      {"host 6 file", 29, 6, 0x1FF, 0, false, 0x20},
      {"host 6 folder", 29, 6, 0x1FF, FileDirectoryMask, true, 0x10},
      {"host 3 keeps its mode until normalized", 29, 3, 0100644, 0, false, 0100644},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EntryRecipe s = EntryRecipe::Stored("a/b/c.txt", "");
    s.wide_name = u"a/b/c.txt";
    s.name_form = NameForm::Compact;
    s.version = c.version;
    s.host_system = c.host;
    s.attributes = c.attributes;
    s.flags = c.flags;
    auto r = CheckedBytes(OneFile(s));
    ASSERT_GT(r->ReadBlockHeader(), 0);
    FileHeader& h = r->file_header;
    EXPECT_STREQ(h.name, "a\\b\\c.txt");
    EXPECT_EQ(std::u16string(h.wide_name), u"a\\b\\c.txt");
    EXPECT_EQ(h.IsDirectory(), c.directory);
    EXPECT_EQ(h.attributes, c.attributes_after);
  }
  // A header filled by hand is enough here, since NormalizeAttributes works from the host, the
  // flags and the attributes. The file mode 0100755 becomes 0x20, and with the folder bits set
  // 040755 becomes 0x10.
  FileHeader h;
  h.host_system = 3;
  h.attributes = 0100755;
  h.NormalizeAttributes();
  EXPECT_EQ(h.attributes, 0x20u);
  h.block_flags = FileDirectoryMask;
  h.attributes = 040755;
  h.NormalizeAttributes();
  EXPECT_EQ(h.attributes, 0x10u);
  // On host 2 the value 0x08 marks a volume label, and normalizing must leave it alone even though
  // the folder bits are still set in the block flags.
  h.host_system = 2;
  h.attributes = 0x08;
  EXPECT_TRUE(h.IsVolumeLabel());
  h.NormalizeAttributes();
  EXPECT_EQ(h.attributes, 0x08u);
}

TEST_F(BlockHeaderTest, ExtendedTimes) {
  EntryRecipe s = EntryRecipe::Stored("t", "");
  // The values are: present, DOS time, number of remainder bytes, remainder, and whether to add
  // one second. For the modification time the DOS time stays 0 here because the header has its own
  // field for it.
  s.times[0] = {true, 0, 3, 0x14FBCE, false};
  auto r = CheckedBytes(OneFile(s));
  ASSERT_GT(r->ReadBlockHeader(), 0);
  FileHeader& h = r->file_header;
  EXPECT_EQ(h.modification_time.remainder, 0x14FBCEu);
  EXPECT_EQ(h.modification_time.second, 20);
  EXPECT_FALSE(h.creation_time.IsSet());
  EXPECT_FALSE(h.access_time.IsSet());
  EXPECT_FALSE(h.archive_time.IsSet());
  // The record itself: mode word 0xB000, then CE FB 14.
  ByteVector bytes = OneFile(s);
  std::string all(bytes.begin(), bytes.end());
  // The mode word is little-endian, so 0xB000 is stored as 00 B0. Its top four bits belong to the
  // modification time: 0xB is 8 for present plus 3 for the number of bytes. The remainder 0x14FBCE
  // follows, low byte first.
  EXPECT_NE(all.find(std::string("\x00\xB0\xCE\xFB\x14", 5)), std::string::npos);

  EntryRecipe t = EntryRecipe::Stored("t", "");
  // With fewer than three bytes the remainder keeps its high end: one byte gives 0xAB0000, two
  // give 0x123400. DOS times count in steps of two seconds, so the added second is what turns 20
  // into 21 here and 2 into 3 for the archive time.
  t.times[0] = {true, 0, 1, 0xAB0000, true};
  t.times[1] = {true, 0x4A3C5E21, 2, 0x123400, false};  // 2017-01-28 11:49:02
  t.times[3] = {true, 0x4A3C5E21, 0, 0, true};
  r = CheckedBytes(OneFile(t));
  ASSERT_GT(r->ReadBlockHeader(), 0);
  // A new reference is needed, because assigning r destroyed the reader that h refers to.
  FileHeader& g = r->file_header;
  EXPECT_EQ(g.modification_time.second, 21);
  EXPECT_EQ(g.modification_time.remainder, 0xAB0000u);
  EXPECT_EQ(g.creation_time.year, 2017);
  EXPECT_EQ(g.creation_time.second, 2);
  EXPECT_EQ(g.creation_time.remainder, 0x123400u);
  EXPECT_FALSE(g.access_time.IsSet());
  EXPECT_EQ(g.archive_time.second, 3);
  EXPECT_EQ(g.archive_time.remainder, 0u);
  EXPECT_EQ(r->computed_header_crc, g.header_crc);
}

TEST_F(BlockHeaderTest, NameFieldLongerThan4095Bytes) {
  // The first 4095 bytes are the name; the salt is read right after them.
  std::string field(5000, 'n');
  // These letters lie inside the name field, just past the 4095 bytes that are read, so they are
  // what the reader takes as the salt.
  for (int i = 0; i < 8; i++) field[4095 + i] = static_cast<char>('A' + i);
  EntryRecipe s = EntryRecipe::Stored(field, "");
  s.write_salt = true;
  auto r = CheckedBytes(OneFile(s));
  ASSERT_GT(r->ReadBlockHeader(), 0);
  FileHeader& h = r->file_header;
  // The stored size is kept as 5000, while the name itself is cut to the 1023 characters that fit
  // before the terminator.
  EXPECT_EQ(h.name_size, 5000);
  EXPECT_EQ(std::strlen(h.name), 1023u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h.salt), 8), "ABCDEFGH");
  // The next position comes from the header size and not from where parsing stopped, so a name
  // read only in part does not upset the walk.
  EXPECT_EQ(r->next_block_position, r->current_block_position + h.header_size);
}

// Service entries go to service_header, separate from file_header. Their extra data sits in the
// header between name and salt, so a wrong length for it would also spoil the salt.
TEST_F(BlockHeaderTest, ServiceDataAndSalt) {
  EntryRecipe stm = EntryRecipe::Service("STM", ToBytes("stream"), ToBytes(":ads:$DATA"));
  stm.write_salt = true;
  ArchiveWriter w;
  w.Main();
  w.File(EntryRecipe::Stored("a", "1"));
  w.Service(stm);
  w.File(EntryRecipe::Stored("b", "22"));
  w.End();
  auto r = CheckedBytes(w.Bytes());
  ASSERT_GT(r->ReadBlockHeader(), 0);
  r->SeekToNextBlock();
  ASSERT_GT(r->ReadBlockHeader(), 0);
  EXPECT_EQ(r->current_block_type, ServiceBlock);
  FileHeader& s = r->service_header;
  EXPECT_STREQ(s.name, "STM");
  EXPECT_EQ(std::string(s.service_data.Data(), s.service_data.Data() + s.service_data.Length()), ":ads:$DATA");
  EXPECT_EQ(ByteVector(s.salt, s.salt + 8), ByteVector(stm.salt, stm.salt + 8));
  EXPECT_STREQ(r->file_header.name, "a");  // the file record is kept
  r->SeekToNextBlock();
  ASSERT_GT(r->ReadBlockHeader(), 0);
  EXPECT_STREQ(r->file_header.name, "b");
  EXPECT_TRUE(rec->errors.empty());
}

// Each block must be stepped over by its stated size even if its type means nothing to the reader.
TEST_F(BlockHeaderTest, OtherBlockKindsAreSkipped) {
  ArchiveWriter w;
  w.Main();
  w.Block(0x77, 0, ToBytes("abc"));
  w.Block(0x78, LongBlock, ToBytes("xy"), ByteVector(100, 7));
  w.Block(StopBlockOld, 0);
  w.Block(StopBlock, LongBlock, {}, ByteVector(5, 1));
  w.OldComment("an old comment");
  w.End(EndNextVolume | EndHasValue32 | EndHasValue16, 0x11223344, 0x5566);
  auto r = CheckedBytes(w.Bytes());
  struct Expect {
    uint8_t type;
    int64_t length;
  };
  // Lengths are 7 bytes for the common part, 4 more for the data size of a long block, then the
  // body and the data. For type 0x78 that is 7 + 4 + 2 = 13, plus 100 data bytes. The end block
  // adds 4 and 2 bytes for its two values.
  std::vector<Expect> expected = {{0x77, 10}, {0x78, 13 + 100}, {StopBlockOld, 7}, {StopBlock, 11 + 5},
                                  {OldCommentBlock, 13 + 14}, {EndBlock, 13}};
  for (const Expect& e : expected) {
    int n = r->ReadBlockHeader();
    ASSERT_GT(n, 0);
    EXPECT_EQ(r->current_block_type, e.type);
    EXPECT_EQ(r->next_block_position - r->current_block_position, e.length);
    EXPECT_EQ(r->computed_header_crc, r->block_header.header_crc) << int(e.type);
    // Only the 13 fixed bytes of an old comment are read as its header; the 14 characters of text
    // are covered by the next position alone.
    if (e.type == OldCommentBlock) {
      EXPECT_EQ(n, 13);
    }
    r->SeekToNextBlock();
  }
  EXPECT_EQ(r->end_header.end_value_32, 0x11223344u);
  EXPECT_EQ(r->end_header.end_value_16, 0x5566);
  EXPECT_TRUE(r->end_header.block_flags & EndNextVolume);
  EXPECT_EQ(r->ReadBlockHeader(), 0);
  EXPECT_TRUE(rec->errors.empty());
}

// The empty error list is the real check: a CRC taken over the comment bytes as well would not
// match, and the header would be reported as corrupt.
TEST_F(BlockHeaderTest, OldCommentInsideAFileHeaderIsLeftOutOfTheCrc) {
  EntryRecipe s = EntryRecipe::Stored("c.txt", "data");
  s.old_comment = ToBytes("comment text inside the header");
  auto r = CheckedBytes(OneFile(s));
  ASSERT_GT(r->ReadBlockHeader(), 0);
  EXPECT_TRUE(rec->errors.empty());
  EXPECT_STREQ(r->file_header.name, "c.txt");
  EXPECT_EQ(r->file_header.full_packed_size, 4u);
}

// A CRC mismatch is only a warning and the header is still returned, while a size that makes it
// impossible to go on ends the walk with BadChecksum.
TEST_F(BlockHeaderTest, FailureRows) {
  struct Case {
    const char* what;
    std::function<void(ArchiveWriter&)> build;
    std::vector<std::string> errors;
    ExitCode code;
    bool returned;  // the header is still returned
    bool broken;
  };
  auto badCrc = [](ArchiveWriter& w) {
    EntryRecipe s = EntryRecipe::Stored("bad.txt", "x");
    s.damage.bad_crc = true;
    w.File(s);
  };
  auto badServiceCrc = [](ArchiveWriter& w) {
    EntryRecipe s = EntryRecipe::Service("ACL", ToBytes("sd"));
    s.damage.bad_crc = true;
    w.Service(s);
  };
  // The common part of a block header is 7 bytes long, so a stated size of 6 cannot be right.
  auto shortHeader = [](ArchiveWriter& w) {
    Damage d;
    d.header_size = 6;
    w.Block(0x77, 0, {}, {}, d);
  };
  // As a signed number this packed size is -256. Added to the small header it puts the next block
  // before the current one, and a reader that followed it would loop forever.
  auto noAdvance = [](ArchiveWriter& w) {
    EntryRecipe s = EntryRecipe::Stored("loop", "x");
    s.large = true;
    s.damage.packed_size = 0xFFFFFFFFFFFFFF00ull;
    w.File(s);
  };
  // The header itself is intact, so it is returned without any message; the missing data shows
  // only when the following block is looked for.
  auto pastEnd = [](ArchiveWriter& w) {
    EntryRecipe s = EntryRecipe::Stored("cut", "x");
    s.damage.packed_size = 5000;
    w.File(s);
  };
  Case cases[] = {
      {"file header CRC", badCrc, {"The file \"bad.txt\" header is corrupt"}, Warning, true, true},
      {"service header CRC", badServiceCrc, {"The file \"ACL- ???\" header is corrupt"}, Warning, true, true},
      {"header size below 7", shortHeader, {"The file \"???\" header is corrupt"}, BadChecksum, false, true},
      {"block does not advance", noAdvance, {"The file \"???\" header is corrupt"}, BadChecksum, false, true},
      {"data past the end", pastEnd, {}, Success, true, false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetReporter();
    rec->errors.clear();
    // A good block first: the check of the archive reads the blocks right after the main
    // header too, and would report the damage a second time.
    ArchiveWriter w;
    w.Main();
    w.File(EntryRecipe::Stored("good", "1"));
    c.build(w);
    auto r = CheckedBytes(w.Bytes());
    ASSERT_GT(r->ReadBlockHeader(), 0);
    r->SeekToNextBlock();
    // This reads the damaged block, since the good one was read and skipped just above.
    EXPECT_EQ(r->ReadBlockHeader() > 0, c.returned);
    EXPECT_EQ(rec->errors, c.errors);
    EXPECT_EQ(GetExitCode(), c.code);
    EXPECT_EQ(r->broken_file_header, c.broken);
  }
  // A block whose data runs past the end: the next read finds nothing and says so.
  ResetReporter();
  rec->errors.clear();
  ArchiveWriter w;
  w.Main();
  pastEnd(w);
  auto r = CheckedBytes(w.Bytes());
  ASSERT_GT(r->ReadBlockHeader(), 0);
  // The seek goes to a position beyond the end of the file and must not itself fail; the message
  // comes from the read after it.
  r->SeekToNextBlock();
  EXPECT_EQ(r->ReadBlockHeader(), 0);
  EXPECT_EQ(rec->errors, std::vector<std::string>{"Unexpected end of archive"});
  EXPECT_EQ(GetExitCode(), Warning);
}

TEST_F(BlockHeaderTest, ServiceHeaderWithBadCrcIsNotFoundByName) {
  EntryRecipe s = EntryRecipe::Service("CMT", ToBytes("text"));
  s.damage.bad_crc = true;
  ArchiveWriter w;
  w.Main();
  w.File(EntryRecipe::Stored("a", "b"));
  w.Service(s);
  w.End();
  auto r = CheckedBytes(w.Bytes());
  EXPECT_EQ(r->FindServiceBlock("CMT"), 0);
  EXPECT_STREQ(r->service_header.name, "CMT- ???");
}

// Every truncation and a damaged size field of every header: the walk ends, reads stay inside
// the buffers (checked by the sanitizer build), and nothing is reported as success that is not.
TEST_F(BlockHeaderTest, TruncatedAtEveryByteAndBadNameSizes) {
  EntryRecipe uni = EntryRecipe::Stored("abc", "payload");
  uni.wide_name = u"\u0430bc";
  uni.name_form = NameForm::Compact;
  uni.times[0] = {true, 0, 3, 0x123456, true};
  uni.times[2] = {true, 0x4A3C5E21, 1, 0x110000, false};
  EntryRecipe stm = EntryRecipe::Service("STM", ToBytes("s"), ToBytes("name"));
  ArchiveWriter w;
  w.Main(MainCryptVersion, 29);
  w.File(uni);
  w.Service(stm);
  w.Block(0x78, LongBlock, ToBytes("q"), ByteVector(3, 3));
  w.End(EndHasValue32);
  ByteVector full = w.Bytes();
  // The last round, with cut equal to the full size, walks the undamaged archive too.
  for (size_t cut = 0; cut <= full.size(); cut++) {
    SCOPED_TRACE(cut);
    ResetReporter();
    ByteVector part(full.begin(), full.begin() + cut);
    auto r = OpenBytes(part);
    // Cuts that leave too little for the check are refused here, and that is an accepted result.
    if (!r->CheckArchive(false)) continue;
    int blocks = 0;
    while (r->ReadBlockHeader() > 0 && blocks < 10) {
      r->SeekToNextBlock();
      blocks++;
    }
    // The whole archive has four blocks after the main header, so reaching ten would mean that the
    // walk no longer moves forward.
    EXPECT_LT(blocks, 10);
  }
  // The sizes cover an empty name, names shorter and longer than the real one, both sides of the
  // 4095-byte limit and the largest 16-bit value.
  for (int nameSize : {0, 1, 3, 100, 4095, 4096, 65535}) {
    SCOPED_TRACE(nameSize);
    EntryRecipe s = uni;
    s.damage.name_size = nameSize;
    EntryRecipe t = stm;
    t.damage.name_size = nameSize;
    ArchiveWriter v;
    v.Main();
    v.File(s);
    v.Service(t);
    v.End();
    auto r = CheckedBytes(v.Bytes());
    for (int i = 0; i < 4 && r->ReadBlockHeader() > 0; i++) {
      // Both name arrays must stay terminated within 1024 characters, whichever header this round
      // filled.
      EXPECT_LT(std::strlen(r->file_header.name), 1024u);
      EXPECT_LT(std::strlen(r->service_header.name), 1024u);
      r->SeekToNextBlock();
    }
  }
}

TEST_F(BlockHeaderTest, MainCryptVersionWithOldCommentReadsOnlyThirteenBytes) {
  ArchiveWriter w;
  w.Main(MainOldComment | MainCryptVersion, 36);
  w.OldComment("old");
  w.End();
  auto r = CheckedBytes(w.Bytes());
  // Version 36 was written but reads back as 0: with the old comment flag set, the version byte is
  // left unread.
  EXPECT_EQ(r->main_header.crypt_version, 0);
  EXPECT_TRUE(r->has_comment);
  // 21 is 7 + 14: the stated header size still counts the unread version byte, so the next block
  // is found correctly.
  EXPECT_EQ(r->next_block_position, 21);
  EXPECT_TRUE(rec->errors.empty());
}

// Reading past the end yields zeros instead of failing, so callers can parse a short header and
// judge it afterwards.
TEST(HeaderBufferTest, GettersStopAtTheBytesRead) {
  HeaderBuffer b(nullptr);
  b.bytes.SetLength(6);
  const uint8_t raw[6] = {1, 2, 3, 4, 5, 6};
  std::memcpy(b.bytes.Data(), raw, 6);
  // Six bytes are held but only five count as read, so the getters have to go by this number and
  // not by the buffer's length.
  b.filled = 5;
  EXPECT_EQ(b.GetUint32(), 0x04030201u);
  EXPECT_EQ(b.GetUint16(), 0x0005);  // the sixth byte is held but not counted
  EXPECT_EQ(b.GetByte(), 0);
  // Filled with nines so that the zeros expected below must have been written by GetBytes.
  uint8_t out[4] = {9, 9, 9, 9};
  b.GetBytes(out, 4);
  EXPECT_EQ(ByteVector(out, out + 4), ByteVector(4, 0));
  EXPECT_LE(b.position, b.filled);
  BuildCrc32Table();
  // The CRC starts at byte 2, after the stored CRC field, so it covers 3, 4 and 5. ComputeCrc
  // returns the value before the final inversion, hence the complement.
  EXPECT_EQ(~b.ComputeCrc(false), WriterCrc32(raw + 2, 3));
  b.position = 4;
  // With true the CRC stops at the read position: position 4 leaves only bytes 2 and 3.
  EXPECT_EQ(~b.ComputeCrc(true), WriterCrc32(raw + 2, 2));
  // With nothing after the CRC field the result is the untouched start value.
  b.filled = 2;
  EXPECT_EQ(b.ComputeCrc(false), 0xFFFFFFFFu);
}

TEST(WideNameTest, DecodesEveryOpcodeAndStaysInsideTheField) {
  char narrow[1024] = "abcdef";
  struct Case {
    const char* what;
    ByteVector encoded;
    std::u16string wide;
  };
  // The first byte is the shared high byte, the second holds two-bit opcodes from the top. Opcode
  // 0 takes a low byte alone, 1 joins it to the high byte (04 and 10 give 0410), 2 takes low and
  // high byte. Opcode 3 copies a run of the narrow name; with bit 7 set, a correction is added to
  // each character: 81 means 1 + 2 = 3 characters, and 61 + 20 = 81 gives 0481.
  Case cases[] = {
      {"the example", {0x01, 0xC0, 0x01}, u"abc"},
      {"opcode 0", {0x00, 0x00, 'x'}, u"x"},
      {"opcode 1", {0x04, 0x40, 0x10}, u"\u0410"},
      {"opcode 2", {0x00, 0x80, 0x34, 0x12}, u"\u1234"},
      {"opcode 3 with correction", {0x04, 0xC0, 0x81, 0x20}, u"\u0481\u0482\u0483"},
      {"operand past the end reads 0", {0x00, 0x80, 0x34}, u"\u0034"},
      {"run past the end of the maximum", {0x00, 0xC0, 0x7F}, u"abcdef"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    char16_t wide[16];
    DecodeWideName(narrow, c.encoded.data(), c.encoded.size(), wide, 16);
    EXPECT_EQ(std::u16string(wide, std::char_traits<char16_t>::length(wide)),
              std::u16string(c.wide.c_str()));
  }
  char16_t small[4];
  // The run asks for 5 + 2 = 7 characters, but the output holds four units, so three characters
  // and the terminator remain.
  const uint8_t run[] = {0x00, 0xC0, 0x05};
  DecodeWideName(narrow, run, sizeof run, small, 4);
  EXPECT_EQ(std::u16string(small), u"abc");
}

}  // namespace
