// Archives assembled byte by byte at the documented offsets, with their header CRCs computed
// by a plain bitwise CRC-32, so that a layout misreading shared by our writer and our reader
// still shows.
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "archive/comment.h"
#include "tests/archive/archive_test_support.h"

namespace {

// Works bit by bit on the reflected polynomial, without a table. 0u - (crc & 1) is all ones when
// the low bit is set and zero otherwise, so the polynomial is applied only in the first case. The
// register starts as all ones and is inverted at the end.
uint32_t BitwiseCrc32(const uint8_t* data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; i++) {
    crc ^= data[i];
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// One header: the prefix is written by Finish, the fields are appended in order.
struct RawHeader {
  // Seven bytes held free for CRC (2), type (1), flags (2) and header size (2), so the first
  // appended field lands at offset 7.
  ByteVector bytes = ByteVector(7, 0);

  RawHeader& U8(uint32_t v) {
    bytes.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  // Low byte first: U8 keeps only the low 8 bits, so U16(0x1234) appends 0x34 and then 0x12. U32
  // passes on its low half first in the same way.
  RawHeader& U16(uint32_t v) { return U8(v).U8(v >> 8); }
  RawHeader& U32(uint32_t v) { return U16(v).U16(v >> 16); }
  RawHeader& Text(const std::string& s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  RawHeader& Bytes(std::initializer_list<uint8_t> list) {
    bytes.insert(bytes.end(), list.begin(), list.end());
    return *this;
  }
  // crcBytes: how many bytes from offset 0 the CRC covers (0: the whole header).
  ByteVector Finish(uint8_t type, uint16_t flags, size_t crcBytes = 0, size_t headerSize = 0) {
    if (headerSize == 0) headerSize = bytes.size();
    bytes[2] = type;
    bytes[3] = static_cast<uint8_t>(flags);
    bytes[4] = static_cast<uint8_t>(flags >> 8);
    bytes[5] = static_cast<uint8_t>(headerSize);
    bytes[6] = static_cast<uint8_t>(headerSize >> 8);
    if (crcBytes == 0) crcBytes = bytes.size();
    // The CRC begins at offset 2 because the first two bytes hold the result, so type, flags and
    // size must be in place by now. Only the low 16 bits of the CRC-32 are stored.
    uint32_t crc = BitwiseCrc32(bytes.data() + 2, crcBytes - 2);
    bytes[0] = static_cast<uint8_t>(crc);
    bytes[1] = static_cast<uint8_t>(crc >> 8);
    return bytes;
  }
};

ByteVector Signature() { return {'Z', 'e', 'f', '!', 0x1A, 0x07, 0x00}; }

ByteVector Join(std::initializer_list<ByteVector> parts) {
  ByteVector all;
  for (const ByteVector& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// 7 prefix bytes plus 2 and 4 make 13, and the signature is 7 long, so the block after this header
// starts at offset 20, a number the tests below rely on.
ByteVector PlainMain(uint16_t flags) { return RawHeader().U16(0x1234).U32(0x89ABCDEF).Finish(MainBlock, flags); }

ByteVector EndWithValues() {
  return RawHeader().U32(0x01020304).U16(0x0506).Finish(EndBlock, EndHasValue32 | EndHasValue16);
}

// 2024-03-15 10:20:30 in DOS form.
constexpr uint32_t kDosTime = (44u << 25) | (3u << 21) | (15u << 16) | (10u << 11) | (20u << 5) | 15u;

void ExpectTime(const TimeRecord& t, int year, int month, int day, int hour, int minute, int second,
                uint32_t remainder) {
  EXPECT_EQ(t.year, year);
  EXPECT_EQ(t.month, month);
  EXPECT_EQ(t.day, day);
  EXPECT_EQ(t.hour, hour);
  EXPECT_EQ(t.minute, minute);
  EXPECT_EQ(t.second, second);
  EXPECT_EQ(t.remainder, remainder);
}

using HandBuiltLayoutTest = ArchiveTest;

TEST_F(HandBuiltLayoutTest, EveryFieldOfMainFileAndEndHeaders) {
  // Three of these flags add fields: FileLarge the two high size words, FileSalt the 8 salt bytes,
  // FileExtTime the times at the end. Their flag word 0xBD08 has a nibble for each time, highest
  // first: bit 3 means set, bit 2 adds one second, the low two bits count fraction bytes. So 0xB
  // is set with 3 bytes, 0xD is set with +1 s and 1 byte, 0 is unset, 8 is set without a fraction.
  const uint16_t fileFlags = LongBlock | FileLarge | FileSalt | FileExtTime | FileSolid;
  ByteVector file = RawHeader()
                        .U32(5)            // packed_size
                        .U32(0x11223344)   // unpacked_size
                        .U8(2)             // host_system
                        .U32(0xDEADBEEF)   // data_crc
                        .U32(kDosTime)     // dos_time
                        .U8(29)            // version_needed
                        .U8(0x33)          // method
                        .U16(5)            // name_size
                        .U32(0x20)         // attributes
                        .U32(0)            // packed_size_high
                        .U32(2)            // unpacked_size_high
                        .Text("a/b.c")
                        .Bytes({1, 2, 3, 4, 5, 6, 7, 8})  // salt
                        // Modification: set, 3 fraction bytes; creation: set, +1 s, 1 byte;
                        // access: unset; archiving: set, no fraction.
                        .U16(0xBD08)
                        .Bytes({0xCE, 0xFB, 0x14})
                        .U32(kDosTime)
                        .U8(0x7F)
                        .U32(0x00210000)
                        .Finish(FileBlock, fileFlags);
  // 32 fixed bytes, 8 for the high size words, 5 of name, 8 of salt and 14 of times (2 + 3 + 4 + 1
  // + 4) give 67.
  ASSERT_EQ(file.size(), 67u);
  ByteVector bytes = Join({Signature(), PlainMain(MainSolid | MainVolume), file, {'d', 'a', 't', 'a', '!'},
                           EndWithValues()});

  auto r = CheckedBytes(bytes);
  EXPECT_EQ(r->archive_offset, 0u);
  EXPECT_EQ(r->main_header.reserved_1, 0x1234);
  EXPECT_EQ(r->main_header.reserved_2, 0x89ABCDEFu);
  EXPECT_EQ(r->main_header.crypt_version, 0);
  EXPECT_TRUE(r->is_solid);
  EXPECT_TRUE(r->is_volume);
  EXPECT_FALSE(r->has_comment);
  EXPECT_FALSE(r->headers_encrypted);
  EXPECT_EQ(r->GetPosition(), 20);

  ASSERT_EQ(r->ReadBlockHeader(), 67);
  ASSERT_EQ(r->current_block_type, FileBlock);
  const FileHeader& h = r->file_header;
  EXPECT_EQ(r->computed_header_crc, h.header_crc);
  EXPECT_EQ(h.header_size, 67);
  EXPECT_EQ(h.packed_size, 5u);
  EXPECT_EQ(h.full_packed_size, 5u);
  EXPECT_EQ(h.full_unpacked_size, 0x211223344ull);
  EXPECT_EQ(h.host_system, 2);
  EXPECT_EQ(h.data_crc, 0xDEADBEEFu);
  EXPECT_EQ(h.dos_time, kDosTime);
  EXPECT_EQ(h.version_needed, 29);
  EXPECT_EQ(h.method, 0x33);
  EXPECT_EQ(h.attributes, 0x20u);
  // The slash stored in the archive comes back as a backslash, and the wide name is empty since
  // FileUnicodeName is not set.
  EXPECT_STREQ(h.name, "a\\b.c");
  EXPECT_EQ(h.wide_name[0], 0);
  const uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(std::memcmp(h.salt, salt, 8), 0);
  // Fraction bytes come low byte first and fill the 24-bit remainder from its top: CE FB 14 gives
  // 0x14FBCE, the single byte 7F gives 0x7F0000. The creation time's extra second turns 30 into
  // 31, which DOS time with its two-second steps can't hold.
  ExpectTime(h.modification_time, 2024, 3, 15, 10, 20, 30, 0x14FBCE);
  ExpectTime(h.creation_time, 2024, 3, 15, 10, 20, 31, 0x7F0000);
  EXPECT_FALSE(h.access_time.IsSet());
  // 0x00210000 has just month 1 and day 1 set, and year 0 stands for 1980.
  ExpectTime(h.archive_time, 1980, 1, 1, 0, 0, 0, 0);
  EXPECT_EQ(r->current_block_position, 20);
  EXPECT_EQ(r->next_block_position, 20 + 67 + 5);

  // Skips the 5 data bytes, so the next header is read at 20 + 67 + 5 = 92.
  r->SeekToNextBlock();
  ASSERT_EQ(r->ReadBlockHeader(), 13);
  ASSERT_EQ(r->current_block_type, EndBlock);
  EXPECT_EQ(r->computed_header_crc, r->end_header.header_crc);
  EXPECT_EQ(r->end_header.end_value_32, 0x01020304u);
  EXPECT_EQ(r->end_header.end_value_16, 0x0506);
  EXPECT_TRUE(rec->errors.empty());
  EXPECT_EQ(GetExitCode(), Success);
}

TEST_F(HandBuiltLayoutTest, StoredCommentServiceBlockWithServiceDataAndSalt) {
  const std::string text = "Setup=run.exe\r\nSilent=1";
  const uint32_t textCrc = BitwiseCrc32(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // header_size 46 = 32 + name 3 + service data 3 + salt 8.
  ByteVector comment = RawHeader()
                           .U32(static_cast<uint32_t>(text.size()))
                           .U32(static_cast<uint32_t>(text.size()))
                           .U8(2)
                           .U32(textCrc)
                           .U32(kDosTime)
                           .U8(29)
                           .U8(0x30)
                           .U16(3)
                           .U32(0)
                           .Text("CMT")
                           .Text("xyz")
                           .Bytes({9, 9, 9, 9, 9, 9, 9, 9})
                           .Finish(ServiceBlock, LongBlock | FileSalt);
  ASSERT_EQ(comment.size(), 46u);
  ByteVector bytes = Join({Signature(), PlainMain(0), comment, ByteVector(text.begin(), text.end()),
                           EndWithValues()});
  auto r = CheckedBytes(bytes);
  EXPECT_TRUE(r->has_comment);
  EXPECT_EQ(r->GetPosition(), 20);  // the comment scan puts the position back

  ASSERT_EQ(r->ReadBlockHeader(), 46);
  ASSERT_EQ(r->current_block_type, ServiceBlock);
  const FileHeader& s = r->service_header;
  EXPECT_STREQ(s.name, "CMT");
  // Service data has no length field: it is what header_size leaves after the other parts, 46 - 32
  // - 3 - 8 = 3 bytes, standing between the name and the salt.
  ASSERT_EQ(s.service_data.Length(), 3u);
  EXPECT_EQ(std::memcmp(s.service_data.Data(), "xyz", 3), 0);
  EXPECT_EQ(s.salt[0], 9);
  EXPECT_EQ(s.salt[7], 9);
  EXPECT_EQ(r->next_block_position, 20 + 46 + static_cast<int64_t>(text.size()));
  // The reader is dropped first, since ReadArchiveComment gets only the path and works without it.
  r.reset();

  char* out = nullptr;
  int length = -1;
  ASSERT_TRUE(ReadArchiveComment(path.c_str(), &out, &length));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(length, static_cast<int>(text.size()));
  EXPECT_STREQ(out, text.c_str());
  // The text buffer belongs to the caller, who must release it with Free.
  Free(out);
  EXPECT_TRUE(rec->errors.empty());
}

TEST_F(HandBuiltLayoutTest, ShortReadHeadersAndTheirCrcs) {
  // Main header with an embedded old comment: 13 bytes read, CRC over offsets 2 to 12, even
  // though header_size claims more.
  ByteVector main = RawHeader().U16(0).U32(0).Finish(MainBlock, MainOldComment, 13, 13);
  // Old comment block: 13 bytes read, header_size covers its text.
  const std::string oldText = "old comment text";
  ByteVector old = RawHeader().U16(static_cast<uint32_t>(oldText.size())).U8(0).U8(0).U16(0).Text(oldText)
                       .Finish(OldCommentBlock, 0, 13);
  // A file header with an old-form comment inside: the CRC covers the decoded fields only.
  ByteVector file = RawHeader()
                        .U32(0).U32(0).U8(0).U32(0).U32(kDosTime).U8(29).U8(0x30).U16(3).U32(0x20)
                        .Text("x.y")
                        .Text("junk!!")
                        .Finish(FileBlock, LongBlock | FileOldComment, 35);
  // Unknown types: with LongBlock a u32 data size follows, without it nothing.
  ByteVector unknownLong = RawHeader().U32(9).Finish(0x77, LongBlock);
  ByteVector unknownShort = RawHeader().Finish(StopBlockOld, 0);
  ByteVector bytes = Join({Signature(), main, old, file, unknownLong, ByteVector(9, 0xEE), unknownShort,
                           EndWithValues()});

  auto r = CheckedBytes(bytes);
  EXPECT_TRUE(r->has_comment);
  EXPECT_EQ(r->GetPosition(), 20);

  // 13 is the number of bytes read, not the header size of 13 + 16 = 29. The next block is still
  // found from header_size, at 20 + 29 = 49.
  ASSERT_EQ(r->ReadBlockHeader(), 13);
  EXPECT_EQ(r->current_block_type, OldCommentBlock);
  EXPECT_EQ(r->computed_header_crc, static_cast<uint16_t>(old[0] | old[1] << 8));
  int64_t at = 20 + static_cast<int64_t>(old.size());
  EXPECT_EQ(r->next_block_position, at);

  r->SeekToNextBlock();
  ASSERT_EQ(r->ReadBlockHeader(), static_cast<int>(file.size()));
  EXPECT_EQ(r->current_block_type, FileBlock);
  EXPECT_STREQ(r->file_header.name, "x.y");
  EXPECT_FALSE(r->broken_file_header);
  // computed_header_crc covers the whole header; only the reader's own check leaves the
  // comment out.
  EXPECT_NE(r->computed_header_crc, r->file_header.header_crc);
  at += static_cast<int64_t>(file.size());

  r->SeekToNextBlock();
  ASSERT_EQ(r->ReadBlockHeader(), 11);
  EXPECT_EQ(r->current_block_type, 0x77);
  // The 4-byte data size after the prefix makes this header 11 bytes long, and its value 9 is
  // added to reach the next block. That is how a block of unknown type can be stepped over.
  EXPECT_EQ(r->next_block_position, at + 11 + 9);
  at += 11 + 9;

  r->SeekToNextBlock();
  ASSERT_EQ(r->ReadBlockHeader(), 7);
  EXPECT_EQ(r->current_block_type, StopBlockOld);
  // Without LongBlock there is no data size, so the next block starts right after the 7 prefix
  // bytes.
  EXPECT_EQ(r->next_block_position, at + 7);

  r->SeekToNextBlock();
  ASSERT_GT(r->ReadBlockHeader(), 0);
  EXPECT_EQ(r->current_block_type, EndBlock);
  EXPECT_TRUE(rec->errors.empty());
  EXPECT_EQ(GetExitCode(), Success);

  // The old form is recognised but yields no text.
  ByteBlock block;
  EXPECT_FALSE(r->ReadComment(block, nullptr));
  block.Reset();
}

TEST_F(HandBuiltLayoutTest, CompactWideNameFieldAndCrcMismatchOfAServiceHeader) {
  // Name field: "abc", NUL, high byte 1, flag byte 0xC0 (opcode 3), length 1 -> three units
  // copied from the narrow name.
  const std::string field("abc\0\x01\xC0\x01", 7);
  // The name field holds a NUL, so its string is built with an explicit length of 7, and name_size
  // counts the encoded wide part as well. In the flag byte 0xC0 = 11000000 the top two bits give
  // opcode 3, and length 1 stands for 1 + 2 = 3 units.
  ByteVector file = RawHeader()
                        .U32(0).U32(0).U8(2).U32(0).U32(kDosTime).U8(29).U8(0x30)
                        .U16(static_cast<uint32_t>(field.size())).U32(0x20)
                        .Text(field)
                        .Finish(FileBlock, LongBlock | FileUnicodeName);
  ByteVector service = RawHeader()
                           .U32(0).U32(0).U8(2).U32(0).U32(kDosTime).U8(29).U8(0x30).U16(3).U32(0)
                           .Text("CMT")
                           .Finish(ServiceBlock, LongBlock);
  // This must come before Join copies the header into the archive. XOR with 0xFF flips every bit
  // of the low CRC byte, so the mismatch is certain while the header fields stay intact.
  service[0] ^= 0xFF;  // stored CRC no longer matches
  ByteVector bytes = Join({Signature(), PlainMain(0), file, service, EndWithValues()});
  auto r = CheckedBytes(bytes);
  ASSERT_GT(r->ReadBlockHeader(), 0);
  EXPECT_STREQ(r->file_header.name, "abc");
  EXPECT_EQ(std::u16string(r->file_header.wide_name), u"abc");
  EXPECT_TRUE(r->file_header.block_flags & FileUnicodeName);
  EXPECT_EQ(r->computed_header_crc, r->file_header.header_crc);
  r->SeekToNextBlock();

  // A service header with a bad CRC is still returned with its type; the damage shows in the
  // changed name, the broken flag, the exit code and the one recorded error.
  ASSERT_GT(r->ReadBlockHeader(), 0);
  EXPECT_EQ(r->current_block_type, ServiceBlock);
  EXPECT_STREQ(r->service_header.name, "CMT- ???");
  EXPECT_TRUE(r->broken_file_header);
  EXPECT_EQ(GetExitCode(), Warning);
  ASSERT_EQ(rec->errors.size(), 1u);
  EXPECT_NE(rec->errors[0].find("The file \"CMT- ???\" header is corrupt"), std::string::npos) << rec->errors[0];
}

}  // namespace
