/*
 * Checks the stream that stands between packed input and unpacked output. ReadPacked takes bytes
 * from memory or an open archive, no more than packedBytesLeft, and decrypts them if a cipher was
 * set. WritePlain sends bytes to memory or a file, or in test mode just counts and checks them.
 * CopyStored moves stored data from one side to the other, and LzDecoder drives the same stream
 * for compressed data. Source, target and cipher are set before the first transfer; then bytes,
 * counters and running CRCs are compared.
 */
#include "archive/packed_data_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/archive_reader.h"
#include "archive/headers.h"
#include "crypt/crc32.h"
#include "pack/aes_encrypt.h"
#include "platform/disk_file.h"
#include "tests/support/recording_hooks.h"
#include "tests/unpack/lz_test_support.h"

namespace {

// Inverts the result as CRC-32 requires. The stream keeps its running value uninverted, which is
// why the tests compare ~s.unpackedCrc with this.
uint32_t Crc(const std::vector<uint8_t>& v) {
  return ~UpdateCrc32(0xFFFFFFFF, v.data(), uint32_t(v.size()));
}

// A linear congruential generator, so the same seed gives the same bytes in each run. It takes
// bits 16 to 23 because the lowest bits of such a generator repeat after a few steps.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed = 3) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) {
    seed = seed * 1103515245 + 12345;
    v[i] = uint8_t(seed >> 16);
  }
  return v;
}

// Scratch directory named after the running test, so it must be created inside one; elsewhere
// current_test_info returns null. The constructor first removes what an aborted run left behind,
// and the destructor uses the error_code form so that a failed removal doesn't throw.
class TempDir {
 public:
  TempDir() {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            (std::string("zef-lzdec-") + info->test_suite_name() + "-" + info->name());
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const char* name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(PackedDataStream, ResetGivesTheInitialValues) {
  PackedDataStream s;
  // Fields are first moved away from their initial values, so one that ResetStream leaves alone
  // shows up below.
  s.testMode = true;
  s.progressEnabled = false;
  s.unpackedCrc = 5;
  s.packedCrc = 6;
  s.packedBytesLeft = 9;
  s.decryptionVersion = 29;
  uint8_t block[4];
  s.SetMemoryTarget(block, 4);
  s.ResetStream();
  EXPECT_FALSE(s.testMode);
  EXPECT_TRUE(s.progressEnabled);
  EXPECT_FALSE(s.memoryTarget);
  EXPECT_EQ(s.memoryTargetPosition, nullptr);
  EXPECT_EQ(s.unpackedCrc, 0xFFFFFFFFu);
  EXPECT_EQ(s.packedCrc, 0xFFFFFFFFu);
  EXPECT_EQ(s.packedBytesLeft, 0);
  EXPECT_EQ(s.decryptionVersion, 0);
  EXPECT_EQ(s.sourceArchive, nullptr);
}

TEST(PackedDataStream, ReadsNeverPassThePackedSize) {
  std::vector<uint8_t> data = Pattern(1000);
  PackedDataStream s;
  s.SetMemorySource(data.data(), 1000);
  std::vector<uint8_t> buf(4096);
  EXPECT_EQ(s.ReadPacked(buf.data(), 512), 512);
  // Only 1000 - 512 = 488 bytes are left, so the read is cut short. The one after it returns 0,
  // which marks the end and is not an error.
  EXPECT_EQ(s.ReadPacked(buf.data() + 512, 4096 - 512), 488);
  EXPECT_EQ(s.ReadPacked(buf.data(), 512), 0);
  buf.resize(1000);
  EXPECT_EQ(buf, data);
  EXPECT_EQ(s.packedBytesRead, 1000u);
  EXPECT_EQ(s.packedBytesLeft, 0);
}

TEST(PackedDataStream, WithoutASourceTheReadFails) {
  PackedDataStream s;
  uint8_t buf[16];
  EXPECT_EQ(s.ReadPacked(buf, 16), -1);
  ArchiveReader closed;  // not open
  s.SetEndpoints(&closed, nullptr);
  // With bytes still to read, the -1 below comes from the closed archive and can't be mistaken for
  // an entry that has reached its end, which gives 0.
  s.packedBytesLeft = 100;
  EXPECT_EQ(s.ReadPacked(buf, 16), -1);
}

TEST(PackedDataStream, PackedCrcIsKeptForSplitEntries) {
  std::vector<uint8_t> data = Pattern(300);
  for (bool split : {false, true}) {
    PackedDataStream s;
    FileHeader header;
    header.block_flags = split ? FileSplitAfter : 0;
    s.subBlockHeader = &header;
    s.SetMemorySource(data.data(), data.size());
    std::vector<uint8_t> buf(320);
    ASSERT_EQ(s.ReadPacked(buf.data(), 160), 160);
    ASSERT_EQ(s.ReadPacked(buf.data() + 160, 160), 140);
    // Only FileSplitAfter makes the stream keep a packed CRC; otherwise it stays at all ones. The
    // field holds the uninverted value, hence ~Crc, over the 300 bytes delivered and not the 320
    // asked for.
    EXPECT_EQ(s.packedCrc, split ? ~Crc(data) : 0xFFFFFFFFu) << split;
  }
}

TEST(PackedDataStream, WritePlainToMemoryDropsBlocksBeyondTheRoom) {
  PackedDataStream s;
  std::vector<uint8_t> target(10, 0xEE);
  s.SetMemoryTarget(target.data(), 8);
  const uint8_t a[] = {1, 2, 3, 4, 5};
  // Room goes from 8 to 3, so the second block of 5 doesn't fit and the later one of 3 fills it
  // exactly. The two bytes past the stated room keep 0xEE to show that nothing was written there.
  s.WritePlain(a, 5);
  s.WritePlain(a, 5);  // 3 bytes of room: dropped whole, still counted and checked
  s.WritePlain(a, 3);
  EXPECT_EQ(target, (std::vector<uint8_t>{1, 2, 3, 4, 5, 1, 2, 3, 0xEE, 0xEE}));
  EXPECT_EQ(s.memoryTargetRoom, 0u);
  EXPECT_EQ(s.unpackedBytesWritten, 13u);
  std::vector<uint8_t> all = {1, 2, 3, 4, 5, 1, 2, 3, 4, 5, 1, 2, 3};
  EXPECT_EQ(~s.unpackedCrc, Crc(all));
}

// Large blocks go to the memory target piece by piece: every byte arrives and the checksum
// runs over all of them, for sizes around the piece size and with the checksum off.
TEST(PackedDataStream, LargeWritesToMemoryKeepBytesAndChecksum) {
  std::vector<uint8_t> data(0x8000 * 3 + 77);
  uint32_t seed = 1;
  for (uint8_t& b : data) b = uint8_t((seed = seed * 1103515245 + 12345) >> 23);
  for (uint32_t size : {0x7FFFu, 0x8000u, 0x8001u, 0x10000u, uint32_t(data.size())}) {
    for (bool skipCrc : {false, true}) {
      PackedDataStream s;
      s.skipUnpackedCrc = skipCrc;
      std::vector<uint8_t> target(size + 3, 0xEE);
      s.SetMemoryTarget(target.data(), size + 1);
      // One byte goes first so that the large write starts at an odd offset: with size 0x8001 it
      // is exactly 0x8000 bytes long. Afterwards one byte of room is left, too little for the
      // 2-byte block.
      s.WritePlain(data.data(), 1);
      s.WritePlain(data.data() + 1, size - 1);
      s.WritePlain(data.data(), 2);  // beyond the room: dropped, still counted and checked
      EXPECT_TRUE(std::equal(data.begin(), data.begin() + size, target.begin())) << size;
      EXPECT_EQ(target[size], 0xEE) << size;
      EXPECT_EQ(s.memoryTargetRoom, 1u) << size;
      EXPECT_EQ(s.unpackedBytesWritten, uint64_t(size) + 2) << size;
      std::vector<uint8_t> all(data.begin(), data.begin() + size);
      all.push_back(data[0]);
      all.push_back(data[1]);
      EXPECT_EQ(s.unpackedCrc, skipCrc ? 0xFFFFFFFFu : ~Crc(all)) << size;
    }
  }
}

TEST(PackedDataStream, SkipUnpackedCrcLeavesTheCrc) {
  PackedDataStream s;
  s.testMode = true;
  s.skipUnpackedCrc = true;
  const uint8_t a[] = {9, 9};
  s.WritePlain(a, 2);
  EXPECT_EQ(s.unpackedCrc, 0xFFFFFFFFu);
  EXPECT_EQ(s.unpackedBytesWritten, 2u);
}

// One LZ file decoded into a file, or in test mode (counted and checked, nothing written).
TEST(PackedDataStream, DecodesToAFileOrInTestMode) {
  lztest::LzAssembler a;
  a.Tables(lztest::FullPlan().all);
  a.Literals("hello, destination file; ");
  a.NewMatch(40, 25);
  a.EndFile(false);
  std::vector<uint8_t> packed = a.Finish();
  // 59 bytes: the 25 literals, then 34 that repeat them at distance 25. As 34 is more than 25, the
  // match also copies bytes that it has just written itself.
  std::string text = "hello, destination file; hello, destination file; hello, de";
  std::vector<uint8_t> want(text.begin(), text.end());
  TempDir dir;
  for (bool test : {false, true}) {
    std::string name = dir.File(test ? "tested.bin" : "written.bin");
    {
      DiskFile out;
      ASSERT_TRUE(out.Create(name.c_str()));
      PackedDataStream s;
      LzDecoder decoder(&s);
      decoder.SetWindow(nullptr);
      s.SetEndpoints(nullptr, &out);
      s.testMode = test;
      s.SetMemorySource(packed.data(), packed.size());
      decoder.SetDestinationSize(want.size());
      decoder.DecodeFile(29, false);
      EXPECT_EQ(s.unpackedBytesWritten, want.size());
      EXPECT_EQ(~s.unpackedCrc, Crc(want));
      // Closed before ReadAll opens the same file. In test mode the file was created but stays
      // empty.
      out.Close();
    }
    EXPECT_EQ(ReadAll(name), test ? std::vector<uint8_t>() : want) << test;
  }
}

TEST(PackedDataStream, DecryptsWithTheCipherOfTheVersion) {
  struct Case {
    const char* name;
    int version;
    bool salt;
    size_t size;
  };
  const Case cases[] = {{"version 29, salt", 29, true, 1000},
                        {"version 36, no salt, odd size", 36, false, 77},
                        {"version 36, salt, several reads", 36, true, 40000}};
  const uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (const Case& c : cases) {
    std::vector<uint8_t> plain = Pattern(c.size, 11);
    std::vector<uint8_t> cipher = plain;
    // AES-CBC works on whole 16-byte blocks, so the size is rounded up with zero bytes: 77 becomes
    // 80, 1000 becomes 1008. The padding is cut off again before comparing.
    cipher.resize((c.size + 15) & ~size_t(15), 0);
    AesCbcEncoder enc;
    enc.SetPassword("secret", c.salt ? salt : nullptr, c.version >= 36);
    enc.Encrypt(cipher.data(), cipher.size());
    PackedDataStream s;
    s.SetCipher(c.version, "secret", c.salt ? salt : nullptr, c.version >= 36);
    EXPECT_EQ(s.decryptionVersion, c.version);
    s.SetMemorySource(cipher.data(), cipher.size());
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(4096);
    for (;;) {
      // Reads have to end on a cipher block until the data runs out. 4000 = 250 * 16, so 40000
      // bytes take ten full reads, with the chaining carried from one to the next.
      int32_t n = s.ReadPacked(buf.data(), 4000);  // a multiple of 16
      ASSERT_GE(n, 0);
      if (n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    got.resize(c.size);
    EXPECT_EQ(got, plain) << c.name;
  }
}

TEST(PackedDataStream, ShortReadIsDecryptedOverTheRoundedLength) {
  std::vector<uint8_t> plain = Pattern(32, 4);
  std::vector<uint8_t> cipher = plain;
  AesCbcEncoder enc;
  enc.SetPassword("pw", nullptr, true);
  enc.Encrypt(cipher.data(), 32);
  PackedDataStream s;
  s.SetCipher(36, "pw", nullptr, true);
  s.SetMemorySource(cipher.data(), 20);  // the packed size ends inside the second block
  std::vector<uint8_t> buf(64, 0);
  // The read delivers 20 bytes but decrypts 32, so the buffer needs room up to the next multiple
  // of 16. The last 12 cipher bytes are put there beforehand, since the second block comes out
  // right only from all 16 of its bytes.
  std::memcpy(buf.data() + 20, cipher.data() + 20, 12);  // what the buffer happens to hold
  EXPECT_EQ(s.ReadPacked(buf.data(), 64), 20);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin()));
}

TEST(PackedDataStream, EmptyPasswordMeansNoDecryption) {
  PackedDataStream s;
  s.SetCipher(36, "", nullptr, true);
  EXPECT_EQ(s.decryptionVersion, 0);
  std::vector<uint8_t> data = Pattern(64);
  s.SetMemorySource(data.data(), 64);
  std::vector<uint8_t> buf(64);
  ASSERT_EQ(s.ReadPacked(buf.data(), 64), 64);
  EXPECT_EQ(buf, data);
}

TEST(PackedDataStream, ProgressAfterEachRead) {
  ScopedRecordingHooks rec;
  std::vector<uint8_t> data = Pattern(100);
  PackedDataStream s;
  s.volumeLength = 5000;
  s.SetMemorySource(data.data(), 100);
  uint8_t buf[64];
  s.ReadPacked(buf, 64);
  // Gets only the last 36 bytes and reports 64 + 36 = 100. The third read runs with progress off
  // and adds no line.
  s.ReadPacked(buf, 64);
  s.progressEnabled = false;
  s.ReadPacked(buf, 64);
  std::vector<std::string> progress;
  for (const std::string& c : rec->calls)
    if (c.rfind("progress:", 0) == 0) progress.push_back(c);
  EXPECT_EQ(progress, (std::vector<std::string>{"progress: 64/5000", "progress: 100/5000"}));
}

TEST(PackedDataStream, ReadsFromTheArchiveFileWithinThePackedSize) {
  ScopedRecordingHooks rec;
  TempDir dir;
  std::string name = dir.File("volume.bin");
  std::vector<uint8_t> bytes = Pattern(3000, 8);
  {
    std::ofstream out(name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  ArchiveReader archive;
  ASSERT_TRUE(archive.Open(name.c_str(), nullptr));
  archive.Seek(1000, SeekStart);
  // Progress is counted from the block start, not from the file position: 900 + 1024 = 1924 and
  // 900 + 1500 = 2400, although reading begins at 1000.
  archive.current_block_position = 900;
  PackedDataStream s;
  s.SetEndpoints(&archive, nullptr);
  s.packedBytesLeft = 1500;
  s.volumeLength = 3000;
  std::vector<uint8_t> buf(2048);
  EXPECT_EQ(s.ReadPacked(buf.data(), 1024), 1024);
  EXPECT_EQ(s.ReadPacked(buf.data() + 1024, 1024), 476);
  EXPECT_EQ(s.ReadPacked(buf.data(), 16), 0);
  EXPECT_TRUE(std::equal(buf.begin() + 1024, buf.begin() + 1500, bytes.begin() + 2024));
  ASSERT_GE(rec->calls.size(), 2u);
  EXPECT_NE(std::find(rec->calls.begin(), rec->calls.end(), "progress: 1924/3000"), rec->calls.end());
  EXPECT_NE(std::find(rec->calls.begin(), rec->calls.end(), "progress: 2400/3000"), rec->calls.end());
  archive.Close();
}

TEST(PackedDataStream, CopyStoredWritesExactlyTheSize) {
  struct Case {
    const char* name;
    size_t packed;
    int64_t size;
    size_t written;
  };
  const Case cases[] = {{"packed larger than the size", 200000, 150000, 150000},
                        {"equal", 70000, 70000, 70000},
                        {"negative size copies all", 100000, -1, 100000},
                        {"packed shorter", 1000, 5000, 1000}};
  for (const Case& c : cases) {
    std::vector<uint8_t> data = Pattern(c.packed, 21);
    // The target is larger than the packed data, so its room never limits the copy.
    std::vector<uint8_t> target(c.packed + 100, 0);
    PackedDataStream s;
    s.SetMemorySource(data.data(), data.size());
    s.SetMemoryTarget(target.data(), uint32_t(target.size()));
    // The size caps what is written, not what is read: with 200000 packed and 150000 asked for,
    // the last 50000 bytes are still read. A negative size means no cap, and a short source just
    // ends the copy early.
    s.CopyStored(c.size);
    EXPECT_EQ(s.unpackedBytesWritten, c.written) << c.name;
    EXPECT_EQ(s.packedBytesRead, c.packed) << c.name;  // the surplus is read and dropped
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + long(c.written), target.begin())) << c.name;
    EXPECT_EQ(~s.unpackedCrc, ~UpdateCrc32(0xFFFFFFFF, data.data(), uint32_t(c.written))) << c.name;
  }
}

}  // namespace
