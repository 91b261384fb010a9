/*
 * Checks how UnpackSubBlock gives back the data of a service block, into memory or into a file.
 * The fixture writes a small archive with the block in front, opens it and stops right after the
 * block's header, which is the state the call expects. Tests then compare the bytes, the return
 * value and the exit code, and look at what the recording hooks saw. The split case builds a
 * volume set instead and looks the block up by name.
 */
#include "archive/sub_block.h"

#include <gmock/gmock.h>

#include <cstring>
#include <memory>
#include <string>

#include "archive/archive_reader.h"
#include "crypt/crc32.h"
#include "pack/archive_writer.h"
#include "pack/lz_encoder.h"
#include "pack/volume_writer.h"
#include "platform/disk_file.h"
#include "platform/error_reporter.h"
#include "tests/platform/file_test_support.h"
#include "tests/support/recording_hooks.h"

namespace {

using testing::IsEmpty;

// Repeats a few words in pseudo-random order, so the data packs well. The seed is fixed: a call
// with the same n gives the same bytes, and a shorter text is the start of a longer one. The last
// word is cut off at n.
ByteVector Text(size_t n) {
  static const char* words[] = {"Title=", "Setup ", "Path=", "Silent=1\r\n", "Text\r\n", "{", "}", "the "};
  ByteVector v;
  uint32_t seed = 5;
  while (v.size() < n) {
    seed = seed * 1103515245 + 12345;
    const char* w = words[(seed >> 16) % 8];
    v.insert(v.end(), w, w + std::strlen(w));
  }
  v.resize(n);
  return v;
}

std::string AsString(const ByteBlock& b) { return std::string(reinterpret_cast<const char*>(b.Data()), b.Length()); }

// A "CMT" service block holding data packed by method 0x33.
EntryRecipe CompressedService(const std::string& name, const ByteVector& data, uint8_t version) {
  // The recipe is made with empty data and gets the packed bytes directly. Size and CRC therefore
  // have to be set by hand, and both describe the unpacked data.
  LzEncoder encoder;
  EntryRecipe s = EntryRecipe::Service(name, {});
  s.packed = encoder.EncodeFile(data.data(), data.size(), false);
  s.unpacked_size = data.size();
  s.data_crc = WriterCrc32(data);
  s.method = 0x33;
  s.version = version;
  return s;
}

// Google Test builds a new fixture for each test, so recordings start empty there, but loop rounds
// within one test share them.
class SubBlockTest : public testing::Test {
 protected:
  // The exit code is read through a free function and outlives a single reader, so it is reset
  // before each test.
  void SetUp() override {
    BuildCrc32Table();
    ResetReporter();
  }

  // An archive with the service block first; the reader has just read its header.
  std::unique_ptr<ArchiveReader> AtService(const EntryRecipe& recipe, const char* password = nullptr) {
    // The checks here are EXPECT and not ASSERT, because ASSERT returns without a value and this
    // function has to return the reader.
    ArchiveWriter w;
    w.Main();
    w.Service(recipe);
    w.File(EntryRecipe::Stored("after.txt", "after"));
    w.End();
    // The counter gives every archive of a test its own file name, so a later one does not
    // overwrite a file that an earlier reader may still have open.
    path = dir / ("a" + std::to_string(count++) + ".zef");
    WriteBytes(path, std::string(w.Bytes().begin(), w.Bytes().end()));
    auto r = std::make_unique<ArchiveReader>();
    // The password is put into the reader before the archive is opened; without one the field
    // stays as the reader made it.
    if (password) std::snprintf(r->password.data(), r->password.size(), "%s", password);
    EXPECT_TRUE(r->OpenArchive(path.c_str(), nullptr));
    EXPECT_GT(r->ReadBlockHeader(), 0);
    EXPECT_EQ(r->current_block_type, ServiceBlock);
    return r;
  }

  TempFolder dir;
  ScopedRecordingHooks rec;
  std::string path;
  int count = 0;
};

TEST_F(SubBlockTest, UnpacksStoredAndCompressedBlocksIntoMemory) {
  const ByteVector text = Text(5000);
  struct Case {
    const char* what;
    EntryRecipe recipe;
  };
  // Versions 29 and 36 get the same packed bytes and must give the same text.
  Case cases[] = {
      {"stored: copied, not decoded", EntryRecipe::Service("CMT", text)},
      {"method 3, version 29", CompressedService("CMT", text, 29)},
      {"method 3, version 36", CompressedService("CMT", text, 36)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = AtService(c.recipe);
    ByteBlock block;
    EXPECT_TRUE(UnpackSubBlock(*r, &block, nullptr));
    EXPECT_EQ(AsString(block), std::string(text.begin(), text.end()));
    // The reader's own stream served the block; the file entry is untouched.
    EXPECT_EQ(r->sub_block_stream.subBlockHeader, &r->service_header);
    EXPECT_EQ(GetExitCode(), Success);
  }
  EXPECT_THAT(rec->errors, IsEmpty());
}

TEST_F(SubBlockTest, UnpacksIntoAFile) {
  const ByteVector text = Text(3000);
  // With a null buffer and an open file the data goes to the file. One round stores the data and
  // one packs it.
  for (bool compressed : {false, true}) {
    auto r = AtService(compressed ? CompressedService("STM", text, 29) : EntryRecipe::Service("STM", text));
    DiskFile out;
    const std::string target = dir / "stream.bin";
    ASSERT_TRUE(out.Create(target.c_str()));
    EXPECT_TRUE(UnpackSubBlock(*r, nullptr, &out));
    // Closed before the content is read back through its path.
    out.Close();
    EXPECT_EQ(ReadBytes(target), std::string(text.begin(), text.end()));
  }
}

TEST_F(SubBlockTest, FailuresAndTheirExitCodes) {
  const ByteVector text = Text(200);
  struct Case {
    const char* what;
    EntryRecipe recipe;
    ExitCode code;
  };
  EntryRecipe badCrc = EntryRecipe::Service("CMT", text);
  badCrc.packed = text;
  badCrc.unpacked_size = text.size();
  // One flipped bit is enough: the data itself is intact and only the recorded CRC differs.
  badCrc.data_crc = WriterCrc32(text) ^ 1;
  EntryRecipe badCompressedCrc = CompressedService("CMT", text, 29);
  badCompressedCrc.data_crc ^= 0x80000000u;
  EntryRecipe badHeader = EntryRecipe::Service("CMT", text);
  badHeader.damage.bad_crc = true;
  EntryRecipe method6 = EntryRecipe::Service("CMT", text);
  // Methods run from 0x30 to 0x35, so 0x36 and 0x2F lie just outside the range at either end.
  method6.method = 0x36;
  EntryRecipe slash = EntryRecipe::Service("CMT", text);
  slash.method = 0x2F;
  EntryRecipe version37 = EntryRecipe::Service("CMT", text);
  // One above 36, the highest version the other tests unpack.
  version37.version = 37;
  // A CRC failure sets BadChecksum. A method or version outside the range only makes the call
  // return false and leaves the exit code at Success.
  Case cases[] = {
      {"stored data with a bad CRC", badCrc, BadChecksum},
      {"compressed data with a bad CRC", badCompressedCrc, BadChecksum},
      {"header with a bad CRC", badHeader, BadChecksum},
      {"method above 5", method6, Success},
      {"method below 0", slash, Success},
      {"version above 36", version37, Success},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetReporter();
    auto r = AtService(c.recipe);
    ResetReporter();  // the header reader's own warning is not what is checked here
    ByteBlock block;
    EXPECT_FALSE(UnpackSubBlock(*r, &block, nullptr));
    EXPECT_EQ(block.Length(), 0u);
    EXPECT_EQ(block.Data(), nullptr);  // a bad CRC frees what was unpacked
    EXPECT_EQ(GetExitCode(), c.code);
  }
  // The reports have no text.
  for (const std::string& e : rec->errors) EXPECT_THAT(e, testing::HasSubstr("header is corrupt"));
}

TEST_F(SubBlockTest, EmptyBlockSucceedsWithoutTouchingTheBuffer) {
  auto r = AtService(EntryRecipe::Service("CMT", {}));
  ByteBlock block;
  EXPECT_TRUE(UnpackSubBlock(*r, &block, nullptr));
  EXPECT_EQ(block.Data(), nullptr);
  // One byte is put in before the second call. It must still be there afterwards, so an empty
  // block neither clears the buffer nor adds to it.
  block.Push('k');
  EXPECT_TRUE(UnpackSubBlock(*r, &block, nullptr));
  EXPECT_EQ(AsString(block), "k");
}

TEST_F(SubBlockTest, EncryptedBlockNeedsThePassword) {
  const ByteVector text = Text(300);
  // Both versions must behave alike: without the password the call returns false quietly, with it
  // the plain text comes back.
  for (uint8_t version : {29, 36}) {
    SCOPED_TRACE(version);
    EntryRecipe recipe = EntryRecipe::Service("CMT", text);
    recipe.version = version;
    recipe.password = "pw";
    {
      auto r = AtService(recipe);
      ByteBlock block;
      EXPECT_FALSE(UnpackSubBlock(*r, &block, nullptr));
      // A missing password is not counted as an error.
      EXPECT_EQ(GetExitCode(), Success);
    }
    auto r = AtService(recipe, "pw");
    ByteBlock block;
    EXPECT_TRUE(UnpackSubBlock(*r, &block, nullptr));
    EXPECT_EQ(AsString(block), std::string(text.begin(), text.end()));
  }
  EXPECT_THAT(rec->errors, IsEmpty());
  // No hook call was recorded in either round, so the missing password was not asked for.
  EXPECT_THAT(rec->calls, IsEmpty());
}

// A stored block whose data is shorter than its recorded size gives only the bytes it has.
TEST_F(SubBlockTest, ShortDataLeavesNoUnwrittenBytes) {
  const ByteVector text = ToBytes("Silent=1");
  EntryRecipe recipe = EntryRecipe::Service("CMT", {});
  recipe.packed = text;
  // The header promises 4000 bytes while only 8 are packed. The CRC is that of the 8 bytes, so the
  // check passes and the block must end up 8 bytes long, not 4000.
  recipe.unpacked_size = 4000;
  recipe.data_crc = WriterCrc32(text);
  auto r = AtService(recipe);
  ByteBlock block;
  EXPECT_TRUE(UnpackSubBlock(*r, &block, nullptr));
  EXPECT_EQ(AsString(block), "Silent=1");
}

TEST_F(SubBlockTest, BlockSplitOverVolumes) {
  const ByteVector text = Text(2500);
  // At 1000 data bytes a volume, 2500 bytes make parts of 1000, 1000 and 500, hence three volumes.
  VolumeWriter v(VolumeSetLayout{true, 1000, 0});
  v.Service(EntryRecipe::Service("CMT", text));
  std::vector<std::string> names = v.Save(dir / "set");
  ASSERT_EQ(names.size(), 3u);
  ArchiveReader r;
  ASSERT_TRUE(r.OpenArchive(names[0].c_str(), nullptr));
  ASSERT_GT(r.FindServiceBlock("CMT"), 0);
  ByteBlock block;
  EXPECT_TRUE(UnpackSubBlock(r, &block, nullptr));
  EXPECT_EQ(AsString(block), std::string(text.begin(), text.end()));
  // Unpacking moves the reader along: it ends on the last volume and does not go back to the
  // first.
  EXPECT_STREQ(r.Name(), names[2].c_str());
  EXPECT_THAT(rec->errors, IsEmpty());
  // One line for each of the two volume changes.
  EXPECT_EQ(rec->lines.size(), 2u);
}

}  // namespace
