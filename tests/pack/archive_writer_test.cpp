/*
 * Builds small archives in memory with ArchiveWriter and checks the resulting bytes. Some tests
 * read header fields at fixed offsets from a block start taken from BlockStarts(), where index 1
 * is the block after the main header. Others hand the bytes to the reader's own routines for wide
 * names, UTF-8, key setup and decryption, so that the writer and the reader are tested against
 * each other. The offset helpers do no bounds checks, so a block must be written in full before
 * its fields are read.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "archive/wide_name.h"
#include "crypt/crypt_context.h"
#include "pack/archive_writer.h"
#include "platform/text.h"

namespace {

uint32_t Get16(const ByteVector& b, size_t at) { return b[at] | (b[at + 1] << 8); }
uint32_t Get32(const ByteVector& b, size_t at) { return Get16(b, at) | (Get16(b, at + 2) << 16); }

// The opcodes an encoded name uses, in order.
std::set<int> Opcodes(const ByteVector& e) {
  // Byte 0 is not a flag byte, so the walk starts at 1.
  std::set<int> used;
  size_t i = 1;
  while (i < e.size()) {
    uint8_t flags = e[i++];
    for (int k = 0; k < 4 && i < e.size(); k++) {
      // Four two-bit opcodes share one flag byte, highest bits first: 0xC0 holds opcode 3 and then
      // three times opcode 0. The size test in the loop keeps unused trailing slots from being
      // counted as opcode 0.
      int op = (flags >> (6 - 2 * k)) & 3;
      used.insert(op);
      // Opcodes 0 and 1 take one byte and opcode 2 takes two. Opcode 3 takes a length byte, plus a
      // correction byte when the top bit of the length is set.
      i += op == 2 ? 2 : op == 3 ? ((e[i] & 0x80) ? 2 : 1) : 1;
    }
  }
  return used;
}

TEST(ArchiveWriterTest, CompactWideNamesDecodeBackAndUseEveryOpcode) {
  struct Case {
    const char* what;
    std::string narrow;
    std::u16string wide;
    std::set<int> opcodes;
  };
  Case cases[] = {
      {"copy of the narrow name", "readme.txt", u"readme.txt", {3}},
      {"Latin-1 letter", "caf?", u"caf\u00e9", {0, 3}},
      {"one high byte", "????", u"\u0430\u0431\u0432\u0433", {1}},
      {"corrected run", "abcd", u"\u0441\u0442\u0443\u0444", {3}},
      {"two high bytes", "x??y", u"x\u4e2d\u0416y", {0, 1, 2}},
      {"long run", std::string(300, 'a'), std::u16string(300, u'a'), {3}},
      {"name longer than its narrow form", "ab", u"abcdef", {0, 3}},
  };
  std::set<int> all;
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ByteVector e = ArchiveWriter::EncodeWideName(c.narrow, c.wide);
    // The zero fill terminates the narrow name after the memcpy, which copies no terminator.
    char narrow[1024] = {};
    std::memcpy(narrow, c.narrow.data(), c.narrow.size());
    char16_t wide[1024];
    DecodeWideName(narrow, e.data(), e.size(), wide, 1024);
    EXPECT_EQ(std::u16string(wide), c.wide);
    EXPECT_EQ(Opcodes(e), c.opcodes);
    all.insert(c.opcodes.begin(), c.opcodes.end());
  }
  // Guards the table itself: removing a case must not leave an opcode untested.
  EXPECT_EQ(all, (std::set<int>{0, 1, 2, 3}));
}

TEST(ArchiveWriterTest, Utf8MatchesTheReadersDecoder) {
  for (const std::u16string& s : {std::u16string(u"plain"), std::u16string(u"\u00e9\u20ac\u4e2d"),
                                  std::u16string(u"\U0001F600x\U0010FFFF")}) {
    std::string utf8 = ArchiveWriter::ToUtf8(s);
    char16_t wide[64];
    Utf8ToWide(utf8.c_str(), wide, 64);
    EXPECT_EQ(std::u16string(wide), s);
  }
}

TEST(ArchiveWriterTest, FileHeaderLayout) {
  EntryRecipe s = EntryRecipe::Stored("n.txt", "abc");
  // The large form puts two more 32-bit size fields at offsets 32 and 36, so the five-byte name
  // starts at 40 and the extended times at 45.
  s.large = true;
  s.times[0] = {true, 0, 1, 0xAB0000, true};
  s.times[1] = {true, 0x11223344, 2, 0x123456, false};
  ArchiveWriter w;
  w.Main();
  w.File(s);
  ByteVector b = w.Bytes();
  size_t h = w.BlockStarts()[1];
  EXPECT_EQ(b[h + 2], FileBlock);
  uint32_t flags = Get16(b, h + 3);
  EXPECT_EQ(flags, static_cast<uint32_t>(LongBlock | FileLarge | FileExtTime));
  size_t size = Get16(b, h + 5);
  EXPECT_EQ(Get32(b, h + 7), 3u);
  EXPECT_EQ(Get32(b, h + 11), 3u);
  EXPECT_EQ(Get32(b, h + 16), WriterCrc32(ToBytes("abc")));
  EXPECT_EQ(b[h + 25], kMethodStored);
  EXPECT_EQ(Get16(b, h + 26), 5u);
  EXPECT_EQ(Get32(b, h + 32), 0u);
  EXPECT_EQ(Get32(b, h + 36), 0u);
  // Extended times: mode 0xD0 | 0xA0 << 8 pattern, then the one top byte of the first
  // fraction, the DOS time and the two top bytes of the second.
  ByteVector times(b.begin() + h + 45, b.begin() + h + size);
  // The second byte holds one nibble for each of the two times set: 8 + 4 + 1 = 0xD for the first,
  // 8 + 2 = 0xA for the second. Of the fraction 0x123456 only 0x1234 is kept, low byte first.
  EXPECT_EQ(times, (ByteVector{0x00, 0xDA, 0xAB, 0x44, 0x33, 0x22, 0x11, 0x34, 0x12}));
  EXPECT_EQ(ByteVector(b.begin() + h + size, b.end()), ToBytes("abc"));
  // The header checksum is the low half of a CRC-32 that starts behind the checksum field itself.
  EXPECT_EQ(Get16(b, h), WriterCrc32(b.data() + h + 2, size - 2) & 0xFFFF);
}

TEST(ArchiveWriterTest, DamageIsWrittenAsAsked) {
  EntryRecipe s = EntryRecipe::Stored("n", "x");
  s.damage.name_size = 900;
  s.damage.header_size = 8;
  s.damage.packed_size = 0x1234;
  s.damage.bad_crc = true;
  ArchiveWriter w;
  w.Prefix(ToBytes("MZ stub"));
  w.Main();
  w.File(s);
  ByteVector b = w.Bytes();
  EXPECT_EQ(w.ArchiveOffset(), 7u);
  size_t h = w.BlockStarts()[1];
  // Seven prefix bytes, the seven-byte archive marker and the 13-byte main header come first;
  // block starts therefore count from the start of the output, prefix included.
  EXPECT_EQ(h, 7u + 7u + 13u);
  EXPECT_EQ(Get16(b, h + 5), 8u);
  EXPECT_EQ(Get16(b, h + 26), 900u);
  EXPECT_EQ(Get32(b, h + 7), 0x1234u);
  // The checksum range follows the declared size: 8 less the two checksum bytes leaves 6.
  EXPECT_NE(Get16(b, h), WriterCrc32(b.data() + h + 2, 6) & 0xFFFF);
}

TEST(ArchiveWriterTest, EncryptedDataAndHeadersDecryptWithTheReadersKey) {
  struct Case {
    uint8_t version;
    bool newKeyForm;
  };
  const std::string password(40, 'p');  // long enough for the two key forms to differ
  for (Case c : {Case{29, false}, Case{36, true}}) {
    SCOPED_TRACE(c.version);
    EntryRecipe s = EntryRecipe::Stored("e", "data that is encrypted");
    s.password = password;
    s.version = c.version;
    ArchiveWriter w;
    w.Main();
    w.File(s);
    ByteVector b = w.Bytes();
    size_t h = w.BlockStarts()[1];
    size_t size = Get16(b, h + 5);
    EXPECT_EQ(Get16(b, h + 3), static_cast<uint32_t>(LongBlock | FileEncrypted | FileSalt));
    // The 22 data bytes are padded with zeros to two 16-byte cipher blocks.
    EXPECT_EQ(Get32(b, h + 7), 32u);
    ByteVector data(b.begin() + h + size, b.end());
    ASSERT_EQ(data.size(), 32u);
    CryptContext context;
    SetPasswordKey(context, password.c_str(), s.salt, c.newKeyForm, false);
    DecryptCbc(context, data.data(), 32);
    ByteVector expected = ToBytes("data that is encrypted");
    expected.resize(32, 0);
    EXPECT_EQ(data, expected);
  }

  ArchiveWriter w;
  w.HeaderPassword(password);
  w.Main(MainEncryptedHeaders | MainCryptVersion, 36);
  w.End(EndHasValue16, 0, 0x4321);
  ByteVector b = w.Bytes();
  size_t at = w.BlockStarts()[1];
  // 7 marker bytes, 13 main header bytes and one more for the crypt version. The main header stays
  // readable; encryption starts with the block after it.
  EXPECT_EQ(at, 21u);
  // An 8-byte salt, then the 9-byte end block padded to one cipher block.
  ASSERT_EQ(b.size(), at + 8 + 16);
  CryptContext context;
  SetPasswordKey(context, password.c_str(), b.data() + at, true, false);
  ByteVector plain(b.begin() + at + 8, b.end());
  DecryptCbc(context, plain.data(), 16);
  EXPECT_EQ(plain[2], EndBlock);
  EXPECT_EQ(Get16(plain, 5), 9u);
  EXPECT_EQ(Get16(plain, 7), 0x4321u);
  EXPECT_EQ(Get16(plain, 0), WriterCrc32(plain.data() + 2, 7) & 0xFFFF);
}

}  // namespace
