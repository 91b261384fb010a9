/*
 * Checks how ArchiveReader finds an archive in a file, judges its main header and steps through
 * its blocks, with plain and with encrypted headers. The tests build their input with
 * ArchiveWriter, often with deliberate damage, and open it through OpenBytes, where the test calls
 * CheckArchive itself, or through CheckedBytes, where it goes straight on to the blocks. The
 * outcome is read from three places: the reader's fields, the messages collected in rec and the
 * global exit code. Messages and exit code carry over between the stages of one test, so they are
 * cleared separately in between. Paths that end the process run as death tests.
 */
#include <cstring>

#include <gmock/gmock.h>

#include "tests/archive/archive_test_support.h"

namespace {

using ArchiveOpenTest = ArchiveTest;

// The smallest archive with something to identify it by: a caller that joins two of them tells
// from the file name which one was opened.
ByteVector SmallArchive(const std::string& name = "inside.txt") {
  ArchiveWriter w;
  w.Main();
  w.File(EntryRecipe::Stored(name, "content"));
  w.End();
  return w.Bytes();
}

ByteVector Concat(ByteVector a, const ByteVector& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Pins both ends of the search. A signature counts at offset 0 or from 7 to 524278; offsets 1 to 6
// and 524279 are just outside. The filler byte 0x90 occurs nowhere in the signature, so only the
// real one can match.
TEST_F(ArchiveOpenTest, SignatureSearchWindow) {
  struct Case {
    const char* what;
    size_t offset;
    bool found;
  };
  Case cases[] = {
      {"at the start", 0, true}, {"at 1", 1, false}, {"at 2", 2, false}, {"at 3", 3, false},
      {"at 4", 4, false},        {"at 5", 5, false}, {"at 6", 6, false}, {"at 7", 7, true},
      {"behind a small stub", 3000, true},
      {"at 524278, the last start searched", 524278, true},
      {"at 524279", 524279, false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetReporter();
    ByteVector prefix(c.offset, 0x90);
    // Makes the prefix look like the start of an executable. An offset of 0 or 1 has no room for
    // the two letters.
    if (c.offset >= 2) prefix[0] = 'M', prefix[1] = 'Z';
    auto r = OpenBytes(Concat(prefix, SmallArchive()));
    EXPECT_EQ(r->CheckArchive(false), c.found);
    if (c.found) {
      EXPECT_EQ(r->archive_offset, c.offset);
      // Positions count from the start of the file, not of the archive. The signature takes 7
      // bytes and the main header 13, so an archive at 3000 leaves the reader at 3020.
      EXPECT_EQ(r->GetPosition(), static_cast<int64_t>(c.offset + 20));
      ASSERT_GT(r->ReadBlockHeader(), 0);
      EXPECT_STREQ(r->file_header.name, "inside.txt");
    }
    EXPECT_TRUE(rec->errors.empty());
  }
}

TEST_F(ArchiveOpenTest, FirstOfTwoSignaturesWinsAndNearMissesAreSkipped) {
  // Two traps in 13 bytes. The first run differs from the signature only in its seventh byte; the
  // second breaks off after five bytes, where the real signature begins. With the 100 leading
  // letters, each of which matches the first signature byte, the archive starts at 113. A search
  // that skipped too far after a partial match would miss it.
  ByteVector nearMiss = {'Z', 'e', 'f', '!', 0x1A, 0x07, 0x01, 'Z', 'Z', 'e', 'f', '!', 0x1A};
  ByteVector bytes = Concat(Concat(Concat(ByteVector(100, 'Z'), nearMiss), SmallArchive("first")),
                            SmallArchive("second"));
  auto r = OpenBytes(bytes);
  ASSERT_TRUE(r->CheckArchive(false));
  EXPECT_EQ(r->archive_offset, 100 + nearMiss.size());
  ASSERT_GT(r->ReadBlockHeader(), 0);
  EXPECT_STREQ(r->file_header.name, "first");
}

TEST_F(ArchiveOpenTest, MatchSignatureComparesAllSevenBytes) {
  const uint8_t good[7] = {'Z', 'e', 'f', '!', 0x1A, 0x07, 0x00};
  EXPECT_TRUE(ArchiveReader::MatchSignature(good));
  for (int i = 0; i < 7; i++) {
    uint8_t bad[7];
    std::memcpy(bad, good, 7);
    // Flips one bit in one place per round, so a comparison that left out byte i would accept the
    // array.
    bad[i] ^= 0x01;
    EXPECT_FALSE(ArchiveReader::MatchSignature(bad)) << i;
  }
}

// The inputs are an empty file, one shorter than the signature and one with no signature in it.
// CheckArchive refuses them without a message or a changed exit code; telling the user is left to
// callers such as OpenArchive.
TEST_F(ArchiveOpenTest, ShortFilesAndNonArchives) {
  for (const ByteVector& bytes : {ByteVector{}, ByteVector{'Z', 'e', 'f'}, ByteVector(5000, 'x')}) {
    auto r = OpenBytes(bytes);
    EXPECT_FALSE(r->CheckArchive(true));
  }
  EXPECT_TRUE(rec->errors.empty());
  EXPECT_EQ(GetExitCode(), Success);
  // A signature with nothing after it has no main header to use.
  ArchiveWriter w;
  w.Signature();
  auto r = OpenBytes(w.Bytes());
  EXPECT_FALSE(r->CheckArchive(true));
  EXPECT_TRUE(rec->errors.empty());
  // Nor has one followed by another kind of block, even when damage is accepted.
  ArchiveWriter v;
  v.Signature();
  v.File(EntryRecipe::Stored("a", "b"));
  r = OpenBytes(v.Bytes());
  EXPECT_FALSE(r->CheckArchive(true));
  // Here a block does follow the signature, so the failure is reported, unlike the silent one
  // above.
  EXPECT_EQ(rec->errors, std::vector<std::string>{"The archive header is corrupt"});
}

TEST_F(ArchiveOpenTest, FlagsOfTheMainHeader) {
  struct Case {
    uint16_t flags;
    bool volume, solid, comment;
  };
  Case cases[] = {{0, false, false, false},
                  {MainVolume | MainNewNumbering, true, false, false},
                  {MainSolid, false, true, false},
                  {MainOldComment, false, false, true},
                  {0x0004 | 0x0040 | 0x0100, false, false, false}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.flags);
    ArchiveWriter w;
    w.Main(c.flags);
    // The flag announces a comment in the main header, so the writer has to supply one for the
    // header to be consistent.
    if (c.flags & MainOldComment) w.OldComment("old");
    w.End();
    auto r = CheckedBytes(w.Bytes());
    EXPECT_EQ(r->is_volume, c.volume);
    EXPECT_EQ(r->is_solid, c.solid);
    EXPECT_EQ(r->has_comment, c.comment);
    EXPECT_FALSE(r->headers_encrypted);
  }
}

// CheckArchive looks ahead through the service blocks behind the main header to set has_comment.
// It passes over the ACL block, but a file block or a header with a bad CRC ends the look-ahead.
TEST_F(ArchiveOpenTest, CommentServiceBlockRightAfterTheMainHeader) {
  struct Case {
    const char* what;
    std::function<void(ArchiveWriter&)> build;
    bool comment;
  };
  Case cases[] = {
      {"CMT first", [](ArchiveWriter& w) { w.Comment("hi"); }, true},
      {"CMT after another service block",
       [](ArchiveWriter& w) {
         w.Service(EntryRecipe::Service("ACL", ToBytes("sd")));
         w.Comment("hi");
       },
       true},
      {"CMT whose header CRC fails",
       [](ArchiveWriter& w) {
         EntryRecipe s = EntryRecipe::Service("CMT", ToBytes("hi"));
         s.damage.bad_crc = true;
         w.Service(s);
       },
       false},
      {"CMT after a file",
       [](ArchiveWriter& w) {
         w.File(EntryRecipe::Stored("a", "b"));
         w.Comment("hi");
       },
       false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveWriter w;
    w.Main();
    c.build(w);
    w.End();
    auto r = CheckedBytes(w.Bytes());
    EXPECT_EQ(r->has_comment, c.comment);
    // The look-ahead must leave no trace: the main header at 7 is still the current block, and the
    // next read starts at 20. Otherwise the caller would miss the first blocks.
    EXPECT_EQ(r->GetPosition(), 20);
    EXPECT_EQ(r->current_block_position, 7);
    EXPECT_EQ(r->next_block_position, 20);
  }
}

// The same damaged file is opened twice. OpenArchive refuses it, adds its own message to that of
// the header check and closes the file. CheckArchive(true) reports the damage once but accepts the
// archive, and the file behind the bad header can still be read.
TEST_F(ArchiveOpenTest, MainHeaderCrcMismatch) {
  Damage bad;
  bad.bad_crc = true;
  ArchiveWriter w;
  w.Main(0, 0, bad);
  w.File(EntryRecipe::Stored("a", "b"));
  w.End();
  path = dir / "bad.zef";
  WriteArchive(path, w.Bytes());

  ArchiveReader opened;
  EXPECT_FALSE(opened.OpenArchive(path.c_str(), nullptr));
  EXPECT_FALSE(opened.IsOpen());
  EXPECT_EQ(rec->errors, (std::vector<std::string>{"The archive header is corrupt",
                                                   "The archive is either in unknown format or damaged"}));
  EXPECT_NE(std::find(rec->calls.begin(), rec->calls.end(), "damage"), rec->calls.end());
  EXPECT_EQ(GetExitCode(), Success);

  rec->errors.clear();
  ArchiveReader broken;
  ASSERT_TRUE(broken.Open(path.c_str(), nullptr));
  EXPECT_TRUE(broken.CheckArchive(true));
  EXPECT_EQ(rec->errors, std::vector<std::string>{"The archive header is corrupt"});
  ASSERT_GT(broken.ReadBlockHeader(), 0);
  EXPECT_STREQ(broken.file_header.name, "a");
}

// Covers a file that does not exist and an encryption version that is too new. Version 37 is
// refused even when damage is accepted, and 36, the last stage, is the highest that passes.
TEST_F(ArchiveOpenTest, OpenArchiveFailures) {
  ArchiveReader missing;
  std::string none = dir / "none.zef";
  EXPECT_FALSE(missing.OpenArchive(none.c_str(), nullptr));
  ASSERT_EQ(rec->errors.size(), 1u);
  EXPECT_EQ(rec->errors[0], "Cannot open " + none);
  EXPECT_EQ(GetExitCode(), Success);

  rec->errors.clear();
  ArchiveWriter w;
  w.Main(MainCryptVersion, 37);
  w.End();
  path = dir / "new.zef";
  WriteArchive(path, w.Bytes());
  ArchiveReader unsupported;
  ASSERT_TRUE(unsupported.Open(path.c_str(), nullptr));
  EXPECT_FALSE(unsupported.CheckArchive(true));
  EXPECT_TRUE(rec->errors.empty());
  // CheckArchive signals the version by the exit code and records no error; the error message
  // appears only through OpenArchive below.
  EXPECT_EQ(GetExitCode(), Warning);
  unsupported.Close();
  EXPECT_FALSE(unsupported.OpenArchive(path.c_str(), nullptr));
  EXPECT_EQ(rec->errors, std::vector<std::string>{"The archive is either in unknown format or damaged"});
  EXPECT_FALSE(unsupported.IsOpen());

  // The Warning from the previous stage would otherwise still stand when Success is expected.
  ResetReporter();
  rec->errors.clear();
  ArchiveWriter v;
  v.Main(MainCryptVersion, 36);
  v.End();
  auto r = CheckedBytes(v.Bytes());
  EXPECT_EQ(r->main_header.crypt_version, 36);
  EXPECT_EQ(GetExitCode(), Success);
}

TEST_F(ArchiveOpenTest, FindBlockAndFindServiceBlock) {
  ArchiveWriter w;
  w.Main();
  w.File(EntryRecipe::Stored("a", "1"));
  w.Service(EntryRecipe::Service("ACL", ToBytes("acl")));
  w.Block(0x77, 0, ToBytes("zz"));
  w.File(EntryRecipe::Stored("b", "2"));
  w.Service(EntryRecipe::Service("STM", ToBytes("s"), ToBytes(":x")));
  w.End();
  ByteVector bytes = w.Bytes();
  auto r = CheckedBytes(bytes);
  EXPECT_GT(r->FindBlock(0x77), 0);
  // BlockStarts counts the main header as 0, so index 3 is the 0x77 block after file "a" and its
  // ACL block.
  EXPECT_EQ(r->current_block_position, static_cast<int64_t>(w.BlockStarts()[3]));
  // A search leaves the reader on the block it found. Stepping past it makes the next search start
  // behind it.
  r->SeekToNextBlock();
  EXPECT_GT(r->FindBlock(FileBlock), 0);
  EXPECT_STREQ(r->file_header.name, "b");
  r->SeekToNextBlock();
  EXPECT_EQ(r->FindBlock(0x77), 0);  // the end block stops the search
  EXPECT_EQ(r->current_block_type, EndBlock);

  // Searches only run forward, so each new one gets a fresh reader. The end block stops a search
  // for other types but can itself be searched for.
  r = CheckedBytes(bytes);
  EXPECT_GT(r->FindBlock(EndBlock), 0);
  EXPECT_EQ(r->current_block_type, EndBlock);

  r = CheckedBytes(bytes);
  EXPECT_GT(r->FindServiceBlock("STM"), 0);
  EXPECT_STREQ(r->service_header.name, "STM");
  // The service header has its own storage, so the header of the file before it survives. That
  // shows which file the STM block belongs to.
  EXPECT_STREQ(r->file_header.name, "b");
  r = CheckedBytes(bytes);
  EXPECT_EQ(r->FindServiceBlock("CMT"), 0);
  EXPECT_EQ(r->FindServiceBlock("ST"), 0);
  EXPECT_TRUE(rec->errors.empty());
}

// A search that gave up after a small fixed number of blocks would not get past these 300.
TEST_F(ArchiveOpenTest, FindBlockOverManyBlocks) {
  ArchiveWriter w;
  w.Main();
  for (int i = 0; i < 300; i++) w.Block(0x77, 0, ToBytes("pad"));
  w.File(EntryRecipe::Stored("last", ""));
  w.End();
  auto r = CheckedBytes(w.Bytes());
  EXPECT_GT(r->FindBlock(FileBlock), 0);
  EXPECT_STREQ(r->file_header.name, "last");
}

using ArchiveOpenDeathTest = ArchiveOpenTest;

// EXPECT_EXIT runs the statement in a child process, so the hooks are installed inside it and
// write to stderr, where the message is matched. If CheckArchiveOrFail returned, exit(0) would
// fail the test.
TEST_F(ArchiveOpenDeathTest, CheckArchiveOrFailEndsWithTwo) {
  path = dir / "junk.bin";
  WriteArchive(path, ByteVector(64, 'j'));
  EXPECT_EXIT(
      {
        StderrHooks hooks;
        SetHooks(&hooks);
        ArchiveReader r;
        r.Open(path.c_str(), nullptr);
        r.CheckArchiveOrFail(true);
        std::exit(0);
      },
      testing::ExitedWithCode(2), "error: The archive is either in unknown format or damaged");
}

// Encrypted headers.

const char kPassword[] = "secret";

// The password is set before Main, yet the main header stays readable, as it tells the reader that
// the headers after it are encrypted. A version only has a place in the header when extra contains
// MainCryptVersion.
ByteVector EncryptedArchive(uint16_t extra = 0, uint8_t version = 0, const char* password = kPassword) {
  ArchiveWriter w;
  w.HeaderPassword(password);
  w.Main(MainEncryptedHeaders | extra, version);
  w.File(EntryRecipe::Stored("one.txt", "first file"));
  w.Service(EntryRecipe::Service("ACL", ToBytes("descriptor")));
  w.File(EntryRecipe::Stored("two.txt", "second"));
  w.End();
  return w.Bytes();
}

// Stops when ReadBlockHeader returns 0, which happens at the end of the file and also on failure.
// The "end" entry tells the two apart: a list without it was cut short. Service blocks get a "+",
// and blocks of other types leave no entry.
std::vector<std::string> Walk(ArchiveReader& r) {
  std::vector<std::string> names;
  while (r.ReadBlockHeader() > 0) {
    if (r.current_block_type == FileBlock) names.push_back(r.file_header.name);
    if (r.current_block_type == ServiceBlock) names.push_back(std::string("+") + r.service_header.name);
    if (r.current_block_type == EndBlock) names.push_back("end");
    r.SeekToNextBlock();
  }
  return names;
}

TEST_F(ArchiveOpenTest, EncryptedHeadersWithTheRightPassword) {
  const std::vector<std::string> expected = {"one.txt", "+ACL", "two.txt", "end"};
  auto r = CheckedBytes(EncryptedArchive(), kPassword);
  EXPECT_TRUE(r->headers_encrypted);
  EXPECT_EQ(Walk(*r), expected);
  EXPECT_TRUE(rec->errors.empty());

  // Asked for once, through the prompt, when the reader holds none.
  rec->passwords.push_back(kPassword);
  r = CheckedBytes(EncryptedArchive());
  EXPECT_EQ(Walk(*r), expected);
  // Four headers are decrypted but the prompt appears once, since the reader keeps the password it
  // was given.
  EXPECT_EQ(std::count_if(rec->calls.begin(), rec->calls.end(),
                          [](const std::string& c) { return c.rfind("ask-password: 2 ", 0) == 0; }),
            1);
  EXPECT_STREQ(r->password.data(), kPassword);
  EXPECT_TRUE(rec->errors.empty());
  EXPECT_EQ(GetExitCode(), Success);
}

TEST_F(ArchiveOpenTest, EncryptedHeadersWithTheNewerKeyForm) {
  // Long enough for the two key forms to differ.
  const std::string password(40, 'k');
  // With a short password both forms would give the same key, and a reader that ignored version 36
  // would still pass.
  auto r = CheckedBytes(EncryptedArchive(MainCryptVersion, 36, password.c_str()), password.c_str());
  EXPECT_EQ(Walk(*r), (std::vector<std::string>{"one.txt", "+ACL", "two.txt", "end"}));
  EXPECT_TRUE(rec->errors.empty());
}

TEST_F(ArchiveOpenTest, EncryptedHeadersWithAWrongPassword) {
  auto r = OpenBytes(EncryptedArchive(), "wrong");
  // True although the password is wrong: the main header is not encrypted and is valid. The
  // failure comes from the first encrypted header, read during the same call, and closes the
  // reader. The result alone is therefore not enough; IsOpen and broken_file_header show what
  // happened.
  EXPECT_TRUE(r->CheckArchive(false));
  EXPECT_FALSE(r->IsOpen());
  EXPECT_TRUE(r->broken_file_header);
  EXPECT_EQ(rec->errors,
            std::vector<std::string>{"CRC failed in the encrypted file " + path + " (wrong password ?)"});
  EXPECT_EQ(GetExitCode(), BadChecksum);
}

// An encrypted header is stored as 8 bytes of salt and the header padded to whole 16-byte cipher
// blocks: 26 becomes 32, and with the salt 40. Both blocks have 26-byte headers, the first as 7 +
// 19, the second as 7 + 4 for the data size + 15.
TEST_F(ArchiveOpenTest, EncryptedHeaderOf26BytesTakesFortyBytes) {
  ArchiveWriter w;
  w.HeaderPassword(kPassword);
  w.Main(MainEncryptedHeaders);
  w.Block(0x77, 0, ByteVector(19, 'b'));
  w.Block(0x77, LongBlock, ByteVector(15, 'c'), ByteVector(10, 'd'));
  w.End();
  ASSERT_EQ(w.BlockStarts().size(), 4u);
  EXPECT_EQ(w.BlockStarts()[2] - w.BlockStarts()[1], 40u);
  auto r = CheckedBytes(w.Bytes(), kPassword);
  // The return value is the header's own size, without salt and padding; only the positions show
  // the 40 bytes.
  EXPECT_EQ(r->ReadBlockHeader(), 26);
  EXPECT_EQ(r->current_block_position, 20);
  EXPECT_EQ(r->next_block_position, 60);
  r->SeekToNextBlock();
  EXPECT_EQ(r->ReadBlockHeader(), 26);
  // The 10 data bytes follow the padded header and are not padded themselves, so the end block
  // starts at 110.
  EXPECT_EQ(r->next_block_position, 60 + 40 + 10);
  r->SeekToNextBlock();
  EXPECT_GT(r->ReadBlockHeader(), 0);
  EXPECT_EQ(r->current_block_type, EndBlock);
  EXPECT_TRUE(rec->errors.empty());
}

TEST_F(ArchiveOpenTest, EncryptedHeadersEachWithTheirOwnSalt) {
  ArchiveWriter w;
  w.HeaderPassword(kPassword);
  w.VaryHeaderSalts(true);
  w.Main(MainEncryptedHeaders);
  w.File(EntryRecipe::Stored("one.txt", "1"));
  w.End();
  ByteVector bytes = w.Bytes();
  // Each encrypted header begins with its salt. This makes sure that the two really differ; with
  // equal salts a reader that kept the first key would pass as well.
  EXPECT_NE(ByteVector(bytes.begin() + 20, bytes.begin() + 28),
            ByteVector(bytes.begin() + w.BlockStarts()[2], bytes.begin() + w.BlockStarts()[2] + 8));
  auto r = CheckedBytes(bytes, kPassword);
  EXPECT_EQ(Walk(*r), (std::vector<std::string>{"one.txt", "end"}));
}

TEST_F(ArchiveOpenTest, EncryptedHeaderCrcAndTruncation) {
  // A header whose own CRC is wrong fails like a wrong password; a cut salt is an unexpected
  // end of the archive.
  ArchiveWriter w;
  w.HeaderPassword(kPassword);
  w.Main(MainEncryptedHeaders);
  w.File(EntryRecipe::Stored("ok.txt", "1"));
  Damage bad;
  bad.bad_crc = true;
  w.End(0, 0, 0, bad);
  auto r = CheckedBytes(w.Bytes(), kPassword);
  ASSERT_GT(r->ReadBlockHeader(), 0);
  r->SeekToNextBlock();
  // The file header was decrypted before, so the password is right and only the damaged CRC can be
  // the cause. The reader still closes, as it does for a wrong password.
  EXPECT_EQ(r->ReadBlockHeader(), 0);
  EXPECT_FALSE(r->IsOpen());
  EXPECT_EQ(GetExitCode(), BadChecksum);
  ASSERT_EQ(rec->errors.size(), 1u);

  ResetReporter();
  rec->errors.clear();
  ByteVector cut = w.Bytes();
  // Keeps 5 of the 8 salt bytes of the end block, so reading fails before anything is decrypted.
  // In this case the reader stays open and the exit code is only Warning.
  cut.resize(w.BlockStarts()[2] + 5);
  r = CheckedBytes(cut, kPassword);
  ASSERT_GT(r->ReadBlockHeader(), 0);
  r->SeekToNextBlock();
  EXPECT_EQ(r->ReadBlockHeader(), 0);
  EXPECT_TRUE(r->IsOpen());
  EXPECT_EQ(rec->errors, std::vector<std::string>{"Unexpected end of archive"});
  EXPECT_EQ(GetExitCode(), Warning);
}

TEST_F(ArchiveOpenTest, ZeroPaddedEncryptedEndBlockIsAccepted) {
  // Find a ciphertext block ending in seven zero bytes whose decryption is an end header with
  // EndZeroPadded; its CRC cannot match, yet it is accepted.
  const uint8_t salt[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  uint8_t key[16], iv[16];
  LookupOrDeriveKey(kPassword, salt, false, key, iv);
  uint8_t cipher[16] = {};
  bool found = false;
  // Tries counter values in the first four bytes until the decrypted block looks like an end
  // header. About one in 256 has the right type byte, so a million tries are ample.
  for (uint32_t n = 0; n < 1000000 && !found; n++) {
    std::memset(cipher, 0, 16);
    std::memcpy(cipher, &n, 4);
    cipher[4] = 0x5C;
    uint8_t plain[16];
    std::memcpy(plain, cipher, 16);
    CryptContext context;
    InitCipher(context, key, iv);
    DecryptCbc(context, plain, 16);
    // The header size is stored low byte first: 0x14, 0x00 means 20. Anything below 7 could not
    // hold the fixed part of a header.
    uint16_t size = plain[5] | (plain[6] << 8);
    found = plain[2] == EndBlock && (plain[3] & EndZeroPadded) && size >= 7;
  }
  ASSERT_TRUE(found);
  ArchiveWriter w;
  w.HeaderPassword(kPassword);
  w.HeaderSalt(salt);
  w.Main(MainEncryptedHeaders);
  w.File(EntryRecipe::Stored("a", "b"));
  // Written raw because the block is already encrypted. It has to follow the same salt that its
  // key was derived from, or it would decrypt to something else.
  w.Raw(ByteVector(salt, salt + 8));
  w.Raw(ByteVector(cipher, cipher + 16));
  auto r = CheckedBytes(w.Bytes(), kPassword);
  ASSERT_GT(r->ReadBlockHeader(), 0);
  r->SeekToNextBlock();
  EXPECT_GT(r->ReadBlockHeader(), 0);
  EXPECT_EQ(r->current_block_type, EndBlock);
  // Proves that the padding rule let the header through and not a CRC that happened to match.
  EXPECT_NE(r->computed_header_crc, r->end_header.header_crc);
  EXPECT_TRUE(rec->errors.empty());
  EXPECT_TRUE(r->IsOpen());
}

using EncryptedHeaderDeathTest = ArchiveOpenTest;

// CheckArchive already needs the password for the first header behind the main one, so the
// cancelled prompt ends the process inside that call. Returning from it would print "survived" and
// exit with 0, and either one fails the test.
TEST_F(EncryptedHeaderDeathTest, CancelledPasswordPromptEndsWith255) {
  path = dir / "enc.zef";
  WriteArchive(path, EncryptedArchive());
  EXPECT_EXIT(
      {
        StderrHooks hooks;  // answers every password prompt with a cancel
        SetHooks(&hooks);
        ArchiveReader r;
        r.Open(path.c_str(), nullptr);
        r.CheckArchive(false);
        std::fprintf(stderr, "survived\n");
        std::exit(0);
      },
      testing::ExitedWithCode(255), testing::Not(testing::HasSubstr("survived")));
}

}  // namespace
