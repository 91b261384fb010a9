/*
 * Checks how a reader gets from one volume of an archive set to the next. The first tests work on
 * names alone, as MakeNextVolumeName and FindVolumeNumber edit or search a plain character buffer.
 * The others write real sets into a temporary folder, open the first volume, set a
 * PackedDataStream up at the first file's data and read on until SwitchToNextVolume has to act,
 * called directly or through the stream. They compare the bytes, the stream's counters and the
 * messages and prompts recorded by the hooks, also for volumes that are missing, renamed or
 * damaged.
 */
#include "archive/volume.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive_reader.h"
#include "archive/packed_data_stream.h"
#include "crypt/crc32.h"
#include "pack/archive_writer.h"
#include "pack/lz_encoder.h"
#include "pack/volume_writer.h"
#include "platform/error_reporter.h"
#include "tests/platform/file_test_support.h"
#include "tests/support/recording_hooks.h"
#include "unpack/lz_decoder.h"

namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// MakeNextVolumeName changes the name in place, so the name is copied into a buffer of 1024 bytes,
// the size the name tests take as the limit.
std::string NextName(const std::string& name, bool extensionScheme) {
  char buffer[1024] = {};
  std::snprintf(buffer, sizeof buffer, "%s", name.c_str());
  EXPECT_TRUE(MakeNextVolumeName(buffer, extensionScheme)) << name;
  return buffer;
}

TEST(VolumeNames, NumberedPartScheme) {
  struct Case {
    const char* name;
    const char* next;
  };
  // Counting carries to the left: part09 becomes part10 at the same length, while part99 becomes
  // part100 and makes the name one character longer. An extension of exe or sfx, or an empty one
  // after a final dot, is replaced by zef.
  const Case cases[] = {
      {"setup.part1.zef", "setup.part2.zef"},
      {"setup.part9.zef", "setup.part10.zef"},
      {"setup.part99.zef", "setup.part100.zef"},
      {"setup.part07.zef", "setup.part08.zef"},    // the digit width is kept
      {"setup.part09.zef", "setup.part10.zef"},
      {"setup.part099.zef", "setup.part100.zef"},
      {"setup.part1of3.zef", "setup.part2of3.zef"},  // the part number, not the count
      {"setup.part1.exe", "setup.part2.zef"},        // a self-extracting first volume
      {"setup.part1.SFX", "setup.part2.zef"},
      {"setup.part1.", "setup.part2.zef"},
      {"setup.part1", "setup.part2"},                // ".part1" is the extension
      {"setup2.part1.zef", "setup2.part2.zef"},
      {"9.zef", "10.zef"},
      {"dir.5/vol.part3.zef", "dir.5/vol.part4.zef"},
      {"c:\\disk3\\setup.part1.zef", "c:\\disk3\\setup.part2.zef"},
      // Without a digit in the name part (a renamed first volume) the set goes on with part 2;
      // digits of the folders are never counted.
      {"setup.exe", "setup.part2.zef"},
      {"setup", "setup.part2.zef"},
      {"c:\\disk3\\setup.zef", "c:\\disk3\\setup.part2.zef"},
  };
  for (const Case& c : cases) EXPECT_EQ(NextName(c.name, false), c.next) << c.name;
}

TEST(VolumeNames, ExtensionScheme) {
  struct Case {
    const char* name;
    const char* next;
  };
  // The last two characters of the extension are the counter. If they are not both digits they
  // become 00, so zef gives z00 and abc gives a00. After 99 the first character moves on by one,
  // from z to the next ASCII character {, but from 9 to A. Digits in the name part, as in
  // setup.part1.zef, are not counted here.
  const Case cases[] = {
      {"setup.zef", "setup.z00"},
      {"setup.z00", "setup.z01"},
      {"setup.z08", "setup.z09"},
      {"setup.z09", "setup.z10"},
      {"setup.z89", "setup.z90"},
      {"setup.z99", "setup.{00"},  // the first extension character counts on
      {"setup.999", "setup.A00"},
      {"setup.exe", "setup.z00"},
      {"setup.EXE", "setup.z00"},
      {"setup.sfx", "setup.z00"},
      {"setup", "setup.z00"},
      {"setup.", "setup.z00"},
      {"setup.z", "setup.z00"},
      {"setup.abc", "setup.a00"},
      {"setup.part1.zef", "setup.part1.z00"},
      {"my.dir/setup", "my.dir/setup.z00"},
  };
  for (const Case& c : cases) EXPECT_EQ(NextName(c.name, true), c.next) << c.name;
}

TEST(VolumeNames, FindVolumeNumberPointsAtTheCountedDigit) {
  struct Case {
    const char* name;
    int offset;  // -1: none
  };
  // The result points at the last digit of the number, where counting starts. In setup.part07.zef
  // that is the 7 at offset 11, and in setup.part1of3.zef the 1 at offset 10, not the 3. A digit
  // in a folder name alone gives null.
  const Case cases[] = {
      {"setup.part07.zef", 11}, {"setup.part1of3.zef", 10}, {"setup.part1.zef", 10},
      {"12.zef", 1},            {"a1b2.zef", 3},             {"disk2/setup.zef", -1},
  };
  for (const Case& c : cases) {
    char buffer[1024];
    std::snprintf(buffer, sizeof buffer, "%s", c.name);
    char* p = FindVolumeNumber(buffer);
    EXPECT_EQ(p == nullptr ? -1 : static_cast<int>(p - buffer), c.offset) << c.name;
  }
}

TEST(VolumeNames, NamesThatCannotGrowAreRefused) {
  for (bool extensionScheme : {false, true}) {
    char buffer[1024];
    // 1021 characters and four more for the extension make 1025, but the buffer holds 1023 and the
    // terminator. The refused name must keep its length.
    std::memset(buffer, 'a', 1021);
    buffer[1021] = 0;  // no extension: ".zef" does not fit
    EXPECT_FALSE(MakeNextVolumeName(buffer, extensionScheme));
    EXPECT_EQ(std::strlen(buffer), 1021u);
  }
  char buffer[1024];
  std::memset(buffer, 'a', 1023);
  // The name fills the buffer exactly: 1013 letters, ten characters of part name and the
  // terminator in the last byte.
  std::memcpy(buffer + 1023 - 10, ".part9.zef", 10);
  buffer[1023] = 0;
  EXPECT_FALSE(MakeNextVolumeName(buffer, false));  // part10 needs one more character
  EXPECT_EQ(std::strlen(buffer), 1023u);
}

// Any name, also one typed at the prompt, gives a different name within the buffer or none.
TEST(VolumeNames, ArbitraryNamesStayInTheBufferAndNeverRepeat) {
  const char alphabet[] = "a.9.0/\\1:x";
  uint32_t seed = 99;
  for (int round = 0; round < 3000; round++) {
    seed = seed * 1103515245 + 12345;
    // About one name in six is 1000 to 1023 characters long, close to the limit; the rest have 0
    // to 19, which includes the empty name.
    size_t length = (seed >> 8) % 6 == 0 ? 1000 + (seed >> 16) % 24 : (seed >> 16) % 20;
    char buffer[1024 + 16];
    // The 16 bytes behind the 1024 serve as a guard area. They are filled with 0x7F, which is the
    // same value whether char is signed or not, and must still hold it after the call.
    std::memset(buffer, 0x7F, sizeof buffer);
    for (size_t i = 0; i < length; i++) {
      seed = seed * 1103515245 + 12345;
      // The terminating null of the alphabet is left out, as it would cut the name short.
      buffer[i] = alphabet[(seed >> 16) % (sizeof alphabet - 1)];
    }
    buffer[length] = 0;
    const std::string before = buffer;
    // Odd rounds use the extension scheme, even rounds the numbered one.
    bool made = MakeNextVolumeName(buffer, (round & 1) != 0);
    ASSERT_LT(std::strlen(buffer), 1024u) << before;
    for (size_t i = 1024; i < sizeof buffer; i++) {
      ASSERT_EQ(buffer[i], 0x7F) << before;
    }
    if (made) {
      EXPECT_NE(std::string(buffer), before);
    }
  }
}

// Pseudo-random bytes, so that a part read twice, left out or put in the wrong order shows up in a
// comparison. The same seed gives the same bytes; tests pass different seeds to tell their data
// apart.
ByteVector Pattern(size_t n, uint32_t seed = 7) {
  ByteVector v(n);
  for (size_t i = 0; i < n; i++) {
    seed = seed * 1103515245 + 12345;
    v[i] = static_cast<uint8_t>(seed >> 16);
  }
  return v;
}

// Repeated words that pack well, the same on every call, with the last word cut off at n.
ByteVector TextData(size_t n) {
  static const char* words[] = {"volume ", "archive ", "split ", "part ", "next ", "the ", "of ", "data\n"};
  ByteVector v;
  uint32_t seed = 11;
  while (v.size() < n) {
    seed = seed * 1103515245 + 12345;
    const char* w = words[(seed >> 16) % 8];
    v.insert(v.end(), w, w + std::strlen(w));
  }
  v.resize(n);
  return v;
}

// Only name and data are set; the other fields keep the recipe's defaults.
EntryRecipe StoredFile(const std::string& name, const ByteVector& data) {
  EntryRecipe s;
  s.name = name;
  s.data = data;
  return s;
}

// Writes volume sets into a temporary folder and reads them back while the hooks record messages
// and prompts. The usual order is to write a set, call OpenFirst, then StartEntry, then read,
// since StartEntry takes its values from the file header that OpenFirst has found.
class VolumeTest : public testing::Test {
 protected:
  void SetUp() override {
    BuildCrc32Table();
    ResetReporter();
  }

  std::string Base() const { return dir / "setup"; }

  // One stored 250-byte entry over three volumes of 100 data bytes each (setup.part1.zef ...
  // or setup.zef, setup.z00, ...); returns their names.
  std::vector<std::string> ThreeVolumes(const ByteVector& data, bool newNumbering) {
    // With the 250 bytes the tests pass, the parts hold 100, 100 and 50 bytes.
    VolumeWriter v(VolumeSetLayout{newNumbering, 100, 0});
    v.File(StoredFile("big.bin", data));
    std::vector<std::string> names = v.Save(Base());
    EXPECT_EQ(names.size(), 3u);
    return names;
  }

  // Opens the first volume and reads up to the first file header, positioned at its data.
  std::unique_ptr<ArchiveReader> OpenFirst(const std::string& name) {
    auto r = std::make_unique<ArchiveReader>();
    EXPECT_TRUE(r->OpenArchive(name.c_str(), nullptr));
    EXPECT_GT(r->FindBlock(FileBlock), 0);
    return r;
  }

  // Sets the stream up for the current file as the extraction driver does.
  static void StartEntry(ArchiveReader& r, PackedDataStream& s, ByteVector& target, size_t room) {
    // The reset comes first, so that the values set below are the ones the entry starts with.
    s.ResetStream();
    // Packed data comes from the reader. There is no output file, as the unpacked bytes go to the
    // memory target.
    s.SetEndpoints(&r, nullptr);
    s.operationLetter = 'X';
    s.volumeLength = static_cast<uint64_t>(r.GetLength());
    s.packedBytesLeft = static_cast<int64_t>(r.file_header.full_packed_size);
    // Taken from the header of the current part. Without the flag the stream has no reason to look
    // for a further volume.
    s.continuesInNextVolume = (r.file_header.block_flags & FileSplitAfter) != 0;
    // The stream writes through a raw pointer into the vector, so the vector must not be resized
    // or destroyed while the stream is in use.
    target.assign(room, 0);
    s.SetMemoryTarget(target.data(), static_cast<uint32_t>(target.size()));
  }

  static ByteVector Written(const PackedDataStream& s, ByteVector target) {
    // Cuts off the room that was not used: of 300 bytes with 50 left, 250 remain. Tests give more
    // room than the entry needs, so surplus output would show as a longer result.
    target.resize(target.size() - s.memoryTargetRoom);
    return target;
  }

  std::vector<std::string> VolumeLines() {
    std::vector<std::string> out;
    // Keeps the lines that begin with the prefix; rfind with position 0 looks for a match at the
    // start only.
    for (const std::string& l : rec->lines)
      if (l.rfind("Extracting from ", 0) == 0) out.push_back(l);
    return out;
  }

  TempFolder dir;
  ScopedRecordingHooks rec;
};

TEST_F(VolumeTest, WriterMarksPartsAndStoresTheirPackedCrc) {
  const ByteVector data = Pattern(250);
  std::vector<std::string> names = ThreeVolumes(data, true);
  ASSERT_EQ(names.size(), 3u);
  struct Expect {
    uint16_t split;
    size_t from, size;
    bool last;
  };
  // The 250 bytes are cut at 100 and 200. The middle part carries both split flags.
  const Expect parts[] = {{FileSplitAfter, 0, 100, false},
                          {FileSplitBefore | FileSplitAfter, 100, 100, false},
                          {FileSplitBefore, 200, 50, true}};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(names[i], VolumeWriter::VolumeName(Base(), i, true));
    ArchiveReader r;
    ASSERT_TRUE(r.OpenArchive(names[i].c_str(), nullptr));
    EXPECT_TRUE(r.is_volume);
    EXPECT_TRUE(r.main_header.block_flags & MainNewNumbering);
    ASSERT_GT(r.FindBlock(FileBlock), 0);
    const FileHeader& h = r.file_header;
    EXPECT_EQ(h.block_flags & (FileSplitBefore | FileSplitAfter), parts[i].split);
    EXPECT_EQ(h.full_packed_size, parts[i].size);
    EXPECT_EQ(h.full_unpacked_size, 250u);
    ByteVector piece(data.begin() + parts[i].from, data.begin() + parts[i].from + parts[i].size);
    // The data is stored, so a piece is also its packed form. Parts that go on in the next volume
    // record the CRC of their own piece, and the last part records that of the whole file.
    EXPECT_EQ(h.data_crc, parts[i].last ? WriterCrc32(data) : WriterCrc32(piece));
    // Skips the part's data, so that the next header read is the end block.
    r.SeekToNextBlock();
    ASSERT_GT(r.ReadBlockHeader(), 0);
    ASSERT_EQ(r.current_block_type, EndBlock);
    // The end block announces a next volume in every part but the last.
    EXPECT_EQ((r.end_header.block_flags & EndNextVolume) != 0, !parts[i].last);
  }
}

// The switch itself, driven the way the stream drives it at the end of a part.
TEST_F(VolumeTest, SwitchPositionsTheReaderAtTheNextPart) {
  for (bool numbered : {true, false}) {
    SCOPED_TRACE(numbered);
    const ByteVector data = Pattern(250, numbered ? 1 : 2);
    std::vector<std::string> names = ThreeVolumes(data, numbered);
    auto r = OpenFirst(names[0]);
    PackedDataStream s;
    ByteVector target;
    // No room is needed in the target, as this test reads from the reader directly and leaves the
    // stream out of it.
    StartEntry(*r, s, target, 0);
    ByteVector got;
    for (int part = 0; part < 3; part++) {
      ByteVector piece(static_cast<size_t>(s.packedBytesLeft));
      ASSERT_EQ(r->Read(piece.data(), static_cast<int32_t>(piece.size())), static_cast<int32_t>(piece.size()));
      got.insert(got.end(), piece.begin(), piece.end());
      if (part == 2) {
        EXPECT_FALSE(s.continuesInNextVolume);
        break;
      }
      ASSERT_TRUE(s.continuesInNextVolume);
      // Since the stream did not read the bytes, its state at the end of a part is set by hand:
      // the running CRC from 0xFFFFFFFF without the final inversion, the bytes read, and nothing
      // left to read.
      s.packedCrc = UpdateCrc32(0xFFFFFFFF, piece.data(), static_cast<uint32_t>(piece.size()));
      s.packedBytesRead = piece.size();
      s.packedBytesLeft = 0;
      ASSERT_TRUE(SwitchToNextVolume(*r, &s, 'X'));
      EXPECT_STREQ(r->Name(), names[part + 1].c_str());
      EXPECT_EQ(r->current_block_type, FileBlock);
      // After the first switch the stream expects the 100 bytes of the middle part, after the
      // second the last 50.
      EXPECT_EQ(s.packedBytesLeft, part == 0 ? 100 : 50);
      EXPECT_EQ(s.packedBytesRead, 0u);
      EXPECT_EQ(s.packedCrc, 0xFFFFFFFFu);
      // The length is that of the whole volume file, not of the part in it.
      EXPECT_EQ(s.volumeLength, static_cast<uint64_t>(std::filesystem::file_size(names[part + 1])));
    }
    EXPECT_EQ(got, data);
    EXPECT_THAT(rec->errors, IsEmpty());
    std::vector<std::string> expected;
    // Starts at 1 because the first volume is opened without a switch and so gets no line. The
    // lines show the file name without its folder.
    for (int i = 1; i < 3; i++)
      expected.push_back("Extracting from " + std::filesystem::path(names[i]).filename().string());
    EXPECT_EQ(VolumeLines(), expected);
    EXPECT_EQ(std::count(rec->calls.begin(), rec->calls.end(), "volume-line"), 2);
    EXPECT_EQ(GetExitCode(), Success);
    // The second numbering scheme is tested with the same hooks, so its counts must start from
    // nothing.
    rec->lines.clear();
    rec->calls.clear();
  }
}

TEST_F(VolumeTest, StoredFileOverThreeVolumesReadsInOneSequence) {
  for (bool numbered : {true, false}) {
    SCOPED_TRACE(numbered);
    const ByteVector data = Pattern(250, numbered ? 3 : 4);
    std::vector<std::string> names = ThreeVolumes(data, numbered);
    auto r = OpenFirst(names[0]);
    PackedDataStream s;
    ByteVector target;
    StartEntry(*r, s, target, 300);
    // One read crosses the end of the first part and returns bytes of both.
    uint8_t buffer[160];
    // 100 bytes come from the first part and 60 from the second, with the volume change in the
    // middle of the call.
    ASSERT_EQ(s.ReadPacked(buffer, 160), 160);
    EXPECT_EQ(ByteVector(buffer, buffer + 160), ByteVector(data.begin(), data.begin() + 160));
    EXPECT_STREQ(r->Name(), names[1].c_str());
    // The counter starts again with each volume, so it shows 60 and not 160.
    EXPECT_EQ(s.packedBytesRead, 60u);
    // ReadPacked only fills the buffer. The 160 bytes are handed on here, so that the target and
    // the running CRC take them in before the other 90 are copied, 40 from the second volume and
    // 50 from the third.
    s.WritePlain(buffer, 160);
    s.CopyStored(90);
    EXPECT_EQ(Written(s, target), data);
    // The reader now holds the header of the last part, the one that records the CRC of the whole
    // file.
    EXPECT_EQ(~s.unpackedCrc, r->file_header.data_crc);
    EXPECT_FALSE(s.nextVolumeMissing);
    EXPECT_THAT(rec->errors, IsEmpty());
    EXPECT_EQ(VolumeLines().size(), 2u);
    rec->lines.clear();
  }
}

TEST_F(VolumeTest, CompressedAndEncryptedEntriesContinueAcrossVolumes) {
  const ByteVector text = TextData(20000);
  LzEncoder encoder;
  const ByteVector packed = encoder.EncodeFile(text.data(), text.size(), false);
  // Enough packed data for the part size below to give at least three volumes.
  ASSERT_GT(packed.size(), 300u);
  struct Case {
    const char* what;
    bool compressed;
    std::string password;
    uint8_t version;
  };
  const Case cases[] = {
      {"compressed", true, "", 29},
      {"compressed, encrypted, version 29", true, "pass", 29},
      {"stored, encrypted, version 36", false, "pass", 36},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EntryRecipe recipe;
    recipe.name = "text.txt";
    // A compressed recipe carries ready packed bytes and needs size, CRC and method with them; a
    // stored one only needs its data.
    if (c.compressed) {
      recipe.packed = packed;
      recipe.unpacked_size = text.size();
      recipe.data_crc = WriterCrc32(text);
      recipe.method = 0x33;
    } else {
      recipe.data = text;
    }
    recipe.version = c.version;
    recipe.password = c.password;
    // Part sizes that are not multiples of the cipher block.
    VolumeWriter v(VolumeSetLayout{true, packed.size() / 3 + 5, 0});
    v.File(recipe);
    std::vector<std::string> names = v.Save(Base());
    ASSERT_GE(names.size(), 3u);
    auto r = OpenFirst(names[0]);
    PackedDataStream s;
    // The decoder is tied to this one stream, from which it gets packed bytes and to which it
    // gives its output; StartEntry resets that same stream below.
    LzDecoder decoder(&s);
    decoder.SetWindow(nullptr);
    ByteVector target;
    StartEntry(*r, s, target, text.size() + 64);
    // Set after StartEntry, which resets the stream. The salt comes from the header of the first
    // part, and the cipher is set once for the whole entry, not again for each volume.
    if (!c.password.empty()) s.SetCipher(c.version, c.password.c_str(), r->file_header.salt, c.version >= 36);
    if (c.compressed) {
      // The decoder is told the unpacked size before it starts.
      decoder.SetDestinationSize(text.size());
      decoder.DecodeFile(c.version, false);
    } else {
      s.CopyStored(static_cast<int64_t>(text.size()));
    }
    EXPECT_EQ(Written(s, target), text);
    EXPECT_EQ(~s.unpackedCrc, r->file_header.data_crc);
    // The entry ends in the last volume, so every volume change took place.
    EXPECT_STREQ(r->Name(), names.back().c_str());
    EXPECT_THAT(rec->errors, IsEmpty());
  }
}

// The second volume is moved away under a name that does not follow from the first, so the reader
// depends on the prompt. The queued answers are used up in order, one for each prompt.
TEST_F(VolumeTest, MissingVolumeIsAskedForAndTheAnswerTried) {
  const ByteVector data = Pattern(250, 5);
  std::vector<std::string> names = ThreeVolumes(data, true);
  std::filesystem::create_directories(dir / "moved");
  const std::string moved = dir / "moved/second.zef";
  std::filesystem::rename(names[1], moved);
  // A wrong answer is tried and asked again; the next answer is opened.
  rec->nextVolumes = {dir / "nowhere.zef", moved};
  // From "second.zef" the numbered scheme goes on with "second.part2.zef": asked for too.
  rec->nextVolumes.push_back(names[2]);

  auto r = OpenFirst(names[0]);
  PackedDataStream s;
  ByteVector target;
  StartEntry(*r, s, target, 300);
  s.CopyStored(250);
  EXPECT_EQ(Written(s, target), data);
  std::vector<std::string> asks;
  for (const std::string& c : rec->calls)
    if (c.rfind("ask-volume: ", 0) == 0) asks.push_back(c);
  // Three prompts: for the expected second volume, for the wrong answer that was not found either,
  // and for the name that follows from second.zef. The prompt shows the name that was just
  // missing.
  EXPECT_THAT(asks, ElementsAre("ask-volume: " + names[1], "ask-volume: " + dir / "nowhere.zef",
                                "ask-volume: " + dir / "moved/second.part2.zef"));
  EXPECT_THAT(VolumeLines(), ElementsAre("Extracting from second.zef", "Extracting from setup.part3.zef"));
  EXPECT_THAT(rec->errors, IsEmpty());
}

// The second volume is missing under its numbered name but present under the name of the extension
// scheme. That name is tried before anyone is asked, so no prompt may be recorded.
TEST_F(VolumeTest, ExtensionSchemeNameIsTriedWithoutAsking) {
  const ByteVector data = Pattern(250, 6);
  std::vector<std::string> names = ThreeVolumes(data, true);
  // setup.part1.zef is followed by setup.part1.z00 in the extension scheme.
  std::filesystem::rename(names[1], dir / "setup.part1.z00");
  // From setup.part1.z00 on, the numbered scheme counts the digits of the extension.
  std::filesystem::rename(names[2], dir / "setup.part1.z01");
  auto r = OpenFirst(names[0]);
  PackedDataStream s;
  ByteVector target;
  StartEntry(*r, s, target, 300);
  s.CopyStored(250);
  EXPECT_EQ(Written(s, target), data);
  EXPECT_THAT(VolumeLines(), ElementsAre("Extracting from setup.part1.z00", "Extracting from setup.part1.z01"));
  for (const std::string& c : rec->calls) EXPECT_EQ(c.rfind("ask-volume", 0), std::string::npos) << c;
}

// No answer is queued for the prompt, which stands for giving up. The third volume is still there,
// but the reader does not skip ahead to it.
TEST_F(VolumeTest, MissingVolumeGivenUp) {
  const ByteVector data = Pattern(250, 8);
  std::vector<std::string> names = ThreeVolumes(data, false);
  std::filesystem::remove(names[1]);

  // The switch alone: false, the message, and the first volume open again where it was.
  {
    auto r = OpenFirst(names[0]);
    // The position at the entry's data. After the failed switch the first volume must be open at
    // this place again.
    int64_t position = r->GetPosition();
    EXPECT_FALSE(SwitchToNextVolume(*r, nullptr, 'X'));
    EXPECT_THAT(rec->errors, ElementsAre("The required volume is absent"));
    EXPECT_THAT(rec->calls, Contains("ask-volume: " + names[1]));
    ASSERT_TRUE(r->IsOpen());
    EXPECT_STREQ(r->Name(), names[0].c_str());
    EXPECT_EQ(r->GetPosition(), position);
  }
  // The second half expects exactly one message of its own.
  rec->errors.clear();

  // Through the stream: the read fails and marks the volume missing.
  auto r = OpenFirst(names[0]);
  PackedDataStream s;
  ByteVector target;
  StartEntry(*r, s, target, 300);
  uint8_t buffer[256];
  // The first volume still had 100 bytes to give, yet the call returns -1 and not a short count.
  EXPECT_EQ(s.ReadPacked(buffer, 256), -1);
  EXPECT_TRUE(s.nextVolumeMissing);
  EXPECT_THAT(rec->errors, ElementsAre("The required volume is absent"));
  EXPECT_TRUE(r->IsOpen());
}

TEST_F(VolumeTest, PackedCrcMismatchIsReportedAndReadingGoesOn) {
  const ByteVector data = Pattern(250, 9);
  VolumeWriter v(VolumeSetLayout{true, 100, 0});
  // Only the recorded CRC of the part with index 1 is wrong; its bytes are intact, so the complete
  // data can still be compared.
  v.damaged_part_crc = 1;  // the middle part
  v.File(StoredFile("big.bin", data));
  std::vector<std::string> names = v.Save(Base());
  auto r = OpenFirst(names[0]);
  PackedDataStream s;
  ByteVector target;
  StartEntry(*r, s, target, 300);
  s.CopyStored(250);
  EXPECT_EQ(Written(s, target), data);
  // One message, for the middle part alone. The entry goes on to the third volume all the same.
  EXPECT_THAT(rec->errors, ElementsAre("Packed data CRC failed in big.bin"));
  EXPECT_EQ(VolumeLines().size(), 2u);
}

TEST_F(VolumeTest, SwitchAtAnEndBlockReadsTheFirstBlockOfTheNextVolume) {
  VolumeWriter v(VolumeSetLayout{false, 1000, 0});
  v.File(StoredFile("one.txt", ToBytes("first")));
  // Ends the first volume here although it is far from full, so no file is split and the switch
  // happens at an end block.
  v.NextVolume();
  v.Comment("in the second volume");
  v.File(StoredFile("two.txt", ToBytes("second")));
  std::vector<std::string> names = v.Save(Base());
  ASSERT_EQ(names.size(), 2u);
  ArchiveReader r;
  ASSERT_TRUE(r.OpenArchive(names[0].c_str(), nullptr));
  ASSERT_GT(r.FindBlock(EndBlock), 0);
  ASSERT_TRUE(r.end_header.block_flags & EndNextVolume);
  int64_t afterSwitch = -1;
  {
    // A guard made on the old volume does not move the new one.
    PositionGuard guard(&r);
    ASSERT_TRUE(SwitchToNextVolume(r, nullptr, 'X'));
    afterSwitch = r.GetPosition();
  }
  EXPECT_EQ(r.GetPosition(), afterSwitch);
  EXPECT_EQ(r.current_block_type, ServiceBlock);  // the first block, whatever it is
  // Skips the comment's data to reach the header of the file entry behind it.
  r.SeekToNextBlock();
  ASSERT_GT(r.ReadBlockHeader(), 0);
  EXPECT_STREQ(r.file_header.name, "two.txt");
  char content[6];
  // After the header is read the reader stands at the entry's data, so the stored bytes can be
  // read at once.
  ASSERT_EQ(r.Read(content, 6), 6);
  EXPECT_EQ(std::string(content, 6), "second");
  EXPECT_THAT(VolumeLines(), ElementsAre("Extracting from setup.z00"));

  // A stream given at an end block is left without continuation.
  ArchiveReader r2;
  ASSERT_TRUE(r2.OpenArchive(names[0].c_str(), nullptr));
  ASSERT_GT(r2.FindBlock(EndBlock), 0);
  PackedDataStream s;
  // Set to true by hand, so that the false below can only come from the switch.
  s.continuesInNextVolume = true;
  ASSERT_TRUE(SwitchToNextVolume(r2, &s, 'X'));
  EXPECT_FALSE(s.continuesInNextVolume);
  EXPECT_EQ(s.packedCrc, 0xFFFFFFFFu);
}

TEST_F(VolumeTest, SelfExtractingFirstVolume) {
  const ByteVector data = Pattern(180, 10);
  // Bytes in front of the archive, standing in for the program part. The archive then starts at
  // offset 3000.
  ByteVector stub(3000, 0x90);
  stub[0] = 'M';
  stub[1] = 'Z';
  // The first volume's name; the others are setup.partN.zef.
  for (const char* first : {"setup.part1.exe", "setup.exe"}) {
    SCOPED_TRACE(first);
    // 180 bytes at 100 a volume make two parts, of 100 and 80.
    VolumeWriter v(VolumeSetLayout{true, 100, 0});
    v.Prefix(stub);
    v.File(StoredFile("big.bin", data));
    std::vector<std::string> names = v.Save(Base());
    ASSERT_EQ(names.size(), 2u);
    std::filesystem::rename(names[0], dir / first);
    auto r = OpenFirst(dir / first);
    EXPECT_EQ(r->archive_offset, stub.size());
    PackedDataStream s;
    ByteVector target;
    StartEntry(*r, s, target, 200);
    s.CopyStored(180);
    EXPECT_EQ(Written(s, target), data);
    EXPECT_THAT(VolumeLines(), ElementsAre("Extracting from setup.part2.zef"));
    EXPECT_THAT(rec->errors, IsEmpty());
    // The next round expects exactly one volume line again.
    rec->lines.clear();
  }
}

// A next volume that does not continue the entry (damaged, or of another set) ends the entry's
// data there: nothing of its blocks is taken for packed data.
TEST_F(VolumeTest, NextVolumeWithoutTheContinuationEndsTheEntry) {
  const ByteVector data = Pattern(250, 13);
  std::vector<std::string> names = ThreeVolumes(data, true);
  struct Case {
    const char* what;
    ByteVector second;
  };
  ArchiveWriter onlyEnd;
  // A well-formed volume with a service block but no file part. Its end block announces a further
  // volume, and the third one is still in the folder, yet the entry must not go on there.
  onlyEnd.Main(MainVolume | MainNewNumbering);
  onlyEnd.Service(EntryRecipe::Service("ACL", ToBytes("descriptor bytes")));
  onlyEnd.End(EndNextVolume);
  // Has a main header and nothing behind it, not even an end block.
  ArchiveWriter truncated;
  truncated.Main(MainVolume | MainNewNumbering);
  Case cases[] = {{"only an end block", onlyEnd.Bytes()}, {"nothing after the main header", truncated.Bytes()}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the second volume under its own name, so it is found and opened without a prompt.
    WriteBytes(names[1], std::string(c.second.begin(), c.second.end()));
    auto r = OpenFirst(names[0]);
    PackedDataStream s;
    ByteVector target;
    StartEntry(*r, s, target, 300);
    s.CopyStored(250);
    // Only the 100 bytes of the first part are written, though 250 were asked for. The bytes of
    // the service block must not appear.
    EXPECT_EQ(Written(s, target), ByteVector(data.begin(), data.begin() + 100));
    EXPECT_FALSE(s.continuesInNextVolume);
    EXPECT_EQ(s.packedBytesLeft, 0);
    EXPECT_STREQ(r->Name(), names[1].c_str());
  }
}

using VolumeDeathTest = VolumeTest;

TEST_F(VolumeDeathTest, NextVolumeThatIsNotAnArchiveEndsWithTwo) {
  std::vector<std::string> names = ThreeVolumes(Pattern(250, 12), true);
  // The file exists under the expected name but holds 400 equal letters, so opening it works and
  // recognizing it as an archive does not.
  WriteBytes(names[1], std::string(400, 'j'));
  // EXPECT_EXIT runs the block in a child process, so neither the exit nor the changed hooks reach
  // the other tests. It matches the child's standard error, which is why hooks that write there
  // are set. Should the switch return, exit code 0 makes the test fail.
  EXPECT_EXIT(
      {
        StderrHooks hooks;
        SetHooks(&hooks);
        auto r = std::make_unique<ArchiveReader>();
        r->OpenArchive(names[0].c_str(), nullptr);
        r->FindBlock(FileBlock);
        SwitchToNextVolume(*r, nullptr, 'X');
        std::exit(0);
      },
      testing::ExitedWithCode(2), "error: The archive is either in unknown format or damaged");
}

}  // namespace
